// The roaming profile end to end: two machines (PC1, PC2) share one user store (\\store\profiles$)
// and one domain directory; the domain user bob logs on and off through the machine tool, with the
// KavService program installed and registered for the logon notifications on both. What one
// machine's session changes must be found by the next logon on the other.
#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_fixture.h"

namespace {

using namespace kav::e2e;

class RoamingTest : public MachinesTest {
protected:
    void SetUp() override {
        MakeRoot("roaming");
        for (const char* pc : {"PC1", "PC2"}) CreateMachine(pc);
        m_sid = AddDomainUser("bob", "Secret2");
        ASSERT_FALSE(m_sid.empty());
        for (const char* pc : {"PC1", "PC2"}) InstallService(pc);
    }

    // Windows' roaming profiles under C:\Roaming, migrated into the store at a first logon.
    static std::string MigrateFromRoamingFolder() {
        return "reg set HKLM\\SOFTWARE\\Policies\\Microsoft\\Windows\\System MachineProfilePath REG_SZ "
               "C:\\Roaming\\%username%\n" +
               Policy("MigrateWindowsProfilesToUserStore", 1);
    }
    // One session of bob on the machine: logon, the commands (USER_KEY stands for bob's hive),
    // logoff; then the service is stopped so its log is complete, and the log is printed.
    Result Session(const char* pc, const std::string& commands) {
        return Script(pc, "boot\nlogon CORP\\bob Secret2\n" + commands + "logoff bob\nservice stop qvrProfile\n"
                          "kavservice log --since boot\nevents --since boot\nshutdown\n");
    }
    // Logs bob on and prints the key (and its subkeys) as his session sees it.
    Result QueryAtLogon(const char* pc, const std::string& key) {
        return Session(pc, "reg query USER_KEY\\" + key + " /s\n");
    }
    fs::path StoreFolder() const { return m_dir / "store" / "bob"; }
    std::string ProfileListEntry() const {
        return "\"HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + m_sid + "\"";
    }
    // A host copy that keeps the Windows metadata (security, times) the machine keeps beside a file.
    static void CopyWithMetadata(const fs::path& from, const fs::path& to) {
        ASSERT_TRUE(fs::copy_file(from, to, fs::copy_options::overwrite_existing)) << from;
        for (const char* name : {"user.kav.sd", "user.kav.meta"}) {
            const ssize_t n = getxattr(from.c_str(), name, nullptr, 0);
            if (n <= 0) continue;
            std::vector<char> value(static_cast<size_t>(n));
            ASSERT_EQ(getxattr(from.c_str(), name, value.data(), value.size()), n);
            ASSERT_EQ(setxattr(to.c_str(), name, value.data(), value.size(), 0), 0);
        }
    }
    // A new profile folder on the machine's C: drive holding a copy of the default user's hive,
    // made on the host: it gets what the drive's root gives, so every user may read it.
    void DefaultHiveCopy(const char* pc, const fs::path& to) {
        const fs::path from = Drive(pc) / "Users" / "Default" / "NTUSER.DAT";
        ASSERT_TRUE(fs::exists(from)) << from;
        fs::create_directories(to);
        fs::copy_file(from, to / "NTUSER.DAT");
    }
    fs::path LocalProfile(const char* pc) const { return m_dir / pc / "drives" / "C" / "Users" / "bob"; }
    // The `security show` listings in a tool's output, each from its "owner" line to the next.
    static std::vector<std::string> Listings(const std::string& out) {
        std::vector<std::string> listings;
        for (size_t at = out.find("owner "); at != std::string::npos;) {
            const size_t next = out.find("\nowner ", at);
            listings.push_back(out.substr(at, next == std::string::npos ? std::string::npos : next + 1 - at));
            at = next == std::string::npos ? next : next + 1;
        }
        return listings;
    }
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
    EXPECT_FALSE(Contains(text, "FolderRedirection")) << text;
    EXPECT_TRUE(Contains(text, "\nFile changes:\n=============\n<No files changed>\n")) << text;
}

// The list holds the session's own changes only: not the service's writes at logon (the
// folder-redirection record, new at the first logon and written again at each), nor the hive's
// top key, whose time moves at every logon while nothing in it changes. A first session that
// changed files only says so under the registry heading; a session that changed nothing writes
// no list.
TEST_F(RoamingTest, RecordedChangesAreOnlyTheSessions) {
    ASSERT_EQ(Script("PC1", Policy("RecordFileAndRegistryChanges", 1)).status, 0);
    const fs::path list = StoreFolder() / "RegAndFileChanges.txt";
    auto session = [&](const std::string& commands) {
        fs::remove(list);
        Result r = Script("PC1", "boot\nlogon CORP\\bob Secret2\n" + commands + "logoff bob\nshutdown\n");
        EXPECT_EQ(r.status, 0) << r.out;
        return HostFile(list);
    };
    std::string text = session("runas bob write C:\\Users\\bob\\Documents\\mine.txt \"bob's own\"\n");
    EXPECT_TRUE(Contains(text, "\nRegistry changes:\n=================\n<No registry changes>\n\nFile changes:"))
        << text;
    EXPECT_TRUE(Contains(text, "File created/updated: 'Documents\\mine.txt'")) << text;
    text = session("");
    EXPECT_EQ(text, "<none>") << text;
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

// A temporary profile's revert meets a move that fails: when the real profile cannot be moved
// back the temporary one returns to its place, and when the temporary one cannot be moved out of
// the way nothing moves; either way the real profile waits intact under its aside name, still
// flagged for revert, and the next revert brings it home.
TEST_F(RoamingTest, TemporaryProfileRevertNeverLosesTheRealProfile) {
    ASSERT_EQ(Session("PC1", "runas bob write C:\\Users\\bob\\Documents\\mine.txt \"bob's own\"\n").status, 0);
    const fs::path aside = LocalProfile("PC1").string() + ".kav.unmanaged";
    const struct {
        const char* name;
        const char* fault;  // armed once bob is logged on
    } kCases[] = {
        {"the real profile cannot be moved back", "fault fail rename C:\\Users\\bob EACCES --times 1\n"},
        {"the temporary profile cannot be moved aside",
         "fault fail rename C:\\Users\\bob.kav.temporary EACCES --times 1\n"},
    };
    ASSERT_EQ(Script("PC1", "reg set " + std::string(kPolicy) +
                                " PathToUserStore REG_SZ \\\\gone\\profiles$\\%USERNAME%\n")
                  .status,
              0);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Result r = Session("PC1", std::string(c.fault) + "runas bob write C:\\Users\\bob\\Documents\\temp.txt t\n");
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(Contains(r.out, "fault armed: rename")) << r.out;
        EXPECT_EQ(HostFile(aside / "Documents" / "mine.txt"), "bob's own\n") << r.out;
        EXPECT_TRUE(fs::exists(aside / "NTUSER.DAT"));
        EXPECT_TRUE(fs::exists(LocalProfile("PC1") / "Documents" / "temp.txt")) << "the temporary profile went";
        EXPECT_FALSE(fs::exists(LocalProfile("PC1").string() + ".kav.temporary"));
        EXPECT_FALSE(Contains(r.out, "GetSessionKey failed")) << r.out;
        r = Script("PC1", "reg query " + ProfileListEntry() + " KAVTmpProfile\n");
        EXPECT_TRUE(Contains(r.out, "KAVTmpProfile    REG_DWORD    0x1")) << r.out;
    }
    // With the disk behaving, the next revert finishes the job.
    Result r = Session("PC1", "");
    EXPECT_EQ(HostFile(LocalProfile("PC1") / "Documents" / "mine.txt"), "bob's own\n") << r.out;
    EXPECT_FALSE(fs::exists(aside)) << r.out;
    EXPECT_FALSE(fs::exists(LocalProfile("PC1") / "Documents" / "temp.txt")) << r.out;
    r = Script("PC1", "reg query " + ProfileListEntry() + "\n");
    EXPECT_FALSE(Contains(r.out, "KAVTmpProfile    REG_DWORD    0x1")) << r.out;
}

// A stored profile that used a feature this version does not know gives a temporary profile
// (event 8); the temporary session changes nothing in the store, and its logoff puts the real
// local profile back as it was.
TEST_F(RoamingTest, IncompatibleStoreFeatureGivesATemporaryProfile) {
    ASSERT_EQ(Session("PC1",
                      "reg set USER_KEY\\Software\\Probe Kept REG_SZ real\n"
                      "runas bob write C:\\Users\\bob\\Documents\\mine.txt \"bob's own\"\n")
                  .status,
              0);
    // A later version noted a feature of its own among the features the profile used.
    std::string compatibility = HostFile(StoreFolder() / "KvCompatibility.ini");
    const size_t at = compatibility.find("[FeaturesUsed]\r\n");
    ASSERT_NE(at, std::string::npos) << compatibility;
    compatibility.insert(at + 16, "FeatureOfALaterVersion=\r\n");
    std::ofstream(StoreFolder() / "KvCompatibility.ini", std::ios::binary | std::ios::trunc) << compatibility;
    const std::string storeHive = HostFile(StoreFolder() / "KAV_Profile" / "NTUSER.DAT");
    Result r = Session("PC1", "reg set USER_KEY\\Software\\Probe Temporary REG_SZ lost\n");
    EXPECT_TRUE(
        Contains(r.out, "ProcessLogon: Incompatible features detected, switching to temporary profile"))
        << r.out;
    EXPECT_TRUE(Contains(r.out, "Varnel Kavelin 8")) << r.out;
    EXPECT_TRUE(HostFile(StoreFolder() / "KAV_Profile" / "NTUSER.DAT") == storeHive)
        << "the store's hive changed";
    EXPECT_EQ(HostFile(LocalProfile("PC1") / "Documents" / "mine.txt"), "bob's own\n");
    EXPECT_FALSE(fs::exists(LocalProfile("PC1").string() + ".kav.unmanaged")) << r.out;
    r = Script("PC1", "reg query \"HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" +
                          m_sid + "\"\n");
    EXPECT_FALSE(Contains(r.out, "KAVTmpProfile    REG_DWORD    0x1")) << r.out;
    EXPECT_TRUE(Contains(r.out, "KAVProfileVersion")) << r.out;
    // The real profile's hive came back unchanged: its value, not the temporary session's.
    compatibility.erase(at + 16, std::string("FeatureOfALaterVersion=\r\n").size());
    std::ofstream(StoreFolder() / "KvCompatibility.ini", std::ios::binary | std::ios::trunc) << compatibility;
    r = QueryAtLogon("PC1", "Software\\Probe");
    EXPECT_TRUE(Contains(r.out, "Kept    REG_SZ    real")) << r.out;
    EXPECT_FALSE(Contains(r.out, "Temporary")) << r.out;
}

// A local profile the service did not make, while the store holds bob's: the default conflict
// setting refuses it (the session runs on it, nothing is saved, nothing is renamed); the backup
// setting renames it to ".kav.backup" and brings the stored profile down in its place (its
// registry value is there, the foreign profile's file is not).
TEST_F(RoamingTest, ForeignLocalProfileIsRefusedOrBackedUp) {
    ASSERT_EQ(Session("PC2", "reg set USER_KEY\\Software\\Probe Stored REG_SZ yes\n").status, 0);
    ASSERT_EQ(Script("PC1", Policy("ServiceActive", 0)).status, 0);
    ASSERT_EQ(Session("PC1", "runas bob write C:\\Users\\bob\\Documents\\foreign.txt foreign\n").status, 0);
    ASSERT_EQ(Script("PC1", Policy("ServiceActive", 1)).status, 0);
    const std::string storeHive = HostFile(StoreFolder() / "KAV_Profile" / "NTUSER.DAT");

    Result r = QueryAtLogon("PC1", "Software");
    EXPECT_TRUE(Contains(r.out, "SetupLocalProfile: The local profile is not a KAV profile")) << r.out;
    EXPECT_FALSE(Contains(r.out, "Stored    REG_SZ    yes")) << r.out;
    EXPECT_EQ(HostFile(LocalProfile("PC1") / "Documents" / "foreign.txt"), "foreign\n");
    EXPECT_FALSE(fs::exists(LocalProfile("PC1").string() + ".kav.backup"));
    EXPECT_TRUE(HostFile(StoreFolder() / "KAV_Profile" / "NTUSER.DAT") == storeHive)
        << "the store's hive changed";

    ASSERT_EQ(Script("PC1", Policy("LocalProfileConflictHandling", 3)).status, 0);
    r = QueryAtLogon("PC1", "Software\\Probe");
    EXPECT_TRUE(Contains(r.out, "Stored    REG_SZ    yes")) << r.out;
    EXPECT_EQ(HostFile(fs::path(LocalProfile("PC1").string() + ".kav.backup") / "Documents" / "foreign.txt"),
              "foreign\n");
    EXPECT_FALSE(fs::exists(LocalProfile("PC1") / "Documents" / "foreign.txt"));
}

// With offline support, a store that cannot be reached gives an offline session on the local
// profile; what it changes in the registry reaches the store by the next online session, also
// when another machine wrote the store's hive meanwhile (the newer stored hive must not replace
// the local one with its offline changes). With the registry write-back setting the offline
// changes are merged at that logon already, and the session sees the other machine's keys.
struct OfflineCase {
    const char* name;
    unsigned writeBackReg;  // PSMidSessionWriteBackReg
    bool mergedAtLogon;
};

class OfflineRoamingTest : public RoamingTest, public ::testing::WithParamInterface<OfflineCase> {};

TEST_P(OfflineRoamingTest, OfflineRegistryChangesReachTheStore) {
    const OfflineCase& c = GetParam();
    ASSERT_EQ(Script("PC1", Policy("OfflineSupport", 1) + Policy("PSMidSessionWriteBackReg", c.writeBackReg))
                  .status,
              0);
    ASSERT_EQ(Session("PC1", "reg set USER_KEY\\Software\\Probe Before REG_SZ online\n").status, 0);
    ASSERT_EQ(Script("PC1", "reg set " + std::string(kPolicy) +
                                " PathToUserStore REG_SZ \\\\gone\\profiles$\\%USERNAME%\n")
                  .status,
              0);
    Result r = Session("PC1", "reg set USER_KEY\\Software\\Probe\\Offline Made REG_SZ offline\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "Saving changes locally.")) << r.out;
    EXPECT_FALSE(Contains(r.out, "Varnel Kavelin 25")) << r.out;
    // Another machine writes the store's hive while PC1 is offline.
    ASSERT_EQ(Session("PC2", "reg set USER_KEY\\Software\\Probe\\FromB Value REG_SZ b\n").status, 0);

    ASSERT_EQ(Script("PC1", "reg set " + std::string(kPolicy) +
                                " PathToUserStore REG_SZ \\\\store\\profiles$\\%USERNAME%\n")
                  .status,
              0);
    r = QueryAtLogon("PC1", "Software\\Probe");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "Made    REG_SZ    offline")) << r.out;
    EXPECT_EQ(Contains(r.out, "Value    REG_SZ    b"), c.mergedAtLogon) << r.out;
    EXPECT_TRUE(Contains(r.out, "DispatchLogonLogoff: ---------- Finished logoff processing successfully"))
        << r.out;

