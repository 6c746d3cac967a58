// Running services: StartServiceW, ControlService, QueryServiceStatus(Ex), the automatic start
// at boot, the ordered stop at shutdown and session-change broadcasts. A Win32 service runs as
// an emulated process of its own, launched from its image path under its account's token.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/clock.h"
#include "core/core.h"
#include "core/host.h"
#include "core/kernel.h"
#include "core/lasterror.h"
#include "core/strings.h"
#include "eventlog/eventlog.h"
#include "security/accounts.h"
#include "security/security.h"
#include "registry/registry.h"
#include "services/internal.h"

using namespace kav::core;

namespace kav::services {

namespace {

// How long the manager waits for a service program to connect its dispatcher or for a
// handler to return: Windows' default service pipe time-out.
constexpr auto kServiceTimeout = std::chrono::seconds(30);
// How long the shutdown waits for each service to report STOPPED before ending its process.
constexpr auto kShutdownWait = std::chrono::seconds(20);
// The waits below wake at least this often because a process that ends does not signal their
// condition variables; its end is found by looking again.
constexpr auto kPoll = std::chrono::milliseconds(20);

// Signals changes of service states. Waiters hold the manager lock, test the state again after
// each wake-up and use a timed wait, so a missed notification costs at most one kPoll interval.
std::condition_variable& StateChanged() {
    static std::condition_variable cv;
    return cv;
}

// No process counts as ended. Callers already hold the manager lock or a channel lock, so the
// dispatcher lock comes last in the order; code that holds it must not go on to take one of those.
bool ProcessEnded(const std::shared_ptr<KProcess>& p) {
    if (!p) return true;
    std::lock_guard<std::mutex> g(DispatcherLock());
    return p->m_exited;
}

// While an object of this class lives, the thread works in the scope of the service manager's
// process. Registry and event log calls made on behalf of a program then run as the manager and
// not as that program.
class CManagerScope {
public:
    explicit CManagerScope(CServiceManager& manager) : m_scope(manager.m_scmProcess) {}

private:
    CThreadScope m_scope;
};

// Splits an image path into the program and the command line: a quoted path, or the text up
// to the first space.
std::u16string ProgramOf(const std::u16string& commandLine) {
    // For a quoted path the text between the quotes is taken, so spaces inside it survive; if the
    // closing quote is missing, the rest of the line is used. Without quotes, C:\svc\a.exe -k
    // gives C:\svc\a.exe, and a line without a space is returned whole.
    if (!commandLine.empty() && commandLine[0] == u'"') {
        size_t end = commandLine.find(u'"', 1);
        return commandLine.substr(1, end == std::u16string::npos ? std::u16string::npos : end - 1);
    }
    return commandLine.substr(0, commandLine.find(u' '));
}

std::u16string Expand(const std::u16string& s) {
    // The first call only asks for the length, which includes the terminating null; that null is
    // dropped again below. If the call fails with 0, the result is an empty string.
    DWORD n = ExpandEnvironmentStringsW(s.c_str(), nullptr, 0);
    std::u16string out(n, u'\0');
    ExpandEnvironmentStringsW(s.c_str(), out.data(), n);
    if (!out.empty()) out.pop_back();
    return out;
}

void ReportScmEvent(DWORD id, WORD type, const std::vector<std::u16string>& strings) {
    HANDLE source = RegisterEventSourceW(nullptr, u"Service Control Manager");
    // Logging is best effort: without an event source the event is dropped and the caller's result
    // does not change.
    if (!source) return;
    std::vector<LPCWSTR> ptrs;
    for (const auto& s : strings) ptrs.push_back(s.c_str());
    ReportEventW(source, type, 0, id, nullptr, static_cast<WORD>(ptrs.size()), 0, ptrs.data(), nullptr);
    DeregisterEventSource(source);
}

// Needs the manager lock. Besides the state it clears everything that describes a running program,
// so a status query on a stopped service shows no process and accepts no controls.
void SetStoppedLocked(ServiceRecord& record, DWORD exitCode) {
    record.status.dwCurrentState = SERVICE_STOPPED;
    record.status.dwControlsAccepted = 0;
    record.status.dwWin32ExitCode = exitCode;
    record.status.dwCheckPoint = 0;
    record.status.dwWaitHint = 0;
    record.status.dwProcessId = 0;
    StateChanged().notify_all();
}

}  // namespace

CServiceManager* ManagerOf(CMachine& machine) {
    return machine.Component<CServiceManager>();
}

CServiceManager* CurrentManager() {
    CMachine* m = CurrentMachine();
    return m ? ManagerOf(*m) : nullptr;
}

namespace {

// Services depend on each other at most this deep; deeper means a cycle.
constexpr int kMaxDependencyDepth = 16;
// Failure actions a database entry may list; more is damage.
constexpr DWORD kMaxFailureActions = 64;

// The defaults mean no policy: an empty action list takes no action, and a reset time of 0 never
// clears the failure count.
struct FailurePolicy {
    DWORD resetSeconds = 0;
    std::vector<SC_ACTION> actions;
};

// Reads FailureActions as ChangeServiceConfig2W stores it; anything malformed reads as none.
FailurePolicy ReadFailurePolicy(const std::u16string& name) {
    FailurePolicy policy;
    // Large enough for the biggest accepted entry, 20 + 8 * 64 = 532 bytes. A longer value makes
    // the registry call fail and so reads as no policy.
    std::vector<BYTE> blob(20 + 8 * kMaxFailureActions);
    DWORD size = static_cast<DWORD>(blob.size()), type = 0;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, ServiceKeyPath(name).c_str(), u"FailureActions", RRF_RT_REG_BINARY,
                     &type, blob.data(), &size) != ERROR_SUCCESS ||
        size < 20)
        return policy;
    DWORD words[5];
    std::memcpy(words, blob.data(), sizeof(words));
    // The entry starts with five DWORDs, of which the first (reset time) and the fourth (number of
    // actions) are used. The actions follow from offset 20 as pairs of type and delay.
    DWORD count = words[3];
    // Makes sure the claimed number of actions lies within the bytes read: three actions need 20 +
    // 24 = 44. The ull suffix has the sum done in 64 bits, so it cannot wrap.
    if (count > kMaxFailureActions || 20 + 8ull * count > size) return policy;
    policy.resetSeconds = words[0];
    for (DWORD i = 0; i < count; ++i) {
        DWORD pair[2];
        std::memcpy(pair, blob.data() + 20 + 8 * i, sizeof(pair));
        // One unknown action type discards the whole policy. A fresh object is returned because
        // the local one may already hold some actions.
        if (pair[0] > SC_ACTION_RUN_COMMAND) return FailurePolicy{};
        policy.actions.push_back(SC_ACTION{static_cast<SC_ACTION_TYPE>(pair[0]), pair[1]});
    }
    return policy;
}

