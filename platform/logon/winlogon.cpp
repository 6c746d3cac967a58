// Winlogon's notification server, the system library "Sysntfy.dll": subscribers start and stop
// with SysNotifyStartServer/SysNotifyStopServer, and Winlogon delivers logon and logoff
// notifications to those listed under HKLM\SYSTEM\CurrentControlSet\Control\Winlogon\Notifications,
// each on a thread of its own in the subscriber's process, bound to the user as its RPC client.
#include <cstring>

#include "core/core.h"
#include "core/kernel.h"
#include "core/strings.h"
#include "logon/internal.h"
#include "registry/registry.h"
#include "security/rpcctx.h"

using namespace kav::core;

namespace kav::logon {

namespace {

constexpr const char16_t* kNotificationsKey = u"SYSTEM\\CurrentControlSet\\Control\\Winlogon\\Notifications";
// The subscriber block: a version word of 1, the logon callback at 32, the logoff callback at 88.
constexpr DWORD kBlockSize = 120;
// Byte offsets of the two callback pointers. With 8-byte pointers they end at 40 and 96, inside
// the 120 bytes that SysNotifyStartServer insists on before it reads them.
constexpr size_t kLogonOffset = 32, kLogoffOffset = 88;
// Compared with strlen, so the terminator is not counted: 64 characters pass, 65 are refused.
constexpr size_t kMaxSubscriberName = 64;

// What a callback receives: the session id is the word at offset 8.
struct NotificationData {
    // Callbacks read this record by offset, so the order and width of the fields are part of the
    // interface. The four words fill bytes 0 to 15, logonId starts at 16 and time at 24.
    DWORD size;
    DWORD event;  // 1 logon, 0 logoff
    DWORD sessionId;
    DWORD reserved;
    LUID logonId;
    LONGLONG time;
};

// Closes the key on every way out of a scope, which lets the functions below return early. Each
// handle needs a single owner, since a copy would close it a second time.
struct RegKey {
    HKEY h = nullptr;
    ~RegKey() {
        if (h) RegCloseKey(h);
    }
};

// Reads a REG_SZ value. A missing value, another type and text too long for the buffer all come
// back as an empty string, so callers cannot tell these cases apart.
std::u16string QueryText(HKEY key, const char16_t* name) {
    WCHAR buf[1024];
    // One character is held back for the terminator written below, as registry text need not be
    // stored with one. At most 2046 bytes are read, so the index is at most 1023.
    DWORD size = sizeof(buf) - sizeof(WCHAR), type = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) != ERROR_SUCCESS ||
        type != REG_SZ)
        return u"";
    buf[size / sizeof(WCHAR)] = 0;
    return buf;
}

// Splits at commas, trims spaces and drops empty items: "Profiles, ,GPClient" gives Profiles and
// GPClient. Empty text gives an empty list.
std::vector<std::u16string> SplitList(const std::u16string& text) {
    std::vector<std::u16string> out;
    size_t start = 0;
    // start may equal the text's length after a trailing comma; that last pass finds an empty item
    // and leaves through the break.
    while (start <= text.size()) {
        size_t comma = text.find(u',', start);
        std::u16string item =
            text.substr(start, comma == std::u16string::npos ? std::u16string::npos : comma - start);
        while (!item.empty() && item.front() == u' ') item.erase(0, 1);
        while (!item.empty() && item.back() == u' ') item.pop_back();
        if (!item.empty()) out.push_back(item);
        if (comma == std::u16string::npos) break;
        start = comma + 1;
    }
    return out;
}

// Subscribers of one event in list order, split around the profile service's place.
std::vector<std::u16string> SubscribersFor(NotifyEvent event, NotifyPhase phase) {
    RegKey config;
    std::u16string path = std::u16string(kNotificationsKey) + u"\\Configurations\\Default";
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &config.h) != ERROR_SUCCESS) return {};
    auto names = SplitList(QueryText(config.h, event == NotifyEvent::Logon ? u"Logon" : u"Logoff"));
    std::vector<std::u16string> out;
    // Turns true at the Profiles entry, which only marks a position in the list and is never
    // returned as a subscriber.
    bool afterProfiles = false;
    for (const auto& name : names) {
        if (EqualNoCase(name, u"Profiles")) {
            afterProfiles = true;
            continue;
        }
        // With the list A,Profiles,B, phase All gives A and B, AfterProfiles gives B, and a phase
        // that is neither gives A. Without a Profiles entry every name counts as before it, so
        // AfterProfiles gives nothing.
        if (phase == NotifyPhase::All || (phase == NotifyPhase::AfterProfiles) == afterProfiles)
            out.push_back(name);
    }
    return out;
}

