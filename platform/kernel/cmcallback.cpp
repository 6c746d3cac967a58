// Registry callbacks: routines registered per machine by altitude, fed from the registry's
// change observer on the changing thread, each notification with the class's information
// structure and a key object that the key-object-id routines resolve.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/kernel.h"
#include "kernel/fltkernel.h"
#include "registry/callbacks.h"

namespace kav::kernel::cm {
namespace {

using registry::RegChangeInfo;
using registry::RegChangeOp;

struct CRegistration {
    LONGLONG cookie;
    long double altitude;
    PEX_CALLBACK_FUNCTION routine;
    PVOID context;
    int active = 0;         // notifications being delivered to it, guarded by the table's lock
    bool removed = false;
};

// One per machine. The registry observer is installed with the first registration and stays:
// adding it takes the registry's lock, which a driver may not take while its routine is being
// called under that lock on another thread.
class CCallbackTable {
public:
    std::mutex lock;
    std::condition_variable idle;
    std::vector<std::shared_ptr<CRegistration>> routines;  // highest altitude first
    bool observing = false;
};

std::atomic<LONGLONG> g_nextCookie{0};

std::mutex& TablesLock() {
    static std::mutex lock;
    return lock;
}

// The machine component holds the table; the observer keeps only a weak reference, so a
// registry change during the machine's teardown finds nothing to call.
struct CTableHolder {
    std::shared_ptr<CCallbackTable> table = std::make_shared<CCallbackTable>();
};

std::shared_ptr<CCallbackTable> TableOf(core::CMachine& machine) {
    std::lock_guard<std::mutex> g(TablesLock());
    if (CTableHolder* holder = machine.Component<CTableHolder>()) return holder->table;
    auto holder = std::make_shared<CTableHolder>();
    machine.SetComponent(holder);
    return holder->table;
}

// The key a notification is about, as the routines' Object argument.
struct CKeyObject {
    ULONG_PTR id;
    std::u16string name;
    UNICODE_STRING counted;
};
thread_local std::vector<const CKeyObject*> t_keys;

UNICODE_STRING Counted(const std::u16string& s) {
    UNICODE_STRING u;
    u.Length = static_cast<USHORT>(std::min<size_t>(s.size() * sizeof(WCHAR), 0xFFFE));
    u.MaximumLength = u.Length;
    u.Buffer = const_cast<PWSTR>(s.c_str());
    return u;
}

NTSTATUS StatusOf(LSTATUS error) {
    struct Map {
        LSTATUS error;
        NTSTATUS status;
    };
    static const Map kMap[] = {
        {ERROR_SUCCESS, STATUS_SUCCESS},
        {ERROR_ACCESS_DENIED, STATUS_ACCESS_DENIED},
        {ERROR_KEY_DELETED, STATUS_KEY_DELETED},
        {ERROR_FILE_NOT_FOUND, STATUS_OBJECT_NAME_NOT_FOUND},
        {ERROR_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
        {ERROR_CHILD_MUST_BE_VOLATILE, static_cast<NTSTATUS>(0xC0000181L)},
    };
    for (const auto& m : kMap)
        if (m.error == error) return m.status;
    return STATUS_UNSUCCESSFUL;
}

// Parses "360000" or "320000.5"; false for anything else.
bool ParseAltitude(PCUNICODE_STRING text, long double& value) {
    if (!text || !text->Buffer || text->Length == 0) return false;
    size_t n = text->Length / sizeof(WCHAR);
    long double whole = 0, scale = 1;
    bool point = false, digits = false;
    for (size_t i = 0; i < n; ++i) {
        WCHAR c = text->Buffer[i];
        if (c == u'.' && !point) {
            point = true;
        } else if (c >= u'0' && c <= u'9') {
            digits = true;
            if (point) scale /= 10;
            whole = point ? whole + (c - u'0') * scale : whole * 10 + (c - u'0');
        } else {
            return false;
        }
    }
    value = whole;
    return digits;
}

// The notification class and its information structure for one change, both post and pre
// forms kept alive for the routines' calls.
struct CNotification {
    REG_NOTIFY_CLASS cls = MaxRegNtNotifyClass;
    PVOID argument = nullptr;
    REG_POST_OPERATION_INFORMATION post{};
    REG_CREATE_KEY_INFORMATION_V1 create{};
    REG_DELETE_KEY_INFORMATION deleteKey{};
    REG_SET_VALUE_KEY_INFORMATION setValue{};
    REG_DELETE_VALUE_KEY_INFORMATION deleteValue{};
    REG_SET_INFORMATION_KEY_INFORMATION setInformation{};
    REG_RENAME_KEY_INFORMATION rename{};
    REG_SET_KEY_SECURITY_INFORMATION setSecurity{};
    UNICODE_STRING valueName{};
    UNICODE_STRING newName{};
    ULONG disposition = 0;
    PVOID result = nullptr;
    SECURITY_INFORMATION securityInformation = DACL_SECURITY_INFORMATION;
};

// Fills `n` for `info`; false for a change no class reports.
bool Describe(const RegChangeInfo& info, CKeyObject& key, CNotification& n) {
    PVOID object = &key;
    n.valueName = Counted(info.valueName);
    n.newName = Counted(info.newName);
    n.post.Object = object;
    n.post.Status = StatusOf(info.status);
    n.post.ReturnStatus = n.post.Status;
    n.argument = &n.post;
    switch (info.op) {
        case RegChangeOp::PreRenameKey:
            n.rename = {object, &n.newName, nullptr, nullptr, nullptr};
            n.cls = RegNtPreRenameKey;
            n.argument = &n.rename;
            return true;
        case RegChangeOp::RenameKey:
            n.rename = {object, &n.newName, nullptr, nullptr, nullptr};
            n.cls = RegNtPostRenameKey;
            n.post.PreInformation = &n.rename;
            return true;
        case RegChangeOp::CreateKey:
            n.disposition = info.disposition;
            n.result = object;
            n.create.CompleteName = &key.counted;
            n.create.Disposition = &n.disposition;
            n.create.ResultObject = &n.result;
            n.create.Version = 1;
            n.cls = RegNtPostCreateKeyEx;
            n.post.PreInformation = &n.create;
            return true;
        case RegChangeOp::DeleteKey:
            n.deleteKey = {object, nullptr, nullptr, nullptr};
            n.cls = RegNtPostDeleteKey;
            n.post.PreInformation = &n.deleteKey;
            return true;
        case RegChangeOp::SetValue:
            n.setValue.Object = object;
            n.setValue.ValueName = &n.valueName;
            n.cls = RegNtPostSetValueKey;
            n.post.PreInformation = &n.setValue;
            return true;
        case RegChangeOp::DeleteValue:
            n.deleteValue = {object, &n.valueName, nullptr, nullptr, nullptr};
            n.cls = RegNtPostDeleteValueKey;
            n.post.PreInformation = &n.deleteValue;
            return true;
        case RegChangeOp::SetInformation:
            n.setInformation.Object = object;
            n.setInformation.KeySetInformationClass = KeyWriteTimeInformation;
            n.cls = RegNtPostSetInformationKey;
            n.post.PreInformation = &n.setInformation;
            return true;
        case RegChangeOp::SetSecurity:
            n.setSecurity = {object, &n.securityInformation, nullptr, nullptr, nullptr, nullptr};
            n.cls = RegNtPostSetKeySecurity;
            n.post.PreInformation = &n.setSecurity;
            return true;
    }
    return false;
}

void Deliver(const std::weak_ptr<CCallbackTable>& weak, const RegChangeInfo& info) {
    auto table = weak.lock();
    if (!table) return;
    std::vector<std::shared_ptr<CRegistration>> routines;
    {
        std::lock_guard<std::mutex> g(table->lock);
        for (auto& r : table->routines) {
            ++r->active;
            routines.push_back(r);
        }
    }
    if (routines.empty()) return;
    CKeyObject key{static_cast<ULONG_PTR>(info.keyId), info.keyName, {}};
    key.counted = Counted(key.name);
    CNotification n;
    if (Describe(info, key, n)) {
        t_keys.push_back(&key);
        for (auto& r : routines) {
            try {
                r->routine(r->context, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(n.cls)), n.argument);
            } catch (const CRaisedStatus&) {
                // The change is made already; a routine's raise cannot undo it.
            }
        }
        t_keys.pop_back();
    }
    std::lock_guard<std::mutex> g(table->lock);
    for (auto& r : routines) --r->active;
    table->idle.notify_all();
}

const CKeyObject* KeyOf(PVOID object) {
    for (const CKeyObject* k : t_keys)
        if (k == object) return k;
    return nullptr;
}

}  // namespace
}  // namespace kav::kernel::cm