// Called from ReapLocked with the manager lock held, so the delay has to pass on a thread of its
// own. That thread holds the manager weakly and the record strongly: a pending restart does not
// keep the manager alive.
void RestartAfter(CServiceManager& manager, const std::shared_ptr<ServiceRecord>& record, DWORD delayMs) {
    auto self = manager.m_self;
    auto stop = manager.m_stopEvent;
    auto thread = StartSystemThread(manager.m_scmProcess, [self, stop, record, delayMs]() -> DWORD {
        // The delay runs on the machine clock; a shutdown ends it at once.
        if (WaitObjects({stop}, false, delayMs) != WAIT_TIMEOUT) return 0;
        auto m = self.lock();
        if (!m) return 0;
        // Declared after m, so on return the lock is released before the reference that keeps the
        // manager, and with it the mutex, alive.
        std::unique_lock<std::mutex> lock(m->m_lock);
        // The world may have changed during the delay: shutdown may have begun, the service may
        // have been deleted, or someone may have started it by hand.
        if (m->m_stopping || record->deletePending || record->status.dwCurrentState != SERVICE_STOPPED)
            return 0;
        return StartServiceLocked(*m, lock, record, {});
    });
    // StopAllServices waits for the threads in this list, so every thread that uses the manager
    // belongs in it. The list is guarded by the manager lock.
    manager.m_watchers.push_back(thread);
}

// Watches a service's process so that an unexpected end is noticed without anyone asking.
void WatchProcess(CServiceManager& manager, const std::shared_ptr<ServiceRecord>& record,
                  const std::shared_ptr<KProcess>& process) {
    {
        // Watchers of services that have come and gone are dropped as new ones start.
        std::lock_guard<std::mutex> g(DispatcherLock());
        auto& w = manager.m_watchers;
        w.erase(std::remove_if(w.begin(), w.end(), [](const auto& t) { return t->m_exited; }), w.end());
    }
    auto self = manager.m_self;
    auto thread = StartSystemThread(manager.m_scmProcess, [self, record, process]() -> DWORD {
        // Waits without any lock. ReapLocked then decides what the end means: a service that had
        // reported STOPPED just loses its channel, any other state counts as a failure.
        WaitObjects({process}, false, INFINITE);
        if (auto m = self.lock()) {
            std::lock_guard<std::mutex> g(m->m_lock);
            m->ReapLocked(*record);
        }
        return 0;
    });
    manager.m_watchers.push_back(thread);
}

}  // namespace

// Brings a record in line with its process and needs the manager lock. Code that reads a state
// calls it first, so that a dead program is not taken for a running one. Drivers, services that
// were not started and records already dealt with have no channel and return at once.
void CServiceManager::ReapLocked(ServiceRecord& record) {
    if (!record.channel) return;
    if (record.status.dwCurrentState != SERVICE_STOPPED && ProcessEnded(record.channel->process)) {
        // The program ended without reporting STOPPED: Windows reports it as ended unexpectedly
        // and takes the failure action the configuration lists for this failure.
        SetStoppedLocked(record, ERROR_PROCESS_ABORTED);
        // Without a channel the next ReapLocked returns at once, so the watcher and a status query
        // that notice the same end count it only once.
        record.channel.reset();
        std::shared_ptr<ServiceRecord> shared;
        // Looks for the shared pointer that owns this record, since the restart thread has to
        // share ownership. A record that is no longer in the map is not restarted.
        for (auto& [key, r] : m_records)
            if (r.get() == &record) shared = r;
        FailurePolicy policy;
        {
            CManagerScope scope(*this);
            policy = ReadFailurePolicy(record.name);
        }
        LONGLONG now = NowFileTime();
        // The period is measured from the first counted failure, in 100 ns units. With a reset
        // time of 3600, failures at 0 s and 100 s count as 1 and 2, and one at 4000 s starts again
        // at 1. A reset time of 0 keeps counting.
        if (record.failures == 0 ||
            (policy.resetSeconds && now - record.firstFailure > policy.resetSeconds * k100nsPerSecond)) {
            record.failures = 0;
            record.firstFailure = now;
        }
        ++record.failures;
        // The nth failure takes the nth action, and the last action repeats. With restart,
        // restart, none, the second failure uses index 1 and restarts, while the fifth uses min(5,
        // 3) - 1 = 2 and does nothing.
        SC_ACTION action{SC_ACTION_NONE, 0};
        if (!policy.actions.empty())
            action = policy.actions[std::min<size_t>(record.failures, policy.actions.size()) - 1];
        // The event id follows the configured action: 7031 when it is a restart, 7034 otherwise.
        // The second string is the failure count after this failure.
        ReportScmEvent(action.Type == SC_ACTION_RESTART ? 7031 : 7034, EVENTLOG_ERROR_TYPE,
                       {record.name, Utf8To16(std::to_string(record.failures))});
        if (action.Type == SC_ACTION_RESTART && shared && !m_stopping && !record.deletePending)
            RestartAfter(*this, shared, action.Delay);
        return;
    }
    // A service that reported STOPPED keeps its channel until its dispatcher closes or its process
    // ends, because the program may still be finishing.
    if (record.status.dwCurrentState == SERVICE_STOPPED &&
        (record.channel->closed || ProcessEnded(record.channel->process)))
        record.channel.reset();
}

