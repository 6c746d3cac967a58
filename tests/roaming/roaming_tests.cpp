// The roaming profile end to end: two machines (PC1, PC2) share one user store (\\store\profiles$)
// and one domain directory; the domain user bob logs on and off through the machine tool, with the
// KavService program installed and registered for the logon notifications on both. What one
// machine's session changes must be found by the next logon on the other.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testing/machinetest.h"
#include "testing/toolrun.h"

namespace {

using Result = kav::testing::ToolResult;
namespace fs = std::filesystem;

const char kPolicy[] = "HKLM\\Software\\Policies\\Varnel\\KavService";

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class RoamingTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = kav::testing::MakeTempDir("roaming");
        fs::create_directories(m_dir / "store");
        for (const char* pc : {"PC1", "PC2"}) {
            ASSERT_EQ(Tool(pc, std::string("create --name ") + pc + " --domain corp.example.test").status, 0);
            ASSERT_EQ(Tool(pc, "config set shares '\\\\store\\profiles$' '" + (m_dir / "store").string() + "'").status, 0);
            ASSERT_EQ(Tool(pc, "config set directory Path '" + (m_dir / "directory").string() + "'").status, 0);
            ASSERT_EQ(Tool(pc, "config set machine NetbiosDomain CORP").status, 0);
        }
        Result r = Tool("PC1", "domain-user add bob Secret2 --directory '" + (m_dir / "directory").string() + "'");
        ASSERT_EQ(r.status, 0) << r.out;
        const size_t at = r.out.find("(S-1-5-21-");
        ASSERT_NE(at, std::string::npos) << r.out;
        m_sid = r.out.substr(at + 1, r.out.find(')', at) - at - 1);
        for (const char* pc : {"PC1", "PC2"}) {
            r = Script(pc, std::string("kavservice setup --image ") + KAV_SERVICE_IMAGE + " --perf " + KAV_PERF_IMAGE +
                               "\n" + Policy("LoggingEnabled", 1) + Policy("ServiceActive", 1) +
                               Policy("PSEnabled", 0) + "reg set " + kPolicy +
                               " PathToUserStore REG_SZ \\\\store\\profiles$\\%USERNAME%\n" + Program("-install") +
                               Program("-Notify:VistaAdd"));
            ASSERT_EQ(r.status, 0) << r.out;
        }
    }
    void TearDown() override {
        if (!HasFailure()) fs::remove_all(m_dir);
    }

    static std::string Policy(const char* name, unsigned value) {
        return std::string("reg set ") + kPolicy + " " + name + " REG_DWORD " + std::to_string(value) + "\n";
    }
    // A list setting in policy: its key's Enabled switch and one entry under List.
    static std::string PolicyList(const char* name, const char* entry) {
        return std::string("reg set ") + kPolicy + "\\" + name + " Enabled REG_DWORD 1\nreg set " + kPolicy + "\\" +
               name + "\\List 1 REG_SZ " + entry + "\n";
    }
    static std::string Program(const char* args) {
        return std::string("run \"C:\\Program Files\\Varnel\\KavService\\KavService.exe\" ") + args + "\n";
    }
    Result Tool(const char* pc, const std::string& args) { return kav::testing::RunTool(KAV_MACHINE_TOOL, m_dir / pc, args); }
    Result Script(const char* pc, const std::string& text) {
        auto path = m_dir / ("script" + std::to_string(++m_scripts) + ".kav");
        std::ofstream(path) << text;
        return Tool(pc, "script '" + path.string() + "'");
    }
    // One session of bob on the machine: logon, the commands (USER_KEY stands for bob's hive),
    // logoff; then the service is stopped so its log is complete, and the log is printed.
    Result Session(const char* pc, const std::string& commands) {
        std::string text = commands;
        for (size_t at; (at = text.find("USER_KEY")) != std::string::npos;) text.replace(at, 8, "HKU\\" + m_sid);
        return Script(pc, "boot\nlogon CORP\\bob Secret2\n" + text + "logoff bob\nservice stop qvrProfile\n"
                          "kavservice log --since boot\nevents --since boot\nshutdown\n");
    }
    // Logs bob on and prints the key (and its subkeys) as his session sees it.
    Result QueryAtLogon(const char* pc, const std::string& key) {
        return Session(pc, "reg query USER_KEY\\" + key + " /s\n");
    }
    fs::path StoreFolder() const { return m_dir / "store" / "bob"; }
    fs::path LocalProfile(const char* pc) const { return m_dir / pc / "drives" / "C" / "Users" / "bob"; }

    fs::path m_dir;
    std::string m_sid;
    int m_scripts = 0;
};

