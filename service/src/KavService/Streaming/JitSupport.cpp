// The streaming singleton: driver connection through the loaded client library, settings, who
// may stream, the per-folder streaming states and their threads, cache fills before logoff and
// the shutdown of streaming. Also the members of the per-folder state that need the store or the
// driver library, which its own layer cannot see.
#include "Streaming/JitSupport.h"

#include "Common/DirectoryOps.h"
#include "Common/FileWrappers.h"
#include "Common/Log.h"
#include "Common/SecurityHelpers.h"
#include "Configuration/KavConfig.h"
#include "SessionState/UserDataList.h"
#include "Trace/QtfTrace.h"
#include "UserStore/KavUserStore.h"

namespace {

// Message GUID of this file's trace sites.
const GUID kTraceGuid = {0x91e4c3d2, 0x57a8, 0x4f06, {0xb3, 0x1d, 0x6e, 0x82, 0x40, 0xfa, 0x19, 0x7c}};
enum : USHORT {
    TRACE_LIBRARY_LOAD_FAILED = 10,
    TRACE_INIT_FAILED = 11,
    TRACE_VERSION_REFUSED = 12,
    TRACE_USER_CAN_USE_JIT = 13,
    TRACE_CACHE_FILL_OPEN_FAILED = 14,
    TRACE_STATE_WITHOUT_DRIVER = 15,
};
constexpr BYTE TRACE_LEVEL = 4;
// The longest a logon waits for a new streaming thread's folder session: the driver holds a stub's
// open no longer than this for its fill.
constexpr DWORD kServingWaitMs = 30000;

// How long the service's stop lets the streaming threads drain and end before the driver library
// is de-initialised under whatever still runs.
constexpr DWORD kJoinThreadsMs = 30000;

void TraceCode(USHORT nMessage, DWORD rc) {
    QTF_SITE(QTF_ERROR, TRACE_LEVEL, kTraceGuid, nMessage, &rc, static_cast<ULONG>(sizeof(rc)));
}

void ReleaseStore(KavUserStore* pStore) {
    if (InterlockedDecrement(&pStore->m_nRefCount) == 0) delete pStore;
}

void FreeContext(KavJitContext* pContext) {
    CallFreeContext(pContext);
}

HANDLE CreateUserSemaphore(LPCWSTR pszFormat, const CString& sDomain, const CString& sUser, LONG nMaximum) {
    return CreateSemaphoreW(nullptr, 0, nMaximum, JitSemaphoreName(pszFormat, sDomain, sUser));
}

DWORD LastErrorOr(DWORD nDefault) {
    DWORD rc = GetLastError();
    return rc ? rc : nDefault;
}

}  // namespace

// ---- members of the per-folder state that need the store or the library ------------------------

CJitThreadInfo::CJitThreadInfo(DWORD nProfileDirKey, const CString& sUser, const CString& sDomain,
                               const CString& sSID, DWORD nSessionId, const CString& sProfileDir,
                               KavUserStore* pStore, KavJitContext* pContext)
    : m_sUser(sUser),
      m_sDomain(sDomain),
      m_sSID(sSID),
      m_sProfileDir(sProfileDir),
      m_nSessionID(nSessionId),
      m_nProfileDirKey(nProfileDirKey) {
    SetStore(pStore);
    if (pContext) m_driverContext.Set(pContext, &FreeContext);
}

void CJitThreadInfo::GetStore(CPtr<KavUserStore>* ppStore) {
    if (!ppStore) return;
    CSingleLock lock(&m_csStore, TRUE);
    *ppStore = m_store.Get();
}

void CJitThreadInfo::SetStore(KavUserStore* pStore) {
    if (pStore) InterlockedIncrement(&pStore->m_nRefCount);  // the holder's reference
    CSingleLock lock(&m_csStore, TRUE);
    m_store.Set(pStore, &ReleaseStore);
}

void CJitThreadInfo::FreeDriverContext() {
    m_driverContext.Reset();
}

