// CJitSupport: the process-wide streaming singleton. It owns the connection to the driver client
// library (loaded and bound by ordinal, never linked), holds the streaming settings, decides who
// may stream, makes each streamed profile folder's state (SessionState/JitThreadInfo.h) with its
// thread at logon, fills chosen folders' stubs before logoff and shuts streaming down.
#pragma once

#include <vector>

#include "kavplatform.h"
#include "Common/CPtr.h"
#include "Configuration/StreamingPolicy.h"
#include "CopyEngine/KavDriverClient.h"
#include "SessionState/JitThreadInfo.h"

class KavUserStore;

// The driver protocol version the service speaks.
constexpr DWORD KAV_JIT_PROTOCOL_VERSION = 5;

// The streaming thread of one profile folder; its argument is the address of the state's
// profile-folder key (CJitThreadInfo::GetProfileDirKeyAddress).
DWORD WINAPI JitThread(LPVOID pProfileDirKey);

class CJitSupport {
public:
    static CJitSupport& GetInstance();
    // The process-exit end of the singleton: ClosingDown, then the library is unbound and freed.
    static void DestroyInstance();

    // Makes sure the driver service runs, starting it without waiting when it does not.
    DWORD CheckDriverRunning();
    // Loads and connects the driver library unless done; TRUE once protocol version 5 is agreed.
    // Every failure leaves the library de-initialised, so the next call tries afresh.
    BOOL JitAvailable();
    // Reads the streaming rows of the policy (the read pass calls it); 167 when the settings lock
    // cannot be taken, else the rows' result.
    DWORD ReadPolicySettings();
    // The values last read and a copy of the user-group list, for the effective-settings export.
    void GetPolicySettings(StreamingPolicyValues* pValues, CStringArray* pUserGroups);
    void GetPSUserGroupsList(CStringArray& groups);
    // Whether the user the calling thread impersonates may stream: an empty group list admits
    // everyone; otherwise the first listed group the user belongs to (missing groups skipped).
    BOOL UserCanUseJit();
    // Makes the streaming state of the profile folder and starts its thread (suspended until it
    // is attached to the folder's record), with a duplicate of the calling thread's impersonation
    // token. A state whose thread still runs serves this logon too: its store object then
    // replaces *ppStore. 167 when the driver lock fails, 1168 when the key is not registered, the
    // library's code when no driver context can be made, else the system error. Without the
    // driver library, or when its thread cannot be started, the state stays attached without a
    // thread (it keeps the folder's recorded changes and cross-platform data); a later logon with
    // the library replaces it, carrying those over. A thread started here has started its folder's
    // driver session when this returns (or has given up, or 30 s of the machine's clock passed).
    DWORD AddJitThread(DWORD nProfileDirKey, const CString& sUser, const CString& sDomain,
                       const CString& sSID, CPtr<KavUserStore>* ppStore, CPtr<CJitThreadInfo>* ppJit,
                       DWORD nSessionId);
    // The logon copy is complete: wakes the folder's streaming thread (only while connected).
    void StartJitSupport(DWORD nProfileDirKey);
    // Opens every stub below base\folder for each listed folder (junctions not followed), so that
    // the driver has it filled. The last failure other than 2 and 32, or 0.
    DWORD CacheFillFolders(const CString& sBase, const CStringArray& folders);
    // Service stop: no new streaming; every streaming thread is told to end and joined (bounded)
    // before the library is de-initialised.
    void ClosingDown();
    // A streaming thread started (its handle duplicated), joined at ClosingDown.
    void TrackThread(HANDLE hThread);

    // Plain 32-bit flags, read without a lock.
    volatile LONG m_bDriverReady = 0;
    DWORD m_nProtocolVersion = 0;
    LONG PSEnabled = 0;
    LONG PSAlwaysCache = 0;
    LONG PSAlwaysCacheSize = 0;
    LONG PSMidSessionWriteBack = 0;
    LONG PSMidSessionWriteBackReg = 0;
    LONG PSPendingLockTimeout = 1;

private:
    CJitSupport() = default;
    ~CJitSupport() = default;
    // Loads and binds the library once; 0 when bound.
    DWORD LoadLibraryLocked();
    // AddJitThread's work under the driver lock.
    DWORD AddJitThreadLocked(DWORD nProfileDirKey, const CString& sUser, const CString& sDomain,
                             const CString& sSID, CPtr<KavUserStore>* ppStore, CPtr<CJitThreadInfo>* ppJit,
                             DWORD nSessionId);
    void JoinThreads(DWORD nTimeoutMs);

    CCriticalSection m_csDriver;    // the connect and every AddJitThread
    CCriticalSection m_csSettings;  // the settings while they are stored or copied
    // The group list has a lock of its own, so reading it never waits for a driver connect.
    CCriticalSection m_csUserGroups;
    CStringArray m_aUserGroups;
    HMODULE m_hLibrary = nullptr;
    KavDriverClientCalls m_calls;  // bound while m_hLibrary is loaded
    CCriticalSection m_csThreads;
    std::vector<HANDLE> m_aThreads;
};
