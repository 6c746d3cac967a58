// The runs of the cross-platform engine through the service's logons and logoffs on two machines
// sharing one store: which groups a logon imports and a logoff or the write-back exports, the group
// locks that another process holds, a store folder emptied under a group, and failed imports and
// exports. Two groups, each carrying one registry value, show that one group's trouble leaves the
// other's run alone.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "cross_machine_fixture.h"

namespace {

using namespace kav::e2e;

const char kAlpha[] = "{9A4D1C20-0000-4000-8000-000000000001}";
const char kBeta[] = "{9A4D1C20-0000-4000-8000-000000000002}";

std::string ValueGroup(const char* guid, const std::string& name, const char* object) {
    return "  <Group Name=\"" + name + "\" GUID=\"" + guid + "\">\n    <Object Name=\"" + name +
           " value\" GUID=\"" + object + "\"><Platform><RegValue><Key>Software\\Runs\\" + name +
           "</Key><ValueName>V</ValueName><Type>REG_SZ</Type></RegValue></Platform></Object>\n  </Group>\n";
}

std::string Definitions() {
    return "<?xml version=\"1.0\"?>\n<GroupDefinitions GUID=\"{9A4D1C20-0000-4000-8000-0000000000AA}\">\n" +
           ValueGroup(kAlpha, "Alpha", "{9A4D1C20-0000-4000-8000-0000000000A1}") +
           ValueGroup(kBeta, "Beta", "{9A4D1C20-0000-4000-8000-0000000000B1}") + "</GroupDefinitions>\n";
}

// Script lines setting the value of each group as bob sees it.
std::string Set(const std::string& alpha, const std::string& beta = "") {
    std::string text;
    if (!alpha.empty()) text += "reg set USER_KEY\\Software\\Runs\\Alpha V REG_SZ " + alpha + "\n";
    if (!beta.empty()) text += "reg set USER_KEY\\Software\\Runs\\Beta V REG_SZ " + beta + "\n";
    return text;
}

bool Holds(const fs::path& group, const std::string& value) {
    return Contains(StoreData(group / "Data.xml"), "<Name>V</Name><Data>" + value + "</Data>");
}

// The log from the logoff's cross-platform run on.
std::string LogoffPart(const std::string& log) {
    const size_t at = log.rfind("CpsUserData::ProcessLogoffCrossPlatform: Starting CPS postprocessing...");
    return at == std::string::npos ? std::string() : log.substr(at);
}

const char kLocked[] = "CCPSSchema::LockCPSStoreCompartment: Locked";

class CrossMachineRunTest : public CrossMachineFixture {
protected:
    // The group locks' successes are logged with the file-system actions.
    std::string ExtraPolicy(const char*) override { return Policy("LogLevelFileSystemActions", 1); }
    void SetUp() override {
        MakeRoot("cpsruns");
        SetUpMachines({{"runs.xml", Definitions()}});
    }
    struct Stamp {
        std::string bytes;
        fs::file_time_type time;
        bool operator==(const Stamp&) const = default;
    };
    // The marks, in bob's metadata folders in the store, of groups whose export is still to do.
    int Pending() const {
        int n = 0;
        for (const auto& entry : fs::recursive_directory_iterator(m_dir / "store" / "bob"))
            n += entry.path().filename() == "ExportPending.Timestamp";
        return n;
    }
    Stamp LastWrite(const char* group) const {
        const fs::path marker = Group(group) / "LastWrite.Timestamp";
        std::error_code ec;
        return {HostFile(marker), fs::last_write_time(marker, ec)};
    }
};

TEST_F(CrossMachineRunTest, AGroupAppliedAlreadyIsNotImportedAndNoChangeMeansNoExportAndNoLock) {
    Result r = Session("PC1", Set("one", "one"));
    ASSERT_EQ(r.status, 0) << r.out;
    // A changed group is exported at logoff under its lock.
    EXPECT_TRUE(
        Contains(LogoffPart(r.out), std::string(kLocked) + " <\\\\store\\profiles$\\bob\\cps\\" + kAlpha))
        << r.out;
    ASSERT_TRUE(Holds(Group(kAlpha), "one")) << r.out;

    r = Session("PC2", "reg query USER_KEY\\Software\\Runs /s\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, std::string("Group <Alpha>, GUID=<") + kAlpha + "> successfully imported."))
        << r.out;
    EXPECT_TRUE(Contains(r.out, "V    REG_SZ    one\n")) << r.out;

    const Stamp alpha = LastWrite(kAlpha), beta = LastWrite(kBeta);
    const std::string data = HostFile(Group(kAlpha) / "Data.xml");
    r = Session("PC2", "");
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char* name : {"Alpha", "Beta"}) {
        EXPECT_TRUE(Contains(r.out, std::string("CCPSSchema::DoLogon: Group <") + name)) << r.out;
        EXPECT_TRUE(Contains(r.out, std::string("Group <") + name +
                                        "> GUID=" + (name[0] == 'A' ? kAlpha : kBeta) +
                                        "> is up-to-date and will not be imported."))
            << name << "\n"
            << r.out;
    }
    EXPECT_FALSE(Contains(r.out, "successfully imported.")) << r.out;
    const std::string logoff = LogoffPart(r.out);
    EXPECT_FALSE(logoff.empty()) << r.out;
    EXPECT_FALSE(Contains(logoff, kLocked)) << logoff;
    EXPECT_TRUE(LastWrite(kAlpha) == alpha);
    EXPECT_TRUE(LastWrite(kBeta) == beta);
    EXPECT_EQ(HostFile(Group(kAlpha) / "Data.xml"), data);
}

const char kCorrupt[] = "<?xml version=\"1.0\"?>\n<CPSData><Object";
const char kStampQuery[] = "reg query USER_KEY\\Software\\Varnel /s\n";

// An export that fails (the store data file no longer parses) leaves the group unstamped, and the
// next logoff exports it again though nothing changed in its session; the other group runs, and the
// failure is logged with its code.
TEST_F(CrossMachineRunTest, AFailedExportLeavesTheGroupUnstampedAndTheNextLogoffExportsItAgain) {
    Result r = Session("PC1", Set("one", "one"));
    ASSERT_EQ(r.status, 0) << r.out;
    std::ofstream(Group(kAlpha) / "Data.xml", std::ios::trunc) << kCorrupt;
    const Stamp before = LastWrite(kAlpha);

    // PC1 applied both groups and finds them up to date, so the bad file is met only by the export.
    r = Session("PC1", Set("two", "two"));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out,
                         "CCPSRegistryValueProperties::DoLogOff: Failed to write data from local profile to "
                         "CPS Store, reason: The data is invalid."))
        << r.out;
    EXPECT_TRUE(
        Contains(r.out, "CCPSSchema::DoLogoff: Errors occured during export of group <Alpha>, reason:"))
        << r.out;
    EXPECT_TRUE(LastWrite(kAlpha) == before);
    EXPECT_TRUE(Holds(Group(kBeta), "two")) << r.out;
    EXPECT_EQ(Pending(), 1) << r.out;

    r = Session("PC1", "");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Holds(Group(kAlpha), "two")) << r.out;
    EXPECT_FALSE(LastWrite(kAlpha) == before);
    // Exported, the group is done with: no mark of an export still to do is left for the next logoff.
    EXPECT_EQ(Pending(), 0) << r.out;
}

