// Deletion of local profiles with their per-user traces, and the deferred-deletion list with its
// worker thread, saved at service stop and restored at start.
#include "Logon/ProfileDeletion.h"

#include "Common/DirectoryOps.h"
#include "Common/ErrorText.h"
#include "Common/FileWrappers.h"
#include "Common/KavConstants.h"
#include "Common/Log.h"
#include "Common/RegistryValues.h"
#include "Common/ServiceThreads.h"
#include "Common/WmiNamespaceCommon.h"
#include "Configuration/KavConfig.h"
#include "Logon/LogonDispatcher.h"

CList<DeferredDeleteProfileEntry> g_oDeferredDeleteList(10);
CCriticalSection g_csDeferredDeleteList;

namespace {

const WCHAR kGroupPolicyKey[] = TEXT("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Group Policy\\");
const WCHAR kIdentityCacheKey[] = TEXT("SOFTWARE\\Microsoft\\IdentityStore\\Cache\\");
const WCHAR kPolicyGuidKey[] = TEXT("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\PolicyGuid\\");
const WCHAR kCurrentVersionKey[] = TEXT("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\");
const WCHAR kCookieIndex[] = TEXT("%s\\AppData\\Roaming\\Microsoft\\Windows\\Cookies\\index.dat");
const WCHAR kLowCookieIndex[] = TEXT("%s\\AppData\\Roaming\\Microsoft\\Windows\\Cookies\\Low\\index.dat");

// A hive another process still holds is usually let go within the second the retries span.
constexpr DWORD kHiveDeleteRetries = 20;
constexpr DWORD kHiveDeleteRetryMs = 50;
// Each step of the WMI enumeration waits at most this long; a namespace query that has not
// answered by then is not going to, and the logoff must not hang on it.
constexpr long kWmiWaitMs = 30000;
// The user's namespace is one object; more would be a misbehaving provider.
constexpr int kMaxWmiObjects = 64;
// Values read back from the saved list; more would mean a damaged key, not real profiles.
constexpr DWORD kMaxSavedDeletes = 10000;
constexpr int kSavedStrings = 4;
// The form saved before the user and domain were kept: SID, then folder.
constexpr int kSavedStringsEarlier = 2;

HANDLE g_hDeleteThread = nullptr;
// Set once RestorePendingProfileDeletes has read the saved list: saving before that would replace
// it with this run's list and lose the deletions still pending from the last.
volatile LONG g_bPendingDeletesRestored = 0;

BOOL IsGone(DWORD rc) {
    return rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND;
}

CString ErrorLine(LPCSTR pszCaller, LPCWSTR pszFormat, DWORD rc) {
    return Formatted(pszFormat, pszCaller, rc, (LPCWSTR)GetErrorMessageText(rc));
}

// One attempt; a file in use (the hive Windows has not let go yet) is tried again.
DWORD DeleteHive(const CString& sHive) {
    DWORD rc = DeleteAnyFile(sHive, kMissingIsSuccess, kQuietFailure, kQuietSuccess, nullptr, 1);
    for (DWORD i = 0; rc == ERROR_SHARING_VIOLATION && i < kHiveDeleteRetries; ++i) {
        Sleep(kHiveDeleteRetryMs);
        rc = DeleteAnyFile(sHive, kMissingIsSuccess, kQuietFailure, kQuietSuccess, nullptr, 1);
    }
    if (rc == ERROR_SHARING_VIOLATION)
        LogMessage(LOG_CLASS_WARNING, LOG_SEVERITY_WARNING,
                   Formatted(TEXT("%S: ntuser.dat is opened by other process!"), "DeleteLocalProfile"));
    return rc;
}

// The files Windows keeps open longest go first, so that a profile still in use fails before
// anything else of it is gone. 0, 2 or 3 to go on; anything else stops the deletion.
DWORD DeleteHeldFiles(const CString& sFolder, BOOL bLogFailure, BOOL bLogProgress, BOOL bInUseTolerance) {
    auto deleted = [&](const CString& sFile) {
        if (bLogProgress)
            LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION,
                       Formatted(TEXT("%S: Deleted '%s' from the local profile"), "DeleteLocalProfile",
                                 (LPCWSTR)sFile));
    };
    CString sFile = Formatted(kCookieIndex, (LPCWSTR)sFolder);
    DWORD rc = DeleteAnyFile(sFile, kMissingIsError, kQuietFailure, kQuietSuccess, nullptr, 1);
    if (rc == ERROR_SUCCESS) deleted(sFile);
    if (rc == ERROR_SUCCESS || IsGone(rc)) {
        sFile = Formatted(kLowCookieIndex, (LPCWSTR)sFolder);
        rc = DeleteAnyFile(sFile, kMissingIsError, kQuietFailure, kQuietSuccess, nullptr, 1);
        if (rc == ERROR_SUCCESS) deleted(sFile);
    }
    if (rc == ERROR_SUCCESS || IsGone(rc)) {
        sFile = sFolder + TEXT("\\ntuser.dat");
        rc = DeleteHive(sFile);
        if (rc == ERROR_SUCCESS) {
            deleted(sFile);
            return ERROR_SUCCESS;
        }
    }
    if (rc == ERROR_SUCCESS || IsGone(rc)) return ERROR_SUCCESS;
    if (bLogFailure)
        LogError(Formatted(TEXT("%S: Deleting '%s' from the local profile failed. Error 0x%x: %s"),
                           "DeleteLocalProfile", (LPCWSTR)sFile, rc, (LPCWSTR)GetErrorMessageText(rc)));
    if (rc == ERROR_SHARING_VIOLATION && bInUseTolerance) {
        LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION,
                   Formatted(TEXT("%S: Ignore sharing violation for '%s'. It will be update to latest later."),
                             "DeleteLocalProfile", (LPCWSTR)sFile));
        return ERROR_SUCCESS;
    }
    return rc;
}

