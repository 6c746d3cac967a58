// Profile streaming end to end. Two machines of one domain share a user store
// (\\store\profiles$) and both run the kavjit driver; the domain user bob founds his profile on
// PC1 without streaming (and makes files in it), then logs on to PC2, which streams him: the
// logon leaves stub files, the first open of one fills it from the store, and what the session
// changes reaches the store during the session and at logoff. Everything goes through the machine tool, as an
// operator's script would; the tests read the store's folders on the host.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "e2e_fixture.h"
#include "files/files.h"

namespace {

using namespace kav::e2e;

const char kProfile[] = "C:\\Users\\bob";

// What `runas USER read` prints of a file's bytes.
std::string Fnv64(const std::string& bytes) {
    unsigned long long h = 14695981039346656037ull;
    for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", h);
    return text;
}

// A UTF-16LE file (the service's own logs in the store) as narrow text.
std::string HostUtf16(const fs::path& path) {
    std::string bytes = HostFile(path), text;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        if (bytes[i + 1] == 0 && bytes[i] != 0) text += bytes[i];
    return text;
}

// bob's profile in the store (the folder KAV_Profile below his store folder).
const char kStored[] = "\\\\store\\profiles$\\bob\\KAV_Profile";

// Files of bob's stored profile, made by bob in the store itself: 4 folders of 25 files of 1000
// to 1024 bytes below Data.
std::string DataFiles() {
    std::string s = std::string("runas bob mkdir ") + kStored + "\\Data\n";
    for (int d = 0; d < 4; ++d) {
        s += std::string("runas bob mkdir ") + kStored + "\\Data\\d" + std::to_string(d) + "\n";
        for (int f = 0; f < 25; ++f)
            s += std::string("runas bob make ") + kStored + "\\Data\\d" + std::to_string(d) + "\\f" +
                 std::to_string(f) + ".bin " + std::to_string(1000 + f) + "\n";
    }
    return s;
}
constexpr int kDataFiles = 100;

class StreamingTest : public MachinesTest {
protected:
    void SetUp() override {
        MakeRoot("streaming");
        CreateMachine("PC1");
        CreateMachine("PC2", VirtualClock());
        m_sid = AddDomainUser("bob", "Secret2");
        ASSERT_FALSE(m_sid.empty());
        InstallService("PC1", false);
        InstallService("PC2", true, StreamingPolicy());
    }
    void TearDown() override {
        StopHost();
        MachinesTest::TearDown();
    }
    // The streaming settings of PC2; a test may add its own before SetUp runs.
    virtual std::string StreamingPolicy() { return ""; }
    // PC2 on the virtual clock: a test that waits for the service's timers moves it.
    virtual bool VirtualClock() { return false; }

    // The service serving bob from the store share, logging its file-system work; with
    // streaming PSEnabled is on.
    void InstallService(const char* pc, bool streaming, const std::string& extra = "") {
        MachinesTest::InstallService(
            pc, streaming, Policy("LogLevelFileSystemActions", 1) + Policy("LogLevelFileSystemNotification", 1) + extra);
    }
    // One session of bob: logon, the commands, logoff; the service is stopped so that its log is
    // complete, and the log and events of the run are printed.
    Result Session(const char* pc, const std::string& commands) {
        return Script(pc, "boot\nlogon CORP\\bob Secret2\n" + commands +
                              "logoff bob\nservice stop qvrProfile\nkavservice log --since boot\n"
                              "events --since boot\nshutdown\n");
    }
    // bob's profile founded in the store by a first session on PC1 without streaming, then the
    // files made in the store by a second.
    void Found(const std::string& files = DataFiles()) {
        Result r = Session("PC1", "");
        ASSERT_EQ(r.status, 0) << r.out;
        ASSERT_TRUE(fs::exists(StoreProfile() / "NTUSER.DAT")) << r.out;
        r = Session("PC1", files);
        ASSERT_EQ(r.status, 0) << r.out;
    }
    // PC2 kept up by a machine host, so that the test acts between the session's commands.
    void StartHost(const char* pc) {
        Result r = Tool(pc, "boot");
        ASSERT_EQ(r.status, 0) << r.out;
        m_host = pc;
        if (VirtualClock()) {
            r = Script(pc, kServiceReady);
            ASSERT_EQ(r.status, 0) << r.out;
        }
    }
    // On the virtual clock the shutdown may wait for the clock (a streaming thread winding down).
    void StopHost() {
        if (!m_host) return;
        if (VirtualClock())
            Advancing(m_host, "boot --stop");
        else
            Tool(m_host, "boot --stop");
        m_host = nullptr;
    }
    // Waits for this boot's log line while the service's timers run: a minute at a time of the
    // virtual clock is moved until the line is there (the log is written in batches, at least
    // once a minute).
    Result WaitLog(const char* pc, const std::string& line, int minutes) {
        return Advancing(pc, "kavservice wait-log " + Q(line) + " 60 --since boot", minutes);
    }
    // Polls a condition on the host while the machine's timers run, for up to `minutes` of them.
    bool Until(const char* pc, const std::function<bool()>& done, int minutes) {
        for (int i = 0; i < minutes * 6 && !done(); ++i) Tool(pc, "advance 10 --step 500");
        return done();
    }

