// Sessions and the logon and logoff sequences: the session table, its steps (session, token,
// shell, processes, end) and their order, the area's boot and shutdown, and the terminal
// service's running state with "Global\TermSrvReadyEvent".
#include <algorithm>

#include "core/core.h"
#include "core/kernel.h"
#include "core/strings.h"
#include "logon/internal.h"
#include "security/accounts.h"
#include "security/security.h"
#include "services/services.h"

using namespace kav::core;

namespace kav::logon {

namespace {

std::shared_ptr<KProcess> SystemProcessIn(CMachine& machine, const std::u16string& image, DWORD session) {
    ProcessParams params;
    params.imagePath = image;
    params.commandLine = image;
    params.sessionId = session;
    params.parentId = 4;
    return machine.CreateProcessObject(params);
}

DWORD EnableBackupRestore() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token))
        return GetLastError();
    const char16_t* const names[] = {u"SeBackupPrivilege", u"SeRestorePrivilege"};
    DWORD rc = ERROR_SUCCESS;
    for (const char16_t* name : names) {
        TOKEN_PRIVILEGES tp{};
        tp.PrivilegeCount = 1;
        tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        if (!LookupPrivilegeValueW(nullptr, name, &tp.Privileges[0].Luid) ||
            !AdjustTokenPrivileges(token, FALSE, &tp, sizeof(tp), nullptr, nullptr) ||
            GetLastError() == ERROR_NOT_ALL_ASSIGNED)
            rc = GetLastError();
    }
    CloseHandle(token);
    return rc;
}

// The user's environment: the machine's, with the profile's folders and names.
std::vector<std::pair<std::u16string, std::u16string>> UserEnvironment(CMachine& machine, const Session& s) {
    std::vector<std::pair<std::u16string, std::u16string>> env;
    {
        auto sys = machine.SystemProcess();
        std::lock_guard<std::mutex> g(sys->m_envLock);
        env = sys->m_environment;
    }
    std::u16string domain = s.domain.empty() ? machine.Config().ComputerName() : s.domain;
    const std::pair<std::u16string, std::u16string> user[] = {
        {u"APPDATA", s.profilePath + u"\\AppData\\Roaming"},
        {u"HOMEDRIVE", s.profilePath.substr(0, 2)},
        {u"HOMEPATH", s.profilePath.size() > 2 ? s.profilePath.substr(2) : u"\\"},
        {u"LOCALAPPDATA", s.profilePath + u"\\AppData\\Local"},
        {u"LOGONSERVER", u"\\\\" + machine.Config().ComputerName()},
        {u"SESSIONNAME", s.winStation},
        {u"TEMP", s.profilePath + u"\\AppData\\Local\\Temp"},
        {u"TMP", s.profilePath + u"\\AppData\\Local\\Temp"},
        {u"USERDOMAIN", domain},
        {u"USERNAME", s.user},
        {u"USERPROFILE", s.profilePath},
    };
    // A pair, not a structured binding: clang 14 cannot capture bindings in a lambda.
    for (const auto& entry : user) {
        const auto& name = entry.first;
        auto it =
            std::find_if(env.begin(), env.end(), [&](const auto& kv) { return EqualNoCase(kv.first, name); });
        if (it != env.end())
            it->second = entry.second;
        else
            env.emplace_back(name, entry.second);
    }
    if (!s.clientName.empty()) env.emplace_back(u"CLIENTNAME", s.clientName);
    return env;
}

void Broadcast(CMachine& machine, DWORD eventType, DWORD sessionId) {
    kav::services::BroadcastSessionChange(machine, eventType, sessionId);
}

}  // namespace

CSessionManager* SessionsOf(CMachine& machine) {
    return machine.Component<CSessionManager>();
}

CSessionManager* CurrentSessions() {
    CMachine* m = CurrentMachine();
    return m ? SessionsOf(*m) : nullptr;
}

