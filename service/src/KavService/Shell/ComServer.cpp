// The COM server thread and the installation's COM registration.
#include "Shell/ComServer.h"

#include "Common/Log.h"
#include "Common/RegistryValues.h"

namespace {
volatile LONG g_dwComServerThreadId = 0;
const WCHAR kAppIdKey[] = TEXT("AppId\\{0827D396-EC57-492C-B23D-89E170EA33E8}");
}  // namespace

unsigned WINAPI ComServerThread(void*) {
    if (!RegKeyExists(HKEY_CLASSES_ROOT, kAppIdKey)) {
        CString s;
        s.Format(TEXT("%S: The COM server does not appear to be installed, terminating COM server thread."),
                 "ComServerThread");
        LogMessage(LOG_CLASS_INFORMATION, LOG_SEVERITY_INFORMATION, s);
        return 0;
    }
    InterlockedExchange(&g_dwComServerThreadId, static_cast<LONG>(GetCurrentThreadId()));
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    InterlockedExchange(&g_dwComServerThreadId, 0);
    return 0;
}

void ComSupport_PostQuit() {
    DWORD nId = static_cast<DWORD>(InterlockedExchange(&g_dwComServerThreadId, 0));
    if (nId) PostThreadMessageW(nId, WM_QUIT, 0, 0);
}

DWORD KavComRegisterServer() { return ERROR_SUCCESS; }
DWORD KavComUnregisterServer() { return ERROR_SUCCESS; }
HRESULT ComSecurity_AccessCheck() { return E_ACCESSDENIED; }
PSID ComSecurity_GetServiceSid(LPCWSTR) { return nullptr; }
