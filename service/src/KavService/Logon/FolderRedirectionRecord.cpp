// The folder-redirection record: two multi-strings under the user's hive, and the one-time INI
// file in the store that stands in for them when the hive has none.
#include "Logon/FolderRedirectionRecord.h"

#include "Common/DirectoryOps.h"
#include "Common/ErrorText.h"
#include "Common/Impersonator.h"
#include "Common/Log.h"
#include "Common/RegistryValues.h"
#include "Common/TlsUserData.h"
#include "Configuration/KavConfig.h"
#include "Configuration/PolicyReaders.h"

// Keeps two directory lists for each user as multi-string values in that user's registry hive. A
// read takes both lists from the hive when the key is there, and otherwise from the INI file in
// the user's store folder, which is consumed by that one read. A save copies the lists currently
// held by KavConfig and writes them to the same two values, whose names also serve as the INI
// section names. The registry read and the save start and stop impersonation themselves, while the
// INI reader does not and is called by the registry read between its own start and stop.
const WCHAR FOLDER_REDIRECTION_KEY[] = TEXT("Software\\Varnel\\KavService\\FolderRedirection\\Settings");
const WCHAR FOLDER_REDIRECTION_EXCLUDED[] = TEXT("KAV Excluded Directories");
const WCHAR FOLDER_REDIRECTION_INCLUDED[] = TEXT("KAV Included Directories");
const WCHAR FOLDER_REDIRECTION_INI[] = TEXT("KAVFRSettings.ini");

namespace {

// A value of another type is reported with the thread's last error and gives no result code.
constexpr DWORD NO_CODE = static_cast<DWORD>(-1);

// The path is relative to HKEY_USERS, so it starts with the SID: "S-1-5-21-1-2-3-1001" is followed
// by a backslash and the Software path. HKEY_CURRENT_USER would not do, because the process caches
// it and it does not follow the impersonated thread.
CString RecordKey(const CTlsUserData& tls) {
    return tls.m_sSID + TEXT("\\") + FOLDER_REDIRECTION_KEY;
}

// One multi-string value into list, profile variables replaced.
DWORD ReadList(const CString& sKey, LPCWSTR pszValue, CStringArray& list) {
    DWORD nSize = 0, nType = 0;
    // The first call passes no buffer and only asks for the size and type; the second one fetches
    // the data.
    DWORD rc = GetRegMultiStringDataByte(HKEY_USERS, sKey, pszValue, nullptr, &nSize, FALSE, &nType);
    // A wrong type can show up as a mismatch error or as success with another type, and both
    // become NO_CODE.
    if (rc == ERROR_DATATYPE_MISMATCH || (rc == ERROR_SUCCESS && nType != REG_MULTI_SZ)) return NO_CODE;
    if (rc != ERROR_SUCCESS) return rc;
    // Two spare zero bytes end the data as a multi-string even when the value was written without.
    std::vector<BYTE> buffer;
    try {
        buffer.assign(nSize + 2, 0);
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // The capacity offered leaves out the two spare bytes, so the data cannot overwrite the
    // closing zero.
    DWORD nRead = nSize;
    if ((rc = GetRegMultiStringDataByte(HKEY_USERS, sKey, pszValue, buffer.data(), &nRead, FALSE, &nType)) !=
        ERROR_SUCCESS)
        return rc;
    CStringArray entries;
    // The length is in bytes and takes in the spare zero character. "C:\A" stored with a single
    // terminator is 10 bytes; with 12 passed on, the parser sees the string, its terminator and
    // the final empty string.
    MultiStringToArray(reinterpret_cast<const WCHAR*>(buffer.data()), nRead + 2, entries);
    KavConfig::CopyListReplacingProfileVariables(entries, list);
    return ERROR_SUCCESS;
}

void LogReadFailure(LPCWSTR pszWhat, DWORD rc) {
    const DWORD nShown = rc == NO_CODE ? GetLastError() : rc;
    LogError(CString(TEXT("ReadFolderRedirectionSettings: Reading ")) + pszWhat + TEXT(" directories failed: ") +
             GetErrorMessageText(nShown));
}

// A file or section that is not there counts as an empty list and gives ERROR_SUCCESS; only other
// failures are logged and returned.
DWORD ReadSection(const CString& sFile, LPCWSTR pszSection, CStringArray& list) {
    DWORD rc = ReadINIKeys(sFile, pszSection, &list, nullptr, FALSE, FALSE);
    if (rc == ERROR_SUCCESS) {
        for (INT_PTR i = 0; i < list.GetSize(); ++i)
            LogMessage(LOG_CLASS_FS_ACTIONS, LOG_SEVERITY_INFORMATION,
                       Formatted(TEXT("ReadFRSettingsFromINIFile: Folder Redirection value read from INI file: %s+=<%s>"),
                                 pszSection, list[i].GetString()));
        return ERROR_SUCCESS;
    }
    // Entries gathered before a failure are dropped, so the caller gets a whole section or none of
    // it.
    list.RemoveAll();
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_NOT_FOUND) return ERROR_SUCCESS;
    LogError(Formatted(TEXT("ReadFRSettingsFromINIFile: Section: %s failed: (0x%x) %s"), pszSection, rc,
                       GetErrorMessageText(rc).GetString()));
    return rc;
}

// Writes one list as configured; a failure is logged and the next list is still written.
void SaveList(const CString& sKey, LPCWSTR pszValue, const CStringArray& list) {
    WCHAR* pBuffer = nullptr;
    DWORD nLength = 0;
    ArrayToMultiString(list, &pBuffer, &nLength);
    // nLength counts characters and the registry wants bytes: 12 characters are written as 24
    // bytes.
    DWORD rc = pBuffer ? SetRegMultiStringData(HKEY_USERS, sKey, pszValue, pBuffer, nLength * sizeof(WCHAR), FALSE,
                                               FALSE)
                       : ERROR_SUCCESS;
    if (!pBuffer || rc != ERROR_SUCCESS)
        LogError(Formatted(TEXT("SaveFolderRedirectionSettings: Setting folder redirection settings at: <%s\\%s> failed: (0x%x) '%s'"),
                           sKey.GetString(), pszValue, rc,
                           GetErrorMessageText(rc).GetString()));
    if (pBuffer) LocalFree(pBuffer);
}

}  // namespace

