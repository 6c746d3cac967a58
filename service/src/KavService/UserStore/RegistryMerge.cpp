// The registry merge at logoff over the three copies of the user hive, the key-by-key writer it
// and the logon update use, and the native setter of a key's last-write time.
#include "UserStore/RegistryMerge.h"

#include <algorithm>
#include <cstring>

#include "Common/ErrorText.h"
#include "Common/FileTimes.h"
#include "Common/FileWrappers.h"
#include "Common/Log.h"
#include "Common/PathHelpers.h"
#include "Common/SecurityHelpers.h"
#include "Common/TlsUserData.h"
#include "Configuration/KavConfig.h"
#include "CopyEngine/CopyEngine.h"
#include "SessionState/UserDataList.h"
#include "UserStore/RegistryDifference.h"
#include "UserStore/RegistryHive.h"
#include "UserStore/RegistryWork.h"

namespace {

constexpr WCHAR kPrefix[] = TEXT("kav_");
constexpr WCHAR kLogonSuffix[] = TEXT("_logon");
constexpr WCHAR kLogoffSuffix[] = TEXT("_logoff");
constexpr WCHAR kNetworkSuffix[] = TEXT("_network");
constexpr int kLogoffHiveTries = 10;
constexpr DWORD kLogoffHiveRetryMs = 500;
constexpr DWORD kKeySecurityParts = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                    DACL_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION |
                                    LABEL_SECURITY_INFORMATION;
constexpr DWORD kKeySecurityPartsWithoutSacl =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
constexpr DWORD kFirstSecurityBufferBytes = 65536;
// Where the shell keeps the user's file-association choices: it checks them against their key's
// last-write time, so a merged choice keeps the time the user made it.
constexpr LPCWSTR kAssociationTrees[] = {
    TEXT("software\\microsoft\\windows\\currentversion\\explorer\\fileexts"),
    TEXT("software\\microsoft\\windows\\shell\\associations\\urlassociations")};

CString Failed(const CString& sWhat, const CString& sPath, DWORD rc) {
    return sWhat + TEXT(" <") + sPath + TEXT("> failed with: ") + GetErrorMessageText(rc);
}

bool KeepsUserChoiceTime(const CString& sDestinationPath) {
    CString sLower = sDestinationPath;
    sLower.MakeLower();
    if (std::none_of(std::begin(kAssociationTrees), std::end(kAssociationTrees),
                     [&](LPCWSTR tree) { return sLower.Find(tree) >= 0; }))
        return false;
    constexpr int kChoiceLength = 10;  // "userchoice"
    int at = sLower.Find(TEXT("userchoice"));
    return at >= 0 && at + kChoiceLength == sLower.GetLength();
}

bool IsWindows10OrLater() {
    static const bool bLater = [] {
        OSVERSIONINFOEXW info{};
        info.dwOSVersionInfoSize = sizeof info;
        info.dwMajorVersion = 10;
        ULONGLONG mask = VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL);
        mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
        mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
        return VerifyVersionInfoW(&info, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask) !=
               FALSE;
    }();
    return bLater;
}

// One source key read whole before anything of the destination is touched: class, values
// (packed name, type, size, data) and security.
struct SourceKey {
    explicit SourceKey(HANDLE hHeap)
        : className(hHeap), values(hHeap), name(hHeap), data(hHeap), security(hHeap) {}
    CHeapBuffer className, values, name, data, security;
    size_t nValueBytes = 0;
    DWORD nValues = 0;
    DWORD nSecurityBytes = 0;
    FILETIME ftLastWrite{};
};

enum class Outcome { Merged, Skipped, Failed, EndLoop };

struct KeyResult {
    Outcome outcome;
    DWORD rc;
};

// The parent of the last key opened in one hive, kept open: the changed keys come in the walk's
// order, so most share their parent with the key before, and each is then opened below it by
// its own name instead of by its whole path from the hive's top.
struct ParentKey {
    REGSAM nAccess;  // what opening a key below it needs
    CString sPath;
    CRegKeyHolder key;

    // The open parent of `sFullPath`, its own name in `pszName`; null when the parent does not open.
    HKEY Below(const CString& sFullPath, LPCWSTR& pszName) {
        const int nSlash = sFullPath.ReverseFind(TEXT('\\'));
        if (nSlash <= 0) return nullptr;
        pszName = static_cast<LPCWSTR>(sFullPath) + nSlash + 1;
        const CString sParent = sFullPath.Left(nSlash);
        if (!key.Get() || sParent != sPath) {
            sPath.Empty();
            if (RegOpenKeyExW(HKEY_USERS, sParent, REG_OPTION_BACKUP_RESTORE, nAccess, key.Receive()) !=
                ERROR_SUCCESS) {
                key.Close();
                return nullptr;
            }
            sPath = sParent;
        }
        return key.Get();
    }
    void Close() {
        key.Close();
        sPath.Empty();
    }
};

