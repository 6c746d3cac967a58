// The registry difference between a session's hive and the copy taken at logon: a walk over the
// source tree that reports keys written after the logon time, their subkeys that are gone, and
// (for the readable record) their new, changed and deleted values.
#include "UserStore/RegistryDifference.h"

#include <map>
#include <set>
#include <vector>

#include "Common/ErrorText.h"
#include "Common/Log.h"
#include "Common/RegistryValues.h"
#include "Configuration/KavConfig.h"
#include "UserStore/RegistryWork.h"

namespace {

constexpr DWORD kSubkeyNameChars = 256;  // registry key names are at most 255 characters

LPCWSTR TypeName(DWORD nType) {
    static const LPCWSTR names[] = {TEXT("REG_NONE"),
                                    TEXT("REG_SZ"),
                                    TEXT("REG_EXPAND_SZ"),
                                    TEXT("REG_BINARY"),
                                    TEXT("REG_DWORD"),
                                    TEXT("REG_DWORD_BIG_ENDIAN"),
                                    TEXT("REG_LINK"),
                                    TEXT("REG_MULTI_SZ"),
                                    TEXT("REG_RESOURCE_LIST"),
                                    TEXT("REG_FULL_RESOURCE_DESCRIPTOR"),
                                    TEXT("REG_RESOURCE_REQUIREMENTS_LIST"),
                                    TEXT("REG_QWORD")};
    return nType < sizeof names / sizeof names[0] ? names[nType] : TEXT("Unknown");
}

CString Folded(const CString& s) {
    CString f = s;
    f.MakeLower();
    return f;
}

// Every line of the export carries its name; a failure also names the key and the code's text.
void LogExportLine(int nClass, UINT nSeverity, const CString& sText) {
    LogMessage(nClass, nSeverity, TEXT("RegistryExport: ") + sText);
}

void LogExportFailure(UINT nSeverity, const CString& sWhat, const CString& sPath, DWORD rc) {
    LogExportLine(LOG_CLASS_ESSENTIAL, nSeverity,
                  sWhat + TEXT(" <") + sPath + TEXT("> failed with: ") + GetErrorMessageText(rc));
}

// A "*" entry excludes every key path that contains the entry's text; another entry only the
// path itself. Key names ignore case, so both compare ignoring case.
bool MatchesExclusion(const CString& sEntry, const CString& sKeyPath, const CString& sKeyFolded) {
    if (sEntry.IsEmpty()) return false;
    if (sEntry[sEntry.GetLength() - 1] == TEXT('*'))
        return sKeyFolded.Find(Folded(sEntry.Left(sEntry.GetLength() - 1))) >= 0;
    return sEntry.CompareNoCase(sKeyPath) == 0;
}

// 0 (not excluded), 1 (excluded) or ERROR_SEM_TIMEOUT when a list's lock cannot be taken.
DWORD CheckExclusion(const CString& sKeyPath, const CStringArray* pExtra, CCriticalSection* pExtraLock) {
    bool bExcluded = false;
    {
        KavConfig& config = KavConfig::GetInstance();
        CSingleLock lock(&config.GetExclusionListRegistryLock());
        if (!lock.Lock()) return ERROR_SEM_TIMEOUT;
        const auto pList = config.GetExclusionListRegistry();
        const CStringArray& list = *pList;
        const CString sKeyFolded = list.GetSize() ? Folded(sKeyPath) : CString();
        for (INT_PTR i = 0; i < list.GetSize() && !bExcluded; ++i)
            bExcluded = MatchesExclusion(list.GetAt(i), sKeyPath, sKeyFolded);
    }
    if (!bExcluded && pExtra && pExtraLock) {
        CSingleLock lock(pExtraLock);
        if (!lock.Lock()) return ERROR_SEM_TIMEOUT;
        for (INT_PTR i = 0; i < pExtra->GetSize() && !bExcluded; ++i)
            bExcluded = pExtra->GetAt(i).CompareNoCase(sKeyPath) == 0;
    }
    if (!bExcluded) return 0;
    LogMessage(LOG_CLASS_REGISTRY_ACTIONS, LOG_SEVERITY_INFORMATION,
               TEXT("RegistryExport: Path is on exclusion list: ") + sKeyPath);
    return 1;
}

struct ValueRecord {
    DWORD nType;
    std::vector<BYTE> data;
};

struct SourceInfo {
    DWORD nClassChars = 0, nMaxSubkeyChars = 0, nMaxClassChars = 0, nValues = 0, nMaxValueNameChars = 0,
          nMaxValueBytes = 0;
    FILETIME ftLastWrite{};
};

// A subkey as its parent's enumeration tells of it. Its name is read only when it is needed.
struct Subkey {
    FILETIME ftLastWrite;
    bool bVisit;  // it has subkeys of its own or was written in the session
    CString sName;
};

struct Walk {
    LPCWSTR pszSid, pszSourcePrefix, pszSourceSuffix, pszReferencePrefix, pszReferenceSuffix;
    ULONGLONG nLogonTime;
    ULONGLONG nRecordFrom;  // keys last written no later than this get no record line
    const CStringArray* pExtra;
    CCriticalSection* pExtraLock;
    HANDLE hHeap;
    CList<CString>* pChanged;
    CList<CString>* pDeleted;
    CList<CString>* pRecord;