DWORD ReadFolderRedirectionSettings(CImpersonator* pImpersonator, const CTlsUserData* pTls,
                                    CStringArray& exclusions, CStringArray& inclusions) {
    // Cleared ahead of the checks, so that an early return leaves no entries from a previous call.
    exclusions.RemoveAll();
    inclusions.RemoveAll();
    if (!pTls || !pImpersonator) {
        LogError(TEXT("ReadFolderRedirectionSettings: Invalid parameter, Thread Local Storage not set up"));
        return ERROR_INVALID_PARAMETER;
    }
    DWORD rc = pImpersonator->ImpersonateClientStart();
    if (rc != ERROR_SUCCESS) {
        LogError(CString(TEXT("ReadFolderRedirectionSettings: ImpersonateClientStart failed: ")) +
                 GetErrorMessageText(rc));
        return rc;
    }
    const CString sKey = RecordKey(*pTls);
    LogMessage(LOG_CLASS_LOGON, LOG_SEVERITY_INFORMATION, TEXT("ReadFolderRedirectionSettings: ") + sKey);
    DWORD rcResult = ERROR_SUCCESS;
    if (RegKeyExists(HKEY_USERS, sKey)) {
        if ((rc = ReadList(sKey, FOLDER_REDIRECTION_EXCLUDED, exclusions)) != ERROR_SUCCESS) {
            LogReadFailure(TEXT("excluded"), rc);
            // NO_CODE stays inside this function: a value of the wrong type is logged, its list
            // stays empty and the result remains ERROR_SUCCESS.
            if (rc != NO_CODE) rcResult = rc;
        } else if ((rc = ReadList(sKey, FOLDER_REDIRECTION_INCLUDED, inclusions)) != ERROR_SUCCESS) {
            LogReadFailure(TEXT("included"), rc);
            if (rc != NO_CODE) rcResult = rc;
        }
    } else if ((rc = ReadFRSettingsFromINIFile(pTls, exclusions, inclusions)) != ERROR_SUCCESS) {
        // A failure of the INI file is logged and does not reach the result.
        LogError(CString(TEXT("ReadFolderRedirectionSettings: Reading Folder Redirection settings from ini file "
                              "failed: ")) +
                 GetErrorMessageText(rc));
    }
    // A failed stop outranks the result of the read, because the thread may still be running as
    // the user.
    if ((rc = pImpersonator->ImpersonateClientStop()) != ERROR_SUCCESS) {
        LogError(CString(TEXT("ReadFolderRedirectionSettings: ImpersonateClientStop failed: ")) +
                 GetErrorMessageText(rc));
        return rc;
    }
    return rcResult;
}