struct Merge {
    LPCWSTR pszSid, pszSourcePrefix, pszSourceSuffix, pszDestinationPrefix, pszDestinationSuffix;
    HANDLE hHeap;
    SECURITY_INFORMATION nSecurityParts;
    SourceKey source;
    ParentKey sourceParent, destinationParent;

    KeyResult MergeKey(const CString& sKeyPath);
    KeyResult ReadSource(const CString& sSourcePath);
    KeyResult ReadSourceValues(HKEY hSource, const CString& sSourcePath, DWORD nValues, DWORD nMaxName,
                               DWORD nMaxData);
    KeyResult ReadSourceSecurity(HKEY hSource, const CString& sSourcePath);
    KeyResult WriteDestination(const CString& sDestinationPath);
};

KeyResult Merge::ReadSource(const CString& sSourcePath) {
    CRegKeyHolder key;
    LPCWSTR pszName = nullptr;
    LSTATUS rc = ERROR_SUCCESS;
    const HKEY hParent = sourceParent.Below(sSourcePath, pszName);
    if (hParent) rc = RegOpenKeyExW(hParent, pszName, REG_OPTION_BACKUP_RESTORE, 0, key.Receive());
    // By the whole path when the parent does not open or was deleted since it was kept (a live
    // hive changes under the merge).
    if (!hParent || rc == ERROR_KEY_DELETED) {
        sourceParent.Close();
        rc = RegOpenKeyExW(HKEY_USERS, sSourcePath, REG_OPTION_BACKUP_RESTORE, 0, key.Receive());
    }
    if (rc == ERROR_ACCESS_DENIED) {
        LogMessage(LOG_CLASS_REGISTRY_DIFFERENCE, LOG_SEVERITY_INFORMATION,
                   TEXT("ApplyRegistryChanges: RegCreateKeyEx of source key <") + sSourcePath +
                       TEXT("> failed with: Access is denied. Skipping this key."));
        return {Outcome::Skipped, ERROR_SUCCESS};
    }
    if (rc == ERROR_FILE_NOT_FOUND) {
        LogMessage(LOG_CLASS_REGISTRY_DIFFERENCE, LOG_SEVERITY_INFORMATION,
                   sSourcePath + TEXT(" is REG_CREATED_NEW_KEY, skip it."));
        return {Outcome::Skipped, ERROR_SUCCESS};
    }
    if (rc != ERROR_SUCCESS) {
        LogError(LOG_CLASS_ESSENTIAL,
                 Failed(TEXT("ApplyRegistryChanges: RegCreateKeyEx of source key"), sSourcePath, rc));
        return {Outcome::EndLoop, static_cast<DWORD>(rc)};
    }
    DWORD nClassChars = 0, nValues = 0, nMaxName = 0, nMaxData = 0;
    rc = RegQueryInfoKeyW(key.Get(), nullptr, &nClassChars, nullptr, nullptr, nullptr, nullptr, &nValues,
                          &nMaxName, &nMaxData, nullptr, &source.ftLastWrite);
    if (rc == ERROR_SUCCESS && !source.className.Reserve((nClassChars + 1) * sizeof(WCHAR))) {
        LogError(LOG_CLASS_ESSENTIAL,
                 TEXT("ApplyRegistryChanges: Not enough memory to process registry changes. Aborting!"));
        return {Outcome::EndLoop, ERROR_NOT_ENOUGH_MEMORY};
    }
    source.className.Chars()[0] = 0;
    if (rc == ERROR_SUCCESS && nClassChars > 0) {
        nClassChars += 1;
        rc = RegQueryInfoKeyW(key.Get(), source.className.Chars(), &nClassChars, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    if (rc != ERROR_SUCCESS) {
        LogError(LOG_CLASS_ESSENTIAL,
                 Failed(TEXT("ApplyRegistryChanges: RegQueryInfoKey of source key"), sSourcePath, rc));
        return {Outcome::Failed, static_cast<DWORD>(rc)};
    }
    KeyResult read = ReadSourceValues(key.Get(), sSourcePath, nValues, nMaxName, nMaxData);
    if (read.outcome != Outcome::Merged) return read;
    return ReadSourceSecurity(key.Get(), sSourcePath);
}

KeyResult Merge::ReadSourceValues(HKEY hSource, const CString& sSourcePath, DWORD nValues, DWORD nMaxName,
                                  DWORD nMaxData) {
    if (!source.name.Reserve((nMaxName + 1) * sizeof(WCHAR)) || !source.data.Reserve(nMaxData)) {
        LogError(LOG_CLASS_ESSENTIAL,
                 TEXT("ApplyRegistryChanges: Not enough memory to process registry changes. Aborting"));
        return {Outcome::EndLoop, ERROR_NOT_ENOUGH_MEMORY};
    }
    source.nValueBytes = 0;
    source.nValues = 0;
    for (DWORD i = 0; i < nValues; ++i) {
        DWORD nChars = nMaxName + 1, nType = 0, nBytes = static_cast<DWORD>(source.data.Size());
        LSTATUS rc = RegEnumValueW(hSource, i, source.name.Chars(), &nChars, nullptr, &nType,
                                   source.data.Bytes(), &nBytes);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc != ERROR_SUCCESS) {
            // A value that cannot be read would be lost from the store: the key is not merged.
            LogError(LOG_CLASS_ESSENTIAL,
                     Failed(TEXT("ApplyRegistryChanges: RegEnumValue of key"), sSourcePath, rc));
            return {Outcome::Failed, static_cast<DWORD>(rc)};
        }
        // Packed as: name length (chars), type, data size, name, data.
        const size_t nRecord = 3 * sizeof(DWORD) + (nChars + 1) * sizeof(WCHAR) + nBytes;
        const size_t nNeeded = source.nValueBytes + nRecord;
        if (nNeeded > source.values.Size() &&
            !source.values.Reserve(std::max(nNeeded, source.values.Size() * 2))) {
            LogError(LOG_CLASS_ESSENTIAL,
                     TEXT("ApplyRegistryChanges: Not enough memory to process registry changes. Aborting"));
            return {Outcome::EndLoop, ERROR_NOT_ENOUGH_MEMORY};
        }
        BYTE* p = source.values.Bytes() + source.nValueBytes;
        const DWORD header[3] = {nChars, nType, nBytes};
        memcpy(p, header, sizeof header);
        memcpy(p + sizeof header, source.name.Chars(), (nChars + 1) * sizeof(WCHAR));
        memcpy(p + sizeof header + (nChars + 1) * sizeof(WCHAR), source.data.Bytes(), nBytes);
        source.nValueBytes += nRecord;
        ++source.nValues;
    }
    return {Outcome::Merged, ERROR_SUCCESS};
}

KeyResult Merge::ReadSourceSecurity(HKEY hSource, const CString& sSourcePath) {
    DWORD nBytes = std::max<DWORD>(kFirstSecurityBufferBytes, static_cast<DWORD>(source.security.Size()));
    if (!source.security.Reserve(nBytes)) {
        LogMessage(LOG_CLASS_REGISTRY_DIFFERENCE, LOG_SEVERITY_WARNING,
                   TEXT("ApplyRegistryChanges: ") +
                       Formatted(TEXT(" HeapAlloc Failed with error %s."),
                                 static_cast<LPCWSTR>(GetErrorMessageText(ERROR_NOT_ENOUGH_MEMORY))));
        return {Outcome::Failed, ERROR_NOT_ENOUGH_MEMORY};
    }
    for (;;) {
        nBytes = static_cast<DWORD>(source.security.Size());
        LSTATUS rc = RegGetKeySecurity(hSource, nSecurityParts, source.security.Bytes(), &nBytes);
        if (rc == ERROR_SUCCESS) break;
        if (rc == ERROR_INSUFFICIENT_BUFFER && source.security.Reserve(nBytes)) continue;
        if (rc == ERROR_INSUFFICIENT_BUFFER) {
            LogMessage(LOG_CLASS_REGISTRY_ACTIONS, LOG_SEVERITY_WARNING,
                       TEXT("ApplyRegistryChanges: ") +
                           Formatted(TEXT(" HeapAlloc Failed with error %s."),
                                     static_cast<LPCWSTR>(GetErrorMessageText(ERROR_NOT_ENOUGH_MEMORY))));
            return {Outcome::EndLoop, ERROR_NOT_ENOUGH_MEMORY};
        }
        LogError(LOG_CLASS_ESSENTIAL, TEXT("ApplyRegistryChanges: RegGetKeySecurity failed for <") +
                                          sSourcePath + TEXT(">  with: ") + GetErrorMessageText(rc));
        return {Outcome::Failed, static_cast<DWORD>(rc)};
    }
    source.nSecurityBytes = nBytes;
    return {Outcome::Merged, ERROR_SUCCESS};
}

// The destination gets exactly the source's values, and its class when it is created here.
KeyResult Merge::WriteDestination(const CString& sDestinationPath) {
    CRegKeyHolder key;
    DWORD nDisposition = 0;
    LPCWSTR pszName = nullptr;
    LSTATUS rc = ERROR_SUCCESS;
    const HKEY hParent = destinationParent.Below(sDestinationPath, pszName);
    if (hParent)
        rc = RegCreateKeyExW(hParent, pszName, 0, source.className.Chars(), REG_OPTION_BACKUP_RESTORE,
                             KEY_READ | KEY_WRITE, nullptr, key.Receive(), &nDisposition);
    // By the whole path, which creates a missing parent, when the parent does not open or was
    // deleted since it was kept.
    if (!hParent || rc == ERROR_KEY_DELETED) {
        destinationParent.Close();
        rc = RegCreateKeyExW(HKEY_USERS, sDestinationPath, 0, source.className.Chars(),
                             REG_OPTION_BACKUP_RESTORE, KEY_READ | KEY_WRITE, nullptr, key.Receive(),
                             &nDisposition);
    }
    if (rc != ERROR_SUCCESS) {
        LogMessage(
            LOG_CLASS_ESSENTIAL, LOG_SEVERITY_WARNING,
            Failed(TEXT("ApplyRegistryChanges: RegCreateKeyEx of destination key"), sDestinationPath, rc));
        return {Outcome::EndLoop, static_cast<DWORD>(rc)};
    }
    if (nDisposition == REG_OPENED_EXISTING_KEY) {
        DWORD nValues = 0, nMaxName = 0;
        rc = RegQueryInfoKeyW(key.Get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &nValues,
                              &nMaxName, nullptr, nullptr, nullptr);
        if (rc != ERROR_SUCCESS) {
            LogError(LOG_CLASS_ESSENTIAL,
                     Failed(TEXT("ApplyRegistryChanges: RegQueryInfoKey of key"), sDestinationPath, rc));
            return {Outcome::EndLoop, static_cast<DWORD>(rc)};
        }
        if (!source.name.Reserve((nMaxName + 1) * sizeof(WCHAR))) {
            LogError(LOG_CLASS_ESSENTIAL,
                     TEXT("ApplyRegistryChanges: Not enough memory to process registry changes. Aborting"));
            return {Outcome::EndLoop, ERROR_NOT_ENOUGH_MEMORY};
        }
        for (DWORD i = nValues; i-- > 0;) {
            DWORD nChars = nMaxName + 1;
            rc =
                RegEnumValueW(key.Get(), i, source.name.Chars(), &nChars, nullptr, nullptr, nullptr, nullptr);
            if (rc == ERROR_NO_MORE_ITEMS) continue;
            if (rc != ERROR_SUCCESS) {
                LogError(LOG_CLASS_ESSENTIAL,
                         Failed(TEXT("ApplyRegistryChanges: RegEnumValue of key"), sDestinationPath, rc));
                return {Outcome::EndLoop, static_cast<DWORD>(rc)};
            }
            rc = RegDeleteValueW(key.Get(), source.name.Chars());
            if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
                LogError(LOG_CLASS_ESSENTIAL,
                         Failed(TEXT("ApplyRegistryChanges: RegDeleteValue of key"), sDestinationPath, rc));
                return {Outcome::EndLoop, static_cast<DWORD>(rc)};
            }
        }
    }
    DWORD nFirstFailure = ERROR_SUCCESS;
    const BYTE* p = source.values.Bytes();
    for (DWORD i = 0; i < source.nValues; ++i) {
        DWORD header[3];
        memcpy(header, p, sizeof header);
        const WCHAR* pszName = reinterpret_cast<const WCHAR*>(p + sizeof header);
        const BYTE* pData = p + sizeof header + (header[0] + 1) * sizeof(WCHAR);
        rc = RegSetValueExW(key.Get(), pszName, 0, header[1], pData, header[2]);
        if (rc != ERROR_SUCCESS) {
            LogError(LOG_CLASS_ESSENTIAL,
                     Formatted(TEXT("%S: RegSetValueEx: Setting value <%s> in key <%s> failed with: %s"),
                               "ApplyRegistryChanges", pszName, static_cast<LPCWSTR>(sDestinationPath),
                               static_cast<LPCWSTR>(GetErrorMessageText(rc))));
            if (nFirstFailure == ERROR_SUCCESS) nFirstFailure = rc;
        }
        p = pData + header[2];
    }
    rc = RegSetKeySecurity(key.Get(), nSecurityParts, source.security.Bytes());
    if (rc != ERROR_SUCCESS) {
        LogError(LOG_CLASS_ESSENTIAL, TEXT("ApplyRegistryChanges: RegSetKeySecurity failed for <") +
                                          sDestinationPath + TEXT(">  with: ") + GetErrorMessageText(rc));
        if (nFirstFailure == ERROR_SUCCESS) nFirstFailure = rc;
    }
    key.Close();
    if (IsWindows10OrLater() && KeepsUserChoiceTime(sDestinationPath) &&
        !SetRegistryLastWriteTimeWapper(sDestinationPath, source.ftLastWrite)) {
        LogError(LOG_CLASS_ESSENTIAL, TEXT("ApplyRegistryChanges: Failed to change last write time for <") +
                                          sDestinationPath + TEXT(">."));
        if (nFirstFailure == ERROR_SUCCESS) nFirstFailure = ERROR_INVALID_FUNCTION;
    }
    return {nFirstFailure == ERROR_SUCCESS ? Outcome::Merged : Outcome::Failed, nFirstFailure};
}