    DWORD Visit(CString sKeyPath, const FILETIME* pKnownLastWrite, HKEY hParent = nullptr,
                LPCWSTR pszName = nullptr);
    bool ListSubkeys(HKEY hKey, const CString& sKeyPath, bool bAllNames, WCHAR* pName,
                     std::vector<Subkey>& subkeys) const;
    void CompareChangedKey(const CString& sKeyPath, const CString& sSourcePath, HKEY hSource,
                           const SourceInfo& source, const std::vector<CString>& sourceSubkeys);
};

// Enumerates subkey names; false (logged) when the enumeration ends on an error. pathOf gives
// the key's path for the log, made only when needed.
template <class PathOf>
bool EnumerateSubkeys(HKEY hKey, WCHAR* pName, std::vector<CString>& names, const PathOf& pathOf) {
    for (DWORD i = 0;; ++i) {
        DWORD nChars = kSubkeyNameChars;
        LSTATUS rc = RegEnumKeyExW(hKey, i, pName, &nChars, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) return true;
        if (rc != ERROR_SUCCESS) {
            LogExportFailure(LOG_SEVERITY_ERROR, TEXT("RegEnumKeyEx of key"), pathOf(), rc);
            return false;
        }
        names.emplace_back(pName);
    }
}

// A subkey with no subkeys that was not written in the session adds nothing to the difference:
// it is left unopened, which spares the open, the listing and the close of most keys of a hive.
// The native enumeration tells its subkey count and time from the parent's handle. A changed
// key's subkeys are all named, since its deleted subkeys are found by name.
bool Walk::ListSubkeys(HKEY hKey, const CString& sKeyPath, bool bAllNames, WCHAR* pName,
                       std::vector<Subkey>& subkeys) const {
    auto fail = [&](DWORD rc) {
        LogExportFailure(LOG_SEVERITY_ERROR, TEXT("RegEnumKeyEx of key"),
                         FullKeyPath(pszSourcePrefix, pszSid, pszSourceSuffix, sKeyPath), rc);
        return false;
    };
    for (DWORD i = 0;; ++i) {
        KEY_FULL_INFORMATION info{};
        ULONG nGot = 0;
        // The class that follows the fixed part is not needed: an overflow still brings the rest.
        NTSTATUS status = NtEnumerateKey(hKey, i, KeyFullInformation, &info, sizeof info, &nGot);
        if (status == STATUS_NO_MORE_ENTRIES) return true;
        if (status != STATUS_SUCCESS && status != STATUS_BUFFER_OVERFLOW)
            return fail(RtlNtStatusToDosError(status));
        Subkey sub{{}, false, CString()};
        sub.ftLastWrite.dwLowDateTime = static_cast<DWORD>(info.LastWriteTime.QuadPart);
        sub.ftLastWrite.dwHighDateTime =
            static_cast<DWORD>(static_cast<ULONGLONG>(info.LastWriteTime.QuadPart) >> 32);
        sub.bVisit = info.SubKeys != 0 || nLogonTime < FileTimeValue(sub.ftLastWrite);
        if (sub.bVisit || bAllNames) {
            DWORD nChars = kSubkeyNameChars;
            LSTATUS rc = RegEnumKeyExW(hKey, i, pName, &nChars, nullptr, nullptr, nullptr, nullptr);
            // Gone between the two calls (a live hive changes under the walk): the listing ends.
            if (rc == ERROR_NO_MORE_ITEMS) return true;
            if (rc != ERROR_SUCCESS) return fail(rc);
            sub.sName = CString(pName, static_cast<int>(nChars));
        }
        subkeys.push_back(std::move(sub));
    }
}

// pKnownLastWrite: the key's last-write time from its parent's enumeration, which spares the
// query of a key that was not written in the session. hParent: the parent's source key, open
// while its subkeys are visited, which opens the key by its name (pszName) instead of by its
// full path.
DWORD Walk::Visit(CString sKeyPath, const FILETIME* pKnownLastWrite, HKEY hParent, LPCWSTR pszName) {
    // "\\" alone names the top key, as the empty path does.
    if (!sKeyPath.IsEmpty() && sKeyPath[0] == TEXT('\\')) sKeyPath = sKeyPath.Mid(1);
    if (DWORD rc = CheckExclusion(sKeyPath, pExtra, pExtraLock); rc != 0)
        return rc == 1 ? ERROR_SUCCESS : ERROR_SEM_TIMEOUT;

    std::vector<Subkey> subkeys;
    // Opened, not created: a key missing from the source is skipped without a trace in it.
    CRegKeyHolder source;
    LSTATUS rc = hParent ? RegOpenKeyExW(hParent, pszName, REG_OPTION_BACKUP_RESTORE, 0, source.Receive())
                         : RegOpenKeyExW(HKEY_USERS, FullKeyPath(pszSourcePrefix, pszSid, pszSourceSuffix, sKeyPath),
                                         REG_OPTION_BACKUP_RESTORE, 0, source.Receive());
    if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) {
        LogExportFailure(LOG_SEVERITY_WARNING, TEXT("RegCreateKeyEx of source key"),
                         FullKeyPath(pszSourcePrefix, pszSid, pszSourceSuffix, sKeyPath), rc);
        return ERROR_SUCCESS;
    }
    {
        SourceInfo info;
        bool bChanged = !pKnownLastWrite || nLogonTime < FileTimeValue(*pKnownLastWrite);
        if (bChanged) {
            rc = RegQueryInfoKeyW(source.Get(), nullptr, &info.nClassChars, nullptr, nullptr,
                                  &info.nMaxSubkeyChars, &info.nMaxClassChars, &info.nValues,
                                  &info.nMaxValueNameChars, &info.nMaxValueBytes, nullptr, &info.ftLastWrite);
            if (rc != ERROR_SUCCESS) {
                LogExportFailure(LOG_SEVERITY_ERROR, TEXT("RegQueryInfoKey of source key"),
                                 FullKeyPath(pszSourcePrefix, pszSid, pszSourceSuffix, sKeyPath), rc);
                return ERROR_SUCCESS;
            }
            bChanged = nLogonTime < FileTimeValue(info.ftLastWrite);
        }
        CHeapBuffer name(hHeap);
        if (!name.Reserve(kSubkeyNameChars * sizeof(WCHAR))) return ERROR_SUCCESS;
        const bool bListed = ListSubkeys(source.Get(), sKeyPath, bChanged, name.Chars(), subkeys);
        if (bListed && bChanged) {
            std::vector<CString> names;
            names.reserve(subkeys.size());
            for (const Subkey& sub : subkeys) names.push_back(sub.sName);
            pChanged->AddTail(sKeyPath);
            CompareChangedKey(sKeyPath, FullKeyPath(pszSourcePrefix, pszSid, pszSourceSuffix, sKeyPath),
                              source.Get(), info, names);
        }
    }
    for (const Subkey& sub : subkeys) {
        if (!sub.bVisit) continue;
        DWORD rcChild = Visit(sKeyPath.IsEmpty() ? sub.sName : sKeyPath + TEXT("\\") + sub.sName,
                              &sub.ftLastWrite, source.Get(), sub.sName);
        if (rcChild != ERROR_SUCCESS) return rcChild;
    }
    return ERROR_SUCCESS;
}