// ---- the singleton ----------------------------------------------------------------------------

CJitSupport& CJitSupport::GetInstance() {
    static CJitSupport instance;
    return instance;
}

void CJitSupport::DestroyInstance() {
    CJitSupport& jit = GetInstance();
    jit.ClosingDown();
    CSingleLock lock(&jit.m_csDriver, TRUE);
    if (jit.m_hLibrary) {
        BindKavDriverClient(nullptr);
        FreeLibrary(jit.m_hLibrary);
        jit.m_hLibrary = nullptr;
        jit.m_calls = KavDriverClientCalls{};
    }
    CSingleLock groups(&jit.m_csUserGroups, TRUE);
    jit.m_aUserGroups.RemoveAll();
}

DWORD CJitSupport::CheckDriverRunning() {
    SC_HANDLE hManager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!hManager) return LastErrorOr(ERROR_ACCESS_DENIED);
    DWORD rc = ERROR_SUCCESS;
    SC_HANDLE hService = OpenServiceW(hManager, TEXT("kavjit"), SERVICE_QUERY_STATUS | SERVICE_START);
    if (!hService) {
        rc = LastErrorOr(ERROR_SERVICE_DOES_NOT_EXIST);
    } else {
        SERVICE_STATUS_PROCESS status{};
        DWORD cbNeeded = 0;
        if (!QueryServiceStatusEx(hService, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                                  sizeof(status), &cbNeeded)) {
            rc = LastErrorOr(ERROR_INVALID_HANDLE);
        } else if (status.dwCurrentState != SERVICE_START_PENDING &&
                   status.dwCurrentState != SERVICE_RUNNING) {
            // Not waited for: a connect before the driver is up fails and a later call succeeds.
            if (!StartServiceW(hService, 0, nullptr)) rc = LastErrorOr(ERROR_SERVICE_REQUEST_TIMEOUT);
        }
        CloseServiceHandle(hService);
    }
    CloseServiceHandle(hManager);
    return rc;
}

DWORD CJitSupport::LoadLibraryLocked() {
    if (m_hLibrary) return ERROR_SUCCESS;
    HMODULE hModule = nullptr;
    KavDriverClientCalls calls;
    DWORD rc = LoadKavDriverClient(&hModule, &calls);
    if (rc != ERROR_SUCCESS) return rc;
    m_hLibrary = hModule;
    m_calls = calls;
    BindKavDriverClient(&m_calls);
    return ERROR_SUCCESS;
}

BOOL CJitSupport::JitAvailable() {
    if (m_bDriverReady) return TRUE;
    CSingleLock lock(&m_csDriver);
    if (!lock.Lock()) return FALSE;
    if (m_bDriverReady) return TRUE;
    if (CheckDriverRunning() != ERROR_SUCCESS) {
        LogMessage(
            LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
            Formatted(TEXT("%S: Unable to start KAV driver. KAV users will be given temporary profiles."),
                      "CJitSupport::JitAvailable"));
        return FALSE;
    }
    if (DWORD rc = LoadLibraryLocked(); rc != ERROR_SUCCESS) {
        TraceCode(TRACE_LIBRARY_LOAD_FAILED, rc);
        return FALSE;
    }
    const CString sVolume = KavConfig::GetInstance().GetProfilesDirectory().Left(2);
    DWORD nVersion = 0;
    DWORD rc = CallInitOnStart(sVolume, KAV_JIT_PROTOCOL_VERSION, &nVersion);
    if (rc != ERROR_SUCCESS) {
        TraceCode(TRACE_INIT_FAILED, rc);
        CallDeInitOnStop();
    } else if (nVersion != KAV_JIT_PROTOCOL_VERSION) {
        TraceCode(TRACE_VERSION_REFUSED, nVersion);
        CallDeInitOnStop();
    } else {
        m_nProtocolVersion = nVersion;
        InterlockedExchange(&m_bDriverReady, 1);
    }
    return m_bDriverReady != 0;
}