DWORD ReadFRSettingsFromINIFile(const CTlsUserData* pTls, CStringArray& exclusions,
                                CStringArray& inclusions) {
    if (!pTls) {
        LogError(TEXT("ReadFRSettingsFromINIFile: Invalid parameter, Thread Local Storage not set up"));
        return ERROR_INVALID_PARAMETER;
    }
    const CString sFile = pTls->m_sUserStoreDir + TEXT("\\") + FOLDER_REDIRECTION_INI;
    DWORD rcResult = ReadSection(sFile, FOLDER_REDIRECTION_EXCLUDED, exclusions);
    // Both sections are read whatever the first one gives, and the later failure wins: 5 for the
    // exclusions and 8 for the inclusions returns 8.
    if (DWORD rc = ReadSection(sFile, FOLDER_REDIRECTION_INCLUDED, inclusions); rc != ERROR_SUCCESS) rcResult = rc;
    // Deleted even when unreadable, so that it is never read twice.
    DWORD rc = DeleteAnyFile(sFile, kMissingIsSuccess, kLogFailure, kQuietSuccess, nullptr, 1);
    // A failed deletion is returned only when both sections were read, so it does not hide a read
    // error.
    if (rc != ERROR_SUCCESS && rcResult == ERROR_SUCCESS) rcResult = rc;
    return rcResult;
}

DWORD SaveFolderRedirectionSettings(CImpersonator* pImpersonator, const CTlsUserData* pTls) {
    if (!pTls || !pImpersonator) {
        LogError(TEXT("WriteFRSettingsToINIFile: Invalid parameter, Thread Local Storage not set up"));
        return ERROR_INVALID_PARAMETER;
    }
    DWORD rc = pImpersonator->ImpersonateClientStart();
    if (rc != ERROR_SUCCESS) {
        LogError(CString(TEXT("WriteFRSettingsToINIFile: ImpersonateClientStart failed: ")) + GetErrorMessageText(rc));
        return rc;
    }
    const CString sKey = RecordKey(*pTls);
    LogMessage(LOG_CLASS_LOGON, LOG_SEVERITY_INFORMATION, TEXT("SaveFolderRedirectionSettings: ") + sKey);
    KavConfig& config = KavConfig::GetInstance();
    struct {
        // The shared pointer keeps the array alive while the loop runs, even if the configuration
        // lets go of it.
        std::shared_ptr<const CStringArray> list;
        CCriticalSection& lock;
        LPCWSTR pszValue;
    } lists[] = {
        {config.GetSyncExclusionListDir(), config.GetSyncExclusionListDirLock(), FOLDER_REDIRECTION_EXCLUDED},
        {config.GetSyncDirList(), config.GetSyncDirListLock(), FOLDER_REDIRECTION_INCLUDED},
    };
    for (auto& l : lists) {
        CStringArray copy;
        {
            // The lock is held just for the copy, so the registry write does not block other users
            // of the list.
            CSingleLock lock(&l.lock, FALSE);
            if (!lock.Lock()) {
                // This early return has to end the impersonation too. A list saved in an earlier
                // pass stays written.
                pImpersonator->ImpersonateClientStop();
                return ERROR_LOCK_FAILED;
            }
            copy.Copy(*l.list);
        }
        SaveList(sKey, l.pszValue, copy);
    }
    if ((rc = pImpersonator->ImpersonateClientStop()) != ERROR_SUCCESS)
        LogError(CString(TEXT("WriteFRSettingsToINIFile: ImpersonateClientStop failed: ")) + GetErrorMessageText(rc));
    return rc;
}
