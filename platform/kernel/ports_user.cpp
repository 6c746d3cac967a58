// Filter communication ports, the user side: connecting (the port's descriptor against the
// caller's token, the connection limit, the filter's connect routine) and sending messages.
#include <cstring>

#include "core/core.h"
#include "kernel/fltuser.h"
#include "kernel/ports_internal.h"
#include "security/objsec.h"

using namespace kav::kernel::ports;
namespace core = kav::core;

namespace {

// The statuses RtlNtStatusToDosError does not know that a port call can produce.
ULONG PortError(NTSTATUS status) {
    struct Map {
        NTSTATUS status;
        ULONG error;
    };
    static const Map kMap[] = {
        {STATUS_CONNECTION_COUNT_LIMIT, 1238 /* ERROR_CONNECTION_COUNT_LIMIT */},
        {STATUS_DATATYPE_MISALIGNMENT, ERROR_NOACCESS},
        {STATUS_INVALID_SECURITY_DESCR, ERROR_INVALID_SECURITY_DESCR},
    };
    for (const auto& m : kMap)
        if (m.status == status) return m.error;
    return RtlNtStatusToDosError(status);
}

// The filter manager's own statuses (facility 0x1C) reach user mode as the HRESULTs of its
// user-mode facility 0x1F, code kept: STATUS_FLT_INSTANCE_NAME_COLLISION (0xC01C0012) is
// ERROR_FLT_INSTANCE_NAME_COLLISION (0x801F0012). The Win32 table has no entry for them, so
// they would all read as 317.
constexpr ULONG kFacilityFilterManager = 0x1C;
constexpr ULONG kFacilityUserModeFilterManager = 0x1F;

HRESULT FromStatus(NTSTATUS status) {
    if (NT_SUCCESS(status)) return S_OK;
    const ULONG bits = static_cast<ULONG>(status);
    if (((bits >> 16) & 0xFFF) == kFacilityFilterManager)
        return static_cast<HRESULT>((bits & 0x8000FFFFu) | (kFacilityUserModeFilterManager << 16));
    return HRESULT_FROM_WIN32(PortError(status));
}

std::shared_ptr<CServerPort> FindServer(core::CMachine& machine, LPCWSTR name) {
    CPortTable& table = PortTable(machine);
    std::lock_guard<std::mutex> g(table.lock);
    auto it = table.byName.find(core::UpperCase(reinterpret_cast<const char16_t*>(name)));
    return it == table.byName.end() ? nullptr : it->second;
}

// Takes a connection slot of the port, or says why there is none.
NTSTATUS ReserveSlot(CServerPort& server) {
    std::lock_guard<std::mutex> g(server.lock);
    if (server.closed) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (server.connections >= server.maxConnections) return STATUS_CONNECTION_COUNT_LIMIT;
    ++server.connections;
    return STATUS_SUCCESS;
}

void ReleaseSlot(CServerPort& server) {
    std::lock_guard<std::mutex> g(server.lock);
    --server.connections;
}

// The filter's connect routine decides; on success the connection is live (the filter may use
// its client port from inside the routine).
NTSTATUS Accept(const std::shared_ptr<CConnection>& connection, LPCVOID context, WORD contextSize) {
    CServerPort& server = *connection->server;
    // The routine gets its own copy, as the filter manager captures the caller's context.
    std::vector<BYTE> copy(static_cast<const BYTE*>(context), static_cast<const BYTE*>(context) + contextSize);
    AddLive(connection);
    PVOID cookie = nullptr;
    NTSTATUS status;
    try {
        status = server.connect(reinterpret_cast<PFLT_PORT>(connection.get()), server.cookie,
                                copy.empty() ? nullptr : copy.data(), contextSize, &cookie);
    } catch (const kav::kernel::CRaisedStatus& raised) {
        status = raised.code;
    }
    if (!NT_SUCCESS(status)) {
        RemoveLive(connection.get());
        return status;
    }
    connection->cookie = cookie;
    return STATUS_SUCCESS;
}

NTSTATUS Connect(LPCWSTR portName, LPCVOID context, WORD contextSize, LPSECURITY_ATTRIBUTES sa, HANDLE* port) {
    core::CMachine* machine = core::CurrentMachine();
    auto thread = core::CurrentThreadRef();
    if (!machine || !thread) return STATUS_INVALID_DEVICE_STATE;
    auto server = FindServer(*machine, portName);
    if (!server) return STATUS_OBJECT_NAME_NOT_FOUND;
    ACCESS_MASK granted = 0;
    if (kav::security::CheckAccess(server->descriptor, FLT_PORT_CONNECT, kav::security::ObjectKind::Kernel, false,
                                   &granted) != ERROR_SUCCESS)
        return STATUS_ACCESS_DENIED;
    auto connection = std::make_shared<CConnection>(server, thread->m_process);
    {
        std::lock_guard<std::mutex> routines(server->routines);
        if (NTSTATUS status = ReserveSlot(*server); status != STATUS_SUCCESS) return status;
        if (NTSTATUS status = Accept(connection, context, contextSize); status != STATUS_SUCCESS) {
            ReleaseSlot(*server);
            return status;
        }
    }
    {
        CPortTable& table = PortTable(*machine);
        std::lock_guard<std::mutex> g(table.lock);
        std::erase_if(table.connections, [](const auto& w) { return w.expired(); });
        table.connections.push_back(connection);
    }
    HANDLE h = core::InsertHandle(connection, FLT_PORT_ALL_ACCESS, sa && sa->bInheritHandle);
    if (!h) {
        connection->Disconnect();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    WatchClientProcess(connection);
    *port = h;
    return STATUS_SUCCESS;
}

}  // namespace

HRESULT WINAPI FilterConnectCommunicationPort(LPCWSTR lpPortName, DWORD dwOptions, LPCVOID lpContext,
                                              WORD wSizeOfContext, LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                                              HANDLE* hPort) {
    if (!hPort) return E_INVALIDARG;
    *hPort = INVALID_HANDLE_VALUE;
    if (!lpPortName || !*lpPortName || (dwOptions & ~FLT_PORT_FLAG_SYNC_HANDLE) ||
        (lpContext == nullptr) != (wSizeOfContext == 0))
        return E_INVALIDARG;
    return FromStatus(Connect(lpPortName, lpContext, wSizeOfContext, lpSecurityAttributes, hPort));
}

HRESULT WINAPI FilterSendMessage(HANDLE hPort, LPVOID lpInBuffer, DWORD dwInBufferSize, LPVOID lpOutBuffer,
                                 DWORD dwOutBufferSize, LPDWORD lpBytesReturned) {
    if (lpBytesReturned) *lpBytesReturned = 0;
    auto connection = std::dynamic_pointer_cast<CConnection>(core::ReferenceHandle(hPort, core::ObjectType::Port));
    if (!connection) return E_HANDLE;
    // A length with no buffer behind it is refused before the filter could touch it.
    if ((!lpInBuffer && dwInBufferSize) || (!lpOutBuffer && dwOutBufferSize))
        return FromStatus(STATUS_ACCESS_VIOLATION);
    if (NTSTATUS status = connection->BeginSend(); status != STATUS_SUCCESS) return FromStatus(status);
    ULONG returned = 0;
    NTSTATUS status =
        CallMessageRoutine(*connection, lpInBuffer, dwInBufferSize, lpOutBuffer, dwOutBufferSize, &returned);
    connection->EndSend();
    // What the filter says it wrote goes back whatever the status: a filter refusing a buffer too
    // small (STATUS_INVALID_BUFFER_SIZE) writes the length it needs there and reports those bytes.
    if (lpBytesReturned) *lpBytesReturned = returned;
    return FromStatus(status);
}