// A component takes the events its "Events" value lists (all when it has none).
bool ComponentWants(const std::u16string& name, NotifyEvent event) {
    RegKey component;
    std::u16string path = std::u16string(kNotificationsKey) + u"\\Components\\" + name;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &component.h) != ERROR_SUCCESS)
        return false;
    std::u16string events = QueryText(component.h, u"Events");
    // QueryText also returns empty text for a value that is not REG_SZ, so such a component
    // receives every event too.
    if (events.empty()) return true;
    for (const auto& e : SplitList(events))
        if (EqualNoCase(e, event == NotifyEvent::Logon ? u"Logon" : u"Logoff")) return true;
    return false;
}

bool ProcessAlive(const std::shared_ptr<KProcess>& p) {
    // Callers already hold the session manager's m_lock here, so the order is m_lock first, then
    // the dispatcher lock. Taking them the other way round elsewhere could deadlock.
    std::lock_guard<std::mutex> g(DispatcherLock());
    return p && !p->m_exited;
}

DWORD WINAPI SysNotifyStartServer(LPCSTR name, DWORD blockSize, PVOID block, DWORD reserved, PVOID* handle) {
    CSessionManager* sessions = CurrentSessions();
    KProcess* process = CurrentProcess();
    if (!sessions || !process) return ERROR_NOT_READY;
    if (!name || !*name || std::strlen(name) > kMaxSubscriberName || !block || !handle || reserved != 0)
        return ERROR_INVALID_PARAMETER;
    if (blockSize != kBlockSize) return ERROR_INVALID_PARAMETER;
    auto* bytes = static_cast<const BYTE*>(block);
    DWORD version = 0;
    // Copying the bytes out makes no assumption about the alignment of the caller's block; the two
    // callbacks are read the same way.
    std::memcpy(&version, bytes, sizeof(version));
    if (version != 1) return ERROR_INVALID_PARAMETER;
    auto sub = std::make_shared<Subscription>();
    sub->name = name;
    std::memcpy(&sub->logon, bytes + kLogonOffset, sizeof(sub->logon));
    std::memcpy(&sub->logoff, bytes + kLogoffOffset, sizeof(sub->logoff));
    // The shared pointer keeps the process object valid for as long as the subscription is listed,
    // so ProcessAlive can still examine it after the process has exited.
    sub->process = process->Machine().FindProcess(process->Id());
    std::lock_guard<std::mutex> g(sessions->m_lock);
    // A name is taken only while its owner lives. An entry left by an exited process stays listed,
    // and the new one goes in beside it. The lock spans the check and the push_back, so two starts
    // with one name cannot both pass.
    for (const auto& other : sessions->m_subscriptions)
        if (EqualNoCase(Utf8To16(other->name), Utf8To16(sub->name)) && ProcessAlive(other->process))
            return ERROR_ALREADY_EXISTS;
    sessions->m_subscriptions.push_back(sub);
    *handle = sub.get();
    return ERROR_SUCCESS;
}

DWORD WINAPI SysNotifyStopServer(PVOID* handle) {
    CSessionManager* sessions = CurrentSessions();
    if (!sessions || !handle || !*handle) return ERROR_INVALID_HANDLE;
    std::lock_guard<std::mutex> g(sessions->m_lock);
    auto& subs = sessions->m_subscriptions;
    for (auto it = subs.begin(); it != subs.end(); ++it) {
        // The handle is the subscription's address and is only compared, never dereferenced, so a
        // stale or made-up value simply matches nothing and ends in ERROR_INVALID_HANDLE.
        if (it->get() == *handle) {
            // A delivery in progress holds its own shared pointer, so erasing the entry does not
            // destroy the subscription under it.
            subs.erase(it);
            *handle = nullptr;
            return ERROR_SUCCESS;
        }
    }
    return ERROR_INVALID_HANDLE;
}

}  // namespace