std::shared_ptr<Session> CSessionManager::Find(DWORD id) {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_sessions.find(id);
    return it == m_sessions.end() ? nullptr : it->second;
}

DWORD OnBoot(CMachine& machine) {
    auto sessions = std::make_shared<CSessionManager>(machine);
    sessions->m_profileHost = SystemProcessIn(machine, machine.Config().SystemFolder() + u"\\svchost.exe", 0);
    auto services = std::make_shared<Session>();
    services->id = 0;
    services->winStation = u"Services";
    services->state = WTSDisconnected;
    sessions->m_sessions[0] = services;
    machine.SetComponent<CSessionManager>(sessions);
    {
        CThreadScope scope(sessions->m_profileHost);
        DWORD rc = EnableBackupRestore();
        if (rc == ERROR_SUCCESS) rc = PrepareProfiles(machine);
        if (rc == ERROR_SUCCESS) rc = PrepareWinlogonConfiguration();
        if (rc != ERROR_SUCCESS) return rc;
    }
    RegisterNotificationModule(machine);
    RegisterTerminalServicesModule(machine);
    SetTerminalServiceRunning(machine, true);
    return ERROR_SUCCESS;
}

DWORD OnShutdown(CMachine& machine) {
    EndAllSessions(machine);
    return ERROR_SUCCESS;
}

void SetTerminalServiceRunning(CMachine& machine, bool running) {
    CSessionManager* sessions = SessionsOf(machine);
    if (!sessions) return;
    std::shared_ptr<KObject> ready;
    {
        std::lock_guard<std::mutex> g(sessions->m_lock);
        sessions->m_terminalService = running;
        if (!sessions->m_readyEvent) {
            bool existed = false;
            auto event = std::make_shared<KEvent>(true, false);
            ready = machine.InsertNamed(CMachine::NamespaceName(u"Global\\TermSrvReadyEvent", 0), event,
                                        &existed);
            if (ready->Type() != ObjectType::Event) return;
            ready->m_name = CMachine::NamespaceName(u"Global\\TermSrvReadyEvent", 0);
            sessions->m_readyEvent = ready;
        }
        ready = sessions->m_readyEvent;
    }
    auto event = std::static_pointer_cast<KEvent>(ready);
    if (running)
        event->Set();
    else
        event->Reset();
}

DWORD CreateSession(CMachine& machine, const LogonRequest& request, DWORD* sessionId) {
    CSessionManager* sessions = SessionsOf(machine);
    if (!sessions) return ERROR_NOT_READY;
    if (request.user.empty()) return ERROR_INVALID_PARAMETER;
    if (request.remote && request.remoteProtocol != WTS_PROTOCOL_TYPE_RDP &&
        request.remoteProtocol != WTS_PROTOCOL_TYPE_ICA)
        return ERROR_INVALID_PARAMETER;
    auto s = std::make_shared<Session>();
    DWORD switchedFrom = 0;
    {
        std::lock_guard<std::mutex> g(sessions->m_lock);
        if (!request.remote) {
            // Another user's logon at the console switches users: the session there is
            // disconnected and goes on running, and the new one takes the console. The user
            // already at the console cannot log on there a second time.
            for (const auto& [id, other] : sessions->m_sessions) {
                if (id == 0 || other->protocol != WTS_PROTOCOL_TYPE_CONSOLE ||
                    other->state == WTSDisconnected)
                    continue;
                if (EqualNoCase(other->user, request.user) &&
                    (request.domain.empty() || other->domain.empty() ||
                     EqualNoCase(other->domain, request.domain)))
                    return ERROR_ALREADY_EXISTS;
                switchedFrom = id;
            }
            if (switchedFrom) {
                auto& other = sessions->m_sessions[switchedFrom];
                other->state = WTSDisconnected;
                other->winStation.clear();
            }
        }
        DWORD id = 1;
        while (sessions->m_sessions.count(id)) ++id;
        s->id = id;
        s->user = request.user;
        s->domain = request.domain;
        s->protocol = request.remote ? request.remoteProtocol : WTS_PROTOCOL_TYPE_CONSOLE;
        std::u16string listener = s->protocol == WTS_PROTOCOL_TYPE_ICA ? u"ICA-tcp#" : u"RDP-Tcp#";
        s->winStation =
            request.remote ? listener + Utf8To16(std::to_string(sessions->m_nextRemote++)) : u"Console";
        s->clientName = request.remote ? (request.clientName.empty() ? u"CLIENT" : request.clientName) : u"";
        s->initialProgram = request.initialProgram;
        s->state = WTSConnected;
        sessions->m_sessions[id] = s;
    }
    s->winlogon = SystemProcessIn(machine, machine.Config().SystemFolder() + u"\\winlogon.exe", s->id);
    if (sessionId) *sessionId = s->id;
    if (switchedFrom) Broadcast(machine, WTS_CONSOLE_DISCONNECT, switchedFrom);
    Broadcast(machine, request.remote ? WTS_REMOTE_CONNECT : WTS_CONSOLE_CONNECT, s->id);
    return ERROR_SUCCESS;
}

