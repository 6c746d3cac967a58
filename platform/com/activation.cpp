// Activation: class objects registered by processes (machine-wide table of local servers),
// built-in in-process classes, in-process servers named in HKCR\CLSID, and local servers started
// through the AppID's LocalService.
#include <algorithm>
#include <chrono>
#include <map>

#include "com/internal.h"
#include "core/core.h"
#include "registry/registry.h"
#include "security/rpcctx.h"
#include "services/services.h"

namespace kav::com {
namespace {

// How long an activation waits for a started LocalService to register its class object.
constexpr auto kServerStartWait = std::chrono::seconds(30);

std::mutex& BuiltinLock() {
    static std::mutex lock;
    return lock;
}
std::vector<std::pair<CLSID, BuiltinCreateFn>>& Builtins() {
    static std::vector<std::pair<CLSID, BuiltinCreateFn>> table;
    return table;
}

std::mutex& MachineStateLock() {
    static std::mutex lock;
    return lock;
}

std::u16string ReadClassesValue(const std::u16string& subKey, const WCHAR* value) {
    WCHAR buffer[1024];
    DWORD size = sizeof(buffer);
    DWORD type = 0;
    if (RegGetValueW(HKEY_CLASSES_ROOT, subKey.c_str(), value,
                     RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, &type, buffer,
                     &size) != ERROR_SUCCESS)
        return u"";
    std::u16string text(buffer);
    if (type == REG_EXPAND_SZ) {
        WCHAR expanded[1024];
        DWORD n = ExpandEnvironmentStringsW(buffer, expanded, 1024);
        if (n > 0 && n <= 1024) text = expanded;
    }
    return text;
}

// Finds an active registration usable from the caller; `local` asks for a LOCAL_SERVER one.
bool FindRegistration(CComMachine& cm, const CLSID& clsid, bool local, core::KProcess* caller,
                      ClassRegistration& out) {
    for (auto& r : cm.m_registrations) {
        if (r.clsid != clsid || r.suspended || r.used) continue;
        auto process = r.process.lock();
        if (!process || process->m_exited) continue;
        if (local ? !(r.context & CLSCTX_LOCAL_SERVER)
                  : (process.get() != caller || !(r.context & CLSCTX_INPROC)))
            continue;
        if (!(r.flags & (REGCLS_MULTIPLEUSE | REGCLS_MULTI_SEPARATE))) r.used = true;
        r.factory->AddRef();
        out = r;
        return true;
    }
    return false;
}

// Starts the AppID's LocalService; false when the class names none or it cannot start.
bool StartLocalService(const CLSID& clsid) {
    std::u16string appId = ReadClassesValue(u"CLSID\\" + GuidString(clsid), u"AppID");
    if (appId.empty()) return false;
    std::u16string service = ReadClassesValue(u"AppID\\" + appId, u"LocalService");
    core::CMachine* machine = core::CurrentMachine();
    if (service.empty() || !machine) return false;
    // The activation service starts servers with its own rights, not the caller's.
    bool ok = false;
    auto starter = core::StartSystemThread(machine->SystemProcess(), [&]() -> DWORD {
        SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        if (!scm) return GetLastError();
        SC_HANDLE svc = OpenServiceW(scm, service.c_str(), SERVICE_START);
        ok = svc && (StartServiceW(svc, 0, nullptr) || GetLastError() == ERROR_SERVICE_ALREADY_RUNNING);
        if (svc) CloseServiceHandle(svc);
        CloseServiceHandle(scm);
        return ERROR_SUCCESS;
    });
    if (!starter) return false;
    core::WaitObjects({starter}, true, INFINITE);
    return ok;
}

// Asks a registered class object for an instance inside its apartment, on the caller's behalf.
HRESULT CreateFromRegistration(const ClassRegistration& reg, REFIID riid, void** ppv, bool crossApartment) {
    void* object = nullptr;
    HRESULT result = E_FAIL;
    IClassFactory* factory = reg.factory;
    HRESULT hr = S_OK;
    if (crossApartment) {
        hr = RunInApartment(reg.apartment, security::CaptureEffectiveToken(),
                            [&] { result = factory->CreateInstance(nullptr, riid, &object); });
    } else {
        result = factory->CreateInstance(nullptr, riid, &object);
    }
    if (crossApartment)
        RunInApartment(reg.apartment, nullptr, [factory] { factory->Release(); });
    else
        factory->Release();
    if (FAILED(hr)) return hr;
    if (FAILED(result)) return result;
    *ppv = crossApartment ? MakeProxy(static_cast<IUnknown*>(object), riid, reg.apartment) : object;
    return S_OK;
}

HRESULT CreateInprocFromRegistry(const CLSID& clsid, REFIID riid, void** ppv) {
    std::u16string dll = ReadClassesValue(u"CLSID\\" + GuidString(clsid) + u"\\InprocServer32", nullptr);
    if (dll.empty()) return REGDB_E_CLASSNOTREG;
    HMODULE module = LoadLibraryW(dll.c_str());
    if (!module) return CO_E_ERRORINDLL;
    auto getClassObject = reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(module, "DllGetClassObject"));
    if (!getClassObject) return CO_E_ERRORINDLL;
    IClassFactory* factory = nullptr;
    HRESULT hr = getClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    hr = factory->CreateInstance(nullptr, riid, ppv);
    factory->Release();
    return hr;
}

}  // namespace