// An import that fails (the group's store data file does not parse) writes no logon time stamp;
// the other group is imported all the same, and the failure is logged with its code.
TEST_F(CrossMachineRunTest, AFailedImportWritesNoLogonTimestampAndTheOtherGroupComesIn) {
    Result r = Session("PC1", Set("one", "one") + kStampQuery);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "CPLogonTimestamp    REG_QWORD")) << r.out;
    std::ofstream(Group(kBeta) / "Data.xml", std::ios::trunc) << kCorrupt;

    r = Session("PC2", std::string(kStampQuery) + "reg query USER_KEY\\Software\\Runs /s\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(
        r.out, std::string("CCPSSchema::DoLogon: Errors occured during import of group <Beta> GUID=<") +
                   kBeta + ">, reason:"))
        << r.out;
    EXPECT_TRUE(Contains(r.out, "CPSDoLogon: DoLogon failed with: ")) << r.out;
    EXPECT_TRUE(Contains(r.out, "V    REG_SZ    one\n")) << r.out;
    EXPECT_FALSE(Contains(r.out, "CPLogonTimestamp")) << r.out;
}

// A group whose store folder was emptied after the user applied it: with the migration setting the
// logon puts the local value back into the store, without it the folder stays empty; the local
// value stays either way.
class FirstUseTest : public CrossMachineRunTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FirstUseTest, AnEmptiedGroupFolderIsRefilledOnlyWithMigration) {
    Result r = Session("PC1", Set("one"));
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(Holds(Group(kAlpha), "one")) << r.out;
    for (const auto& entry : fs::directory_iterator(Group(kAlpha))) fs::remove_all(entry.path());
    r = Script("PC1", Policy("CPMigrationFromBaseProfileToCPStore", GetParam()));
    ASSERT_EQ(r.status, 0) << r.out;

