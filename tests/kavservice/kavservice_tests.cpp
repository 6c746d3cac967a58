// KavService through the machine tool: installation and its errors, the command line's exit
// codes, a start and stop with their events, a logon and a logoff reaching the service, a policy
// change re-read while running, pending profile deletions kept across a restart, -setconfig,
// the notification actions before Vista, and a paused service that still serves and stops.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e_fixture.h"

namespace {

using Result = kav::testing::ToolResult;

const char kProgram[] = "\"C:\\Program Files\\Varnel\\KavService\\KavService.exe\"";

class KavServiceToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = kav::testing::MakeTempDir("kavservice");
        ASSERT_EQ(Tool("create --name PC1 --domain corp.example.test").status, 0);
        Result r =
            Script("boot\nuser add alice Secret1\nkavservice setup --image " +
                   std::string(KAV_SERVICE_IMAGE) + " --perf " + KAV_PERF_IMAGE + "\n" +
                   kav::e2e::DriverInstall() +
                   "reg set HKLM\\Software\\Policies\\Varnel\\KavService LoggingEnabled REG_DWORD 1\n");
        ASSERT_EQ(r.status, 0) << r.out;
    }
    void TearDown() override {
        if (!HasFailure()) std::filesystem::remove_all(m_dir);
    }

    Result Tool(const std::string& args) {
        return kav::testing::RunTool(KAV_MACHINE_TOOL, m_dir / "pc", args);
    }
    Result Script(const std::string& text) {
        auto path = m_dir / ("script" + std::to_string(++m_scripts) + ".kav");
        std::ofstream(path) << text;
        return Tool("script '" + path.string() + "'");
    }
    Result Program(const std::string& args) {
        return Script(std::string("run ") + kProgram + " " + args + "\n");
    }
    // The program with its standard input fed from `input`.
    Result ProgramWithInput(const std::string& args, const std::string& input) {
        auto path = m_dir / ("script" + std::to_string(++m_scripts) + ".kav");
        std::ofstream(path) << "run " << kProgram << " " << args << "\n";
        return kav::testing::RunTool(KAV_MACHINE_TOOL, m_dir / "pc", "script '" + path.string() + "'", input);
    }

    std::filesystem::path m_dir;
    int m_scripts = 0;
};

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST_F(KavServiceToolTest, InstallRegistersServiceEventSourceAndWinlogonSubscriber) {
    Result r = Program("-install");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "Service was installed successfully!")) << r.out;
    r = Program("-Notify:VistaAdd");
    ASSERT_EQ(r.status, 0) << r.out;
    r = Script(
        "service query qvrProfile\n"
        "reg query \"HKLM\\SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\Varnel Kavelin\"\n"
        "reg query "
        "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Winlogon\\Notifications\\Configurations\\Default\n"
        "reg query HKLM\\SYSTEM\\CurrentControlSet\\Control\\Winlogon\\Notifications\\Components\\KavServ\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "TypesSupported")) << r.out;
    EXPECT_TRUE(Contains(r.out, "EventMessageFile")) << r.out;
    EXPECT_TRUE(Contains(r.out, "KavServ,Profiles,GPClient")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Profiles,KavServ,GPClient")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Logon,Logoff")) << r.out;

    // A second install finds the service and fails without touching the first.
    r = Program("-install");
    EXPECT_EQ(r.status, 5) << r.out;
    EXPECT_TRUE(Contains(r.out, "CreateService failed with: ")) << r.out;

    r = Program("-Notify:VistaRemove");
    ASSERT_EQ(r.status, 0) << r.out;
    r = Program("-uninstall");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "Service was uninstalled successfully!")) << r.out;
    r = Script(
        "reg query "
        "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Winlogon\\Notifications\\Configurations\\Default\n");
    EXPECT_TRUE(Contains(r.out, "Profiles,GPClient")) << r.out;
    EXPECT_FALSE(Contains(r.out, "KavServ")) << r.out;
    EXPECT_NE(Script("reg query \"HKLM\\SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\Varnel "
                     "Kavelin\"\n")
                  .status,
              0);
    EXPECT_EQ(Program("-uninstall").status, 6);
}