// Finds direct dependents only, by reading the configuration of every service. Pending and paused
// ones count as running; a service without a record has not been started and is left out. Needs
// the manager lock.
std::vector<std::u16string> RunningDependentsLocked(CServiceManager& manager, const std::u16string& name) {
    std::vector<std::u16string> out;
    CManagerScope scope(manager);
    for (const auto& other : ServiceNames()) {
        ServiceConfig c;
        if (ReadConfig(other, c) != ERROR_SUCCESS) continue;
        bool depends = std::any_of(c.dependencies.begin(), c.dependencies.end(),
                                   [&](const std::u16string& d) { return EqualNoCase(d, name); });
        auto it = manager.m_records.find(UpperCase(other));
        if (depends && it != manager.m_records.end() && it->second->status.dwCurrentState != SERVICE_STOPPED)
            out.push_back(other);
    }
    return out;
}

DWORD ServiceToken(const std::u16string& account, const std::u16string& password,
                   std::shared_ptr<KObject>& token) {
    // Success with a null token stands for LocalSystem, which the empty account name means too.
    // The caller passes that null on to MakeServiceToken.
    token.reset();
    if (account.empty() || EqualNoCase(account, u"LocalSystem") || EqualNoCase(account, u".\\LocalSystem") ||
        EqualNoCase(account, u"NT AUTHORITY\\SYSTEM"))
        return ERROR_SUCCESS;
    CMachine* machine = CurrentMachine();
    if (EqualNoCase(account, u"NT AUTHORITY\\LocalService") ||
        EqualNoCase(account, u"NT AUTHORITY\\NetworkService")) {
        DWORD rc =
            kav::security::CreateAccountToken(*machine, account, 0, LOGON32_LOGON_SERVICE, true, token);
        // Whatever the reason, the caller sees ERROR_SERVICE_LOGON_FAILED, the same code as for a
        // failed logon of an ordinary account.
        return rc == ERROR_SUCCESS ? rc : ERROR_SERVICE_LOGON_FAILED;
    }
    std::u16string user = account, domain;
    // Splits domain and user at the first backslash: .\svc becomes user svc on this computer, and
    // a plain svc is looked up with no domain given.
    size_t slash = account.find(u'\\');
    if (slash != std::u16string::npos) {
        domain = account.substr(0, slash);
        user = account.substr(slash + 1);
        if (domain == u".") domain = machine->Config().ComputerName();
    }
    HANDLE h = nullptr;
    if (!LogonUserW(user.c_str(), domain.empty() ? nullptr : domain.c_str(), password.c_str(),
                    LOGON32_LOGON_SERVICE, LOGON32_PROVIDER_DEFAULT, &h))
        return ERROR_SERVICE_LOGON_FAILED;
    // The reference is taken before the handle is closed, so the token outlives the handle.
    token = ReferenceHandle(h, ObjectType::Token);
    CloseHandle(h);
    return token ? ERROR_SUCCESS : ERROR_SERVICE_LOGON_FAILED;
}

// Queues a request for the service's dispatcher and blocks until it is done, the channel closes,
// the process ends or 30 seconds pass. Both callers release the manager lock first; otherwise one
// slow handler would block every other use of the manager.
DWORD Dispatch(const std::shared_ptr<ServiceChannel>& channel,
               const std::shared_ptr<DispatchRequest>& request) {
    std::unique_lock<std::mutex> g(channel->lock);
    if (channel->closed) return ERROR_SERVICE_NOT_ACTIVE;
    // The queue shares ownership of the request, so if this function gives up after the time-out,
    // a dispatcher that reaches the request later still finds it valid.
    channel->queue.push_back(request);
    channel->cv.notify_all();
    auto deadline = std::chrono::steady_clock::now() + kServiceTimeout;
    while (!request->done) {
        // Looked at only while the request is not done, so a result delivered just before the
        // program ended is still returned.
        if (channel->closed || ProcessEnded(channel->process)) return ERROR_SERVICE_NOT_ACTIVE;
        if (std::chrono::steady_clock::now() > deadline) return ERROR_SERVICE_REQUEST_TIMEOUT;
        channel->cv.wait_for(g, kPoll);
    }
    return request->result;
}

