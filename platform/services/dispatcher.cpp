// The service program's side: StartServiceCtrlDispatcherW connects the process to the manager
// and runs controls on the calling thread, RegisterServiceCtrlHandler(Ex)W installs the handler,
// SetServiceStatus reports states. ServiceMain runs on a thread of its own, as on Windows.
#include <algorithm>
#include <cstring>

#include "core/core.h"
#include "core/kernel.h"
#include "core/lasterror.h"
#include "core/strings.h"
#include "services/internal.h"

using namespace kav::core;
using namespace kav::services;

namespace {

// Serves the services of one process from a queue of requests held in their shared channel. The
// dispatcher loop takes each request, launches a service main or runs a registered handler, posts
// the result back through the channel, and leaves once its services have stopped. Handlers are
// registered per service name in that channel, while state reports go into the manager's records
// and, on a stop, queue a request that wakes the loop. Code needing both locks takes the manager's
// m_lock first and the channel's lock second.
struct TableEntry {
    std::u16string name;
    LPSERVICE_MAIN_FUNCTIONW main;
};

// The channel of the calling process and the records it serves. Called with m_lock held.
std::shared_ptr<ServiceChannel> ChannelOfCurrentProcessLocked(CServiceManager& manager) {
    // Services sharing a process share one channel, so the first record that matches is enough.
    // Null means no record ties this process to a channel.
    KProcess* self = CurrentProcess();
    for (auto& [key, record] : manager.m_records)
        if (record->channel && record->channel->process.get() == self) return record->channel;
    return nullptr;
}

// Takes m_lock itself, so the caller must hold neither that mutex nor the channel's lock. The
// result is also true when no record refers to the channel any more, so a removed record cannot
// keep the dispatcher alive.
bool AllStopped(CServiceManager& manager, const std::shared_ptr<ServiceChannel>& channel) {
    std::lock_guard<std::mutex> g(manager.m_lock);
    for (auto& [key, record] : manager.m_records)
        if (record->channel == channel && record->status.dwCurrentState != SERVICE_STOPPED) return false;
    return true;
}

// Returns as soon as the thread is launched, leaving the dispatcher free to run controls while the
// service main is still working.
void StartServiceMain(const TableEntry& entry, const DispatchRequest& request) {
    std::vector<std::u16string> args;
    args.push_back(request.service);
    args.insert(args.end(), request.args.begin(), request.args.end());
    auto process = CurrentThread()->m_process;
    LPSERVICE_MAIN_FUNCTIONW main = entry.main;
    StartSystemThread(process, [main, args]() -> DWORD {
        // The captured args are const inside the lambda, but the service main expects writable
        // strings. This copy lives on the new thread's stack until main returns, and argv points
        // into it, so it must not be resized afterwards.
        std::vector<std::u16string> storage = args;
        std::vector<LPWSTR> argv;
        for (auto& a : storage) argv.push_back(a.data());
        // The terminating null is not counted: a service with two arguments gets a count of 3, its
        // name included, and an array of 4 pointers.
        argv.push_back(nullptr);
        main(static_cast<DWORD>(storage.size()), argv.data());
        return 0;
    });
}

// Runs on the dispatcher thread, so a handler that blocks holds up every later request of the
// process.
DWORD RunControl(ServiceChannel& channel, DispatchRequest& request) {
    HandlerRegistration reg;
    {
        std::lock_guard<std::mutex> g(channel.lock);
        auto it = channel.handlers.find(UpperCase(request.service));
        if (it == channel.handlers.end()) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
        // The registration is copied so that the handler runs with the lock released. A handler
        // that reports SERVICE_STOPPED makes SetServiceStatus take this same mutex, which would
        // deadlock if it were still held.
        reg = it->second;
    }
    if (reg.handlerEx)
        return reg.handlerEx(request.control, request.eventType,
                             request.hasSession ? &request.session : nullptr, reg.context);
    // The plain handler has no result and no event data; it cannot take session changes.
    if (request.control == SERVICE_CONTROL_SESSIONCHANGE) return ERROR_CALL_NOT_IMPLEMENTED;
    reg.handler(request.control);
    return ERROR_SUCCESS;
}

}  // namespace