    fs::path StoreFolder() const { return m_dir / "store" / "bob"; }
    fs::path StoreProfile() const { return StoreFolder() / "KAV_Profile"; }
    fs::path PendingProfile() const { return StoreFolder() / "Pending" / "KAV_Profile"; }
    fs::path LocalProfile(const char* pc) const { return m_dir / pc / "drives" / "C" / "Users" / "bob"; }
    // A profile file as the store holds it now: the pending area's copy while there is one.
    std::string InStore(const std::string& relative) const {
        std::string pending = HostFile(PendingProfile() / relative);
        return pending != "<none>" ? pending : HostFile(StoreProfile() / relative);
    }

    const char* m_host = nullptr;
};

// ---- the machine tool's streaming commands ------------------------------------------------------

class StreamingToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = kav::testing::MakeTempDir("streaming-tool");
        ASSERT_EQ(Tool("create --name PC1").status, 0);
    }
    void TearDown() override {
        if (!HasFailure()) fs::remove_all(m_dir);
    }
    Result Tool(const std::string& args) {
        return kav::testing::RunTool(KAV_MACHINE_TOOL, m_dir / "pc", args);
    }
    Result Script(const std::string& text) {
        auto path = m_dir / ("script" + std::to_string(++m_scripts) + ".kav");
        std::ofstream(path) << text;
        return Tool("script '" + path.string() + "'");
    }
    fs::path Drive() const { return m_dir / "pc" / "drives" / "C"; }

    fs::path m_dir;
    int m_scripts = 0;
};

// `kavjit install` makes kavjit a file-system driver service with the filter manager's instance
// entries and starts it; a system-start driver comes up with every later boot; installing again
// keeps the service, and --demand leaves the start to KavService. A bad image is refused with
// the driver's own error, and the service stays stopped.
TEST_F(StreamingToolTest, KavjitInstallRunsTheDriverNowAndAtBoot) {
    Result r = Tool(std::string("kavjit install --image ") + KAVJIT_IMAGE);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "driver kavjit installed (system start), running")) << r.out;
    r = Script(
        "service query kavjit\n"
        "reg query \"HKLM\\SYSTEM\\CurrentControlSet\\Services\\kavjit\\Instances\" /s\n"
        "kavjit install\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "service kavjit RUNNING")) << r.out;
    EXPECT_TRUE(Contains(r.out, "DefaultInstance    REG_SZ    KAVJIT Instance")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Altitude    REG_SZ    138000")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Altitude    REG_SZ    268000")) << r.out;
    EXPECT_TRUE(Contains(r.out, "driver kavjit installed (system start), running")) << r.out;
    EXPECT_EQ(HostFile(Drive() / "Windows" / "System32" / "drivers" / "kavjit.sys"),
              std::string("KAVMODULE 1\n[Module]\nImage=") + KAVJIT_IMAGE + "\n");

    r = Tool("kavjit install --demand --stopped");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "driver kavjit installed (demand start), not started")) << r.out;
    r = Tool("service query kavjit");
    EXPECT_TRUE(Contains(r.out, "service kavjit STOPPED")) << r.out;

    r = Tool("kavjit install --image /nonexistent/kavjit.so");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(Contains(r.out, "kavjit install: kavjit did not start: error")) << r.out;
    EXPECT_TRUE(Contains(Tool("service query kavjit").out, "service kavjit STOPPED"));
}

// `kavservice setup` puts the driver client library beside the program, where the service's
// LoadLibrary finds it first: this build's descriptor with its exports by ordinal.
TEST_F(StreamingToolTest, KavserviceSetupPlacesTheDriverClientLibrary) {
    Result r = Tool(std::string("kavservice setup --image ") + KAV_SERVICE_IMAGE);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string descriptor =
        HostFile(Drive() / "Program Files" / "Varnel" / "KavService" / "kavdriver.dll");
    EXPECT_EQ(descriptor.rfind("KAVMODULE 1\n[Module]\nImage=", 0), 0u) << descriptor;
    EXPECT_TRUE(Contains(descriptor, "[Exports]\n1=KAVJIT_InitOnStart\n")) << descriptor;
    r = Tool("kavservice setup --kavdriver /nonexistent/kavdriver.dll.kavmodule");
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_TRUE(Contains(r.out, "cannot read the kavdriver descriptor")) << r.out;
}