    r = Session("PC1", "reg query USER_KEY\\Software\\Runs\\Alpha\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, std::string("CCPSSchema::HandleEmptyCPSStore: The group <Alpha> GUID=<") +
                                    kAlpha + "> has been applied before."))
        << r.out;
    EXPECT_TRUE(Contains(r.out, "V    REG_SZ    one\n")) << r.out;
    EXPECT_EQ(Holds(Group(kAlpha), "one"), GetParam()) << r.out;
    EXPECT_EQ(fs::exists(Group(kAlpha) / "LastWrite.Timestamp"), GetParam()) << r.out;
    if (!GetParam()) {
        EXPECT_TRUE(fs::is_empty(Group(kAlpha))) << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Migration, FirstUseTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "On" : "Off";
                         });

// PC1's clock runs 90 minutes ahead of PC2's. A group PC2 exported after PC1 applied it must
// still come in at PC1's next logon, though PC2's clock reads earlier than the LastApply time PC1
// wrote with its own: PC2's export leaves a LastWrite time that is not the one PC1 holds.
class SkewedClockRunTest : public CrossMachineRunTest {
protected:
    std::string MachineSetup(const char* pc) override {
        return std::string(pc) == "PC1" ? "clock offset +90\n" : "";
    }
};

TEST_F(SkewedClockRunTest, AGroupExportedByAMachineBehindComesInAtTheNextLogonOfOneAhead) {
    Result r = Session("PC1", Set("one", "one"));
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(Holds(Group(kAlpha), "one")) << r.out;
    r = Session("PC2", Set("two"));
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(Holds(Group(kAlpha), "two")) << r.out;
    r = Session("PC1", "reg query USER_KEY\\Software\\Runs\\Alpha\n" + Set("", "three"));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "V    REG_SZ    two\n")) << r.out;
    EXPECT_TRUE(Holds(Group(kAlpha), "two")) << r.out;
    EXPECT_TRUE(Holds(Group(kBeta), "three")) << r.out;
}

// PC1 on the virtual clock, kept up between commands, with the mid-session write-back every 30 s.
class VirtualClockRunTest : public CrossMachineRunTest {
protected:
    bool VirtualClock(const char* pc) override { return std::string(pc) == "PC1"; }
    std::string ExtraPolicy(const char* pc) override {
        if (!WriteBack()) return CrossMachineRunTest::ExtraPolicy(pc);
        return CrossMachineRunTest::ExtraPolicy(pc) + Policy("PSMidSessionWriteBack", 1) +
               "reg set \"HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment\" "
               "KAV_TEST_MIN_MSS_INTERVAL REG_SZ 30\n";
    }
    virtual bool WriteBack() const { return true; }
    void SetUp() override {
        CrossMachineRunTest::SetUp();
        if (HasFatalFailure()) return;
        Result r = Tool("PC1", "boot");
        ASSERT_EQ(r.status, 0) << r.out;
        m_bHost = true;
        r = Script("PC1", kServiceReady);
        ASSERT_EQ(r.status, 0) << r.out;
        ASSERT_EQ(Tool("PC1", "logon " + Q("CORP\\bob") + " Secret2").status, 0);
        // Changes count from after the logon: the virtual clock stands still unless moved.
        ASSERT_EQ(Tool("PC1", "advance 2 --step 500").status, 0);
    }
    void TearDown() override {
        if (m_bHost) Advancing("PC1", "boot --stop");
        CrossMachineRunTest::TearDown();
    }
    Result Log() { return Tool("PC1", "kavservice log --since boot"); }
    bool m_bHost = false;
};

TEST_F(VirtualClockRunTest, AChangedGroupGoesToTheStoreAtTheNextWriteBack) {
    ASSERT_EQ(Script("PC1", Set("during")).status, 0);
    Result r = Advancing(
        "PC1", "kavservice wait-log " + Q("Active write-back thread completed") + " 60 --since boot", 3);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Holds(Group(kAlpha), "during")) << Log().out;
    EXPECT_FALSE(fs::exists(Group(kBeta) / "Data.xml")) << Log().out;
    ASSERT_EQ(Advancing("PC1", "logoff bob").status, 0);
}