namespace {

// Starts what the service depends on and waits for each to run. Group dependencies ("+Group")
// are not tracked.
DWORD StartDependenciesLocked(CServiceManager& manager, std::unique_lock<std::mutex>& lock,
                              const std::vector<std::u16string>& dependencies, int depth) {
    for (const auto& name : dependencies) {
        if (name.empty() || name[0] == u'+') continue;
        // A cycle shows up as depth. If A needs B and B needs A, both remain STOPPED while their
        // dependencies are being started, so the calls nest until the depth reaches 16.
        if (depth >= kMaxDependencyDepth) return ERROR_CIRCULAR_DEPENDENCY;
        ServiceConfig c;
        DWORD rc;
        {
            CManagerScope scope(manager);
            rc = ReadConfig(name, c);
        }
        // Any failure to read the configuration is reported as a deleted dependency.
        if (rc != ERROR_SUCCESS) return ERROR_SERVICE_DEPENDENCY_DELETED;
        auto dep = manager.RecordLocked(name);
        // Without this a dependency whose process has died would still look as if it were running
        // and would not be started again below.
        manager.ReapLocked(*dep);
        if (dep->status.dwCurrentState == SERVICE_STOPPED) {
            rc = StartServiceLocked(manager, lock, dep, {}, depth + 1);
            // Passed on unchanged through every level so that the outermost caller learns of the
            // cycle and not just of a failed dependency.
            if (rc == ERROR_CIRCULAR_DEPENDENCY) return rc;
            if (rc != ERROR_SUCCESS) return ERROR_SERVICE_DEPENDENCY_FAIL;
        }
        auto deadline = std::chrono::steady_clock::now() + kServiceTimeout;
        while (dep->status.dwCurrentState == SERVICE_START_PENDING &&
               std::chrono::steady_clock::now() < deadline) {
            // Lets go of the manager lock while waiting, so the dependency can report its state.
            // Anything read from a record before this point may be out of date afterwards.
            StateChanged().wait_for(lock, kPoll);
            manager.ReapLocked(*dep);
        }
        // Only RUNNING will do: a dependency that is paused, stopped again or still starting when
        // the time runs out fails the dependent service.
        if (dep->status.dwCurrentState != SERVICE_RUNNING) return ERROR_SERVICE_DEPENDENCY_FAIL;
    }
    return ERROR_SUCCESS;
}

// The lock must be held on entry and is held again on every return, but it is released in between.
// The steps go from configuration and token over the dependencies to launching the process,
// waiting for its dispatcher and sending the start request.
DWORD StartServiceUnreported(CServiceManager& manager, std::unique_lock<std::mutex>& lock,
                             const std::shared_ptr<ServiceRecord>& record, const std::vector<std::u16string>& args,
                             int depth) {
    manager.ReapLocked(*record);
    if (record->deletePending) return ERROR_SERVICE_MARKED_FOR_DELETE;
    if (record->status.dwCurrentState != SERVICE_STOPPED) return ERROR_SERVICE_ALREADY_RUNNING;
    ServiceConfig config;
    std::shared_ptr<KObject> token;
    DWORD rc;
    {
        CManagerScope scope(manager);
        rc = ReadConfig(record->name, config);
        if (rc == ERROR_SUCCESS && config.start == SERVICE_DISABLED) rc = ERROR_SERVICE_DISABLED;
        if (rc == ERROR_SUCCESS && (config.type & SERVICE_DRIVER)) {
            if (!manager.m_driverLoader) return ERROR_NOT_SUPPORTED;
            // Pending while the driver's entry runs; a failed entry leaves its status as exit code.
            record->status.dwServiceType = config.type & SERVICE_DRIVER;
            record->status.dwCurrentState = SERVICE_START_PENDING;
            // A driver has no process and no channel, only this call. It runs with the manager
            // lock held, so the loader must not call anything that takes that lock.
            rc = manager.m_driverLoader(manager.Machine(), record->name, config.imagePath, true);
            if (rc != ERROR_SUCCESS) {
                SetStoppedLocked(*record, rc);
                return rc;
            }
            record->status.dwCurrentState = SERVICE_RUNNING;
            record->status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
            record->status.dwWin32ExitCode = ERROR_SUCCESS;
            StateChanged().notify_all();
            return rc;
        }
        std::u16string password;
        if (rc == ERROR_SUCCESS) {
            DWORD secret = LoadServicePassword(record->name, password);
            // No secret: an account without a password (or a built-in one).
            if (secret != ERROR_SUCCESS && secret != ERROR_FILE_NOT_FOUND) rc = ERROR_SERVICE_LOGON_FAILED;
        }
        if (rc == ERROR_SUCCESS) rc = ServiceToken(config.account, password, token);
        if (rc == ERROR_SUCCESS)
            token = kav::security::MakeServiceToken(manager.Machine(), token, record->name);
    }
    if (rc != ERROR_SUCCESS) return rc;
    // Comes after the token has been made, so a wrong account or password fails the start before
    // any other service has been started for it.
    rc = StartDependenciesLocked(manager, lock, config.dependencies, depth);
    if (rc != ERROR_SUCCESS) return rc;
    // The dependencies' starts let go of the lock: someone else may have started this one.
    if (record->status.dwCurrentState != SERVICE_STOPPED) return ERROR_SERVICE_ALREADY_RUNNING;

    ProcessParams params;
    // Variables are expanded before the program is cut out, so ProgramOf sees the real path,
    // including any quotes or spaces that come from a variable.
    params.commandLine = Expand(config.imagePath);
    params.imagePath = ProgramOf(params.commandLine);
    params.parentId = manager.m_scmProcess->Id();
    params.sessionId = 0;
    params.token = token;
    auto channel = std::make_shared<ServiceChannel>();
    // Clears the exit code, checkpoint and process id left from the previous run.
    record->status = SERVICE_STATUS_PROCESS{};
    record->status.dwServiceType = config.type & ~SERVICE_INTERACTIVE_PROCESS;
    record->status.dwCurrentState = SERVICE_START_PENDING;
    record->status.dwWaitHint = 2000;
    record->channel = channel;
    // Rising numbers record the order of starts; StopAllServices sorts by them to stop the newest
    // first. Dependencies got theirs earlier, since they are started above.
    record->startSerial = ++manager.m_startSerial;
    DWORD launchError = ERROR_SUCCESS;
    // Launched with the manager lock held: the program's dispatcher looks its channel up under
    // the same lock, so it cannot miss it.
    channel->process = LaunchProgram(manager.Machine(), params, &launchError);
    if (!channel->process) {
        SetStoppedLocked(*record, launchError);
        record->channel.reset();
        // Only the caller's code is translated; the exit code in the status keeps the original
        // launch error.
        return launchError == ERROR_MOD_NOT_FOUND ? ERROR_FILE_NOT_FOUND : launchError;
    }
    record->status.dwProcessId = channel->process->Id();

    // The new program's dispatcher needs the manager lock to find its channel. If the lock stayed
    // held here, the program could not connect and each start would run into the time-out.
    lock.unlock();
    bool connected = false;
    {
        std::unique_lock<std::mutex> g(channel->lock);
        auto deadline = std::chrono::steady_clock::now() + kServiceTimeout;
        // Stops early if the process ends without connecting, so a program that crashes at once
        // does not cost the full 30 seconds.
        while (!channel->connected && !ProcessEnded(channel->process) &&
               std::chrono::steady_clock::now() < deadline)
            channel->cv.wait_for(g, kPoll);
        connected = channel->connected;
    }
    auto start = std::make_shared<DispatchRequest>();
    start->kind = DispatchRequest::Start;
    start->service = record->name;
    start->args = args;
    // Success means that the dispatcher has completed the start request. The service itself may
    // still be in START_PENDING, which is why StartDependenciesLocked and StartAutomaticServices
    // wait for the state afterwards.
    rc = connected ? Dispatch(channel, start) : ERROR_SERVICE_REQUEST_TIMEOUT;
    lock.lock();
    if (rc != ERROR_SUCCESS) {
        // The actual code is kept as the service's exit code, while the caller gets
        // ERROR_SERVICE_REQUEST_TIMEOUT for every failure at this stage.
        if (record->status.dwCurrentState != SERVICE_STOPPED) SetStoppedLocked(*record, rc);
        // Dropped before the process is ended, so that ReapLocked does not take that end for an
        // unexpected one and schedule a restart.
        record->channel.reset();
        // Its handles close on the way (service handles among them take the manager lock).
        lock.unlock();
        EndProcess(*channel->process, rc);
        lock.lock();
        return ERROR_SERVICE_REQUEST_TIMEOUT;
    }
    WatchProcess(manager, record, channel->process);
    return ERROR_SUCCESS;
}

}  // namespace

