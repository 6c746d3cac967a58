// Filter communication ports, the kernel side: server ports by name per machine, the connections
// made to them, their end (handle closed, client process ended, filter unloaded) and the
// default port descriptor.
#include "kernel/ports.h"

#include <algorithm>
#include <cstring>

#include "core/core.h"
#include "core/strings.h"
#include "kernel/ports_internal.h"
#include "security/objsec.h"
#include "security/security.h"

namespace kav::kernel::ports {
namespace {

std::mutex& LiveLock() {
    static std::mutex lock;
    return lock;
}
std::map<const void*, std::shared_ptr<core::KObject>>& Live() {
    static std::map<const void*, std::shared_ptr<core::KObject>> live;
    return live;
}

std::mutex& TableLock() {
    static std::mutex lock;
    return lock;
}

std::shared_ptr<core::KObject> FromPointer(PFLT_PORT port) {
    std::lock_guard<std::mutex> g(LiveLock());
    auto it = Live().find(port);
    return it == Live().end() ? nullptr : it->second;
}

std::u16string NameOf(const UNICODE_STRING* name) {
    if (!name || !name->Buffer) return {};
    return std::u16string(reinterpret_cast<const char16_t*>(name->Buffer), name->Length / sizeof(WCHAR));
}

// The port's descriptor as self-relative bytes, from either form a driver may build.
NTSTATUS CaptureDescriptor(PSECURITY_DESCRIPTOR sd, std::vector<BYTE>& out) {
    if (!sd) return security::AssignDescriptor({}, nullptr, security::ObjectKind::Kernel, out) == ERROR_SUCCESS
                        ? STATUS_SUCCESS
                        : STATUS_INVALID_SECURITY_DESCR;
    if (!IsValidSecurityDescriptor(sd)) return STATUS_INVALID_SECURITY_DESCR;
    DWORD size = 0;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!GetSecurityDescriptorControl(sd, &control, &revision)) return STATUS_INVALID_SECURITY_DESCR;
    if (control & SE_SELF_RELATIVE) {
        size = GetSecurityDescriptorLength(sd);
        out.assign(static_cast<const BYTE*>(sd), static_cast<const BYTE*>(sd) + size);
    } else {
        MakeSelfRelativeSD(sd, nullptr, &size);
        out.resize(size);
        if (size == 0 || !MakeSelfRelativeSD(sd, out.data(), &size)) return STATUS_INVALID_SECURITY_DESCR;
    }
    return security::ValidDescriptor(out) ? STATUS_SUCCESS : STATUS_INVALID_SECURITY_DESCR;
}

std::vector<std::shared_ptr<CConnection>> Connections(CPortTable& table, PFLT_FILTER filter) {
    std::lock_guard<std::mutex> g(table.lock);
    std::vector<std::shared_ptr<CConnection>> out;
    std::erase_if(table.connections, [](const auto& w) { return w.expired(); });
    for (const auto& w : table.connections)
        if (auto c = w.lock(); c && (!filter || c->server->filter == filter)) out.push_back(std::move(c));
    return out;
}

}  // namespace

// ---- Port objects ------------------------------------------------------------------------------

CPortTable& PortTable(core::CMachine& machine) {
    std::lock_guard<std::mutex> g(TableLock());
    if (CPortTable* table = machine.Component<CPortTable>()) return *table;
    auto table = std::make_shared<CPortTable>();
    machine.SetComponent(table);
    return *table;
}

void AddLive(const std::shared_ptr<core::KObject>& port) {
    std::lock_guard<std::mutex> g(LiveLock());
    Live()[port.get()] = port;
}

void RemoveLive(const core::KObject* port) {
    std::shared_ptr<core::KObject> last;  // released outside the lock
    std::lock_guard<std::mutex> g(LiveLock());
    auto it = Live().find(port);
    if (it == Live().end()) return;
    last = std::move(it->second);
    Live().erase(it);
}

std::shared_ptr<CServerPort> ServerFromPointer(PFLT_PORT port) {
    return std::dynamic_pointer_cast<CServerPort>(FromPointer(port));
}

std::shared_ptr<CConnection> ConnectionFromPointer(PFLT_PORT port) {
    return std::dynamic_pointer_cast<CConnection>(FromPointer(port));
}

CConnection::CConnection(std::shared_ptr<CServerPort> server_, std::shared_ptr<core::KProcess> process_)
    : core::KObject(core::ObjectType::Port),
      server(std::move(server_)),
      process(process_),
      gone(std::make_shared<core::KEvent>(true, false)) {}