// The same machine without the mid-session write-back. The clock moves on beside a logoff from
// whenever the logoff's command is under way, which a loaded host can put after the write-back's
// first turn: a write-back would then meet a held lock first and wait out its time-out before
// the logoff's own.
class VirtualClockLogoffTest : public VirtualClockRunTest {
protected:
    bool WriteBack() const override { return false; }
};

// Another process holds Alpha's lock through the logoff: the export waits for it in steps of the
// machine's clock, gives up after five minutes of it, and Beta is exported all the same.
TEST_F(VirtualClockLogoffTest, AGroupLockedByAnotherProcessIsSkippedAtTheTimeOutAndTheOtherGroupRuns) {
    ASSERT_EQ(Script("PC1", Set("held", "free")).status, 0);
    const std::string lock = std::string("\\\\store\\profiles$\\bob\\cps\\") + kAlpha + ".lock";
    Result r = Tool("PC1", "hold open " + Q(lock) + " --create --delete-on-close --access write");
    ASSERT_EQ(r.status, 0) << r.out;
    // Five-second steps keep the retries few; the time-out still ends within one step of 300 s.
    r = Advancing("PC1", "logoff bob", 10, 5000);
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(Tool("PC1", "hold release " + Q(lock)).status, 0);
    const std::string log = Log().out;
    const std::string logoff = LogoffPart(log);
    EXPECT_TRUE(Contains(
        logoff,
        std::string("An error occured while trying to lock the CPS store for group <") + kAlpha +
            ">. Unable to create the lock file <" + lock +
            ">, reason: The process cannot access the file because it is being used by another process."))
        << log;
    EXPECT_TRUE(Contains(logoff, "CCPSSchema::DoLogoff: The group folder <")) << log;
    EXPECT_TRUE(Holds(Group(kBeta), "free")) << log;
    EXPECT_FALSE(fs::exists(Group(kAlpha) / "Data.xml")) << log;
    // The attempts spanned the time-out on the machine's clock, from the first attempt: the clock
    // runs on beside the logoff, so only what follows that attempt is measured on any host.
    auto secondsAt = [&log](size_t at) {
        if (at == std::string::npos) return -1;
        const size_t start = log.rfind('\n', at) + 1;
        int h = 0, m = 0, s = 0;
        if (sscanf(log.c_str() + start + 11, "%d:%d:%d", &h, &m, &s) != 3) return -1;
        return h * 3600 + m * 60 + s;
    };
    auto seconds = [&](const std::string& line) {
        return secondsAt(log.find(line, log.rfind("Starting CPS postprocessing")));
    };
    const int begun = seconds("Starting CPS postprocessing");
    const int waited = seconds("The lock file <" + lock + "> is in use; trying again until the time-out.");
    const int failed = seconds("Unable to create the lock file <" + lock);
    ASSERT_GE(begun, 0) << logoff;
    ASSERT_GE(waited, begun) << logoff;
    EXPECT_GE(failed - waited, 300) << logoff;
    EXPECT_LE(failed - waited, 306) << logoff;
    // The session's record holds the logoff's cross-platform step, timed where the logoff calls
    // the engine: at least the lock's time-out and the span its lines show, at most the span of
    // the logoff's lines from the step's start.
    r = Script("PC1", Program("-Notify:AutoAdd") + "perf print \"Varnel Kav Service\"\n");
    ASSERT_EQ(r.status, 0) << r.out;
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(r.out, m, std::regex("Cross-platform settings at logoff \\(ms\\) = ([0-9]+)")))
        << r.out;
    const long ms = std::stol(m[1].str());
    EXPECT_GE(ms, 300000) << r.out;
    EXPECT_GE(ms, (failed - begun - 1) * 1000L) << r.out << logoff;
    // The step is timed from the profile folder's look-up on, before the logoff hive it exports
    // from is loaded; the clock moves on beside the logoff, so a slow stretch of that part on a
    // loaded host counts in the step as the lines before "Starting CPS postprocessing" show.
    const int stepStart = secondsAt(
        log.rfind("ProcessLogoff: Profile directory read from registry", log.rfind("Starting CPS postprocessing")));
    ASSERT_GE(stepStart, 0) << logoff;
    const int last = secondsAt(log.rfind('\n', log.size() - 2) + 1);
    ASSERT_GE(last, failed) << log;
    EXPECT_LE(ms, (last - stepStart + 1) * 1000L) << r.out << log;
}

}  // namespace