void DeleteAppKey(const CString& sSID, LPCWSTR pszKey, BOOL bLogFailure) {
    const DWORD rc = DeleteRegKey(HKEY_LOCAL_MACHINE, CString(kCurrentVersionKey) + pszKey + sSID,
                                  kMissingIsSuccess, kQuietFailure, kQuietSuccess);
    if (rc != ERROR_SUCCESS && bLogFailure)
        LogError(CString(TEXT("DeleteRegKey: Could not delete registry key: <")) + pszKey + TEXT(">: ") +
                 GetErrorMessageText(rc));
}

// The WQL literal is the SID with "-" made "_"; anything but a SID's characters is refused
// rather than quoted into the query.
BOOL WmiNamespaceName(const CString& sSID, CString* psName) {
    CString sName = sSID;
    sName.Replace(TEXT('-'), TEXT('_'));
    if (sName.IsEmpty() ||
        sName.SpanIncluding(TEXT("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_")).GetLength() !=
            sName.GetLength())
        return FALSE;
    *psName = sName;
    return TRUE;
}

class CBstr {
public:
    explicit CBstr(LPCWSTR psz) : m_p(SysAllocString(psz)) {}
    ~CBstr() { SysFreeString(m_p); }
    CBstr(const CBstr&) = delete;
    CBstr& operator=(const CBstr&) = delete;
    operator BSTR() const { return m_p; }

private:
    BSTR m_p;
};

