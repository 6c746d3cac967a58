// Machine commands: boot and shut down, programs and services, users, logon and logoff of
// console or remote sessions, running commands as a logged-on user, and listings of
// sessions, processes and the event log.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <thread>

#include "core/core.h"
#include "eventlog/eventlog.h"
#include "files/files.h"
#include "logon/logon.h"
#include "security/accounts.h"
#include "security/security.h"
#include "services/services.h"
#include "tool.h"

namespace kav::tool {
namespace {

std::string ErrorText(DWORD code) {
    WCHAR buf[512];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                             buf, 512, nullptr);
    std::string text = n ? Narrow(std::u16string(buf, n)) : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return std::to_string(code) + (text.empty() ? "" : " (" + text + ")");
}

int Failed(CToolContext& ctx, const std::string& what, DWORD code) {
    ctx.Err() << what << ": error " << ErrorText(code) << "\n";
    return 1;
}

std::string Join(const std::vector<std::string>& words, size_t from) {
    std::string out;
    for (size_t i = from; i < words.size(); ++i) out += (i > from ? " " : "") + words[i];
    return out;
}

std::string TimeText(LONGLONG fileTime) {
    time_t seconds = static_cast<time_t>((fileTime - 116444736000000000LL) / 10000000LL);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char buf[32];
    std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

const char* StateName(DWORD state) {
    static const char* const names[] = {"?",       "STOPPED",          "START_PENDING", "STOP_PENDING",
                                        "RUNNING", "CONTINUE_PENDING", "PAUSE_PENDING", "PAUSED"};
    return state < 8 ? names[state] : "?";
}

const char* StartName(DWORD start) {
    static const char* const names[] = {"boot", "system", "auto", "demand", "disabled"};
    return start < 5 ? names[start] : "?";
}

const char* ConnectStateName(WTS_CONNECTSTATE_CLASS s) {
    static const char* const names[] = {"Active", "Connected", "ConnectQuery", "Shadow", "Disconnected",
                                        "Idle",   "Listen",    "Reset",        "Down",   "Init"};
    return s <= WTSInit ? names[s] : "?";
}

// ---- boot, shutdown, programs ----------------------------------------------------------------------

int Boot(CToolContext& ctx, const std::vector<std::string>&) {
    core::CMachine* m = ctx.Machine();
    if (!m) return 1;
    size_t running = 0;
    for (const auto& s : services::ListServices(*m)) running += s.status.dwCurrentState == SERVICE_RUNNING;
    ctx.Out() << "machine " << Narrow(m->Config().ComputerName()) << " booted, " << running
              << " service(s) running\n";
    return 0;
}

int Shutdown(CToolContext& ctx, const std::vector<std::string>&) {
    if (!ctx.IsBooted()) {
        ctx.Out() << "machine is not running\n";
        return 0;
    }
    ctx.Shutdown();
    ctx.Out() << "machine shut down\n";
    return 0;
}

int Program(CToolContext& ctx, const std::vector<std::string>& args) {
    // Installs a program of the project: a module descriptor in the machine naming its image.
    if (args.size() != 3 || args[0] != "add") {
        ctx.Err() << "usage: program add WINDOWS_PATH HOST_IMAGE\n";
        return 2;
    }
    if (!ctx.Machine()) return 1;
    std::u16string path = Wide(args[1]);
    std::u16string folder = path.substr(0, path.find_last_of(u'\\'));
    for (size_t pos = folder.find(u'\\', 3);; pos = folder.find(u'\\', pos + 1)) {
        CreateDirectoryW(folder.substr(0, pos).c_str(), nullptr);
        if (pos == std::u16string::npos) break;
    }
    std::string text = "KAVMODULE 1\n[Module]\nImage=" + args[2] + "\n";
    HANDLE f =
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return Failed(ctx, "program add " + args[1], GetLastError());
    DWORD written = 0;
    BOOL ok = WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(f);
    if (!ok) return Failed(ctx, "program add " + args[1], GetLastError());
    ctx.Out() << "program " << args[1] << " installed\n";
    return 0;
}

// ---- services ---------------------------------------------------------------------------------------

struct ScHandle {
    SC_HANDLE h = nullptr;
    ~ScHandle() {
        if (h) CloseServiceHandle(h);
    }
};

bool WaitServiceState(SC_HANDLE h, DWORD state) {
    for (int i = 0; i < 3000; ++i) {
        SERVICE_STATUS s{};
        if (!QueryServiceStatus(h, &s)) return false;
        if (s.dwCurrentState == state) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

int ServiceInstall(CToolContext& ctx, ScHandle& scm, const std::vector<std::string>& args) {
    if (args.size() < 3) {
        ctx.Err() << "usage: service install NAME IMAGE_PATH [--auto|--demand|--disabled] [--account A] "
                     "[--password P] [--display D] [--description D]\n";
        return 2;
    }
    DWORD start = SERVICE_DEMAND_START;
    std::u16string account, password, display = Wide(args[1]), description;
    for (size_t i = 3; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto next = [&]() { return i + 1 < args.size() ? Wide(args[++i]) : u""; };
        if (a == "--auto")
            start = SERVICE_AUTO_START;
        else if (a == "--demand")
            start = SERVICE_DEMAND_START;
        else if (a == "--disabled")
            start = SERVICE_DISABLED;
        else if (a == "--account")
            account = next();
        else if (a == "--password")
            password = next();
        else if (a == "--display")
            display = next();
        else if (a == "--description")
            description = next();
        else {
            ctx.Err() << "service install: unknown option " << a << "\n";
            return 2;
        }
    }
    ScHandle svc;
    svc.h = CreateServiceW(scm.h, Wide(args[1]).c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                           SERVICE_WIN32_OWN_PROCESS, start, SERVICE_ERROR_NORMAL, Wide(args[2]).c_str(),
                           nullptr, nullptr, nullptr, account.empty() ? nullptr : account.c_str(),
                           password.empty() ? nullptr : password.c_str());
    if (!svc.h) return Failed(ctx, "CreateService " + args[1], GetLastError());
    if (!description.empty()) {
        SERVICE_DESCRIPTIONW d{description.data()};
        ChangeServiceConfig2W(svc.h, SERVICE_CONFIG_DESCRIPTION, &d);
    }
    ctx.Out() << "service " << args[1] << " installed (" << StartName(start) << ")\n";
    return 0;
}

int ServiceCommand(CToolContext& ctx, const std::vector<std::string>& args) {
    if (args.size() < 2) {
        ctx.Err() << "usage: service install|start|stop|pause|continue|delete|query NAME ...\n";
        return 2;
    }
    if (!ctx.Machine()) return 1;
    ScHandle scm;
    scm.h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!scm.h) return Failed(ctx, "OpenSCManager", GetLastError());
    const std::string& verb = args[0];
    if (verb == "install") return ServiceInstall(ctx, scm, args);
    ScHandle svc;
    svc.h = OpenServiceW(scm.h, Wide(args[1]).c_str(), SERVICE_ALL_ACCESS);
    if (!svc.h) return Failed(ctx, "OpenService " + args[1], GetLastError());
    SERVICE_STATUS status{};
    if (verb == "start") {
        std::vector<std::u16string> extra;
        for (size_t i = 2; i < args.size(); ++i) extra.push_back(Wide(args[i]));
        std::vector<LPCWSTR> argv;
        for (auto& e : extra) argv.push_back(e.c_str());
        if (!StartServiceW(svc.h, static_cast<DWORD>(argv.size()), argv.data()))
            return Failed(ctx, "StartService " + args[1], GetLastError());
        if (!WaitServiceState(svc.h, SERVICE_RUNNING)) {
            QueryServiceStatus(svc.h, &status);
            ctx.Err() << "service " << args[1] << " did not reach RUNNING ("
                      << StateName(status.dwCurrentState) << ", exit code " << status.dwWin32ExitCode
                      << ")\n";
            return 1;
        }
    } else if (verb == "stop" || verb == "pause" || verb == "continue") {
        DWORD control = verb == "stop"    ? SERVICE_CONTROL_STOP
                        : verb == "pause" ? SERVICE_CONTROL_PAUSE
                                          : SERVICE_CONTROL_CONTINUE;
        DWORD target = verb == "stop" ? SERVICE_STOPPED : verb == "pause" ? SERVICE_PAUSED : SERVICE_RUNNING;
        if (!ControlService(svc.h, control, &status))
            return Failed(ctx, "ControlService " + args[1], GetLastError());
        if (!WaitServiceState(svc.h, target)) {
            ctx.Err() << "service " << args[1] << " did not reach " << StateName(target) << "\n";
            return 1;
        }
    } else if (verb == "delete") {
        if (!DeleteService(svc.h)) return Failed(ctx, "DeleteService " + args[1], GetLastError());
        ctx.Out() << "service " << args[1] << " marked for deletion\n";
        return 0;
    } else if (verb != "query") {
        ctx.Err() << "service: unknown verb " << verb << "\n";
        return 2;
    }
    QueryServiceStatus(svc.h, &status);
    ctx.Out() << "service " << args[1] << " " << StateName(status.dwCurrentState);
    if (status.dwCurrentState == SERVICE_STOPPED && status.dwWin32ExitCode)
        ctx.Out() << " exit " << status.dwWin32ExitCode;
    ctx.Out() << "\n";
    return 0;
}

int ServicesList(CToolContext& ctx, const std::vector<std::string>&) {
    core::CMachine* m = ctx.Machine();
    if (!m) return 1;
    auto& out = ctx.Out();
    out << std::left << std::setw(24) << "NAME" << std::setw(16) << "STATE" << std::setw(10) << "START"
        << std::setw(8) << "PID"
        << "ACCOUNT\n";
    for (const auto& s : services::ListServices(*m))
        out << std::setw(24) << Narrow(s.name) << std::setw(16) << StateName(s.status.dwCurrentState)
            << std::setw(10) << StartName(s.startType) << std::setw(8) << s.status.dwProcessId
            << Narrow(s.account) << "\n";
    return 0;
}

// ---- users, logon, logoff -----------------------------------------------------------------------------

int User(CToolContext& ctx, const std::vector<std::string>& args) {
    if (args.size() < 3 || args[0] != "add") {
        ctx.Err() << "usage: user add NAME PASSWORD [--admin]\n";
        return 2;
    }
    core::CMachine* m = ctx.Machine();
    if (!m) return 1;
    bool admin = args.size() > 3 && args[3] == "--admin";
    DWORD rc = security::CreateLocalAccount(*m, Wide(args[1]), Wide(args[2]), admin);
    if (rc != ERROR_SUCCESS) return Failed(ctx, "user add " + args[1], rc);
    ctx.Out() << "user " << args[1] << " created" << (admin ? " (administrator)" : "") << "\n";
    return 0;
}

int Logon(CToolContext& ctx, const std::vector<std::string>& args) {
    if (args.empty()) {
        ctx.Err() << "usage: logon [DOMAIN\\]USER [PASSWORD] [--remote CLIENT | --ica CLIENT]\n";
        return 2;
    }
    core::CMachine* m = ctx.Machine();
    if (!m) return 1;
    logon::LogonRequest r;
    std::u16string name = Wide(args[0]);
    size_t slash = name.find(u'\\');
    if (slash != std::u16string::npos) {
        r.domain = name.substr(0, slash);
        name = name.substr(slash + 1);
    }
    r.user = name;
    r.trusted = true;
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--remote" || args[i] == "--ica") {
            r.remote = true;
            r.remoteProtocol = args[i] == "--ica" ? WTS_PROTOCOL_TYPE_ICA : WTS_PROTOCOL_TYPE_RDP;
            if (i + 1 < args.size()) r.clientName = Wide(args[++i]);
        } else {
            r.password = Wide(args[i]);
            r.trusted = false;
        }
    }
    DWORD session = 0;
    DWORD rc = logon::Logon(*m, r, &session);
    if (rc != ERROR_SUCCESS) return Failed(ctx, "logon " + args[0], rc);
    ctx.Out() << "user " << args[0] << " logged on in session " << session
              << (r.remote ? " (remote)" : " (console)") << "\n";
    return 0;
}

// A session by id or by user name.
DWORD ResolveSession(core::CMachine& m, const std::string& which, DWORD* session) {
    if (!which.empty() && std::all_of(which.begin(), which.end(), ::isdigit)) {
        *session = static_cast<DWORD>(std::stoul(which));
        return ERROR_SUCCESS;
    }
    std::u16string user = Wide(which);
    size_t slash = user.find(u'\\');
    if (slash != std::u16string::npos) user = user.substr(slash + 1);
    return logon::FindUserSession(m, user, session);
}

int Logoff(CToolContext& ctx, const std::vector<std::string>& args) {
    if (args.size() != 1) {
        ctx.Err() << "usage: logoff USER|SESSION\n";
        return 2;
    }
    core::CMachine* m = ctx.Machine();
    if (!m) return 1;
    DWORD session = 0;
    DWORD rc = ResolveSession(*m, args[0], &session);
    if (rc == ERROR_SUCCESS) rc = logon::Logoff(*m, session);
    if (rc != ERROR_SUCCESS) return Failed(ctx, "logoff " + args[0], rc);
    ctx.Out() << "session " << session << " logged off\n";
    return 0;
}

// ---- running as the user ----------------------------------------------------------------------------------

int FileVerb(CToolContext& ctx, const std::vector<std::string>& args) {
    const std::string& verb = args[1];
    std::u16string path = args.size() > 2 ? Wide(args[2]) : u"";
    if (verb == "mkdir") {
        if (!CreateDirectoryW(path.c_str(), nullptr)) return Failed(ctx, "mkdir " + args[2], GetLastError());
        return 0;
    }
    if (verb == "del") {
        if (!DeleteFileW(path.c_str())) return Failed(ctx, "del " + args[2], GetLastError());
        return 0;
    }
    if (verb == "write") {
        std::string text = Join(args, 3) + "\n";
        HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                               nullptr);
        if (f == INVALID_HANDLE_VALUE) return Failed(ctx, "write " + args[2], GetLastError());
        DWORD written = 0;
        BOOL ok = WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        DWORD rc = ok ? ERROR_SUCCESS : GetLastError();
        CloseHandle(f);
        return rc == ERROR_SUCCESS ? 0 : Failed(ctx, "write " + args[2], rc);
    }
    // type
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return Failed(ctx, "type " + args[2], GetLastError());
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(f, buf, sizeof(buf), &n, nullptr) && n) ctx.Out().write(buf, n);
    CloseHandle(f);
    return 0;
}

