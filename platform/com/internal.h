// COM-private declarations: apartments, per-thread and per-process COM state, the machine-wide
// class table of local servers, calls delivered into an apartment, and cross-apartment proxies.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "com/com.h"
#include "core/core.h"
#include "core/kernel.h"

namespace kav::com {

// A single-threaded apartment is one thread; the multithreaded apartment is per process.
struct CApartment {
    bool sta = false;
    std::weak_ptr<core::KThread> thread;  // the STA's thread
    std::weak_ptr<core::KProcess> process;
};

struct CThreadCom {
    DWORD model = 0;  // COINIT_APARTMENTTHREADED or COINIT_MULTITHREADED
    int inits = 0;
    std::shared_ptr<CApartment> apartment;
};

struct CProcessCom {
    std::mutex lock;
    bool securitySet = false;
    std::shared_ptr<CApartment> mta;
};

// Thread and process state; null when the thread is not attached to a machine.
CThreadCom* ThreadCom(bool create);
CProcessCom* ProcessCom(core::KProcess& process);
// The calling thread's apartment, or null when COM is not initialised on it.
std::shared_ptr<CApartment> CurrentApartment();

struct ClassRegistration {
    DWORD cookie = 0;
    CLSID clsid{};
    IClassFactory* factory = nullptr;  // one reference held
    DWORD context = 0;
    DWORD flags = 0;
    bool suspended = false;
    bool used = false;  // REGCLS_SINGLEUSE: one activation only
    std::weak_ptr<core::KProcess> process;
    std::shared_ptr<CApartment> apartment;
};

// The class objects registered by the machine's processes, keyed by cookie.
class CComMachine {
public:
    std::mutex m_lock;
    std::condition_variable m_changed;  // a registration arrived or was resumed
    std::vector<ClassRegistration> m_registrations;
    DWORD m_nextCookie = 1;
};
CComMachine& ComMachine(core::CMachine& machine);

// Runs `body` inside the apartment on behalf of a caller: on the STA's thread through its message
// queue (one call at a time, as the thread pumps), or on a worker of the server process for an
// MTA. The serving thread carries the caller's token as its call context. Blocks until done;
// RPC_E_DISCONNECTED when the apartment's thread or process is gone.
HRESULT RunInApartment(const std::shared_ptr<CApartment>& apartment,
                       std::shared_ptr<core::KObject> callerToken, const std::function<void()>& body);

// DispatchMessageW's handler for the apartment window: serves the call a message carries.
LRESULT DispatchApartmentMessage(const MSG* msg);

// Wraps a server interface pointer (one reference, owned by the proxy) for use from another
// apartment: every method call is delivered into the server's apartment.
IUnknown* MakeProxy(IUnknown* target, const IID& iid, std::shared_ptr<CApartment> apartment);

// In-process classes the platform implements.
bool CreateBuiltin(const CLSID& clsid, REFIID riid, void** ppv, HRESULT* hr);

std::u16string GuidString(const GUID& g);
bool ParseGuid(std::u16string_view text, GUID& out);

}  // namespace kav::com