// Every start that fails (by any caller: StartServiceW, automatic start, a restart after a
// failure) is logged here once, with the code its caller gets.
DWORD StartServiceLocked(CServiceManager& manager, std::unique_lock<std::mutex>& lock,
                         const std::shared_ptr<ServiceRecord>& record,
                         const std::vector<std::u16string>& args, int depth) {
    // May release the lock and take it again, but holds it on return, so callers have to look at
    // the record's state afresh.
    DWORD rc = StartServiceUnreported(manager, lock, record, args, depth);
    // The codes besides success are refusals and not failed attempts: the service already runs, is
    // about to be deleted or is disabled. They go back to the caller without an event.
    if (rc == ERROR_SUCCESS || rc == ERROR_SERVICE_ALREADY_RUNNING || rc == ERROR_SERVICE_MARKED_FOR_DELETE ||
        rc == ERROR_SERVICE_DISABLED)
        return rc;
    ServiceConfig config;
    {
        CManagerScope scope(manager);
        if (ReadConfig(record->name, config) != ERROR_SUCCESS || config.displayName.empty())
            config.displayName = record->name;
    }
    ReportScmEvent(7000, EVENTLOG_ERROR_TYPE, {config.displayName, Utf8To16(std::to_string(rc))});
    return rc;
}

