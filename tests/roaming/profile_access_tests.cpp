// Who may reach a user's profile, end to end: one machine (PC1) of the domain with the user store
// share, the domain users bob and carol, KavService installed. Each is an ordinary user trying
// the other's cached profile or store folder through the machine tool, as his programs would:
// another user's cached profile, its documents and its hive stay closed to him, and a store
// folder another user made for him is refused (event 41, the alert, a temporary profile) with
// nothing read from it or written to it.
#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e_fixture.h"

namespace {

using namespace kav::e2e;

const char kSecret[] = "C:\\Users\\bob\\Documents\\secret.txt";

// Names and bytes below a host folder, to show nothing in it changed.
std::map<std::string, std::string> Snapshot(const fs::path& top) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(top))
        out[e.path().lexically_relative(top).string()] = e.is_directory() ? "<folder>" : HostFile(e.path());
    return out;
}

class ProfileAccessTest : public MachinesTest {
protected:
    void SetUp() override {
        MakeRoot("access");
        CreateMachine("PC1");
        m_sid = AddDomainUser("bob", "Secret2");
        m_carol = AddDomainUser("carol", "Secret3");
        ASSERT_FALSE(m_sid.empty() || m_carol.empty());
        InstallService("PC1");
    }
    void TearDown() override {
        // A host a failed step left running would hold the root the fixture removes.
        if (fs::exists(m_dir / "PC1" / "host.sock")) Tool("PC1", "boot --stop");
        MachinesTest::TearDown();
    }

    // PC1 kept running by its host between commands, so that a refused attempt ends no session.
    void Start() { ASSERT_EQ(Tool("PC1", "boot").status, 0); }
    void Stop() { ASSERT_EQ(Tool("PC1", "boot --stop").status, 0); }
    // Script lines, every one of which must succeed.
    Result Lines(const std::string& lines) {
        Result r = Script("PC1", lines);
        EXPECT_EQ(r.status, 0) << r.out;
        return r;
    }
    // Each attempt of carol's (a `runas carol` line) is refused with access denied.
    void ExpectCarolRefused(const std::vector<std::string>& attempts) {
        for (const std::string& attempt : attempts) {
            Result r = Script("PC1", "runas carol " + attempt + "\n");
            EXPECT_NE(r.status, 0) << attempt << "\n" << r.out;
            EXPECT_TRUE(Contains(r.out, ": error 5 ")) << attempt << "\n" << r.out;
        }
    }
    // The protected list of a user's folder in a `security show` listing: nothing inherited, and
    // SYSTEM, the administrators and the user with full control of the folder and all below it.
    static void ExpectProtectedList(const std::string& listing, const std::string& sid) {
        EXPECT_TRUE(Contains(listing, "dacl protected\n")) << listing;
        for (const std::string& trustee : {std::string("S-1-5-18"), std::string("S-1-5-32-544"), sid})
            EXPECT_TRUE(Contains(listing, "allow " + trustee + " 0x1f01ff OICI\n")) << trustee << "\n"
                                                                                    << listing;
    }
    // The `security show` listing of the object in a tool's output: from its command to the next.
    static std::string Listing(const std::string& out, const std::string& object) {
        const size_t at = out.find("> security show " + object + "\n");
        if (at == std::string::npos) return "<no listing of " + object + ">";
        const size_t next = out.find("\n> ", at + 1);
        return out.substr(at, next == std::string::npos ? next : next + 1 - at);
    }
    fs::path LocalProfile() const { return Drive("PC1") / "Users" / "bob"; }
    fs::path StoreFolder(const char* user) const { return m_dir / "store" / user; }

    std::string m_carol;
};

// bob's first logon makes his profile from the default user's and founds his store folder; when
// carol logs on later she can neither read his document nor his hives nor list his folders, and
// both folders carry the protected list.
TEST_F(ProfileAccessTest, AProfileTheServiceMadeIsClosedToOtherUsers) {
    Start();
    Result r = Lines("logon CORP\\bob Secret2\nrunas bob write " + std::string(kSecret) +
                     " \"bob's own\"\nlogoff bob\nlogon CORP\\carol Secret3\n"
                     "security show C:\\Users\\bob\nsecurity show \\\\store\\profiles$\\bob\n");
    ExpectProtectedList(Listing(r.out, "C:\\Users\\bob"), m_sid);
    ExpectProtectedList(Listing(r.out, "\\\\store\\profiles$\\bob"), m_sid);
    ExpectCarolRefused({"type " + std::string(kSecret), "read C:\\Users\\bob\\NTUSER.DAT",
                        "dir C:\\Users\\bob", "dir \\\\store\\profiles$\\bob"});
    Stop();
}