// The setup registers the folder-redirection extension with the policy engine, which then runs it
// for a user whose history lists it; `events` shows its events with their texts.
TEST_F(KavServiceToolTest, SetupRegistersTheFolderRedirectionExtension) {
    ASSERT_EQ(Program("-install").status, 0);
    Result r = Script(
        "reg query \"HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon\\GPExtensions\\"
        "{1E6F7175-113D-4BCE-8470-D44E9702F8CF}\"\n"
        "logon alice Secret1\n"
        "reg query \"HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\"\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "C:\\Program Files\\Varnel\\KavService\\kavgpcse.dll")) << r.out;
    size_t at = r.out.find("S-1-5-21-");
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string sid = r.out.substr(at, r.out.find_first_of(" \t\r\n\\]", at) - at);
    const std::string history = "\"HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Group Policy\\" + sid +
                                "\\History\\{1E6F7175-113D-4BCE-8470-D44E9702F8CF}\\0\"";
    r = Script("reg set " + history + " DisplayName REG_SZ \"Local Group Policy\"\npolicy apply user alice\nevents\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "Folder redirection started for user alice of domain PC1.")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Folder redirection ended for user alice of domain PC1.")) << r.out;
}

// The setup places the schema that validates cross-platform definition files without their own.
TEST_F(KavServiceToolTest, SetupPlacesTheDefinitionSchema) {
    const std::string text = kav::e2e::HostFile(m_dir / "pc" / "drives" / "C" / "Program Files" / "Varnel" /
                                                "KavService" / "CPSValidationSchema.xsd");
    EXPECT_TRUE(Contains(text, "<xs:element name=\"GroupDefinitions\">")) << text.substr(0, 200);
}

TEST_F(KavServiceToolTest, CommandLineErrorsExitWithTheirCodes) {
    const struct {
        const char* args;
        int status;
        const char* text;
    } cases[] = {
        {"", 3, "Type 'KavService -help' for help."},
        {"-HELP", 1, "Usage:  KavService.exe [-install [-user:<username>"},
        {"-?", 1, "-uninstall:  Uninstall the service."},
        {"-install -help", 3, "Invalid option specified: -help!"},
        {"-install -password:secret", 3, "I cannot use a password without a user!"},
        {"-install -user:", 3, "Invalid option specified: -user:!"},
        {"-install -user:a:b", 3, "Invalid option specified: -user:a:b!"},
        {"-install -colour:blue", 3, "Invalid option specified: -colour!"},
        {"-user:alice", 3, "Either -install or -uninstall must be specified!"},
    };
    for (const auto& c : cases) {
        Result r = Program(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
        EXPECT_TRUE(Contains(r.out, c.text)) << c.args << "\n" << r.out;
    }
    // The password given on a failed command line is never echoed or logged.
    Result log = Script("kavservice log\n");
    EXPECT_FALSE(Contains(log.out, "secret")) << log.out;
}

// "-password" without a value takes the password from standard input, never from the command line.
TEST_F(KavServiceToolTest, PasswordFromStandardInput) {
    Result r = Program("-help");
    EXPECT_TRUE(Contains(r.out, "Give -password without")) << r.out;
    const struct {
        const char* args;
        const char* input;
        int status;
        const char* text;
    } cases[] = {
        {"-install -password", "Secret1\n", 3, "I cannot use a password without a user!"},
        {"-install -user:PC1\\alice -password", "", 3, "No password was given on standard input!"},
        {"-install -user:PC1\\alice -password", "Secret1\n", 0, "Service was installed successfully!"},
    };
    for (const auto& c : cases) {
        r = ProgramWithInput(c.args, c.input);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
        EXPECT_TRUE(Contains(r.out, c.text)) << c.args << "\n" << r.out;
        EXPECT_FALSE(Contains(r.out, "Secret1")) << r.out;
    }
    r = Script("reg query HKLM\\SYSTEM\\CurrentControlSet\\Services\\qvrProfile\nkavservice log\n");
    EXPECT_TRUE(Contains(r.out, "PC1\\alice")) << r.out;
    EXPECT_FALSE(Contains(r.out, "Secret1")) << r.out;
}

// The running service reads the streaming rows of the policy.
TEST_F(KavServiceToolTest, ServiceReadsStreamingPolicy) {
    ASSERT_EQ(
        Script("reg set HKLM\\Software\\Policies\\Varnel\\KavService PSPendingLockTimeout REG_DWORD 7\n")
            .status,
        0);
    ASSERT_EQ(Program("-install").status, 0);
    Result r = Script(
        "kavservice wait-log \"vhmMain: Started thread for COM server\"\nservice stop qvrProfile\n"
        "kavservice log --config\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "PSPendingLockTimeout=<7>")) << r.out;
}

TEST_F(KavServiceToolTest, StartLogonLogoffStopReachTheService) {
    ASSERT_EQ(Program("-install").status, 0);
    ASSERT_EQ(Program("-Notify:VistaAdd").status, 0);
    // The service starts automatically with the machine that the script boots.
    Result r = Script("logon alice Secret1\nlogoff alice\nservice stop qvrProfile\nevents\nkavservice log\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "Information Varnel Kavelin 6:")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Information Varnel Kavelin 7:")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Varnel Kav Service version 7.17.0.1 on PC1: starting...")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Entering vhmMain...")) << r.out;
    EXPECT_TRUE(Contains(r.out, "vhmInitialization: Registering service succeeded.")) << r.out;
    EXPECT_TRUE(Contains(r.out, "DispatchLogonLogoff: Logon notification for session 1, user PC1\\alice."))
        << r.out;
    EXPECT_TRUE(Contains(r.out, "DispatchLogonLogoff: Logoff notification for session 1, user PC1\\alice."))
        << r.out;
    // alice is a local account of the machine: the dispatcher leaves her alone.
    EXPECT_TRUE(Contains(r.out, "DispatchLogonLogoff: User is computer local (non-domain). Ignoring event."))
        << r.out;
    EXPECT_TRUE(Contains(r.out, "DispatchLogonLogoff: ---------- Finished logoff processing successfully")) << r.out;
    EXPECT_FALSE(Contains(r.out, "ProcessLogon: Registered session")) << r.out;
    EXPECT_TRUE(Contains(r.out, "vhmShutdown: Unregistered service.")) << r.out;
    // Event 6 comes before the logon and event 7 after the logoff.
    EXPECT_LT(r.out.find("Varnel Kavelin 6:"), r.out.find("Varnel Kavelin 7:"));
}