KeyResult Merge::MergeKey(const CString& sKeyPath) {
    const CString sSourcePath = FullKeyPath(pszSourcePrefix, pszSid, pszSourceSuffix, sKeyPath);
    KeyResult read = ReadSource(sSourcePath);
    if (read.outcome != Outcome::Merged) return read;
    return WriteDestination(FullKeyPath(pszDestinationPrefix, pszSid, pszDestinationSuffix, sKeyPath));
}

}  // namespace

DWORD ApplyRegistryChanges(LPCWSTR pszSid, LPCWSTR pszSourcePrefix, LPCWSTR pszSourceSuffix,
                           LPCWSTR pszDestinationPrefix, LPCWSTR pszDestinationSuffix, HANDLE hHeap,
                           const CList<CString>& changedKeys, const CList<CString>& deletedKeys) {
    if (!pszSid || !pszSourcePrefix || !pszSourceSuffix || !pszDestinationPrefix || !pszDestinationSuffix ||
        !hHeap)
        return ERROR_INVALID_PARAMETER;
    IsWindows10OrLater();
    const DWORD rcPrivilege = SetPrivilege(SE_SECURITY_NAME, kEnable, kQuietFailure, kQuietSuccess);
    if (rcPrivilege != ERROR_SUCCESS)
        LogError(
            LOG_CLASS_ESSENTIAL,
            Formatted(TEXT("%S: Failed to set SE_SECURITY_NAME privilege. Some registry values may not be "
                           "preserved. Error 0x%x: %s"),
                      "ApplyRegistryChanges", rcPrivilege,
                      static_cast<LPCWSTR>(GetErrorMessageText(rcPrivilege))));
    // Without the privilege the system lists cannot be read or written; the rest still is.
    Merge merge{pszSid,
                pszSourcePrefix,
                pszSourceSuffix,
                pszDestinationPrefix,
                pszDestinationSuffix,
                hHeap,
                rcPrivilege == ERROR_SUCCESS ? kKeySecurityParts : kKeySecurityPartsWithoutSacl,
                SourceKey(hHeap),
                ParentKey{0, CString(), {}},
                ParentKey{KEY_CREATE_SUB_KEY, CString(), {}}};
    DWORD nResult = ERROR_SUCCESS;
    for (POSITION pos = changedKeys.GetHeadPosition(); pos;) {
        KeyResult r = merge.MergeKey(changedKeys.GetNext(pos));
        if (r.rc != ERROR_SUCCESS && nResult == ERROR_SUCCESS) nResult = r.rc;
        if (r.outcome == Outcome::EndLoop) break;
    }
    merge.sourceParent.Close();
    merge.destinationParent.Close();
    for (POSITION pos = deletedKeys.GetHeadPosition(); pos;) {
        const CString sPath =
            FullKeyPath(pszDestinationPrefix, pszSid, pszDestinationSuffix, deletedKeys.GetNext(pos));
        LogMessage(LOG_CLASS_REGISTRY_DIFFERENCE, LOG_SEVERITY_INFORMATION,
                   TEXT("ApplyRegistryChanges: Deleting key:") + sPath);
        LSTATUS rc = SHDeleteKeyW(HKEY_USERS, sPath);
        if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND || rc == ERROR_NOT_FOUND) continue;
        LogError(LOG_CLASS_ESSENTIAL,
                 Formatted(
                     TEXT("%S: SHDeleteKey of key '%s' failed with error 0x%x, %s. This can occur is the key "
                          "was deleted in another session. Ignore this error"),
                     "ApplyRegistryChanges", static_cast<LPCWSTR>(sPath), static_cast<DWORD>(rc),
                     static_cast<LPCWSTR>(GetErrorMessageText(rc))));
        if (nResult == ERROR_SUCCESS) nResult = rc;
    }
    if (rcPrivilege == ERROR_SUCCESS) SetPrivilege(SE_SECURITY_NAME, kDisable, kQuietFailure, kQuietSuccess);
    return nResult;
}

