// Winlogon and sessions: subscribers of the notification server get logon and logoff in the
// order of Winlogon's lists around the profile service, on threads of their own that can
// impersonate the user; terminal-services queries; processes started in a user's session.
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "files/files.h"
#include "logon/logon.h"
#include "registry/registry.h"
#include "security/accounts.h"
#include "security/security.h"
#include "testing/machinetest.h"

namespace {

using kav::testing::KavMachineTest;
using kav::testing::Narrow;

// One record per callback, filled on the callback's thread and compared by the test thread later.
// A step that fails leaves its default behind, so an impersonation that did not work shows up as
// an empty user instead of "alice".
struct Delivery {
    std::string subscriber;
    // 1 for a logon and 0 for a logoff. The callback passes the number itself, so it tells which
    // function pointer was called and is not read from the event's data.
    DWORD event = 0;
    DWORD session = 0;
    std::string user;  // GetUserNameW while impersonating the RPC client
    bool hiveLoaded = false;
    bool ownThread = false;
};

// Held around each push_back. The tests read the list without it, so they may do so only after
// Logon or Logoff has returned and no callback is still running.
std::mutex g_lock;
std::vector<Delivery> g_deliveries;
// Set in SetUp, before a test subscribes anything, so the callbacks only read it.
DWORD g_testThread = 0;

// Gathers what a subscriber can learn during one notification: the session from the data block,
// then the user's name under impersonation, then whether that user's hive is loaded. It must run
// on the callback's own thread, because both the thread check and the impersonation concern the
// calling thread.
Delivery Observe(const char* subscriber, DWORD event, PVOID data) {
    Delivery d;
    d.subscriber = subscriber;
    d.event = event;
    // The session id is the DWORD at byte offset 8 of the data. memcpy reads it without assuming
    // an alignment or a type for the block.
    std::memcpy(&d.session, static_cast<BYTE*>(data) + 8, sizeof(DWORD));
    d.ownThread = GetCurrentThreadId() != g_testThread;
    // A null binding means the client whose call this thread is serving. On any result but 0 the
    // user stays empty and hiveLoaded stays false.
    if (RpcImpersonateClient(nullptr) == 0) {
        WCHAR name[64];
        DWORD n = 64;
        if (GetUserNameW(name, &n)) d.user = Narrow(name);
        HANDLE token = nullptr;
        // TRUE makes the access check use the process's own identity, so opening the token does
        // not depend on the rights of the user being impersonated.
        if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
            // TOKEN_USER holds a pointer to a SID placed behind it in the same buffer. A SID takes
            // at most 68 bytes, so 256 leaves enough room, and the buffer must outlive the
            // conversion to text.
            BYTE buffer[256];
            DWORD size = 0;
            LPWSTR sid = nullptr;
            if (GetTokenInformation(token, TokenUser, buffer, sizeof(buffer), &size) &&
                ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid)) {
                // Reverting comes before the registry call so that the hive is looked up with the
                // service's rights. Otherwise a failed open could mean that the user may not read
                // the key, not that the hive is absent.
                RpcRevertToSelf();
                HKEY hive = nullptr;
                d.hiveLoaded = RegOpenKeyExW(HKEY_USERS, sid, 0, KEY_READ, &hive) == ERROR_SUCCESS;
                if (hive) RegCloseKey(hive);
                LocalFree(sid);
            }
            CloseHandle(token);
        }
        // Covers the paths that never reached the inner revert. After the full path it is a second
        // revert, whose result is not looked at.
        RpcRevertToSelf();
    }
    return d;
}

// The server's block takes plain function pointers, which carry no state, so each pairing of
// subscriber and event needs a function of its own. Observe runs before the lock is taken, so its
// RPC and registry calls do not hold up another callback.
DWORD WINAPI EarlyLogon(PVOID, PVOID data) {
    auto d = Observe("KavServ", 1, data);
    std::lock_guard<std::mutex> g(g_lock);
    g_deliveries.push_back(d);
    return 0;
}
DWORD WINAPI EarlyLogoff(PVOID, PVOID data) {
    auto d = Observe("KavServ", 0, data);
    std::lock_guard<std::mutex> g(g_lock);
    g_deliveries.push_back(d);
    return 0;
}
// The second subscriber, which the order test lists on the other side of "Profiles" from KavServ,
// so that the two see the hive in opposite states.
DWORD WINAPI LateLogon(PVOID, PVOID data) {
    auto d = Observe("Late", 1, data);
    std::lock_guard<std::mutex> g(g_lock);
    g_deliveries.push_back(d);
    return 0;
}
DWORD WINAPI LateLogoff(PVOID, PVOID data) {
    auto d = Observe("Late", 0, data);
    std::lock_guard<std::mutex> g(g_lock);
    g_deliveries.push_back(d);
    return 0;
}

// The shapes to which the addresses from GetProcAddress are cast. The compiler cannot check them
// against the library, so parameters and calling convention must agree with its exports. The stop
// function takes the handle's address because it also clears the handle.
typedef DWORD(WINAPI* StartServerFn)(LPCSTR, DWORD, PVOID, DWORD, PVOID*);
typedef DWORD(WINAPI* StopServerFn)(PVOID*);
typedef DWORD(WINAPI* CallbackFn)(PVOID, PVOID);

