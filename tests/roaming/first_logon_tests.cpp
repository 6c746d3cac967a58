// A user's first logon on a machine, end to end through the machine tool: two machines making the
// user's first profile at once, and a machine process killed while it makes the local profile.
// Neither may leave the user a profile whose work is lost or a second profile folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_fixture.h"

namespace {

using namespace kav::e2e;

class FirstLogonTest : public MachinesTest {
protected:
    void SetUp() override {
        MakeRoot("firstlogon");
        CreateInOneRun("PC1");
        m_sid = AddDomainUser("bob", "Secret2");
        ASSERT_FALSE(m_sid.empty());
    }
    // The fixture's machine made by one run of the tool instead of four: these tests stay short.
    void CreateInOneRun(const char* pc) {
        Result r = Script(pc, std::string("create --name ") + pc + " --domain corp.example.test\n" +
                                  "config set shares \\\\store\\profiles$ \"" + (m_dir / "store").string() +
                                  "\"\nconfig set directory Path \"" + (m_dir / "directory").string() +
                                  "\"\nconfig set machine NetbiosDomain CORP\n");
        ASSERT_EQ(r.status, 0) << r.out;
    }
    void TearDown() override {
        if (m_host) Tool(m_host, "boot --stop");
        MachinesTest::TearDown();
    }
    // One session of bob: logon, the commands, logoff; with `log` the service's log of the run.
    Result Session(const char* pc, const std::string& commands, bool log = false) {
        return Script(pc, "boot\nlogon CORP\\bob Secret2\n" + commands + "logoff bob\n" +
                              (log ? "service stop qvrProfile\nkavservice log --since boot\n" : "") + "shutdown\n");
    }
    fs::path StoreProfile() const { return m_dir / "store" / "bob" / "KAV_Profile"; }
    fs::path Users(const char* pc) const { return Drive(pc) / "Users"; }