// Takes the manager lock itself, so the caller must not hold it: the mutex is not recursive. The
// state is checked under the lock, and the request is sent after it has been released.
DWORD SendControl(CServiceManager& manager, const std::shared_ptr<ServiceRecord>& record, DWORD control,
                  DWORD eventType, const WTSSESSION_NOTIFICATION* session) {
    std::shared_ptr<ServiceChannel> channel;
    {
        std::lock_guard<std::mutex> g(manager.m_lock);
        manager.ReapLocked(*record);
        const auto& s = record->status;
        if (s.dwCurrentState == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
        if (s.dwServiceType & SERVICE_DRIVER) {
            // A driver takes no requests through a channel. Interrogate succeeds because the
            // status is already in the record, stop unloads the driver, and other controls are
            // refused.
            if (control != SERVICE_CONTROL_STOP)
                return control == SERVICE_CONTROL_INTERROGATE ? ERROR_SUCCESS : ERROR_INVALID_SERVICE_CONTROL;
            DWORD rc = manager.m_driverLoader
                           ? manager.m_driverLoader(manager.Machine(), record->name, u"", false)
                           : ERROR_NOT_SUPPORTED;
            if (rc == ERROR_SUCCESS) SetStoppedLocked(*record, ERROR_SUCCESS);
            return rc;
        }
        // Pairs each control with the bit the service must have set to receive it. Controls
        // missing from the table, such as interrogate and the user-defined ones, skip both the
        // pending and the accept test and go to the handler.
        static const struct {
            DWORD control, accept;
        } kNeeds[] = {{SERVICE_CONTROL_STOP, SERVICE_ACCEPT_STOP},
                      {SERVICE_CONTROL_PAUSE, SERVICE_ACCEPT_PAUSE_CONTINUE},
                      {SERVICE_CONTROL_CONTINUE, SERVICE_ACCEPT_PAUSE_CONTINUE},
                      {SERVICE_CONTROL_SHUTDOWN, SERVICE_ACCEPT_SHUTDOWN},
                      {SERVICE_CONTROL_PARAMCHANGE, SERVICE_ACCEPT_PARAMCHANGE},
                      {SERVICE_CONTROL_SESSIONCHANGE, SERVICE_ACCEPT_SESSIONCHANGE},
                      {SERVICE_CONTROL_PRESHUTDOWN, SERVICE_ACCEPT_PRESHUTDOWN}};
        bool pending = s.dwCurrentState == SERVICE_START_PENDING || s.dwCurrentState == SERVICE_STOP_PENDING;
        for (const auto& n : kNeeds) {
            if (n.control != control) continue;
            // A service in a pending state takes no control but interrogate, as on Windows.
            if (pending) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
            if (!(s.dwControlsAccepted & n.accept)) return ERROR_INVALID_SERVICE_CONTROL;
        }
        // A copy of the shared pointer, so the channel stays valid after the lock is released even
        // if ReapLocked drops the record's own.
        channel = record->channel;
    }
    if (!channel) return ERROR_SERVICE_NOT_ACTIVE;
    auto request = std::make_shared<DispatchRequest>();
    request->kind = DispatchRequest::Control;
    request->service = record->name;
    request->control = control;
    request->eventType = eventType;
    if (session) {
        // Copied because the request can outlive this call after a time-out, while the caller's
        // structure may be a local variable, as in BroadcastSessionChange.
        request->session = *session;
        request->hasSession = true;
    }
    DWORD rc = Dispatch(channel, request);
    // A handler that answers "not implemented" has refused the control, so the caller gets the
    // same code as for a control the service does not accept.
    return rc == ERROR_CALL_NOT_IMPLEMENTED ? ERROR_INVALID_SERVICE_CONTROL : rc;
}

}  // namespace kav::services

using namespace kav::services;

namespace {

std::shared_ptr<KServiceHandle> ServiceFromHandle(SC_HANDLE h, DWORD needed) {
    DWORD granted = 0;
    auto object =
        ReferenceHandleAs<KServiceHandle>(reinterpret_cast<HANDLE>(h), ObjectType::Service, &granted);
    if (!object) return nullptr;
    // All needed bits have to be present, not just one of them. The returned pointer keeps the
    // handle object alive for the whole API call, even if another thread closes the handle
    // meanwhile.
    if ((granted & needed) != needed) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return object;
}

DWORD RightFor(DWORD control) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
            return SERVICE_STOP;
        case SERVICE_CONTROL_PAUSE:
        case SERVICE_CONTROL_CONTINUE:
        case SERVICE_CONTROL_PARAMCHANGE:
            return SERVICE_PAUSE_CONTINUE;
        case SERVICE_CONTROL_INTERROGATE:
            return SERVICE_INTERROGATE;
        // ControlService sorts out the system-only and unknown codes before it calls this, so from
        // there only the range 128 to 255 ends up here.
        default:
            return SERVICE_USER_DEFINED_CONTROL;
    }
}

}  // namespace

BOOL WINAPI StartServiceW(SC_HANDLE h, DWORD argc, LPCWSTR* argv) {
    auto service = ServiceFromHandle(h, SERVICE_START);
    if (!service) return FALSE;
    if (argc && !argv) return Fail(ERROR_INVALID_PARAMETER);
    std::vector<std::u16string> args;
    // A null entry becomes an empty string, so the arguments after it keep their positions.
    for (DWORD i = 0; i < argc; ++i) args.push_back(argv[i] ? argv[i] : u"");
    std::unique_lock<std::mutex> lock(service->m_manager->m_lock);
    return SucceedOrFail(StartServiceLocked(*service->m_manager, lock, service->m_record, args));
}

BOOL WINAPI ControlService(SC_HANDLE h, DWORD control, LPSERVICE_STATUS status) {
    // Programs may send stop, pause, continue, interrogate, parameter change and their own
    // controls (128-255); shutdown and session change come from the system only.
    bool userDefined = control >= 128 && control <= 255;
    if (!userDefined && (control < SERVICE_CONTROL_STOP || control > SERVICE_CONTROL_PARAMCHANGE ||
                         control == SERVICE_CONTROL_SHUTDOWN))
        return Fail(ERROR_INVALID_PARAMETER);
    auto service = ServiceFromHandle(h, RightFor(control));
    if (!service) return FALSE;
    if (!status) return Fail(ERROR_INVALID_ADDRESS);
    if (control == SERVICE_CONTROL_STOP) {
        // The guard is confined to this block because SendControl below takes the same mutex and
        // would otherwise deadlock.
        std::lock_guard<std::mutex> g(service->m_manager->m_lock);
        if (!RunningDependentsLocked(*service->m_manager, service->m_record->name).empty())
            return Fail(ERROR_DEPENDENT_SERVICES_RUNNING);
    }
    DWORD rc = SendControl(*service->m_manager, service->m_record, control, 0, nullptr);
    std::lock_guard<std::mutex> g(service->m_manager->m_lock);
    // SERVICE_STATUS matches the first seven DWORDs of SERVICE_STATUS_PROCESS, so copying 28 bytes
    // is enough. The status is filled in even when the control failed.
    std::memcpy(status, &service->m_record->status, sizeof(SERVICE_STATUS));
    return SucceedOrFail(rc);
}