using namespace kav::kernel::cm;

NTSTATUS CmRegisterCallbackEx(PEX_CALLBACK_FUNCTION Function, PCUNICODE_STRING Altitude, PVOID Driver, PVOID Context,
                              PLARGE_INTEGER Cookie, PVOID Reserved) {
    long double altitude = 0;
    if (!Function || !Cookie || !ParseAltitude(Altitude, altitude)) return STATUS_INVALID_PARAMETER;
    kav::core::CMachine* machine = kav::core::CurrentMachine();
    if (!machine) return STATUS_INVALID_DEVICE_STATE;
    auto table = TableOf(*machine);
    auto registration = std::make_shared<CRegistration>();
    registration->cookie = ++g_nextCookie;
    registration->altitude = altitude;
    registration->routine = Function;
    registration->context = Context;
    bool observe = false;
    {
        std::lock_guard<std::mutex> g(table->lock);
        for (const auto& r : table->routines)
            if (r->altitude == altitude) return STATUS_FLT_INSTANCE_ALTITUDE_COLLISION;
        auto at = std::find_if(table->routines.begin(), table->routines.end(),
                               [&](const auto& r) { return r->altitude < altitude; });
        table->routines.insert(at, registration);
        observe = !table->observing;
        table->observing = true;
    }
    if (observe) {
        std::weak_ptr<CCallbackTable> weak = table;
        kav::registry::AddRegistryObserver(*machine, [weak](const RegChangeInfo& info) { Deliver(weak, info); });
    }
    Cookie->QuadPart = registration->cookie;
    return STATUS_SUCCESS;
}