CComMachine& ComMachine(core::CMachine& machine) {
    std::lock_guard<std::mutex> g(MachineStateLock());
    if (auto* cm = machine.Component<CComMachine>()) return *cm;
    auto cm = std::make_shared<CComMachine>();
    machine.SetComponent(cm);
    return *cm;
}

void RegisterBuiltinClass(const CLSID& clsid, BuiltinCreateFn create) {
    std::lock_guard<std::mutex> g(BuiltinLock());
    for (auto& entry : Builtins())
        if (entry.first == clsid) {
            entry.second = std::move(create);
            return;
        }
    Builtins().emplace_back(clsid, std::move(create));
}

bool CreateBuiltin(const CLSID& clsid, REFIID riid, void** ppv, HRESULT* hr) {
    BuiltinCreateFn create;
    {
        std::lock_guard<std::mutex> g(BuiltinLock());
        for (auto& entry : Builtins())
            if (entry.first == clsid) create = entry.second;
    }
    if (!create) return false;
    *hr = create(riid, ppv);
    return true;
}

DWORD OnBoot(core::CMachine& machine) {
    ComMachine(machine);
    return ERROR_SUCCESS;
}

DWORD OnShutdown(core::CMachine& machine) {
    auto* cm = machine.Component<CComMachine>();
    if (!cm) return ERROR_SUCCESS;
    std::vector<ClassRegistration> left;
    {
        std::lock_guard<std::mutex> g(cm->m_lock);
        left.swap(cm->m_registrations);
    }
    // Factories still registered belong to processes that did not revoke them; their code may be
    // gone, so they are dropped without a call, as process exit does.
    left.clear();
    return ERROR_SUCCESS;
}

}  // namespace kav::com

using namespace kav::com;

HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD context, REFIID riid,
                                LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!CurrentApartment()) return CO_E_NOTINITIALIZED;
    kav::core::CMachine* machine = kav::core::CurrentMachine();
    kav::core::KProcess* process = kav::core::CurrentProcess();
    if (!machine || !process) return E_UNEXPECTED;

    if (context & CLSCTX_INPROC) {
        HRESULT hr = E_FAIL;
        if (CreateBuiltin(rclsid, riid, ppv, &hr)) return hr;
        ClassRegistration reg;
        CComMachine& cm = ComMachine(*machine);
        bool found;
        {
            std::lock_guard<std::mutex> g(cm.m_lock);
            found = FindRegistration(cm, rclsid, false, process, reg);
        }
        if (found) return CreateFromRegistration(reg, riid, ppv, reg.apartment != CurrentApartment());
        if (pUnkOuter) return CLASS_E_NOAGGREGATION;
        hr = CreateInprocFromRegistry(rclsid, riid, ppv);
        if (hr != REGDB_E_CLASSNOTREG || !(context & CLSCTX_LOCAL_SERVER)) return hr;
    }
    if (!(context & CLSCTX_LOCAL_SERVER)) return REGDB_E_CLASSNOTREG;
    if (pUnkOuter) return CLASS_E_NOAGGREGATION;

    CComMachine& cm = ComMachine(*machine);
    ClassRegistration reg;
    std::unique_lock<std::mutex> lk(cm.m_lock);
    if (!FindRegistration(cm, rclsid, true, nullptr, reg)) {
        lk.unlock();
        if (!StartLocalService(rclsid)) {
            std::u16string appId = ReadClassesValue(u"CLSID\\" + GuidString(rclsid), u"AppID");
            return appId.empty() ? REGDB_E_CLASSNOTREG : CO_E_SERVER_EXEC_FAILURE;
        }
        lk.lock();
        if (!cm.m_changed.wait_for(lk, kServerStartWait,
                                   [&] { return FindRegistration(cm, rclsid, true, nullptr, reg); }))
            return CO_E_SERVER_EXEC_FAILURE;
    }
    lk.unlock();
    // The first call out of the process fixes its COM security with the defaults.
    if (CProcessCom* pc = ProcessCom(*process)) {
        std::lock_guard<std::mutex> g(pc->lock);
        pc->securitySet = true;
    }
    // Local-server objects are always reached through the server's apartment.
    return CreateFromRegistration(reg, riid, ppv, true);
}

