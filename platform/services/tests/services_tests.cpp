// Service manager: the life of a test service (install, start, controls, stop, delete) with the
// states and controls Windows reports, its identity, the database in the registry, and the
// machine-level start, shutdown and session-change paths.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "eventlog/eventlog.h"
#include "registry/registry.h"
#include "security/accounts.h"
#include "security/security.h"
#include "services/services.h"
#include "testing/machinetest.h"

namespace {

using kav::testing::KavMachineTest;
using kav::testing::Narrow;

// Quoted because the path contains a space; without the quotes the end of the program name would
// be ambiguous.
constexpr const char16_t* kImage = u"\"C:\\Program Files\\Kav\\testsvc.exe\"";

// Runs a real service program against a booted machine. Tests steer it through the Win32 calls and
// see what happened inside it through the events it writes to the Application log, since the
// service runs on threads of its own.
class ServiceTest : public KavMachineTest {
protected:
    // The base class must come first, since mapping the program and opening the manager both need
    // its machine. The mapping is by file name, so other image paths ending in testsvc.exe reach
    // the same program.
    void SetUp() override {
        KavMachineTest::SetUp();
        Machine().MapModule(u"testsvc.exe", KAV_TESTSVC_PATH);
        m_scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(m_scm, nullptr);
    }
    // The manager handle belongs to the machine, so it is closed before the base class takes the
    // machine down. It is null when SetUp failed early.
    void TearDown() override {
        if (m_scm) CloseServiceHandle(m_scm);
        KavMachineTest::TearDown();
    }

    // The display name is fixed, and display names must be unique, so a test that needs two
    // services side by side has to create the second one with CreateServiceW. The password is
    // passed without an account, which leaves the service as LocalSystem.
    SC_HANDLE Install(const char16_t* name = u"KavTestSvc", DWORD start = SERVICE_DEMAND_START,
                      const char16_t* image = kImage) {
        return CreateServiceW(m_scm, name, u"Kav test service", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                              start, SERVICE_ERROR_NORMAL, image, nullptr, nullptr, nullptr, nullptr,
                              u"secret-pw");
    }

    // A failed query is recorded as a test failure but still returns zeroes, whose state 0 matches
    // none of the SERVICE_ states.
    SERVICE_STATUS_PROCESS Status(SC_HANDLE h) {
        SERVICE_STATUS_PROCESS s{};
        DWORD needed = 0;
        EXPECT_WIN32_OK(
            QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s), sizeof(s), &needed));
        return s;
    }

    // Waits in real time: the service runs on threads of its own.
    bool WaitState(SC_HANDLE h, DWORD state) {
        // Up to 1000 polls 10 ms apart give about ten seconds. This sleeps on the real clock, so
        // it doesn't move the machine's clock, which the recovery test advances by hand.
        for (int i = 0; i < 1000; ++i) {
            if (Status(h).dwCurrentState == state) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Strings of the test service's events with the given id, oldest first.
    std::vector<std::string> Events(DWORD id) {
        // Only the first string of an event is kept. An event without strings still adds an empty
        // entry, so the size of the result is the number of events.
        std::vector<kav::eventlog::EventRecord> records;
        kav::eventlog::ReadEventLog(Machine(), u"Application", records);
        std::vector<std::string> out;
        for (const auto& r : records)
            if (r.source == u"KavTestSvc" && r.eventId == id)
                out.push_back(r.strings.empty() ? "" : Narrow(r.strings[0]));
        return out;
    }

    std::u16string RegText(const std::u16string& key, const char16_t* value) {
        // Zeroed, so a missing value comes back as an empty string and the comparison in the test
        // fails on its own. RRF_NOEXPAND returns the stored text with its variables unexpanded.
        WCHAR buf[512] = {};
        DWORD size = sizeof(buf);
        RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), value,
                     RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, buf, &size);
        return buf;
    }
    DWORD RegDword(const std::u16string& key, const char16_t* value) {
        // The odd starting value survives a failed read, so a missing value can't pass for a real
        // setting such as 0 or 1.
        DWORD v = 0xDEAD, size = sizeof(v);
        RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), value, RRF_RT_REG_DWORD, nullptr, &v, &size);
        return v;
    }

    SC_HANDLE m_scm = nullptr;
    const std::u16string m_key = u"SYSTEM\\CurrentControlSet\\Services\\KavTestSvc";
};

