// Creation, record claiming and counter updates of the performance shared memory.
#include "SessionState/PerfmonSharedMemory.h"

#include <cstddef>
#include <cstring>

#include "Common/ErrorText.h"
#include "Common/Log.h"
#include "Common/SecurityHelpers.h"

HANDLE g_hPerfmonSection = nullptr;
BYTE* g_pPerfmonSection = nullptr;
CCriticalSection* g_csPerfmonSection = nullptr;
DWORD g_nNextPerfmonRecycle = 0;

namespace {
// Size classes of a copied file (upper bounds, exclusive); the last class takes the rest.
constexpr DWORD kSizeClassLimits[5] = {1024, 10240, 102400, 1048576, 5242880};

PerfmonInstanceRecord* RecordAt(DWORD i) {
    return reinterpret_cast<PerfmonInstanceRecord*>(g_pPerfmonSection + KAV_PERFMON_HEADER_SIZE +
                                                    static_cast<size_t>(i) * KAV_PERFMON_RECORD_SIZE);
}

struct SidHolder {
    PSID p = nullptr;
    ~SidHolder() {
        if (p) FreeSid(p);
    }
};

void InitEntry(EXPLICIT_ACCESS_W& entry, PSID pSid, DWORD nAccess, TRUSTEE_TYPE nType) {
    std::memset(&entry, 0, sizeof(entry));
    entry.grfAccessPermissions = nAccess;
    entry.grfAccessMode = SET_ACCESS;
    entry.grfInheritance = NO_INHERITANCE;
    entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entry.Trustee.TrusteeType = nType;
    entry.Trustee.ptstrName = static_cast<LPWSTR>(pSid);
}

// Clears the byte range [first, last) of a record.
void ClearRange(PerfmonInstanceRecord* pRecord, size_t first, size_t last) {
    std::memset(reinterpret_cast<BYTE*>(pRecord) + first, 0, last - first);
}
}  // namespace

BYTE* GetPerfmonSectionView() {
    return g_pPerfmonSection;
}

BOOL IsWindowsXP() {
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    if (!GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&info))) return FALSE;
    if (info.dwMajorVersion != 5) return FALSE;
    return info.dwMinorVersion == 1 || (info.dwMinorVersion == 2 && info.wProductType == VER_NT_WORKSTATION);
}

PACL BuildPerfmonSharedMemoryACL() {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    SidHolder system, admins, third, fourth;
    BOOL bXP = IsWindowsXP();
    if (!AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system.p) ||
        !AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0,
                                  0, &admins.p))
        return nullptr;
    if (bXP) {
        if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS, 0, 0, 0, 0,
                                      0, 0, &third.p))
            return nullptr;
    } else if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                         DOMAIN_ALIAS_RID_MONITORING_USERS, 0, 0, 0, 0, 0, 0, &third.p) ||
               !AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_LOGGING_USERS,
                                         0, 0, 0, 0, 0, 0, &fourth.p)) {
        return nullptr;
    }
    EXPLICIT_ACCESS_W entries[4];
    InitEntry(entries[0], system.p, GENERIC_ALL, TRUSTEE_IS_USER);
    InitEntry(entries[1], admins.p, GENERIC_READ, TRUSTEE_IS_GROUP);
    InitEntry(entries[2], third.p, GENERIC_READ, TRUSTEE_IS_GROUP);
    if (!bXP) InitEntry(entries[3], fourth.p, GENERIC_READ, TRUSTEE_IS_GROUP);
    PACL pAcl = nullptr;
    if (SetEntriesInAclW(bXP ? 3 : 4, entries, nullptr, &pAcl) != ERROR_SUCCESS) return nullptr;
    return pAcl;
}

