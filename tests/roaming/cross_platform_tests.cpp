// Cross-platform settings through the service's own logon and logoff on one machine: a
// definitions folder holding a file and a folder item; the session's changes to them reach the
// cross-platform store at logoff, and a logon that has not applied the group brings the stored
// copies back into the profile.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "e2e_fixture.h"

namespace {

using namespace kav::e2e;

const char kGroup[] = "{6C0A5E10-0000-4000-8000-000000000001}";
const char kFileObject[] = "{6C0A5E10-0000-4000-8000-0000000000F1}";
const char kFolderObject[] = "{6C0A5E10-0000-4000-8000-0000000000F2}";
const char kProfile[] = "C:\\Users\\bob";

std::string Definitions() {
    return std::string("<?xml version=\"1.0\"?>\n<GroupDefinitions GUID=\"{6C0A5E10-0000-4000-8000-0000000000AA}\">\n"
                       "  <Group Name=\"Tool\" GUID=\"") +
           kGroup + "\">\n    <Object Name=\"Tool settings\" GUID=\"" + kFileObject +
           "\"><Platform><File><Path>Settings</Path><FileName>tool.ini</FileName></File></Platform></Object>\n"
           "    <Object Name=\"Notes\" GUID=\"" +
           kFolderObject +
           "\"><Platform><Folder><Path>\\Notes\\</Path><Recurse/></Folder></Platform></Object>\n"
           "  </Group>\n</GroupDefinitions>\n";
}

class CrossPlatformTest : public MachinesTest {
protected:
    // A test on the virtual clock adds its settings.
    virtual bool VirtualClock() { return false; }
    virtual std::string ExtraPolicy() { return ""; }

    void SetUp() override {
        MakeRoot("crossplatform");
        CreateMachine("PC1", VirtualClock());
        m_sid = AddDomainUser("bob", "Secret2");
        ASSERT_FALSE(m_sid.empty());
        fs::create_directories(Drive("PC1") / "CpsDefs");
        std::ofstream(Drive("PC1") / "CpsDefs" / "tool.xml") << Definitions();
        // Streaming keeps the session's file change list, from which the export learns what changed;
        // the migration setting lets the first export fill the empty group folder.
        InstallService("PC1", true,
                       Policy("CPEnabled", 1) + Policy("CPMigrationFromBaseProfileToCPStore", 1) + "reg set " + kPolicy + " CPSchemaPath REG_SZ C:\\CpsDefs\n" +
                           "reg set " + kPolicy + " CPPath REG_SZ \\\\store\\profiles$\\%USERNAME%\\CPS\n" +
                           ExtraPolicy());
    }
    Result Session(const std::string& commands) {
        return Script("PC1", "boot\nlogon CORP\\bob Secret2\n" + commands +
                                 "logoff bob\nservice stop qvrProfile\nkavservice log --since boot\nshutdown\n");
    }
    // The service resolves the store path, and the folder's stored name, in lower case.
    fs::path Group() const { return m_dir / "store" / "bob" / "cps" / kGroup; }
};

TEST_F(CrossPlatformTest, TheLogoffExportsAFileAndAFolderAndALaterLogonImportsThem) {
    // The first logon founds bob's profile in the store; the next one streams it.
    Result r = Session("");
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string p = kProfile;
    r = Session("runas bob mkdir " + p + "\\Settings\nrunas bob write " + p + "\\Settings\\tool.ini colour=red\n" +
                "runas bob mkdir " + p + "\\Notes\nrunas bob mkdir " + p + "\\Notes\\Old\nrunas bob write " + p +
                "\\Notes\\a.txt note a\nrunas bob write " + p + "\\Notes\\Old\\b.txt note b\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "CCPSSchema::Init: Successfully loaded and validated the group definitions file "
                                "<C:\\CpsDefs\\tool.xml>"))
        << r.out;
    EXPECT_EQ(HostFile(Group() / kFileObject / "tool.ini"), "colour=red\n") << r.out;
    EXPECT_EQ(HostFile(Group() / kFolderObject / "notes" / "a.txt"), "note a\n") << r.out;
    EXPECT_EQ(HostFile(Group() / kFolderObject / "notes" / "Old" / "b.txt"), "note b\n") << r.out;
    ASSERT_TRUE(fs::exists(Group() / "LastWrite.Timestamp")) << r.out;

