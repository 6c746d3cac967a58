// KavEvent end to end on one machine with a virtual clock: the program started in a user's
// session, the shell stand-in started there or elsewhere, busy or idle, the event log read back.
// Processes are idle for input only when they look for input: the machine's idle delay is an hour.
#include <cstring>

#include "eventlog/eventlog.h"
#include "kavplatform.h"
#include "security/accounts.h"
#include "testing/machinetest.h"

using kav::testing::KavMachineTest;

namespace {

const char16_t kWinlogon[] = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\WinLogon";

class KavEventTest : public KavMachineTest {
protected:
    std::string MachineConfigText() override { return "[processes]\nInputIdleDelayMs=3600000\n"; }
    void SetUp() override {
        KavMachineTest::SetUp();
        Machine().MapModule(u"KavEvent.exe", KAV_EVENT_IMAGE);
        Machine().MapModule(u"kavshell.exe", KAV_SHELL_IMAGE);
        for (const char16_t* user : {u"alice", u"bob"})
            ASSERT_EQ(kav::security::CreateLocalAccount(Machine(), user, u"Secret1", false), ERROR_SUCCESS);
        SetShell(REG_SZ, u"kavshell.exe");
        m_baseline = Clock().TimedWaiters();
    }
    void TearDown() override {
        for (HANDLE h : m_handles) {
            TerminateProcess(h, 0);
            CloseHandle(h);
        }
        KavMachineTest::TearDown();
    }

    void SetShell(DWORD type, const std::u16string& value) {
        ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kWinlogon, u"Shell", type, value.c_str(),
                                  static_cast<DWORD>((value.size() + 1) * 2)),
                  ERROR_SUCCESS);
    }
    DWORD LogOn(const char16_t* user, const char16_t* initialProgram = u"") {
        kav::logon::LogonRequest r;
        r.user = user;
        r.trusted = true;
        r.initialProgram = initialProgram;
        DWORD session = 0;
        EXPECT_EQ(kav::logon::Logon(Machine(), r, &session), 0u);
        return session;
    }
    // Starts a program of the machine in the session as its user.
    HANDLE Start(DWORD session, const std::u16string& commandLine) {
        HANDLE token = nullptr;
        EXPECT_TRUE(WTSQueryUserToken(session, &token));
        std::u16string line = commandLine;
        PROCESS_INFORMATION pi{};
        STARTUPINFOW si{sizeof(si)};
        EXPECT_TRUE(CreateProcessAsUserW(token, nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                         &si, &pi));
        CloseHandle(token);
        if (pi.hThread) CloseHandle(pi.hThread);
        m_handles.push_back(pi.hProcess);
        return pi.hProcess;
    }
    // Waits until `count` more machine threads than at the start wait on the clock.
    void AwaitTimedWaiters(size_t count) { ASSERT_TRUE(Clock().WaitForTimedWaiters(m_baseline + count, 20000)); }
    DWORD ExitCodeOf(HANDLE process) {
        EXPECT_EQ(WaitForSingleObject(process, INFINITE), WAIT_OBJECT_0);
        DWORD code = STILL_ACTIVE;
        GetExitCodeProcess(process, &code);
        return code;
    }
    bool Running(HANDLE process) { return WaitForSingleObject(process, 0) == WAIT_TIMEOUT; }
    // The data of every event 1000 of the source, in order.
    std::vector<std::vector<BYTE>> ReadyEvents() {
        std::vector<kav::eventlog::EventRecord> records;
        EXPECT_EQ(kav::eventlog::ReadEventLog(Machine(), u"Application", records), 0u);
        std::vector<std::vector<BYTE>> out;
        for (const auto& r : records)
            if (r.source == u"Varnel Kavelin" && r.eventId == 1000) {
                EXPECT_EQ(r.type, EVENTLOG_INFORMATION_TYPE);
                EXPECT_TRUE(r.strings.empty());
                out.push_back(r.data);
            }
        return out;
    }
    static std::vector<BYTE> SessionData(DWORD session) {
        std::vector<BYTE> data(4);
        std::memcpy(data.data(), &session, 4);  // little-endian, as the machine is
        return data;
    }

    std::vector<HANDLE> m_handles;
    size_t m_baseline = 0;
};

// The shell already runs in the session; the event comes once it is idle for input, not before.
TEST_F(KavEventTest, RunningShellReportedOnceIdle) {
    DWORD session = LogOn(u"alice");
    HANDLE shell = Start(session, u"kavshell.exe 5000");
    HANDLE program = Start(session, u"KavEvent.exe WAIT");
    AwaitTimedWaiters(2);  // the shell busy, KavEvent waiting for it to be idle
    EXPECT_TRUE(ReadyEvents().empty());
    EXPECT_TRUE(Running(program));
    Clock().AdvanceMs(5000);
    EXPECT_EQ(ExitCodeOf(program), 0u);
    auto events = ReadyEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], SessionData(session));
    EXPECT_TRUE(Running(shell));
}