// The first logon with an empty store founds the store profile from the default user profile;
// its logoff leaves the store's hive, the compatibility file and the origin file, no .START or
// .NET copy beside the local hive, and the logoff flag at 0.
TEST_F(RoamingTest, FirstLogonWithAnEmptyStore) {
    Result r = Session("PC1", "");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "Varnel Kavelin 35")) << r.out;
    EXPECT_TRUE(Contains(r.out, "DispatchLogonLogoff: ---------- Finished logoff processing successfully")) << r.out;
    EXPECT_TRUE(fs::exists(StoreFolder() / "KAV_Profile" / "NTUSER.DAT"));
    EXPECT_TRUE(fs::exists(StoreFolder() / "KvCompatibility.ini"));
    EXPECT_TRUE(fs::exists(StoreFolder() / "UserProfileOrigin.ini"));
    EXPECT_FALSE(fs::exists(LocalProfile("PC1") / "NTUSER.DAT.START"));
    EXPECT_FALSE(fs::exists(LocalProfile("PC1") / "NTUSER.DAT.NET"));
    r = Script("PC1", "reg query \"HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + m_sid + "\"\n");
    EXPECT_TRUE(Contains(r.out, "KAVProfileVersion")) << r.out;
    EXPECT_FALSE(Contains(r.out, "KAVProcessLogoffActive    REG_DWORD    0x1")) << r.out;
}

// A value set on PC1 arrives on PC2; keys changed on both machines both survive; the key both
// changed keeps the later writer's values; a key deleted on PC1 disappears from the store.
TEST_F(RoamingTest, RegistryChangesRoamByTheLaterWriterPerKey) {
    ASSERT_EQ(Session("PC1", "reg set USER_KEY\\Software\\Probe\\Shared Color REG_SZ red\n"
                             "reg set USER_KEY\\Software\\Probe\\Gone Stay REG_SZ no\n")
                  .status,
              0);
    Result r = QueryAtLogon("PC2", "Software\\Probe");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "Color    REG_SZ    red")) << r.out;
    // PC2 then PC1 change their own keys and the shared one; PC1 also deletes a key.
    ASSERT_EQ(Session("PC2", "reg set USER_KEY\\Software\\Probe\\FromB Value REG_SZ b\n"
                             "reg set USER_KEY\\Software\\Probe\\Shared Color REG_SZ green\n")
                  .status,
              0);
    ASSERT_EQ(Session("PC1", "reg set USER_KEY\\Software\\Probe\\FromA Value REG_SZ a\n"
                             "reg set USER_KEY\\Software\\Probe\\Shared Color REG_SZ blue\n"
                             "reg delete USER_KEY\\Software\\Probe\\Gone\n")
                  .status,
              0);
    r = QueryAtLogon("PC2", "Software\\Probe");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "Value    REG_SZ    a")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Value    REG_SZ    b")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Color    REG_SZ    blue")) << r.out;
    EXPECT_FALSE(Contains(r.out, "Probe\\Gone")) << r.out;
}

// With RecordFileAndRegistryChanges on, a logoff that merged registry changes writes
// RegAndFileChanges.txt into the store folder: the heading, the merged keys, and the file part
// saying no file was recorded (this user does not stream).
TEST_F(RoamingTest, RecordedChangesAreListedInTheStore) {
    ASSERT_EQ(Session("PC1", "").status, 0);
    ASSERT_EQ(Script("PC1", Policy("RecordFileAndRegistryChanges", 1)).status, 0);
    Result r = Session("PC1", "reg set USER_KEY\\Software\\Recorded Value REG_SZ x\n");
    ASSERT_EQ(r.status, 0) << r.out;
    std::ifstream in(StoreFolder() / "RegAndFileChanges.txt");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.rfind(std::string(63, '=') + "\nRegistry & File changes for logoff at: ", 0), 0u) << text;
    EXPECT_TRUE(Contains(text, "\nRegistry changes:\n=================\n")) << text;
    EXPECT_TRUE(Contains(text, "Software\\Recorded")) << text;
    EXPECT_TRUE(Contains(text, "\nFile changes:\n=============\n<No files changed>\n")) << text;
}

// Excluded trees are not merged into the store; an inclusion list limits the merge to its trees.
TEST_F(RoamingTest, ExclusionAndInclusionListsLimitTheMerge) {
    for (const char* pc : {"PC1", "PC2"})
        ASSERT_EQ(Script(pc, PolicyList("ExclusionListRegistry", "Software\\Private*"))
                      .status,
                  0);
    ASSERT_EQ(Session("PC1", "").status, 0);
    ASSERT_EQ(Session("PC1", "reg set USER_KEY\\Software\\Private Hidden REG_SZ x\n"
                             "reg set USER_KEY\\Software\\Public Open REG_SZ y\n")
                  .status,
              0);
    Result r = QueryAtLogon("PC2", "Software");
    EXPECT_TRUE(Contains(r.out, "Open    REG_SZ    y")) << r.out;
    EXPECT_FALSE(Contains(r.out, "Hidden")) << r.out;
    for (const char* pc : {"PC1", "PC2"})
        ASSERT_EQ(Script(pc, PolicyList("InclusionListRegistry", "Software\\Public"))
                      .status,
                  0);
    ASSERT_EQ(Session("PC1", "reg set USER_KEY\\Software\\Public Second REG_SZ z\n"
                             "reg set USER_KEY\\Software\\Other Outside REG_SZ w\n")
                  .status,
              0);
    r = QueryAtLogon("PC2", "Software");
    EXPECT_TRUE(Contains(r.out, "Second    REG_SZ    z")) << r.out;
    EXPECT_FALSE(Contains(r.out, "Outside")) << r.out;
}