// Follows one service from creation through both kinds of configuration change, checking the
// registry after each, because the registry values are the stored form that other programs read.
TEST_F(ServiceTest, InstallWritesTheDatabaseAsWindowsKeepsIt) {
    SC_HANDLE h = Install();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(RegDword(m_key, u"Type"), static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(RegDword(m_key, u"Start"), static_cast<DWORD>(SERVICE_DEMAND_START));
    EXPECT_EQ(RegDword(m_key, u"ErrorControl"), static_cast<DWORD>(SERVICE_ERROR_NORMAL));
    EXPECT_EQ(RegText(m_key, u"ImagePath"), kImage);
    EXPECT_EQ(RegText(m_key, u"ObjectName"), u"LocalSystem");
    EXPECT_EQ(RegText(m_key, u"DisplayName"), u"Kav test service");
    // The password is never written to the database.
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, m_key.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
    BYTE data[1024];
    WCHAR name[256];
    for (DWORD i = 0;; ++i) {
        // Both sizes are overwritten by the call with the lengths found, so they must be set again
        // for each value or a long value after a short one would not fit.
        DWORD n = 256, size = sizeof(data);
        if (RegEnumValueW(key, i, name, &n, nullptr, nullptr, data, &size) != ERROR_SUCCESS) break;
        // The bytes are viewed as UTF-16 whatever the value's type, so a password hidden in a
        // binary value would be found too. size is in bytes, hence the division by 2.
        std::u16string text(reinterpret_cast<char16_t*>(data), size / 2);
        EXPECT_EQ(text.find(u"secret-pw"), std::u16string::npos) << Narrow(name);
    }
    RegCloseKey(key);
    // It is kept as the service's LSA secret, sealed, and goes with the service.
    const std::u16string secret = u"SECURITY\\Policy\\Secrets\\_SC_KavTestSvc\\CurrVal";
    BYTE sealed[512];
    DWORD sealedSize = sizeof(sealed);
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, secret.c_str(), nullptr, RRF_RT_REG_BINARY, nullptr, sealed,
                           &sealedSize),
              ERROR_SUCCESS);
    std::u16string clear = u"secret-pw";
    // std::search returns the end of the range when nothing matches, so equality with the end
    // means that the clear bytes don't occur anywhere in the sealed value.
    EXPECT_EQ(std::search(sealed, sealed + sealedSize, reinterpret_cast<const BYTE*>(clear.data()),
                          reinterpret_cast<const BYTE*>(clear.data() + clear.size())),
              sealed + sealedSize);

    SERVICE_DESCRIPTIONW description{const_cast<LPWSTR>(u"Keeps test profiles")};
    EXPECT_WIN32_OK(ChangeServiceConfig2W(h, SERVICE_CONFIG_DESCRIPTION, &description));
    SC_ACTION actions[] = {{SC_ACTION_RESTART, 60000}, {SC_ACTION_RESTART, 60000}, {SC_ACTION_NONE, 0}};
    SERVICE_FAILURE_ACTIONSW failure{86400, const_cast<LPWSTR>(u""), const_cast<LPWSTR>(u""), 3, actions};
    EXPECT_WIN32_OK(ChangeServiceConfig2W(h, SERVICE_CONFIG_FAILURE_ACTIONS, &failure));
    SERVICE_SID_INFO sid{SERVICE_SID_TYPE_UNRESTRICTED};
    EXPECT_WIN32_OK(ChangeServiceConfig2W(h, SERVICE_CONFIG_SERVICE_SID_INFO, &sid));
    // An unknown level is refused with its own error, even though the pointer passed with it is a
    // valid structure.
    EXPECT_WIN32_FAIL(ChangeServiceConfig2W(h, 99, &sid), ERROR_INVALID_LEVEL);
    EXPECT_EQ(RegText(m_key, u"Description"), u"Keeps test profiles");
    EXPECT_EQ(RegDword(m_key, u"ServiceSidType"), 1u);
    // The value is a header of five DWORDs followed by two per action: 20 + 3 * 8 = 44 bytes.
    // Index 0 is the reset period and 3 the action count; actions begin at 5, so type and delay of
    // the first are at 5 and 6, and the type of the third is at 9.
    DWORD blob[11] = {}, size = sizeof(blob);
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, m_key.c_str(), u"FailureActions", RRF_RT_REG_BINARY, nullptr,
                           blob, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(size, 44u);
    EXPECT_EQ(blob[0], 86400u);
    EXPECT_EQ(blob[3], 3u);
    EXPECT_EQ(blob[5], static_cast<DWORD>(SC_ACTION_RESTART));
    EXPECT_EQ(blob[6], 60000u);
    EXPECT_EQ(blob[9], static_cast<DWORD>(SC_ACTION_NONE));

    // Changes the start type alone. The checks below then confirm that image path and account
    // survived the call.
    EXPECT_WIN32_OK(ChangeServiceConfigW(h, SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE, nullptr,
                                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    BYTE buffer[2048];
    DWORD needed = 0;
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer);
    // Eight bytes can't hold even the fixed part of the structure, so the call has to fail before
    // writing any of it.
    EXPECT_WIN32_FAIL(QueryServiceConfigW(h, config, 8, &needed), ERROR_INSUFFICIENT_BUFFER);
    ASSERT_WIN32_OK(QueryServiceConfigW(h, config, sizeof(buffer), &needed));
    EXPECT_EQ(config->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_EQ(std::u16string(config->lpBinaryPathName), kImage);
    EXPECT_EQ(std::u16string(config->lpServiceStartName), u"LocalSystem");
    CloseServiceHandle(h);
}

// Covers the refusals of the manager in three groups: names and parameters, access rights of the
// handle used, and the target machine.
TEST_F(ServiceTest, CreateAndOpenErrors) {
    SC_HANDLE h = Install();
    ASSERT_NE(h, nullptr);
    EXPECT_WIN32_FAIL(Install(), ERROR_SERVICE_EXISTS);
    // Service names compare without regard to case, so this collides with KavTestSvc; opening it
    // as KAVTESTSVC further down works for the same reason.
    EXPECT_WIN32_FAIL(Install(u"kavtestsvc"), ERROR_SERVICE_EXISTS);
    EXPECT_WIN32_FAIL(Install(u"Other"), ERROR_DUPLICATE_SERVICE_NAME);  // same display name
    EXPECT_WIN32_FAIL(Install(u"Bad\\Name"), ERROR_INVALID_NAME);
    EXPECT_WIN32_FAIL(OpenServiceW(m_scm, u"NoSuchService", SERVICE_QUERY_STATUS),
                      ERROR_SERVICE_DOES_NOT_EXIST);
    // Boot start is reserved for drivers, so combining it with a process type is a bad parameter.
    // The display name is null here, so the failure can't come from a duplicate one.
    EXPECT_WIN32_FAIL(CreateServiceW(m_scm, u"Boot", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                     SERVICE_BOOT_START, SERVICE_ERROR_NORMAL, kImage, nullptr, nullptr,
                                     nullptr, nullptr, nullptr),
                      ERROR_INVALID_PARAMETER);
    // Rights are fixed when a handle is opened and checked on use: this handle may connect but not
    // create, even though the caller itself would be allowed to.
    SC_HANDLE readOnly = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    EXPECT_WIN32_FAIL(CreateServiceW(readOnly, u"X", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                     SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, kImage, nullptr, nullptr,
                                     nullptr, nullptr, nullptr),
                      ERROR_ACCESS_DENIED);
    SC_HANDLE queryOnly = OpenServiceW(m_scm, u"KAVTESTSVC", SERVICE_QUERY_STATUS);
    ASSERT_NE(queryOnly, nullptr);
    EXPECT_WIN32_FAIL(StartServiceW(queryOnly, 0, nullptr), ERROR_ACCESS_DENIED);
    EXPECT_WIN32_FAIL(DeleteService(queryOnly), ERROR_ACCESS_DENIED);
    EXPECT_WIN32_FAIL(OpenSCManagerW(u"\\\\ELSEWHERE", nullptr, SC_MANAGER_CONNECT),
                      RPC_S_SERVER_UNAVAILABLE);
    CloseServiceHandle(queryOnly);
    CloseServiceHandle(readOnly);
    CloseServiceHandle(h);
}

// Walks one service through its states in order. The steps depend on each other: the controls need
// a running service, and the deletion at the end relies on it having stopped.
TEST_F(ServiceTest, StartControlStopAndDeleteWithWindowsStates) {
    SC_HANDLE h = Install();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Status(h).dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    SERVICE_STATUS s{};
    EXPECT_WIN32_FAIL(ControlService(h, SERVICE_CONTROL_STOP, &s), ERROR_SERVICE_NOT_ACTIVE);

    ASSERT_WIN32_OK(StartServiceW(h, 0, nullptr));
    // StartServiceW returns once the service has a process, not once it is running, so either
    // state is right here and the test has to wait for SERVICE_RUNNING afterwards.
    auto started = Status(h);
    EXPECT_NE(started.dwProcessId, 0u);
    EXPECT_TRUE(started.dwCurrentState == SERVICE_START_PENDING || started.dwCurrentState == SERVICE_RUNNING);
    ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));
    // Inside ServiceMain the service saw itself START_PENDING, with its name as the only argument.
    EXPECT_EQ(Events(1), std::vector<std::string>{"2 args 1"});
    auto running = Status(h);
    // The full mask is compared, so a service that accepts one control more or less also fails.
    // Parameter change is absent, which the table below relies on.
    EXPECT_EQ(running.dwControlsAccepted,
              static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE |
                                 SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_SESSIONCHANGE));
    EXPECT_WIN32_FAIL(StartServiceW(h, 0, nullptr), ERROR_SERVICE_ALREADY_RUNNING);

    struct {
        DWORD control, state, error;
    } const steps[] = {
        {SERVICE_CONTROL_INTERROGATE, SERVICE_RUNNING, ERROR_SUCCESS},
        {SERVICE_CONTROL_PAUSE, SERVICE_PAUSED, ERROR_SUCCESS},
        {SERVICE_CONTROL_CONTINUE, SERVICE_RUNNING, ERROR_SUCCESS},
        {SERVICE_CONTROL_PARAMCHANGE, SERVICE_RUNNING, ERROR_INVALID_SERVICE_CONTROL},  // not accepted
        {200, SERVICE_RUNNING, ERROR_INVALID_SERVICE_CONTROL},                 // handler: not implemented
        {SERVICE_CONTROL_SHUTDOWN, SERVICE_RUNNING, ERROR_INVALID_PARAMETER},  // system only
        {SERVICE_CONTROL_SESSIONCHANGE, SERVICE_RUNNING, ERROR_INVALID_PARAMETER},
    };
    // The table is run in order, as each row's expected state results from the rows before it:
    // continue only makes sense after pause. The refused controls must leave the state at running.
    for (const auto& step : steps) {
        SCOPED_TRACE(step.control);
        // A successful call need not reset the last error, so it is cleared first; otherwise an
        // error of an earlier row would show up in a row that expects ERROR_SUCCESS.
        SetLastError(0);
        BOOL ok = ControlService(h, step.control, &s);
        EXPECT_EQ(ok != FALSE, step.error == ERROR_SUCCESS);
        EXPECT_EQ(GetLastError(), step.error);
        EXPECT_EQ(Status(h).dwCurrentState, step.state);
    }
    // The test service logs a plain control as event 10 plus its number: pause is 2 and gives 12,
    // continue is 3 and gives 13. One entry each shows that no control was delivered twice.
    EXPECT_EQ(Events(12).size(), 1u);  // pause reached the handler
    EXPECT_EQ(Events(13).size(), 1u);  // continue

    ASSERT_WIN32_OK(ControlService(h, SERVICE_CONTROL_STOP, &s));
    // The stop may finish before the call returns or after it, so both states are allowed here and
    // the final one is awaited.
    EXPECT_TRUE(s.dwCurrentState == SERVICE_STOP_PENDING || s.dwCurrentState == SERVICE_STOPPED);
    ASSERT_TRUE(WaitState(h, SERVICE_STOPPED));
    auto stopped = Status(h);
    EXPECT_EQ(stopped.dwWin32ExitCode, 0u);
    EXPECT_EQ(stopped.dwProcessId, 0u);
    EXPECT_EQ(stopped.dwControlsAccepted, 0u);

    // Deletion waits for the last handle.
    SC_HANDLE other = OpenServiceW(m_scm, u"KavTestSvc", SERVICE_QUERY_STATUS);
    ASSERT_WIN32_OK(DeleteService(h));
    // The handles stay usable after the deletion is requested, but the calls that would delete,
    // recreate or start the service report the mark instead.
    EXPECT_WIN32_FAIL(DeleteService(h), ERROR_SERVICE_MARKED_FOR_DELETE);
    EXPECT_WIN32_FAIL(Install(), ERROR_SERVICE_MARKED_FOR_DELETE);
    EXPECT_WIN32_FAIL(StartServiceW(h, 0, nullptr), ERROR_SERVICE_MARKED_FOR_DELETE);
    EXPECT_EQ(RegDword(m_key, u"DeleteFlag"), 1u);
    CloseServiceHandle(h);
    // The second handle still holds the service, so its key must be readable after the first is
    // closed. Closing the last handle then removes key and service together.
    EXPECT_EQ(RegDword(m_key, u"Type"), static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
    CloseServiceHandle(other);
    HKEY gone = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, m_key.c_str(), 0, KEY_READ, &gone), ERROR_FILE_NOT_FOUND);
    EXPECT_WIN32_FAIL(OpenServiceW(m_scm, u"KavTestSvc", SERVICE_QUERY_STATUS), ERROR_SERVICE_DOES_NOT_EXIST);
}

