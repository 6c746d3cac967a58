// Usage-report thread and its periodic check (no report is produced yet).
#include "Features/CEIPThread.h"

#include "Common/ErrorText.h"
#include "Common/Log.h"
#include "Configuration/KavConfig.h"

namespace {
constexpr LONGLONG kCheckIntervalSeconds = 3600;
volatile LONGLONG g_tLastCEIPCheck = 0;
}  // namespace

unsigned WINAPI CEIPThread(void*) {
    KavConfig& config = KavConfig::GetInstance();
    HANDLE handles[2] = {config.GetStopEvent(), config.GetCEIPSendEvent()};
    DWORD nHandles = handles[1] ? 2 : 1;
    while (true) {
        DWORD rc = WaitForMultipleObjects(nHandles, handles, FALSE, INFINITE);
        if (rc == WAIT_OBJECT_0) return 0;
        if (rc == WAIT_OBJECT_0 + 1) continue;  // a report is due: sending comes with the feature
        DWORD nError = GetLastError();
        LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
                   TEXT("CEIPThread: WaitForMultipleObjects failed with: ") + GetErrorMessageText(nError));
        return nError;
    }
}

void PeriodicCEIPCheck() {
    if (!KavConfig::GetInstance().GetCEIPEnabled()) return;
    LONGLONG now = static_cast<LONGLONG>(_time64(nullptr));
    if (now - g_tLastCEIPCheck <= kCheckIntervalSeconds) return;
    g_tLastCEIPCheck = now;
}