DWORD CJitSupport::ReadPolicySettings() {
    CSingleLock lock(&m_csSettings);
    if (!lock.Lock()) return ERROR_LOCK_FAILED;
    StreamingPolicyValues values;
    values.PSEnabled = PSEnabled;
    values.PSAlwaysCache = PSAlwaysCache;
    values.PSAlwaysCacheSize = PSAlwaysCacheSize;
    values.PSMidSessionWriteBack = PSMidSessionWriteBack;
    values.PSMidSessionWriteBackReg = PSMidSessionWriteBackReg;
    values.PSPendingLockTimeout = PSPendingLockTimeout;
    DWORD rc = ReadStreamingPolicyRows(&values, &m_aUserGroups, &m_csUserGroups);
    PSEnabled = values.PSEnabled;
    PSAlwaysCache = values.PSAlwaysCache;
    PSAlwaysCacheSize = values.PSAlwaysCacheSize;
    PSMidSessionWriteBack = values.PSMidSessionWriteBack;
    PSMidSessionWriteBackReg = values.PSMidSessionWriteBackReg;
    PSPendingLockTimeout = values.PSPendingLockTimeout;
    return rc;
}

void CJitSupport::GetPolicySettings(StreamingPolicyValues* pValues, CStringArray* pUserGroups) {
    {
        CSingleLock lock(&m_csSettings, TRUE);
        pValues->PSEnabled = PSEnabled;
        pValues->PSAlwaysCache = PSAlwaysCache;
        pValues->PSAlwaysCacheSize = PSAlwaysCacheSize;
        pValues->PSMidSessionWriteBack = PSMidSessionWriteBack;
        pValues->PSMidSessionWriteBackReg = PSMidSessionWriteBackReg;
        pValues->PSPendingLockTimeout = PSPendingLockTimeout;
    }
    if (pUserGroups) GetPSUserGroupsList(*pUserGroups);
}

void CJitSupport::GetPSUserGroupsList(CStringArray& groups) {
    groups.RemoveAll();
    CSingleLock lock(&m_csUserGroups);
    if (!lock.Lock()) return;
    for (INT_PTR i = 0; i < m_aUserGroups.GetSize(); ++i) groups.Add(m_aUserGroups[i]);
}

BOOL CJitSupport::UserCanUseJit() {
    CStringArray groups;
    {
        CSingleLock lock(&m_csUserGroups);
        if (!lock.Lock()) return FALSE;
        for (INT_PTR i = 0; i < m_aUserGroups.GetSize(); ++i) groups.Add(m_aUserGroups[i]);
    }
    BOOL bCan = FALSE;
    if (groups.GetSize() == 0) {
        bCan = TRUE;
    } else {
        HANDLE hToken = nullptr;
        if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ADJUST_PRIVILEGES, TRUE,
                            &hToken)) {
            for (INT_PTR i = 0; i < groups.GetSize(); ++i) {
                BOOL bMember = FALSE;
                DWORD rc =
                    UserIsMemberOfGroup(hToken, groups[i], kAtLogon, kLogFailure, kQuietResult, &bMember);
                if (rc == ERROR_NONE_MAPPED) continue;
                if (rc != ERROR_SUCCESS) break;
                if (bMember) {
                    bCan = TRUE;
                    break;
                }
            }
            CloseHandle(hToken);
        }
    }
    QTF_SITE(QTF_INFO, TRACE_LEVEL, kTraceGuid, TRACE_USER_CAN_USE_JIT, bCan ? "TRUE" : "FALSE",
             static_cast<ULONG>(bCan ? 5 : 6));
    return bCan;
}