// A cached profile without access lists of its own, so that it inherits from C:\Users what lets
// every user read (as the profiles earlier versions made did), whose hive an administrator also
// opened to everyone: bob's next logon takes it over, so carol is refused again and the hive
// inherits the folder's list only, while bob still reads his document.
TEST_F(ProfileAccessTest, ACachedProfileOpenToEveryoneIsClosedAtTheNextLogon) {
    Lines("boot\nlogon CORP\\bob Secret2\nrunas bob write " + std::string(kSecret) +
          " \"bob's own\"\nlogoff bob\nshutdown\n");
    // The machine's access lists of the whole profile gone: everything inherits from C:\Users.
    std::vector<fs::path> paths = {LocalProfile()};
    for (const auto& e : fs::recursive_directory_iterator(LocalProfile())) paths.push_back(e.path());
    for (const auto& path : paths)
        for (const char* name : {"user.kav.meta", "user.kav.sd"}) removexattr(path.c_str(), name);
    Start();
    Result r = Lines(
        "security grant C:\\Users\\bob\\NTUSER.DAT S-1-1-0 0x120089\n"
        "security show C:\\Users\\bob\nlogon CORP\\bob Secret2\nrunas bob type " +
        std::string(kSecret) +
        "\nlogoff bob\nlogon CORP\\carol Secret3\n"
        "security show C:\\Users\\bob\nsecurity show C:\\Users\\bob\\NTUSER.DAT\n");
    EXPECT_FALSE(Contains(Listing(r.out, "C:\\Users\\bob"), "dacl protected")) << "not open to begin with";
    EXPECT_TRUE(Contains(r.out, "bob's own")) << r.out;
    // The folder's second listing, after bob's logon.
    const size_t later = r.out.find("> logon CORP\\carol");
    ExpectProtectedList(Listing(later == std::string::npos ? "" : r.out.substr(later), "C:\\Users\\bob"),
                        m_sid);
    const std::string hive = Listing(r.out, "C:\\Users\\bob\\NTUSER.DAT");
    EXPECT_FALSE(Contains(hive, "S-1-1-0")) << hive;
    EXPECT_FALSE(Contains(hive, "dacl protected")) << hive;
    ExpectCarolRefused(
        {"type " + std::string(kSecret), "read C:\\Users\\bob\\NTUSER.DAT", "dir C:\\Users\\bob"});
    Stop();
}

// Store folders made for another user before his first logon. One bob (an ordinary user: anyone
// signed in may make folders in the share's root) made for carol, holding a hive he planted and
// granted her: carol's logon refuses it (event 41, the alert in her hive, a temporary profile),
// reads nothing of it, and her logoff writes nothing to it. One an administrator made for dave and
// gave to the administrators is used: dave's profile is founded in it.
TEST_F(ProfileAccessTest, AStoreFolderAnotherUserMadeIsRefused) {
    const std::string dave = AddDomainUser("dave", "Secret4");
    ASSERT_FALSE(dave.empty());
    // The hive bob plants: the default user's with a key of his.
    fs::create_directories(Drive("PC1") / "Plant");
    fs::copy_file(Drive("PC1") / "Users" / "Default" / "NTUSER.DAT", Drive("PC1") / "Plant" / "NTUSER.DAT");
    fs::create_directories(StoreFolder("dave"));
    const std::string carolStore = "\\\\store\\profiles$\\carol";
    std::string plant =
        "boot\nreg load HKU\\Plant C:\\Plant\\NTUSER.DAT\n"
        "reg set HKU\\Plant\\Software\\Planted Marker REG_SZ bob\nreg unload HKU\\Plant\n"
        "logon CORP\\bob Secret2\n"
        "runas bob mkdir " +
        carolStore + "\nrunas bob mkdir " + carolStore +
        "\\KAV_Profile\n"
        "runas bob copy C:\\Plant\\NTUSER.DAT " +
        carolStore + "\\KAV_Profile\\NTUSER.DAT\n";
    for (const std::string object : {"", "\\KAV_Profile", "\\KAV_Profile\\NTUSER.DAT"})
        plant += "runas bob grant " + carolStore + object + " " + m_carol + " 0x1f01ff\n";
    plant += "logoff bob\nsecurity grant \\\\store\\profiles$\\dave " + dave +
             " 0x1f01ff --inherit\n"
             "security owner \\\\store\\profiles$\\dave S-1-5-32-544\nshutdown\n";
    Lines(plant);
    const auto planted = Snapshot(StoreFolder("carol"));
    ASSERT_EQ(planted.size(), 2u);

    Result r = Lines("boot\nlogon CORP\\carol Secret3\nreg query HKU\\" + m_carol +
                     "\\Software\n"
                     "reg query HKU\\" +
                     m_carol +
                     "\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce\n"
                     "reg query \"HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" +
                     m_carol +
                     "\" KAVTmpProfile\nlogoff carol\nlogon CORP\\dave Secret4\nlogoff dave\n"
                     "service stop qvrProfile\nkavservice log --since boot\nevents --since boot\nshutdown\n");
    EXPECT_FALSE(Contains(r.out, "Planted")) << r.out;
    EXPECT_TRUE(Contains(r.out, "KavService\\KavUserMsg.exe\" MESSAGE")) << r.out;
    EXPECT_TRUE(Contains(r.out, "KAVTmpProfile    REG_DWORD    0x1")) << r.out;
    EXPECT_TRUE(Contains(r.out, "The user store folder <" + carolStore + "> is owned by neither")) << r.out;
    EXPECT_EQ(Count(r.out, "Varnel Kavelin 41:"), 1u) << r.out;
    EXPECT_TRUE(Contains(r.out, "Varnel Kavelin 41: \"CORP\" \"carol\" \"" + carolStore + "\"")) << r.out;
    EXPECT_FALSE(Contains(r.out, "ProcessLogon: Found a profile in the user store: <" + carolStore)) << r.out;
    EXPECT_TRUE(Snapshot(StoreFolder("carol")) == planted) << "carol's sessions changed the folder bob made";
    EXPECT_TRUE(fs::exists(StoreFolder("dave") / "KAV_Profile" / "NTUSER.DAT")) << r.out;
}

}  // namespace
