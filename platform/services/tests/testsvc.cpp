// A service program for the service manager tests. It reports what it sees through the event
// log (source "KavTestSvc"): event 1 its state as the manager shows it inside ServiceMain,
// event 2 its token's user SID, event 3 whether its token holds its service SID, event 10+n
// each control n it handles, event 14 session changes ("type session").
#include <string>

#include "core/core.h"
#include "eventlog/eventlog.h"
#include "security/security.h"
#include "services/services.h"

namespace {

SERVICE_STATUS_HANDLE g_status = nullptr;
HANDLE g_stop = nullptr;
std::u16string g_name;
DWORD g_state = SERVICE_STOPPED;

void Report(DWORD id, const std::u16string& text) {
    HANDLE source = RegisterEventSourceW(nullptr, u"KavTestSvc");
    LPCWSTR strings[] = {text.c_str()};
    ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, id, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(source);
}

std::u16string Number(DWORD n) {
    std::string s = std::to_string(n);
    return std::u16string(s.begin(), s.end());
}

void SetState(DWORD state, DWORD exitCode = 0) {
    g_state = state;
    SERVICE_STATUS s{};
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = state;
    s.dwControlsAccepted = state == SERVICE_START_PENDING
                               ? 0
                               : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE |
                                     SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_SESSIONCHANGE;
    s.dwWin32ExitCode = exitCode;
    s.dwCheckPoint = state == SERVICE_START_PENDING ? 1 : 0;
    s.dwWaitHint = state == SERVICE_START_PENDING ? 3000 : 0;
    SetServiceStatus(g_status, &s);
}

DWORD WINAPI Handler(DWORD control, DWORD eventType, LPVOID data, LPVOID) {
    if (control == SERVICE_CONTROL_SESSIONCHANGE) {
        auto* n = static_cast<WTSSESSION_NOTIFICATION*>(data);
        Report(14, Number(eventType) + u" " + Number(n ? n->dwSessionId : 0));
        return NO_ERROR;
    }
    Report(10 + control, g_name);
    switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
            SetState(SERVICE_STOP_PENDING);
            SetEvent(g_stop);
            break;
        case SERVICE_CONTROL_PAUSE:
            SetState(SERVICE_PAUSED);
            break;
        case SERVICE_CONTROL_CONTINUE:
            SetState(SERVICE_RUNNING);
            break;
        case SERVICE_CONTROL_INTERROGATE:
            SetState(g_state);
            break;
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
    return NO_ERROR;
}

void ReportIdentity() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        Report(2, u"no token " + Number(GetLastError()));
        return;
    }
    BYTE buffer[256];
    DWORD size = 0;
    if (GetTokenInformation(token, TokenUser, buffer, sizeof(buffer), &size)) {
        LPWSTR text = nullptr;
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text);
        Report(2, text ? text : u"");
        LocalFree(text);
    }
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof(sid);
    WCHAR domain[64];
    DWORD domainSize = 64;
    SID_NAME_USE use;
    std::u16string account = u"NT SERVICE\\" + g_name;
    BOOL member = FALSE;
    if (LookupAccountNameW(nullptr, account.c_str(), sid, &sidSize, domain, &domainSize, &use))
        CheckTokenMembership(nullptr, sid, &member);
    Report(3, member ? u"1" : u"0");
    CloseHandle(token);
}

void WINAPI ServiceMain(DWORD argc, LPWSTR* argv) {
    g_name = argv[0];
    g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_status = RegisterServiceCtrlHandlerExW(argv[0], Handler, nullptr);
    SetState(SERVICE_START_PENDING);
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE self = OpenServiceW(scm, g_name.c_str(), SERVICE_QUERY_STATUS);
    SERVICE_STATUS s{};
    QueryServiceStatus(self, &s);
    Report(1, Number(s.dwCurrentState) + u" args " + Number(argc));
    CloseServiceHandle(self);
    CloseServiceHandle(scm);
    ReportIdentity();
    SetState(SERVICE_RUNNING);
    WaitForSingleObject(g_stop, INFINITE);
    SetState(SERVICE_STOPPED, argc > 1 ? 42 : 0);
}

}  // namespace

extern "C" int wmain(int argc, WCHAR** argv) {
    // "-noconnect": the program ends without ever connecting to the manager.
    if (argc > 1 && std::u16string(argv[1]) == u"-noconnect") return 3;
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(u"KavTestSvc"), ServiceMain}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherW(table) ? 0 : static_cast<int>(GetLastError());
}