// The 120-byte block a subscriber hands to the start function, built by offset: a DWORD of 1 at 0,
// the logon callback at 32, the logoff callback at 88, and zeros elsewhere. With 8-byte pointers
// the callbacks fill bytes 32 to 39 and 88 to 95.
struct Block {
    BYTE bytes[120] = {};
    Block(CallbackFn logon, CallbackFn logoff) {
        DWORD one = 1;
        std::memcpy(bytes, &one, 4);
        std::memcpy(bytes + 32, &logon, sizeof(logon));
        std::memcpy(bytes + 88, &logoff, sizeof(logoff));
    }
};

// Writes one string value below HKEY_LOCAL_MACHINE; RegSetKeyValueW creates a missing key on the
// way. The size is in bytes and counts the terminator, so "Logon" is written as (5 + 1) * 2 = 12
// bytes. A failed assertion leaves only this helper, and the test goes on.
void SetText(const std::u16string& key, const char16_t* name, const std::u16string& value) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), name, REG_SZ, value.c_str(),
                              static_cast<DWORD>((value.size() + 1) * 2)),
              ERROR_SUCCESS);
}

// Gives each test a machine with the local account alice and the notification server's two entry
// points. The base SetUp has to come first, as the account is created on the machine it prepares.
class LogonTest : public KavMachineTest {
protected:
    void SetUp() override {
        KavMachineTest::SetUp();
        // The list is a global and outlives a test, so deliveries of an earlier test in the same
        // process would otherwise be counted here.
        g_deliveries.clear();
        g_testThread = GetCurrentThreadId();
        ASSERT_EQ(kav::security::CreateLocalAccount(Machine(), u"alice", u"Secret1", false), ERROR_SUCCESS);
        HMODULE lib = LoadLibraryW(u"Sysntfy.dll");
        ASSERT_NE(lib, nullptr);
        m_start = reinterpret_cast<StartServerFn>(GetProcAddress(lib, "SysNotifyStartServer"));
        m_stop = reinterpret_cast<StopServerFn>(GetProcAddress(lib, "SysNotifyStopServer"));
        ASSERT_TRUE(m_start && m_stop);
    }

    // Writes the two ordered lists and declares both events for KavServ and Late. The position
    // relative to "Profiles" is what matters: "KavServ,Profiles,Late" calls KavServ before the
    // profile service and Late after it.
    void Configure(const std::u16string& logon, const std::u16string& logoff) {
        const std::u16string base = u"SYSTEM\\CurrentControlSet\\Control\\Winlogon\\Notifications";
        SetText(base + u"\\Configurations\\Default", u"Logon", logon);
        SetText(base + u"\\Configurations\\Default", u"Logoff", logoff);
        SetText(base + u"\\Components\\KavServ", u"Events", u"Logon,Logoff");
        SetText(base + u"\\Components\\Late", u"Events", u"Logon,Logoff");
    }

    // Returns a fresh request that a test may alter, for instance to spoil the password. The
    // client name is set for console logons too, yet the terminal-services test expects an empty
    // client name for the console session.
    kav::logon::LogonRequest Alice(bool remote = false) {
        kav::logon::LogonRequest r;
        r.user = u"alice";
        r.password = u"Secret1";
        r.remote = remote;
        r.clientName = u"LAPTOP7";
        return r;
    }

    StartServerFn m_start = nullptr;
    StopServerFn m_stop = nullptr;
};