namespace {
// Access that lets a holder change what the counters say or who may read them.
constexpr ACCESS_MASK kSectionWriteAccess =
    GENERIC_WRITE | GENERIC_ALL | SECTION_MAP_WRITE | SECTION_EXTEND_SIZE | WRITE_DAC | WRITE_OWNER | DELETE;

// 0 when the section's owner is the service's account and only the system may write it;
// ERROR_ACCESS_DENIED for a foreign owner; ERROR_INVALID_SECURITY_DESCR for an access list that
// lets others write.
DWORD CheckSectionSecurity(HANDLE hSection) {
    PSID pOwner = nullptr;
    PACL pDacl = nullptr;
    PSECURITY_DESCRIPTOR pSD = nullptr;
    DWORD rc =
        GetSecurityInfo(hSection, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                        &pOwner, nullptr, &pDacl, nullptr, &pSD);
    if (rc != ERROR_SUCCESS) return rc;
    if (!pOwner || !IsServiceAccount(pOwner)) {
        rc = ERROR_ACCESS_DENIED;
    } else if (!pDacl) {
        rc = ERROR_INVALID_SECURITY_DESCR;  // no access list: everyone may write
    } else {
        for (DWORD i = 0; i < pDacl->AceCount && rc == ERROR_SUCCESS; ++i) {
            ACCESS_ALLOWED_ACE* pAce = nullptr;
            if (!GetAce(pDacl, i, reinterpret_cast<LPVOID*>(&pAce))) return GetLastError();
            if (pAce->Header.AceType == ACCESS_ALLOWED_ACE_TYPE && (pAce->Mask & kSectionWriteAccess) &&
                !IsWellKnownSid(&pAce->SidStart, WinLocalSystemSid))
                rc = ERROR_INVALID_SECURITY_DESCR;
        }
    }
    LocalFree(pSD);
    return rc;
}
}  // namespace

// Validates a section left behind by an earlier run (a performance tool kept it open): it is
// adopted only when it belongs to the service's account. Its access list is made ours again and
// its contents initialised whatever header it had, so counters keep flowing after a restart.
static DWORD AdoptExistingSection(HANDLE hSection, PACL pAcl) {
    DWORD rc = CheckSectionSecurity(hSection);
    if (rc == ERROR_INVALID_HANDLE) {
        // The handle was just returned, so the section keeps no security to check: say so.
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_WARNING,
                   TEXT("SetupPerfmonSharedMemory: The owner and access list of the performance section of "
                        "an earlier run cannot be read here; it is adopted without that check."));
        return ERROR_SUCCESS;
    }
    if (rc == ERROR_ACCESS_DENIED) {
        // Its owner may rewrite any access list we set: nothing published there can be trusted.
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                   TEXT("SetupPerfmonSharedMemory: The performance section of an earlier run belongs to "
                        "another account; no performance data is published."));
        return rc;
    }
    if (rc == ERROR_INVALID_SECURITY_DESCR) {
        if (!pAcl) return ERROR_INVALID_SECURITY_DESCR;
        rc = SetSecurityInfo(hSection, SE_KERNEL_OBJECT,
                             DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                             nullptr, pAcl, nullptr);
        LogMessage(LOG_CLASS_ESSENTIAL, rc == ERROR_SUCCESS ? LOG_SEVERITY_WARNING : LOG_SEVERITY_ERROR,
                   TEXT("SetupPerfmonSharedMemory: The performance section of an earlier run let other "
                        "accounts write it; setting its access list again returned: ") +
                       GetErrorMessageText(rc));
    }
    return rc;
}