BOOL SetRegistryLastWriteTimeWapper(CString sKeyPath, FILETIME ftLastWriteTime) {
    static constexpr char kFn[] = "SetRegistryLastWriteTimeWapper";
    LogMessage(LOG_CLASS_REGISTRY_DIFFERENCE, LOG_SEVERITY_INFORMATION,
               Formatted(TEXT("%S, fullRegPath=%s, wcPath=%s"), kFn, static_cast<LPCWSTR>(sKeyPath),
                         static_cast<LPCWSTR>(TEXT("\\Registry\\user\\") + sKeyPath)));
    HKEY hKey = nullptr;
    LSTATUS rc = RegOpenKeyExW(HKEY_USERS, sKeyPath, REG_OPTION_BACKUP_RESTORE, KEY_SET_VALUE, &hKey);
    if (rc != ERROR_SUCCESS) {
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_INFORMATION,
                   Formatted(TEXT(" Open registry via native API NtOpenKey failed, error=0x%x\n"),
                             static_cast<DWORD>(rc)));
        return FALSE;
    }
    KEY_WRITE_TIME_INFORMATION info{};
    info.LastWriteTime.QuadPart = static_cast<LONGLONG>(FileTimeValue(ftLastWriteTime));
    NTSTATUS status = NtSetInformationKey(hKey, KeyWriteTimeInformation, &info, sizeof info);
    RegCloseKey(hKey);
    if (status != 0) {
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_INFORMATION,
                   Formatted(TEXT(" Set registry LastWriteTime via native API failed, error=0x%x\n"),
                             static_cast<DWORD>(status)));
        return FALSE;
    }
    return TRUE;
}