TEST_F(KavServiceToolTest, PolicyEventsKeyChangeRereadsSettings) {
    ASSERT_EQ(Script("reg set HKLM\\Software\\Policies\\Varnel\\Events Stamp REG_DWORD 1\n").status, 0);
    ASSERT_EQ(Program("-install").status, 0);
    // The policy thread watches the key from its start, before the COM server thread is started;
    // a logon and logoff give it ample time to arm its notification.
    Result r = Script(
        "kavservice wait-log \"vhmMain: Started thread for COM server\"\n"
        "logon alice Secret1\nlogoff alice\n"
        "reg set HKLM\\Software\\Policies\\Varnel\\Events Stamp REG_DWORD 2\n"
        "kavservice wait-log \"RefreshPolicy: Got a Tessaline policy update.\"\n"
        "service stop qvrProfile\n");
    ASSERT_EQ(r.status, 0) << r.out;
    r = Script("kavservice log\n");
    // The start reads the settings once; the change reads them again.
    size_t first = r.out.find("on PC1: reading policy...");
    ASSERT_NE(first, std::string::npos) << r.out;
    EXPECT_NE(
        r.out.find("on PC1: reading policy...", r.out.find("RefreshPolicy: Got a Tessaline policy update.")),
        std::string::npos)
        << r.out;
}