// Deletes the object by its __PATH; logs either way.
void DeleteWmiObject(IWbemServices* pServices, IWbemClassObject* pObject) {
    VARIANT path;
    VariantInit(&path);
    HRESULT hr = pObject->Get(TEXT("__PATH"), 0, &path, nullptr, nullptr);
    CString sPath;
    if (SUCCEEDED(hr) && path.vt == VT_BSTR && path.bstrVal) {
        sPath = path.bstrVal;
        hr = pServices->DeleteInstance(path.bstrVal, 0, nullptr, nullptr);
    } else if (SUCCEEDED(hr)) {
        hr = WBEM_E_INVALID_OBJECT_PATH;
    }
    VariantClear(&path);
    if (SUCCEEDED(hr))
        LogMessage(LOG_CLASS_LOGOFF, LOG_SEVERITY_INFORMATION,
                   TEXT("DeleteWMIInstance:Deletion passed for ") + sPath + TEXT(" : ") +
                       GetErrorMessageText(ERROR_SUCCESS));
    else
        LogMessage(LOG_CLASS_LOGOFF, LOG_SEVERITY_ERROR,
                   TEXT("DeleteWMIInstance:Deletion failed for ") + sPath + TEXT(" : ") +
                       GetErrorMessageText(static_cast<DWORD>(hr)));
}

// Under the list lock.
BOOL Listed(const CString& sProfilePath, const CString& sSID) {
    for (POSITION pos = g_oDeferredDeleteList.GetHeadPosition(); pos;) {
        const DeferredDeleteProfileEntry& entry = g_oDeferredDeleteList.GetNext(pos);
        if (entry.sProfilePath.CompareNoCase(sProfilePath) == 0 && entry.sSID.CompareNoCase(sSID) == 0) return TRUE;
    }
    return FALSE;
}

// An entry saved in the earlier form has no user or domain; they are looked up by SID, since the
// worker needs them to keep out of the user's logons.
void FillAccountFromSid(DeferredDeleteProfileEntry& entry) {
    PSID pSid = nullptr;
    if (!ConvertStringSidToSidW(entry.sSID, &pSid)) return;
    WCHAR szName[256] = {}, szDomain[256] = {};
    DWORD nName = 256, nDomain = 256;
    SID_NAME_USE use = SidTypeUnknown;
    if (LookupAccountSidW(nullptr, pSid, szName, &nName, szDomain, &nDomain, &use)) {
        entry.sUser = szName;
        entry.sDomain = szDomain;
    }
    LocalFree(pSid);
}

// The folder the ProfileList entry of the SID names, or empty.
CString ProfileImagePath(const CString& sSID) {
    CString sPath;
    if (GetRegStringData(HKEY_LOCAL_MACHINE, ProfileListEntryKey(sSID), TEXT("ProfileImagePath"), &sPath,
                         nullptr, FALSE, FALSE) != ERROR_SUCCESS)
        sPath.Empty();
    return sPath;
}

// Holding the user's dispatch event: the entry is deleted unless a logon took it off the list
// meanwhile. An entry that now belongs to another folder leaves the registry alone.
void DeleteDeferredEntry(const DeferredDeleteProfileEntry& entry) {
    {
        CSingleLock lock(&g_csDeferredDeleteList);
        if (!lock.Lock() || !Listed(entry.sProfilePath, entry.sSID)) return;
    }
    // Managed profiles live below the profiles folder (a logon gives any other a temporary
    // profile); a listed folder elsewhere is not deleted.
    const CString sPrefix = KavConfig::GetInstance().GetProfilesDirectory() + TEXT("\\");
    if (sPrefix.GetLength() < 2 || entry.sProfilePath.GetLength() <= sPrefix.GetLength() ||
        entry.sProfilePath.Left(sPrefix.GetLength()).CompareNoCase(sPrefix) != 0 ||
        entry.sProfilePath.Find(TEXT("\\..")) >= 0) {
        LogError(TEXT("DeferredDeleteProfileThread: <") + entry.sProfilePath +
                 TEXT("> is not below the profiles folder; it is not deleted."));
        RemoveFromProfileDeferredDeleteList(entry.sProfilePath, entry.sSID);
        return;
    }
    const CString sImage = ProfileImagePath(entry.sSID);
    const CString sSID = !sImage.IsEmpty() && sImage.CompareNoCase(entry.sProfilePath) == 0 ? entry.sSID : CString();
    const DWORD rc =
        DeleteLocalProfile(entry.sProfilePath, sSID, kLogFailure, kQuietProgress, kInUseIsFailure);
    if (rc == ERROR_SUCCESS || IsGone(rc)) {
        RemoveFromProfileDeferredDeleteList(entry.sProfilePath, entry.sSID);
        LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION,
                   TEXT("DeferredDeleteProfileThread: Deleted the pending local profile <") + entry.sProfilePath +
                       TEXT(">."));
    } else {
        LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION,
                   TEXT("DeferredDeleteProfileThread: The pending local profile <") + entry.sProfilePath +
                       TEXT("> stays listed for the next pass."));
    }
}

}  // namespace