void Walk::CompareChangedKey(const CString& sKeyPath, const CString& sSourcePath, HKEY hSource,
                             const SourceInfo& source, const std::vector<CString>& sourceSubkeys) {
    const CString sReferencePath = FullKeyPath(pszReferencePrefix, pszSid, pszReferenceSuffix, sKeyPath);
    CRegKeyHolder reference;
    LSTATUS rc = RegOpenKeyExW(HKEY_USERS, sReferencePath, REG_OPTION_BACKUP_RESTORE, 0, reference.Receive());
    const bool bExisted = rc == ERROR_SUCCESS;
    if (!bExisted && rc != ERROR_FILE_NOT_FOUND) {
        LogExportFailure(LOG_SEVERITY_WARNING, TEXT("RegCreateKeyEx of reference key"), sReferencePath, rc);
        return;
    }
    DWORD nRefNameChars = 0, nRefDataBytes = 0;
    if (bExisted) {
        rc = RegQueryInfoKeyW(reference.Get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              &nRefNameChars, &nRefDataBytes, nullptr, nullptr);
        if (rc != ERROR_SUCCESS) {
            LogExportLine(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                          TEXT("RegQueryInfoKey of DelCheck key failed with: ") + GetErrorMessageText(rc));
            return;
        }
    }
    CHeapBuffer name(hHeap), data(hHeap);
    const DWORD nNameChars =
        1 + std::max({source.nClassChars, source.nMaxValueNameChars, nRefNameChars, kSubkeyNameChars});
    if (!name.Reserve(nNameChars * sizeof(WCHAR)) ||
        !data.Reserve(std::max(source.nMaxValueBytes, nRefDataBytes)))
        return;

    std::vector<CString> refSubkeys;
    std::map<CString, ValueRecord> refValues;  // folded name -> value, only for the record
    std::vector<CString> refValueNames;
    if (bExisted) {
        if (!EnumerateSubkeys(reference.Get(), name.Chars(), refSubkeys, [&] { return sReferencePath; })) return;
        if (pRecord) {
            for (DWORD i = 0;; ++i) {
                DWORD nChars = nNameChars, nBytes = static_cast<DWORD>(data.Size()), nType = 0;
                rc = RegEnumValueW(reference.Get(), i, name.Chars(), &nChars, nullptr, &nType, data.Bytes(),
                                   &nBytes);
                if (rc == ERROR_NO_MORE_ITEMS) break;
                if (rc != ERROR_SUCCESS) {
                    LogExportLine(
                        LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                        TEXT("RegEnumValue of a DelCheck value failed with: ") + GetErrorMessageText(rc));
                    return;
                }
                refValueNames.emplace_back(name.Chars());
                refValues[Folded(name.Chars())] = ValueRecord{nType, {data.Bytes(), data.Bytes() + nBytes}};
            }
        }
    }

    // The key's lines are kept only when something in it differs from the logon copy: a key
    // only touched (a volatile subkey made below it, a value written again as it was) is the
    // session's no more than one the logon itself wrote.
    std::vector<CString> lines;
    bool bDiffers = !bExisted;
    std::set<CString> sourceValueNames;
    if (pRecord) {
        lines.push_back(Formatted(bExisted ? TEXT("Changed key: %s") : TEXT("New key: %s"),
                                  static_cast<LPCWSTR>(sSourcePath)));
        for (DWORD i = 0; i < source.nValues + 1; ++i) {
            DWORD nChars = nNameChars, nBytes = static_cast<DWORD>(data.Size()), nType = 0;
            rc = RegEnumValueW(hSource, i, name.Chars(), &nChars, nullptr, &nType, data.Bytes(), &nBytes);
            if (rc == ERROR_NO_MORE_ITEMS) break;
            if (rc != ERROR_SUCCESS) {
                LogExportFailure(LOG_SEVERITY_ERROR, TEXT("RegEnumValue of key"), sSourcePath, rc);
                return;
            }
            const CString sFolded = Folded(name.Chars());
            sourceValueNames.insert(sFolded);
            auto it = refValues.find(sFolded);
            if (it == refValues.end()) {
                lines.push_back(Formatted(TEXT("   New Value: (%s), '%s'"), TypeName(nType), name.Chars()));
                bDiffers = true;
                continue;
            }
            const ValueRecord& ref = it->second;
            if (ref.nType != nType || ref.data.size() != nBytes ||
                !std::equal(ref.data.begin(), ref.data.end(), data.Bytes())) {
                lines.push_back(
                    Formatted(TEXT("   Changed Value: (%s), '%s'"), TypeName(nType), name.Chars()));
                bDiffers = true;
            }
            refValues.erase(it);
        }
    }

    std::set<CString> sourceSubkeySet, refSubkeySet;
    for (const CString& s : sourceSubkeys) sourceSubkeySet.insert(Folded(s));
    for (const CString& s : refSubkeys) refSubkeySet.insert(Folded(s));
    if (sourceSubkeySet != refSubkeySet) bDiffers = true;
    for (const CString& sName : refSubkeys) {
        if (sourceSubkeySet.count(Folded(sName))) continue;
        if (pRecord)
            lines.push_back(Formatted(TEXT("Key Deleted: '%s\\%s'"), static_cast<LPCWSTR>(sSourcePath),
                                      static_cast<LPCWSTR>(sName)));
        pDeleted->AddTail(sKeyPath + TEXT("\\") + sName);
    }
    for (const CString& sName : refValueNames) {
        const CString sFolded = Folded(sName);
        if (sourceValueNames.count(sFolded)) continue;
        auto it = refValues.find(sFolded);
        if (it == refValues.end()) continue;
        lines.push_back(Formatted(TEXT("   Deleted value: (%s), '%s'"), TypeName(it->second.nType),
                                  static_cast<LPCWSTR>(sName)));
        bDiffers = true;
        refValues.erase(it);
    }
    if (!pRecord || !bDiffers || FileTimeValue(source.ftLastWrite) <= nRecordFrom) return;
    for (const CString& sLine : lines) pRecord->AddTail(sLine);
}

}  // namespace