TEST_F(KavServiceToolTest, PendingProfileDeletionsSurviveRestart) {
    const std::string key = "\"HKLM\\Software\\Varnel\\Kav Service\\PendingProfileDeleteList\"";
    ASSERT_EQ(Script("reg set " + key +
                     " PendingProfileDelete0 REG_MULTI_SZ \"S-1-5-21-7-7-7-1001|C:\\Users\\gone\"\n")
                  .status,
              0);
    ASSERT_EQ(Program("-install").status, 0);
    // The boot starts the service (restore), the stop saves, and a second start and stop do it again.
    Result r =
        Script("service stop qvrProfile\nservice start qvrProfile\nservice stop qvrProfile\nreg query " +
               key + "\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "PendingProfileDelete0")) << r.out;
    EXPECT_TRUE(Contains(r.out, "C:\\Users\\gone")) << r.out;
}

TEST_F(KavServiceToolTest, CommandLineBesideTheServiceKeepsItsConfigurationLog) {
    ASSERT_EQ(Program("-install").status, 0);
    // The boot starts the service, whose start writes the configuration log; a command line
    // run beside it must not delete that log.
    Result r = Script(std::string("kavservice wait-log \"vhmMain: Started thread for COM server\"\nrun ") +
                      kProgram + " -Notify:VistaRemove\nkavservice log --config\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "vhmInitialization: Registering service succeeded.")) << r.out;
}

TEST_F(KavServiceToolTest, FailedInstallLeavesNothingBehind) {
    // A UI library without the description string: the install fails after creating the service.
    ASSERT_EQ(
        Script("kavservice setup --no-description --image " + std::string(KAV_SERVICE_IMAGE) + "\n").status,
        0);
    Result r = Program("-install");
    EXPECT_EQ(r.status, 5) << r.out;
    EXPECT_TRUE(Contains(r.out, "Loading service description resource failed")) << r.out;
    EXPECT_NE(Script("service query qvrProfile\n").status, 0);
    // With the description back, the install succeeds: nothing of the failed one is in the way.
    ASSERT_EQ(Script("kavservice setup --image " + std::string(KAV_SERVICE_IMAGE) + "\n").status, 0);
    EXPECT_EQ(Program("-install").status, 0);
}

TEST_F(KavServiceToolTest, AutoAddRegistersComServerThatRunsWithTheService) {
    ASSERT_EQ(Program("-install").status, 0);
    Result r = Program("-Notify:AutoAdd");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "Notification for Vista / Windows 2008 added.")) << r.out;
    r = Script(
        "reg query \"HKCR\\AppId\\{0827D396-EC57-492C-B23D-89E170EA33E8}\"\n"
        "kavservice wait-log \"vhmMain: Started thread for COM server\"\nservice stop qvrProfile\nkavservice "
        "log\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "qvrprofile")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Starting COM Server...")) << r.out;
    EXPECT_TRUE(Contains(r.out, "COM Server terminated.")) << r.out;
    r = Program("-Notify:AutoRemove");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(Script("reg query \"HKCR\\AppId\\{0827D396-EC57-492C-B23D-89E170EA33E8}\"\n").status, 0);
    r = Script(
        "reg query "
        "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Winlogon\\Notifications\\Configurations\\Default\n");
    EXPECT_FALSE(Contains(r.out, "KavServ")) << r.out;
}

TEST_F(KavServiceToolTest, SetConfigGivesTheInstalledServiceAnUnrestrictedSid) {
    // Without the service the action fails silently with its own code.
    Result r = Program("-setconfig");
    EXPECT_EQ(r.status, 7) << r.out;
    EXPECT_FALSE(Contains(r.out, "OpenService failed")) << r.out;
    EXPECT_FALSE(Contains(r.out, "ERROR")) << r.out;
    ASSERT_EQ(Program("-install").status, 0);
    const std::string query = "reg query HKLM\\SYSTEM\\CurrentControlSet\\Services\\qvrProfile\n";
    EXPECT_FALSE(Contains(Script(query).out, "ServiceSidType")) << "set by -install already";
    r = Program("-setconfig");
    EXPECT_EQ(r.status, 0) << r.out;
    r = Script(query);
    EXPECT_TRUE(Contains(r.out, "ServiceSidType    REG_DWORD    0x1")) << r.out;
}