DWORD DeleteLocalProfile(CString sProfilePath, CString sSID, BOOL bLogFailure, BOOL bLogProgress,
                         BOOL bInUseTolerance) {
    if (bLogProgress)
        LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION,
                   TEXT("DeleteLocalProfile: Starting to delete local profile: <") + sProfilePath + TEXT(">..."));
    DWORD rc = ERROR_SUCCESS;
    if (sProfilePath.IsEmpty()) rc = ERROR_INVALID_PARAMETER;
    if (rc == ERROR_SUCCESS && IsDirectoryExistent(sProfilePath, nullptr))
        rc = DeleteHeldFiles(sProfilePath, bLogFailure, bLogProgress, bInUseTolerance);
    if (rc == ERROR_SUCCESS && !sSID.IsEmpty()) {
        rc = DeleteProfileRegistryEntries(sSID, bLogFailure);
        if (rc == ERROR_SUCCESS) {
            DeleteAppKey(sSID, TEXT("AppReadiness\\"), bLogFailure);
            DeleteAppKey(sSID, TEXT("Appx\\AppxAllUserStore\\"), bLogFailure);
        }
    }
    if (rc == ERROR_SUCCESS) {
        rc = DeleteDirectory(sProfilePath, kMissingIsSuccess, kWholeFolder, bLogFailure, kQuietSuccess,
                             kLiveHiveToo);
        if (bInUseTolerance) rc = ERROR_SUCCESS;
    }
    if (rc != ERROR_SUCCESS && bLogFailure)
        LogError(TEXT("DeleteLocalProfile: Could not delete local profile: <") + sProfilePath + TEXT(">: ") +
                 GetErrorMessageText(rc));
    if (rc == ERROR_SUCCESS && bLogProgress)
        LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION,
                   TEXT("DeleteLocalProfile: Successfully deleted local profile: <") + sProfilePath + TEXT(">."));
    return rc;
}

DWORD DeleteProfileRegistryEntries(const CString& sSID, BOOL bLogFailure) {
    if (sSID.IsEmpty()) return ERROR_SUCCESS;
    CString sGuid;
    if (GetRegStringData(HKEY_LOCAL_MACHINE, ProfileListEntryKey(sSID), TEXT("Guid"), &sGuid, nullptr, FALSE,
                         FALSE) !=
        ERROR_SUCCESS)
        sGuid.Empty();
    const CString keys[] = {
        ProfileListEntryKey(sSID),
        CString(kGroupPolicyKey) + sSID,
        CString(kGroupPolicyKey) + TEXT("Status\\") + sSID,
        CString(kGroupPolicyKey) + TEXT("State\\") + sSID,
        CString(kIdentityCacheKey) + sSID,
    };
    for (const CString& sKey : keys) {
        const DWORD rc =
            DeleteRegKey(HKEY_LOCAL_MACHINE, sKey, kMissingIsSuccess, bLogFailure, kQuietSuccess);
        if (rc != ERROR_SUCCESS) return rc;
    }
    // A Guid holding a path separator would reach past the two keys it names.
    if (sGuid.IsEmpty() || sGuid.FindOneOf(TEXT("\\/")) >= 0) return ERROR_SUCCESS;
    DeleteRegKey(HKEY_LOCAL_MACHINE, ProfileListEntryKey(sGuid), kMissingIsSuccess, bLogFailure,
                 kQuietSuccess);
    return DeleteRegKey(HKEY_LOCAL_MACHINE, CString(kPolicyGuidKey) + sGuid, kMissingIsSuccess, bLogFailure,
                        kQuietSuccess);
}