DWORD CJitSupport::AddJitThread(DWORD nProfileDirKey, const CString& sUser, const CString& sDomain,
                                const CString& sSID, CPtr<KavUserStore>* ppStore, CPtr<CJitThreadInfo>* ppJit,
                                DWORD nSessionId) {
    if (!ppJit) return ERROR_INVALID_PARAMETER;
    ppJit->Reset();
    DWORD rc = ERROR_LOCK_FAILED;
    {
        CSingleLock lock(&m_csDriver);
        if (lock.Lock()) rc = AddJitThreadLocked(nProfileDirKey, sUser, sDomain, sSID, ppStore, ppJit, nSessionId);
    }
    // Once the logon returns, the profile's classes hive and the user's programs open stubs: until
    // the thread has started the folder's driver session such an open fails at once. Waited for
    // outside the lock, which the thread's start may need.
    if (rc == ERROR_SUCCESS && *ppJit) (*ppJit)->WaitUntilServing(kServingWaitMs);
    return rc;
}

DWORD CJitSupport::AddJitThreadLocked(DWORD nProfileDirKey, const CString& sUser, const CString& sDomain,
                                      const CString& sSID, CPtr<KavUserStore>* ppStore,
                                      CPtr<CJitThreadInfo>* ppJit, DWORD nSessionId) {
    CUserDataList& registry = GetUserDataList();
    CString sProfileDir, sStoreDir;
    CPtr<CJitThreadInfo> existing;
    if (registry.GetJitDataForProfileKey(nProfileDirKey, &sProfileDir, &sStoreDir, &existing) !=
        ERROR_SUCCESS)
        return ERROR_NOT_FOUND;
    KavUserStore* pCallerStore = ppStore ? ppStore->Get() : nullptr;
    if (existing && !existing->IsTerminating()) {
        if (existing->StillRunning()) {
            // The running thread serves this logon too, on the store object it already has.
            CPtr<KavUserStore> store;
            existing->GetStore(&store);
            if (store && ppStore) *ppStore = store;
            *ppJit = existing;
            return ERROR_SUCCESS;
        }
        if (!existing->GetThreadHandle() && !IsKavDriverClientBound()) {
            // Without the library no state has a thread: the folder's state is kept as it is.
            if (pCallerStore) {
                CPtr<KavUserStore> store;
                existing->GetStore(&store);
                if (!store) existing->SetStore(pCallerStore);
            }
            *ppJit = existing;
            return ERROR_SUCCESS;
        }
    }

    KavJitContext* pContext = nullptr;
    if (IsKavDriverClientBound()) {
        DWORD rc = CallCreateContext(&pContext, sProfileDir);
        if (rc != ERROR_SUCCESS) return rc;
    }
    CPtr<CJitThreadInfo> jit = new (std::nothrow)
        CJitThreadInfo(nProfileDirKey, sUser, sDomain, sSID, nSessionId, sProfileDir, pCallerStore, pContext);
    if (!jit) {
        CallFreeContext(pContext);
        return ERROR_OUTOFMEMORY;
    }
    if (existing) {
        // What the old state recorded, and the user's cross-platform state, go on in the new one.
        {
            CSingleLock from(&existing->m_csFSChanges, TRUE);
            jit->m_oFSChanges.AddTail(&existing->m_oFSChanges);
            existing->m_oFSChanges.RemoveAll();
        }
        jit->m_pCpsUserData = std::move(existing->m_pCpsUserData);
        registry.SetJitDataForProfileKey(nProfileDirKey, nullptr);
        existing.Reset();
    }
    *ppJit = jit;
    if (!pContext) {
        QTF_SITE(QTF_INFO, TRACE_LEVEL, kTraceGuid, TRACE_STATE_WITHOUT_DRIVER);
        return registry.SetJitDataForProfileKey(nProfileDirKey, jit);
    }

    // A state whose thread cannot be started still keeps what the folder recorded: it stays
    // attached without a thread, as without the library, and the next logon replaces it.
    auto keepWithoutThread = [&](DWORD rcFailed) {
        registry.SetJitDataForProfileKey(nProfileDirKey, jit);
        return rcFailed;
    };
    HANDLE hControl = CreateUserSemaphore(JIT_CONTROL_SEM_FORMAT, sDomain, sUser, JIT_CONTROL_SEM_MAX);
    DWORD rc = hControl ? ERROR_SUCCESS : LastErrorOr(ERROR_INVALID_HANDLE);
    HANDLE hFSChange = CreateUserSemaphore(JIT_FS_CHANGE_SEM_FORMAT, sDomain, sUser, JIT_CHANGE_SEM_MAX);
    if (!hFSChange && rc == ERROR_SUCCESS) rc = LastErrorOr(ERROR_INVALID_HANDLE);
    HANDLE hRegChange = CreateUserSemaphore(JIT_REG_CHANGE_SEM_FORMAT, sDomain, sUser, JIT_CHANGE_SEM_MAX);
    if (!hRegChange && rc == ERROR_SUCCESS) rc = LastErrorOr(ERROR_INVALID_HANDLE);
    if (rc != ERROR_SUCCESS) {
        for (HANDLE h : {hControl, hFSChange, hRegChange})
            if (h) CloseHandle(h);
        return keepWithoutThread(rc);
    }
    jit->SetSemaphores(hControl, hFSChange, hRegChange);

    HANDLE hToken = nullptr;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_ALL_ACCESS, TRUE, &hToken))
        return keepWithoutThread(LastErrorOr(ERROR_NO_TOKEN));
    HANDLE hDuplicate = nullptr;
    const BOOL bDuplicated = DuplicateTokenEx(hToken, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation,
                                              TokenImpersonation, &hDuplicate);
    rc = bDuplicated ? ERROR_SUCCESS : LastErrorOr(ERROR_INVALID_HANDLE);
    CloseHandle(hToken);
    if (!bDuplicated) return keepWithoutThread(rc);
    jit->SetToken(hDuplicate);

    DWORD nThreadId = 0;
    HANDLE hThread =
        CreateThread(nullptr, 0, &JitThread, jit->GetProfileDirKeyAddress(), CREATE_SUSPENDED, &nThreadId);
    if (!hThread) return keepWithoutThread(LastErrorOr(ERROR_NOT_ENOUGH_MEMORY));
    jit->SetThreadHandle(hThread, nThreadId);

    // A thread that is never resumed never runs: its handle goes at once, so that destroying the
    // state does not wait for it.
    if ((rc = registry.SetJitDataForProfileKey(nProfileDirKey, jit)) != ERROR_SUCCESS) {
        jit->ForgetThread();
        return rc;
    }
    if (ResumeThread(hThread) == static_cast<DWORD>(-1)) {
        rc = LastErrorOr(ERROR_INVALID_HANDLE);
        registry.SetJitDataForProfileKey(nProfileDirKey, nullptr);
        jit->ForgetThread();
        ppJit->Reset();
        return rc;
    }
    TrackThread(hThread);
    return ERROR_SUCCESS;
}

