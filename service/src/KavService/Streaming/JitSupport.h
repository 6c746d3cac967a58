// The least of profile streaming the service shell needs: the streaming-support singleton. The
// per-folder streaming state it drives (SessionState/JitThreadInfo.h) is held by the session
// registry. Streaming itself (driver connection, stub fills, write-back threads) comes with its
// own subsystem; until then no driver is ever connected and no streaming thread runs.
#pragma once

#include "kavplatform.h"
#include "Common/CPtr.h"
#include "Configuration/StreamingPolicy.h"
#include "SessionState/JitThreadInfo.h"

class CJitSupport {
public:
    static CJitSupport& GetInstance();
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
    // The streaming state of the profile folder nProfileDirKey, made and attached to the folder's
    // record when there is none. No driver is ever connected, so no streaming thread is started:
    // the state keeps the folder's recorded changes and its cross-platform data. 1168 when the key
    // is not registered.
    DWORD AddJitThread(DWORD nProfileDirKey, const CString& sUser, DWORD nSessionId, CPtr<CJitThreadInfo>* ppJit);
    void ClosingDown();

    LONG PSEnabled = 0;
    LONG PSAlwaysCache = 0;
    LONG PSAlwaysCacheSize = 0;
    LONG PSMidSessionWriteBack = 0;
    LONG PSMidSessionWriteBackReg = 0;
    LONG PSPendingLockTimeout = 1;

private:
    CJitSupport() = default;
    ~CJitSupport();
    CCriticalSection m_csLock;
    CCriticalSection m_csUserGroups;
    CStringArray m_aUserGroups;
    BOOL m_bAvailable = FALSE;
    BOOL m_bChecked = FALSE;
};