TEST_F(KavServiceToolTest, NotifyActionsOnWindowsBeforeVistaOnlyExplain) {
    ASSERT_EQ(Tool("create --os 5.1").status, 0);
    const struct {
        const char* args;
        const char* text;
    } cases[] = {
        {"-Notify:VistaAddUAC",
         "\nOnly Vista and Windows Server 2008 or above are supported. No notification added.\n"},
        {"-Notify:VistaRemoveUAC", "\nOnly Vista and Windows Server 2008 or above are supported.\n"},
        {"-Notify:VistaAdd", "\nOnly Vista and Windows Server 2008 are supported. No notification added.\n"},
        {"-Notify:VistaRemove", "\nOnly Vista and Windows Server 2008 are supported.\n"},
    };
    for (const auto& c : cases) {
        Result r = Program(c.args);
        EXPECT_EQ(r.status, 0) << c.args << "\n" << r.out;
        EXPECT_TRUE(Contains(r.out, std::string("INFORMATION: ") + c.text)) << c.args << "\n" << r.out;
    }
    Result r = Script(
        "reg query "
        "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Winlogon\\Notifications\\Configurations\\Default\n"
        "kavservice log\n");
    EXPECT_FALSE(Contains(r.out, "KavServ")) << r.out;
    EXPECT_FALSE(Contains(r.out, "Notification for Vista")) << r.out;  // nothing was started elevated
}