namespace {

void LogLogoff(UINT nSeverity, const CString& sText) {
    LogMessage(LOG_CLASS_LOGOFF, nSeverity, TEXT("ProcessRegistryLogoff: ") + sText);
}

void LogLogoffError(const CString& sText) {
    LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR, TEXT("ProcessRegistryLogoff: ") + sText);
}

struct CFileHolder {
    HANDLE h = INVALID_HANDLE_VALUE;
    ~CFileHolder() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

// Whether two hive files hold the same bytes with a clean base block (no log to replay, which
// could differ between them); `secondInfo` gets the second file's attributes and times. The base
// blocks are compared first: a store copy that another machine wrote since the logon differs
// there already, in its sequence numbers and time.
bool SameCleanHiveFiles(const CString& sA, const CString& sB, HANDLE hHeap,
                        BY_HANDLE_FILE_INFORMATION& secondInfo) {
    constexpr DWORD kBaseBlock = 4096;
    constexpr DWORD kPiece = 256 << 10;
    CFileHolder a, b;
    a.h = CreateFileW(sA, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                      nullptr);
    b.h = CreateFileW(sB, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                      nullptr);
    LARGE_INTEGER sizeA{}, sizeB{};
    if (a.h == INVALID_HANDLE_VALUE || b.h == INVALID_HANDLE_VALUE || !GetFileSizeEx(a.h, &sizeA) ||
        !GetFileSizeEx(b.h, &sizeB) || sizeA.QuadPart != sizeB.QuadPart || sizeA.QuadPart < kBaseBlock ||
        !GetFileInformationByHandle(b.h, &secondInfo))
        return false;
    CHeapBuffer bufA(hHeap), bufB(hHeap);
    if (!bufA.Reserve(kPiece) || !bufB.Reserve(kPiece)) return false;
    for (DWORD nWant = kBaseBlock;; nWant = kPiece) {
        DWORD nA = 0, nB = 0;
        if (!ReadFile(a.h, bufA.Bytes(), nWant, &nA, nullptr) ||
            !ReadFile(b.h, bufB.Bytes(), nWant, &nB, nullptr) || nA != nB ||
            memcmp(bufA.Bytes(), bufB.Bytes(), nA) != 0)
            return false;
        if (nA == 0) return true;
        if (nWant == kBaseBlock) {
            DWORD primary = 0, secondary = 0;
            memcpy(&primary, bufA.Bytes() + 4, sizeof primary);
            memcpy(&secondary, bufA.Bytes() + 8, sizeof secondary);
            if (nA != kBaseBlock || memcmp(bufA.Bytes(), "regf", 4) != 0 || primary != secondary)
                return false;
        }
    }
}

// Gives the file the attributes (archive added, as a copy's are) and times of another file.
DWORD TakeFileInfo(const CString& sFile, const BY_HANDLE_FILE_INFORMATION& info) {
    DWORD rc = SetFileTimeAPIWrapper(sFile, 0, FileTimeValue(info.ftLastAccessTime),
                                     FileTimeValue(info.ftLastWriteTime), FALSE, FALSE);
    if (rc == ERROR_SUCCESS && !SetFileAttributesW(sFile, info.dwFileAttributes | FILE_ATTRIBUTE_ARCHIVE))
        rc = GetLastError();
    return rc;
}

void CopyList(const CStringArray& list, CCriticalSection& lock, CStringArray& copy, DWORD& rc) {
    CSingleLock guard(&lock);
    if (!guard.Lock()) {
        rc = ERROR_INVALID_FUNCTION;
        return;
    }
    copy.Copy(list);
}

}  // namespace