BOOL WINAPI StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table) {
    if (!table || !table[0].lpServiceName || !table[0].lpServiceProc) return Fail(ERROR_INVALID_PARAMETER);
    CServiceManager* manager = CurrentManager();
    if (!manager) return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    std::vector<TableEntry> entries;
    // The table ends at the first entry lacking a name or a main function; the names are copied
    // into entries.
    for (const SERVICE_TABLE_ENTRYW* e = table; e->lpServiceName && e->lpServiceProc; ++e)
        entries.push_back({e->lpServiceName, e->lpServiceProc});
    std::shared_ptr<ServiceChannel> channel;
    {
        std::lock_guard<std::mutex> g(manager->m_lock);
        channel = ChannelOfCurrentProcessLocked(*manager);
    }
    // A program started from a command line rather than by the manager.
    if (!channel) return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    {
        std::lock_guard<std::mutex> g(channel->lock);
        // The flag is not cleared when the loop ends, so a second call on the same channel fails
        // even after the first has returned.
        if (channel->connected) return Fail(ERROR_SERVICE_ALREADY_RUNNING);
        channel->connected = true;
        channel->cv.notify_all();
    }
    // Set once a service main has been launched. Until then AllStopped is not consulted, so the
    // records' states cannot end the loop before the first start.
    bool started = false;
    for (;;) {
        std::shared_ptr<DispatchRequest> request;
        {
            std::unique_lock<std::mutex> g(channel->lock);
            channel->cv.wait(g, [&] { return !channel->queue.empty(); });
            request = channel->queue.front();
            channel->queue.pop_front();
        }
        DWORD result = ERROR_SUCCESS;
        if (request->kind == DispatchRequest::Start) {
            // An own-process service runs the first entry whatever its name; a shared process
            // looks the service up by name.
            auto it = std::find_if(entries.begin(), entries.end(), [&](const TableEntry& e) {
                return EqualNoCase(e.name, request->service);
            });
            if (it == entries.end() && entries.size() == 1) it = entries.begin();
            if (it == entries.end()) {
                result = ERROR_SERVICE_NOT_IN_EXE;
            } else {
                StartServiceMain(*it, *request);
                started = true;
            }
        } else if (request->kind == DispatchRequest::Control) {
            result = RunControl(*channel, *request);
        }
        {
            // The result is stored before done, both under the lock, so whoever sees done also
            // sees the result. This comes before the exit tests, so the last request is answered
            // too.
            std::lock_guard<std::mutex> g(channel->lock);
            request->result = result;
            request->done = true;
            channel->cv.notify_all();
        }
        // The service's record must have left SERVICE_STOPPED by the time its start request is
        // handled, or the loop would end right after launching it.
        if (started && AllStopped(*manager, channel)) break;
        // A first start that matches no entry ends the dispatcher. Once some service has started,
        // a later failed start only returns its error.
        if (!started && request->kind == DispatchRequest::Start) break;
    }
    std::lock_guard<std::mutex> g(channel->lock);
    channel->closed = true;
    channel->cv.notify_all();
    return TRUE;
}

SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerExW(LPCWSTR name, LPHANDLER_FUNCTION_EX handler,
                                                           LPVOID context) {
    CServiceManager* manager = CurrentManager();
    if (!manager || !name || !handler) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard<std::mutex> g(manager->m_lock);
    auto channel = ChannelOfCurrentProcessLocked(*manager);
    // By name; an own-process service answers to any name, as Windows ignores it there.
    std::shared_ptr<ServiceRecord> record, only;
    // The count decides whether the name may be ignored. With one own-process record "Bar",
    // registering "Foo" falls back to "Bar"; with two records, an unmatched name fails.
    size_t served = 0;
    for (auto& [key, r] : manager->m_records) {
        if (!channel || r->channel != channel) continue;
        ++served;
        only = r;
        if (EqualNoCase(r->name, name)) record = r;
    }
    if (!record && served == 1 && (only->status.dwServiceType & SERVICE_WIN32_OWN_PROCESS)) record = only;
    if (!channel || !record) {
        SetLastError(ERROR_SERVICE_NOT_IN_EXE);
        return nullptr;
    }
    std::lock_guard<std::mutex> cg(channel->lock);
    // The key comes from the record's name, not the caller's, because RunControl looks handlers up
    // by the request's service name in upper case. Registering again replaces the earlier handler.
    channel->handlers[UpperCase(record->name)] = HandlerRegistration{handler, nullptr, context};
    // The handle is the record's address and carries no ownership.
    return reinterpret_cast<SERVICE_STATUS_HANDLE>(record.get());
}

SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerW(LPCWSTR name, LPHANDLER_FUNCTION handler) {
    if (!handler) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Registered through the extended form with a placeholder, then switched to the plain one.
    static const LPHANDLER_FUNCTION_EX kPlaceholder = [](DWORD, DWORD, LPVOID, LPVOID) -> DWORD {
        return NO_ERROR;
    };
    // This call also does the name checks and record lookup, and sets the last error on failure.
    // It takes m_lock itself, so it has to come before the lock below.
    SERVICE_STATUS_HANDLE h = RegisterServiceCtrlHandlerExW(name, kPlaceholder, nullptr);
    if (!h) return nullptr;
    CServiceManager* manager = CurrentManager();
    std::lock_guard<std::mutex> g(manager->m_lock);
    auto* record = reinterpret_cast<ServiceRecord*>(h);
    std::lock_guard<std::mutex> cg(record->channel->lock);
    record->channel->handlers[UpperCase(record->name)] = HandlerRegistration{nullptr, handler, nullptr};
    return h;
}

BOOL WINAPI SetServiceStatus(SERVICE_STATUS_HANDLE h, LPSERVICE_STATUS status) {
    CServiceManager* manager = CurrentManager();
    if (!manager || !h) return Fail(ERROR_INVALID_HANDLE);
    if (!status) return Fail(ERROR_INVALID_ADDRESS);
    // The valid states run from SERVICE_STOPPED (1) to SERVICE_PAUSED (7), so a zeroed structure
    // is refused.
    if (status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED)
        return Fail(ERROR_INVALID_DATA);
    // Keeps the channel alive after m_lock is released, whatever then happens to the record, and
    // stays null unless the service stopped.
    std::shared_ptr<ServiceChannel> wake;
    {
        std::lock_guard<std::mutex> g(manager->m_lock);
        std::shared_ptr<ServiceRecord> record;
        // The handle is only compared with known record addresses, so an unknown value is refused
        // without being dereferenced.
        for (auto& [key, r] : manager->m_records)
            if (r.get() == reinterpret_cast<ServiceRecord*>(h)) record = r;
        // Only the service's own process may report for it.
        if (!record || !record->channel || record->channel->process.get() != CurrentProcess())
            return Fail(ERROR_INVALID_HANDLE);
        DWORD pid = record->status.dwProcessId;
        // Relies on the record's status starting with the same layout as SERVICE_STATUS. The
        // process id is saved and put back around the copy because it is not the service's to
        // report.
        std::memcpy(&record->status, status, sizeof(SERVICE_STATUS));
        record->status.dwProcessId = pid;
        if (status->dwCurrentState == SERVICE_STOPPED) {
            // A stopped service has no process and accepts no controls, whatever the caller passed
            // in.
            record->status.dwProcessId = 0;
            record->status.dwControlsAccepted = 0;
            wake = record->channel;
        }
        NotifyStateChanged();
        // Has to follow the status update so that it works on the new state. The local shared
        // pointer keeps the record valid through the call.
        MaybeDeleteLocked(*manager, *record);
    }
    if (wake) {
        // The dispatcher returns once every service of its process has stopped.
        auto request = std::make_shared<DispatchRequest>();
        // Taken after m_lock is released. The queued request ends the dispatcher's wait so that it
        // tests AllStopped again; otherwise a stop reported from another thread could leave it
        // waiting forever.
        std::lock_guard<std::mutex> g(wake->lock);
        wake->queue.push_back(request);
        wake->cv.notify_all();
    }
    return TRUE;
}