int RunAs(CToolContext& ctx, const std::vector<std::string>& args) {
    if (args.size() < 2) {
        ctx.Err() << "usage: runas USER|SESSION write PATH TEXT... | type PATH | mkdir PATH | del PATH | "
                     "PROGRAM [ARGS...]\n";
        return 2;
    }
    core::CMachine* m = ctx.Machine();
    if (!m) return 1;
    DWORD session = 0;
    DWORD rc = ResolveSession(*m, args[0], &session);
    std::shared_ptr<core::KObject> token;
    if (rc == ERROR_SUCCESS) rc = logon::SessionToken(*m, session, token);
    if (rc != ERROR_SUCCESS) return Failed(ctx, "runas " + args[0], rc);
    std::shared_ptr<core::KProcess> shell;
    for (const auto& s : logon::ListSessions(*m))
        if (s.id == session) shell = m->FindProcess(s.shellProcessId);
    if (!shell) return Failed(ctx, "runas " + args[0], ERROR_NO_SUCH_LOGON_SESSION);

    // File verbs run in the user's shell, with the user's token; programs start from it.
    core::CThreadScope asUser(shell);
    static const char* const kVerbs[] = {"write", "type", "mkdir", "del"};
    if (std::find(std::begin(kVerbs), std::end(kVerbs), args[1]) != std::end(kVerbs)) {
        if (args.size() < 3) return 2;
        return FileVerb(ctx, args);
    }
    std::u16string line;
    for (size_t i = 1; i < args.size(); ++i) line += (i > 1 ? u" \"" : u"\"") + Wide(args[i]) + u"\"";
    PROCESS_INFORMATION pi{};
    STARTUPINFOW si{sizeof(si)};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return Failed(ctx, "runas " + args[1], GetLastError());
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    return static_cast<int>(code);
}

