// Field faults an administrator reproduces from outside with the machine tool: the store's lock
// file held by another program at logoff, the store share gone at logon and at logoff, a user's
// hive kept loaded past logoff by a program of the user, a slow store share stalling a stub fill,
// and two machines whose clocks disagree saving one store hive. Each test shows that the verb
// makes the fault's conditions and what KavService does in them; where that is a fault being
// mended, only what holds before and after the mend is checked. The domain user bob is served
// from the store share by KavService on a machine kept up by `boot`, on the virtual clock, which
// the tests move on as the service's waits and timers need.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "e2e_fixture.h"

namespace {

using namespace kav::e2e;

const char kLockFile[] = "\\\\store\\profiles$\\bob\\Pending\\LockFile";

class FaultVerbsTest : public MachinesTest {
protected:
    void SetUp() override {
        MakeRoot("faults");
        CreateMachine("PC1", true);
        m_sid = AddDomainUser("bob", "Secret2");
        ASSERT_FALSE(m_sid.empty());
        InstallService("PC1", Streaming(), Policy("LogLevelFileSystemActions", 1) + ExtraPolicy());
        Result r = Tool("PC1", "boot");
        ASSERT_EQ(r.status, 0) << r.out;
        m_booted = true;
        r = Script("PC1", kServiceReady);
        ASSERT_EQ(r.status, 0) << r.out;
    }
    void TearDown() override {
        // A session still logged on ends with the shutdown, which may wait on the clock.
        if (m_booted) Advancing("PC1", "boot --stop");
        MachinesTest::TearDown();
    }
    virtual bool Streaming() { return false; }
    virtual std::string ExtraPolicy() { return ""; }

    Result Run(const std::string& command) { return Tool("PC1", command); }
    // Script lines on PC1 while the clock is moved on beside them.
    Result AdvancingScript(const std::string& text) { return Advancing("PC1", ScriptCommand(text)); }
    // bob's profile founded in the store by a first session.
    void Found() {
        Result r = AdvancingScript("logon CORP\\bob Secret2\nlogoff bob\n");
        ASSERT_EQ(r.status, 0) << r.out;
        ASSERT_TRUE(fs::exists(StoreHive())) << r.out;
    }
    // The output of a script's command, from its echoed line to the next.
    static std::string Answer(const std::string& out, const std::string& command, size_t from = 0) {
        const size_t at = out.find("> " + command + "\n", from);
        if (at == std::string::npos) return "";
        const size_t next = out.find("\n> ", at + 1);
        return out.substr(at, next == std::string::npos ? std::string::npos : next + 1 - at);
    }
    // Stops the service, so that its log is whole, and prints the log of this boot.
    static constexpr char kServiceLog[] = "service stop qvrProfile\nkavservice log --since boot\n";
    std::string UserKey() const { return "HKU\\" + m_sid; }
    fs::path StoreFolder() const { return m_dir / "store" / "bob"; }
    fs::path StoreHive() const { return StoreFolder() / "KAV_Profile" / "NTUSER.DAT"; }

