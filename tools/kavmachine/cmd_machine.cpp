// Machine commands: boot and shut down, programs and services, users, logon and logoff of
// console or remote sessions, running commands as a logged-on user, and listings of
// sessions, processes and the event log.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <thread>

#include "core/core.h"
#include "core/strings.h"
#include "eventlog/eventlog.h"
#include "files/files.h"
#include "logon/logon.h"
#include "security/accounts.h"
#include "security/security.h"
#include "services/services.h"
#include "tool.h"

namespace kav::tool {
namespace {

// Joins the words from index `from` on with single spaces, and gives an empty string when `from`
// is at or past the end. With {alice, C:\a.txt, hello, world} and from = 2 the result is "hello
// world", which is how RunAsWrite gets its text back from separate words.
std::string Join(const std::vector<std::string>& words, size_t from) {
    std::string out;
    for (size_t i = from; i < words.size(); ++i) out += (i > from ? " " : "") + words[i];
    return out;
}

std::string TimeText(LONGLONG fileTime) {
    // A FILETIME counts 100 ns ticks from 1601, and 116444736000000000 of them lie before 1970.
    // Taking those off and dividing by the 10,000,000 ticks in a second gives Unix time, so
    // 116444736010000000 becomes 1. The fraction of a second is dropped.
    time_t seconds = static_cast<time_t>((fileTime - 116444736000000000LL) / 10000000LL);
    std::tm tm{};
    // gmtime_r keeps the value in UTC, which the Z in the format promises. The 20 characters
    // produced are also a form that ParseTime accepts, so a printed time can be given back to
    // --since.
    gmtime_r(&seconds, &tm);
    char buf[32];
    std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

const char* StateName(DWORD state) {
    // The table is indexed by the SERVICE_* state value, which starts at 1 for STOPPED, so slot 0
    // holds a placeholder. State 4 gives RUNNING, and 0 or anything from 8 up gives "?". A zeroed
    // SERVICE_STATUS therefore prints as "?".
    static const char* const names[] = {"?",       "STOPPED",          "START_PENDING", "STOP_PENDING",
                                        "RUNNING", "CONTINUE_PENDING", "PAUSE_PENDING", "PAUSED"};
    return state < 8 ? names[state] : "?";
}

const char* StartName(DWORD start) {
    // The order follows the SERVICE_*_START values from 0 (boot) to 4 (disabled), so the position
    // of a word is its meaning. Start type 2 gives "auto".
    static const char* const names[] = {"boot", "system", "auto", "demand", "disabled"};
    return start < 5 ? names[start] : "?";
}

const char* ConnectStateName(WTS_CONNECTSTATE_CLASS s) {
    // One name for each WTS_CONNECTSTATE_CLASS value, in the order of the enum. WTSInit is its
    // last value, 9, so the test below keeps the index within the ten entries.
    static const char* const names[] = {"Active", "Connected", "ConnectQuery", "Shadow", "Disconnected",
                                        "Idle",   "Listen",    "Reset",        "Down",   "Init"};
    return s <= WTSInit ? names[s] : "?";
}

// ---- boot, shutdown, programs ----------------------------------------------------------------------

int Boot(CToolContext& ctx, const CArgs& a) {
    // Stopping comes first, so `boot --stop` never reaches the steps below that would bring a
    // machine up only to end it.
    if (a.Has("--stop")) return StopHost(ctx);
    // On the command line the machine stays up in a host; a script boots it in its own process.
    if (ctx.m_useHost && ctx.m_scriptDepth == 0 && !ctx.IsBooted()) return StartHost(ctx);
    // A script's boot while a host runs: the machine is up there already, and its lines run there.
    if (ctx.m_useHost && !ctx.IsBooted())
        if (std::optional<int> rc = ForwardToHost(ctx, {"boot"})) return *rc;
    // Reached when the machine is already booted here, when no host is used, or when a script
    // found no host to forward to. No machine ends the command with 1, as in the other commands.
    core::CMachine* m = ctx.Machine();
    if (!m) return 1;
    size_t running = 0;
    // The comparison adds 1 for a running service and 0 for any other state, so services still
    // starting are not in the printed count.
    for (const auto& s : services::ListServices(*m)) running += s.status.dwCurrentState == SERVICE_RUNNING;
    ctx.Out() << "machine " << Narrow(m->Config().ComputerName()) << " booted, " << running
              << " service(s) running\n";
    return 0;
}

int Shutdown(CToolContext& ctx, const CArgs&) {
    // The test comes before anything else touches the machine, so shutting down a stopped machine
    // boots nothing and counts as success.
    if (!ctx.IsBooted()) {
        ctx.Out() << "machine is not running\n";
        return 0;
    }
    ctx.Shutdown();
    ctx.Out() << "machine shut down\n";
    return 0;
}

int ProgramAdd(CToolContext& ctx, const CArgs& a) {
    // Installs a program of the project: a module descriptor in the machine naming its image.
    std::u16string path = Wide(a[0]);
    // The length is tested first so that path[1] and path[2] exist, and since path[2] must be a
    // backslash, the search here has found one. C:\Tools\probe.exe has its last backslash at 8 and
    // passes. C:\probe.exe has it at 2 and is refused, as is a path that ends in a backslash.
    size_t slash = path.find_last_of(u'\\');
    if (path.size() < 4 || path[1] != u':' || path[2] != u'\\' || slash < 3 || slash + 1 == path.size())
        return Usage(ctx, "program add",
                     "'" + a[0] + "' is not a full Windows file path (C:\\folder\\name.exe)");
    if (!ctx.Machine()) return 1;
    std::u16string folder = path.substr(0, slash);
    // Creates the parent folders from the outside in, starting after "C:\". For C:\a\b the first
    // round makes C:\a, and the second finds no further backslash, makes the whole C:\a\b and
    // leaves. The results are not looked at because a folder that exists already also fails; a
    // folder that is really lacking shows up when the file is created.
    for (size_t pos = folder.find(u'\\', 3);; pos = folder.find(u'\\', pos + 1)) {
        CreateDirectoryW(folder.substr(0, pos).c_str(), nullptr);
        if (pos == std::u16string::npos) break;
    }
    // The descriptor is plain text with the host image path taken over as typed. CREATE_ALWAYS
    // below replaces an earlier descriptor, so adding a program again points it to the new image.
    std::string text = "KAVMODULE 1\n[Module]\nImage=" + a[1] + "\n";
    HANDLE f =
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return Failed(ctx, "program add " + a[0], GetLastError());
    DWORD written = 0;
    BOOL ok = WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    // The error code is taken before CloseHandle, which may set a last error of its own.
    DWORD rc = ok ? ERROR_SUCCESS : GetLastError();
    CloseHandle(f);
    if (rc != ERROR_SUCCESS) return Failed(ctx, "program add " + a[0], rc);
    ctx.Out() << "program " << a[0] << " installed\n";
    return 0;
}

// ---- services ---------------------------------------------------------------------------------------

struct ScHandle {
    // Closes its handle when it goes out of scope, on every return path. Pass it by reference, as
    // OpenScm does, because a copy would close the same handle a second time. Callers declare the
    // manager's handle before the service's, so the service handle is closed first.
    SC_HANDLE h = nullptr;
    ~ScHandle() {
        if (h) CloseServiceHandle(h);
    }
};

// Polls up to 3000 times with 10 ms between, so it gives up after about 30 seconds. False means
// either that the time ran out or that the query failed; callers that need to know which must ask
// for the state again.
bool WaitServiceState(SC_HANDLE h, DWORD state) {
    for (int i = 0; i < 3000; ++i) {
        SERVICE_STATUS s{};
        if (!QueryServiceStatus(h, &s)) return false;
        if (s.dwCurrentState == state) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Gets the machine before the first service call and leaves the open manager handle in `scm`,
// whose owner closes it. A refused OpenSCManagerW is reported here, so callers just return 1.
bool OpenScm(CToolContext& ctx, ScHandle& scm) {
    if (!ctx.Machine()) return false;
    scm.h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!scm.h) Failed(ctx, "service: OpenSCManager", GetLastError());
    return scm.h != nullptr;
}

int ServiceInstall(CToolContext& ctx, const CArgs& a) {
    // Each Has counts as 0 or 1, so the sum is the number of start modes given. None is fine and
    // means demand start; two or three are refused before the machine is touched.
    int modes = a.Has("--auto") + a.Has("--demand") + a.Has("--disabled");
    if (modes > 1) return Usage(ctx, "service install", "give one of --auto, --demand, --disabled");
    DWORD start = a.Has("--auto")       ? SERVICE_AUTO_START
                  : a.Has("--disabled") ? SERVICE_DISABLED
                                        : SERVICE_DEMAND_START;
    // An option with an empty text is treated like one not given. The call below then passes null,
    // which CreateServiceW takes as LocalSystem for the account and as no password.
    std::u16string account = Wide(a.Value("--account")), password = Wide(a.Value("--password"));
    std::u16string display = Wide(a.Value("--display", a[0])), description = Wide(a.Value("--description"));
    ScHandle scm;
    if (!OpenScm(ctx, scm)) return 1;
    ScHandle svc;
    svc.h = CreateServiceW(scm.h, Wide(a[0]).c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                           SERVICE_WIN32_OWN_PROCESS, start, SERVICE_ERROR_NORMAL, Wide(a[1]).c_str(),
                           nullptr, nullptr, nullptr, account.empty() ? nullptr : account.c_str(),
                           password.empty() ? nullptr : password.c_str());
    if (!svc.h) return Failed(ctx, "service install " + a[0], GetLastError());
    // The description is not a parameter of CreateServiceW, so it takes a second call on the new
    // handle. The service exists by this point, and a failure here is reported with its own
    // wording so that the two steps can be told apart.
    if (!description.empty()) {
        SERVICE_DESCRIPTIONW d{description.data()};
        if (!ChangeServiceConfig2W(svc.h, SERVICE_CONFIG_DESCRIPTION, &d))
            return Failed(ctx, "service install " + a[0] + ": description", GetLastError());
    }
    ctx.Out() << "service " << a[0] << " installed (" << StartName(start) << ")\n";
    return 0;
}

// Opens the named service and runs `verb` on it.
int OnService(CToolContext& ctx, const CArgs& a, const std::string& verb,
              const std::function<int(SC_HANDLE)>& act) {
    // `verb` only goes into the error text; the work is done by `act`. Both handles live in this
    // function, so `act` may use the one it gets until it returns but must neither keep nor close
    // it.
    ScHandle scm;
    if (!OpenScm(ctx, scm)) return 1;
    ScHandle svc;
    svc.h = OpenServiceW(scm.h, Wide(a[0]).c_str(), SERVICE_ALL_ACCESS);
    if (!svc.h) return Failed(ctx, "service " + verb + " " + a[0], GetLastError());
    return act(svc.h);
}

int PrintServiceState(CToolContext& ctx, const std::string& name, SC_HANDLE h) {
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(h, &status)) return Failed(ctx, "service query " + name, GetLastError());
    ctx.Out() << "service " << name << " " << StateName(status.dwCurrentState);
    // The exit code says something only once the service has stopped, and 0 is a normal end, so it
    // is printed just for a stopped service with a nonzero code. A stopped service is still a
    // successful query and returns 0.
    if (status.dwCurrentState == SERVICE_STOPPED && status.dwWin32ExitCode)
        ctx.Out() << " exit " << status.dwWin32ExitCode;
    ctx.Out() << "\n";
    return 0;
}

int ServiceStart(CToolContext& ctx, const CArgs& a) {
    return OnService(ctx, a, "start", [&](SC_HANDLE h) {
        std::vector<std::u16string> extra;
        for (size_t i = 1; i < a.size(); ++i) extra.push_back(Wide(a[i]));
        // The pointers are collected in a second pass, after `extra` has its final size. Taken
        // while it was still growing, they could point into strings that a reallocation had moved
        // away. Both vectors must outlive StartServiceW.
        std::vector<LPCWSTR> argv;
        for (auto& e : extra) argv.push_back(e.c_str());
        if (!StartServiceW(h, static_cast<DWORD>(argv.size()), argv.data()))
            return Failed(ctx, "service start " + a[0], GetLastError());
        // StartServiceW returns before the service is up, so the command waits for it. A service
        // that ends at once, or fails to start in time, comes through here, and its state is asked
        // for again so that the message can show how far it got and its exit code.
        if (!WaitServiceState(h, SERVICE_RUNNING)) {
            SERVICE_STATUS status{};
            QueryServiceStatus(h, &status);
            ctx.Err() << "service start " << a[0] << ": did not reach RUNNING ("
                      << StateName(status.dwCurrentState) << ", exit code "
                      << ErrorText(status.dwWin32ExitCode) << ")\n";
            return 1;
        }
        return PrintServiceState(ctx, a[0], h);
    });
}

// Shared body of stop, pause and continue: sends the control, then waits for `target`, because
// ControlService may return while the service is still in a pending state. The status it fills in
// is not printed; PrintServiceState asks again after the wait.
int ServiceControl(CToolContext& ctx, const CArgs& a, const std::string& verb, DWORD control, DWORD target) {
    return OnService(ctx, a, verb, [&](SC_HANDLE h) {
        SERVICE_STATUS status{};
        if (!ControlService(h, control, &status))
            return Failed(ctx, "service " + verb + " " + a[0], GetLastError());
        if (!WaitServiceState(h, target)) {
            ctx.Err() << "service " << verb << " " << a[0] << ": did not reach " << StateName(target) << "\n";
            return 1;
        }
        return PrintServiceState(ctx, a[0], h);
    });
}

int ServiceStop(CToolContext& ctx, const CArgs& a) {
    return ServiceControl(ctx, a, "stop", SERVICE_CONTROL_STOP, SERVICE_STOPPED);
}
int ServicePause(CToolContext& ctx, const CArgs& a) {
    return ServiceControl(ctx, a, "pause", SERVICE_CONTROL_PAUSE, SERVICE_PAUSED);
}
int ServiceContinue(CToolContext& ctx, const CArgs& a) {
    return ServiceControl(ctx, a, "continue", SERVICE_CONTROL_CONTINUE, SERVICE_RUNNING);
}

int ServiceDelete(CToolContext& ctx, const CArgs& a) {
    return OnService(ctx, a, "delete", [&](SC_HANDLE h) {
        // The deletion is only a mark: the service goes away once its last handle is closed. The
        // handle held here closes when OnService returns, so another open handle is what can delay
        // the removal.
        if (!DeleteService(h)) return Failed(ctx, "service delete " + a[0], GetLastError());
        ctx.Out() << "service " << a[0] << " marked for deletion\n";
        return 0;
    });
}

int ServiceQuery(CToolContext& ctx, const CArgs& a) {
    return OnService(ctx, a, "query", [&](SC_HANDLE h) { return PrintServiceState(ctx, a[0], h); });
}

int ServicesList(CToolContext& ctx, const CArgs&) {
    core::CMachine* m = ctx.Machine();
    if (!m) return 1;
    auto& out = ctx.Out();
    out << Column("NAME", 24) << Column("STATE", 16) << Column("START", 10) << Column("PID", 8)
        << "ACCOUNT\n";
    // Reads the list straight from the machine rather than through a service manager handle, so a
    // single failed open cannot stop the listing. Unknown state or start values appear as "?".
    for (const auto& s : services::ListServices(*m))
        out << Column(Narrow(s.name), 24) << Column(StateName(s.status.dwCurrentState), 16)
            << Column(StartName(s.startType), 10) << Column(std::to_string(s.status.dwProcessId), 8)
            << Narrow(s.account) << "\n";
    return 0;
}

// ---- users, logon, logoff -----------------------------------------------------------------------------

// A user name as typed; false with the reason Windows would refuse it.
bool CheckUserName(CToolContext& ctx, const std::string& verb, const std::string& name) {
    std::u16string wide = Wide(name);
    size_t slash = wide.find(u'\\');
    // Only the part after the first backslash is checked: CORP\alice is tested as alice. The
    // message still shows the name as typed. The function needs no machine, so callers run it
    // first and return 2 for a bad name without booting anything.
    if (slash != std::u16string::npos) wide = wide.substr(slash + 1);
    if (const char* why = security::AccountNameProblem(wide)) {
        ctx.Err() << verb << ": '" << name << "' is not a valid user name: " << why << "\n";
        return false;
    }
    return true;
}

int UserAdd(CToolContext& ctx, const CArgs& a) {
    if (!CheckUserName(ctx, "user add", a[0])) return 2;
    if (!ctx.Machine()) return 1;
    bool admin = a.Has("--admin");
    // USER_INFO_1 takes writable string pointers, so the texts are held in local variables that
    // must stay alive and unchanged until NetUserAdd returns.
    std::u16string name = Wide(a[0]), password = Wide(a[1]);
    USER_INFO_1 info{};
    info.usri1_name = name.data();
    info.usri1_password = password.data();
    // The administrator choice travels in the privilege field alone; no group call follows here.
    // The normal account flag set next matters to `user list`, which enumerates with
    // FILTER_NORMAL_ACCOUNT.
    info.usri1_priv = admin ? USER_PRIV_ADMIN : USER_PRIV_USER;
    info.usri1_flags = UF_SCRIPT | UF_NORMAL_ACCOUNT;
    NET_API_STATUS rc = NetUserAdd(nullptr, 1, reinterpret_cast<LPBYTE>(&info), nullptr);
    if (rc != NERR_Success) return Failed(ctx, "user add " + a[0], rc);
    ctx.Out() << "user " << a[0] << " created" << (admin ? " (administrator)" : "") << "\n";
    return 0;
}

// Owns one buffer handed out by a Net* call and frees it on every return path. Pass &p to one call
// only, since a second call would overwrite the pointer and the first buffer would never be freed.
struct NetBuffer {
    LPBYTE p = nullptr;
    ~NetBuffer() {
        if (p) NetApiBufferFree(p);
    }
};

std::string UserGroups(const std::u16string& user) {
    NetBuffer buf;
    DWORD read = 0, total = 0;
    // A failed lookup gives an empty text, so in `user list` one user's groups column stays blank
    // and the rest of the list goes on. Otherwise the names are joined with commas and no blanks,
    // as in "Administrators,Users".
    if (NetUserGetLocalGroups(nullptr, user.c_str(), 0, 0, &buf.p, MAX_PREFERRED_LENGTH, &read, &total) !=
        NERR_Success)
        return "";
    std::string out;
    const auto* groups = reinterpret_cast<const LOCALGROUP_USERS_INFO_0*>(buf.p);
    for (DWORD i = 0; i < read; ++i) out += (i ? "," : "") + Narrow(groups[i].lgrui0_name);
    return out;
}

int UserList(CToolContext& ctx, const CArgs&) {
    if (!ctx.Machine()) return 1;
    NetBuffer buf;
    DWORD read = 0, total = 0;
    // MAX_PREFERRED_LENGTH asks for the whole list in one buffer, so no resume handle is needed.
    // Level 1 is what makes the entries USER_INFO_1; the level and the cast below must change
    // together.
    NET_API_STATUS rc =
        NetUserEnum(nullptr, 1, FILTER_NORMAL_ACCOUNT, &buf.p, MAX_PREFERRED_LENGTH, &read, &total, nullptr);
    if (rc != NERR_Success) return Failed(ctx, "user list", rc);
    auto& out = ctx.Out();
    out << Column("NAME", 20) << Column("STATE", 10) << "GROUPS\n";
    const auto* users = reinterpret_cast<const USER_INFO_1*>(buf.p);
    for (DWORD i = 0; i < read; ++i)
        out << Column(Narrow(users[i].usri1_name), 20)
            << Column(users[i].usri1_flags & UF_ACCOUNTDISABLE ? "disabled" : "enabled", 10)
            << UserGroups(users[i].usri1_name) << "\n";
    return 0;
}

int UserDelete(CToolContext& ctx, const CArgs& a) {
    if (!ctx.Machine()) return 1;
    NET_API_STATUS rc = NetUserDel(nullptr, Wide(a[0]).c_str());
    if (rc != NERR_Success) return Failed(ctx, "user delete " + a[0], rc);
    ctx.Out() << "user " << a[0] << " deleted\n";
    return 0;
}

int UserPassword(CToolContext& ctx, const CArgs& a) {
    if (!ctx.Machine()) return 1;
    std::u16string password = Wide(a[1]);
    // Level 1003 carries the password alone, so the account's other settings stay as they are. No
    // old password is asked for.
    USER_INFO_1003 info{password.data()};
    NET_API_STATUS rc =
        NetUserSetInfo(nullptr, Wide(a[0]).c_str(), 1003, reinterpret_cast<LPBYTE>(&info), nullptr);
    if (rc != NERR_Success) return Failed(ctx, "user password " + a[0], rc);
    ctx.Out() << "password of " << a[0] << " set\n";
    return 0;
}

int UserGroup(CToolContext& ctx, const CArgs& a, bool join) {
    if (!ctx.Machine()) return 1;
    std::u16string member = Wide(a[0]);
    // Level 3 names the member by its account name instead of its SID, and the last argument of
    // the calls is the number of entries, here one. Both directions use the same structure, so
    // only the call and the wording depend on `join`.
    LOCALGROUP_MEMBERS_INFO_3 info{member.data()};
    auto buf = reinterpret_cast<LPBYTE>(&info);
    NET_API_STATUS rc = join ? NetLocalGroupAddMembers(nullptr, Wide(a[1]).c_str(), 3, buf, 1)
                             : NetLocalGroupDelMembers(nullptr, Wide(a[1]).c_str(), 3, buf, 1);
    std::string what = std::string("user ") + (join ? "join " : "leave ") + a[0] + " " + a[1];
    if (rc != NERR_Success) return Failed(ctx, what, rc);
    ctx.Out() << "user " << a[0] << (join ? " added to " : " removed from ") << a[1] << "\n";
    return 0;
}

int UserJoin(CToolContext& ctx, const CArgs& a) {
    return UserGroup(ctx, a, true);
}
int UserLeave(CToolContext& ctx, const CArgs& a) {
    return UserGroup(ctx, a, false);
}

int Logon(CToolContext& ctx, const CArgs& a) {
    // The usage checks come before the machine is fetched, so a mistyped command does not boot it.
    if (a.Has("--remote") && a.Has("--ica")) return Usage(ctx, "logon", "give --remote or --ica, not both");
    if (!CheckUserName(ctx, "logon", a[0])) return 2;
    core::CMachine* m = ctx.Machine();
    if (!m) return 1;
    logon::LogonRequest r;
    std::u16string name = Wide(a[0]);
    // Splits CORP\alice at the first backslash into domain CORP and user alice. Without a
    // backslash the domain stays empty and the whole word is the user.
    size_t slash = name.find(u'\\');
    if (slash != std::u16string::npos) {
        r.domain = name.substr(0, slash);
        name = name.substr(slash + 1);
    }
    r.user = name;
    // Trust depends on whether a password word was given, not on its content. `logon alice` is
    // trusted, while an empty quoted word still counts as a password and is sent to be checked.
    r.trusted = a.size() < 2;
    if (a.size() > 1) r.password = Wide(a[1]);
    if (a.Has("--remote") || a.Has("--ica")) {
        r.remote = true;
        // The two options exclude each other by now, so the one present picks both the protocol
        // and the place the client name is read from. With neither, the request stays a console
        // logon.
        r.remoteProtocol = a.Has("--ica") ? WTS_PROTOCOL_TYPE_ICA : WTS_PROTOCOL_TYPE_RDP;
        r.clientName = Wide(a.Value(a.Has("--ica") ? "--ica" : "--remote"));
    }
    // A session started for one published application names it as its initial program.
    if (a.Has("--program")) r.initialProgram = Wide(a.Value("--program"));
    DWORD session = 0;
    DWORD rc = logon::Logon(*m, r, &session);
    if (rc != ERROR_SUCCESS) return Failed(ctx, "logon " + a[0], rc);
    ctx.Out() << "user " << a[0] << " logged on in session " << session
              << (r.remote ? " (remote)" : " (console)") << "\n";
    return 0;
}

// A session by id or by user name. Digits only are an id, which must fit a session id.
DWORD ResolveSession(core::CMachine& m, const std::string& which, DWORD* session) {
    // A user whose name is digits only cannot be reached by the bare name, because 123 is always
    // read as an id. PC\123 holds other characters, takes the path below and is looked up as the
    // user 123.
    if (!which.empty() &&
        std::all_of(which.begin(), which.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        unsigned long long id = 0;
        // 0xFFFFFFFE is the highest id let through, because 0xFFFFFFFF is what Windows uses to
        // mean the current session or none. The id is not looked up here, so a number with no
        // session behind it fails in the call that uses it.
        if (!core::ParseUnsignedNumber(which, 0xFFFFFFFEull, id)) return ERROR_NO_SUCH_LOGON_SESSION;
        *session = static_cast<DWORD>(id);
        return ERROR_SUCCESS;
    }
    // The domain part is cut off and plays no part in the search, so CORP\alice and alice find the
    // same session.
    std::u16string user = Wide(which);
    size_t slash = user.find(u'\\');
    if (slash != std::u16string::npos) user = user.substr(slash + 1);
    return logon::FindUserSession(m, user, session);
}

// "USER|SESSION" as typed: a session id too large for one is bad usage, not a missing session.
bool CheckSessionArg(CToolContext& ctx, const std::string& verb, const std::string& which) {
    // Must use the same digit test and the same limit as ResolveSession, otherwise a word accepted
    // here could be read differently there. 4294967294 passes and 4294967295 is refused. An empty
    // word is not a number and goes to the user name check.
    bool digits = !which.empty() &&
                  std::all_of(which.begin(), which.end(), [](char c) { return c >= '0' && c <= '9'; });
    unsigned long long id = 0;
    if (digits && !core::ParseUnsignedNumber(which, 0xFFFFFFFEull, id)) {
        ctx.Err() << verb << ": session id " << which << " is out of range (0 to 4294967294)\n";
        return false;
    }
    return digits || CheckUserName(ctx, verb, which);
}

int Logoff(CToolContext& ctx, const CArgs& a) {
    if (!CheckSessionArg(ctx, "logoff", a[0])) return 2;
    core::CMachine* m = ctx.Machine();
    if (!m) return 1;
    DWORD session = 0;
    DWORD rc = ResolveSession(*m, a[0], &session);
    // Runs only when the session was resolved, and its result replaces rc, so one test below
    // reports a failure of either step.
    if (rc == ERROR_SUCCESS) rc = logon::Logoff(*m, session);
    if (rc != ERROR_SUCCESS) return Failed(ctx, "logoff " + a[0], rc);
    ctx.Out() << "session " << session << " logged off\n";
    return 0;
}

// ---- running as the user ----------------------------------------------------------------------------------

// Runs `act` on the user's shell thread (the user's token), after the checks every runas verb shares.
int AsUser(CToolContext& ctx, const std::string& who, const std::function<int()>& act) {
    // Order of the steps: check the word, get the machine, find the session, ask for its token,
    // find its shell. Any of them can end the command, and only then does `act` run. Bad usage
    // gives 2, the other failures 1 or what Failed returns.
    if (!CheckSessionArg(ctx, "runas", who)) return 2;
    core::CMachine* m = ctx.Machine();
    if (!m) return 1;
    DWORD session = 0;
    DWORD rc = ResolveSession(*m, who, &session);
    // The token itself is not used further down; asking for it makes a session that has none fail
    // here with the proper error code instead of later, inside `act`.
    std::shared_ptr<core::KObject> token;
    if (rc == ERROR_SUCCESS) rc = logon::SessionToken(*m, session, token);
    if (rc != ERROR_SUCCESS) return Failed(ctx, "runas " + who, rc);
    std::shared_ptr<core::KProcess> shell;
    // The shell's process id comes from the session list and is turned into the process object.
    // The shared pointer keeps that object alive while `act` runs, even if the shell ends
    // meanwhile.
    for (const auto& s : logon::ListSessions(*m))
        if (s.id == session) shell = m->FindProcess(s.shellProcessId);
    if (!shell)
        return Failed(ctx, "runas " + who + ": the session has no shell", ERROR_NO_SUCH_LOGON_SESSION);
    // From here until the function returns, this thread acts as one in the shell process, which is
    // what gives the calls in `act` the user's rights. `act` must do its file work, and read
    // GetLastError, before it returns. Threads it starts need a scope of their own, as in
    // RunAsRead.
    core::CThreadScope asUser(shell);
    return act();
}

int RunAsMkdir(CToolContext& ctx, const CArgs& a) {
    // In all these handlers a[0] is the user or session and the verb's own words start at a[1],
    // because RunAs takes the verb out before calling.
    return AsUser(ctx, a[0], [&] {
        if (!CreateDirectoryW(Wide(a[1]).c_str(), nullptr))
            return Failed(ctx, "runas mkdir " + a[1], GetLastError());
        return 0;
    });
}

// Lists the folder's names, one a line, as the user's programs see them.
int RunAsDir(CToolContext& ctx, const CArgs& a) {
    return AsUser(ctx, a[0], [&] {
        WIN32_FIND_DATAW data{};
        HANDLE find = FindFirstFileW((Wide(a[1]) + u"\\*").c_str(), &data);
        if (find == INVALID_HANDLE_VALUE) return Failed(ctx, "runas dir " + a[1], GetLastError());
        // FindFirstFileW has already delivered the first entry, so the name is handled before the
        // next one is asked for. The entries for the folder itself and its parent are left out, so
        // an empty folder prints nothing.
        do {
            const std::u16string name = data.cFileName;
            if (name != u"." && name != u"..") ctx.Out() << Narrow(name) << "\n";
        } while (FindNextFileW(find, &data));
        FindClose(find);
        return 0;
    });
}

int RunAsCopy(CToolContext& ctx, const CArgs& a) {
    return AsUser(ctx, a[0], [&] {
        // FALSE means an existing target is overwritten, unlike in RunAsRename, where an existing
        // target makes the call fail.
        if (!CopyFileW(Wide(a[1]).c_str(), Wide(a[2]).c_str(), FALSE))
            return Failed(ctx, "runas copy " + a[1], GetLastError());
        return 0;
    });
}

int RunAsDel(CToolContext& ctx, const CArgs& a) {
    return AsUser(ctx, a[0], [&] {
        if (!DeleteFileW(Wide(a[1]).c_str())) return Failed(ctx, "runas del " + a[1], GetLastError());
        return 0;
    });
}

int RunAsWrite(CToolContext& ctx, const CArgs& a) {
    return AsUser(ctx, a[0], [&] {
        // The words from the third on are joined with single blanks and closed with a newline, so
        // `write PATH a b` stores "a b" and a line end. CREATE_ALWAYS drops what the file held
        // before.
        std::string text = Join(a.pos, 2) + "\n";
        HANDLE f = CreateFileW(Wide(a[1]).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (f == INVALID_HANDLE_VALUE) return Failed(ctx, "runas write " + a[1], GetLastError());
        DWORD written = 0;
        BOOL ok = WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        // Saved before CloseHandle can replace the last error.
        DWORD rc = ok ? ERROR_SUCCESS : GetLastError();
        CloseHandle(f);
        return rc == ERROR_SUCCESS ? 0 : Failed(ctx, "runas write " + a[1], rc);
    });
}

int RunAsType(CToolContext& ctx, const CArgs& a) {
    return AsUser(ctx, a[0], [&] {
        HANDLE f = CreateFileW(Wide(a[1]).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                               nullptr);
        if (f == INVALID_HANDLE_VALUE) return Failed(ctx, "runas type " + a[1], GetLastError());
        // The file goes out in pieces of at most 4096 bytes, written by count rather than as a C
        // string, so zero bytes pass through and nothing is converted. A read that succeeds with 0
        // bytes marks the end of the file.
        char buf[4096];
        DWORD n = 0;
        while (ReadFile(f, buf, sizeof(buf), &n, nullptr) && n) ctx.Out().write(buf, n);
        CloseHandle(f);
        return 0;
    });
}

int RunAsRename(CToolContext& ctx, const CArgs& a) {
    return AsUser(ctx, a[0], [&] {
        // With no flags the move neither replaces an existing target nor falls back to copying
        // onto another volume; both come back as errors.
        if (!MoveFileExW(Wide(a[1]).c_str(), Wide(a[2]).c_str(), 0))
            return Failed(ctx, "runas ren " + a[1], GetLastError());
        return 0;
    });
}

// A file of the given size whose bytes name it (its lines repeat the path), so a copy that
// lost or shifted bytes is told apart from the original.
int RunAsMake(CToolContext& ctx, const CArgs& a) {
    // Parsed before AsUser, so a bad size is reported as bad usage whatever the session. The limit
    // of 1 << 32 does not fit in a DWORD, which is why the size and the progress count are 64 bits
    // wide.
    unsigned long long size = 0;
    if (!core::ParseUnsignedNumber(a[2], 1ull << 32, size))
        return Usage(ctx, "runas make", "'" + a[2] + "' is not a size in bytes (0 to 4294967296)");
    return AsUser(ctx, a[0], [&] {
        HANDLE f = CreateFileW(Wide(a[1]).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                               nullptr);
        if (f == INVALID_HANDLE_VALUE) return Failed(ctx, "runas make " + a[1], GetLastError());
        std::string chunk;
        // Adds whole numbered lines until the chunk holds at least 65536 bytes, so it usually ends
        // a little above that. For C:\a.bin the first line is "C:\a.bin 0" with its newline, 11
        // bytes.
        for (unsigned line = 0; chunk.size() < 65536; ++line) chunk += a[1] + " " + std::to_string(line) + "\n";
        DWORD rc = ERROR_SUCCESS;
        // Writes the same chunk again and again and cuts the last one to fit. With a chunk of
        // 65540 bytes and a size of 100000, it writes 65540 and then 34460. Size 0 skips the loop
        // and leaves an empty file; the first failed write ends it.
        for (unsigned long long done = 0; done < size && rc == ERROR_SUCCESS;) {
            DWORD n = static_cast<DWORD>(std::min<unsigned long long>(chunk.size(), size - done)), written = 0;
            if (!WriteFile(f, chunk.data(), n, &written, nullptr)) rc = GetLastError();
            done += written;
        }
        CloseHandle(f);
        return rc == ERROR_SUCCESS ? 0 : Failed(ctx, "runas make " + a[1], rc);
    });
}

// FNV-1a, 64 bits: what `runas read` prints of a file's bytes, for comparing with a host copy.
struct Fnv64 {
    // This start value is the FNV offset basis and also the result for an empty file. The state
    // carries over between calls, so feeding a file in several buffers gives the same sum as
    // feeding it at once.
    unsigned long long h = 14695981039346656037ull;
    void Add(const char* p, size_t n) {
        // FNV-1a mixes the byte in first and multiplies second. The cast keeps bytes of 0x80 and
        // above from being sign-extended into the upper bits, and the multiplication is meant to
        // wrap at 64 bits.
        for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 1099511628211ull;
    }
};

// Opens the file from READERS threads of the session at once and reads each open to its end:
// the first opens of a stub all wait for the one fill, and each must see the whole file.
int RunAsRead(CToolContext& ctx, const CArgs& a) {
    unsigned long long readers = 1;
    if (a.size() > 2 && !core::ParseUnsignedNumber(a[2], 64, readers))
        return Usage(ctx, "runas read", "'" + a[2] + "' is not a number of readers (1 to 64)");
    // The parser accepts 0, which is taken as one reader here, so outcomes[0] exists further down.
    if (readers == 0) readers = 1;
    return AsUser(ctx, a[0], [&] {
        struct Outcome {
            DWORD rc = ERROR_SUCCESS;
            unsigned long long size = 0, sum = 0;
        };
        // Sized before any thread starts and never resized after, so each reader can hold a
        // reference to its own slot. No lock is needed: the slots are separate and are read only
        // after all threads have been joined.
        std::vector<Outcome> outcomes(readers);
        // AsUser set the process for the calling thread only. The shared pointer lets each reader
        // enter the same process, and so read with the same rights.
        auto process = std::static_pointer_cast<core::KProcess>(core::CurrentProcess()->shared_from_this());
        std::atomic<unsigned long long> ready{0};
        std::vector<std::thread> threads;
        for (unsigned long long i = 0; i < readers; ++i)
            threads.emplace_back([&, i] {
                core::CThreadScope scope(process);
                // Every reader is up before any opens, so the opens meet at the stub.
                ++ready;
                while (ready.load() < readers) std::this_thread::yield();
                Outcome& o = outcomes[i];
                HANDLE f = CreateFileW(Wide(a[1]).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                       nullptr);
                if (f == INVALID_HANDLE_VALUE) {
                    // The last error belongs to the thread, so it has to be saved by the reader
                    // itself. The main thread could not ask for it after the join.
                    o.rc = GetLastError();
                    return;
                }
                Fnv64 sum;
                // Each reader has its own 64 KB buffer, on the heap so as not to load the thread's
                // stack. Size and sum grow with each piece read, so the file is never held in
                // memory as a whole.
                std::vector<char> buf(65536);
                DWORD n = 0;
                while (ReadFile(f, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr) && n) {
                    sum.Add(buf.data(), n);
                    o.size += n;
                }
                o.sum = sum.h;
                CloseHandle(f);
            });
        for (auto& t : threads) t.join();
        // Every outcome is compared with the first in error code, size and sum. If all failed
        // alike, that is reported as one ordinary failure; if only some failed, the readers
        // disagree and each gets its own line.
        bool agree = true;
        for (const auto& o : outcomes)
            agree = agree && o.rc == outcomes[0].rc && o.size == outcomes[0].size && o.sum == outcomes[0].sum;
        if (agree && outcomes[0].rc != ERROR_SUCCESS) return Failed(ctx, "runas read " + a[1], outcomes[0].rc);
        // Sixteen hex digits, with leading zeros kept, and the closing zero byte.
        char sum[17];
        // Agreeing readers share one line, so the loop leaves after the first. Otherwise each
        // outcome is printed, a message goes to the error stream and the command returns 1.
        for (size_t i = 0; i < outcomes.size(); ++i) {
            if (agree && i > 0) break;
            std::snprintf(sum, sizeof sum, "%016llx", outcomes[i].sum);
            ctx.Out() << "read " << a[1] << ": ";
            if (outcomes[i].rc != ERROR_SUCCESS)
                ctx.Out() << "error " << ErrorText(outcomes[i].rc);
            else
                ctx.Out() << outcomes[i].size << " bytes, fnv1a64 " << sum;
            if (agree && readers > 1) ctx.Out() << " (" << readers << " readers agree)";
            ctx.Out() << "\n";
        }
        if (!agree) ctx.Err() << "runas read " << a[1] << ": the readers saw different contents\n";
        return agree ? 0 : 1;
    });
}

int RunAsProgram(CToolContext& ctx, const CArgs& a) {
    return AsUser(ctx, a[0], [&] {
        std::u16string line;
        // Words are quoted only where a blank or nothing would split them otherwise: a program
        // that reads its raw command line sees what an operator would have typed.
        for (size_t i = 1; i < a.size(); ++i) {
            // The words C:\Tools\view.exe and C:\My Files\a.txt give the line C:\Tools\view.exe
            // "C:\My Files\a.txt". An empty word becomes a pair of quotes, without which it would
            // vanish from the line.
            const std::u16string word = Wide(a[i]);
            const bool quote = word.empty() || word.find_first_of(u" \t") != std::u16string::npos;
            line += (i > 1 ? u" " : u"") + (quote ? u"\"" + word + u"\"" : word);
        }
        PROCESS_INFORMATION pi{};
        STARTUPINFOW si{sizeof(si)};
        // With no application name given, the first word of the line names the program. The line
        // is passed through data() because CreateProcessW wants a buffer it may write to.
        if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
            return Failed(ctx, "runas " + a[1], GetLastError());
        // Waits with no time limit, since the exit code is known only after the program ends. That
        // code becomes the result of the command, so a script can test it.
        WaitForSingleObject(pi.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(pi.hProcess, &code);
        CloseHandle(pi.hProcess);
        return static_cast<int>(code);
    });
}

// Adds an explicit grant of MASK (decimal or 0x hex) for the SID to the path's access list, as
// the user may on what the user owns.
int RunAsGrant(CToolContext& ctx, const CArgs& a) {
    char* end = nullptr;
    // Base 0 reads the base from the prefix: 0x1F is 31, 31 is decimal, and a leading zero means
    // octal, so 010 is 8. `end` must stop at the closing zero, which refuses 31x; the empty word
    // needs its own test because there `end` is at the closing zero too.
    const unsigned long mask = std::strtoul(a[3].c_str(), &end, 0);
    if (a[3].empty() || *end) return Usage(ctx, "runas grant", "'" + a[3] + "' is not an access mask");
    return AsUser(ctx, a[0], [&] {
        const std::u16string path = Wide(a[1]);
        PSID sid = nullptr;
        if (!ConvertStringSidToSidW(Wide(a[2]).c_str(), &sid)) return Failed(ctx, "runas grant " + a[2], GetLastError());
        // `old` points into the descriptor `sd`, so it is not freed on its own and `sd` must stay
        // until the new list has been built. `merged` is a separate block with its own LocalFree.
        PACL old = nullptr, merged = nullptr;
        PSECURITY_DESCRIPTOR sd = nullptr;
        DWORD rc = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                         &old, nullptr, &sd);
        if (rc == ERROR_SUCCESS) {
            EXPLICIT_ACCESS_W entry{};
            entry.grfAccessPermissions = static_cast<DWORD>(mask);
            // GRANT_ACCESS adds the rights to those the SID already has, where SET_ACCESS would
            // replace them. With no inheritance the entry counts for this path only and is not
            // passed on to files below it.
            entry.grfAccessMode = GRANT_ACCESS;
            entry.grfInheritance = NO_INHERITANCE;
            entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
            entry.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sid);
            // Builds a new list from the old entries and this one; the file changes only in the
            // next step. The last call names the DACL alone, so owner and group stay as they are.
            rc = SetEntriesInAclW(1, &entry, old, &merged);
        }
        if (rc == ERROR_SUCCESS)
            rc = SetNamedSecurityInfoW(const_cast<LPWSTR>(path.c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                       nullptr, nullptr, merged, nullptr);
        // Reached after success and after failure of any of the three steps, so the pointers are
        // tested: those whose step never ran are still null.
        if (merged) LocalFree(merged);
        if (sd) LocalFree(sd);
        LocalFree(sid);
        return rc == ERROR_SUCCESS ? 0 : Failed(ctx, "runas grant " + a[1], rc);
    });
}

// Prints the path's explicit entries, one a line: mode (grant, deny, ...), the trustee's SID and the mask.
int RunAsAcl(CToolContext& ctx, const CArgs& a) {
    return AsUser(ctx, a[0], [&] {
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR sd = nullptr;
        DWORD rc = GetNamedSecurityInfoW(Wide(a[1]).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                         nullptr, &dacl, nullptr, &sd);
        if (rc != ERROR_SUCCESS) return Failed(ctx, "runas acl " + a[1], rc);
        ULONG count = 0;
        PEXPLICIT_ACCESS_W entries = nullptr;
        // Takes the entries out of the list as trustee, mode and mask. `dacl` lies inside `sd`, so
        // `sd` is freed only at the end. If this call fails, the loop's own condition keeps it
        // from running.
        rc = GetExplicitEntriesFromAclW(dacl, &count, &entries);
        for (ULONG i = 0; rc == ERROR_SUCCESS && i < count; ++i) {
            // Indexed by the ACCESS_MODE value, from NOT_USED_ACCESS at 0 to SET_AUDIT_FAILURE at
            // 6; a deny entry has 3.
            static const char* const kModes[] = {"not-used", "grant", "set", "deny", "revoke", "audit-success",
                                                 "audit-failure"};
            const DWORD mode = static_cast<DWORD>(entries[i].grfAccessMode);
            // Stays "?" when the trustee is given in another form than a SID or the SID cannot be
            // turned into text, so the line still shows mode and mask. The text is freed in the
            // same round because each entry gets a new one.
            std::string trustee = "?";
            LPWSTR text = nullptr;
            if (entries[i].Trustee.TrusteeForm == TRUSTEE_IS_SID &&
                ConvertSidToStringSidW(reinterpret_cast<PSID>(entries[i].Trustee.ptstrName), &text)) {
                trustee = Narrow(text);
                LocalFree(text);
            }
            char mask[16];
            // The mask has 32 bits, so the longest text is "0x" with eight digits and fits easily.
            // 2032127 prints as 0x1f01ff, a form that `runas grant` takes as its MASK.
            std::snprintf(mask, sizeof(mask), "0x%lx", static_cast<unsigned long>(entries[i].grfAccessPermissions));
            ctx.Out() << (mode < 7 ? kModes[mode] : "?") << " " << trustee << " " << mask << "\n";
        }
        if (entries) LocalFree(entries);
        LocalFree(sd);
        return rc == ERROR_SUCCESS ? 0 : Failed(ctx, "runas acl " + a[1], rc);
    });
}

// Runs the tool's own `reg` command on the user's shell thread, so every key is opened and
// changed with the user's token, as the user's programs would.
int RunAsReg(CToolContext& ctx, const CArgs& a) {
    return AsUser(ctx, a[0], [&] {
        // Puts "reg" in front of the words after the user: {alice, VERB, KEY} becomes {reg, VERB,
        // KEY}. RunCommand is called inside AsUser, while this thread still counts as the shell's.
        std::vector<std::string> words = {"reg"};
        words.insert(words.end(), a.pos.begin() + 1, a.pos.end());
        return RunCommand(ctx, words);
    });
}

// `runas USER VERB ...`: the file verbs are words of their own, anything else names a program.
int RunAs(CToolContext& ctx, const CArgs& a) {
    // Word limits count only what follows the verb, and SIZE_MAX stands for no upper limit.
    // `usage` is appended to the error text, so it must be kept in step with the limits.
    struct FileVerb {
        const char* name;
        size_t minWords, maxWords;  // after the verb
        const char* usage;
        int (*run)(CToolContext&, const CArgs&);
    };
    static const FileVerb kVerbs[] = {{"write", 2, SIZE_MAX, "write PATH TEXT...", RunAsWrite},
                                      {"type", 1, 1, "type PATH", RunAsType},
                                      {"mkdir", 1, 1, "mkdir PATH", RunAsMkdir},
                                      {"dir", 1, 1, "dir PATH", RunAsDir},
                                      {"copy", 2, 2, "copy PATH NEWPATH", RunAsCopy},
                                      {"del", 1, 1, "del PATH", RunAsDel},
                                      {"grant", 3, 3, "grant PATH SID MASK", RunAsGrant},
                                      {"acl", 1, 1, "acl PATH", RunAsAcl},
                                      {"ren", 2, 2, "ren PATH NEWPATH", RunAsRename},
                                      {"make", 2, 2, "make PATH BYTES", RunAsMake},
                                      {"read", 1, 2, "read PATH [READERS]", RunAsRead},
                                      {"reg", 1, SIZE_MAX, "reg VERB ARGS... (as kavmachine reg)", RunAsReg}};
    // The match is exact and minds case. A verb always wins over a program of the same name, which
    // then has to be given with its path or extension.
    for (const auto& v : kVerbs) {
        if (a[1] != v.name) continue;
        // Leaves out the user and the verb, so at least two words must be present here. For
        // {alice, type, P, X} the count is 2 with a maximum of 1, and a[2 + 1] is X, the first
        // word too many, which the message quotes.
        size_t words = a.size() - 2;
        if (words < v.minWords || words > v.maxWords)
            return Usage(ctx, std::string("runas ") + v.name,
                         std::string(words < v.minWords ? "missing arguments"
                                                        : "unexpected argument '" + a[2 + v.maxWords] + "'") +
                             "\nusage: kavmachine runas USER|SESSION " + v.usage);
        // Builds the words the handlers expect by dropping the verb: {alice, copy, A, B} becomes
        // {alice, A, B}.
        CArgs rest;
        rest.pos.push_back(a[0]);
        rest.pos.insert(rest.pos.end(), a.pos.begin() + 2, a.pos.end());
        return v.run(ctx, rest);
    }
    return RunAsProgram(ctx, a);
}

// ---- listings --------------------------------------------------------------------------------------------

int Sessions(CToolContext& ctx, const CArgs&) {
    core::CMachine* m = ctx.Machine();
    if (!m) return 1;
    auto& out = ctx.Out();
    out << Column("ID", 4) << Column("STATION", 12) << Column("STATE", 14) << Column("USER", 20)
        << Column("CLIENT", 14) << "PROFILE\n";
    for (const auto& s : logon::ListSessions(*m)) {
        // A session with nobody logged on gets an empty cell instead of a lone backslash. The
        // profile path is likewise shown only while the profile is loaded.
        std::string user = s.user.empty() ? "" : Narrow(s.domain) + "\\" + Narrow(s.user);
        out << Column(std::to_string(s.id), 4) << Column(Narrow(s.winStation), 12)
            << Column(ConnectStateName(s.state), 14) << Column(user, 20) << Column(Narrow(s.clientName), 14)
            << (s.profileLoaded ? Narrow(s.profilePath) : "") << "\n";
    }
    return 0;
}

int Processes(CToolContext& ctx, const CArgs&) {
    if (!ctx.Machine()) return 1;
    PWTS_PROCESS_INFOW info = nullptr;
    DWORD count = 0;
    if (!WTSEnumerateProcessesW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &info, &count))
        return Failed(ctx, "ps: WTSEnumerateProcesses", GetLastError());
    auto& out = ctx.Out();
    out << Column("PID", 8) << Column("SESSION", 9) << Column("IMAGE", 24) << "USER\n";
    for (DWORD i = 0; i < count; ++i) {
        std::string user;
        // A process may come without a user SID, and a SID may belong to no known account. Both
        // leave the user column empty and keep the row.
        if (info[i].pUserSid) {
            WCHAR name[256], domain[256];
            // Set anew for each process, because LookupAccountSidW overwrites the sizes with the
            // lengths it found and the next, longer name would then be refused.
            DWORD n = 256, d = 256;
            SID_NAME_USE use;
            if (LookupAccountSidW(nullptr, info[i].pUserSid, name, &n, domain, &d, &use))
                user = Narrow(domain) + "\\" + Narrow(name);
        }
        out << Column(std::to_string(info[i].ProcessId), 8) << Column(std::to_string(info[i].SessionId), 9)
            << Column(Narrow(info[i].pProcessName), 24) << user << "\n";
    }
    // The array and the names it points to belong to one WTS allocation, so this single call comes
    // after the last row has been printed.
    WTSFreeMemory(info);
    return 0;
}

// The defaults let every record through, and each option narrows one field. Event id 0 is a valid
// id, so `anyId` says whether the id counts; type uses -1 for the same reason, as EVENTLOG_SUCCESS
// is 0.
struct EventFilter {
    std::u16string source;  // empty: any; compared ignoring case
    bool anyId = true;
    DWORD id = 0;
    int type = -1;  // an EVENTLOG_*_TYPE, or -1 for any
    LONGLONG since = 0;
};

struct TypeWord {
    const char* word;
    WORD type;
};
// The accepted words of --type, in lower case because the typed word is lowered before the
// comparison. A new word also belongs in the error text of ParseEventFilter and in the option's
// help.
const TypeWord kTypeWords[] = {{"error", EVENTLOG_ERROR_TYPE},
                               {"warning", EVENTLOG_WARNING_TYPE},
                               {"information", EVENTLOG_INFORMATION_TYPE},
                               {"success", EVENTLOG_SUCCESS},
                               {"audit-success", EVENTLOG_AUDIT_SUCCESS},
                               {"audit-failure", EVENTLOG_AUDIT_FAILURE}};

std::string Lower(std::string s) {
    // Changes A to Z only and leaves other bytes alone, so the result does not depend on the
    // locale and UTF-8 text stays intact.
    for (auto& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return s;
}

// "YYYY-MM-DDTHH:MM:SSZ" or a date alone, UTC, as FILETIME; false for anything else.
bool ParseTime(const std::string& text, LONGLONG& out) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    char tail = 0;
    // The last %c catches the character after the seconds, which must be Z. The lengths settle
    // what sscanf lets pass: 2026-1-31 reads three fields but has 9 characters, and anything after
    // the Z makes the text longer than 20.
    int fields = std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &sec, &tail);
    bool dateOnly = fields == 3 && text.size() == 10;
    if (!dateOnly && (fields != 7 || tail != 'Z' || text.size() != 20)) return false;
    using namespace std::chrono;
    year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // FILETIME starts in 1601, so earlier years are refused. ymd.ok() knows the month lengths and
    // turns down 2026-02-30. The tests for negative values are needed because %2d also reads a
    // sign.
    if (y < 1601 || !ymd.ok() || h < 0 || h > 23 || mi < 0 || mi > 59 || sec < 0 || sec > 59) return false;
    // The reverse of TimeText. 2026-01-31T08:00:00Z is 1769846400 Unix seconds and comes out as
    // 134143200000000000 ticks. A date alone has its time fields at 0 and means midnight UTC.
    LONGLONG unixSeconds =
        duration_cast<seconds>(sys_days{ymd}.time_since_epoch()).count() + h * 3600 + mi * 60 + sec;
    out = unixSeconds * 10000000LL + 116444736000000000LL;
    return true;
}

bool ParseEventFilter(CToolContext& ctx, const CArgs& a, EventFilter& f) {
    // Prints its own usage message for each bad option and returns false, so the caller only has
    // to return 2. `f` may be partly filled by then and must not be used.
    if (a.size() && a.Has("--source")) {
        Usage(ctx, "events", "give the source once: as SOURCE or as --source");
        return false;
    }
    f.source = Wide(a.size() ? a[0] : a.Value("--source"));
    if (a.Has("--id")) {
        unsigned long long id = 0;
        if (!core::ParseUnsignedNumber(a.Value("--id"), 0xFFFFFFFF, id)) {
            Usage(ctx, "events", "--id wants an event id (0 to 4294967295), not '" + a.Value("--id") + "'");
            return false;
        }
        f.anyId = false;
        f.id = static_cast<DWORD>(id);
    }
    if (a.Has("--type")) {
        // f.type is still -1 here, so if no word matches it stays negative, and the test after the
        // loop can tell an unknown word from success, whose value is 0.
        for (const auto& t : kTypeWords)
            if (Lower(a.Value("--type")) == t.word) f.type = t.type;
        if (f.type < 0) {
            Usage(ctx, "events",
                  "--type wants error, warning, information, success, audit-success or audit-failure, not '" +
                      a.Value("--type") + "'");
            return false;
        }
    }
    // The word boot passes without being parsed and leaves `since` at 0. Events handles it by
    // record number instead of by time.
    if (a.Has("--since") && a.Value("--since") != "boot" && !ParseTime(a.Value("--since"), f.since)) {
        Usage(ctx, "events",
              "--since wants boot or a UTC time as 2026-01-31T08:00:00Z, not '" + a.Value("--since") + "'");
        return false;
    }
    return true;
}

bool Wanted(const EventFilter& f, const eventlog::EventRecord& r) {
    // All conditions must hold together. The time limit is inclusive, so a record written exactly
    // at `since` is listed.
    return (f.source.empty() || core::EqualNoCase(f.source, r.source)) && (f.anyId || r.eventId == f.id) &&
           (f.type < 0 || r.type == f.type) && r.timeWritten >= f.since;
}

void PrintMessage(CToolContext& ctx, const std::u16string& log, const eventlog::EventRecord& r) {
    std::u16string text;
    // A record whose text cannot be built still gets a line of its own, so one source without
    // messages does not end the listing.
    if (eventlog::FormatEventMessage(log, r, text) != ERROR_SUCCESS) {
        // As the event viewer says it: the record is kept, only its text is missing.
        ctx.Out() << "    The description for event " << r.eventId << " from source " << Narrow(r.source)
                  << " cannot be found: the source's message file has no text for it.\n";
        return;
    }
    // Indented under its record, line by line.
    std::string body = Narrow(text);
    // Messages may end their lines with CR and LF. Without the CR, the search for the newline is
    // enough to split them.
    std::erase(body, '\r');
    // For "a", newline, "b" it prints two lines and stops when `start` reaches 4, past the size of
    // 3. Because `start` may equal the size, an empty text still prints one indented line, and a
    // closing newline gives a blank one.
    for (size_t start = 0; start <= body.size();) {
        size_t end = body.find('\n', start);
        if (end == std::string::npos) end = body.size();
        ctx.Out() << "    " << body.substr(start, end - start) << "\n";
        start = end + 1;
    }
}

int Events(CToolContext& ctx, const CArgs& a) {
    EventFilter filter;
    if (!ParseEventFilter(ctx, a, filter)) return 2;
    std::vector<std::u16string> logs = {u"Application", u"System"};
    if (a.Has("--log")) {
        std::u16string log = Wide(a.Value("--log"));
        // The name is compared ignoring case but then taken from the table, so `--log system` is
        // read and printed as System.
        auto it = std::find_if(logs.begin(), logs.end(),
                               [&](const std::u16string& l) { return core::EqualNoCase(l, log); });
        if (it == logs.end())
            return Usage(ctx, "events", "--log wants Application or System, not '" + a.Value("--log") + "'");
        logs = {*it};
    }
    core::CMachine* m = ctx.Machine();
    if (!m) return 1;
    struct Listed {
        std::u16string log;
        eventlog::EventRecord record;
    };
    std::vector<Listed> listed;
    for (const auto& log : logs) {
        std::vector<eventlog::EventRecord> records;
        size_t skipped = 0;
        DWORD rc = eventlog::ReadEventLog(*m, log, records, &skipped);
        if (rc != ERROR_SUCCESS) return Failed(ctx, "events: the " + Narrow(log) + " log", rc);
        // Damaged records are reported on the error stream and do not change the result, so the
        // listing itself stays clean for a script that reads it.
        if (skipped)
            ctx.Err() << "events: " << skipped << " damaged record(s) skipped in the " << Narrow(log)
                      << " log\n";
        // Record numbers count within one log, so the border is worked out for each log. With 120
        // records before the boot, the listing starts at 121. By number, the result does not
        // depend on how the clock was set.
        DWORD first = a.Value("--since") == "boot" ? eventlog::RecordsBeforeBoot(*m, log) + 1 : 1;
        for (auto& r : records)
            if (r.recordNumber >= first && Wanted(filter, r)) listed.push_back({log, std::move(r)});
    }
    // Merges the logs by time. The sort is stable, so records with the same time keep the order
    // they were read in, with Application before System.
    std::stable_sort(listed.begin(), listed.end(), [](const Listed& x, const Listed& y) {
        return x.record.timeWritten < y.record.timeWritten;
    });
    for (const auto& [log, r] : listed) {
        ctx.Out() << Narrow(log) << " #" << r.recordNumber << " " << TimeText(r.timeWritten) << " "
                  << eventlog::EventTypeName(r.type) << " " << Narrow(r.source) << " " << r.eventId << ":";
        // The strings are the values the source logged, each in quotes, so they stay visible even
        // when the message text cannot be found. Binary data is shown by its size only.
        for (const auto& s : r.strings) ctx.Out() << " \"" << Narrow(s) << "\"";
        if (!r.data.empty()) ctx.Out() << " [" << r.data.size() << " bytes]";
        if (!r.userSid.empty()) ctx.Out() << " user " << Narrow(r.userSid);
        ctx.Out() << "\n";
        PrintMessage(ctx, log, r);
    }
    return 0;
}

int TerminalService(CToolContext& ctx, bool up) {
    if (!ctx.Machine()) return 1;
    // Sets the state on the machine directly rather than through the service manager. The two
    // verbs of terminal-service differ only in `up`.
    logon::SetTerminalServiceRunning(*ctx.Machine(), up);
    return 0;
}

}  // namespace

// Each entry gives the verb, its words, its options, a note, an example and the handler, in that
// order. An empty verb means that the command takes its words directly.
KAV_TOOL_COMMAND(boot, {"boot",
                        "boot the machine (automatic services start); on the command line it stays up",
                        {{"",
                          "",
                          {{"--stop", "", "shut the machine down and end its host"}},
                          "on the command line a background host keeps the machine booted and later "
                          "commands run in it (so service changes last) until boot --stop or "
                          "shutdown; in a script the machine boots in the script's process",
                          "boot",
                          Boot}}});
KAV_TOOL_COMMAND(shutdown, {"shutdown",
                            "log every session off, stop the services, shut the machine down",
                            {{"", "", {}, "", "shutdown", Shutdown}}});
KAV_TOOL_COMMAND(program, {"program",
                           "install a program of the project in the machine",
                           {{"add",
                             "WINDOWS_PATH HOST_IMAGE",
                             {},
                             "writes a module descriptor naming the host image",
                             "program add C:\\Tools\\probe.exe /opt/kav/libprobe.so",
                             ProgramAdd}}});
// The handlers read a[0], and install also a[1], without counting the words themselves, so the
// words declared here and the indexes used there must be changed together.
KAV_TOOL_COMMAND(
    service, {"service",
              "install and drive a service",
              {{"install",
                "NAME IMAGE_PATH",
                {{"--auto", "", "start at boot"},
                 {"--demand", "", "start on request (the default)"},
                 {"--disabled", "", "never start"},
                 {"--account", "ACCOUNT", "run as this account (LocalSystem when not given)"},
                 {"--password", "PASSWORD", "the account's password"},
                 {"--display", "TEXT", "display name"},
                 {"--description", "TEXT", "description"}},
                "",
                "service install KavTestSvc C:\\Tools\\testsvc.exe --auto",
                ServiceInstall},
               {"start",
                "NAME [ARGS...]",
                {},
                "start and wait until it runs",
                "service start KavTestSvc",
                ServiceStart,
                true},
               {"stop", "NAME", {}, "stop and wait until stopped", "service stop KavTestSvc", ServiceStop},
               {"pause", "NAME", {}, "", "service pause KavTestSvc", ServicePause},
               {"continue", "NAME", {}, "", "service continue KavTestSvc", ServiceContinue},
               {"delete",
                "NAME",
                {},
                "delete when its last handle closes",
                "service delete KavTestSvc",
                ServiceDelete},
               {"query", "NAME", {}, "print the state", "service query KavTestSvc", ServiceQuery}}});
KAV_TOOL_COMMAND(services, {"services",
                            "list the services with their states",
                            {{"", "", {}, "", "services", ServicesList}}});
// join and leave have separate small handlers because an entry names one function and UserGroup
// needs to be told the direction.
KAV_TOOL_COMMAND(
    user,
    {"user",
     "manage local users",
     {{"add",
       "NAME PASSWORD",
       {{"--admin", "", "also a member of Administrators"}},
       "create a local user (a member of Users)",
       "user add alice Secret1 --admin",
       UserAdd},
      {"list", "", {}, "list the local users with their groups", "user list", UserList},
      {"delete", "NAME", {}, "delete a local user (the profile stays)", "user delete alice", UserDelete},
      {"password", "NAME PASSWORD", {}, "set a new password", "user password alice N3w-secret", UserPassword},
      {"join", "NAME GROUP", {}, "add the user to a local group", "user join alice Administrators", UserJoin},
      {"leave",
       "NAME GROUP",
       {},
       "remove the user from a local group",
       "user leave alice Administrators",
       UserLeave}}});
// The brackets around PASSWORD match the handler, which takes a missing second word as a trusted
// logon.
KAV_TOOL_COMMAND(logon, {"logon",
                         "log a user on at the console or in a remote session",
                         {{"",
                           "[DOMAIN\\]USER [PASSWORD]",
                           {{"--remote", "CLIENT", "a remote desktop session from CLIENT"},
                            {"--ica", "CLIENT", "an ICA session from CLIENT"},
                            {"--program", "COMMAND", "the initial program of a published application"}},
                           "without PASSWORD the logon is trusted (no password check)",
                           "logon alice Secret1 --remote LAPTOP7",
                           Logon}}});
KAV_TOOL_COMMAND(logoff,
                 {"logoff", "log a session off", {{"", "USER|SESSION", {}, "", "logoff alice", Logoff}}});
// The list of commands in this text repeats the table in RunAs, so a verb added there has to be
// added here as well. Anything not in that table is started as a program.
KAV_TOOL_COMMAND(runas,
                 {"runas",
                  "run a file command or a program as the logged-on user in the session",
                  {{"",
                    "USER|SESSION COMMAND...",
                    {},
                    "COMMAND: write PATH TEXT... | type PATH | mkdir PATH | dir PATH (its names) | "
                    "copy PATH NEWPATH | del PATH | ren PATH NEWPATH | "
                    "make PATH BYTES (a file of that size) | read PATH [READERS] (size and FNV-1a 64 of the "
                    "bytes, READERS opening at once) | grant PATH SID MASK | acl PATH | reg VERB ARGS... | "
                    "PROGRAM [ARGS...]",
                    "runas alice write C:\\Users\\alice\\note.txt hello",
                    RunAs,
                    true}}});
KAV_TOOL_COMMAND(sessions, {"sessions", "list the sessions", {{"", "", {}, "", "sessions", Sessions}}});
KAV_TOOL_COMMAND(ps, {"ps",
                      "list the processes with their sessions and users",
                      {{"", "", {}, "", "ps", Processes}}});
// The source can be given as a plain word or with --source, but not both ways at once. The options
// can be combined, and a record must then meet all of them.
KAV_TOOL_COMMAND(
    events, {"events",
             "list the event logs (Application and System) with each event's message text",
             {{"",
               "[SOURCE]",
               {{"--source", "SOURCE", "only this source (case does not matter)"},
                {"--id", "ID", "only this event id"},
                {"--type", "TYPE", "error, warning, information, success, audit-success, audit-failure"},
                {"--since", "boot|TIME", "only events since this boot or a UTC time (2026-01-31T08:00:00Z)"},
                {"--log", "LOG", "only the Application or the System log"}},
               "",
               "events --log System --type error --since boot",
               Events}}});
KAV_TOOL_COMMAND(terminal_service,
                 {"terminal-service",
                  "bring the terminal service up or take it down",
                  {{"up",
                    "",
                    {},
                    "",
                    "terminal-service up",
                    [](CToolContext& c, const CArgs&) { return TerminalService(c, true); }},
                   {"down", "", {}, "", "terminal-service down", [](CToolContext& c, const CArgs&) {
                        return TerminalService(c, false);
                    }}}});

}  // namespace kav::tool