// ---- listings --------------------------------------------------------------------------------------------

int Sessions(CToolContext& ctx, const std::vector<std::string>&) {
    core::CMachine* m = ctx.Machine();
    if (!m) return 1;
    auto& out = ctx.Out();
    out << std::left << std::setw(4) << "ID" << std::setw(12) << "STATION" << std::setw(14) << "STATE"
        << std::setw(20) << "USER" << std::setw(14) << "CLIENT"
        << "PROFILE\n";
    for (const auto& s : logon::ListSessions(*m)) {
        std::string user = s.user.empty() ? "" : Narrow(s.domain) + "\\" + Narrow(s.user);
        out << std::setw(4) << s.id << std::setw(12) << Narrow(s.winStation) << std::setw(14)
            << ConnectStateName(s.state) << std::setw(20) << user << std::setw(14) << Narrow(s.clientName)
            << (s.profileLoaded ? Narrow(s.profilePath) : "") << "\n";
    }
    return 0;
}

int Processes(CToolContext& ctx, const std::vector<std::string>&) {
    if (!ctx.Machine()) return 1;
    PWTS_PROCESS_INFOW info = nullptr;
    DWORD count = 0;
    if (!WTSEnumerateProcessesW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &info, &count))
        return Failed(ctx, "WTSEnumerateProcesses", GetLastError());
    auto& out = ctx.Out();
    out << std::left << std::setw(8) << "PID" << std::setw(9) << "SESSION" << std::setw(24) << "IMAGE"
        << "USER\n";
    for (DWORD i = 0; i < count; ++i) {
        std::string user;
        if (info[i].pUserSid) {
            WCHAR name[256], domain[256];
            DWORD n = 256, d = 256;
            SID_NAME_USE use;
            if (LookupAccountSidW(nullptr, info[i].pUserSid, name, &n, domain, &d, &use))
                user = Narrow(domain) + "\\" + Narrow(name);
        }
        out << std::setw(8) << info[i].ProcessId << std::setw(9) << info[i].SessionId << std::setw(24)
            << Narrow(info[i].pProcessName) << user << "\n";
    }
    WTSFreeMemory(info);
    return 0;
}