    bool m_booted = false;
};

// Another program holds the store's lock file with no sharing through the logoff: the logoff
// retries the lock for its whole minute, then fails with the sharing violation and writes
// nothing to the store; released, the lock file goes as a lock file's holder leaves it.
TEST_F(FaultVerbsTest, StoreLockFileHeldAtLogoff) {
    Found();
    const std::string storedHive = HostFile(StoreHive());
    Result r = Script("PC1", "logon CORP\\bob Secret2\nreg set USER_KEY\\Software\\Probe Value REG_SZ locked-out\n"
                             "hold open " + std::string(kLockFile) + " --create --delete-on-close --access write\ninfo\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, std::string("holding ") + kLockFile + " by process ")) << r.out;
    const std::string info = Answer(r.out, "info");
    EXPECT_TRUE(Contains(info, std::string("Held:       ") + kLockFile + " by process ")) << r.out;
    EXPECT_TRUE(Contains(info, " as SYSTEM (access write,delete, sharing none)")) << r.out;

    r = Advancing("PC1", "logoff bob");
    ASSERT_EQ(r.status, 0) << r.out;
    r = Script("PC1", "hold release " + std::string(kLockFile) + "\n" + kServiceLog);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, std::string(kLockFile) + " released")) << r.out;
    EXPECT_FALSE(fs::exists(StoreFolder() / "Pending" / "LockFile"));
    EXPECT_TRUE(Contains(r.out, std::string("ProcessLogoff: Locking the user store: <") + kLockFile +
                                    "> failed with: The process cannot access the file because it is being used by "
                                    "another process."))
        << r.out;
    EXPECT_TRUE(Contains(r.out, "DispatchLogonLogoff: ---------- Finished logoff processing with errors")) << r.out;
    EXPECT_TRUE(HostFile(StoreHive()) == storedHive) << "the store's hive changed without the lock";
}