BOOL WINAPI QueryServiceStatus(SC_HANDLE h, LPSERVICE_STATUS status) {
    auto service = ServiceFromHandle(h, SERVICE_QUERY_STATUS);
    if (!service) return FALSE;
    if (!status) return Fail(ERROR_INVALID_ADDRESS);
    std::lock_guard<std::mutex> g(service->m_manager->m_lock);
    // A program that died without reporting STOPPED is noticed here, so the answer does not show
    // it as running.
    service->m_manager->ReapLocked(*service->m_record);
    std::memcpy(status, &service->m_record->status, sizeof(SERVICE_STATUS));
    return TRUE;
}

BOOL WINAPI QueryServiceStatusEx(SC_HANDLE h, SC_STATUS_TYPE level, LPBYTE buffer, DWORD size,
                                 LPDWORD needed) {
    auto service = ServiceFromHandle(h, SERVICE_QUERY_STATUS);
    if (!service) return FALSE;
    if (level != SC_STATUS_PROCESS_INFO) return Fail(ERROR_INVALID_LEVEL);
    if (!needed) return Fail(ERROR_INVALID_ADDRESS);
    *needed = sizeof(SERVICE_STATUS_PROCESS);
    // The needed size is already stored, so a first call with a null buffer tells the caller how
    // much to allocate.
    if (!buffer || size < sizeof(SERVICE_STATUS_PROCESS)) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::lock_guard<std::mutex> g(service->m_manager->m_lock);
    service->m_manager->ReapLocked(*service->m_record);
    std::memcpy(buffer, &service->m_record->status, sizeof(SERVICE_STATUS_PROCESS));
    return TRUE;
}

// ---- Machine level ----------------------------------------------------------------------------------