DWORD SetupPerfmonSharedMemory() {
    PSECURITY_DESCRIPTOR pDescriptor = LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH);
    PACL pAcl = nullptr;
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    if (pDescriptor && InitializeSecurityDescriptor(pDescriptor, SECURITY_DESCRIPTOR_REVISION)) {
        pAcl = BuildPerfmonSharedMemoryACL();
        if (pAcl) SetSecurityDescriptorDacl(pDescriptor, TRUE, pAcl, FALSE);
        attributes.lpSecurityDescriptor = pDescriptor;
    }
    HANDLE hSection =
        CreateFileMappingW(INVALID_HANDLE_VALUE, attributes.lpSecurityDescriptor ? &attributes : nullptr,
                           PAGE_READWRITE, 0, KAV_PERFMON_SECTION_SIZE, KAV_PERFMON_SECTION_NAME);
    DWORD rc = GetLastError();
    BOOL bExisted = hSection && rc == ERROR_ALREADY_EXISTS;
    if (bExisted) rc = AdoptExistingSection(hSection, pAcl);
    if (pAcl) LocalFree(pAcl);
    if (pDescriptor) LocalFree(pDescriptor);
    if (!hSection) return rc;
    if (bExisted && rc != ERROR_SUCCESS) {
        CloseHandle(hSection);
        return rc;
    }
    g_hPerfmonSection = hSection;
    g_pPerfmonSection = static_cast<BYTE*>(MapViewOfFile(hSection, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (!g_pPerfmonSection) return GetLastError();
    g_csPerfmonSection = new CCriticalSection;
    g_nNextPerfmonRecycle = 0;
    // Records of the earlier run describe sessions this process knows nothing of.
    std::memset(g_pPerfmonSection, 0, KAV_PERFMON_SECTION_SIZE);
    PerfmonSectionHeader header{KAV_PERFMON_RECORD_COUNT, KAV_PERFMON_NAME_LENGTH};
    std::memcpy(g_pPerfmonSection, &header, sizeof(header));
    return ERROR_SUCCESS;
}

void ShutdownPerfmonSharedMemory() {
    delete g_csPerfmonSection;
    g_csPerfmonSection = nullptr;
    if (g_pPerfmonSection) UnmapViewOfFile(g_pPerfmonSection);
    g_pPerfmonSection = nullptr;
    if (g_hPerfmonSection) CloseHandle(g_hPerfmonSection);
    g_hPerfmonSection = nullptr;
}

PerfmonInstanceRecord* AllocatePerfmonInstance(DWORD nSessionId) {
    if (!g_pPerfmonSection || !g_csPerfmonSection) return nullptr;
    CSingleLock lock(g_csPerfmonSection, TRUE);
    for (DWORD i = 0; i < KAV_PERFMON_RECORD_COUNT; ++i) {
        PerfmonInstanceRecord* p = RecordAt(i);
        if ((p->nState == PERFMON_RECORD_IN_USE || p->nState == PERFMON_RECORD_CLAIMED) &&
            p->nSessionId == nSessionId)
            return p;
    }
    for (DWORD i = 0; i < KAV_PERFMON_RECORD_COUNT; ++i) {
        PerfmonInstanceRecord* p = RecordAt(i);
        if (p->nState == PERFMON_RECORD_FREE) {
            p->nState = PERFMON_RECORD_CLAIMED;
            return p;
        }
    }
    DWORD index = g_nNextPerfmonRecycle;
    g_nNextPerfmonRecycle = index + 1 >= KAV_PERFMON_RECORD_COUNT ? 0 : index + 1;
    PerfmonInstanceRecord* p = RecordAt(index);
    std::memset(p, 0, sizeof(*p));
    p->nState = PERFMON_RECORD_CLAIMED;
    return p;
}

PerfmonInstanceRecord* FindPerfmonInstance(DWORD nSessionId) {
    if (!g_pPerfmonSection || !g_csPerfmonSection) return nullptr;
    CSingleLock lock(g_csPerfmonSection, TRUE);
    for (DWORD i = 0; i < KAV_PERFMON_RECORD_COUNT; ++i)
        if (RecordAt(i)->nSessionId == nSessionId) return RecordAt(i);
    return nullptr;
}

void ClearPerfmonInstanceCounters(PerfmonInstanceRecord* p, BOOL bLogon) {
    if (!p) return;
    ClearRange(p, offsetof(PerfmonInstanceRecord, nRegistryWriteBackTime),
               offsetof(PerfmonInstanceRecord, nLogonBytes));
    if (bLogon) {
        ClearRange(p, offsetof(PerfmonInstanceRecord, nLogonTime),
                   offsetof(PerfmonInstanceRecord, nRegistryWriteBackTime));
        ClearRange(p, offsetof(PerfmonInstanceRecord, nLogonBytes), offsetof(PerfmonInstanceRecord, szName));
    } else {
        p->nLogoffTime = 0;
        p->nCpsLogoffTime = 0;
    }
}

PerfmonInstanceRecord* StartPerfmonInstance(DWORD nSessionId, LPCWSTR pszName, BOOL bLogon) {
    if (!pszName) return nullptr;
    PerfmonInstanceRecord* p = AllocatePerfmonInstance(nSessionId);
    if (!p) return nullptr;
    if (p->nState == PERFMON_RECORD_CLAIMED) {
        DWORD n = 0;
        for (; n < KAV_PERFMON_NAME_LENGTH - 1 && pszName[n]; ++n) p->szName[n] = pszName[n];
        p->szName[n] = 0;
        p->nSessionId = nSessionId;
        p->nState = PERFMON_RECORD_IN_USE;  // last: a reader never sees a named record half set up
    }
    ClearPerfmonInstanceCounters(p, bLogon);
    return p;
}

void MarkPerfmonRecordFree(PerfmonInstanceRecord* p) {
    if (p) p->nState = PERFMON_RECORD_FREE;
}

PerfmonInstanceRecord* FreePerfmonInstance(DWORD nSessionId) {
    PerfmonInstanceRecord* p = AllocatePerfmonInstance(nSessionId);
    MarkPerfmonRecordFree(p);
    return p;
}

#define KAV_PERFMON_SETTER(name, field)                 \
    void name(PerfmonInstanceRecord* p, DWORD nValue) { \
        if (g_pPerfmonSection && p) p->field = nValue;  \
    }
KAV_PERFMON_SETTER(SetPerfmonLogonTime, nLogonTime)
KAV_PERFMON_SETTER(SetPerfmonLogoffTime, nLogoffTime)
KAV_PERFMON_SETTER(SetPerfmonProcessLogonTime, nProcessLogonTime)
KAV_PERFMON_SETTER(SetPerfmonCounter6, nCounter6)
KAV_PERFMON_SETTER(SetPerfmonCpsLogoffTime, nCpsLogoffTime)
KAV_PERFMON_SETTER(SetPerfmonNewProfileTime, nNewProfileTime)
KAV_PERFMON_SETTER(SetPerfmonRegistryWriteBackTime, nRegistryWriteBackTime)
KAV_PERFMON_SETTER(SetPerfmonSaveFilesTime, nSaveFilesTime)
KAV_PERFMON_SETTER(SetPerfmonPendingAreaMigrationTime, nPendingAreaMigrationTime)
KAV_PERFMON_SETTER(SetPerfmonDeleteProfileTime, nDeleteProfileTime)
#undef KAV_PERFMON_SETTER

void AddPerfmonCopiedFile(PerfmonInstanceRecord* p, LPCWSTR pszPath, BOOL bLogonGroup, DWORD nSize) {
    if (!g_pPerfmonSection || !p || !pszPath) return;
    DWORD nClass = 0;
    while (nClass < 5 && nSize >= kSizeClassLimits[nClass]) ++nClass;
    if (bLogonGroup) {
        p->nLogonBytes += nSize;
        ++p->aLogonSizeClasses[nClass];
    } else {
        p->nLogoffBytes += nSize;
        ++p->aLogoffSizeClasses[nClass];
    }
}

void PropagatePerfmonCopyCounters(DWORD nSessionId, DWORD nCount, PerfmonInstanceRecord** ppRecords,
                                  DWORD nFlags) {
    if (nCount < 2 || !ppRecords) return;
    PerfmonInstanceRecord* pSource = nullptr;
    for (DWORD i = 0; i < nCount && !pSource; ++i)
        if (ppRecords[i] && ppRecords[i]->nSessionId == nSessionId) pSource = ppRecords[i];
    if (!pSource) return;
    for (DWORD i = 0; i < nCount; ++i) {
        PerfmonInstanceRecord* p = ppRecords[i];
        if (!p || p->nSessionId == nSessionId) continue;
        if (nFlags & 1) {
            p->nLogonBytes = pSource->nLogonBytes;
            std::memcpy(p->aLogonSizeClasses, pSource->aLogonSizeClasses, sizeof(p->aLogonSizeClasses));
        }
        if (nFlags & 2) {
            p->nLogoffBytes = pSource->nLogoffBytes;
            std::memcpy(p->aLogoffSizeClasses, pSource->aLogoffSizeClasses, sizeof(p->aLogoffSizeClasses));
        }
    }
}