DWORD DeleteWMIInstance(const CString& sSID) {
    WmiNamespaceCommon wmi;
    int bLocatorCreated = 0;
    if (wmi.Initialise(TEXT("ROOT\\RSOP\\USER"), &bLocatorCreated) != 1 || !wmi.m_pServices) {
        LogMessage(LOG_CLASS_LOGOFF, LOG_SEVERITY_ERROR, TEXT("DeleteWMIInstance:WMI Initialisation failed"));
        return ERROR_GEN_FAILURE;
    }
    CString sName;
    if (!WmiNamespaceName(sSID, &sName)) {
        LogMessage(LOG_CLASS_LOGOFF, LOG_SEVERITY_ERROR,
                   TEXT("DeleteWMIInstance:Query for WMI User Namespace failed:") +
                       GetErrorMessageText(ERROR_INVALID_SID));
        return ERROR_INVALID_SID;
    }
    const CString sQuery = TEXT("SELECT * FROM __namespace where Name = '") + sName + TEXT("'");
    IEnumWbemClassObject* pEnum = nullptr;
    HRESULT hr = wmi.m_pServices->ExecQuery(CBstr(TEXT("WQL")), CBstr(sQuery),
                                            WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr, &pEnum);
    if (FAILED(hr) || !pEnum) {
        LogMessage(LOG_CLASS_LOGOFF, LOG_SEVERITY_ERROR,
                   TEXT("DeleteWMIInstance:Query for WMI User Namespace failed:") +
                       GetErrorMessageText(static_cast<DWORD>(hr)));
        return FAILED(hr) ? static_cast<DWORD>(hr) : DWORD{ERROR_GEN_FAILURE};
    }
    for (int i = 0; i < kMaxWmiObjects; ++i) {
        IWbemClassObject* pObject = nullptr;
        ULONG nReturned = 0;
        hr = pEnum->Next(kWmiWaitMs, 1, &pObject, &nReturned);
        if (hr == WBEM_S_TIMEDOUT)
            LogMessage(LOG_CLASS_LOGOFF, LOG_SEVERITY_ERROR,
                       TEXT("DeleteWMIInstance:The WMI User Namespace query did not answer in time."));
        if (FAILED(hr) || nReturned != 1 || !pObject) break;
        DeleteWmiObject(wmi.m_pServices, pObject);
        pObject->Release();
    }
    pEnum->Release();
    return ERROR_SUCCESS;
}

void AddToProfileDeferredDeleteList(const CString& sProfilePath, const CString& sSID, const CString& sUser,
                                    const CString& sDomain) {
    DeferredDeleteProfileEntry entry;
    entry.sProfilePath = sProfilePath;
    entry.sSID = sSID;
    entry.sUser = sUser;
    entry.sDomain = sDomain;
    entry.nQueued = _time64(nullptr);
    CSingleLock lock(&g_csDeferredDeleteList);
    if (!lock.Lock()) return;
    g_oDeferredDeleteList.AddTail(entry);
}

void RemoveFromProfileDeferredDeleteList(const CString& sProfilePath, const CString& sSID) {
    CSingleLock lock(&g_csDeferredDeleteList);
    if (!lock.Lock()) return;
    for (POSITION pos = g_oDeferredDeleteList.GetHeadPosition(); pos;) {
        const POSITION at = pos;
        const DeferredDeleteProfileEntry& entry = g_oDeferredDeleteList.GetNext(pos);
        if (entry.sProfilePath.CompareNoCase(sProfilePath) == 0 && entry.sSID.CompareNoCase(sSID) == 0)
            g_oDeferredDeleteList.RemoveAt(at);
    }
}

BOOL IsInProfileDeferredDeleteList(const CString& sProfilePath, const CString& sSID) {
    CSingleLock lock(&g_csDeferredDeleteList);
    return lock.Lock() && Listed(sProfilePath, sSID);
}

