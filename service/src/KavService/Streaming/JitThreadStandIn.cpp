// The streaming thread until serving the driver is built: it keeps the folder's state alive
// while the state is referenced and not told to end, so the rest of the service sees a running
// thread, and serves nothing.
#include "Streaming/JitSupport.h"

#include "Common/Log.h"
#include "SessionState/UserDataList.h"

DWORD WINAPI JitThread(LPVOID pProfileDirKey) {
    if (!pProfileDirKey) return ERROR_INVALID_PARAMETER;
    CPtr<CJitThreadInfo> jit;
    if (GetUserDataList().GetJitDataForProfileKey(*static_cast<DWORD*>(pProfileDirKey), nullptr, nullptr, &jit) !=
            ERROR_SUCCESS ||
        !jit)
        return 1;
    LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_ERROR,
               Formatted(TEXT("%S: Streaming for <%s> is not built: no stub of this profile is filled."), "JitThread",
                         (LPCWSTR)jit->GetProfileDir()));
    HANDLE hStop = KavConfig::GetInstance().GetStopEvent();
    while (!jit->IsTerminating() && jit->m_nRefCount > 1) {
        HANDLE handles[2] = {jit->GetControlSemaphore(), hStop};
        const DWORD nCount = hStop ? 2 : 1;
        if (!handles[0]) break;
        if (WaitForMultipleObjects(nCount, handles, FALSE, 1000) == WAIT_OBJECT_0 + 1) break;
    }
    jit->Terminate(FALSE, 0);
    return ERROR_CALL_NOT_IMPLEMENTED;
}