// The file verbs the streaming tests read and change profiles with: `make` writes a file of a
// given size, `read` gives its size and FNV-1a 64 from several readers at once, `ren` renames;
// `kavjit stubs` counts no stub where there is none, and names a missing folder's error.
TEST_F(StreamingToolTest, FileVerbsAndStubCount) {
    Result r = Script(
        "user add alice Secret1\nlogon alice Secret1\n"
        "runas alice make C:\\Users\\alice\\m.bin 100000\n"
        "runas alice read C:\\Users\\alice\\m.bin 4\n"
        "runas alice ren C:\\Users\\alice\\m.bin C:\\Users\\alice\\n.bin\n"
        "runas alice read C:\\Users\\alice\\n.bin\n"
        "kavjit stubs C:\\Users\\alice\n");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string bytes = HostFile(Drive() / "Users" / "alice" / "n.bin");
    ASSERT_EQ(bytes.size(), 100000u);
    EXPECT_EQ(bytes.rfind("C:\\Users\\alice\\m.bin 0\nC:\\Users\\alice\\m.bin 1\n", 0), 0u);
    EXPECT_TRUE(Contains(
        r.out, "read C:\\Users\\alice\\m.bin: 100000 bytes, fnv1a64 " + Fnv64(bytes) + " (4 readers agree)"))
        << r.out;
    EXPECT_TRUE(Contains(r.out, "read C:\\Users\\alice\\n.bin: 100000 bytes, fnv1a64 " + Fnv64(bytes) + "\n"))
        << r.out;
    EXPECT_TRUE(Contains(r.out, "0 stubs (0 bytes) below C:\\Users\\alice\n")) << r.out;
    r = Tool("kavjit stubs " + Q("C:\\Users\\nobody"));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(Contains(r.out, "kavjit stubs C:\\Users\\nobody: error 2 ")) << r.out;
    r = Tool("runas alice make " + Q("C:\\x.bin") + " lots");
    EXPECT_EQ(r.status, 2) << r.out;
}

// ---- streaming --------------------------------------------------------------------------------