namespace kav::services {

DWORD OnBoot(CMachine& machine) {
    auto manager = std::make_shared<CServiceManager>(machine);
    ProcessParams params;
    params.imagePath = machine.Config().SystemFolder() + u"\\services.exe";
    params.commandLine = params.imagePath;
    params.parentId = 4;
    // The process and m_self are set before the manager is published as a component, so whoever
    // finds it there can already use both. The threads started later take their weak reference
    // from m_self.
    manager->m_scmProcess = machine.CreateProcessObject(params);
    manager->m_self = manager;
    machine.SetComponent<CServiceManager>(manager);
    // The key that seals service passwords is the machine owner's: one written before the host
    // made new files private loses the group's and others' bits.
    core::RestrictToOwner(machine.Host(), (machine.Root() / "secrets.key").string());
    return ERROR_SUCCESS;
}

DWORD OnShutdown(CMachine& machine) {
    StopAllServices(machine);
    return ERROR_SUCCESS;
}

void SetDriverLoader(CMachine& machine, DriverLoader loader) {
    // Has an effect only after OnBoot has created the manager. The lock is needed because starting
    // and stopping drivers reads the loader under it.
    if (CServiceManager* m = ManagerOf(machine)) {
        std::lock_guard<std::mutex> g(m->m_lock);
        m->m_driverLoader = std::move(loader);
    }
}

std::vector<ServiceSummary> ListServices(CMachine& machine) {
    std::vector<ServiceSummary> out;
    CServiceManager* manager = ManagerOf(machine);
    if (!manager) return out;
    std::lock_guard<std::mutex> g(manager->m_lock);
    CManagerScope scope(*manager);
    for (const auto& name : ServiceNames()) {
        ServiceConfig c;
        std::u16string stored;
        // Also returns the name as it is stored, which is what the summary shows. A service whose
        // configuration cannot be read is left out of the list.
        if (ReadConfig(name, c, &stored) != ERROR_SUCCESS) continue;
        ServiceSummary s;
        s.name = stored;
        s.displayName = c.displayName;
        s.imagePath = c.imagePath;
        s.account = c.account;
        s.type = c.type;
        s.startType = c.start;
        auto it = manager->m_records.find(UpperCase(name));
        if (it != manager->m_records.end()) {
            manager->ReapLocked(*it->second);
            s.status = it->second->status;
        } else {
            // A service without a record has not been used since boot, so its status is made up
            // from the configuration as stopped.
            s.status.dwServiceType = c.type;
            s.status.dwCurrentState = SERVICE_STOPPED;
        }
        out.push_back(s);
    }
    return out;
}

void StartAutomaticServices(CMachine& machine) {
    CServiceManager* manager = ManagerOf(machine);
    if (!manager) return;
    CThreadScope asManager(manager->m_scmProcess);
    std::vector<std::pair<std::u16string, ServiceConfig>> automatic;
    for (const auto& name : ServiceNames()) {
        ServiceConfig c;
        if (ReadConfig(name, c) != ERROR_SUCCESS) continue;
        // Start types rise from boot (0) and system (1) to automatic (2), demand (3) and disabled
        // (4). Drivers are taken up to 2, other services only at exactly 2.
        bool driverAtBoot = (c.type & SERVICE_DRIVER) && c.start <= SERVICE_AUTO_START;
        if (c.start == SERVICE_AUTO_START || driverAtBoot) automatic.emplace_back(name, c);
    }
    // Drivers first, then by load-order group as listed, then by name.
    std::stable_sort(automatic.begin(), automatic.end(), [](const auto& a, const auto& b) {
        // Compares nothing but the driver flag. As the sort is stable, drivers and services each
        // keep the order in which ServiceNames returned them.
        bool da = a.second.type & SERVICE_DRIVER, db = b.second.type & SERVICE_DRIVER;
        return da != db ? da : false;
    });
    for (const auto& [name, config] : automatic) {
        // Taken anew for each service, so other callers get their turn between two starts.
        std::unique_lock<std::mutex> lock(manager->m_lock);
        auto record = manager->RecordLocked(name);
        // The result is not needed: a failed start has been logged by then, and the remaining
        // services are started all the same.
        StartServiceLocked(*manager, lock, record, {});
        // The next service starts once this one has left START_PENDING: later ones may need it.
        auto deadline = std::chrono::steady_clock::now() + kServiceTimeout;
        while (record->status.dwCurrentState == SERVICE_START_PENDING &&
               std::chrono::steady_clock::now() < deadline) {
            StateChanged().wait_for(lock, kPoll);
            manager->ReapLocked(*record);
        }
    }
}

void StopAllServices(CMachine& machine) {
    CServiceManager* manager = ManagerOf(machine);
    if (!manager) return;
    CThreadScope asManager(manager->m_scmProcess);
    std::vector<std::shared_ptr<ServiceRecord>> running;
    {
        std::lock_guard<std::mutex> g(manager->m_lock);
        // Together with the event this stops restarts: a thread still in its delay is woken and
        // leaves, and one whose delay has just run out finds the flag once it gets the lock.
        manager->m_stopping = true;
        manager->m_stopEvent->Set();
        for (auto& [key, record] : manager->m_records) {
            manager->ReapLocked(*record);
            if (record->status.dwCurrentState != SERVICE_STOPPED) running.push_back(record);
        }
    }
    // Newest first: a service started later may depend on one started before it.
    std::sort(running.begin(), running.end(),
              [](const auto& a, const auto& b) { return a->startSerial > b->startSerial; });
    for (const auto& record : running) {
        // A service still starting takes no control yet: wait for it to settle, then send
        // shutdown (or stop) once, then wait for STOPPED.
        std::unique_lock<std::mutex> g(manager->m_lock);
        // The limit applies to each service separately, so the whole shutdown can take several
        // times as long.
        auto deadline = std::chrono::steady_clock::now() + kShutdownWait;
        bool sent = false;
        while (record->status.dwCurrentState != SERVICE_STOPPED &&
               std::chrono::steady_clock::now() < deadline) {
            DWORD state = record->status.dwCurrentState;
            bool settled = state == SERVICE_RUNNING || state == SERVICE_PAUSED;
            if (!sent && settled) {
                DWORD accepted = record->status.dwControlsAccepted;
                DWORD control = (accepted & SERVICE_ACCEPT_SHUTDOWN) ? SERVICE_CONTROL_SHUTDOWN
                                : (accepted & SERVICE_ACCEPT_STOP)   ? SERVICE_CONTROL_STOP
                                                                     : 0;
                // The service accepts neither shutdown nor stop, so waiting would achieve nothing;
                // its process is ended below.
                if (!control) break;
                // SendControl takes this lock itself, and the service may need it to report its
                // state.
                g.unlock();
                SendControl(*manager, record, control, 0, nullptr);
                g.lock();
                sent = true;
                // Tests the state again at once, since the service may have reached STOPPED while
                // the lock was released.
                continue;
            }
            StateChanged().wait_for(g, kPoll);
            manager->ReapLocked(*record);
        }
        if (record->status.dwCurrentState != SERVICE_STOPPED) {
            // Still running when the wait ends: the process is ended, as Windows does at shutdown.
            if (record->channel && record->channel->process) {
                // A reference of its own, because the watcher may drop the record's channel while
                // the lock is released.
                auto process = record->channel->process;
                g.unlock();  // its handles close on the way, service handles taking this lock
                EndProcess(*process, ERROR_SUCCESS);
                g.lock();
            }
            SetStoppedLocked(*record, ERROR_SUCCESS);
        }
    }
    // Every service process has ended: the watchers and restart waits finish now.
    std::vector<std::shared_ptr<KThread>> watchers;
    {
        std::lock_guard<std::mutex> g(manager->m_lock);
        watchers.swap(manager->m_watchers);
    }
    // Waits without the manager lock because the watcher threads take it before they finish;
    // holding it here would deadlock. Swapping the list out makes that possible.
    for (const auto& t : watchers) WaitObjects({t}, false, INFINITE);
}

void BroadcastSessionChange(CMachine& machine, DWORD eventType, DWORD sessionId) {
    CServiceManager* manager = ManagerOf(machine);
    if (!manager) return;
    std::vector<std::shared_ptr<ServiceRecord>> targets;
    {
        std::lock_guard<std::mutex> g(manager->m_lock);
        // The receivers are collected under the lock and notified after its release, since
        // SendControl takes it again. A service that stops in between is refused there, and one
        // failure does not keep the others from being notified.
        for (auto& [key, record] : manager->m_records)
            if (record->status.dwCurrentState == SERVICE_RUNNING &&
                (record->status.dwControlsAccepted & SERVICE_ACCEPT_SESSIONCHANGE))
                targets.push_back(record);
    }
    WTSSESSION_NOTIFICATION n{sizeof(WTSSESSION_NOTIFICATION), sessionId};
    for (const auto& record : targets)
        SendControl(*manager, record, SERVICE_CONTROL_SESSIONCHANGE, eventType, &n);
}

// Wakes the waits in this file when code elsewhere has changed a service's state; the state itself
// must already be updated, because waiters look at it as soon as they wake.
void NotifyStateChanged() {
    StateChanged().notify_all();
}

}  // namespace kav::services