HRESULT WINAPI CoGetClassObject(REFCLSID rclsid, DWORD context, LPVOID, REFIID riid, LPVOID* ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!CurrentApartment()) return CO_E_NOTINITIALIZED;
    kav::core::CMachine* machine = kav::core::CurrentMachine();
    if (!machine) return E_UNEXPECTED;
    CComMachine& cm = ComMachine(*machine);
    ClassRegistration reg;
    {
        std::lock_guard<std::mutex> g(cm.m_lock);
        if (!FindRegistration(cm, rclsid, (context & CLSCTX_INPROC) == 0, kav::core::CurrentProcess(), reg))
            return REGDB_E_CLASSNOTREG;
    }
    HRESULT hr = reg.factory->QueryInterface(riid, ppv);
    reg.factory->Release();
    if (FAILED(hr)) return hr;
    if (reg.apartment != CurrentApartment())
        *ppv = MakeProxy(static_cast<IUnknown*>(*ppv), riid, reg.apartment);
    return S_OK;
}

HRESULT WINAPI CoRegisterClassObject(REFCLSID rclsid, LPUNKNOWN pUnk, DWORD context, DWORD flags,
                                     LPDWORD lpdwRegister) {
    if (!pUnk || !lpdwRegister) return E_INVALIDARG;
    auto apartment = CurrentApartment();
    if (!apartment) return CO_E_NOTINITIALIZED;
    IClassFactory* factory = nullptr;
    if (FAILED(pUnk->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&factory))))
        return E_NOINTERFACE;
    CComMachine& cm = ComMachine(*kav::core::CurrentMachine());
    std::lock_guard<std::mutex> g(cm.m_lock);
    ClassRegistration reg;
    reg.cookie = cm.m_nextCookie++;
    reg.clsid = rclsid;
    reg.factory = factory;
    reg.context = context;
    reg.flags = flags;
    reg.suspended = (flags & REGCLS_SUSPENDED) != 0;
    reg.process = kav::core::CurrentThread()->m_process;
    reg.apartment = apartment;
    cm.m_registrations.push_back(reg);
    *lpdwRegister = reg.cookie;
    cm.m_changed.notify_all();
    return S_OK;
}

HRESULT WINAPI CoRevokeClassObject(DWORD cookie) {
    kav::core::CMachine* machine = kav::core::CurrentMachine();
    if (!machine || !CurrentApartment()) return CO_E_NOTINITIALIZED;
    CComMachine& cm = ComMachine(*machine);
    IClassFactory* factory = nullptr;
    {
        std::lock_guard<std::mutex> g(cm.m_lock);
        auto it = std::find_if(
            cm.m_registrations.begin(), cm.m_registrations.end(), [&](const ClassRegistration& r) {
                return r.cookie == cookie && r.process.lock().get() == kav::core::CurrentProcess();
            });
        if (it == cm.m_registrations.end()) return CO_E_OBJNOTREG;
        factory = it->factory;
        cm.m_registrations.erase(it);
    }
    factory->Release();
    return S_OK;
}

namespace {
HRESULT SetSuspended(bool suspended) {
    kav::core::CMachine* machine = kav::core::CurrentMachine();
    if (!machine || !CurrentApartment()) return CO_E_NOTINITIALIZED;
    CComMachine& cm = ComMachine(*machine);
    std::lock_guard<std::mutex> g(cm.m_lock);
    for (auto& r : cm.m_registrations)
        if (r.process.lock().get() == kav::core::CurrentProcess()) r.suspended = suspended;
    cm.m_changed.notify_all();
    return S_OK;
}
}  // namespace

HRESULT WINAPI CoResumeClassObjects() {
    return SetSuspended(false);
}
HRESULT WINAPI CoSuspendClassObjects() {
    return SetSuspended(true);
}