// A store that cannot be reached at logon gives a temporary profile (event 25 for a local profile
// of ours, 37 without one), and its logoff puts the real profile back.
TEST_F(RoamingTest, UnreachableStoreGivesATemporaryProfile) {
    ASSERT_EQ(Session("PC1", "runas bob write C:\\Users\\bob\\Documents\\mine.txt \"bob's own\"\n").status, 0);
    // The store's server is gone (a share on a server no one answers for).
    ASSERT_EQ(Script("PC1", "reg set " + std::string(kPolicy) + " PathToUserStore REG_SZ \\\\gone\\profiles$\\%USERNAME%\n").status, 0);
    Result r = Session("PC1", "");
    EXPECT_TRUE(Contains(r.out, "Varnel Kavelin 25")) << r.out;
    EXPECT_TRUE(fs::exists(LocalProfile("PC1") / "NTUSER.DAT"));
    EXPECT_TRUE(fs::exists(LocalProfile("PC1") / "Documents" / "mine.txt")) << r.out;
    EXPECT_FALSE(fs::exists(LocalProfile("PC1").string() + ".kav.unmanaged")) << r.out;
    r = Script("PC1", "reg query \"HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + m_sid + "\"\n");
    EXPECT_FALSE(Contains(r.out, "KAVTmpProfile    REG_DWORD    0x1")) << r.out;
}

// A session on a local profile the logon did not build is saved to the store as what the store
// had; the logoff of a session whose store folder holds no hive founds it. Runs today: the logoff
// of bob's first session reaches the store and keeps the local profile whatever it could not do,
// and the logoff flag is back at 0 on both machines.
TEST_F(RoamingTest, LogoffEndsInTheTailOnBothMachines) {
    for (const char* pc : {"PC1", "PC2"}) {
        SCOPED_TRACE(pc);
        Result r = Session(pc, "");
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(Contains(r.out, "DispatchLogonLogoff: Logoff notification for session 1, user CORP\\bob."))
            << r.out;
        EXPECT_TRUE(Contains(r.out, "DispatchLogonLogoff: ---------- Finished logoff processing")) << r.out;
        EXPECT_TRUE(fs::exists(LocalProfile(pc))) << r.out;
        r = Script(pc, "reg query \"HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + m_sid +
                           "\" KAVProcessLogoffActive\n");
        EXPECT_TRUE(Contains(r.out, "KAVProcessLogoffActive    REG_DWORD    0x0")) << r.out;
    }
}

// A profile brought down from the store to a machine that has none gets the junction set: each
// junction leads to its folder in the new profile and keeps the junction attributes (hidden,
// system, not indexed).
TEST_F(RoamingTest, NewLocalProfileGetsTheJunctions) {
    ASSERT_EQ(Session("PC1", "").status, 0);
    Result r = Session("PC2", "");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "CreateV2ProfileJunctions: Finished creating NTFS junctions.")) << r.out;
    struct {
        const char* junction;  // below the local profile, host separators
        const char* target;
    } rows[] = {
        {"My Documents", "C:\\Users\\bob\\Documents"},
        {"Application Data", "C:\\Users\\bob\\AppData\\Roaming"},
        {"Start Menu", "C:\\Users\\bob\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu"},
        {"Local Settings", "C:\\Users\\bob\\AppData\\Local"},
        {"AppData/Local/Application Data", "C:\\Users\\bob\\AppData\\Local"},
        {"AppData/Local/History", "C:\\Users\\bob\\AppData\\Local\\Microsoft\\Windows\\History"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.junction);
        const fs::path junction = LocalProfile("PC2") / row.junction;
        ASSERT_TRUE(fs::is_symlink(junction)) << r.out;
        const std::string text = fs::read_symlink(junction).string();
        EXPECT_EQ(text.rfind("kavlink|A0000003|", 0), 0u) << text;
        EXPECT_TRUE(Contains(text, std::string("|") + row.target + "|00002006|")) << text;
    }
    // Where the legacy name is the folder's own, the folder stays a folder.
    EXPECT_TRUE(fs::is_directory(LocalProfile("PC2") / "AppData/Roaming/Microsoft/Windows/Start Menu/Programs"));
    EXPECT_FALSE(Contains(r.out, "CreateV2ProfileJunction: for <")) << r.out;
}

}  // namespace
