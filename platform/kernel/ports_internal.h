// Communication ports inside the kernel area: a filter's server ports, by name per machine, and
// the connections user-mode clients hold handles to. Shared by the kernel-side routines
// (ports.cpp) and the user-side calls (ports_user.cpp).
//
// Lock order: a server port's routine lock, its lock, then a connection's; only the routine lock
// is held while a filter's routine runs.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/kernel.h"
#include "kernel/ports.h"

namespace kav::kernel::ports {

class CConnection;

class CServerPort : public core::KObject {
public:
    CServerPort() : core::KObject(core::ObjectType::Port) {}

    PFLT_FILTER filter = nullptr;
    std::u16string name;            // as created; looked up without case
    std::vector<BYTE> descriptor;   // self-relative; checked against each connecting token
    PVOID cookie = nullptr;
    PFLT_CONNECT_NOTIFY connect = nullptr;
    PFLT_DISCONNECT_NOTIFY disconnect = nullptr;
    PFLT_MESSAGE_NOTIFY message = nullptr;
    LONG maxConnections = 0;

    // Held around the filter's connect and disconnect routines: they never overlap, and a
    // connect that waits here finds the slot of the disconnect before it free.
    std::mutex routines;
    std::mutex lock;
    LONG connections = 0;  // accepted and not yet through their disconnect routine
    bool closed = false;   // FltCloseCommunicationPort: no new connections
};

// One client's connection. The client's handle names it; the filter knows it as its client
// port (a PFLT_PORT). Sends run the filter's message routine on the sender's thread; the
// disconnect routine runs once, after the sends in flight have returned.
class CConnection : public core::KObject {
public:
    CConnection(std::shared_ptr<CServerPort> server, std::shared_ptr<core::KProcess> process);
    ~CConnection() override;

    // The last handle closed, the client process ended, or the filter is unloading.
    void OnLastHandleClosed() override { Disconnect(); }
    void Disconnect();

    // Counts a send in, unless the connection is gone (STATUS_PORT_DISCONNECTED).
    NTSTATUS BeginSend();
    void EndSend();
    // FltCloseClientPort: the filter lets go; sends fail from now on.
    void CloseByFilter();

    const std::shared_ptr<CServerPort> server;
    const std::weak_ptr<core::KProcess> process;
    PVOID cookie = nullptr;  // from the connect routine, for the message and disconnect routines
    // Set once the connection is gone, for the watcher of the client process.
    const std::shared_ptr<core::KEvent> gone;

private:
    std::mutex m_lock;
    std::condition_variable m_idle;
    int m_sends = 0;
    bool m_closedByFilter = false;
    bool m_disconnecting = false;
};

// Ports are looked up per machine; the table lives as a machine component.
class CPortTable {
public:
    std::mutex lock;
    std::map<std::u16string, std::shared_ptr<CServerPort>> byName;  // upper-cased names
    std::vector<std::weak_ptr<CConnection>> connections;
};
CPortTable& PortTable(core::CMachine& machine);

// The live kernel-side port objects: a PFLT_PORT is valid while its object is here.
std::shared_ptr<CServerPort> ServerFromPointer(PFLT_PORT port);
std::shared_ptr<CConnection> ConnectionFromPointer(PFLT_PORT port);
void AddLive(const std::shared_ptr<core::KObject>& port);
void RemoveLive(const core::KObject* port);

// Runs a filter routine with the caller's buffers as its user memory; a raised status (a
// failed probe) becomes the result.
NTSTATUS CallMessageRoutine(CConnection& connection, PVOID in, ULONG inSize, PVOID out, ULONG outSize,
                            ULONG* returned);

// Watches the client process: its end disconnects, as the end of a Windows process closes its
// handles.
void WatchClientProcess(const std::shared_ptr<CConnection>& connection);

}  // namespace kav::kernel::ports
