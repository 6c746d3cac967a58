// Private declarations of the services area: the per-machine service manager, a service's
// runtime record, the channel between the manager and a service process's dispatcher, and the
// handle objects. Lock order: CServiceManager::m_lock before ServiceChannel::lock.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/kernel.h"
#include "services/services.h"

namespace kav::services {

// One request from the manager to a service process's dispatcher thread.
struct DispatchRequest {
    enum Kind { Start, Control, Wake } kind = Wake;
    std::u16string service;
    std::vector<std::u16string> args;
    DWORD control = 0, eventType = 0;
    WTSSESSION_NOTIFICATION session{};
    bool hasSession = false;
    bool done = false;
    DWORD result = ERROR_SUCCESS;
};

struct HandlerRegistration {
    LPHANDLER_FUNCTION_EX handlerEx = nullptr;
    LPHANDLER_FUNCTION handler = nullptr;
    LPVOID context = nullptr;
};

// The manager's link to one service process. Created when the manager launches the program;
// the program's StartServiceCtrlDispatcherW connects to it.
struct ServiceChannel {
    std::mutex lock;
    std::condition_variable cv;
    std::deque<std::shared_ptr<DispatchRequest>> queue;
    std::map<std::u16string, HandlerRegistration> handlers;  // key: upper-cased service name
    std::shared_ptr<core::KProcess> process;
    bool connected = false;
    bool closed = false;  // the dispatcher returned
};

// Runtime state of one service (configuration lives in the registry).
struct ServiceRecord {
    std::u16string name;  // as created
    SERVICE_STATUS_PROCESS status{};
    bool deletePending = false;
    long openHandles = 0;
    std::shared_ptr<ServiceChannel> channel;
    ULONGLONG startSerial = 0;  // order of starts, for the shutdown order
    DWORD failures = 0;         // unexpected ends since the failure count was last reset
    LONGLONG firstFailure = 0;  // machine time of the first of them
};

class CServiceManager {
public:
    explicit CServiceManager(core::CMachine& machine) : m_machine(machine) {}
    core::CMachine& Machine() { return m_machine; }

    std::mutex m_lock;
    // Records by upper-cased name; created on first use, dropped when the service is deleted.
    std::map<std::u16string, std::shared_ptr<ServiceRecord>> m_records;
    std::shared_ptr<core::KProcess> m_scmProcess;  // services.exe
    DriverLoader m_driverLoader;
    ULONGLONG m_startSerial = 0;
    std::weak_ptr<CServiceManager> m_self;
    // Set when the machine shuts down: no restart after that, and the restart waits end.
    bool m_stopping = false;
    std::shared_ptr<core::KEvent> m_stopEvent = std::make_shared<core::KEvent>(true, false);
    // Threads watching service processes and waiting to restart services; joined at shutdown.
    std::vector<std::shared_ptr<core::KThread>> m_watchers;

    // Called with m_lock held.
    std::shared_ptr<ServiceRecord> RecordLocked(const std::u16string& name);
    // Brings a record whose process has ended without reporting STOPPED to STOPPED, and takes
    // the service's failure action.
    void ReapLocked(ServiceRecord& record);

private:
    core::CMachine& m_machine;
};

CServiceManager* ManagerOf(core::CMachine& machine);
CServiceManager* CurrentManager();

// Handles returned to programs. The manager handle carries nothing but its access; a service
// handle names its record and counts in its open handles (deletion waits for the last one).
class KScManagerHandle : public core::KObject {
public:
    KScManagerHandle() : KObject(core::ObjectType::SCManager) {}
};

class KServiceHandle : public core::KObject {
public:
    KServiceHandle() : KObject(core::ObjectType::Service) {}
    void OnLastHandleClosed() override;
    CServiceManager* m_manager = nullptr;
    std::shared_ptr<ServiceRecord> m_record;
};

// ---- The database (scm.cpp) -------------------------------------------------------------------
struct ServiceConfig {
    DWORD type = SERVICE_WIN32_OWN_PROCESS, start = SERVICE_DEMAND_START, errorControl = SERVICE_ERROR_NORMAL;
    std::u16string imagePath, displayName, group, account, description;
    std::vector<std::u16string> dependencies;
    DWORD tag = 0;
    DWORD sidType = SERVICE_SID_TYPE_NONE;
};
// Registry key path of a service below HKLM.
std::u16string ServiceKeyPath(const std::u16string& name);
DWORD ReadConfig(const std::u16string& name, ServiceConfig& config, std::u16string* storedName = nullptr);
DWORD WriteConfig(const std::u16string& name, const ServiceConfig& config, bool create);
DWORD DeleteConfig(const std::u16string& name);
std::vector<std::u16string> ServiceNames();
// Deletes a pending-delete service once it is stopped and has no open handle. Called with m_lock held.
void MaybeDeleteLocked(CServiceManager& manager, ServiceRecord& record);

// ---- Running services (control.cpp) -------------------------------------------------------------
// Starts the service's dependencies first; depth guards against dependency cycles.
DWORD StartServiceLocked(CServiceManager& manager, std::unique_lock<std::mutex>& lock,
                         const std::shared_ptr<ServiceRecord>& record,
                         const std::vector<std::u16string>& args, int depth = 0);
// Services not stopped whose DependOnService names this one. Called with m_lock held.
std::vector<std::u16string> RunningDependentsLocked(CServiceManager& manager, const std::u16string& name);
// Sends a control and waits for the handler; status filled with the state after it.
DWORD SendControl(CServiceManager& manager, const std::shared_ptr<ServiceRecord>& record, DWORD control,
                  DWORD eventType, const WTSSESSION_NOTIFICATION* session);
// Queues a request and waits until the dispatcher has handled it or the process is gone.
DWORD Dispatch(const std::shared_ptr<ServiceChannel>& channel,
               const std::shared_ptr<DispatchRequest>& request);

// ---- Service passwords (secret.cpp, host_secret.cpp) ------------------------------------------------
// A service account's password, kept as the LSA secret _SC_<name> under
// HKLM\SECURITY\Policy\Secrets, sealed with the machine's key. An empty password removes it.
DWORD StoreServicePassword(const std::u16string& name, const std::u16string& password);
DWORD LoadServicePassword(const std::u16string& name, std::u16string& password);
DWORD DeleteServicePassword(const std::u16string& name);
DWORD HostMachineKey(const std::string& keyFile, std::vector<BYTE>& key);
DWORD HostSeal(const std::vector<BYTE>& key, const std::vector<BYTE>& plain, std::vector<BYTE>& sealed);
DWORD HostUnseal(const std::vector<BYTE>& key, const std::vector<BYTE>& sealed, std::vector<BYTE>& plain);

// Wakes the shutdown's waits after a status report.
void NotifyStateChanged();

// The token a service runs under: null for LocalSystem (the SYSTEM identity).
DWORD ServiceToken(const std::u16string& account, const std::u16string& password,
                   std::shared_ptr<core::KObject>& token);

}  // namespace kav::services