void CJitSupport::TrackThread(HANDLE hThread) {
    HANDLE hCopy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), hThread, GetCurrentProcess(), &hCopy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
        return;
    CSingleLock lock(&m_csThreads, TRUE);
    std::erase_if(m_aThreads, [](HANDLE h) {
        DWORD nExit = 0;
        if (GetExitCodeThread(h, &nExit) && nExit == STILL_ACTIVE) return false;
        CloseHandle(h);
        return true;
    });
    m_aThreads.push_back(hCopy);
}

void CJitSupport::JoinThreads(DWORD nTimeoutMs) {
    std::vector<HANDLE> threads;
    {
        CSingleLock lock(&m_csThreads, TRUE);
        threads.swap(m_aThreads);
    }
    const ULONGLONG nDeadline = GetTickCount64() + nTimeoutMs;
    int nStillRunning = 0;
    for (HANDLE h : threads) {
        const ULONGLONG nNow = GetTickCount64();
        const DWORD nWait = nNow < nDeadline ? static_cast<DWORD>(nDeadline - nNow) : 0;
        if (WaitForSingleObject(h, nWait) != WAIT_OBJECT_0) ++nStillRunning;
        CloseHandle(h);
    }
    if (nStillRunning)
        LogMessage(
            LOG_CLASS_ESSENTIAL, LOG_SEVERITY_WARNING,
            Formatted(TEXT("%S: %d streaming threads did not end within %d seconds; the driver library is "
                           "shut down under them."),
                      "CJitSupport::ClosingDown", nStillRunning, static_cast<int>(nTimeoutMs / 1000)));
}