CConnection::~CConnection() = default;

NTSTATUS CConnection::BeginSend() {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_disconnecting || m_closedByFilter) return STATUS_PORT_DISCONNECTED;
    ++m_sends;
    return STATUS_SUCCESS;
}

void CConnection::EndSend() {
    std::lock_guard<std::mutex> g(m_lock);
    if (--m_sends == 0) m_idle.notify_all();
}

void CConnection::CloseByFilter() {
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_closedByFilter = true;
    }
    RemoveLive(this);
}

namespace {
// Sends this thread is serving, so a routine that disconnects its own connection does not wait
// for itself.
thread_local std::vector<const CConnection*> t_serving;
}  // namespace

void CConnection::Disconnect() {
    {
        std::unique_lock<std::mutex> g(m_lock);
        if (m_disconnecting) return;
        m_disconnecting = true;
        int own = static_cast<int>(std::count(t_serving.begin(), t_serving.end(), this));
        m_idle.wait(g, [&] { return m_sends <= own; });
    }
    // The filter learns of the end before the slot is given back, so a new client's connect
    // never overlaps the old one's disconnect.
    std::lock_guard<std::mutex> routines(server->routines);
    if (server->disconnect) {
        try {
            server->disconnect(cookie);
        } catch (const CRaisedStatus&) {
            // A raise out of a disconnect routine has nowhere to go; the connection ends anyway.
        }
    }
    RemoveLive(this);
    {
        std::lock_guard<std::mutex> g(server->lock);
        --server->connections;
    }
    gone->Set();
}

NTSTATUS CallMessageRoutine(CConnection& connection, PVOID in, ULONG inSize, PVOID out, ULONG outSize,
                            ULONG* returned) {
    *returned = 0;
    if (!connection.server->message) return STATUS_INVALID_DEVICE_REQUEST;
    CUserBuffers buffers(in, inSize, out, outSize);
    t_serving.push_back(&connection);
    NTSTATUS status;
    try {
        status = connection.server->message(connection.cookie, in, inSize, out, outSize, returned);
    } catch (const CRaisedStatus& raised) {
        status = raised.code;
    }
    t_serving.pop_back();
    if (*returned > outSize) *returned = outSize;  // never report more than the caller's buffer
    return status;
}

void WatchClientProcess(const std::shared_ptr<CConnection>& connection) {
    auto client = connection->process.lock();
    if (!client) return;
    std::weak_ptr<CConnection> weak = connection;
    std::shared_ptr<core::KEvent> gone = connection->gone;
    core::StartSystemThread(client->Machine().SystemProcess(), [weak, gone, client]() -> DWORD {
        DWORD which = core::WaitObjects({client, gone}, false, INFINITE);
        if (which == WAIT_OBJECT_0)
            if (auto c = weak.lock()) c->Disconnect();
        return 0;
    });
}