// The store share goes away while bob is logged on and comes back later: the logoff cannot save
// the session and leaves the store as it was; a logon while it is away gets a temporary profile
// (event 25); once it is back a logon is served from the store again.
TEST_F(FaultVerbsTest, StoreShareUnreachableAtLogoffAndLogon) {
    Found();
    const std::string storedHive = HostFile(StoreHive());
    Result r = Script("PC1", "logon CORP\\bob Secret2\n"
                             "reg set USER_KEY\\Software\\Probe Value REG_SZ unreachable\n"
                             "fault unreachable \\\\store\\profiles$\n"
                             "info\n"
                             "logoff bob\n"
                             "logon CORP\\bob Secret2\nlogoff bob\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(Answer(r.out, "info"), "Fault:      \\\\store\\profiles$ unreachable\n")) << r.out;
    EXPECT_TRUE(HostFile(StoreHive()) == storedHive) << "the store changed while it was unreachable";
    r = Script("PC1", "fault reachable \\\\store\\profiles$\ninfo\nlogon CORP\\bob Secret2\nlogoff bob\n" +
                          std::string(kServiceLog) + "events --since boot\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "\\\\store\\profiles$ is reachable")) << r.out;
    EXPECT_FALSE(Contains(Answer(r.out, "info"), "Fault:")) << r.out;

    const std::string log = Answer(r.out, "kavservice log --since boot");
    const size_t away = log.find("ProcessLogoff: Userstore <\\\\store\\profiles$\\bob> does not seem to be available. "
                                 "Unable to save session changes.");
    ASSERT_NE(away, std::string::npos) << log;
    const size_t temporary = log.find("ProcessLogon: A local KAV profile has been found but the corresponding "
                                      "userstore <\\\\store\\profiles$\\bob> can not be accessed. Switching to a "
                                      "temporary profile.",
                                      away);
    ASSERT_NE(temporary, std::string::npos) << log;
    // Back: the last logon is served from the store.
    const size_t last = log.rfind("DispatchLogonLogoff: ---------- Starting logon processing");
    ASSERT_GT(last, temporary) << log;
    EXPECT_TRUE(Contains(log.substr(last), "Finished logon processing successfully")) << log;
    EXPECT_FALSE(Contains(log.substr(last), "can not be accessed")) << log;
    EXPECT_EQ(Count(Answer(r.out, "events --since boot"),
                    "Error Varnel Kavelin 25: \"CORP\" \"bob\" \"\\\\store\\profiles$\\bob\""),
              1u)
        << r.out;
}

// A program of bob's keeps his hive open past his logoff: the profile service cannot unload it
// (event 1530) and it stays loaded with the session's values; the service's logoff meets the
// hive file in use. Released, nothing holds it any more.
TEST_F(FaultVerbsTest, UsersHiveKeptLoadedPastLogoff) {
    Found();
    Result r = Script("PC1", "logon CORP\\bob Secret2\nreg set USER_KEY\\Software\\Probe Value REG_SZ still-loaded\n"
                             "hold hive bob\nps\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "holding " + UserKey() + " by process ")) << r.out;
    EXPECT_TRUE(Contains(r.out, " as CORP\\bob ")) << r.out;
    EXPECT_TRUE(Contains(Answer(r.out, "ps"), "kavhold.exe")) << r.out;

    r = Advancing("PC1", "logoff bob");
    ASSERT_EQ(r.status, 0) << r.out;
    r = Script("PC1", "sessions\nreg query USER_KEY\\Software\\Probe\nevents --since boot\ninfo\n"
                      "hold release USER_KEY\n" + std::string(kServiceLog) + "ps\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(Contains(Answer(r.out, "sessions"), "CORP\\bob")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Value    REG_SZ    still-loaded")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Warning User Profile Service 1530: \"bob\" \"" + m_sid + "\"")) << r.out;
    EXPECT_TRUE(Contains(Answer(r.out, "info"), "Held:       " + UserKey() + " by process ")) << r.out;
    EXPECT_TRUE(Contains(r.out, UserKey() + " released")) << r.out;
    EXPECT_FALSE(Contains(Answer(r.out, "ps"), "kavhold.exe")) << r.out;
    EXPECT_TRUE(Contains(r.out, "ProcessLogoff: Failed to open registry file NTUSER.DAT for cross-platform processing "
                                "during logoff. Error 0x20:"))
        << r.out;
}

// A streamed, always-cached user whose store answers each read five minutes late: the background
// fill's first stub waits on it, the maintenance pass warns after a minute (event 22) and reports
// the user stalled after two (event 23); once the share is quick again the fill completes with
// the store's bytes.
class SlowShareTest : public FaultVerbsTest {
protected:
    bool Streaming() override { return true; }
    std::string ExtraPolicy() override { return Policy("PSAlwaysCache", 1); }
};

TEST_F(SlowShareTest, StubFillStallsAndIsReported) {
    // bob's first session founds his store profile and puts a file in it that his machine has
    // not seen: his next logon makes it a stub.
    const std::string big = "\\\\store\\profiles$\\bob\\KAV_Profile\\Data";
    Result r = Script("PC1", "logon CORP\\bob Secret2\nrunas bob mkdir " + big + "\nrunas bob make " + big +
                                 "\\big.bin 300000\n");
    ASSERT_EQ(r.status, 0) << r.out;
    r = Advancing("PC1", "logoff bob");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string bytes = HostFile(StoreFolder() / "KAV_Profile" / "Data" / "big.bin");
    ASSERT_EQ(bytes.size(), 300000u);
    // No clock moves during the logon: the background fill starts once it is advanced.
    const std::string stub = "kavjit stubs C:\\Users\\bob\\Data\n";
    r = Script("PC1", "logon CORP\\bob Secret2\n" + stub + "fault slow \\\\store\\profiles$ --per-read 300000\ninfo\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "1 stub (300000 bytes)")) << r.out;
    EXPECT_TRUE(Contains(Answer(r.out, "info"), "Fault:      \\\\store\\profiles$ slow: 0 ms per call by path, "
                                                "300000 ms per read (machine time)"))
        << r.out;
    // The fill starts 40 s after the logon; the passes run a minute apart.
    for (int i = 0; i < 3 && !Contains(r.out, "Varnel Kavelin 23:"); ++i) {
        r = Script("PC1", "advance 60 --step 500\nadvance 60 --step 500\nevents --since boot\n");
        ASSERT_EQ(r.status, 0) << r.out;
    }
    const std::string file = "\"bob\" \"C:\\Users\\bob\\Data\\big.bin\"";
    const size_t warned = r.out.find("Warning Varnel Kavelin 22: " + file);
    const size_t stalled = r.out.find("Error Varnel Kavelin 23: " + file);
    ASSERT_NE(warned, std::string::npos) << r.out;
    ASSERT_NE(stalled, std::string::npos) << r.out;
    EXPECT_LT(warned, stalled) << r.out;

    // Quick again; the read under way ends its own delay, and then the fill.
    r = Script("PC1", stub + "fault slow \\\\store\\profiles$ --per-read 0\nadvance 300\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "1 stub (300000 bytes)")) << r.out;  // still stalled until then
    for (int i = 0; i < 50 && !Contains(r.out, "0 stubs"); ++i) {
        if (i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        r = Run("kavjit stubs " + Q("C:\\Users\\bob\\Data"));
    }
    EXPECT_TRUE(Contains(r.out, "0 stubs (0 bytes)")) << r.out;
    EXPECT_TRUE(HostFile(m_dir / "PC1" / "drives" / "C" / "Users" / "bob" / "Data" / "big.bin") == bytes);
    r = AdvancingScript("logoff bob\n" + std::string(kServiceLog));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "A cache fill for user 'bob' of file 'C:\\Users\\bob\\Data\\big.bin' is taking a long "
                                "time..."))
        << r.out;
    EXPECT_TRUE(Contains(r.out, "User 'bob' appears to have stalled while trying to cache fill file "
                                "'C:\\Users\\bob\\Data\\big.bin'. User may be blocked."))
        << r.out;
    EXPECT_TRUE(Contains(r.out, "CJitFolderSupport::CacheFillFile: request for <Data\\big.bin> succeeded.")) << r.out;
}

// Two machines whose clocks disagree by two hours, on the host's real time: PC2 runs ahead. The
// store's hive and the files PC2's session saved carry PC2's time, two hours in the host's
// future; PC1, on time, finds what PC2 saved at its next logon.
class SkewedClocksTest : public MachinesTest {
protected:
    void SetUp() override {
        MakeRoot("skew");
        for (const char* pc : {"PC1", "PC2"}) CreateMachine(pc);
        Result r = Tool("PC2", "clock offset +120");
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(Contains(r.out, "the machine's clock runs 120 minutes ahead of the host from its next boot"))
            << r.out;
        m_sid = AddDomainUser("bob", "Secret2");
        ASSERT_FALSE(m_sid.empty());
        for (const char* pc : {"PC1", "PC2"}) InstallService(pc);
    }
    Result Session(const char* pc, const std::string& commands) {
        return Script(pc, "boot\nlogon CORP\\bob Secret2\n" + commands + "logoff bob\nshutdown\n");
    }
    // Minutes from the host's now to the file's last write.
    static long long MinutesAhead(const fs::path& file) {
        using namespace std::chrono;
        return duration_cast<minutes>(fs::last_write_time(file) - fs::file_time_type::clock::now()).count();
    }
};

TEST_F(SkewedClocksTest, TheSkewedMachinesFilesCarryItsTime) {
    Result r = Tool("PC2", "info");
    EXPECT_TRUE(Contains(r.out, "Clock:      real, 120 minutes ahead of the host\n")) << r.out;
    r = Session("PC2", "reg set USER_KEY\\Software\\Probe Value REG_SZ from-PC2\n");
    ASSERT_EQ(r.status, 0) << r.out;
    const fs::path store = m_dir / "store" / "bob";
    // A session takes seconds, not minutes: the times are PC2's, two hours ahead.
    for (const fs::path& saved : {store / "KAV_Profile" / "NTUSER.DAT", store / "KvCompatibility.ini"}) {
        ASSERT_TRUE(fs::exists(saved)) << saved;
        const long long ahead = MinutesAhead(saved);
        EXPECT_GE(ahead, 115) << saved;
        EXPECT_LE(ahead, 120) << saved;
    }
    r = Session("PC1", "reg query USER_KEY\\Software\\Probe\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "Value    REG_SZ    from-PC2")) << r.out;
    EXPECT_TRUE(Contains(Tool("PC1", "info").out, "Clock:      real, on the host's time\n"));
}

}  // namespace