    r = QueryAtLogon("PC2", "Software\\Probe");
    EXPECT_TRUE(Contains(r.out, "Made    REG_SZ    offline")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Value    REG_SZ    b")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Before    REG_SZ    online")) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Settings, OfflineRoamingTest,
                         ::testing::Values(OfflineCase{"MergedAtTheNextOnlineLogoff", 0, false},
                                           OfflineCase{"MergedAtTheNextOnlineLogon", 1, true}),
                         [](const ::testing::TestParamInfo<OfflineCase>& info) {
                             return std::string(info.param.name);
                         });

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

// Another program holds bob's hive from the moment the profile service has unloaded it: the
// logoff tries 11 times to open it and its merge 10 times to load it, then ends with errors; the
// store's hive is unchanged, the local profile keeps the session's hive, and the flag is back at
// 0. Once the program lets go, the next session's logoff saves again.
TEST_F(RoamingTest, HiveHeldByAnotherProgramAtLogoff) {
    ASSERT_EQ(Session("PC1", "").status, 0);
    const std::string storeHive = HostFile(StoreFolder() / "KAV_Profile" / "NTUSER.DAT");
    Result r = Script("PC1", "boot\nlogon CORP\\bob Secret2\nreg set HKU\\" + m_sid +
                                 "\\Software\\Probe Held REG_SZ unsaved\n"
                                 "hold at-logoff bob C:\\Users\\bob\\NTUSER.DAT\nlogoff bob\n"
                                 "hold release C:\\Users\\bob\\NTUSER.DAT\nservice stop qvrProfile\n"
                                 "kavservice log --since boot\nshutdown\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "C:\\Users\\bob\\NTUSER.DAT released")) << r.out;
    auto count = [&](const std::string& line) {
        int n = 0;
        for (size_t at = 0; (at = r.out.find(line, at)) != std::string::npos; at += line.size()) ++n;
        return n;
    };
    EXPECT_EQ(count("ProcessLogoff: Failed to open registry file NTUSER.DAT for cross-platform processing "
                    "during logoff. Error 0x20:"),
              11)
        << r.out;
    EXPECT_EQ(count("ProcessRegistryLogoff: Failed to load logoff hive, sleeping..."), 10) << r.out;
    EXPECT_TRUE(Contains(r.out, "ProcessRegistryLogoff: The user's registry hive cannot be loaded.")) << r.out;
    EXPECT_TRUE(Contains(r.out, "DispatchLogonLogoff: ---------- Finished logoff processing with errors")) << r.out;
    EXPECT_TRUE(HostFile(StoreFolder() / "KAV_Profile" / "NTUSER.DAT") == storeHive) << "the store's hive changed";
    EXPECT_TRUE(Contains(HostFile(LocalProfile("PC1") / "NTUSER.DAT"), std::string("u\0n\0s\0a\0v\0e\0d\0", 14)))
        << "the local hive lost the session's value";
    r = Script("PC1", "reg query " + ProfileListEntry() + " KAVProcessLogoffActive\n");
    EXPECT_TRUE(Contains(r.out, "KAVProcessLogoffActive    REG_DWORD    0x0")) << r.out;
    r = Session("PC1", "reg set USER_KEY\\Software\\Probe After REG_SZ saved\n");
    EXPECT_TRUE(Contains(r.out, "DispatchLogonLogoff: ---------- Finished logoff processing successfully")) << r.out;
    EXPECT_TRUE(HostFile(StoreFolder() / "KAV_Profile" / "NTUSER.DAT") != storeHive);
}

// A template on a share an administrator made readable to every signed-in user, whose hive holds
// recently-used lists and excluded keys: the new profile's hive has them removed and keeps the
// rest, the template keeps them, and the store profile founded from it says so. The hive the
// service made is the user's: owned by Administrators, its root granting SYSTEM, Administrators,
// the user and the app packages everything and restricted code reading, not inheriting from the
// template; the keys below keep only what they inherit, and the policies key lets the user read.
TEST_F(RoamingTest, TemplateHiveArrivesWithoutRecentLists) {
    fs::create_directories(m_dir / "templates");
    ASSERT_EQ(
        Tool("PC1", "config set shares '\\\\store\\templates$' '" + (m_dir / "templates").string() + "'").status,
        0);
    DefaultHiveCopy("PC1", m_dir / "templates" / "Base");
    const std::string kExplorer = "HKU\\Tmpl\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer";
    const std::string kTemplate = "\\\\store\\templates$\\Base";
    Result r = Script("PC1",
                      "security grant " + kTemplate + " S-1-5-11 0x1200a9 --inherit\n"
                      "reg load HKU\\Tmpl " + kTemplate + "\\NTUSER.DAT\n"
                      "reg set " +
                          kExplorer +
                          "\\RecentDocs Item REG_SZ secret-plans.doc\n"
                          "reg set " +
                          kExplorer +
                          "\\RunMRU a REG_SZ \\\\fileserver\\private\n"
                          "reg set HKU\\Tmpl\\Software\\WinRAR\\ArcHistory 0 REG_SZ payroll.rar\n"
                          "reg set HKU\\Tmpl\\Software\\Vendor\\CacheA Item REG_SZ stale-entry\n"
                          "reg set HKU\\Tmpl\\Software\\Corp\\Settings Color REG_SZ blue\n"
                          "reg unload HKU\\Tmpl\n" +
                          "reg set " + kPolicy + " TemplateProfilePath REG_SZ " + kTemplate + "\n" +
                          PolicyList("ExclusionListRegistry", "Software\\Vendor\\Cache*"));
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string kStoreHive = "\\\\store\\profiles$\\bob\\KAV_Profile\\NTUSER.DAT";
    r = Session("PC1", "reg query USER_KEY\\Software /s\n"
                       "reg load HKU\\Made " + kStoreHive + "\n"
                       "security show HKU\\Made\n"
                       "security show HKU\\Made\\Software\\Corp\\Settings\n"
                       "security show HKU\\Made\\Software\\Policies\n"
                       "reg unload HKU\\Made\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "CreateLocalProfileFromTemplate: Successfully created a local profile from a template."))
        << r.out;
    EXPECT_TRUE(Contains(r.out, "Color    REG_SZ    blue")) << r.out;
    for (const char* trace : {"secret-plans.doc", "fileserver", "payroll.rar", "stale-entry", "CacheA"})
        EXPECT_FALSE(Contains(r.out, trace)) << trace << "\n" << r.out;
    EXPECT_TRUE(Contains(r.out, "Varnel Kavelin 35")) << r.out;
    EXPECT_TRUE(fs::exists(StoreFolder() / "KAV_Profile" / "NTUSER.DAT"));
    // The three listings, in order: the root, a key below it, the policies key.
    const std::vector<std::string> acl = Listings(r.out);
    ASSERT_EQ(acl.size(), 3u) << r.out;
    const std::string &rootAcl = acl[0], &belowAcl = acl[1], &policiesAcl = acl[2];
    EXPECT_EQ(rootAcl.rfind("owner S-1-5-32-544\n", 0), 0u) << rootAcl;
    EXPECT_TRUE(Contains(rootAcl, "dacl protected\n")) << rootAcl;
    for (const std::string& sid : {std::string("S-1-5-18"), std::string("S-1-5-32-544"), m_sid, std::string("S-1-15-2-1")})
        EXPECT_TRUE(Contains(rootAcl, "allow " + sid + " 0x10000000 CI\n")) << sid << "\n" << rootAcl;
    EXPECT_TRUE(Contains(rootAcl, "allow S-1-5-12 0x80000000 CI\n")) << rootAcl;
    EXPECT_FALSE(Contains(rootAcl, "S-1-5-11")) << rootAcl;  // nothing of the template's share
    EXPECT_EQ(belowAcl.rfind("owner S-1-5-32-544\n", 0), 0u) << belowAcl;
    EXPECT_FALSE(Contains(belowAcl, "dacl protected")) << belowAcl;
    EXPECT_TRUE(Contains(belowAcl, "allow " + m_sid + " ")) << belowAcl;
    std::istringstream entries(belowAcl);
    for (std::string line; std::getline(entries, line);) {
        if (line.rfind("allow ", 0) == 0 || line.rfind("deny ", 0) == 0) {
            EXPECT_EQ(line.substr(line.size() - 2), "ID") << "an entry of its own: " << line;
        }
    }
    EXPECT_TRUE(Contains(policiesAcl, "dacl protected\n")) << policiesAcl;
    EXPECT_TRUE(Contains(policiesAcl, "allow " + m_sid + " 0x80000000 OICI\n")) << policiesAcl;
    r = Script("PC1", "reg load HKU\\Tmpl " + kTemplate + "\\NTUSER.DAT\nreg query " + kExplorer +
                          "\\RecentDocs\nreg unload HKU\\Tmpl\n");
    EXPECT_TRUE(Contains(r.out, "secret-plans.doc")) << r.out;
}

// An ordinary first logon from a template, LastKnownGoodRegistry off, whose session makes a folder
// and a file with names ending in a dot or a blank, logs no failure: a new user's store has no last
// good hive copy to find, the template path is resolved as the user (who is in the directory), and
// the names that reach the store reach it without a copy error.
TEST_F(RoamingTest, TemplateFirstLogonOfAUserLogsNoFailure) {
    ASSERT_EQ(Script("PC1", "reg set " + std::string(kPolicy) + " TemplateProfilePath REG_SZ C:\\Users\\Default\n")
                  .status,
              0);
    Result r = Session("PC1",
                       "runas bob mkdir \\\\?\\C:\\Users\\bob\\Desktop\\dir.\n"
                       "runas bob write \\\\?\\C:\\Users\\bob\\Desktop\\dir.\\inner.txt inner\n"
                       "runas bob write \"\\\\?\\C:\\Users\\bob\\Desktop\\odd. \" odd\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "Expanded Template Path To: c:\\users\\default")) << r.out;
    // The missing copy is still told, as information.
    const size_t at = r.out.find("There is no NTUSER.DAT.LASTGOODLOAD in the path");
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_TRUE(Contains(r.out.substr(r.out.rfind('\n', at)), ";INFORMATION;")) << r.out;
    EXPECT_EQ(Count(r.out, ";ERROR;"), 0u) << r.out;
    EXPECT_EQ(HostFile(StoreFolder() / "KAV_Profile" / "Desktop" / "dir." / "inner.txt"), "inner\n");
    EXPECT_EQ(HostFile(StoreFolder() / "KAV_Profile" / "Desktop" / "odd. "), "odd\n");
}

// A template folder without a hive is reported (event 29, its path and reason) and the user gets
// the default profile.
TEST_F(RoamingTest, TemplateWithoutHiveGivesTheDefaultProfile) {
    fs::create_directories(Drive("PC1") / "Templates" / "Empty");
    ASSERT_EQ(Script("PC1",
                     "reg set " + std::string(kPolicy) + " TemplateProfilePath REG_SZ C:\\Templates\\Empty\n")
                  .status,
              0);
    Result r = Session("PC1", "");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "Varnel Kavelin 29")) << r.out;
    // The configured path reaches the check expanded, which lower-cases it.
    EXPECT_TRUE(Contains(r.out, "Template profile <c:\\templates\\empty> can not be validated. Error: 2"))
        << r.out;
    EXPECT_TRUE(Contains(r.out, "Varnel Kavelin 29: \"c:\\templates\\empty\" \"2\" \"CORP\" \"bob\""))
        << r.out;
    EXPECT_TRUE(Contains(r.out, "Varnel Kavelin 35")) << r.out;
    EXPECT_TRUE(fs::exists(LocalProfile("PC1") / "NTUSER.DAT"));
    EXPECT_TRUE(fs::exists(StoreFolder() / "KAV_Profile" / "NTUSER.DAT"));
}

// A local profile Windows made before the service managed bob founds his store profile: his
// document reaches the store, event 33 and the origin file name the local folder.
TEST_F(RoamingTest, LocalProfileIsMigratedIntoAnEmptyStore) {
    ASSERT_EQ(Script("PC1", Policy("ServiceActive", 0)).status, 0);
    ASSERT_EQ(
        Session("PC1", "runas bob write C:\\Users\\bob\\Documents\\before.txt \"from Windows\"\n").status, 0);
    ASSERT_FALSE(fs::exists(StoreFolder() / "KAV_Profile"));
    ASSERT_EQ(
        Script("PC1", Policy("ServiceActive", 1) + Policy("MigrateWindowsProfilesToUserStore", 1)).status, 0);
    Result r = Session("PC1", "");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "Varnel Kavelin 33")) << r.out;
    EXPECT_TRUE(fs::exists(StoreFolder() / "KAV_Profile" / "NTUSER.DAT"));
    EXPECT_TRUE(fs::exists(StoreFolder() / "KAV_Profile" / "Documents" / "before.txt")) << r.out;
    EXPECT_FALSE(fs::exists(StoreFolder() / "KAV_Profile" / "NTUSER.DAT.kav.MigrationInProgress"));
    std::ifstream in(StoreFolder() / "UserProfileOrigin.ini", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), text;
    for (size_t i = 0; i < raw.size(); i += 2) text += raw[i];  // UTF-16 of ASCII text
    EXPECT_TRUE(Contains(text, "OPLocal=C:\\Users\\bob")) << text;
    EXPECT_TRUE(Contains(text, "Conflict Flags=4\r\n")) << text;  // a local profile existed
    // The document comes to the other machine from the store.
    r = Session("PC2", "runas bob type C:\\Users\\bob\\Documents\\before.txt\n");
    EXPECT_TRUE(Contains(r.out, "from Windows")) << r.out;
}