// The service finds the driver running and connects: the error that streamed users will get
// temporary profiles is not logged. Left stopped (demand start), the driver is started by the
// service itself.
TEST_F(StreamingTest, ServiceConnectsToTheDriverItFindsOrStarts) {
    Result r = Script("PC2",
                      "boot\nkavservice wait-log \"vhmMain: Started thread for COM server\"\n"
                      "service stop qvrProfile\nkavservice log --since boot\nshutdown\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(Contains(r.out, "Unable to start KAV driver")) << r.out;
    // The running service holds the driver's port: stop it before the driver.
    r = Script("PC2", "service stop qvrProfile\nkavjit install --demand --stopped\n");
    ASSERT_EQ(r.status, 0) << r.out;
    r = Script("PC2",
               "boot\nkavservice wait-log \"vhmMain: Started thread for COM server\"\n"
               "logon CORP\\bob Secret2\nservice query kavjit\nlogoff bob\nshutdown\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "service kavjit RUNNING")) << r.out;
}

// A streamed logon leaves every file of the profile as a stub; an application's first read gets
// the store's bytes, which the service logs as one fill, and the file is then an ordinary one.
TEST_F(StreamingTest, StreamedLogonMakesStubsAndTheFirstReadGetsTheStoresBytes) {
    Found();
    const std::string stored = HostFile(StoreProfile() / "Data" / "d0" / "f7.bin");
    ASSERT_EQ(stored.size(), 1007u);
    Result r =
        Session("PC2", std::string("kavjit stubs ") + kProfile + "\\Data\n" + "runas bob read " + kProfile +
                           "\\Data\\d0\\f7.bin\n" + "kavjit stubs " + kProfile + "\\Data\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "User logging on with Streamed Profile support enabled.")) << r.out;
    EXPECT_TRUE(Contains(r.out, "\n" + std::to_string(kDataFiles) + " stubs (")) << r.out;
    EXPECT_TRUE(
        Contains(r.out, "read C:\\Users\\bob\\Data\\d0\\f7.bin: 1007 bytes, fnv1a64 " + Fnv64(stored) + "\n"))
        << r.out;
    EXPECT_TRUE(Contains(r.out, "\n" + std::to_string(kDataFiles - 1) + " stubs (")) << r.out;
    EXPECT_EQ(Count(r.out, "CJitFolderSupport::CacheFillFile: request for <Data\\d0\\f7.bin> succeeded."), 1u)
        << r.out;
    // The other fill is the classes hive, which PC1's sessions left in the store and the
    // profile service loads at logon.
    EXPECT_EQ(Count(r.out, "CJitFolderSupport::CacheFillFile: request for <Data\\"), 1u) << r.out;
    EXPECT_EQ(HostFile(LocalProfile("PC2") / "Data" / "d0" / "f7.bin"), stored);
}

// Eight readers opening one stub at once, each sharing only reading, all get the store's bytes
// from one fill.
TEST_F(StreamingTest, ConcurrentFirstOpensShareOneFill) {
    Found();
    const std::string stored = HostFile(StoreProfile() / "Data" / "d2" / "f9.bin");
    Result r = Session("PC2", std::string("runas bob read ") + kProfile + "\\Data\\d2\\f9.bin 8\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "read C:\\Users\\bob\\Data\\d2\\f9.bin: 1009 bytes, fnv1a64 " +
                                    Fnv64(stored) + " (8 readers agree)"))
        << r.out;
    EXPECT_EQ(Count(r.out, "CJitFolderSupport::CacheFillFile: request for <Data\\"), 1u) << r.out;
}

// What the streamed session does reaches the store at logoff: a created file and folder, a
// stub overwritten without being read, a renamed and a deleted stub, a registry value, and a
// file written just before the logoff notification (the logoff drains the driver's change log
// before it ends the folder session).
TEST_F(StreamingTest, ChangesReachTheStoreAtLogoff) {
    Found();
    const std::string renamed = HostFile(StoreProfile() / "Data" / "d1" / "f2.bin");
    Result r =
        Session("PC2", std::string("runas bob write ") + kProfile + "\\Data\\new.txt created on PC2\n" +
                           "runas bob write " + kProfile + "\\Data\\d1\\f1.bin overwritten on PC2\n" +
                           "runas bob ren " + kProfile + "\\Data\\d1\\f2.bin " + kProfile +
                           "\\Data\\d1\\renamed.bin\n" + "runas bob del " + kProfile +
                           "\\Data\\d1\\f3.bin\n" + "runas bob mkdir " + kProfile + "\\Data\\Made\n" +
                           "runas bob write " + kProfile + "\\Data\\Made\\inner.txt inside\n" +
                           "reg set USER_KEY\\Software\\Streamed Value REG_SZ from-PC2\n" +
                           "runas bob write " + kProfile + "\\Data\\late.txt just before logoff\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "DispatchLogonLogoff: ---------- Finished logoff processing successfully"))
        << r.out;
    EXPECT_TRUE(Contains(r.out, "JitThread: Finished processing driver change notifications")) << r.out;
    const struct {
        const char* path;
        std::string content;
    } rows[] = {
        {"Data/new.txt", "created on PC2\n"},
        {"Data/d1/f1.bin", "overwritten on PC2\n"},
        {"Data/d1/renamed.bin", renamed},
        {"Data/d1/f2.bin", "<none>"},
        {"Data/d1/f3.bin", "<none>"},
        {"Data/Made/inner.txt", "inside\n"},
        {"Data/late.txt", "just before logoff\n"},
    };
    for (const auto& row : rows) EXPECT_EQ(HostFile(StoreProfile() / row.path), row.content) << row.path;
    // The last session replayed its pending area into the store.
    EXPECT_FALSE(fs::exists(PendingProfile() / "Data" / "new.txt"));
    r = Session("PC1", "reg query USER_KEY\\Software\\Streamed\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "Value    REG_SZ    from-PC2")) << r.out;
}

// PC1's clock runs a year ahead: the files its session made in the store carry its time. A
// streamed session on PC2 deletes one of them; the deletion reaches the store (a copy dated ahead
// of PC2's present says nothing of when it was written), and the file does not come back.
TEST_F(StreamingTest, ADeletionReachesTheStoreOverACopyDatedAhead) {
    ASSERT_EQ(Tool("PC1", "clock offset +525600").status, 0);
    Found();
    Result r = Session("PC2", std::string("runas bob del ") + kProfile + "\\Data\\d1\\f3.bin\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(fs::exists(StoreProfile() / "Data" / "d1" / "f4.bin")) << r.out;
    EXPECT_FALSE(fs::exists(StoreProfile() / "Data" / "d1" / "f3.bin")) << r.out;
}

// While another machine streams bob too, PC2's logoff writes into the pending area and its
// change list; the store's profile takes them when the other machine's session, the last, ends.
TEST_F(StreamingTest, WithAnotherMachineStreamingChangesWaitInThePendingArea) {
    Found();
    ASSERT_EQ(
        Script("PC1", std::string("kavjit install --image ") + KAVJIT_IMAGE + "\n" + Policy("PSEnabled", 1))
            .status,
        0);
    StartHost("PC1");
    ASSERT_EQ(Tool("PC1", "logon " + Q("CORP\\bob") + " Secret2").status, 0);
    Result r = Session("PC2", std::string("runas bob write ") + kProfile + "\\Data\\pending.txt from PC2\n" +
                                  "runas bob del " + kProfile + "\\Data\\d2\\f0.bin\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(HostFile(PendingProfile() / "Data" / "pending.txt"), "from PC2\n");
    EXPECT_EQ(HostFile(StoreProfile() / "Data" / "pending.txt"), "<none>");
    EXPECT_TRUE(fs::exists(StoreProfile() / "Data" / "d2" / "f0.bin"));
    const std::string changes = HostUtf16(StoreFolder() / "Pending" / "ItemChanges.txt");
    EXPECT_TRUE(Contains(changes, "Data\\d2\\f0.bin")) << changes;
    r = Tool("PC1", "logoff bob");
    ASSERT_EQ(r.status, 0) << r.out;
    StopHost();
    EXPECT_EQ(HostFile(StoreProfile() / "Data" / "pending.txt"), "from PC2\n");
    EXPECT_FALSE(fs::exists(StoreProfile() / "Data" / "d2" / "f0.bin"));
    EXPECT_FALSE(fs::exists(PendingProfile() / "Data" / "pending.txt"));
}

// Mid-session write-back with the test interval (30 s): a change is written after the interval,
// not before; while another machine holds the store lock the write-back is deferred and runs
// once the lock is free; a file another machine holds open stays listed and is written by the
// next write-back after it is closed.
class MidSessionTest : public StreamingTest {
protected:
    bool VirtualClock() override { return true; }
    std::string StreamingPolicy() override {
        return Policy("PSMidSessionWriteBack", 1) +
               "reg set \"HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment\" "
               "KAV_TEST_MIN_MSS_INTERVAL REG_SZ 30\n";
    }
    // A third machine in this process that sees the store share and PC2's C: drive, as another
    // machine of the domain (or an application on one) would.
    void BootOther() {
        const fs::path root = m_dir / "PC9";
        ASSERT_EQ(Tool("PC9", "create --name PC9 --domain corp.example.test").status, 0);
        ASSERT_EQ(Tool("PC9", "config set shares '\\\\store\\profiles$' '" + (m_dir / "store").string() + "'")
                      .status,
                  0);
        ASSERT_EQ(
            Tool("PC9", "config set shares '\\\\pc2\\c$' '" + (m_dir / "PC2" / "drives" / "C").string() + "'")
                .status,
            0);
        ASSERT_EQ(m_other.Boot(root), 0u);
    }
    HANDLE OpenExclusively(const char16_t* path, DWORD disposition, DWORD flags) {
        HANDLE h = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, disposition, flags, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE)
            << kav::testing::Narrow(path) << ": " << kav::testing::DescribeError(GetLastError());
        return h;
    }
    void TearDown() override {
        m_other.Stop();
        StreamingTest::TearDown();
    }
    kav::testing::BootedRoot m_other;
};

TEST_F(MidSessionTest, WritesAfterTheIntervalDefersToTheStoreLockAndRetriesHeldFiles) {
    // The stories write their own files: the stored profile needs only the folder.
    Found(std::string("runas bob mkdir ") + kStored + "\\Data\n");
    BootOther();
    StartHost("PC2");
    ASSERT_EQ(Tool("PC2", "logon " + Q("CORP\\bob") + " Secret2").status, 0);
    ASSERT_EQ(Tool("PC2", "runas bob write " + Q(std::string(kProfile) + "\\Data\\mid.txt") + " mid-session")
                  .status,
              0);
    // The interval runs from the streaming thread's start, moments ago.
    EXPECT_EQ(InStore("Data/mid.txt"), "<none>");
    Result r = WaitLog("PC2", "Active write-back thread completed", 3);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(InStore("Data/mid.txt"), "mid-session\n");

    // Another machine holds the store lock: the next write-back gives up on it and waits.
    HANDLE lock = OpenExclusively(u"\\\\store\\profiles$\\bob\\Pending\\LockFile", OPEN_ALWAYS,
                                  FILE_FLAG_DELETE_ON_CLOSE);
    // A file held open with no sharing cannot be copied while it is.
    ASSERT_EQ(
        Tool("PC2", "runas bob write " + Q(std::string(kProfile) + "\\Data\\held.txt") + " held open").status,
        0);
    HANDLE held = OpenExclusively(u"\\\\pc2\\c$\\Users\\bob\\Data\\held.txt", OPEN_EXISTING, 0);
    ASSERT_EQ(
        Tool("PC2", "runas bob write " + Q(std::string(kProfile) + "\\Data\\locked.txt") + " while locked")
            .status,
        0);
    r = WaitLog("PC2", "JitThread: Locking the user store", 3);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(InStore("Data/locked.txt"), "<none>");
    CloseHandle(lock);
    // The test reads the store without its lock, so it can meet the copy under way: wait for the
    // whole file, not for its name.
    Until("PC2", [&] { return InStore("Data/locked.txt") == "while locked\n"; }, 3);
    EXPECT_EQ(InStore("Data/locked.txt"), "while locked\n");
    r = WaitLog("PC2", "Leaving on list to retry next time. <Data\\held.txt>", 1);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(InStore("Data/held.txt"), "<none>");
    CloseHandle(held);
    // The next change arms the timer again; its write-back takes the file left on the list.
    ASSERT_EQ(
        Tool("PC2", "runas bob write " + Q(std::string(kProfile) + "\\Data\\after.txt") + " after").status,
        0);
    Until("PC2", [&] { return InStore("Data/held.txt") == "held open\n"; }, 3);
    EXPECT_EQ(InStore("Data/held.txt"), "held open\n");
    ASSERT_EQ(Advancing("PC2", "logoff bob").status, 0);
}

// The counts of `kavjit stubs FOLDER` lines in a run's output, in order.
std::vector<unsigned long> StubCounts(const std::string& out, const std::string& folder) {
    std::vector<unsigned long> counts;
    const std::string tail = " below " + folder + "\n";
    for (size_t end = out.find(tail); end != std::string::npos; end = out.find(tail, end + 1)) {
        const size_t start = out.rfind('\n', end) + 1;
        counts.push_back(std::strtoul(out.c_str() + start, nullptr, 10));
    }
    return counts;
}

// An always-cached user's stubs are filled in the background after logon, smallest size class
// first, and the job's end is written to the store's background-fill log.
class AlwaysCacheTest : public StreamingTest {
protected:
    std::string StreamingPolicy() override { return Policy("PSAlwaysCache", 1); }
    bool VirtualClock() override { return true; }
};

TEST_F(AlwaysCacheTest, StubsAreFilledInTheBackgroundSmallestFirst) {
    // One file of each size class, made largest first.
    const struct {
        const char* name;
        unsigned size;
    } files[] = {{"z4.bin", 700000}, {"y3.bin", 300000}, {"x2.bin", 50000}, {"w1.bin", 2000}};
    std::string make = std::string("runas bob mkdir ") + kStored + "\\Sizes\n";
    for (const auto& f : files)
        make += std::string("runas bob make ") + kStored + "\\Sizes\\" + f.name + " " +
                std::to_string(f.size) + "\n";
    Found(make);
    StartHost("PC2");
    ASSERT_EQ(Tool("PC2", "logon " + Q("CORP\\bob") + " Secret2").status, 0);
    // The stubs the logon left; the job starts 30 seconds after it, and nothing else opens them.
    Result r = Tool("PC2", "kavjit stubs " + Q(kProfile));
    const std::vector<unsigned long> left = StubCounts(r.out, kProfile);
    ASSERT_EQ(left.size(), 1u) << r.out;
    EXPECT_GE(left[0], 4u) << r.out;
    r = WaitLog("PC2", "request for <Sizes\\z4.bin> succeeded.", 12);
    ASSERT_EQ(r.status, 0) << r.out;
    r = Tool("PC2", "kavjit stubs " + Q(std::string(kProfile) + "\\Sizes"));
    EXPECT_TRUE(Contains(r.out, "0 stubs (0 bytes)")) << r.out;
    const fs::path bgLog = StoreFolder() / "Pending" / "KavBGThread.log";
    Until("PC2", [&] { return Contains(HostUtf16(bgLog), "BG thread exited."); }, 3);
    // Every stub the logon left was filled by the job; the classes hive the logon loaded was
    // filled then, not by the job.
    const std::string fills = std::to_string(left[0]) + " / " + std::to_string(left[0]);
    EXPECT_EQ(HostUtf16(bgLog), "BG thread exited. " + fills + " cache fills.\n");
    ASSERT_EQ(Advancing("PC2", "logoff bob").status, 0);
    ASSERT_EQ(Advancing("PC2", "service stop qvrProfile").status, 0);
    r = Tool("PC2", "kavservice log --since boot");
    size_t last = 0;
    for (const char* name : {"w1.bin", "x2.bin", "y3.bin", "z4.bin"}) {
        size_t at = r.out.find(std::string("request for <Sizes\\") + name + "> succeeded.");
        ASSERT_NE(at, std::string::npos) << name << "\n" << r.out;
        EXPECT_GT(at, last) << name << " filled out of size order\n" << r.out;
        last = at;
        EXPECT_EQ(HostFile(LocalProfile("PC2") / "Sizes" / name), HostFile(StoreProfile() / "Sizes" / name))
            << name;
    }
}

// A folder of MirrorFoldersList is copied whole at a streamed logon: the stubs the profile copy
// made there are replaced by the store's files although their times match, while the rest of
// the profile stays streamed.
class MirroredFolderTest : public StreamingTest {
protected:
    std::string StreamingPolicy() override {
        return std::string("reg set ") + kPolicy + "\\MirrorFoldersList Enabled REG_DWORD 1\n" + "reg set " +
               kPolicy + "\\MirrorFoldersList\\List 1 REG_SZ Documents\n";
    }
};

TEST_F(MirroredFolderTest, StreamedLogonLeavesRealFilesInTheMirroredFolder) {
    const std::string docs = std::string(kStored) + "\\Documents";
    Found(DataFiles() + "runas bob make " + docs + "\\letter.bin 3000\n" + "runas bob mkdir " + docs +
          "\\Inner\n" + "runas bob make " + docs + "\\Inner\\deep.bin 200000\n");
    StartHost("PC2");
    ASSERT_EQ(Tool("PC2", "logon " + Q("CORP\\bob") + " Secret2").status, 0);
    Result r = Tool("PC2", "kavjit stubs " + Q(std::string(kProfile) + "\\Documents"));
    EXPECT_TRUE(Contains(r.out, "0 stubs (0 bytes) below C:\\Users\\bob\\Documents\n")) << r.out;
    r = Tool("PC2", "kavjit stubs " + Q(std::string(kProfile) + "\\Data"));
    EXPECT_TRUE(Contains(r.out, std::to_string(kDataFiles) + " stubs (")) << r.out;
    for (const char* name : {"letter.bin", "Inner/deep.bin"}) {
        const std::string stored = HostFile(StoreProfile() / "Documents" / name);
        ASSERT_NE(stored, "<none>") << name;
        // Compared by checksum: a stub reads as zeros on the host, which would print whole.
        EXPECT_EQ(Fnv64(HostFile(LocalProfile("PC2") / "Documents" / name)), Fnv64(stored)) << name;
    }
    ASSERT_EQ(Tool("PC2", "logoff bob").status, 0);
}

// A service stop while the session still has stubs: the streaming thread warns that the user may
// have problems with some files, and an open of a stub afterwards is not left waiting.
TEST_F(StreamingTest, ServiceStopWithStubsUnfilledWarns) {
    Found();
    Result r = Script("PC2", std::string("boot\nlogon CORP\\bob Secret2\nservice stop qvrProfile\n") +
                                 "kavjit stubs " + kProfile + "\\Data\n" + "kavservice log --since boot\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out,
                         "JIT thread terminating due to service shutdown. Profile Streaming is in use and "
                         "the user may have problems accessing some files."))
        << r.out;
    EXPECT_TRUE(Contains(r.out, std::to_string(kDataFiles) + " stubs (")) << r.out;
    // The read ends either way (the driver alone answers once the service has gone): a hang here
    // is the fault.
    r = Script("PC2", std::string("boot\nservice stop qvrProfile\nlogon CORP\\bob Secret2\n") +
                          "runas bob read " + kProfile + "\\Data\\d3\\f3.bin\nshutdown\n");
    EXPECT_TRUE(Contains(r.out, "read C:\\Users\\bob\\Data\\d3\\f3.bin: ")) << r.out;
}

// ---- the application-server optimisation --------------------------------------------------------

// PC2 as an application server: the optimisation on, its definitions in C:\Defs (written on the
// host), and bob's sessions started for one published application.
class AppServerStreamingTest : public StreamingTest {
protected:
    void Definitions(const std::string& xml) {
        const fs::path defs = Drive("PC2") / "Defs";
        fs::create_directories(defs);
        std::ofstream(defs / "apps.XML") << xml;
        Result r = Script("PC2", Policy("PellamOptimizationEnabled", 1) + "reg set " + kPolicy +
                                     " PellamOptimizationDefinitionPath REG_SZ C:\\Defs\n");
        ASSERT_EQ(r.status, 0) << r.out;
    }
    Result AppSession(const std::string& commands) {
        return Script("PC2",
                      "boot\nlogon CORP\\bob Secret2 --remote PC9 --program C:\\Apps\\app.exe\n" + commands +
                          "logoff bob\nservice stop qvrProfile\nkavservice log --since boot\nshutdown\n");
    }
};

// Only the listed folder comes in, as stubs of the store's files, and only it goes back with the
// session's changes; the listed key comes in from the stored hive and goes back to it.
TEST_F(AppServerStreamingTest, SessionStreamsAndSavesOnlyTheListedItems) {
    Found(DataFiles() + "reg set USER_KEY\\Software\\AppSrv v REG_SZ one\n");
    Definitions(
        "<GroupDefinitions GUID=\"{5A0E0000-0000-4000-8000-000000000001}\">"
        "<Group Name=\"Apps\" GUID=\"{5A0E0000-0000-4000-8000-000000000002}\">"
        "<Object Name=\"data\" GUID=\"{5A0E0000-0000-4000-8000-000000000003}\"><Platform>"
        "<Folder><Path>Data\\d0</Path><Recurse/></Folder></Platform></Object>"
        "<Object Name=\"key\" GUID=\"{5A0E0000-0000-4000-8000-000000000004}\"><Platform>"
        "<RegKey><Key>Software\\AppSrv</Key><Recurse/></RegKey></Platform></Object>"
        "</Group></GroupDefinitions>");
    const std::string stored = HostFile(StoreProfile() / "Data" / "d0" / "f3.bin");
    Result r = AppSession(
        std::string("kavjit stubs ") + kProfile + "\nreg query USER_KEY\\Software\\AppSrv\n" +
        "runas bob read " + kProfile + "\\Data\\d0\\f3.bin\n" + "runas bob write " + kProfile +
        "\\Data\\d0\\new.txt fresh\nrunas bob mkdir " + kProfile + "\\Data\\d1\n" + "runas bob write " +
        kProfile + "\\Data\\d1\\unlisted.txt no\n" + "reg set USER_KEY\\Software\\AppSrv v2 REG_SZ two\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "Using jit: 1")) << r.out;
    EXPECT_TRUE(Contains(r.out, "\n25 stubs (")) << r.out;
    EXPECT_TRUE(
        Contains(r.out, "read C:\\Users\\bob\\Data\\d0\\f3.bin: 1003 bytes, fnv1a64 " + Fnv64(stored)))
        << r.out;
    EXPECT_TRUE(Contains(r.out, "one")) << r.out;
    EXPECT_TRUE(Contains(HostFile(StoreProfile() / "Data" / "d0" / "new.txt"), "fresh"));
    EXPECT_FALSE(fs::exists(StoreProfile() / "Data" / "d1" / "unlisted.txt"));
    EXPECT_FALSE(fs::exists(LocalProfile("PC2") / "PELLAM_TEMP"));
    r = Session("PC1", "reg query USER_KEY\\Software\\AppSrv\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "two")) << r.out;
}

// Definitions that do not validate: the session gets the reduced profile with nothing of the
// store's, and the alert's RunOnce entry names its program by a quoted path.
TEST_F(AppServerStreamingTest, InvalidDefinitionsLeaveTheQuotedAlert) {
    Found();
    Definitions("<GroupDefinitions><Unknown/></GroupDefinitions>");
    Result r = AppSession(std::string("kavjit stubs ") + kProfile + "\n" +
                          "reg query USER_KEY\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "The definition files are not validated.")) << r.out;
    EXPECT_TRUE(
        Contains(r.out, "\"C:\\Program Files\\Varnel\\KavService\\KavUserMsg.exe\" PELLAMOPTIMIZATION"))
        << r.out;
    EXPECT_TRUE(Contains(r.out, "0 stubs (0 bytes) below C:\\Users\\bob\n")) << r.out;
    EXPECT_FALSE(fs::exists(LocalProfile("PC2") / "Data"));
}

// ---- the main job's third machine ---------------------------------------------------------------

int SetUpMainJob(const fs::path& root, std::string* out) {
    const std::string cmd = std::string(KAV_TOOLS_DIR) + "/main-job-setup.sh '" + KAV_MACHINE_TOOL + "' '" +
                            root.string() + "' 2>&1";
    FILE* pipe = popen(cmd.c_str(), "r");
    if (!pipe) return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out->append(buf, n);
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The README's main job on PC3: alice's streamed logon shows the stubs it made, the text file and
// the 1 MB file opened there arrive whole (the store's bytes), and only those two stop being
// stubs; a second run on the same roots does the same.
TEST(MainJobStreamingTest, ThirdMachineStreamsAlicesProfile) {
    auto dir = kav::testing::MakeTempDir("mainjob-stream");
    const fs::path root = dir / "machine-root";
    const std::string tools = KAV_TOOLS_DIR;
    std::string out;
    ASSERT_EQ(SetUpMainJob(root, &out), 0) << out;
    for (int run = 1; run <= 2; ++run) {
        Result r =
            kav::testing::RunTool(KAV_MACHINE_TOOL, root / "PC1", "script '" + tools + "/main-job.kav'");
        ASSERT_EQ(r.status, 0) << "run " << run << "\n" << r.out;
        const fs::path music = root / "store" / "alice" / "KAV_Profile" / "Music";
        const std::string track = HostFile(music / "track2.bin");
        ASSERT_EQ(track.size(), 1048576u);
        r = kav::testing::RunTool(KAV_MACHINE_TOOL, root / "PC3", "script '" + tools + "/main-job-pc3.kav'");
        ASSERT_EQ(r.status, 0) << "run " << run << "\n" << r.out;
        EXPECT_TRUE(Contains(r.out, "User logging on with Streamed Profile support enabled.")) << r.out;

        EXPECT_TRUE(Contains(r.out, "written by alice on PC1, opened on PC3\n")) << r.out;
        EXPECT_TRUE(Contains(
            r.out, "read C:\\Users\\alice\\Music\\track2.bin: 1048576 bytes, fnv1a64 " + Fnv64(track) + "\n"))
            << r.out;
        EXPECT_TRUE(Contains(r.out, "stub C:\\Users\\alice\\Music\\track1.bin 1048576 bytes\n")) << r.out;
        EXPECT_FALSE(Contains(r.out, "stub C:\\Users\\alice\\Music\\track2.bin")) << r.out;
        // Documents is mirrored: copied whole, never left as stubs.
        EXPECT_FALSE(Contains(r.out, "stub C:\\Users\\alice\\Documents\\")) << r.out;
        // The two files opened are the only stubs the run filled.
        const std::vector<unsigned long> counts = StubCounts(r.out, "C:\\Users\\alice");
        ASSERT_EQ(counts.size(), 2u) << r.out;
        EXPECT_GE(counts[0], 4u) << r.out;
        EXPECT_EQ(counts[1], counts[0] - 2) << r.out;
        EXPECT_TRUE(Contains(r.out, "request for <Music\\track2.bin> succeeded.")) << r.out;
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(dir);
}

}  // namespace