DWORD ProcessRegistryLogoff(const CTlsUserData* pTls, CString sLogonCopyFile, CString sLogoffHiveFile,
                            CString sNetworkCopyFile, BOOL bTakenFromStore, CImpersonator* pImpersonator,
                            CList<CString>* pRecord) {
    if (!pTls || pTls->m_sUser.IsEmpty() || pTls->m_sSID.IsEmpty()) return ERROR_INVALID_PARAMETER;
    const CString sSid = pTls->m_sSID;
    CRegistryHive network(HKEY_USERS, kPrefix + sSid + kNetworkSuffix, sNetworkCopyFile);
    CRegistryHive logoff(HKEY_USERS, kPrefix + sSid + kLogoffSuffix, sLogoffHiveFile);
    CRegistryHive logon(HKEY_USERS, kPrefix + sSid + kLogonSuffix, sLogonCopyFile);
    CString sSourcePrefix = kPrefix, sSourceSuffix = kLogoffSuffix;

    FILETIME ftLogon{}, ftLogonProcessed{};
    GetUserDataList().GetLogonTimeFromUser(pTls->m_sUser, pTls->m_sDomain, pTls->m_nSessionID, &ftLogon,
                                           &ftLogonProcessed);
    LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION,
               TEXT("ProcessRegistryLogoff: User logged on at <") + FormatFileTime(&ftLogon) + TEXT(">."));
    {
        WIN32_FIND_DATAW data{};
        HANDLE hFind = nullptr;
        if (FindFirstFileAPIWrapper(sLogonCopyFile, &data, &hFind, TRUE, FALSE) == ERROR_SUCCESS && hFind &&
            hFind != INVALID_HANDLE_VALUE) {
            ftLogon = data.ftLastWriteTime;
            FindClose(hFind);
        }
    }

    DWORD rc = ERROR_SUCCESS;
    for (int nTry = 1; nTry <= kLogoffHiveTries; ++nTry) {
        HKEY hLive = nullptr;
        if (RegOpenKeyExW(HKEY_USERS, sSid, 0, KEY_READ, &hLive) == ERROR_SUCCESS) {
            RegCloseKey(hLive);
            sSourcePrefix.Empty();
            sSourceSuffix.Empty();
            rc = ERROR_SUCCESS;
            LogLogoff(LOG_SEVERITY_INFORMATION,
                      TEXT("User's hive is still loaded, using live registry hive."));
            break;
        }
        rc = logoff.Load(kKeepFilesOnUnload, kCheckExistence, kRetryWhenAccessDenied, kUnloadOnDestroy,
                         kLogFailure, kLogProgress);
        if (rc == ERROR_SUCCESS) {
            LogLogoff(LOG_SEVERITY_INFORMATION, TEXT("User's hive is not loaded, loading '_logoff' hive."));
            break;
        }
        // Only a hive another process holds can come free; a missing or corrupt one will not.
        if (rc != ERROR_ACCESS_DENIED && rc != ERROR_SHARING_VIOLATION) break;
        LogLogoff(LOG_SEVERITY_INFORMATION, TEXT("Failed to load logoff hive, sleeping..."));
        if (nTry < kLogoffHiveTries) Sleep(kLogoffHiveRetryMs);
    }
    if (rc != ERROR_SUCCESS) {
        LogLogoffError(
            rc == ERROR_ACCESS_DENIED || rc == ERROR_SHARING_VIOLATION
                ? TEXT("The user's registry hive cannot be loaded. Probable cause: an application or "
                       "service did not close it's handles properly. Aborting!")
                : TEXT("Loading the logoff registry hive failed. Aborting!"));
        return rc;
    }
    // A store copy no other machine wrote since the logon holds the logon copy's very bytes: it is
    // loaded once, as the walk's reference and then for the merge. Should it not load, the logon
    // copy is loaded as ever, and fails the same way.
    bool bNetworkIsReference = false;
    BY_HANDLE_FILE_INFORMATION networkInfo{};
    {
        CMergeHeap heap;
        if (SameCleanHiveFiles(sLogonCopyFile, sNetworkCopyFile, heap.Get(), networkInfo) &&
            network.Load(kKeepFilesOnUnload, kCheckExistence, kRetryWhenAccessDenied, kUnloadOnDestroy,
                         kQuietFailure, kQuietProgress) == ERROR_SUCCESS) {
            bNetworkIsReference = true;
            LogLogoff(LOG_SEVERITY_INFORMATION,
                      TEXT("The network registry hive is the logon one: it is loaded once for both."));
        }
    }
    if (!bNetworkIsReference &&
        (rc = logon.Load(kKeepFilesOnUnload, kCheckExistence, kRetryWhenAccessDenied, kUnloadOnDestroy,
                         kLogFailure, kLogProgress)) != ERROR_SUCCESS) {
        LogLogoffError(TEXT("Loading the logon registry hive failed. Aborting!"));
        return rc;
    }

    LogLogoff(LOG_SEVERITY_INFORMATION, TEXT("Starting registry scan."));
    FirstFailure result;
    KavConfig& config = KavConfig::GetInstance();
    CStringArray inclusions, extraExclusions;
    DWORD rcLists = ERROR_SUCCESS;
    CopyList(*config.GetInclusionListRegistry(), config.GetInclusionListRegistryLock(), inclusions, rcLists);
    CopyList(*config.GetRegistryChangesExclusionList(), config.GetRegistryChangesExclusionListLock(),
             extraExclusions, rcLists);
    if (rcLists != ERROR_SUCCESS) return rcLists;
    CCriticalSection csExtraExclusions;

    CList<CString> changedKeys, deletedKeys;
    {
        CMergeHeap heap;
        auto scan = [&](const CString& sKeyPath) {
            DWORD rcScan = GetRegistryChanges(sSid, sSourcePrefix, sSourceSuffix, kPrefix,
                                              bNetworkIsReference ? kNetworkSuffix : kLogonSuffix, sKeyPath,
                                              &ftLogon, &extraExclusions, &csExtraExclusions, heap.Get(),
                                              &changedKeys, &deletedKeys, pRecord, &ftLogonProcessed);
            if (rcScan != ERROR_SUCCESS) {
                LogLogoffError(TEXT("GetRegistryChanges failed with: ") + GetErrorMessageText(rcScan));
                result.Note(rcScan);
            }
        };
        if (inclusions.GetSize() == 0)
            scan(CString());
        else
            for (INT_PTR i = 0; i < inclusions.GetSize(); ++i) scan(inclusions.GetAt(i));

        if (!bNetworkIsReference && logon.Unload(kLogFailure, kLogSuccess, kNoFlush) != ERROR_SUCCESS)
            LogLogoffError(TEXT("Unloading the start registry hive failed!"));

        // The network copy is merged in place; a copy taken first puts it back when the merge fails,
        // so that a half-merged hive never reaches the store. With nothing to merge nothing is
        // written to it, and the copy (a whole hive's bytes where the file system cannot share
        // them) is not needed.
        const CString sPreMerge = sNetworkCopyFile + TEXT(".PREMERGE");
        bool bKept = false;
        if (result.rc == ERROR_SUCCESS && (!changedKeys.IsEmpty() || !deletedKeys.IsEmpty())) {
            // A store copy already loaded is held: the logon copy has its bytes, and the copy then
            // takes the store copy's attributes and times, which putting it back restores.
            bKept =
                CopyFileW(bNetworkIsReference ? sLogonCopyFile : sNetworkCopyFile, sPreMerge, FALSE) != FALSE;
            if (const DWORD rcInfo = bKept && bNetworkIsReference ? TakeFileInfo(sPreMerge, networkInfo)
                                                                   : DWORD{ERROR_SUCCESS};
                rcInfo != ERROR_SUCCESS) {
                DeleteFileW(sPreMerge);
                SetLastError(rcInfo);
                bKept = false;
            }
            if (!bKept) {
                const DWORD rcKeep = GetLastError() ? GetLastError() : ERROR_WRITE_FAULT;
                LogLogoffError(TEXT("Keeping a copy of the network registry hive <") + sNetworkCopyFile +
                               TEXT("> failed with: ") + GetErrorMessageText(rcKeep));
                result.Note(rcKeep);
            }
        }
        DWORD rcNet = bNetworkIsReference
                          ? ERROR_SUCCESS
                          : network.Load(kKeepFilesOnUnload, kCheckExistence, kRetryWhenAccessDenied,
                                         kUnloadOnDestroy, kLogFailure, kLogProgress);
        if (rcNet != ERROR_SUCCESS) LogLogoffError(TEXT("Loading the network registry hive failed!"));
        rcNet = network.BackUpNtuserDatHelper(pTls, rcNet, bTakenFromStore, pImpersonator, FALSE, nullptr);
        if (rcNet == ERROR_SUCCESS) {
            if (result.rc == ERROR_SUCCESS) {
                DWORD rcApply = ApplyRegistryChanges(sSid, sSourcePrefix, sSourceSuffix, kPrefix,
                                                     kNetworkSuffix, heap.Get(), changedKeys, deletedKeys);
                if (rcApply != ERROR_SUCCESS)
                    LogLogoffError(TEXT("ApplyRegistryChanges failed with: ") + GetErrorMessageText(rcApply));
                result.Note(rcApply);
            }
            DWORD rcUnload = network.Unload(kLogFailure, kLogSuccess, kFlushHive);
            if (rcUnload != ERROR_SUCCESS) LogLogoffError(TEXT("Unloading the net registry hive failed!"));
            result.Note(rcUnload);
        } else {
            result.Note(rcNet);
        }
        if (bKept) {
            if (result.rc != ERROR_SUCCESS && !network.IsLoaded() &&
                !CopyFileW(sPreMerge, sNetworkCopyFile, FALSE))
                LogLogoffError(TEXT("Putting back the network registry hive <") + sNetworkCopyFile +
                               TEXT("> failed with: ") + GetErrorMessageText(GetLastError()));
            DeleteFileW(sPreMerge);
        }
    }
    LogLogoff(LOG_SEVERITY_INFORMATION, TEXT("Finished registry scan."));

    if (LSTATUS rcClose = RegCloseKey(HKEY_USERS); rcClose != ERROR_SUCCESS)
        LogLogoffError(TEXT("RegCloseKey failed with: ") + GetErrorMessageText(rcClose));
    DWORD rcLogoff = logoff.Unload(kLogFailure, kLogSuccess, kFlushHive);
    if (rcLogoff != ERROR_SUCCESS) LogLogoffError(TEXT("Unloading the logoff registry hive failed!"));
    result.Note(rcLogoff);

    FILETIME ftTouched{};
    if (TouchFile(sNetworkCopyFile, nullptr, &ftTouched, kExistingOnly, kLogFailure, kLogSuccess) ==
        ERROR_SUCCESS)
        TouchFile(sLogoffHiveFile, &ftTouched, nullptr, kExistingOnly, kLogFailure, kLogSuccess);
    return result.rc;
}