// The logoff list mirrors the logon list, so KavServ runs outside the hive's lifetime both times
// and Late inside it. That gives hiveLoaded the sequence false, true, true, false.
TEST_F(LogonTest, SubscribersGetLogonAndLogoffInWinlogonOrderAsTheUser) {
    Configure(u"KavServ,Profiles,Late", u"Late,Profiles,KavServ");
    Block early(EarlyLogon, EarlyLogoff), late(LateLogon, LateLogoff);
    PVOID earlyHandle = nullptr, lateHandle = nullptr;
    ASSERT_EQ(m_start("KavServ", 120, early.bytes, 0, &earlyHandle), 0u);
    ASSERT_EQ(m_start("Late", 120, late.bytes, 0, &lateHandle), 0u);
    // A name can be subscribed once at a time. The refused call gets the address of the live
    // handle and must leave its value alone, since the first m_stop below still has to succeed
    // with it.
    EXPECT_EQ(m_start("KavServ", 120, early.bytes, 0, &earlyHandle),
              static_cast<DWORD>(ERROR_ALREADY_EXISTS));

    DWORD session = 0;
    ASSERT_EQ(kav::logon::Logon(Machine(), Alice(), &session), 0u);
    ASSERT_EQ(kav::logon::Logoff(Machine(), session), 0u);

    // Before the profile service the hive is not there yet (logon) or any more (logoff).
    struct Expected {
        const char* subscriber;
        DWORD event;
        bool hiveLoaded;
    } const expected[] = {{"KavServ", 1, false}, {"Late", 1, true}, {"Late", 0, true}, {"KavServ", 0, false}};
    // An assertion, not an expectation, because the loop below indexes four entries.
    ASSERT_EQ(g_deliveries.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(g_deliveries[i].subscriber, expected[i].subscriber);
        EXPECT_EQ(g_deliveries[i].event, expected[i].event);
        EXPECT_EQ(g_deliveries[i].hiveLoaded, expected[i].hiveLoaded);
        EXPECT_EQ(g_deliveries[i].session, session);
        EXPECT_EQ(g_deliveries[i].user, "alice");
        EXPECT_TRUE(g_deliveries[i].ownThread);
    }
    // Stopping sets the handle to null, so the second stop passes a null handle and gets
    // ERROR_INVALID_HANDLE.
    EXPECT_EQ(m_stop(&earlyHandle), 0u);
    EXPECT_EQ(earlyHandle, nullptr);
    EXPECT_EQ(m_stop(&earlyHandle), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    m_stop(&lateHandle);
}

TEST_F(LogonTest, OnlyListedLiveSubscribersForTheirEventsAreCalled) {
    // KavServ is missing from the logon list but present in the logoff list, so each half of the
    // test has a different reason for silence. GPClient is listed though this test never
    // subscribes it, and the logon must succeed all the same.
    Configure(u"Profiles,GPClient", u"Profiles,KavServ");
    Block early(EarlyLogon, EarlyLogoff);
    PVOID handle = nullptr;
    ASSERT_EQ(m_start("KavServ", 120, early.bytes, 0, &handle), 0u);
    DWORD session = 0;
    ASSERT_EQ(kav::logon::Logon(Machine(), Alice(), &session), 0u);
    EXPECT_TRUE(g_deliveries.empty());  // not in the Logon list
    // Stopped before the logoff, whose list does name KavServ, so only the ended subscription can
    // explain that nothing arrives.
    m_stop(&handle);
    ASSERT_EQ(kav::logon::Logoff(Machine(), session), 0u);
    EXPECT_TRUE(g_deliveries.empty());  // subscription ended

    // Each of the three calls spoils one thing: the leading DWORD (2 instead of 1), the size (64
    // instead of 120) and the name (empty). KavServ is no longer subscribed, so
    // ERROR_ALREADY_EXISTS cannot get in the way.
    Block bad(EarlyLogon, EarlyLogoff);
    bad.bytes[0] = 2;
    EXPECT_EQ(m_start("KavServ", 120, bad.bytes, 0, &handle), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(m_start("KavServ", 64, early.bytes, 0, &handle), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(m_start("", 120, early.bytes, 0, &handle), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(LogonTest, WrongPasswordCreatesNoSession) {
    auto request = Alice();
    request.password = u"wrong";
    DWORD session = 0;
    EXPECT_CODE(kav::logon::Logon(Machine(), request, &session), ERROR_LOGON_FAILURE);
    EXPECT_EQ(kav::logon::ListSessions(Machine()).size(), 1u);  // only session 0
}

// Another user's logon at the console switches users: the first session is disconnected and
// keeps running; its user's next console logon reconnects it (no second session), and the user
// already at the console cannot log on there again.
TEST_F(LogonTest, ASecondConsoleLogonSwitchesUsers) {
    ASSERT_EQ(kav::security::CreateLocalAccount(Machine(), u"bob", u"pw", false), ERROR_SUCCESS);
    kav::logon::LogonRequest bob;
    bob.user = u"bob";
    bob.password = u"pw";
    DWORD first = 0, second = 0, again = 0;
    ASSERT_EQ(kav::logon::Logon(Machine(), Alice(), &first), 0u);
    ASSERT_EQ(kav::logon::Logon(Machine(), bob, &second), 0u);
    EXPECT_NE(first, second);
    // Looks the state up anew at each call. WTSDown stands for "no such session" and differs from
    // both states the test expects.
    auto stateOf = [&](DWORD id) {
        for (const auto& s : kav::logon::ListSessions(Machine()))
            if (s.id == id) return s.state;
        return WTSDown;
    };
    EXPECT_EQ(stateOf(first), WTSDisconnected);
    EXPECT_EQ(stateOf(second), WTSActive);
    EXPECT_EQ(WTSGetActiveConsoleSessionId(), second);

    // Tried while alice's session is disconnected: an existing session must not be handed back
    // without the right password, and the failed attempt must leave its state as it was.
    auto wrong = Alice();
    wrong.password = u"wrong";
    EXPECT_CODE(kav::logon::Logon(Machine(), wrong, &again), ERROR_LOGON_FAILURE);
    EXPECT_EQ(stateOf(first), WTSDisconnected);
    ASSERT_EQ(kav::logon::Logon(Machine(), Alice(), &again), 0u);
    EXPECT_EQ(again, first);
    EXPECT_EQ(stateOf(first), WTSActive);
    EXPECT_EQ(stateOf(second), WTSDisconnected);
    EXPECT_EQ(WTSGetActiveConsoleSessionId(), first);
    // Session 0, alice's and bob's: the reconnection added none.
    EXPECT_EQ(kav::logon::ListSessions(Machine()).size(), 3u);
    EXPECT_CODE(kav::logon::Logon(Machine(), Alice(), &again), ERROR_ALREADY_EXISTS);

    // Bob's session is disconnected at this point, so this also shows that a session can be logged
    // off without being at the console.
    ASSERT_EQ(kav::logon::Logoff(Machine(), second), 0u);
    ASSERT_EQ(kav::logon::Logoff(Machine(), first), 0u);
    EXPECT_EQ(kav::logon::ListSessions(Machine()).size(), 1u);
}

TEST_F(LogonTest, TerminalServicesDescribeSessions) {
    DWORD console = 0, remote = 0;
    // Alice sits at the console and bob comes in remotely. Unlike a second console logon, a remote
    // one leaves the console session active.
    ASSERT_EQ(kav::logon::Logon(Machine(), Alice(), &console), 0u);
    ASSERT_EQ(kav::security::CreateLocalAccount(Machine(), u"bob", u"pw", false), ERROR_SUCCESS);
    kav::logon::LogonRequest bob;
    bob.user = u"bob";
    bob.password = u"pw";
    bob.remote = true;
    bob.clientName = u"THINCLIENT";
    ASSERT_EQ(kav::logon::Logon(Machine(), bob, &remote), 0u);

    PWTS_SESSION_INFOW sessions = nullptr;
    DWORD count = 0;
    ASSERT_WIN32_OK(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count));
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(sessions[0].SessionId, 0u);
    EXPECT_EQ(std::u16string(sessions[0].pWinStationName), u"Services");
    EXPECT_EQ(std::u16string(sessions[1].pWinStationName), u"Console");
    EXPECT_EQ(sessions[1].State, WTSActive);
    EXPECT_EQ(std::u16string(sessions[2].pWinStationName), u"RDP-Tcp#1");
    // One call releases the array together with the station names it points to, so the names have
    // to be compared before it.
    WTSFreeMemory(sessions);

    struct Case {
        DWORD session;
        WTS_INFO_CLASS cls;
        std::u16string text;
    } const texts[] = {{console, WTSUserName, u"alice"},
                       {console, WTSDomainName, u"PC1"},
                       {console, WTSClientName, u""},
                       {remote, WTSClientName, u"THINCLIENT"},
                       {remote, WTSUserName, u"bob"},
                       {console, WTSInitialProgram, u""},
                       {remote, WTSWinStationName, u"RDP-Tcp#1"}};
    for (const auto& c : texts) {
        SCOPED_TRACE(Narrow(c.text));
        LPWSTR buffer = nullptr;
        DWORD bytes = 0;
        ASSERT_WIN32_OK(
            WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, c.session, c.cls, &buffer, &bytes));
        EXPECT_EQ(std::u16string(buffer), c.text);
        // The size is in bytes with the terminator: 12 for "alice" and 2 for an empty text, which
        // is still a valid buffer and not a null pointer.
        EXPECT_EQ(bytes, (c.text.size() + 1) * 2);
        WTSFreeMemory(buffer);
    }
    LPWSTR buffer = nullptr;
    DWORD bytes = 0;
    ASSERT_WIN32_OK(WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, remote, WTSClientProtocolType,
                                                &buffer, &bytes));
    // For this class the buffer holds a USHORT, not text, although it comes back through the same
    // LPWSTR parameter; hence two bytes and the cast.
    EXPECT_EQ(bytes, 2u);
    EXPECT_EQ(*reinterpret_cast<USHORT*>(buffer), WTS_PROTOCOL_TYPE_RDP);
    WTSFreeMemory(buffer);
    // The other remote protocol gets its own listener name and protocol number.
    ASSERT_EQ(kav::security::CreateLocalAccount(Machine(), u"carol", u"pw", false), ERROR_SUCCESS);
    kav::logon::LogonRequest carol;
    carol.user = u"carol";
    carol.password = u"pw";
    carol.remote = true;
    carol.remoteProtocol = WTS_PROTOCOL_TYPE_ICA;
    DWORD ica = 0;
    ASSERT_EQ(kav::logon::Logon(Machine(), carol, &ica), 0u);
    ASSERT_WIN32_OK(
        WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, ica, WTSClientProtocolType, &buffer, &bytes));
    EXPECT_EQ(*reinterpret_cast<USHORT*>(buffer), WTS_PROTOCOL_TYPE_ICA);
    WTSFreeMemory(buffer);
    ASSERT_WIN32_OK(
        WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, ica, WTSWinStationName, &buffer, &bytes));
    // The number runs on across protocols: bob's RDP session took 1, so this one gets 2 under its
    // own prefix.
    EXPECT_EQ(std::u16string(buffer), u"ICA-tcp#2");
    WTSFreeMemory(buffer);
    ASSERT_EQ(kav::logon::Logoff(Machine(), ica), 0u);
    ASSERT_WIN32_OK(
        WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, console, WTSConnectState, &buffer, &bytes));
    EXPECT_EQ(*reinterpret_cast<INT*>(buffer), WTSActive);
    WTSFreeMemory(buffer);
    EXPECT_WIN32_FAIL(
        WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, 77, WTSUserName, &buffer, &bytes),
        ERROR_CTX_WINSTATION_NOT_FOUND);
    EXPECT_EQ(WTSGetActiveConsoleSessionId(), console);

    // The service's token for a session: SYSTEM holds SeTcbPrivilege, a user does not.
    HANDLE token = nullptr;
    ASSERT_WIN32_OK(WTSQueryUserToken(remote, &token));
    WCHAR profile[260];
    DWORD size = 260;
    ASSERT_WIN32_OK(GetUserProfileDirectoryW(token, profile, &size));
    EXPECT_EQ(std::u16string(profile), u"C:\\Users\\bob");
    CloseHandle(token);
    // Session 0 exists but has no logged-on user, so the failure is about the token and not about
    // an unknown session.
    EXPECT_WIN32_FAIL(WTSQueryUserToken(0, &token), ERROR_NO_TOKEN);
    std::shared_ptr<kav::core::KObject> bobToken;
    kav::logon::SessionToken(Machine(), remote, bobToken);
    // Bob's token is put on a separate thread, so the test's own thread keeps its identity and its
    // rights. The token is taken off again before the thread's function ends.
    RunAsThread([&] {
        kav::core::CurrentThread()->m_token = bobToken;
        HANDLE t = nullptr;
        EXPECT_WIN32_FAIL(WTSQueryUserToken(console, &t), ERROR_PRIVILEGE_NOT_HELD);
        kav::core::CurrentThread()->m_token.reset();
    });

    // The shells run in their sessions as their users.
    PWTS_PROCESS_INFOW processes = nullptr;
    ASSERT_WIN32_OK(WTSEnumerateProcessesW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &processes, &count));
    int shells = 0;
    for (DWORD i = 0; i < count; ++i) {
        if (std::u16string(processes[i].pProcessName) != u"explorer.exe") continue;
        ++shells;
        LPWSTR sid = nullptr;
        ASSERT_TRUE(processes[i].pUserSid);
        ConvertSidToStringSidW(processes[i].pUserSid, &sid);
        // Ties each shell to its session by id and compares the SIDs as text, which catches a
        // shell running in the right session as the wrong user.
        auto info = kav::logon::ListSessions(Machine());
        for (const auto& s : info)
            if (s.id == processes[i].SessionId) {
                EXPECT_EQ(std::u16string(sid), s.userSid);
            }
        LocalFree(sid);
    }
    // One for alice and one for bob; carol has logged off by now and her shell must be gone.
    EXPECT_EQ(shells, 2);
    WTSFreeMemory(processes);
}