// Both functions sit in the unnamed namespace, so programs reach them through this export table
// and not by linking.
void RegisterNotificationModule(CMachine& machine) {
    machine.RegisterBuiltinModule(
        u"Sysntfy.dll", {{"SysNotifyStartServer", 0, reinterpret_cast<void*>(&SysNotifyStartServer)},
                         {"SysNotifyStopServer", 0, reinterpret_cast<void*>(&SysNotifyStopServer)}});
}

DWORD PrepareWinlogonConfiguration() {
    RegKey config;
    std::u16string path = std::u16string(kNotificationsKey) + u"\\Configurations\\Default";
    DWORD rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                               &config.h, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    // A new machine: the profile service and group policy, as Windows lists them.
    const std::u16string defaults = u"Profiles,GPClient";
    for (const char16_t* value : {u"Logon", u"Logoff"}) {
        // A value that already has text is kept, so running this again does not undo a changed
        // list. The size written below is in bytes with the terminator: 17 characters + 1 = 18, or
        // 36 bytes.
        if (!QueryText(config.h, value).empty()) continue;
        rc = RegSetValueExW(config.h, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(defaults.c_str()),
                            static_cast<DWORD>((defaults.size() + 1) * sizeof(WCHAR)));
        if (rc != ERROR_SUCCESS) return rc;
    }
    return ERROR_SUCCESS;
}

DWORD NotifySubscribers(CMachine& machine, DWORD sessionId, NotifyEvent event, NotifyPhase phase) {
    CSessionManager* sessions = SessionsOf(machine);
    auto s = sessions ? sessions->Find(sessionId) : nullptr;
    // Session 0 is refused even when it exists, with the same error as an unknown session.
    if (!s || sessionId == 0) return ERROR_CTX_WINSTATION_NOT_FOUND;
    std::vector<std::u16string> names;
    {
        // The names are collected into a list inside this scope, so it has closed before any
        // callback starts.
        CThreadScope asWinlogon(s->winlogon);
        for (const auto& name : SubscribersFor(event, phase))
            if (ComponentWants(name, event)) names.push_back(name);
    }
    for (const auto& name : names) {
        std::shared_ptr<Subscription> sub;
        {
            // Held only while choosing the subscription. A callback may itself call
            // SysNotifyStartServer or SysNotifyStopServer, which take this lock; holding it during
            // the wait below would deadlock.
            std::lock_guard<std::mutex> g(sessions->m_lock);
            for (const auto& candidate : sessions->m_subscriptions)
                if (EqualNoCase(Utf8To16(candidate->name), name) && ProcessAlive(candidate->process))
                    sub = candidate;
        }
        // Registration does not require both callbacks, so a null one here means that the
        // subscriber does not handle this event.
        NotifyCallback callback = sub ? (event == NotifyEvent::Logon ? sub->logon : sub->logoff) : nullptr;
        // A listed component that has not subscribed (or whose service is gone) is passed over.
        if (!callback) continue;
        // The empty parentheses zero the record, so the fields not assigned below reach the
        // callback as 0.
        auto data = std::make_shared<NotificationData>();
        data->size = sizeof(NotificationData);
        data->event = event == NotifyEvent::Logon ? 1 : 0;
        data->sessionId = sessionId;
        data->time = NowFileTime();
        auto token = s->token;
        // The lambda captures copies of the shared pointer and the token, so nothing it uses
        // depends on this loop's locals. Begin and End bracket the callback, which binds the user
        // to that call alone.
        auto thread = StartSystemThread(sub->process, [callback, data, token]() -> DWORD {
            kav::security::BeginRpcCall(token);
            DWORD rc = callback(nullptr, data.get());
            kav::security::EndRpcCall();
            return rc;
        });
        // Winlogon waits for each subscriber before the next step of the logon or logoff.
        WaitObjects({thread}, false, INFINITE);
    }
    // Success means that the list was worked through. It is returned even if nobody was
    // subscribed, and the callbacks' own results are not looked at.
    return ERROR_SUCCESS;
}

}  // namespace kav::logon
