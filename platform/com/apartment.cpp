// Apartments: CoInitializeEx/CoUninitialize rules per thread, process-wide COM security, and the
// delivery of calls into an apartment (an STA's hidden window messages, an MTA's workers).
#include <typeindex>

#include "com/internal.h"
#include "com/unknownimpl.h"
#include "core/core.h"
#include "security/rpcctx.h"
#include "security/security.h"

namespace kav::com {
namespace {

// The hidden window every STA owns; calls arrive as this message carrying a PendingCall.
HWND const kApartmentWindow = reinterpret_cast<HWND>(static_cast<uintptr_t>(0xC0A0));
const UINT kCallMessage = WM_USER + 0x0C01;

struct PendingCall {
    std::function<void()> body;
    std::shared_ptr<core::KObject> caller;
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
};

struct CallContextFrame;

// The server-side context of the call being served on this thread (innermost last).
struct CThreadCalls {
    std::vector<CallContextFrame*> stack;
};

CThreadCalls* ThreadCalls(bool create) {
    core::KThread* t = core::CurrentThread();
    if (!t) return nullptr;
    auto key = std::type_index(typeid(CThreadCalls));
    auto it = t->m_areaState.find(key);
    if (it == t->m_areaState.end()) {
        if (!create) return nullptr;
        it = t->m_areaState.emplace(key, std::make_shared<CThreadCalls>()).first;
    }
    return static_cast<CThreadCalls*>(it->second.get());
}

// IServerSecurity of one call; valid only while the call runs.
class CServerSecurity final : public CUnknownImpl<Exposes<IServerSecurity, IID_IServerSecurity>> {
public:
    HRESULT STDMETHODCALLTYPE QueryBlanket(DWORD* authn, DWORD* authz, WCHAR** principal, DWORD* level,
                                           DWORD* imp, void** privs, DWORD* caps) override {
        if (authn) *authn = RPC_C_AUTHN_WINNT;
        if (authz) *authz = RPC_C_AUTHZ_NONE;
        if (principal) *principal = nullptr;
        if (level) *level = RPC_C_AUTHN_LEVEL_PKT_PRIVACY;
        if (imp) *imp = RPC_C_IMP_LEVEL_IMPERSONATE;
        if (privs) *privs = nullptr;
        if (caps) *caps = EOAC_NONE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ImpersonateClient() override {
        RPC_STATUS rc = RpcImpersonateClient(nullptr);
        if (rc != RPC_S_OK) return HRESULT_FROM_WIN32(rc);
        m_impersonating = true;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RevertToSelf() override {
        // Reverting when not impersonating is not an error in COM.
        if (m_impersonating) RpcRevertToSelf();
        m_impersonating = false;
        return S_OK;
    }
    BOOL STDMETHODCALLTYPE IsImpersonating() override { return m_impersonating ? TRUE : FALSE; }

private:
    // The object lives on the serving frame; references only keep the COM contract visible.
    void LastReleased() override {}

    bool m_impersonating = false;
};

struct CallContextFrame {
    CServerSecurity security;
};

void Serve(PendingCall& call) {
    security::BeginRpcCall(call.caller);
    CallContextFrame frame;
    CThreadCalls* calls = ThreadCalls(true);
    if (calls) calls->stack.push_back(&frame);
    call.body();
    frame.security.RevertToSelf();
    if (calls) calls->stack.pop_back();
    security::EndRpcCall();
    std::lock_guard<std::mutex> g(call.lock);
    call.finished = true;
    call.done.notify_all();
}

bool PostToThread(core::KThread& thread, PendingCall* call) {
    // Installed before the first message to an apartment window can exist.
    static std::once_flag once;
    std::call_once(once, [] { core::SetWindowMessageHandler(DispatchApartmentMessage); });
    std::lock_guard<std::mutex> g(core::DispatcherLock());
    if (thread.m_exited) return false;
    thread.m_hasQueue = true;
    thread.m_messages.push_back(
        new MSG{kApartmentWindow, kCallMessage, 0, reinterpret_cast<LPARAM>(call), 0, {0, 0}});
    thread.m_wake.notify_all();
    return true;
}

}  // namespace

// Called by DispatchMessageW for messages addressed to a platform window.
LRESULT DispatchApartmentMessage(const MSG* msg) {
    if (msg->hwnd != kApartmentWindow || msg->message != kCallMessage || !msg->lParam) return 0;
    Serve(*reinterpret_cast<PendingCall*>(msg->lParam));
    return 0;
}

CThreadCom* ThreadCom(bool create) {
    core::KThread* t = core::CurrentThread();
    if (!t) return nullptr;
    auto key = std::type_index(typeid(CThreadCom));
    auto it = t->m_areaState.find(key);
    if (it == t->m_areaState.end()) {
        if (!create) return nullptr;
        it = t->m_areaState.emplace(key, std::make_shared<CThreadCom>()).first;
    }
    return static_cast<CThreadCom*>(it->second.get());
}

CProcessCom* ProcessCom(core::KProcess& process) {
    std::lock_guard<std::mutex> g(process.m_areaLock);
    auto key = std::type_index(typeid(CProcessCom));
    auto it = process.m_areaState.find(key);
    if (it == process.m_areaState.end())
        it = process.m_areaState.emplace(key, std::make_shared<CProcessCom>()).first;
    return static_cast<CProcessCom*>(it->second.get());
}

std::shared_ptr<CApartment> CurrentApartment() {
    CThreadCom* tc = ThreadCom(false);
    return tc && tc->inits > 0 ? tc->apartment : nullptr;
}

HRESULT RunInApartment(const std::shared_ptr<CApartment>& apartment,
                       std::shared_ptr<core::KObject> callerToken, const std::function<void()>& body) {
    auto process = apartment ? apartment->process.lock() : nullptr;
    if (!process || process->m_exited) return RPC_E_DISCONNECTED;
    auto call = std::make_shared<PendingCall>();
    call->body = body;
    call->caller = std::move(callerToken);
    if (apartment->sta) {
        auto thread = apartment->thread.lock();
        if (!thread) return RPC_E_DISCONNECTED;
        // A call into the caller's own apartment runs in place: its thread cannot pump while it waits.
        if (thread.get() == core::CurrentThread()) {
            Serve(*call);
            return S_OK;
        }
        if (!PostToThread(*thread, call.get())) return RPC_E_DISCONNECTED;
        std::unique_lock<std::mutex> lk(call->lock);
        // The apartment may end with the call still queued; look again now and then.
        while (!call->finished) {
            if (call->done.wait_for(lk, std::chrono::milliseconds(200)) == std::cv_status::timeout) {
                std::lock_guard<std::mutex> g(core::DispatcherLock());
                if (thread->m_exited) return RPC_E_DISCONNECTED;
            }
        }
        return S_OK;
    }
    auto worker = core::StartSystemThread(process, [call]() -> DWORD {
        Serve(*call);
        return 0;
    });
    if (!worker) return RPC_E_DISCONNECTED;
    std::unique_lock<std::mutex> lk(call->lock);
    call->done.wait(lk, [&] { return call->finished; });
    return S_OK;
}

}  // namespace kav::com

using namespace kav::com;

HRESULT WINAPI CoInitialize(LPVOID reserved) {
    return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED);
}

HRESULT WINAPI CoInitializeEx(LPVOID reserved, DWORD coInit) {
    if (reserved) return E_INVALIDARG;
    CThreadCom* tc = ThreadCom(true);
    if (!tc) return E_UNEXPECTED;
    const DWORD model = coInit & COINIT_APARTMENTTHREADED;
    if (tc->inits > 0) {
        if (tc->model != model) return RPC_E_CHANGED_MODE;
        ++tc->inits;
        return S_FALSE;
    }
    kav::core::KThread* t = kav::core::CurrentThread();
    tc->model = model;
    tc->inits = 1;
    if (model == COINIT_APARTMENTTHREADED) {
        auto apt = std::make_shared<CApartment>();
        apt->sta = true;
        apt->thread = kav::core::CurrentThreadRef();
        apt->process = t->m_process;
        tc->apartment = apt;
        std::lock_guard<std::mutex> g(kav::core::DispatcherLock());
        t->m_hasQueue = true;
    } else {
        CProcessCom* pc = ProcessCom(t->Process());
        std::lock_guard<std::mutex> g(pc->lock);
        if (!pc->mta) {
            pc->mta = std::make_shared<CApartment>();
            pc->mta->process = t->m_process;
        }
        tc->apartment = pc->mta;
    }
    return S_OK;
}

void WINAPI CoUninitialize() {
    CThreadCom* tc = ThreadCom(false);
    if (!tc || tc->inits == 0) return;
    if (--tc->inits == 0) tc->apartment.reset();
}

HRESULT WINAPI CoInitializeSecurity(PVOID, LONG cAuthSvc, SOLE_AUTHENTICATION_SERVICE* asAuthSvc, void*,
                                    DWORD, DWORD, void*, DWORD, void*) {
    if (!CurrentApartment()) return CO_E_NOTINITIALIZED;
    if (cAuthSvc > 0 && !asAuthSvc) return E_INVALIDARG;
    CProcessCom* pc = ProcessCom(*kav::core::CurrentProcess());
    std::lock_guard<std::mutex> g(pc->lock);
    // Once per process: the first call (or the first activation) fixes the settings.
    if (pc->securitySet) return RPC_E_TOO_LATE;
    pc->securitySet = true;
    return S_OK;
}

HRESULT WINAPI CoSetProxyBlanket(IUnknown* proxy, DWORD, DWORD, OLECHAR*, DWORD, DWORD, void*, DWORD) {
    return proxy ? S_OK : E_INVALIDARG;
}

HRESULT WINAPI CoGetCallContext(REFIID riid, void** ppInterface) {
    if (!ppInterface) return E_INVALIDARG;
    *ppInterface = nullptr;
    CThreadCalls* calls = ThreadCalls(false);
    if (!calls || calls->stack.empty()) return RPC_E_CALL_COMPLETE;
    return calls->stack.back()->security.QueryInterface(riid, ppInterface);
}
