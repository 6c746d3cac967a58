// The local profile's upkeep end to end: two machines (PC1, PC2) share one user store and one
// domain directory; the domain user bob logs on and off through the machine tool with the
// KavService program installed on both. Explicit grants on profile files travel with the profile;
// cached and mandatory profiles are deleted with everything Windows keeps for them, at logoff or
// by the maintenance pass, also across a restart of the service.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>

#include "e2e_fixture.h"

namespace {

using namespace kav::e2e;

const char kPendingKey[] = "\"HKLM\\Software\\Varnel\\Kav Service\\PendingProfileDeleteList\"";
// The maintenance pass runs once a minute of the machine's clock and its deletion's log line is
// written by the pass after it: the test moves the clock on a minute at a time until this boot's
// log holds the line.
const char kPassDeleted[] = "kavservice wait-log --since boot "
                            "\"DeferredDeleteProfileThread: Deleted the pending local profile <\" 60";

// Folder names as the service keeps them come in the case the ProfileList entry gave.
bool ContainsNoCase(std::string text, std::string part) {
    for (std::string* s : {&text, &part})
        for (char& c : *s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return Contains(text, part);
}

class ProfileUpkeepTest : public MachinesTest {
protected:
    void SetUp() override {
        MakeRoot("upkeep");
        for (const char* pc : {"PC1", "PC2"}) CreateMachine(pc, true);
        m_sid = AddDomainUser("bob", "Secret2");
        for (const char* pc : {"PC1", "PC2"}) InstallService(pc);
    }

    // A booted machine running the commands (SID stands for bob's SID) once the service serves
    // logons, then the service stopped so its log is complete, the log and events printed, and the
    // machine shut down. With `bPass` the machine is kept up by a host between the commands and
    // the stop, while the clock moves until the maintenance pass has deleted a pending profile.
    Result Run(const char* pc, const std::string& commands, bool bStop = true, bool bPass = false) {
        std::string text = commands;
        for (size_t at; (at = text.find("SID")) != std::string::npos;) text.replace(at, 3, m_sid);
        const std::string end = std::string(bStop ? "service stop qvrProfile\n" : "") +
                                "kavservice log --since boot\nevents --since boot\n";
        if (!bPass) return Script(pc, "boot\n" + std::string(kServiceReady) + text + end + "shutdown\n");
        Result r = Tool(pc, "boot");
        if (r.status != 0) return r;
        Result step = Script(pc, kServiceReady + text);
        r.out += step.out;
        if (step.status == 0) {
            step = Advancing(pc, kPassDeleted, 5);
            r.out += step.out;
        }
        r.status = step.status;
        step = Script(pc, end);
        r.out += step.out;
        if (r.status == 0) r.status = step.status;
        step = Tool(pc, "boot --stop");
        r.out += step.out;
        if (r.status == 0) r.status = step.status;
        return r;
    }
    // One session of bob with the commands in it.
    Result Session(const char* pc, const std::string& commands) {
        return Run(pc, "logon CORP\\bob Secret2\n" + commands + "logoff bob\n");
    }
    Result ProfileListEntry(const char* pc) {
        return Script(pc, "reg query \"HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + m_sid +
                              "\"\n");
    }
    fs::path StoreFolder() const { return m_dir / "store" / "bob"; }
    fs::path LocalProfile(const char* pc) const { return m_dir / pc / "drives" / "C" / "Users" / "bob"; }
    // The file's UTF-16 text narrowed, non-ASCII characters as '?'.
    static std::string ReadUtf16(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string text;
        for (size_t i = 2; i + 1 < bytes.size(); i += 2) text += bytes[i + 1] ? '?' : bytes[i];
        return text;
    }
};

// bob's local profile predates the service; he gave carol read access to a file of it. The
// migration into the empty store records that grant, not the ones for SYSTEM, Administrators or
// bob himself, and bob's first logon on PC2 grants it again to the copy there.
TEST_F(ProfileUpkeepTest, ExplicitGrantTravelsToTheOtherMachine) {
    const std::string carol = AddDomainUser("carol", "Secret3");
    const std::string plan = "C:\\Users\\bob\\Documents\\plan.txt";
    ASSERT_EQ(Script("PC1", Policy("ServiceActive", 0)).status, 0);
    Result r = Session("PC1", "runas bob write " + plan + " \"the plan\"\n" + "runas bob grant " + plan + " " + carol +
                                  " 0x120089\nrunas bob grant " + plan + " S-1-5-18 0x1f01ff\nrunas bob grant " +
                                  plan + " S-1-5-32-544 0x1f01ff\nrunas bob grant " + plan + " SID 0x1f01ff\n");
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char* pc : {"PC1", "PC2"})
        ASSERT_EQ(Script(pc, Policy("ServiceActive", 1) + Policy("SecurityPreserveEnabled", 1) +
                                 Policy("MigrateWindowsProfilesToUserStore", 1))
                      .status,
                  0);

    r = Session("PC1", "");
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(fs::exists(StoreFolder() / "KAV_Profile" / "Documents" / "plan.txt")) << r.out;
    const std::string saved = ReadUtf16(StoreFolder() / "SecurityAttributes.ini");
    EXPECT_TRUE(Contains(saved, "[Documents\\plan.txt]")) << saved << r.out;
    EXPECT_TRUE(Contains(saved, "permisson000=" + carol + "#0#1179785#1#0#0")) << saved;
    for (const std::string& sid : {std::string("S-1-5-18#"), std::string("S-1-5-32-544#"), m_sid + "#"})
        EXPECT_FALSE(Contains(saved, sid)) << saved;

    r = Session("PC2", "runas bob acl " + plan + "\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "grant " + carol + " 0x120089")) << r.out;
}

// With cached profiles deleted at logoff, the folder, the ProfileList entry, the group-policy
// keys and the policy-result namespace of bob all go; another user's stay.
TEST_F(ProfileUpkeepTest, CachedProfileGoesAtLogoffWithItsTraces) {
    ASSERT_EQ(Script("PC1", Policy("DeleteCachedProfilesOnLogoff", 1)).status, 0);
    const std::string gp = "\"HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Group Policy\\";
    Result r = Session("PC1", "policy apply user bob\n"
                              "reg set " + gp + "SID\\Probe\" Value REG_SZ x\n"
                              "reg set " + gp + "Status\\SID\\Probe\" Value REG_SZ x\n"
                              "reg set " + gp + "S-1-5-21-9-9-9-1001\\Probe\" Value REG_SZ x\n"
                              "wmi query ROOT\\RSOP\\USER \"SELECT Name FROM __namespace\"\n");
    ASSERT_EQ(r.status, 0) << r.out;
    std::string underscored = m_sid;
    for (char& c : underscored)
        if (c == '-') c = '_';
    ASSERT_TRUE(Contains(r.out, underscored)) << r.out;  // the logon's policy made bob's namespace
    // The folder as the ProfileList entry spells it, in whatever case.
    EXPECT_TRUE(Contains(r.out, "ProcessLogoff: Locally cached user profile deleted: ")) << r.out;
    EXPECT_TRUE(Contains(r.out, "DeleteWMIInstance:Deletion passed for ")) << r.out;
    EXPECT_FALSE(fs::exists(LocalProfile("PC1"))) << r.out;
    r = ProfileListEntry("PC1");
    EXPECT_NE(r.status, 0) << r.out;
    r = Script("PC1", "reg query " + gp + m_sid + "\"\nreg query " + gp + "Status\\" + m_sid + "\"\n");
    EXPECT_FALSE(Contains(r.out, "Probe")) << r.out;
    r = Script("PC1", "reg query " + gp + "S-1-5-21-9-9-9-1001\\Probe\"\n"
                      "wmi query ROOT\\RSOP\\USER \"SELECT Name FROM __namespace\"\n");
    EXPECT_TRUE(Contains(r.out, "Value")) << r.out;
    EXPECT_FALSE(Contains(r.out, underscored)) << r.out;
}

// A mandatory profile comes from the template at each logon and is queued for deletion at
// logoff: the maintenance pass deletes it; with a delay the queued deletion waits in the registry
// while the service is stopped and is done after the restart; a logon before the pass takes the
// folder off the list.
TEST_F(ProfileUpkeepTest, MandatoryProfilesGoWithTheDeferredPass) {
    ASSERT_EQ(Script("PC1", Policy("TemplateProfileIsMandatory", 1) + "reg set " + kPolicy +
                                " TemplateProfilePath REG_SZ C:\\Users\\Default\n")
                  .status,
              0);
    Result r = Run("PC1", "logon CORP\\bob Secret2\nlogoff bob\n", true, true);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(fs::exists(LocalProfile("PC1"))) << r.out;
    EXPECT_NE(ProfileListEntry("PC1").status, 0);

    // A delay of an hour: the stop saves the pending deletion, the start takes it back and the
    // first pass after it deletes the folder, delay or not.
    ASSERT_EQ(Script("PC1", Policy("ProfileDeleteDelay", 3600)).status, 0);
    r = Run("PC1",
            std::string("logon CORP\\bob Secret2\nlogoff bob\nservice stop qvrProfile\nreg query ") + kPendingKey +
                "\n",
            false);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "PendingProfileDelete0")) << r.out;
    EXPECT_TRUE(ContainsNoCase(r.out, "C:\\Users\\bob")) << r.out;
    EXPECT_TRUE(fs::exists(LocalProfile("PC1"))) << r.out;
    r = Run("PC1", "", true, true);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(fs::exists(LocalProfile("PC1"))) << r.out;

    // Queued at logoff, taken off the list by the next logon: stopped while bob is logged on,
    // the service saves no deletion of his folder, which stays.
    r = Run("PC1", "logon CORP\\bob Secret2\nlogoff bob\nlogon CORP\\bob Secret2\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(fs::exists(LocalProfile("PC1") / "NTUSER.DAT")) << r.out;
    r = Script("PC1", "reg query " + std::string(kPendingKey) + "\n");
    EXPECT_FALSE(ContainsNoCase(r.out, "C:\\Users\\bob")) << r.out;
}

}  // namespace