TEST_F(KavServiceToolTest, PausedServiceKeepsServingAndStops) {
    ASSERT_EQ(Program("-install").status, 0);
    ASSERT_EQ(Program("-Notify:VistaAdd").status, 0);
    Result r = Script(
        "kavservice wait-log \"vhmMain: Started thread for COM server\"\n"
        "service pause qvrProfile\nservice query qvrProfile\n"
        "logon alice Secret1\nlogoff alice\n"
        "service continue qvrProfile\nservice query qvrProfile\n"
        "service pause qvrProfile\nservice stop qvrProfile\nevents\nkavservice log\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "service qvrProfile PAUSED")) << r.out;
    EXPECT_TRUE(Contains(r.out, "service qvrProfile STOPPED")) << r.out;
    for (const char* line :
         {"vhmCtrlHandler: Receiving control event: Pause",
          "vhmCtrlHandler: Receiving control event: Continue",
          "vhmControlHandler: Got control event SERVICE_CONTROL_CONTINUE. Service state set to "
          "running.",
          "vhmMain: Received a stop event. Shutting down...", "Information Varnel Kavelin 7:"})
        EXPECT_TRUE(Contains(r.out, line)) << line << "\n" << r.out;
    // Pausing changes only the reported state: the logon and logoff are processed as usual.
    size_t pause = r.out.find("Receiving control event: Pause");
    size_t logon = r.out.find("DispatchLogonLogoff: Logon notification for session 1, user PC1\\alice");
    size_t logoff = r.out.find("DispatchLogonLogoff: ---------- Finished logoff processing");
    ASSERT_NE(logon, std::string::npos) << r.out;
    ASSERT_NE(logoff, std::string::npos) << r.out;
    EXPECT_LT(pause, logon) << r.out;
    EXPECT_LT(logoff, r.out.find("Receiving control event: Continue")) << r.out;
}

TEST_F(KavServiceToolTest, SystemShutdownWhilePausedStopsTheService) {
    ASSERT_EQ(Program("-install").status, 0);
    // The machine shuts down with the service paused; the shutdown control must still end it.
    Result r =
        Script("kavservice wait-log \"vhmMain: Started thread for COM server\"\nservice pause qvrProfile\n");
    ASSERT_EQ(r.status, 0) << r.out;
    r = Script("events\nkavservice log\n");
    ASSERT_EQ(r.status, 0) << r.out;
    size_t shutdown = r.out.find("vhmCtrlHandler: Receiving control event: Shutting down");
    ASSERT_NE(shutdown, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("vhmMain: Received a stop event. Shutting down...", shutdown), std::string::npos)
        << r.out;
    EXPECT_TRUE(Contains(r.out, "Information Varnel Kavelin 7:")) << r.out;
}

// The log as an administrator reads it: each policy read's default settings fold into one line
// (lines other threads write meanwhile stay), --since boot drops earlier runs' lines with their
// continuation lines, and --all gives the file as written.
TEST(KavServiceLogViewTest, SummarisesDefaultsAndKeepsTheRest) {
    auto dir = kav::testing::MakeTempDir("logview");
    auto root = dir / "pc";
    ASSERT_EQ(kav::testing::RunTool(KAV_MACHINE_TOOL, root, "create --name PC1").status, 0);
    const std::string def = ";INFORMATION;;;;120;ReadPolicy: Configuration value ";
    const std::string log =
        "2000-01-01;10:00:00.000" + def + "Old set neither in policy nor in INI file. Defaulting to: <0>\n"
        "old continuation line\n"
        "2000-01-01;10:00:00.100;INFORMATION;;;;120;vhmInitialization: old run\n"
        "2099-01-01;10:00:00.000" + def + "A set neither in policy nor in INI file. Defaulting to: <0>\n"
        "2099-01-01;10:00:00.001;;;;;120;Varnel Kav Service version 7.17.0.1 on PC1: reading policy...\n"
        "2099-01-01;10:00:00.002;INFORMATION;;;;112;vhmCtrlHandler: other thread\n"
        "2099-01-01;10:00:00.003" + def + "read from Policy: LoggingEnabled=<1>\n"
        "2099-01-01;10:00:00.004" + def + "B is configured neither in policy nor in INI file. Using an empty list.\n"
        "2099-01-01;10:00:00.005;INFORMATION;;;;120;vhmInitialization: new run\n"
        "2099-01-01;10:00:00.006;ERROR;;;;128;CJitSupport::JitAvailable: Unable to start KAV driver. KAV "
        "users will be given temporary profiles.\n"
        "2099-01-01;10:00:01.000" + def + "C set neither in policy nor in INI file. Defaulting to: <1>\n";
    {
        auto folder = root / "drives/C/Windows/System32/Logfiles/KavService";
        std::filesystem::create_directories(folder);
        std::ofstream f(folder / "KavService.log", std::ios::binary);
        f << "\xFF\xFE";
        for (char c : log) {
            if (c == '\n') f.write("\r\0", 2);
            f.put(c).put('\0');
        }
    }
    Result all = kav::testing::RunTool(KAV_MACHINE_TOOL, root, "kavservice log --all");
    ASSERT_EQ(all.status, 0) << all.out;
    EXPECT_EQ(all.out, log);

    const struct {
        const char* args;
        std::vector<std::string> present, absent;
    } rows[] = {
        {"kavservice log",
         {"2000-01-01;10:00:00.000;INFORMATION;;;;120;ReadPolicy: 1 setting at their defaults",
          "2000-01-01;10:00:00.100;INFORMATION;;;;120;vhmInitialization: old run",
          "2099-01-01;10:00:00.000;INFORMATION;;;;120;ReadPolicy: 2 settings at their defaults (kavservice "
          "log --all lists them); 1 set by policy or INI file:",
          "ReadPolicy: Configuration value read from Policy: LoggingEnabled=<1>", "vhmCtrlHandler: other thread",
          "2099-01-01;10:00:01.000;INFORMATION;;;;120;ReadPolicy: 1 setting at their defaults",
          "Unable to start KAV driver. KAV users will be given temporary profiles.\n    (expected on this "
          "machine: the streaming driver kavjit is not installed here"},
         {"set neither in policy", "Using an empty list"}},
        {"kavservice log --since boot",
         {"ReadPolicy: 2 settings at their defaults", "vhmInitialization: new run", "kavjit is not installed here"},
         {"2000-01-01", "old continuation line", "set neither in policy"}},
    };
    for (const auto& row : rows) {
        Result r = kav::testing::RunTool(KAV_MACHINE_TOOL, root, row.args);
        ASSERT_EQ(r.status, 0) << row.args << "\n" << r.out;
        for (const auto& text : row.present) EXPECT_TRUE(Contains(r.out, text)) << row.args << ": " << text << "\n" << r.out;
        for (const auto& text : row.absent) EXPECT_FALSE(Contains(r.out, text)) << row.args << ": " << text << "\n" << r.out;
    }
    Result bad = kav::testing::RunTool(KAV_MACHINE_TOOL, root, "kavservice log --since yesterday");
    EXPECT_EQ(bad.status, 2) << bad.out;
    EXPECT_TRUE(Contains(bad.out, "--since wants boot, not 'yesterday'")) << bad.out;
    if (!::testing::Test::HasFailure()) std::filesystem::remove_all(dir);
}

// The main job's set-up as tools/main-job.sh runs it, then the job itself.
int SetUpMainJob(const std::filesystem::path& root, std::string* out) {
    std::string cmd = std::string(KAV_TOOLS_DIR) + "/main-job-setup.sh '" + KAV_MACHINE_TOOL + "' '" + root.string() +
                      "' 2>&1";
    FILE* pipe = popen(cmd.c_str(), "r");
    if (!pipe) return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out->append(buf, n);
    int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The README's main job: its first-use set-up, then PC1's part of the job twice on the same roots.
TEST(MainJobTest, FirstUseThenRepeatedRuns) {
    auto dir = kav::testing::MakeTempDir("mainjob");
    auto root = dir / "machine-root";
    const std::string tools = KAV_TOOLS_DIR;
    std::string out;
    ASSERT_EQ(SetUpMainJob(root, &out), 0) << out;
    Result r;
    for (int run = 1; run <= 2; ++run) {
        r = kav::testing::RunTool(KAV_MACHINE_TOOL, root / "PC1", "script '" + tools + "/main-job.kav'");
        ASSERT_EQ(r.status, 0) << "run " << run << "\n" << r.out;
        EXPECT_TRUE(Contains(r.out, "DispatchLogonLogoff: Logon notification for session 1, user CORP\\alice."))
            << r.out;
        EXPECT_TRUE(Contains(r.out, "DispatchLogonLogoff: Logoff notification for session 1, user CORP\\alice."))
            << r.out;
        EXPECT_TRUE(Contains(r.out, "service qvrProfile RUNNING")) << r.out;
        EXPECT_TRUE(Contains(r.out, "Logon notification for session")) << r.out;
        EXPECT_TRUE(Contains(r.out, "Varnel Kavelin 7")) << r.out;
        EXPECT_TRUE(Contains(r.out, "PSPendingLockTimeout=<7>")) << r.out;
        // Only this run: one logon in the log, this boot's event records, however long the history.
        // The configuration log is left out: a line another thread queued may be flushed into it
        // by a thread that is reading settings, as the log is meant to do.
        const std::string logPart = r.out.substr(0, r.out.find("> kavservice log --config"));
        size_t logons = 0;
        for (size_t at = logPart.find("Logon notification for session"); at != std::string::npos;
             at = logPart.find("Logon notification for session", at + 1))
            ++logons;
        EXPECT_EQ(logons, 1u) << "run " << run << "\n" << r.out;
        if (run == 2) {
            EXPECT_FALSE(Contains(r.out, "Application #1 ")) << r.out;
        }
        // Every event shows a text under it and the settings at their defaults are one line; the
        // machine has the driver, and the service finds it running.
        size_t event = r.out.find("Varnel Kavelin 7:");
        ASSERT_NE(event, std::string::npos) << r.out;
        EXPECT_EQ(r.out.compare(r.out.find('\n', event) + 1, 4, "    "), 0) << r.out;
        EXPECT_TRUE(Contains(r.out, "settings at their defaults (kavservice log --all lists them); 6 set by "
                                    "policy or INI file:\n"))
            << r.out;
        EXPECT_TRUE(Contains(r.out, "ReadPolicy: Configuration value read from Policy: LoggingEnabled=<1>")) << r.out;
        EXPECT_FALSE(Contains(r.out, "set neither in policy nor in INI file")) << r.out;
        EXPECT_FALSE(Contains(r.out, "Unable to start KAV driver")) << r.out;
    }
    Result all = kav::testing::RunTool(KAV_MACHINE_TOOL, root / "PC1", "kavservice log --all");
    ASSERT_EQ(all.status, 0) << all.out;
    EXPECT_TRUE(Contains(all.out, "ReadPolicy: Configuration value MaxLogSize set neither in policy nor in INI "
                                  "file. Defaulting to: <10485760>"))
        << all.out;
    if (!::testing::Test::HasFailure()) std::filesystem::remove_all(dir);
}

// A first set-up stopped at one of its steps is completed by the next run, which redoes nothing
// already done; a completed set-up runs again as a no-op. One test per row: each sets up two
// machines twice.
struct InterruptedSetUp {
    const char* name;
    std::vector<std::string> done;  // the tool commands on PC1 the interrupted run finished
};

void PrintTo(const InterruptedSetUp& row, std::ostream* os) {
    *os << row.name;
}

class MainJobResumeTest : public ::testing::TestWithParam<InterruptedSetUp> {};

TEST_P(MainJobResumeTest, InterruptedSetUpIsCompletedByTheNextRun) {
    auto dir = kav::testing::MakeTempDir("mainjob-resume");
    auto root = dir / "machine-root";
    for (std::string command : GetParam().done) {
        if (size_t at = command.find("@ROOT@"); at != std::string::npos) command.replace(at, 6, root.string());
        ASSERT_EQ(kav::testing::RunTool(KAV_MACHINE_TOOL, root / "PC1", command).status, 0) << command;
    }
    std::string out;
    ASSERT_EQ(SetUpMainJob(root, &out), 0) << out;
    out.clear();
    ASSERT_EQ(SetUpMainJob(root, &out), 0) << out;
    EXPECT_FALSE(Contains(out, "creating")) << out;
    // The job runs on roots whose set-up was completed late (one row: each run is a long one).
    if (GetParam().done.size() == 3) {
        const std::string tools = KAV_TOOLS_DIR;
        Result r = kav::testing::RunTool(KAV_MACHINE_TOOL, root / "PC1", "script '" + tools + "/main-job.kav'");
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(Contains(r.out, "service qvrProfile RUNNING")) << r.out;
    }
    if (!::testing::Test::HasFailure()) std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    MainJobTest, MainJobResumeTest,
    ::testing::Values(
        InterruptedSetUp{"machine only", {"create --name PC1 --domain corp.example.test"}},
        InterruptedSetUp{"user added",
                         {"create --name PC1 --domain corp.example.test",
                          "domain-user add alice Secret1 --rid 1101 --directory '@ROOT@/directory'"}},
        InterruptedSetUp{"program placed",
                         {"create --name PC1 --domain corp.example.test",
                          "domain-user add alice Secret1 --rid 1101 --directory '@ROOT@/directory'",
                          "kavservice setup"}}));

// The main job's second half: alice logs on to PC2 and finds the file and the registry value she
// wrote on PC1, and it runs again on the same roots.
TEST(MainJobTest, FileAndValueWrittenOnPC1AreFoundOnPC2) {
    auto dir = kav::testing::MakeTempDir("mainjob-roam");
    auto root = dir / "machine-root";
    const std::string tools = KAV_TOOLS_DIR;
    std::string out;
    ASSERT_EQ(SetUpMainJob(root, &out), 0) << out;
    for (int run = 1; run <= 2; ++run) {
        Result r = kav::testing::RunTool(KAV_MACHINE_TOOL, root / "PC1", "script '" + tools + "/main-job.kav'");
        ASSERT_EQ(r.status, 0) << "run " << run << "\n" << r.out;
        EXPECT_TRUE(Contains(r.out, "DispatchLogonLogoff: ---------- Finished logoff processing successfully")) << r.out;
        EXPECT_TRUE(std::filesystem::exists(root / "store" / "alice" / "KAV_Profile" / "NTUSER.DAT"));
        EXPECT_TRUE(std::filesystem::exists(root / "store" / "alice" / "KAV_Profile" / "Documents" / "main-job.txt"));
        r = kav::testing::RunTool(KAV_MACHINE_TOOL, root / "PC2", "script '" + tools + "/main-job-pc2.kav'");
        ASSERT_EQ(r.status, 0) << "run " << run << "\n" << r.out;
        EXPECT_TRUE(Contains(r.out, "written by alice on PC1")) << r.out;
        EXPECT_TRUE(Contains(r.out, "Written    REG_SZ    on PC1")) << r.out;
    }
    if (!::testing::Test::HasFailure()) std::filesystem::remove_all(dir);
}

}  // namespace