int Events(CToolContext& ctx, const std::vector<std::string>& args) {
    core::CMachine* m = ctx.Machine();
    if (!m) return 1;
    std::vector<eventlog::EventRecord> records;
    size_t skipped = 0;
    DWORD rc = eventlog::ReadEventLog(*m, u"Application", records, &skipped);
    if (rc != ERROR_SUCCESS) return Failed(ctx, "events", rc);
    std::u16string source = args.empty() ? u"" : Wide(args[0]);
    for (const auto& r : records) {
        if (!source.empty() && r.source != source) continue;
        ctx.Out() << "#" << r.recordNumber << " " << TimeText(r.timeWritten) << " "
                  << eventlog::EventTypeName(r.type) << " " << Narrow(r.source) << " " << r.eventId << ":";
        for (const auto& s : r.strings) ctx.Out() << " \"" << Narrow(s) << "\"";
        if (!r.data.empty()) ctx.Out() << " [" << r.data.size() << " bytes]";
        if (!r.userSid.empty()) ctx.Out() << " user " << Narrow(r.userSid);
        ctx.Out() << "\n";
    }
    if (skipped) ctx.Err() << "events: " << skipped << " damaged record(s) skipped\n";
    return 0;
}

int TerminalService(CToolContext& ctx, const std::vector<std::string>& args) {
    if (args.size() != 1 || (args[0] != "up" && args[0] != "down")) {
        ctx.Err() << "usage: terminal-service up|down\n";
        return 2;
    }
    if (!ctx.Machine()) return 1;
    logon::SetTerminalServiceRunning(*ctx.Machine(), args[0] == "up");
    return 0;
}

}  // namespace