// A migration that cannot copy everything (the store's disk fills up while bob's documents are
// copied) founds nothing: the store is as it was before the logon, the local profile keeps every
// file, and the next logon, with the disk back, migrates from the start (event 33).
TEST_F(RoamingTest, FailedMigrationLeavesTheStoreAsItWas) {
    ASSERT_EQ(Script("PC1", Policy("ServiceActive", 0)).status, 0);
    ASSERT_EQ(
        Session("PC1", "runas bob write C:\\Users\\bob\\Documents\\before.txt \"from Windows\"\n").status, 0);
    ASSERT_EQ(
        Script("PC1", Policy("ServiceActive", 1) + Policy("MigrateWindowsProfilesToUserStore", 1)).status, 0);
    // An administrator made bob's store folder and left a note in it.
    fs::create_directories(StoreFolder());
    std::ofstream(StoreFolder() / "note.txt") << "the administrator's";
    ASSERT_EQ(Script("PC1", "security grant \\\\store\\profiles$\\bob " + m_sid + " 0x1f01ff --inherit\n").status, 0);
    auto listing = [&] {
        std::string text;
        for (const auto& e : fs::recursive_directory_iterator(m_dir / "store"))
            text += e.path().lexically_relative(m_dir / "store").string() + "\n";
        return text;
    };
    const std::string before = listing();

    const std::string documents = "\\\\store\\profiles$\\bob\\KAV_Profile\\Documents\\*";
    Result r = Script("PC1", "boot\nfault fail write " + documents + " ENOSPC\nfault fail copydata " + documents +
                                 " ENOSPC\nlogon CORP\\bob Secret2\nfault clear\nservice stop qvrProfile\n"
                                 "kavservice log --since boot\nevents --since boot\nshutdown\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "MigrateLocalProfileToUserStore: Migrating a local profile was not successful. "
                                "Finished deleting the user store."))
        << r.out;
    EXPECT_FALSE(Contains(r.out, "Varnel Kavelin 33")) << r.out;
    EXPECT_EQ(listing(), before) << r.out;
    EXPECT_EQ(HostFile(StoreFolder() / "note.txt"), "the administrator's");
    EXPECT_EQ(HostFile(LocalProfile("PC1") / "Documents" / "before.txt"), "from Windows\n");
    EXPECT_TRUE(fs::exists(LocalProfile("PC1") / "NTUSER.DAT"));

    r = Session("PC1", "");
    EXPECT_TRUE(Contains(r.out, "Varnel Kavelin 33")) << r.out;
    EXPECT_EQ(HostFile(StoreFolder() / "KAV_Profile" / "Documents" / "before.txt"), "from Windows\n") << r.out;
}