DWORD AuthenticateSession(CMachine& machine, DWORD sessionId, const LogonRequest& request) {
    CSessionManager* sessions = SessionsOf(machine);
    auto s = sessions ? sessions->Find(sessionId) : nullptr;
    if (!s || sessionId == 0) return ERROR_CTX_WINSTATION_NOT_FOUND;
    CThreadScope asWinlogon(s->winlogon);
    std::u16string domain = request.domain.empty() ? machine.Config().ComputerName() : request.domain;
    if (!request.trusted) {
        HANDLE h = nullptr;
        if (!LogonUserW(request.user.c_str(), domain.c_str(), request.password.c_str(),
                        LOGON32_LOGON_INTERACTIVE, LOGON32_PROVIDER_DEFAULT, &h))
            return GetLastError();
        CloseHandle(h);
    }
    std::shared_ptr<KObject> token;
    DWORD rc = kav::security::CreateAccountToken(machine, domain + u"\\" + request.user, sessionId,
                                                 LOGON32_LOGON_INTERACTIVE, false, token);
    if (rc != ERROR_SUCCESS) return rc;
    std::u16string sid = TokenSid(token);
    std::lock_guard<std::mutex> g(sessions->m_lock);
    s->token = token;
    s->sid = sid;
    s->domain = domain;
    s->state = WTSActive;
    s->logonTime = NowFileTime();
    return ERROR_SUCCESS;
}

DWORD StartShell(CMachine& machine, DWORD sessionId) {
    CSessionManager* sessions = SessionsOf(machine);
    auto s = sessions ? sessions->Find(sessionId) : nullptr;
    if (!s || sessionId == 0) return ERROR_CTX_WINSTATION_NOT_FOUND;
    if (!s->token) return ERROR_NO_TOKEN;
    ProcessParams params;
    params.imagePath = machine.Config().WindowsFolder() + u"\\explorer.exe";
    params.commandLine = machine.Config().WindowsFolder() + u"\\Explorer.EXE";
    params.currentDirectory = s->profilePath.empty() ? machine.Config().SystemFolder() : s->profilePath;
    params.sessionId = sessionId;
    params.parentId = s->winlogon ? s->winlogon->Id() : 4;
    params.token = s->token;
    params.environment = UserEnvironment(machine, *s);
    // The shell is the session's resident process: it has no program of its own and lives until logoff.
    auto shell = machine.CreateProcessObject(params);
    std::lock_guard<std::mutex> g(sessions->m_lock);
    s->shell = shell;
    return ERROR_SUCCESS;
}