// The other order of deletion: all handles are closed while the service runs, so it is the running
// process that keeps the service in the database.
TEST_F(ServiceTest, RunningServiceIsDeletedWhenItStops) {
    SC_HANDLE h = Install();
    // The temporary vector lives until the end of the full statement, long enough for the call.
    // The service receives -fail as a start argument after its own name.
    ASSERT_WIN32_OK(StartServiceW(h, 1, std::vector<LPCWSTR>{u"-fail"}.data()));
    ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));
    ASSERT_WIN32_OK(DeleteService(h));
    CloseServiceHandle(h);
    // Still there while running.
    SC_HANDLE again = OpenServiceW(m_scm, u"KavTestSvc", SERVICE_ALL_ACCESS);
    ASSERT_NE(again, nullptr);
    SERVICE_STATUS s{};
    ASSERT_WIN32_OK(ControlService(again, SERVICE_CONTROL_STOP, &s));
    ASSERT_TRUE(WaitState(again, SERVICE_STOPPED));
    EXPECT_EQ(Status(again).dwWin32ExitCode, 42u);  // the argument made it report a code
    CloseServiceHandle(again);
    // The service has stopped and its last handle is closed, so both conditions for the pending
    // deletion now hold.
    EXPECT_WIN32_FAIL(OpenServiceW(m_scm, u"KavTestSvc", SERVICE_QUERY_STATUS), ERROR_SERVICE_DOES_NOT_EXIST);
}