TEST_F(LogonTest, TerminalServiceDownAnswers1702AndClearsTheReadyEvent) {
    HANDLE ready = OpenEventW(SYNCHRONIZE, FALSE, u"Global\\TermSrvReadyEvent");
    ASSERT_NE(ready, nullptr);
    // A limit of 0 only asks for the event's state and does not block.
    EXPECT_EQ(WaitForSingleObject(ready, 0), WAIT_OBJECT_0);
    kav::logon::SetTerminalServiceRunning(Machine(), false);
    EXPECT_EQ(WaitForSingleObject(ready, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    PWTS_SESSION_INFOW sessions = nullptr;
    DWORD count = 0;
    // RPC_S_INVALID_BINDING is the 1702 of the test's name.
    EXPECT_WIN32_FAIL(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count),
                      RPC_S_INVALID_BINDING);
    LPWSTR buffer = nullptr;
    EXPECT_WIN32_FAIL(WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION,
                                                  WTSClientProtocolType, &buffer, &count),
                      RPC_S_INVALID_BINDING);
    kav::logon::SetTerminalServiceRunning(Machine(), true);
    // The handle opened at the start sees the change, so the same event is set again and not
    // replaced by a new one.
    EXPECT_EQ(WaitForSingleObject(ready, 0), WAIT_OBJECT_0);
    EXPECT_WIN32_OK(WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count));
    WTSFreeMemory(sessions);
    CloseHandle(ready);
}