DWORD GetRegistryChanges(LPCWSTR pszSid, LPCWSTR pszSourcePrefix, LPCWSTR pszSourceSuffix,
                         LPCWSTR pszReferencePrefix, LPCWSTR pszReferenceSuffix, CString sKeyPath,
                         const FILETIME* pLogonTime, const CStringArray* pExtraExclusions,
                         CCriticalSection* pExtraExclusionsLock, HANDLE hHeap, CList<CString>* pChangedKeys,
                         CList<CString>* pDeletedKeys, CList<CString>* pRecord, const FILETIME* pRecordFrom) {
    if (!pszSid || !pszSourcePrefix || !pszSourceSuffix || !pszReferencePrefix || !pszReferenceSuffix ||
        !pLogonTime || !hHeap || !pChangedKeys || !pDeletedKeys)
        return ERROR_INVALID_PARAMETER;
    Walk walk{pszSid,
              pszSourcePrefix,
              pszSourceSuffix,
              pszReferencePrefix,
              pszReferenceSuffix,
              FileTimeValue(*pLogonTime),
              pRecordFrom ? FileTimeValue(*pRecordFrom) : 0,
              pExtraExclusions,
              pExtraExclusionsLock,
              hHeap,
              pChangedKeys,
              pDeletedKeys,
              pRecord};
    return walk.Visit(sKeyPath, nullptr);
}