// The shell starts after KavEvent: its creation is seen at the next poll, a second later.
TEST_F(KavEventTest, ShellStartedLaterFoundByItsCreation) {
    DWORD session = LogOn(u"alice");
    HANDLE program = Start(session, u"KavEvent.exe wait");  // any case
    AwaitTimedWaiters(1);
    Start(session, u"kavshell.exe 0");
    AwaitTimedWaiters(2);  // the shell idle and living on
    EXPECT_TRUE(ReadyEvents().empty());
    Clock().AdvanceMs(1000);
    EXPECT_EQ(ExitCodeOf(program), 0u);
    auto events = ReadyEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], SessionData(session));
}

struct TimeoutCase {
    const char* name;
    bool shellElsewhere;  // a shell of that name runs, idle, in another session
    const char16_t* shellValue;
};

class KavEventTimeoutTest : public KavEventTest, public ::testing::WithParamInterface<TimeoutCase> {};

// No shell of the session's: KavEvent gives up after its time-out with a non-zero code.
TEST_P(KavEventTimeoutTest, NoShellInTheSessionTimesOut) {
    SetShell(REG_SZ, GetParam().shellValue);
    DWORD mine = LogOn(u"alice");
    if (GetParam().shellElsewhere) {
        Start(LogOn(u"bob"), u"kavshell.exe 0");
        AwaitTimedWaiters(1);
        m_baseline = Clock().TimedWaiters();
    }
    // A shell of the name it looks for runs in the session, when the name is taken as text.
    if (std::u16string(GetParam().shellValue).find(u'\'') != std::u16string::npos) {
        Start(mine, u"kavshell.exe 0");
        AwaitTimedWaiters(1);
        m_baseline = Clock().TimedWaiters();
    }
    HANDLE program = Start(mine, u"KavEvent.exe WAIT 30");
    AwaitTimedWaiters(1);
    Clock().AdvanceInSteps(30 * 10000000LL, 1000 * 10000LL, 2000);
    EXPECT_EQ(ExitCodeOf(program), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(ReadyEvents().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KavEventTimeoutTest,
    ::testing::Values(TimeoutCase{"NoShellAnywhere", false, u"kavshell.exe"},
                      TimeoutCase{"ShellInAnotherSession", true, u"kavshell.exe"},
                      TimeoutCase{"QuoteInTheShellName", false, u"none.exe' OR Name = 'kavshell.exe"}),
    [](const ::testing::TestParamInfo<TimeoutCase>& info) { return std::string(info.param.name); });

struct NothingCase {
    const char* name;
    const char16_t* commandLine;
    const char16_t* initialProgram;
    DWORD shellType;  // of the Shell value; 0: none
    DWORD expected;
};

class KavEventNothingTest : public KavEventTest, public ::testing::WithParamInterface<NothingCase> {};

// Nothing to do ends with 0, a failed step with its code; neither writes the event, even with the
// shell running idle in the session.
TEST_P(KavEventNothingTest, NoEvent) {
    const NothingCase& c = GetParam();
    if (c.shellType == 0)
        RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kWinlogon, u"Shell");
    else
        SetShell(c.shellType, u"kavshell.exe");
    DWORD session = LogOn(u"alice", c.initialProgram);
    Start(session, u"kavshell.exe 0");
    AwaitTimedWaiters(1);
    HANDLE program = Start(session, c.commandLine);
    EXPECT_EQ(ExitCodeOf(program), c.expected);
    EXPECT_TRUE(ReadyEvents().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KavEventNothingTest,
    ::testing::Values(NothingCase{"NoArgument", u"KavEvent.exe", u"", REG_SZ, 0},
                      NothingCase{"WaitAndMore", u"KavEvent.exe WAIT now", u"", REG_SZ, 0},
                      NothingCase{"LongerWord", u"KavEvent.exe WAITING", u"", REG_SZ, 0},
                      NothingCase{"PublishedApplication", u"KavEvent.exe WAIT", u"C:\\Apps\\app.exe", REG_SZ, 0},
                      NothingCase{"ShellOfAnotherType", u"KavEvent.exe WAIT", u"", REG_EXPAND_SZ,
                                  ERROR_INVALID_DATA},
                      NothingCase{"NoShellValue", u"KavEvent.exe WAIT", u"", 0, ERROR_FILE_NOT_FOUND}),
    [](const ::testing::TestParamInfo<NothingCase>& info) { return std::string(info.param.name); });

}  // namespace