    // Another machine's export, as far as this one can tell: the stored copies changed, and the
    // user's record of having applied the group is gone, so the next logon imports it.
    std::ofstream(Group() / kFileObject / "tool.ini", std::ios::trunc) << "colour=blue\n";
    std::ofstream(Group() / kFolderObject / "notes" / "a.txt", std::ios::trunc) << "note a, edited elsewhere\n";
    bool removed = false;
    for (const auto& entry : fs::recursive_directory_iterator(m_dir / "store" / "bob"))
        if (entry.is_directory() && entry.path().filename() == "KAV_CPS_Metadata") {
            fs::remove_all(entry.path());
            removed = true;
            break;
        }
    ASSERT_TRUE(removed);
    r = Session("runas bob type " + p + "\\Settings\\tool.ini\nrunas bob type " + p + "\\Notes\\a.txt\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "colour=blue")) << r.out;
    EXPECT_TRUE(Contains(r.out, "note a, edited elsewhere")) << r.out;
    EXPECT_TRUE(Contains(r.out, "successfully imported.")) << r.out;
}

// The mid-session write-back exports the changed group on its own thread, which serves no
// logon call: the settings reach the store before the session ends.
class CrossPlatformMidSessionTest : public CrossPlatformTest {
protected:
    bool VirtualClock() override { return true; }
    std::string ExtraPolicy() override {
        return Policy("PSMidSessionWriteBack", 1) +
               "reg set \"HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment\" "
               "KAV_TEST_MIN_MSS_INTERVAL REG_SZ 30\n";
    }
    void TearDown() override {
        if (m_bHost) Advancing("PC1", "boot --stop");
        CrossPlatformTest::TearDown();
    }
    bool m_bHost = false;
};

TEST_F(CrossPlatformMidSessionTest, TheWriteBackExportsAChangedFileDuringTheSession) {
    Result r = Tool("PC1", "boot");
    ASSERT_EQ(r.status, 0) << r.out;
    m_bHost = true;
    r = Script("PC1", kServiceReady);
    ASSERT_EQ(r.status, 0) << r.out;
    // The first session founds the profile in the store; the second streams it.
    ASSERT_EQ(Tool("PC1", "logon " + Q("CORP\\bob") + " Secret2").status, 0);
    ASSERT_EQ(Advancing("PC1", "logoff bob").status, 0);
    // The first session's write-back may run while its logoff moves the clock on: a new boot, so
    // that only the second session's answers the wait below.
    ASSERT_EQ(Advancing("PC1", "boot --stop").status, 0);
    ASSERT_EQ(Tool("PC1", "boot").status, 0);
    r = Script("PC1", kServiceReady);
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(Tool("PC1", "logon " + Q("CORP\\bob") + " Secret2").status, 0);
    // Changes count from after the logon: the virtual clock stands still unless moved.
    ASSERT_EQ(Tool("PC1", "advance 2 --step 500").status, 0);
    const std::string p = kProfile;
    ASSERT_EQ(Tool("PC1", "runas bob mkdir " + Q(p + "\\Settings")).status, 0);
    ASSERT_EQ(Tool("PC1", "runas bob write " + Q(p + "\\Settings\\tool.ini") + " colour=green").status, 0);
    r = Advancing("PC1", "kavservice wait-log " + Q("Active write-back thread completed") + " 60 --since boot", 3);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(HostFile(Group() / kFileObject / "tool.ini"), "colour=green\n")
        << Tool("PC1", "kavservice log --since boot").out;
    ASSERT_EQ(Advancing("PC1", "logoff bob").status, 0);
}

}  // namespace
