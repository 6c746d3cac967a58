// The per-folder streaming thread.
#include "Streaming/JitThread.h"

#include "Common/Log.h"

DWORD WINAPI JitThread(LPVOID pProfileDirKey) {
    (void)pProfileDirKey;
    LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR, TEXT("JitThread: not implemented yet."));
    return ERROR_CALL_NOT_IMPLEMENTED;
}
