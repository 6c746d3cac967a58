// The least of profile streaming the service shell needs: the streaming-support singleton. The
// per-folder streaming state it drives (SessionState/JitThreadInfo.h) is held by the session
// registry. Streaming itself (driver connection, stub fills, write-back threads) comes with its
// own subsystem; until then no driver is ever connected and no streaming thread runs.
#pragma once

#include "kavplatform.h"
#include "Common/CPtr.h"
#include "SessionState/JitThreadInfo.h"

class CJitSupport {
public:
    static CJitSupport& GetInstance();
    BOOL JitAvailable();
    DWORD ReadPolicySettings();
    void GetPSUserGroupsList(CStringArray& groups);
    void ClosingDown();

    LONG PSEnabled = 0;
    LONG PSAlwaysCache = 0;
    LONG PSAlwaysCacheSize = 0;
    LONG PSMidSessionWriteBack = 0;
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