KAV_TOOL_COMMAND(boot, "boot", "boot", "boot the machine (automatic services start)", Boot);
KAV_TOOL_COMMAND(shutdown, "shutdown", "shutdown",
                 "log every session off, stop the services, shut the machine down", Shutdown);
KAV_TOOL_COMMAND(program, "program", "program add WINDOWS_PATH HOST_IMAGE",
                 "install a program of the project in the machine", Program);
KAV_TOOL_COMMAND(service, "service", "service install|start|stop|pause|continue|delete|query NAME ...",
                 "install and drive a service", ServiceCommand);
KAV_TOOL_COMMAND(services, "services", "services", "list the services with their states", ServicesList);
KAV_TOOL_COMMAND(user, "user", "user add NAME PASSWORD [--admin]", "create a local user", User);
KAV_TOOL_COMMAND(logon, "logon", "logon [DOMAIN\\]USER [PASSWORD] [--remote CLIENT | --ica CLIENT]",
                 "log a user on at the console or in a remote session", Logon);
KAV_TOOL_COMMAND(logoff, "logoff", "logoff USER|SESSION", "log a session off", Logoff);
KAV_TOOL_COMMAND(runas, "runas",
                 "runas USER|SESSION write PATH TEXT... | type PATH | mkdir PATH | del PATH | PROGRAM ...",
                 "run a file command or a program as the logged-on user in the session", RunAs);
KAV_TOOL_COMMAND(sessions, "sessions", "sessions", "list the sessions", Sessions);
KAV_TOOL_COMMAND(ps, "ps", "ps", "list the processes with their sessions and users", Processes);
KAV_TOOL_COMMAND(events, "events", "events [SOURCE]", "list the Application event log", Events);
KAV_TOOL_COMMAND(terminal_service, "terminal-service", "terminal-service up|down",
                 "bring the terminal service up or take it down", TerminalService);

}  // namespace kav::tool