DWORD EndSessionProcesses(CMachine& machine, DWORD sessionId) {
    CSessionManager* sessions = SessionsOf(machine);
    auto s = sessions ? sessions->Find(sessionId) : nullptr;
    if (!s || sessionId == 0) return ERROR_CTX_WINSTATION_NOT_FOUND;
    TerminateHostChildren(machine, sessionId);
    for (const auto& p : machine.Processes())
        if (p->m_sessionId == sessionId && p != s->winlogon) EndProcess(*p, 0);
    std::lock_guard<std::mutex> g(sessions->m_lock);
    s->shell.reset();
    return ERROR_SUCCESS;
}

DWORD EndSession(CMachine& machine, DWORD sessionId) {
    CSessionManager* sessions = SessionsOf(machine);
    auto s = sessions ? sessions->Find(sessionId) : nullptr;
    if (!s || sessionId == 0) return ERROR_CTX_WINSTATION_NOT_FOUND;
    TerminateHostChildren(machine, sessionId);
    for (const auto& p : machine.Processes())
        if (p->m_sessionId == sessionId) EndProcess(*p, 0);
    std::shared_ptr<KObject> token;
    bool wasConnected = true;
    {
        std::lock_guard<std::mutex> g(sessions->m_lock);
        sessions->m_sessions.erase(sessionId);
        token = std::move(s->token);
        wasConnected = s->state != WTSDisconnected;
    }
    // The user's LSA logon session ends with the Windows session; it is gone once the last
    // token of it is, which a program of another session may still hold.
    kav::security::EndLogonSession(token);
    if (wasConnected)
        Broadcast(machine,
                  s->protocol == WTS_PROTOCOL_TYPE_CONSOLE ? WTS_CONSOLE_DISCONNECT : WTS_REMOTE_DISCONNECT,
                  sessionId);
    return ERROR_SUCCESS;
}

namespace {

// A user whose console session was switched away logs on at the console again: the session is
// reconnected (after the password is checked), not logged on a second time, and the session at
// the console is disconnected in its turn. 0 when the user has no such session.
DWORD ReconnectConsoleSession(CMachine& machine, const LogonRequest& request, DWORD* rc) {
    CSessionManager* sessions = SessionsOf(machine);
    if (!sessions || request.remote) return 0;
    std::shared_ptr<Session> mine;
    {
        std::lock_guard<std::mutex> g(sessions->m_lock);
        for (const auto& [id, s] : sessions->m_sessions)
            if (id != 0 && s->protocol == WTS_PROTOCOL_TYPE_CONSOLE && s->state == WTSDisconnected &&
                EqualNoCase(s->user, request.user) &&
                (request.domain.empty() || EqualNoCase(s->domain, request.domain)))
                mine = s;
    }
    if (!mine) return 0;
    if (!request.trusted) {
        CThreadScope asWinlogon(mine->winlogon);
        HANDLE h = nullptr;
        if (!LogonUserW(request.user.c_str(), mine->domain.c_str(), request.password.c_str(),
                        LOGON32_LOGON_INTERACTIVE, LOGON32_PROVIDER_DEFAULT, &h)) {
            *rc = GetLastError();
            return mine->id;
        }
        CloseHandle(h);
    }
    DWORD switchedFrom = 0;
    {
        std::lock_guard<std::mutex> g(sessions->m_lock);
        for (const auto& [id, s] : sessions->m_sessions)
            if (id != 0 && s->protocol == WTS_PROTOCOL_TYPE_CONSOLE && s->state != WTSDisconnected) {
                s->state = WTSDisconnected;
                s->winStation.clear();
                switchedFrom = id;
            }
        mine->state = WTSActive;
        mine->winStation = u"Console";
    }
    if (switchedFrom) Broadcast(machine, WTS_CONSOLE_DISCONNECT, switchedFrom);
    Broadcast(machine, WTS_CONSOLE_CONNECT, mine->id);
    *rc = ERROR_SUCCESS;
    return mine->id;
}

}  // namespace