// Event 2 carries the SID the service runs under, S-1-5-18 for LocalSystem, and event 3 carries 1
// when its service SID is there as well.
TEST_F(ServiceTest, ServiceRunsAsLocalSystemWithItsServiceSid) {
    SC_HANDLE h = Install();
    ASSERT_WIN32_OK(StartServiceW(h, 0, nullptr));
    ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));
    EXPECT_EQ(Events(2), std::vector<std::string>{"S-1-5-18"});
    EXPECT_EQ(Events(3), std::vector<std::string>{"1"});
    SERVICE_STATUS s{};
    ControlService(h, SERVICE_CONTROL_STOP, &s);
    WaitState(h, SERVICE_STOPPED);
    CloseServiceHandle(h);
}

// Compares four starts that fail for different reasons, since each must report its own error, and
// ends with the driver service that starts once a loader is installed.
TEST_F(ServiceTest, ProgramsThatCannotRunFailTheStart) {
    // The program exists and runs but never calls the dispatcher, so the start ends in the timeout
    // and the service must be back at stopped rather than left pending.
    SC_HANDLE noConnect = Install(u"NoConnect", SERVICE_DEMAND_START, u"C:\\Kav\\testsvc.exe -noconnect");
    EXPECT_WIN32_FAIL(StartServiceW(noConnect, 0, nullptr), ERROR_SERVICE_REQUEST_TIMEOUT);
    EXPECT_EQ(Status(noConnect).dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    // Created directly because Install would give it the display name that NoConnect already has.
    // Creation doesn't check that the image exists; the missing file shows up at the start.
    SC_HANDLE missing = CreateServiceW(m_scm, u"Missing", u"Missing", SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                       u"C:\\Nowhere\\none.exe", nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_WIN32_FAIL(StartServiceW(missing, 0, nullptr), ERROR_FILE_NOT_FOUND);
    SC_HANDLE disabled =
        CreateServiceW(m_scm, u"Off", u"Off", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DISABLED,
                       SERVICE_ERROR_NORMAL, kImage, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_WIN32_FAIL(StartServiceW(disabled, 0, nullptr), ERROR_SERVICE_DISABLED);
    SC_HANDLE driver =
        CreateServiceW(m_scm, u"KavFlt", u"KavFlt", SERVICE_ALL_ACCESS, SERVICE_FILE_SYSTEM_DRIVER,
                       SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, u"System32\\drivers\\kavflt.sys",
                       u"FSFilter Activity Monitor", nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(driver, nullptr);
    // Without a driver loader (the kernel area's taken out) driver starts are not supported.
    kav::services::SetDriverLoader(Machine(), nullptr);
    EXPECT_WIN32_FAIL(StartServiceW(driver, 0, nullptr), ERROR_NOT_SUPPORTED);
    // The filter manager's seam takes driver starts and stops.
    std::vector<std::string> calls;
    kav::services::SetDriverLoader(
        Machine(), [&](kav::core::CMachine&, const std::u16string& name, const std::u16string&, bool load) {
            calls.push_back((load ? "load " : "unload ") + Narrow(name));
            return DWORD{ERROR_SUCCESS};
        });
    // A driver has no process or control handler to wait for, so the loader's result decides at
    // once: the state is read right after the call, without WaitState.
    EXPECT_WIN32_OK(StartServiceW(driver, 0, nullptr));
    EXPECT_EQ(Status(driver).dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    SERVICE_STATUS s{};
    EXPECT_WIN32_OK(ControlService(driver, SERVICE_CONTROL_STOP, &s));
    EXPECT_EQ(s.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    // Compares the whole list, so the failed start before the loader was installed must not
    // appear, and start and stop must reach the loader exactly once each.
    EXPECT_EQ(calls, (std::vector<std::string>{"load KavFlt", "unload KavFlt"}));
    for (SC_HANDLE x : {noConnect, missing, disabled, driver}) CloseServiceHandle(x);
}

// Uses the machine-level calls in the order of a real session: boot, a logon, shutdown. No
// ControlService takes part, so the controls seen by the service come from the system side.
TEST_F(ServiceTest, MachineStartsAutomaticServicesStopsThemAndBroadcastsSessions) {
    SC_HANDLE h = Install(u"KavTestSvc", SERVICE_AUTO_START);
    kav::services::StartAutomaticServices(Machine());
    ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));
    kav::services::BroadcastSessionChange(Machine(), WTS_SESSION_LOGON, 3);
    // The text is the event type followed by the session id: WTS_SESSION_LOGON is 5, and 3 is the
    // id passed above. It is read without waiting, so the broadcast must have reached the handler
    // before it returned.
    EXPECT_EQ(Events(14), std::vector<std::string>{"5 3"});
    kav::services::StopAllServices(Machine());
    // Checked without WaitState, as StopAllServices itself has to wait until the services have
    // stopped.
    EXPECT_EQ(Status(h).dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    // 10 plus the control number 5 is event 15: the service was told of a shutdown and not simply
    // stopped.
    EXPECT_EQ(Events(10 + SERVICE_CONTROL_SHUTDOWN).size(), 1u);
    auto list = kav::services::ListServices(Machine());
    auto it = std::find_if(list.begin(), list.end(), [](const auto& s) { return s.name == u"KavTestSvc"; });
    ASSERT_NE(it, list.end());
    EXPECT_EQ(it->startType, static_cast<DWORD>(SERVICE_AUTO_START));
    CloseServiceHandle(h);
}

// Each automatic start that fails is logged once, with the code the start failed with.
TEST_F(ServiceTest, FailedAutomaticStartLogsOneEvent) {
    // The codes are error numbers as text: 2 is ERROR_FILE_NOT_FOUND for an image that isn't
    // there, and 1053 is ERROR_SERVICE_REQUEST_TIMEOUT for a program that never connects.
    const struct {
        const char16_t* name;
        const char16_t* image;
        const char* code;
    } rows[] = {
        {u"AutoMissing", u"C:\\Nowhere\\none.exe", "2"},
        {u"AutoNoConnect", u"C:\\Kav\\testsvc.exe -noconnect", "1053"},
    };
    for (const auto& row : rows) {
        SC_HANDLE h = CreateServiceW(m_scm, row.name, row.name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                     SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, row.image, nullptr, nullptr, nullptr,
                                     nullptr, nullptr);
        ASSERT_NE(h, nullptr);
        // The automatic start works from the database, so no handle needs to stay open for it.
        CloseServiceHandle(h);
    }
    kav::services::StartAutomaticServices(Machine());
    std::vector<kav::eventlog::EventRecord> records, system;
    kav::eventlog::ReadEventLog(Machine(), u"Application", records);
    kav::eventlog::ReadEventLog(Machine(), u"System", system);
    // The records of both logs are searched together, so the test holds whichever of them the
    // service manager writes to.
    records.insert(records.end(), system.begin(), system.end());
    for (const auto& row : rows) {
        SCOPED_TRACE(Narrow(row.name));
        std::vector<std::string> codes;
        for (const auto& r : records)
            if (r.source == u"Service Control Manager" && r.eventId == 7000 && !r.strings.empty() &&
                r.strings[0] == row.name)
                codes.push_back(r.strings.size() > 1 ? Narrow(r.strings[1]) : "");
        // Comparing with a list of one checks number and content together: a missing event gives
        // an empty list, a repeated one gives two entries.
        EXPECT_EQ(codes, std::vector<std::string>{row.code});
    }
}

// A kill right after the call leaves the root's files as they are now: a copy of them must hold
// a new registration and must not hold a deleted one.
TEST_F(ServiceTest, RegistrationIsOnDiskWhenTheCallReturns) {
    SC_HANDLE kept = Install(u"Durable");
    ASSERT_NE(kept, nullptr);
    SC_HANDLE gone = CreateServiceW(m_scm, u"Gone", u"Gone", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                    SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, kImage, nullptr, nullptr, nullptr,
                                    nullptr, nullptr);
    ASSERT_NE(gone, nullptr);
    ASSERT_WIN32_OK(DeleteService(gone));
    CloseServiceHandle(gone);
    CloseServiceHandle(kept);
    // The machine is still up while its root is copied, so nothing written during an orderly
    // shutdown can help the copy. Symlinks are copied as links, not as the files they lead to.
    const auto copy = TempDir() / "copy";
    std::filesystem::copy(Root(), copy, std::filesystem::copy_options::recursive |
                                            std::filesystem::copy_options::copy_symlinks);
    kav::testing::BootedRoot after;
    ASSERT_EQ(after.Boot(copy), static_cast<DWORD>(ERROR_SUCCESS));
    // m_scm was opened on the first machine, before the copy was booted, so the copy is asked
    // through a manager handle of its own.
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm, nullptr);
    SC_HANDLE h = OpenServiceW(scm, u"Durable", SERVICE_QUERY_CONFIG);
    // Not fatal, so the check for the deleted service below still runs when this one fails; hence
    // the null test before closing.
    EXPECT_NE(h, nullptr);
    if (h) CloseServiceHandle(h);
    EXPECT_WIN32_FAIL(OpenServiceW(scm, u"Gone", SERVICE_QUERY_CONFIG), ERROR_SERVICE_DOES_NOT_EXIST);
    CloseServiceHandle(scm);
}

// The account and the service are given the same password, so the start can log on only if the
// sealed secret comes back unchanged. Later the two are made to differ.
TEST_F(ServiceTest, ServiceRunsUnderItsAccountWithTheSealedPassword) {
    std::vector<BYTE> sid;
    ASSERT_EQ(kav::security::CreateLocalAccount(Machine(), u"svcuser", u"Pa55word", false, &sid),
              ERROR_SUCCESS);
    SC_HANDLE h = CreateServiceW(m_scm, u"KavTestSvc", u"Kav test service", SERVICE_ALL_ACCESS,
                                 SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                 kImage, nullptr, nullptr, nullptr, u".\\svcuser", u"Pa55word");
    ASSERT_NE(h, nullptr);
    ASSERT_WIN32_OK(StartServiceW(h, 0, nullptr));
    ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));
    LPWSTR text = nullptr;
    ASSERT_WIN32_OK(ConvertSidToStringSidW(sid.data(), &text));
    // The account's SID is created at run time, so the expected text is converted from the bytes
    // CreateLocalAccount returned.
    EXPECT_EQ(Events(2), std::vector<std::string>{Narrow(text)});
    EXPECT_EQ(Events(3), std::vector<std::string>{"1"});
    LocalFree(text);
    SERVICE_STATUS s{};
    ASSERT_WIN32_OK(ControlService(h, SERVICE_CONTROL_STOP, &s));
    ASSERT_TRUE(WaitState(h, SERVICE_STOPPED));

    // A wrong password fails the logon; the service never starts.
    ASSERT_WIN32_OK(ChangeServiceConfigW(h, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr,
                                         nullptr, nullptr, nullptr, nullptr, u"wrong", nullptr));
    EXPECT_WIN32_FAIL(StartServiceW(h, 0, nullptr), ERROR_SERVICE_LOGON_FAILED);
    EXPECT_EQ(Status(h).dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    ASSERT_WIN32_OK(DeleteService(h));
    CloseServiceHandle(h);
    HKEY gone = nullptr;
    // The whole _SC_ key must be gone, not just its CurrVal, so the deleted service's password
    // can't be picked up by a later service of the same name.
    EXPECT_EQ(
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SECURITY\\Policy\\Secrets\\_SC_KavTestSvc", 0, KEY_READ, &gone),
        ERROR_FILE_NOT_FOUND);
}

// The service is installed by the test's own thread, which has full rights; the refusals below
// then depend on bob's token alone.
TEST_F(ServiceTest, UsersMayQueryButNotControl) {
    SC_HANDLE h = Install();
    CloseServiceHandle(h);
    ASSERT_EQ(kav::security::CreateLocalAccount(Machine(), u"bob", u"pw", false), ERROR_SUCCESS);
    std::shared_ptr<kav::core::KObject> token;
    ASSERT_EQ(kav::security::CreateAccountToken(Machine(), u"bob", 1, 2, false, token), ERROR_SUCCESS);
    RunAsThread([&] {
        // The token is set on this thread only, so the rest of the test keeps its rights. It is
        // removed again at the end of the lambda, after the handles are closed.
        kav::core::CurrentThread()->m_token = token;
        EXPECT_WIN32_FAIL(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), ERROR_ACCESS_DENIED);
        SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        ASSERT_NE(scm, nullptr);
        // Stopping is refused when the handle is opened, not at the later control call, while the
        // query right on the same service is granted.
        EXPECT_WIN32_FAIL(OpenServiceW(scm, u"KavTestSvc", SERVICE_STOP), ERROR_ACCESS_DENIED);
        SC_HANDLE q = OpenServiceW(scm, u"KavTestSvc", SERVICE_QUERY_STATUS);
        EXPECT_NE(q, nullptr);
        CloseServiceHandle(q);
        CloseServiceHandle(scm);
        kav::core::CurrentThread()->m_token.reset();
    });
}

}  // namespace

namespace {

// Adds nothing to the fixture; it gives the recovery tests a suite name of their own, so they can
// be selected separately.
class ServiceRecoveryTest : public ServiceTest {};

// A terminated process never reports SERVICE_STOPPED itself, so the service manager has to notice
// its end, record the exit code and take the next failure action.
TEST_F(ServiceRecoveryTest, UnexpectedEndTakesTheFailureActionOnTheMachineClock) {
    SC_HANDLE h = Install();
    SC_ACTION actions[] = {{SC_ACTION_RESTART, 60000}, {SC_ACTION_NONE, 0}};
    SERVICE_FAILURE_ACTIONSW failure{86400, nullptr, nullptr, 2, actions};
    ASSERT_WIN32_OK(ChangeServiceConfig2W(h, SERVICE_CONFIG_FAILURE_ACTIONS, &failure));
    ASSERT_WIN32_OK(StartServiceW(h, 0, nullptr));
    ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));

    // First failure: stopped with 1067, restarted once a minute of machine time has passed.
    DWORD firstPid = Status(h).dwProcessId;
    // Ends the process from outside, which counts as a failure; a stop through ControlService
    // would be an ordinary end. The service's exit code is then ERROR_PROCESS_ABORTED and not the
    // 9 given here.
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, firstPid);
    ASSERT_WIN32_OK(TerminateProcess(process, 9));
    CloseHandle(process);
    ASSERT_TRUE(WaitState(h, SERVICE_STOPPED));
    EXPECT_EQ(Status(h).dwWin32ExitCode, static_cast<DWORD>(ERROR_PROCESS_ABORTED));
    // Wait until the restart delay is really pending before moving the clock. If the clock jumped
    // first, the delay would be counted from the later time and the restart would come too late.
    ASSERT_TRUE(Clock().WaitForTimedWaiters(1, 10000));
    // 59000 ms is one second short of the 60000 ms delay, so the service must still be down; the
    // next 1000 ms complete it. This pins the delay from both sides.
    Clock().AdvanceMs(59000);
    EXPECT_EQ(Status(h).dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    Clock().AdvanceMs(1000);
    ASSERT_TRUE(WaitState(h, SERVICE_RUNNING));
    // A new process id proves that the service was started again and that the running state isn't
    // left over from the first run.
    EXPECT_NE(Status(h).dwProcessId, firstPid);

    // Second failure: the second action is none, so it stays stopped.
    process = OpenProcess(PROCESS_TERMINATE, FALSE, Status(h).dwProcessId);
    ASSERT_WIN32_OK(TerminateProcess(process, 9));
    CloseHandle(process);
    ASSERT_TRUE(WaitState(h, SERVICE_STOPPED));
    // Twice the delay of the first action, so a restart repeated by mistake would have come due by
    // now.
    Clock().AdvanceMs(120000);
    EXPECT_EQ(Status(h).dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    CloseServiceHandle(h);
}

TEST_F(ServiceRecoveryTest, DependenciesStartFirstAndKeepRunning) {
    SC_HANDLE base = Install(u"KavBase");
    // The written \0 and the literal's own terminator make the two nulls that end a dependency
    // list, here with the single name KavBase.
    SC_HANDLE top = CreateServiceW(m_scm, u"KavTop", u"Kav top", SERVICE_ALL_ACCESS,
                                   SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                   kImage, nullptr, nullptr, u"KavBase\0", nullptr, nullptr);
    ASSERT_TRUE(base && top);
    ASSERT_WIN32_OK(StartServiceW(top, 0, nullptr));
    ASSERT_TRUE(WaitState(top, SERVICE_RUNNING));
    // Only KavTop was started by the test, so KavBase runs because its dependent needed it. It is
    // read without waiting, as it has to be running before KavTop starts.
    EXPECT_EQ(Status(base).dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    SERVICE_STATUS s{};
    // Stopping goes the opposite way to starting: KavBase is refused as long as KavTop runs, and
    // the same call succeeds once KavTop has stopped.
    EXPECT_WIN32_FAIL(ControlService(base, SERVICE_CONTROL_STOP, &s), ERROR_DEPENDENT_SERVICES_RUNNING);
    ASSERT_WIN32_OK(ControlService(top, SERVICE_CONTROL_STOP, &s));
    ASSERT_TRUE(WaitState(top, SERVICE_STOPPED));
    EXPECT_WIN32_OK(ControlService(base, SERVICE_CONTROL_STOP, &s));
    ASSERT_TRUE(WaitState(base, SERVICE_STOPPED));

    // The name of a dependency isn't checked at creation, so a service that needs a missing one
    // can be installed and fails at its start.
    SC_HANDLE orphan = CreateServiceW(m_scm, u"KavOrphan", u"Kav orphan", SERVICE_ALL_ACCESS,
                                      SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                      kImage, nullptr, nullptr, u"NoSuchService\0", nullptr, nullptr);
    EXPECT_WIN32_FAIL(StartServiceW(orphan, 0, nullptr), ERROR_SERVICE_DEPENDENCY_DELETED);
    // A service that depends on itself is the shortest possible cycle. It must be detected, as
    // starting dependencies first would otherwise never come to an end.
    SC_HANDLE loop = CreateServiceW(m_scm, u"KavLoop", u"Kav loop", SERVICE_ALL_ACCESS,
                                    SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                    kImage, nullptr, nullptr, u"KavLoop\0", nullptr, nullptr);
    EXPECT_WIN32_FAIL(StartServiceW(loop, 0, nullptr), ERROR_CIRCULAR_DEPENDENCY);
    for (SC_HANDLE x : {base, top, orphan, loop}) CloseServiceHandle(x);
}

}  // namespace