void OnFilterUnregistering(PFLT_FILTER filter) {
    core::CMachine* machine = core::CurrentMachine();
    if (!machine || !filter) return;
    CPortTable& table = PortTable(*machine);
    std::vector<std::shared_ptr<CServerPort>> servers;
    {
        std::lock_guard<std::mutex> g(table.lock);
        for (auto it = table.byName.begin(); it != table.byName.end();) {
            if (it->second->filter == filter) {
                servers.push_back(it->second);
                it = table.byName.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& s : servers) {
        std::lock_guard<std::mutex> g(s->lock);
        s->closed = true;
    }
    for (auto& s : servers) RemoveLive(s.get());
    for (auto& c : Connections(table, filter)) c->Disconnect();
}

void OnShutdown(core::CMachine& machine) {
    CPortTable* existing = nullptr;
    {
        std::lock_guard<std::mutex> g(TableLock());
        existing = machine.Component<CPortTable>();
    }
    if (!existing) return;  // no port was ever made here
    CPortTable& table = *existing;
    for (auto& c : Connections(table, nullptr)) c->Disconnect();
    std::lock_guard<std::mutex> g(table.lock);
    for (auto& [name, s] : table.byName) RemoveLive(s.get());
    table.byName.clear();
}

}  // namespace kav::kernel::ports

using namespace kav::kernel::ports;

NTSTATUS FltCreateCommunicationPort(PFLT_FILTER Filter, PFLT_PORT* ServerPort, POBJECT_ATTRIBUTES ObjectAttributes,
                                    PVOID ServerPortCookie, PFLT_CONNECT_NOTIFY ConnectNotifyCallback,
                                    PFLT_DISCONNECT_NOTIFY DisconnectNotifyCallback,
                                    PFLT_MESSAGE_NOTIFY MessageNotifyCallback, LONG MaxConnections) {
    if (!Filter || !ServerPort || !ObjectAttributes || !ConnectNotifyCallback || !DisconnectNotifyCallback ||
        MaxConnections <= 0)
        return STATUS_INVALID_PARAMETER;
    *ServerPort = nullptr;
    std::u16string name = NameOf(ObjectAttributes->ObjectName);
    if (name.empty()) return STATUS_OBJECT_NAME_INVALID;
    kav::core::CMachine* machine = kav::core::CurrentMachine();
    if (!machine) return STATUS_INVALID_DEVICE_STATE;

    auto port = std::make_shared<CServerPort>();
    NTSTATUS status = CaptureDescriptor(ObjectAttributes->SecurityDescriptor, port->descriptor);
    if (status != STATUS_SUCCESS) return status;
    port->filter = Filter;
    port->name = name;
    port->cookie = ServerPortCookie;
    port->connect = ConnectNotifyCallback;
    port->disconnect = DisconnectNotifyCallback;
    port->message = MessageNotifyCallback;
    port->maxConnections = MaxConnections;

    CPortTable& table = PortTable(*machine);
    {
        std::lock_guard<std::mutex> g(table.lock);
        auto [it, inserted] = table.byName.emplace(kav::core::UpperCase(name), port);
        if (!inserted) return STATUS_OBJECT_NAME_COLLISION;
    }
    AddLive(port);
    *ServerPort = reinterpret_cast<PFLT_PORT>(port.get());
    return STATUS_SUCCESS;
}

VOID FltCloseCommunicationPort(PFLT_PORT ServerPort) {
    auto port = ServerFromPointer(ServerPort);
    if (!port) return;
    {
        std::lock_guard<std::mutex> g(port->lock);
        port->closed = true;
    }
    if (kav::core::CMachine* machine = kav::core::CurrentMachine()) {
        CPortTable& table = PortTable(*machine);
        std::lock_guard<std::mutex> g(table.lock);
        auto it = table.byName.find(kav::core::UpperCase(port->name));
        if (it != table.byName.end() && it->second == port) table.byName.erase(it);
    }
    RemoveLive(port.get());
}

VOID FltCloseClientPort(PFLT_FILTER Filter, PFLT_PORT* ClientPort) {
    if (!ClientPort) return;
    if (auto connection = ConnectionFromPointer(*ClientPort)) connection->CloseByFilter();
    *ClientPort = nullptr;
}

NTSTATUS FltBuildDefaultSecurityDescriptor(PSECURITY_DESCRIPTOR* SecurityDescriptor, ACCESS_MASK DesiredAccess) {
    if (!SecurityDescriptor) return STATUS_INVALID_PARAMETER;
    *SecurityDescriptor = nullptr;
    BYTE system[SECURITY_MAX_SID_SIZE];
    BYTE admins[SECURITY_MAX_SID_SIZE];
    DWORD systemSize = sizeof system, adminsSize = sizeof admins;
    if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &systemSize) ||
        !CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &adminsSize))
        return STATUS_INSUFFICIENT_RESOURCES;
    // One block: the absolute descriptor, then its DACL.
    DWORD aclSize = sizeof(ACL) + 2 * (sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD)) + systemSize + adminsSize;
    auto* block = new (std::nothrow) BYTE[sizeof(SECURITY_DESCRIPTOR) + aclSize];
    if (!block) return STATUS_INSUFFICIENT_RESOURCES;
    auto* sd = reinterpret_cast<PSECURITY_DESCRIPTOR>(block);
    auto* acl = reinterpret_cast<PACL>(block + sizeof(SECURITY_DESCRIPTOR));
    if (!InitializeSecurityDescriptor(sd, SECURITY_DESCRIPTOR_REVISION) || !InitializeAcl(acl, aclSize, ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, DesiredAccess, system) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, DesiredAccess, admins) ||
        !SetSecurityDescriptorDacl(sd, TRUE, acl, FALSE)) {
        delete[] block;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *SecurityDescriptor = sd;
    return STATUS_SUCCESS;
}

VOID FltFreeSecurityDescriptor(PSECURITY_DESCRIPTOR SecurityDescriptor) {
    delete[] static_cast<BYTE*>(SecurityDescriptor);
}