DWORD Logon(CMachine& machine, const LogonRequest& request, DWORD* sessionId) {
    DWORD id = 0;
    DWORD rc = ERROR_SUCCESS;
    if ((id = ReconnectConsoleSession(machine, request, &rc)) != 0) {
        if (rc == ERROR_SUCCESS && sessionId) *sessionId = id;
        return rc;
    }
    rc = CreateSession(machine, request, &id);
    if (rc != ERROR_SUCCESS) return rc;
    rc = AuthenticateSession(machine, id, request);
    if (rc == ERROR_SUCCESS)
        rc = NotifySubscribers(machine, id, NotifyEvent::Logon, NotifyPhase::BeforeProfiles);
    if (rc == ERROR_SUCCESS) rc = LoadProfile(machine, id);
    if (rc == ERROR_SUCCESS)
        rc = NotifySubscribers(machine, id, NotifyEvent::Logon, NotifyPhase::AfterProfiles);
    if (rc == ERROR_SUCCESS) rc = WriteVolatileEnvironment(machine, id);
    if (rc == ERROR_SUCCESS) rc = StartShell(machine, id);
    if (rc != ERROR_SUCCESS) {
        UnloadProfile(machine, id);
        EndSession(machine, id);
        return rc;
    }
    Broadcast(machine, WTS_SESSION_LOGON, id);
    if (sessionId) *sessionId = id;
    return ERROR_SUCCESS;
}

DWORD Logoff(CMachine& machine, DWORD sessionId) {
    CSessionManager* sessions = SessionsOf(machine);
    auto s = sessions ? sessions->Find(sessionId) : nullptr;
    if (!s || sessionId == 0) return ERROR_CTX_WINSTATION_NOT_FOUND;
    Broadcast(machine, WTS_SESSION_LOGOFF, sessionId);
    EndSessionProcesses(machine, sessionId);
    NotifySubscribers(machine, sessionId, NotifyEvent::Logoff, NotifyPhase::BeforeProfiles);
    // A hive still in use stays loaded; the logoff goes on (the profile service has reported it).
    UnloadProfile(machine, sessionId);
    NotifySubscribers(machine, sessionId, NotifyEvent::Logoff, NotifyPhase::AfterProfiles);
    return EndSession(machine, sessionId);
}

void EndAllSessions(CMachine& machine) {
    for (const auto& s : ListSessions(machine))
        if (s.id != 0) Logoff(machine, s.id);
}

std::vector<SessionInfo> ListSessions(CMachine& machine) {
    std::vector<SessionInfo> out;
    CSessionManager* sessions = SessionsOf(machine);
    if (!sessions) return out;
    std::lock_guard<std::mutex> g(sessions->m_lock);
    for (const auto& [id, s] : sessions->m_sessions) {
        SessionInfo i;
        i.id = id;
        i.user = s->user;
        i.domain = s->domain;
        i.clientName = s->clientName;
        i.winStation = s->winStation;
        i.userSid = s->sid;
        i.profilePath = s->profilePath;
        i.protocol = s->protocol;
        i.state = s->state;
        i.profileLoaded = s->profileLoaded;
        i.shellProcessId = s->shell ? s->shell->Id() : 0;
        out.push_back(i);
    }
    return out;
}

DWORD FindUserSession(CMachine& machine, const std::u16string& user, DWORD* sessionId) {
    DWORD found = 0;
    for (const auto& s : ListSessions(machine))
        if (s.id != 0 && EqualNoCase(s.user, user)) found = s.id;
    if (!found) return ERROR_NO_SUCH_LOGON_SESSION;
    if (sessionId) *sessionId = found;
    return ERROR_SUCCESS;
}

DWORD SessionToken(CMachine& machine, DWORD sessionId, std::shared_ptr<KObject>& token) {
    CSessionManager* sessions = SessionsOf(machine);
    auto s = sessions ? sessions->Find(sessionId) : nullptr;
    if (!s) return ERROR_CTX_WINSTATION_NOT_FOUND;
    if (!s->token) return ERROR_NO_TOKEN;
    token = s->token;
    return ERROR_SUCCESS;
}

}  // namespace kav::logon
