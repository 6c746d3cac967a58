// Creation, record claiming and counter updates of the performance shared memory.
#include "SessionState/PerfmonSharedMemory.h"

#include <cstddef>
#include <cstring>

#include "Common/ErrorText.h"
#include "Common/Log.h"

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

// Validates a section left behind by an earlier run of the service (a performance tool kept it
// open): it is used when its header matches ours, so counters keep flowing after a restart.
static BOOL SectionHeaderMatches(const BYTE* pView) {
    PerfmonSectionHeader header;
    std::memcpy(&header, pView, sizeof(header));
    return header.nRecordCount == KAV_PERFMON_RECORD_COUNT && header.nNameLength == KAV_PERFMON_NAME_LENGTH;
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
    if (pAcl) LocalFree(pAcl);
    if (pDescriptor) LocalFree(pDescriptor);
    if (!hSection) return rc;
    g_hPerfmonSection = hSection;
    g_pPerfmonSection = static_cast<BYTE*>(MapViewOfFile(hSection, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (!g_pPerfmonSection) return GetLastError();
    if (bExisted && !SectionHeaderMatches(g_pPerfmonSection)) {
        UnmapViewOfFile(g_pPerfmonSection);
        g_pPerfmonSection = nullptr;
        return ERROR_ALREADY_EXISTS;
    }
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