void CJitSupport::StartJitSupport(DWORD nProfileDirKey) {
    if (!m_bDriverReady) return;
    CPtr<CJitThreadInfo> jit;
    if (GetUserDataList().GetJitDataForProfileKey(nProfileDirKey, nullptr, nullptr, &jit) != ERROR_SUCCESS ||
        !jit)
        return;
    LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION,
               TEXT("StartJitSupport: Starting streamed profile support thread."));
    jit->StartJitSupport(TRUE);
}

DWORD CJitSupport::CacheFillFolders(const CString& sBase, const CStringArray& folders) {
    DWORD result = ERROR_SUCCESS;
    for (INT_PTR i = 0; i < folders.GetSize(); ++i) {
        CList<CString> work(10);
        work.AddTail(sBase + TEXT("\\") + folders[i]);
        while (!work.IsEmpty()) {
            CString sPath = work.RemoveHead();
            sPath.TrimRight(TEXT('\\'));
            if (!IsDirectoryExistent(sPath, nullptr)) continue;
            WIN32_FIND_DATAW data{};
            HANDLE hFind = nullptr;
            if (FindFirstFileAPIWrapper(sPath + TEXT("\\*"), &data, &hFind, TRUE, FALSE) != ERROR_SUCCESS ||
                !hFind || hFind == INVALID_HANDLE_VALUE)
                continue;
            do {
                const CString sName = data.cFileName;
                const CString sChild = sPath + TEXT("\\") + sName;
                if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                    if (sName == TEXT(".") || sName == TEXT("..")) continue;
                    BOOL bLink = FALSE;
                    if (IsDirectoryJunctionOrSymlink(sChild, &bLink, kMissingIsSuccess, kQuietFailure,
                                                     kQuietInfo) == ERROR_SUCCESS &&
                        !bLink)
                        work.AddTail(sChild);
                    continue;
                }
                if (!(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) continue;
                // The service's own open makes the driver fetch the stub; the streaming thread has
                // filled it by the time the open returns.
                HANDLE hFile = nullptr;
                DWORD rc = CreateFileAPIWrapper(sChild, &hFile, GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                OPEN_EXISTING, FILE_FLAG_NO_BUFFERING, nullptr,
                                                kMissingIsSuccess, kQuietFailure, kQuietMissing);
                if (rc == ERROR_SUCCESS && hFile && hFile != INVALID_HANDLE_VALUE) CloseHandle(hFile);
                if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND && rc != ERROR_SHARING_VIOLATION) {
                    QTF_SITE(QTF_ERROR, TRACE_LEVEL, kTraceGuid, TRACE_CACHE_FILL_OPEN_FAILED,
                             QtfWideArgText(sChild.GetString()), QtfWideArgBytes(sChild.GetString()), &rc,
                             static_cast<ULONG>(sizeof(rc)));
                    result = rc;
                }
            } while (FindNextFileW(hFind, &data));
            FindClose(hFind);
        }
    }
    return result;
}

void CJitSupport::ClosingDown() {
    const LONG bWasReady = InterlockedExchange(&m_bDriverReady, 0);
    PSEnabled = 0;
    GetUserDataList().StopAllJitThreads();
    // The threads drain the driver's change logs and end their driver sessions through the
    // library, so it is shut down only once they are gone (or the wait is over).
    JoinThreads(kJoinThreadsMs);
    // The threads worked as their users and only queued their last lines (what the stop leaves
    // unfilled), after the shutdown's own last line: written here, before STOPPED is reported.
    FlushLogQueue();
    if (bWasReady) CallDeInitOnStop();
}
