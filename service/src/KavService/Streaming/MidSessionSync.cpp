// Mid-session write-back: the timer rule, the interval and the write-back thread.
#include "Streaming/MidSessionSync.h"

#include "Common/Log.h"
#include "SessionState/JitThreadInfo.h"

namespace {

void NotBuilt(LPCSTR pszFunction) {
    LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
               Formatted(TEXT("%S: mid-session write-back is not available in this version; nothing was written."),
                         pszFunction));
}

}  // namespace

DWORD GetMinMidSessionSyncInterval() {
    return MSS_DEFAULT_INTERVAL_S;
}

DWORD ComputeMinMidSessionSyncInterval() {
    return MSS_DEFAULT_INTERVAL_S;
}

DWORD ArmMidSessionSyncTimer(HANDLE, CJitThreadInfo*) {
    NotBuilt("ArmMidSessionSyncTimer");
    return ERROR_CALL_NOT_IMPLEMENTED;
}

BOOL MidSessionSyncTimerExpired(CJitThreadInfo*, HANDLE, BOOL, LONGLONG, LONGLONG*, HANDLE*) {
    NotBuilt("MidSessionSyncTimerExpired");
    return FALSE;
}

unsigned WINAPI MidSessionSyncThread(void*) {
    NotBuilt("MidSessionSyncThread");
    return ERROR_CALL_NOT_IMPLEMENTED;
}

void StopMidSessionSync(HANDLE*) {}

void SetMidSessionCpsExport(PFN_MidSessionCpsExport) {}