unsigned WINAPI DeferredDeleteProfileThread(void*) {
    const LONGLONG nCutOff = _time64(nullptr) - static_cast<LONGLONG>(KavConfig::GetInstance().GetProfileDeleteDelay());
    CList<DeferredDeleteProfileEntry> due(10);
    {
        CSingleLock lock(&g_csDeferredDeleteList);
        if (!lock.Lock()) return 1;
        for (POSITION pos = g_oDeferredDeleteList.GetHeadPosition(); pos;) {
            const DeferredDeleteProfileEntry& entry = g_oDeferredDeleteList.GetNext(pos);
            if (entry.nQueued <= nCutOff) due.AddTail(entry);
        }
    }
    while (!due.IsEmpty() && !KavConfig::GetInstance().IsServiceStopping()) {
        DeferredDeleteProfileEntry entry = due.RemoveHead();
        if (entry.sUser.IsEmpty()) FillAccountFromSid(entry);
        // Without the user's name the worker cannot keep out of the user's logons.
        if (entry.sUser.IsEmpty()) continue;
        HANDLE hEvent = GetDispatchBlockingNamedEvent(entry.sDomain, entry.sUser);
        if (!hEvent) continue;
        if (WaitForSingleObject(hEvent, 0) == WAIT_OBJECT_0) {
            DeleteDeferredEntry(entry);
            SetEvent(hEvent);
        }
        CloseHandle(hEvent);
    }
    CSingleLock lock(&g_csDeferredDeleteList);
    if (lock.Lock()) g_hDeleteThread = nullptr;
    return ERROR_SUCCESS;
}

void ProcessPendingProfileDeletes() {
    CSingleLock lock(&g_csDeferredDeleteList);
    if (!lock.Lock() || g_oDeferredDeleteList.IsEmpty() || g_hDeleteThread) return;
    HANDLE hThread =
        reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, DeferredDeleteProfileThread, nullptr, 0, nullptr));
    if (!hThread) {
        const DWORD rc = GetLastError();
        LogError(ErrorLine("ProcessPendingProfileDeletes", TEXT("%S: Thread failed to start, error 0x%x: %s"), rc));
        return;
    }
    g_hDeleteThread = hThread;
    RegisterServiceThread(hThread);
}

void RestorePendingProfileDeletes() {
    HKEY hKey = nullptr;
    LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, KAV_PENDING_DELETE_KEY, 0, KEY_READ, &hKey);
    if (rc == ERROR_FILE_NOT_FOUND) {
        InterlockedExchange(&g_bPendingDeletesRestored, 1);
        return;
    }
    if (rc != ERROR_SUCCESS) {
        LogError(ErrorLine("RestorePendingProfileDeletes", TEXT("%S: RegOpenKeyEx failed with 0x%x: %s"), rc));
        return;
    }
    DWORD nValues = 0, nLongest = 0;
    rc = RegQueryInfoKeyW(hKey, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &nValues, nullptr, &nLongest,
                          nullptr, nullptr);
    if (rc != ERROR_SUCCESS) {
        RegCloseKey(hKey);
        LogError(ErrorLine("RestorePendingProfileDeletes", TEXT("%S: RegQueryInfoKey failed with 0x%x: %s"), rc));
        return;
    }
    // Two spare characters end the last string even when the stored data does not.
    std::vector<WCHAR> data(nLongest / sizeof(WCHAR) + 3, 0);
    {
        CSingleLock lock(&g_csDeferredDeleteList);
        lock.Lock();
        for (DWORD i = 0; i < nValues && i < kMaxSavedDeletes; ++i) {
            WCHAR szName[64];
            DWORD nName = 64, nType = 0;
            DWORD nData = static_cast<DWORD>((data.size() - 2) * sizeof(WCHAR));
            std::fill(data.begin(), data.end(), 0);
            rc = RegEnumValueW(hKey, i, szName, &nName, nullptr, &nType, reinterpret_cast<BYTE*>(data.data()), &nData);
            if (rc == ERROR_NO_MORE_ITEMS) break;
            if (rc != ERROR_SUCCESS) {
                LogError(ErrorLine("RestorePendingProfileDeletes", TEXT("%S: RegEnumValue failed with 0x%x: %s"), rc));
                break;
            }
            if (nType != REG_MULTI_SZ) continue;
            CStringArray strings;
            MultiStringToArray(data.data(), nData, strings);
            DeferredDeleteProfileEntry entry;
            if (strings.GetSize() == kSavedStrings) {
                entry.sProfilePath = strings[0];
                entry.sSID = strings[1];
                entry.sUser = strings[2];
                entry.sDomain = strings[3];
            } else if (strings.GetSize() == kSavedStringsEarlier) {
                entry.sSID = strings[0];
                entry.sProfilePath = strings[1];
                FillAccountFromSid(entry);
            } else {
                continue;
            }
            if (entry.sProfilePath.IsEmpty() || entry.sSID.IsEmpty()) continue;
            entry.nQueued = 0;
            g_oDeferredDeleteList.AddTail(entry);
        }
    }
    RegCloseKey(hKey);
    InterlockedExchange(&g_bPendingDeletesRestored, 1);
    DeleteRegKey(HKEY_LOCAL_MACHINE, KAV_PENDING_DELETE_KEY, kMissingIsSuccess, kLogFailure, kQuietSuccess);
}