// A Windows roaming profile named by machine policy is imported and founds the store profile:
// event 34, the origin file names it, and its hive's values are bob's.
TEST_F(RoamingTest, RoamingProfileIsMigratedIntoAnEmptyStore) {
    const fs::path roaming = Drive("PC1") / "Roaming" / "bob.V6";
    DefaultHiveCopy("PC1", roaming);
    fs::create_directories(roaming / "Documents");
    std::ofstream(roaming / "Documents" / "roamed.txt") << "from the roaming profile";
    Result r =
        Script("PC1",
               "reg load HKU\\Roam C:\\Roaming\\bob.V6\\NTUSER.DAT\n"
               "reg set HKU\\Roam\\Software\\Roamed Color REG_SZ green\n"
               "reg unload HKU\\Roam\n" +
                   MigrateFromRoamingFolder());
    ASSERT_EQ(r.status, 0) << r.out;
    r = Session("PC1", "reg query USER_KEY\\Software\\Roamed\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "Color    REG_SZ    green")) << r.out;
    // The placeholder in lower case is replaced; the rest keeps its case and gets the version.
    EXPECT_TRUE(Contains(r.out, "QueryRoamingProfile: Determined the sResult roaming profile path: "
                                "<C:\\Roaming\\bob>"))
        << r.out;
    EXPECT_TRUE(Contains(r.out, "QueryRoamingProfile: Version of the profile success: .V6")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Varnel Kavelin 34: \"C:\\Roaming\\bob.V6\"")) << r.out;
    EXPECT_TRUE(fs::exists(StoreFolder() / "KAV_Profile" / "Documents" / "roamed.txt")) << r.out;
    EXPECT_TRUE(fs::exists(LocalProfile("PC1") / "Documents" / "roamed.txt")) << r.out;
    std::ifstream in(StoreFolder() / "UserProfileOrigin.ini", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), text;
    for (size_t i = 0; i < raw.size(); i += 2) text += raw[i];
    EXPECT_TRUE(Contains(text, "OPRoaming=C:\\Roaming\\bob.V6")) << text;
    EXPECT_TRUE(Contains(text, "Conflict Flags=8\r\n")) << text;  // a roaming profile was found
}

