// A service program hosting a COM local server for the activation tests: ServiceMain registers
// the class object from a single-threaded apartment and pumps messages until the service stops.
#include <atomic>

#include "com/tests/testservice.h"
#include "core/core.h"
#include "security/security.h"
#include "services/services.h"

namespace {

SERVICE_STATUS_HANDLE g_status = nullptr;
std::atomic<DWORD> g_comThread{0};

void SetState(DWORD state) {
    SERVICE_STATUS s{};
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = state;
    s.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
    SetServiceStatus(g_status, &s);
}

DWORD WINAPI Handler(DWORD control, DWORD, LPVOID, LPVOID) {
    if (control != SERVICE_CONTROL_STOP) return ERROR_CALL_NOT_IMPLEMENTED;
    SetState(SERVICE_STOP_PENDING);
    PostThreadMessageW(g_comThread, WM_QUIT, 0, 0);
    return NO_ERROR;
}

class CService final : public ITestService {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_ITestService) {
            *ppv = static_cast<ITestService*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --m_refs;
        if (!left) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE WhereAndWho(DWORD* threadId, DWORD* processId, BSTR* callerSid) override {
        *threadId = GetCurrentThreadId();
        *processId = GetCurrentProcessId();
        *callerSid = nullptr;
        IServerSecurity* ctx = nullptr;
        HRESULT hr = CoGetCallContext(IID_IServerSecurity, reinterpret_cast<void**>(&ctx));
        if (FAILED(hr)) return hr;
        hr = ctx->ImpersonateClient();
        HANDLE token = nullptr;
        if (SUCCEEDED(hr) && OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, FALSE, &token)) {
            BYTE buffer[256];
            DWORD size = 0;
            LPWSTR text = nullptr;
            if (GetTokenInformation(token, TokenUser, buffer, sizeof(buffer), &size) &&
                ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text)) {
                *callerSid = SysAllocString(text);
                LocalFree(text);
            }
            CloseHandle(token);
        }
        ctx->RevertToSelf();
        ctx->Release();
        return hr;
    }

private:
    std::atomic<ULONG> m_refs{0};
};

class CFactory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }  // static lifetime
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (outer) return CLASS_E_NOAGGREGATION;
        auto* obj = new CService;
        HRESULT hr = obj->QueryInterface(riid, ppv);
        if (FAILED(hr)) delete obj;
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return E_NOTIMPL; }
};

CFactory g_factory;

void WINAPI ServiceMain(DWORD, LPWSTR* argv) {
    g_status = RegisterServiceCtrlHandlerExW(argv[0], Handler, nullptr);
    SetState(SERVICE_START_PENDING);
    CoInitialize(nullptr);
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
    g_comThread = GetCurrentThreadId();
    DWORD cookie = 0;
    CoRegisterClassObject(CLSID_TestService, &g_factory, CLSCTX_LOCAL_SERVER,
                          REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie);
    CoResumeClassObjects();
    SetState(SERVICE_RUNNING);
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    CoSuspendClassObjects();
    CoRevokeClassObject(cookie);
    CoUninitialize();
    SetState(SERVICE_STOPPED);
}

}  // namespace

// The same class as an in-process server, for activation through InprocServer32.
extern "C" HRESULT STDMETHODCALLTYPE DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* ppv) {
    if (clsid != CLSID_TestService) return CLASS_E_CLASSNOTAVAILABLE;
    return g_factory.QueryInterface(riid, ppv);
}

extern "C" int wmain(int, WCHAR**) {
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(u"ComTestSvc"), ServiceMain}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherW(table) ? 0 : static_cast<int>(GetLastError());
}