void SavePendingProfileDeletes() {
    if (!g_bPendingDeletesRestored) return;
    DWORD rc = DeleteRegKey(HKEY_LOCAL_MACHINE, KAV_PENDING_DELETE_KEY, kMissingIsSuccess, kQuietFailure,
                            kQuietSuccess);
    if (rc != ERROR_SUCCESS) {
        LogError(Formatted(TEXT("%S: Failed to delete pending profile delete registry key. Error: 0x%x, '%s'"),
                           "SavePendingProfileDeletes", rc, (LPCWSTR)GetErrorMessageText(rc)));
        return;
    }
    CSingleLock lock(&g_csDeferredDeleteList);
    if (!lock.Lock()) return;
    int nSaved = 0;
    while (!g_oDeferredDeleteList.IsEmpty()) {
        const DeferredDeleteProfileEntry entry = g_oDeferredDeleteList.RemoveHead();
        // A multi-string cannot hold an empty string: an entry whose account is unknown keeps the
        // earlier form, which the restore reads as such.
        CStringArray strings;
        if (entry.sUser.IsEmpty() || entry.sDomain.IsEmpty()) {
            strings.Add(entry.sSID);
            strings.Add(entry.sProfilePath);
        } else {
            for (const CString* p : {&entry.sProfilePath, &entry.sSID, &entry.sUser, &entry.sDomain}) strings.Add(*p);
        }
        WCHAR* pBuffer = nullptr;
        DWORD nLength = 0;
        ArrayToMultiString(strings, &pBuffer, &nLength);
        if (!pBuffer) {
            LogError(Formatted(TEXT("%S: Failed to convert pending profile entry to a multi-string for profile: %s."),
                               "SavePendingProfileDeletes", (LPCWSTR)entry.sProfilePath));
            continue;
        }
        const CString sName = Formatted(TEXT("PendingProfileDelete%d"), nSaved);
        rc = SetRegMultiStringData(HKEY_LOCAL_MACHINE, KAV_PENDING_DELETE_KEY, sName, pBuffer,
                                   static_cast<DWORD>(nLength * sizeof(WCHAR)), FALSE, FALSE);
        LocalFree(pBuffer);
        if (rc != ERROR_SUCCESS) {
            LogError(Formatted(TEXT("%S: Failed to create pending profile delete registry value for %s. Error: 0x%x, "
                                    "'%s'"),
                               "SavePendingProfileDeletes", (LPCWSTR)entry.sProfilePath, rc,
                               (LPCWSTR)GetErrorMessageText(rc)));
            continue;
        }
        ++nSaved;
    }
}