// The store's last-known-good hive is older than its hive: a logon takes the hive while it is
// A profile founded from a Windows roaming profile is bob's own: its hive was the roaming copy's,
// which no logon step gave bob. The first logon saves the folder-redirection record as bob, so the
// store's hive holds it and the next logon (on the other machine) reads it from there; bob's own
// programs create keys under Software in both sessions.
TEST_F(RoamingTest, HiveFromARoamingProfileIsTheUsers) {
    const fs::path roaming = Drive("PC1") / "Roaming" / "bob.V6";
    DefaultHiveCopy("PC1", roaming);
    Result r = Script("PC1", MigrateFromRoamingFolder());
    ASSERT_EQ(r.status, 0) << r.out;
    r = Session("PC1", "runas bob reg set USER_KEY\\Software\\Own First REG_SZ mine\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "Varnel Kavelin 34")) << r.out;
    EXPECT_FALSE(Contains(r.out, "SaveFolderRedirectionSettings: Setting folder redirection settings at")) << r.out;
    r = Script("PC2", "reg load HKU\\Check \\\\store\\profiles$\\bob\\KAV_Profile\\NTUSER.DAT\n"
                      "reg query HKU\\Check\\Software\\Varnel\\KavService\\FolderRedirection\\Settings\n"
                      "reg unload HKU\\Check\n");
    EXPECT_TRUE(Contains(r.out, "KAV Excluded Directories    REG_MULTI_SZ")) << r.out;
    r = Session("PC2", "runas bob reg set USER_KEY\\Software\\Own Second REG_SZ mine\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(Contains(r.out, "SaveFolderRedirectionSettings: Setting folder redirection settings at")) << r.out;
    r = QueryAtLogon("PC1", "Software\\Own");
    EXPECT_TRUE(Contains(r.out, "First    REG_SZ    mine")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Second    REG_SZ    mine")) << r.out;
}

// there, and the last-known-good copy only once the hive is gone.
TEST_F(RoamingTest, LastKnownGoodHiveOnlyWhenTheStoredHiveIsMissing) {
    ASSERT_EQ(Session("PC1", "reg set USER_KEY\\Software\\Probe Color REG_SZ older\n").status, 0);
    const fs::path hive = StoreFolder() / "KAV_Profile" / "NTUSER.DAT";
    CopyWithMetadata(hive, hive.string() + ".LASTGOODLOAD");
    ASSERT_EQ(Session("PC1", "reg set USER_KEY\\Software\\Probe Color REG_SZ newer\n").status, 0);
    Result r = QueryAtLogon("PC2", "Software\\Probe");
    EXPECT_TRUE(Contains(r.out, "Color    REG_SZ    newer")) << r.out;
    fs::remove(hive);
    CreateMachine("PC3");
    InstallService("PC3");
    r = QueryAtLogon("PC3", "Software\\Probe");
    EXPECT_TRUE(Contains(r.out, "Color    REG_SZ    older")) << r.out;
    EXPECT_TRUE(fs::exists(hive));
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

// A file the session writes reaches the store at logoff, and the next logon on the other machine,
// also for a user who does not stream: the driver records the change all the same.
TEST_F(RoamingTest, FileChangesRoamWithoutStreaming) {
    const struct {
        const char* name;
        std::string policy;
    } kCases[] = {
        {"streaming off", Policy("PSEnabled", 0)},
        {"bob outside the streaming groups",
         Policy("PSEnabled", 1) + PolicyList("PSUserGroupsList", "CORP\\Streamers")},
    };
    ASSERT_EQ(Session("PC1", "").status, 0);
    int round = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        for (const char* pc : {"PC1", "PC2"}) ASSERT_EQ(Script(pc, c.policy).status, 0);
        const std::string name = "round" + std::to_string(++round) + ".txt";
        const std::string path = "C:\\Users\\bob\\Documents\\" + name;
        Result r = Session("PC1", "runas bob write " + path + " \"written on PC1\"\n");
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(Contains(r.out, "User logging on with Streamed Profile support disabled.")) << r.out;
        EXPECT_EQ(HostFile(StoreFolder() / "KAV_Profile" / "Documents" / name), "written on PC1\n") << r.out;
        r = Session("PC2", "runas bob read " + path + "\n");
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(Contains(r.out, "read " + path + ": 15 bytes")) << r.out;
        EXPECT_EQ(HostFile(LocalProfile("PC2") / "Documents" / name), "written on PC1\n") << r.out;
    }
}

// A file PC1 adds to a stored folder whose last-write time is then set back to what PC2's last
// logon saw (a copy tool keeping times): PC2's next logon still brings it, and its logoff, after
// a session that wrote into the same folder, leaves it in the store as PC1 wrote it. PC2 logs on
// twice first: its local folder moves once more after its first logon, which alone would have
// the folder compared.
TEST_F(RoamingTest, AFileAddedToAStoredFolderWhoseTimeWasSetBackRoams) {
    const fs::path storeDocuments = StoreFolder() / "KAV_Profile" / "Documents";
    ASSERT_EQ(Session("PC1", "runas bob write C:\\Users\\bob\\Documents\\first.txt first\n").status, 0);
    Result r = Session("PC2", "runas bob read C:\\Users\\bob\\Documents\\first.txt\n");
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(HostFile(LocalProfile("PC2") / "Documents" / "first.txt"), "first\n") << r.out;
    const auto seenByPc2 = fs::last_write_time(storeDocuments);
    r = Session("PC2", "");
    ASSERT_EQ(r.status, 0) << r.out;
    r = Session("PC1", "runas bob write C:\\Users\\bob\\Documents\\added.txt \"added on PC1\"\n");
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(HostFile(storeDocuments / "added.txt"), "added on PC1\n") << r.out;
    fs::last_write_time(storeDocuments, seenByPc2);
    r = Session("PC2", "runas bob write C:\\Users\\bob\\Documents\\other.txt \"written on PC2\"\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(HostFile(LocalProfile("PC2") / "Documents" / "added.txt"), "added on PC1\n") << r.out;
    EXPECT_EQ(HostFile(storeDocuments / "added.txt"), "added on PC1\n") << r.out;
    EXPECT_EQ(HostFile(storeDocuments / "other.txt"), "written on PC2\n") << r.out;
}

// Without the driver's connection a managed logon could not record the session's file changes:
// the user gets a temporary profile with event 39 and the alert for his session's start, and the
// store's profile stays as it was for the next logon elsewhere.
TEST_F(RoamingTest, WithoutTheDriverALogonGetsATemporaryProfile) {
    const std::string kept = "C:\\Users\\bob\\Documents\\kept.txt";
    ASSERT_EQ(Session("PC1", "runas bob write " + kept + " kept\n").status, 0);
    ASSERT_EQ(HostFile(StoreFolder() / "KAV_Profile" / "Documents" / "kept.txt"), "kept\n");
    CreateMachine("PC3");
    InstallService("PC3", false, "", false);
    Result r = Session("PC3", "reg query USER_KEY\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce\n"
                              "runas bob write " + kept + " changed\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "CJitSupport::JitAvailable: Unable to start KAV driver.")) << r.out;
    EXPECT_TRUE(Contains(r.out, "ProcessLogon: The Kavaro driver does not seem to be available.")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Varnel Kavelin 39")) << r.out;
    EXPECT_TRUE(Contains(r.out, "KavService\\KavUserMsg.exe\" MESSAGE")) << r.out;
    EXPECT_EQ(HostFile(StoreFolder() / "KAV_Profile" / "Documents" / "kept.txt"), "kept\n");
    r = Session("PC2", "runas bob read " + kept + "\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(HostFile(LocalProfile("PC2") / "Documents" / "kept.txt"), "kept\n") << r.out;
}

}  // namespace