    const char* m_host = nullptr;  // a machine kept up by a machine host
};

// Two first logons at once: PC2 found no store profile, made bob's local profile and, founding
// the store profile, met PC1's migration lock (a fault on PC2 stands for PC1 holding it at that
// moment). PC1 then founds the store profile in a session of its own. PC2's session is
// registered all the same and its logoff saves it into the store profile PC1 founded; nothing
// of either session is lost.
TEST_F(FirstLogonTest, SecondOfTwoFirstLogonsSavesItsSession) {
    CreateInOneRun("PC2");
    for (const char* pc : {"PC1", "PC2"}) InstallService(pc);
    ASSERT_EQ(Tool("PC2", "boot").status, 0);
    m_host = "PC2";
    // The script's lines go to PC2's host one by one: the session stays up after the script.
    Result r = Script("PC2", "fault fail open \\\\store\\profiles$\\bob\\KAV_Profile\\NTUSER.DAT.kav.MigrationInProgress EBUSY\n"
                             "logon CORP\\bob Secret2\n"
                             "fault clear\n"
                             "runas bob write C:\\Users\\bob\\Documents\\second.txt from-PC2\n");
    ASSERT_EQ(r.status, 0) << r.out;

    r = Session("PC1", "runas bob write C:\\Users\\bob\\Documents\\first.txt from-PC1\n");
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(fs::exists(StoreProfile() / "NTUSER.DAT")) << r.out;

    r = Script("PC2", "logoff bob\nservice stop qvrProfile\nkavservice log --since boot\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "DispatchLogonLogoff: ---------- Finished logon processing successfully")) << r.out;
    EXPECT_TRUE(Contains(r.out, "DispatchLogonLogoff: ---------- Finished logoff processing successfully")) << r.out;
    EXPECT_FALSE(Contains(r.out, "GetSessionKey failed")) << r.out;
    EXPECT_EQ(HostFile(StoreProfile() / "Documents" / "first.txt"), "from-PC1\n");
    EXPECT_EQ(HostFile(StoreProfile() / "Documents" / "second.txt"), "from-PC2\n");
    // PC1 founded the store profile and says so; PC2 did not overwrite its record (UTF-16 text).
    std::string origin;
    for (char c : HostFile(m_dir / "store" / "bob" / "UserProfileOrigin.ini"))
        if (c) origin += c;
    EXPECT_TRUE(Contains(origin, "Machine Name=PC1")) << origin;
}

// Where a killed first logon's profile comes from: the default user profile (no store profile
// yet), or the store profile founded on the machine before (its local copy then removed).
enum class Source { DefaultProfile, StoreProfile };

const char* Name(Source s) {
    return s == Source::DefaultProfile ? "DefaultProfile" : "StoreProfile";
}

void PrintTo(Source s, std::ostream* os) {
    *os << Name(s);
}

class KilledFirstLogonTest : public FirstLogonTest, public ::testing::WithParamInterface<Source> {
protected:
    // The tool running a script as a child process, its output in a file.
    pid_t StartScript(const std::string& text) {
        const fs::path script = m_dir / "killed.kav", output = m_dir / "killed.out";
        std::ofstream(script) << text;
        const std::string root = (m_dir / "PC1").string(), file = script.string();
        const pid_t pid = fork();
        if (pid == 0) {
            const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(out, 2);
            execl(KAV_MACHINE_TOOL, KAV_MACHINE_TOOL, "--root", root.c_str(), "script", file.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        return pid;
    }
};

// The kill lands while the logon copies the profile's files: every copy of Videos\last.txt is
// refused as in use (the copy retries it for an hour), so the copy stops there, after
// Documents\welcome.txt, until the process is killed. The registry has written nothing of the
// logon to disk yet (its lazy writer runs a day later here). The next logon finds its own
// unfinished folder and makes the profile again under the same name: one profile folder, whole.
TEST_P(KilledFirstLogonTest, NextLogonMakesTheProfileAgainUnderItsName) {
    InstallService("PC1", false, Policy("LoadRetries", 3600));
    ASSERT_EQ(Tool("PC1", "config set registry LazyFlushMs 86400000").status, 0);
    std::string blocked;
    if (GetParam() == Source::DefaultProfile) {
        std::ofstream(Users("PC1") / "Default" / "Documents" / "welcome.txt") << "welcome\n";
        std::ofstream(Users("PC1") / "Default" / "Videos" / "last.txt") << "last\n";
        blocked = "C:\\Users\\Default\\Videos\\last.txt";
    } else {
        Result r = Session("PC1", "runas bob write C:\\Users\\bob\\Documents\\welcome.txt welcome\n"
                                  "runas bob write C:\\Users\\bob\\Videos\\last.txt last\n");
        ASSERT_EQ(r.status, 0) << r.out;
        ASSERT_TRUE(fs::exists(StoreProfile() / "Videos" / "last.txt")) << r.out;
        r = Script("PC1", "reg delete \"HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + m_sid +
                              "\"\n");
        ASSERT_EQ(r.status, 0) << r.out;
        fs::remove_all(Users("PC1") / "bob");
        blocked = "\\\\store\\profiles$\\bob\\KAV_Profile\\Videos\\last.txt";
    }

    const pid_t pid = StartScript("boot\nfault fail open " + blocked + " EBUSY\nlogon CORP\\bob Secret2\n");
    ASSERT_GT(pid, 0);
    // Waits for the copy to reach the refused file, then kills; not a wait for time to pass. The
    // folder holding it is made in place, or built under its sibling name when the copy is not
    // the refresh's.
    const fs::path local = Users("PC1") / "bob";
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool reached = false;
    while (!reached && std::chrono::steady_clock::now() < limit) {
        reached = fs::exists(local / "Documents" / "welcome.txt") &&
                  (fs::is_directory(local / "Videos") || fs::is_directory(local / "Videos.kav.new"));
        if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(reached) << HostFile(m_dir / "killed.out");
    ASSERT_FALSE(fs::exists(local / "Videos" / "last.txt"));

    Result r = Session("PC1", "sessions\n", true);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "was left unfinished by an earlier logon. It is made again.")) << r.out;
    EXPECT_TRUE(Contains(r.out, "CORP\\bob")) << r.out;
    EXPECT_FALSE(Contains(r.out, "C:\\Users\\bob.")) << r.out;
    EXPECT_EQ(HostFile(local / "Videos" / "last.txt"), "last\n");
    EXPECT_EQ(HostFile(local / "Documents" / "welcome.txt"), "welcome\n");
    for (const auto& e : fs::directory_iterator(Users("PC1")))
        EXPECT_EQ(e.path().filename().string().rfind("bob.", 0), std::string::npos) << e.path();
}

INSTANTIATE_TEST_SUITE_P(Sources, KilledFirstLogonTest,
                         ::testing::Values(Source::DefaultProfile, Source::StoreProfile),
                         [](const ::testing::TestParamInfo<Source>& info) { return Name(info.param); });

}  // namespace