NTSTATUS CmUnRegisterCallback(LARGE_INTEGER Cookie) {
    kav::core::CMachine* machine = kav::core::CurrentMachine();
    if (!machine) return STATUS_INVALID_PARAMETER;
    auto table = TableOf(*machine);
    std::unique_lock<std::mutex> g(table->lock);
    auto it = std::find_if(table->routines.begin(), table->routines.end(),
                           [&](const auto& r) { return r->cookie == Cookie.QuadPart; });
    if (it == table->routines.end()) return STATUS_INVALID_PARAMETER;
    auto registration = *it;
    table->routines.erase(it);
    registration->removed = true;
    // The driver may unload once this returns: let notifications being delivered to it finish,
    // except one this very thread is inside of.
    if (t_keys.empty()) table->idle.wait(g, [&] { return registration->active == 0; });
    return STATUS_SUCCESS;
}

NTSTATUS CmCallbackGetKeyObjectID(PLARGE_INTEGER Cookie, PVOID Object, PULONG_PTR ObjectID,
                                  PCUNICODE_STRING* ObjectName) {
    const CKeyObject* key = KeyOf(Object);
    if (!Cookie || !key) return STATUS_INVALID_PARAMETER;
    if (ObjectID) *ObjectID = key->id;
    if (ObjectName) *ObjectName = &key->counted;
    return STATUS_SUCCESS;
}

NTSTATUS CmCallbackGetKeyObjectIDEx(PLARGE_INTEGER Cookie, PVOID Object, PULONG_PTR ObjectID,
                                    PCUNICODE_STRING* ObjectName, ULONG Flags) {
    const CKeyObject* key = KeyOf(Object);
    if (!Cookie || !key || Flags != 0) return STATUS_INVALID_PARAMETER;
    if (ObjectID) *ObjectID = key->id;
    if (ObjectName) {
        // One block: the counted string, then its characters.
        size_t bytes = key->counted.Length;
        auto* block = new (std::nothrow) BYTE[sizeof(UNICODE_STRING) + bytes + sizeof(WCHAR)];
        if (!block) return STATUS_INSUFFICIENT_RESOURCES;
        auto* copy = reinterpret_cast<UNICODE_STRING*>(block);
        auto* chars = reinterpret_cast<PWSTR>(block + sizeof(UNICODE_STRING));
        memcpy(chars, key->counted.Buffer, bytes);
        chars[bytes / sizeof(WCHAR)] = 0;
        copy->Length = key->counted.Length;
        copy->MaximumLength = static_cast<USHORT>(key->counted.Length);
        copy->Buffer = chars;
        *ObjectName = copy;
    }
    return STATUS_SUCCESS;
}

VOID CmCallbackReleaseKeyObjectIDEx(PCUNICODE_STRING ObjectName) {
    delete[] reinterpret_cast<const BYTE*>(ObjectName);
}