TEST_F(LogonTest, ProgramsStartInTheUsersSession) {
    // Ties the module name to the test program built with the project, so the command line below
    // can name it without a path.
    Machine().MapModule(u"testprog.exe", KAV_TESTPROG_PATH);
    DWORD session = 0;
    ASSERT_EQ(kav::logon::Logon(Machine(), Alice(), &session), 0u);
    HANDLE token = nullptr;
    ASSERT_WIN32_OK(WTSQueryUserToken(session, &token));
    // Kept in a string and passed through data(), because the wide CreateProcess functions may
    // write into the command line and must not get a literal.
    std::u16string line = u"testprog.exe one three";
    PROCESS_INFORMATION pi{};
    STARTUPINFOW si{sizeof(si)};
    ASSERT_WIN32_OK(CreateProcessAsUserW(token, nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                         nullptr, &si, &pi));
    EXPECT_EQ(WaitForInputIdle(pi.hProcess, 1000), 0u);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_WIN32_OK(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 3u * 100 + 5);  // three arguments, the last five characters long
    // The primary thread is handed out too, and ends with the program's code.
    ASSERT_NE(pi.hThread, nullptr);
    EXPECT_EQ(GetThreadId(pi.hThread), pi.dwThreadId);
    EXPECT_EQ(WaitForSingleObject(pi.hThread, INFINITE), WAIT_OBJECT_0);
    EXPECT_WIN32_OK(GetExitCodeThread(pi.hThread, &code));
    EXPECT_EQ(code, 3u * 100 + 5);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    CloseHandle(token);

    std::u16string missing = u"C:\\Nowhere\\none.exe";
    EXPECT_WIN32_FAIL(
        CreateProcessW(nullptr, missing.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi),
        ERROR_FILE_NOT_FOUND);

    // A program that is not the project's runs as a Linux process, from a trusted folder.
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Tools", nullptr));
    // The setting takes a path on the host, hence HostPath, and has to be in place before the
    // first script is started.
    Machine().Config().Set("modules", "TrustedImageDir", HostPath(u"C:\\Tools"));
    std::string script = HostPath(u"C:\\Tools\\exit7.sh");
    // The temporary stream closes at the end of the statement, so the script is complete and no
    // longer open for writing when it is started. It exits with its first argument, so the 7 on
    // the command line comes back as the exit code.
    std::ofstream(script) << "#!/bin/sh\nexit $1\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    std::u16string shell = u"C:\\Tools\\exit7.sh 7";
    ASSERT_WIN32_OK(
        CreateProcessW(nullptr, shell.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
    EXPECT_WIN32_OK(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 7u);
    CloseHandle(pi.hProcess);

    // Logoff ends the session's Linux processes too.
    std::string sleeper = HostPath(u"C:\\Tools\\sleeper.sh");
    // exec replaces the shell with sleep, so ending the one process leaves no child behind. The
    // unusual duration lets pgrep pick out this process among others.
    std::ofstream(sleeper) << "#!/bin/sh\nexec sleep 600.4242\n";
    std::filesystem::permissions(sleeper, std::filesystem::perms::owner_all);
    ASSERT_WIN32_OK(WTSQueryUserToken(session, &token));
    std::u16string sleeperLine = u"C:\\Tools\\sleeper.sh";
    ASSERT_WIN32_OK(CreateProcessAsUserW(token, nullptr, sleeperLine.data(), nullptr, nullptr, FALSE, 0,
                                         nullptr, nullptr, &si, &pi));
    CloseHandle(token);
    DWORD inSession = 0;
    EXPECT_WIN32_OK(ProcessIdToSessionId(pi.dwProcessId, &inSession));
    EXPECT_EQ(inSession, session);
    bool started = false;
    // Polls in real time, at most 200 times with 10 ms between, about two seconds. pgrep exits
    // with 0 on a match. The brackets in "[s]leep" match the sleeping process but not the shell
    // running pgrep, whose own command line contains the brackets.
    for (int i = 0; i < 200 && !started; ++i) {
        started = std::system("pgrep -f '[s]leep 600.4242' >/dev/null") == 0;
        if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(started);
    ASSERT_EQ(kav::logon::Logoff(Machine(), session), 0u);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
    CloseHandle(pi.hProcess);
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        gone = std::system("pgrep -f '[s]leep 600.4242' >/dev/null") != 0;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone);

    // TerminateProcess ends a Linux process as well.
    std::u16string killed = u"C:\\Tools\\sleeper.sh";
    ASSERT_WIN32_OK(
        CreateProcessW(nullptr, killed.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    bool running = false;
    for (int i = 0; i < 200 && !running; ++i) {
        running = std::system("pgrep -f '[s]leep 600.4242' >/dev/null") == 0;
        if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(running);
    // The process is ended before its handle is closed; closing a handle alone would not end it,
    // so its disappearance is owed to this call.
    ASSERT_WIN32_OK(TerminateProcess(pi.hProcess, 3));
    CloseHandle(pi.hProcess);
    // Still true from the logoff check above; without the reset the loop would not run and the
    // check would pass untested.
    gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        gone = std::system("pgrep -f '[s]leep 600.4242' >/dev/null") != 0;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone);

    DWORD ids[256], needed = 0;
    ASSERT_WIN32_OK(EnumProcesses(ids, sizeof(ids), &needed));
    // The size is in bytes, so more than 4 * 4 = 16 means at least five process ids.
    EXPECT_GT(needed, 4 * sizeof(DWORD));
    EXPECT_EQ(ids[0], 0u);
}

// Whether the LSA lists the logon session, and its data when it does.
bool LsaLists(const LUID& id) {
    ULONG count = 0;
    PLUID ids = nullptr;
    // Only an expectation, because the fatal assertions can be used only in functions returning
    // void.
    EXPECT_EQ(LsaEnumerateLogonSessions(&count, &ids), STATUS_SUCCESS);
    bool listed = false;
    // A LUID has two halves and both must match. The list belongs to the LSA's allocator and goes
    // back through LsaFreeReturnBuffer.
    for (ULONG i = 0; i < count; ++i)
        listed |= ids[i].LowPart == id.LowPart && ids[i].HighPart == id.HighPart;
    LsaFreeReturnBuffer(ids);
    return listed;
}

TEST_F(LogonTest, LogoffEndsTheLogonSession) {
    DWORD session = 0;
    ASSERT_EQ(kav::logon::Logon(Machine(), Alice(), &session), 0u);
    // A program of another session keeps a token of alice's logon past her logoff.
    HANDLE held = nullptr;
    ASSERT_WIN32_OK(WTSQueryUserToken(session, &held));
    TOKEN_STATISTICS stats{};
    DWORD len = 0;
    ASSERT_WIN32_OK(GetTokenInformation(held, TokenStatistics, &stats, sizeof stats, &len));
    // The id that ties a token to its logon session. It is copied out because it is needed after
    // the token has been closed.
    const LUID logonId = stats.AuthenticationId;
    ASSERT_TRUE(LsaLists(logonId));
    PSECURITY_LOGON_SESSION_DATA data = nullptr;
    ASSERT_EQ(LsaGetLogonSessionData(const_cast<PLUID>(&logonId), &data), STATUS_SUCCESS);
    // The largest signed 64-bit value stands for a logoff that has not happened.
    EXPECT_EQ(data->LogoffTime.QuadPart, 0x7FFFFFFFFFFFFFFFLL);
    LsaFreeReturnBuffer(data);

    // Moves the machine's clock on, so that the logoff time checked below cannot be confused with
    // the time of the logon.
    Clock().Advance(60 * 10000000LL);
    ASSERT_EQ(kav::logon::Logoff(Machine(), session), 0u);
    // The token still works, as on Windows; the LSA marks the session ended at the logoff's time.
    ASSERT_WIN32_OK(ImpersonateLoggedOnUser(held));
    WCHAR name[32];
    DWORD size = 32;
    EXPECT_WIN32_OK(GetUserNameW(name, &size));
    RevertToSelf();
    EXPECT_EQ(Narrow(name), "alice");
    ASSERT_EQ(LsaGetLogonSessionData(const_cast<PLUID>(&logonId), &data), STATUS_SUCCESS);
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    // Joins the two 32-bit halves into one number. The exact comparison works only if the
    // machine's clock has not moved since the logoff.
    EXPECT_EQ(data->LogoffTime.QuadPart,
              static_cast<LONGLONG>((ULONGLONG(now.dwHighDateTime) << 32) | now.dwLowDateTime));
    LsaFreeReturnBuffer(data);
    // Its last token closed, the session is gone, and with it what the LSA kept of alice's logon.
    CloseHandle(held);
    EXPECT_FALSE(LsaLists(logonId));
    EXPECT_EQ(LsaGetLogonSessionData(const_cast<PLUID>(&logonId), &data), STATUS_NO_SUCH_LOGON_SESSION);
}

// A profile manager subscribed before "Profiles" at logon and after it at logoff, as profile
// managers install themselves: it puts the user's folder, hive and ProfileList entry in place
// before the profile service runs, and copies the hive away once the service has unloaded it.
const char16_t kPreparedFolder[] = u"C:\\Users\\alice.managed";
// Filled by the test before the logon, because the callback names the ProfileList key after it.
std::u16string g_aliceSid;
// Starts as an error, so a logoff callback that never ran cannot be taken for a successful copy.
DWORD g_logoffCopy = ERROR_CALL_NOT_IMPLEMENTED;

// Stops at the first failing step and returns its error. The registry entry comes last, so it
// never points to a folder without its hive.
DWORD WINAPI ManagerLogon(PVOID, PVOID) {
    const std::u16string entry =
        u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + g_aliceSid;
    if (!CreateDirectoryW(kPreparedFolder, nullptr)) return GetLastError();
    if (!CopyFileW(u"C:\\Staging\\NTUSER.DAT", (std::u16string(kPreparedFolder) + u"\\NTUSER.DAT").c_str(),
                   TRUE))
        return GetLastError();
    // A marker file that shows later whether the profile service kept this folder or built its
    // own.
    HANDLE f = CreateFileW((std::u16string(kPreparedFolder) + u"\\managed.txt").c_str(), GENERIC_WRITE, 0,
                           nullptr, CREATE_NEW, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return GetLastError();
    CloseHandle(f);
    const std::u16string path = kPreparedFolder;
    return RegSetKeyValueW(HKEY_LOCAL_MACHINE, entry.c_str(), u"ProfileImagePath", REG_EXPAND_SZ,
                           path.c_str(), static_cast<DWORD>((path.size() + 1) * 2));
}

DWORD WINAPI ManagerLogoff(PVOID, PVOID) {
    // The hive must be free: nobody else may hold the file while the manager reads it.
    const std::u16string hive = std::u16string(kPreparedFolder) + u"\\NTUSER.DAT";
    // A share mode of 0 makes the open fail while anyone else has the file open, so a hive still
    // loaded ends up as an error in g_logoffCopy. The handle is closed before the copy, which it
    // would otherwise block.
    HANDLE h = CreateFileW(hive.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return g_logoffCopy = GetLastError();
    CloseHandle(h);
    g_logoffCopy =
        CopyFileW(hive.c_str(), u"C:\\Staging\\copied.DAT", FALSE) ? ERROR_SUCCESS : GetLastError();
    return g_logoffCopy;
}

TEST_F(LogonTest, ProfileServiceLoadsTheManagersHiveAndUnloadsItBeforeTheManagersLogoff) {
    // Loading and unloading hives needs both privileges enabled, not merely held.
    ASSERT_TRUE(kav::testing::EnablePrivilege(SE_BACKUP_NAME));
    ASSERT_TRUE(kav::testing::EnablePrivilege(SE_RESTORE_NAME));
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof(sid), domainSize = 32;
    WCHAR domain[32];
    SID_NAME_USE use;
    ASSERT_WIN32_OK(LookupAccountNameW(nullptr, u"alice", sid, &sidSize, domain, &domainSize, &use));
    LPWSTR sidText = nullptr;
    ASSERT_WIN32_OK(ConvertSidToStringSidW(sid, &sidText));
    g_aliceSid = sidText;
    LocalFree(sidText);
    g_logoffCopy = ERROR_CALL_NOT_IMPLEMENTED;

    // The hive the manager brings: a key the default profile does not have.
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Staging", nullptr));
    // The folder is new, so there is no such file yet and loading creates an empty hive. Unloading
    // it below writes the key out and frees the file for the manager's copy.
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"Staging", u"C:\\Staging\\NTUSER.DAT"), ERROR_SUCCESS);
    DWORD one = 1;
    ASSERT_EQ(RegSetKeyValueW(HKEY_USERS, u"Staging\\Software\\FromStore", u"Marker", REG_DWORD, &one, 4), 0);
    ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, u"Staging"), ERROR_SUCCESS);

    Configure(u"KavServ,Profiles", u"Profiles,KavServ");
    Block manager(ManagerLogon, ManagerLogoff);
    PVOID handle = nullptr;
    ASSERT_EQ(m_start("KavServ", 120, manager.bytes, 0, &handle), 0u);
    DWORD session = 0;
    ASSERT_EQ(kav::logon::Logon(Machine(), Alice(), &session), 0u);

    // The profile service took the manager's folder and hive as they were.
    const std::u16string entry =
        u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + g_aliceSid;
    WCHAR path[MAX_PATH] = {};
    DWORD size = sizeof(path);
    // RRF_NOEXPAND returns the stored text as it is; RegGetValueW would otherwise expand a
    // REG_EXPAND_SZ value.
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, entry.c_str(), u"ProfileImagePath",
                           RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, path, &size),
              0);
    EXPECT_EQ(std::u16string(path), kPreparedFolder);
    DWORD marker = 0;
    // The size is read and written by each query and now holds the path's length in bytes, so it
    // is set anew for the DWORD.
    size = sizeof(marker);
    EXPECT_EQ(RegGetValueW(HKEY_USERS, (g_aliceSid + u"\\Software\\FromStore").c_str(), u"Marker",
                           RRF_RT_REG_DWORD, nullptr, &marker, &size),
              0);
    EXPECT_EQ(marker, 1u);
    EXPECT_NE(GetFileAttributesW(u"C:\\Users\\alice.managed\\managed.txt"), INVALID_FILE_ATTRIBUTES);
    // The usual folder must not exist: the profile service followed the ProfileList entry and did
    // not create a profile beside it.
    EXPECT_EQ(GetFileAttributesW(u"C:\\Users\\alice"), INVALID_FILE_ATTRIBUTES);

    // What the session writes is in the file the manager copies at logoff.
    DWORD two = 2;
    ASSERT_EQ(RegSetKeyValueW(HKEY_USERS, (g_aliceSid + u"\\Software\\Session").c_str(), u"Written",
                              REG_DWORD, &two, 4),
              0);
    ASSERT_EQ(kav::logon::Logoff(Machine(), session), 0u);
    // A 0 here means that the exclusive open and the copy both worked, so the hive was already
    // unloaded when the manager ran.
    EXPECT_EQ(g_logoffCopy, 0u);
    // Mounted under another name to read the copy itself. The 2 written during the session must be
    // in it, which shows that the unload saved the changes before the manager's callback.
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, u"Copied", u"C:\\Staging\\copied.DAT"), ERROR_SUCCESS);
    DWORD written = 0;
    size = sizeof(written);
    EXPECT_EQ(RegGetValueW(HKEY_USERS, u"Copied\\Software\\Session", u"Written", RRF_RT_REG_DWORD, nullptr,
                           &written, &size),
              0);
    EXPECT_EQ(written, 2u);
    EXPECT_EQ(RegUnLoadKeyW(HKEY_USERS, u"Copied"), ERROR_SUCCESS);
    m_stop(&handle);
}

}  // namespace
