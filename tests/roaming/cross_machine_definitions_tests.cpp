// Definition sets between two machines that differ in their facts: which files of a set load, and
// which platform block of an object each machine takes. Every object carries one registry value of
// Software\Defs, so what a machine's logoff writes to the shared store shows what it loaded.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cross_machine_fixture.h"

namespace {

using namespace kav::e2e;

std::string Guid(int n) {
    char text[64];
    snprintf(text, sizeof text, "{8E2C0A30-0000-4000-8000-%012d}", n);
    return text;
}

// An object carrying the value `name` of Software\Defs where its one platform block matches.
std::string ValueObject(int guid, const std::string& name, const std::string& conditions = "") {
    return "    <Object Name=\"" + name + "\" GUID=\"" + Guid(guid) + "\"><Platform" +
           (conditions.empty() ? "" : " " + conditions) + "><RegValue><Key>Software\\Defs</Key><ValueName>" +
           name + "</ValueName><Type>REG_SZ</Type></RegValue></Platform></Object>\n";
}

std::string GroupOf(int guid, const std::string& name, const std::string& objects) {
    return "  <Group Name=\"" + name + "\" GUID=\"" + Guid(guid) + "\">\n" + objects + "  </Group>\n";
}

std::string FileOf(int guid, const std::string& groups, const std::string& rootAttributes = "") {
    return "<?xml version=\"1.0\"?>\n<GroupDefinitions GUID=\"" + Guid(guid) + "\"" +
           (rootAttributes.empty() ? "" : " " + rootAttributes) + ">\n" + groups + "</GroupDefinitions>\n";
}

// Script lines setting Software\Defs values, each to `data`.
std::string SetValues(const std::vector<std::string>& names, const std::string& data) {
    std::string text;
    for (const std::string& name : names)
        text += "reg set USER_KEY\\Software\\Defs " + name + " REG_SZ " + data + "\n";
    return text;
}

bool Holds(const std::string& data, const std::string& name, const std::string& value) {
    return Contains(data, "<Name>" + name + "</Name><Data>" + value + "</Data>");
}

// ---- loading ------------------------------------------------------------------------------------------

enum { kGood = 1, kDupFile, kAgain, kAfter, kNoMatch, kNext, kOwn, kBroken };

class DefinitionLoadingTest : public CrossMachineFixture {
protected:
    void SetUp() override {
        MakeRoot("cpsloading");
        const std::string own =
            "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
            "xsi:noNamespaceSchemaLocation=\"C:\\CpsDefs\\own.xsd\"";
        SetUpMachines({
            {"a-good.xml", FileOf(100, GroupOf(kGood, "Good", ValueObject(201, "Good")))},
            {"b-broken.xml",
             FileOf(101, GroupOf(kBroken, "Broken", ValueObject(202, "Broken"))).substr(0, 150)},
            // The root GUID of a-good.xml again: the file listed second is not read.
            {"c-dupfile.xml", FileOf(100, GroupOf(kDupFile, "DupFile", ValueObject(203, "DupFile")))},
            // A group GUID of a-good.xml: that group is passed over, the next one read.
            {"d-dupgroup.xml", FileOf(102, GroupOf(kGood, "Again", ValueObject(204, "Again")) +
                                               GroupOf(kAfter, "After", ValueObject(205, "After")))},
            // An object that no platform block of this machine matches stays without a handler; the
            // objects and groups after it are read.
            {"e-nomatch.xml", FileOf(103, GroupOf(kNoMatch, "NoMatch",
                                                  ValueObject(206, "Elsewhere", "OSVersionNumber=\"5.1\"") +
                                                      ValueObject(207, "Here")) +
                                              GroupOf(kNext, "Next", ValueObject(208, "Next")))},
            {"f-own.xml", FileOf(104, GroupOf(kOwn, "Own", ValueObject(209, "Own")), own)},
        });
        // The file that names its own schema finds it beside itself on both machines; PC2 has no
        // installation schema.
        for (const char* pc : {"PC1", "PC2"}) {
            const fs::path installed =
                Drive(pc) / "Program Files" / "Varnel" / "KavService" / "CPSValidationSchema.xsd";
            ASSERT_TRUE(fs::exists(installed)) << installed;
            fs::copy_file(installed, Drive(pc) / "CpsDefs" / "own.xsd");
            if (std::string(pc) == "PC2") fs::remove(installed);
        }
    }
    const std::vector<std::string> m_names = {"Good",      "Broken", "DupFile", "Again", "After",
                                              "Elsewhere", "Here",   "Next",    "Own"};
};

TEST_F(DefinitionLoadingTest,
       BrokenAndDuplicateFilesAreSkippedAndAMissingInstallationSchemaSkipsOnlyItsFiles) {
    Result r = Session("PC1", SetValues(m_names, "pc1"));
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string init = "CCPSSchema::Init: ";
    EXPECT_TRUE(Contains(r.out, init + "Successfully loaded and validated the group definitions file "
                                       "<C:\\CpsDefs\\a-good.xml>"))
        << r.out;
    EXPECT_TRUE(Contains(
        r.out, init + "Failed to load the cross-platform definition file <C:\\CpsDefs\\b-broken.xml>, "
                      "error in line "))
        << r.out;
    EXPECT_TRUE(Contains(
        r.out, "CCPSSchema::AddCompartmentToList: Duplicate Group definition GUID attribute <" + Guid(100) +
                   "> found in configuration file <C:\\CpsDefs\\c-dupfile.xml>: not "
                   "processing file"))
        << r.out;
    EXPECT_TRUE(Contains(r.out, "CCPSSchema::AddCompartmentToList: GUID <" + Guid(kGood) +
                                    "> for group <Again> is already in use. Group will not be processed."))
        << r.out;
    EXPECT_TRUE(
        Contains(r.out, init + "Using the xsd file <C:\\CpsDefs\\own.xsd> specified in the cross-platform "
                               "definition file <C:\\CpsDefs\\f-own.xml> to validate this file."))
        << r.out;
    EXPECT_TRUE(Contains(r.out,
                         "No platform specification matching this machine has been defined for object "
                         "<Elsewhere>"))
        << r.out;

    // What each group carries to the store: a group folder only for the groups that were read.
    struct Stored {
        int group;
        const char* name;
        bool carried;
    };
    const Stored kStored[] = {
        {kGood, "Good", true},    {kGood, "Again", false},        {kAfter, "After", true},
        {kNoMatch, "Here", true}, {kNoMatch, "Elsewhere", false}, {kNext, "Next", true},
        {kOwn, "Own", true}};
    for (const Stored& s : kStored)
        EXPECT_EQ(Holds(StoreData(Group(Guid(s.group).c_str()) / "Data.xml"), s.name, "pc1"), s.carried)
            << s.name;
    for (int skipped : {kBroken, kDupFile}) EXPECT_FALSE(fs::exists(Group(Guid(skipped).c_str()))) << skipped;

    // PC2 lacks the installation schema: only the file naming its own schema loads there.
    r = Session("PC2", "reg query USER_KEY\\Software\\Defs\n");
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char* file : {"a-good.xml", "d-dupgroup.xml", "e-nomatch.xml"})
        EXPECT_TRUE(Contains(r.out, std::string("is missing from the installation directory. Skipping this "
                                                "cross-platform definition file <C:\\CpsDefs\\") +
                                        file + ">"))
            << file << "\n"
            << r.out;
    EXPECT_TRUE(Contains(r.out, init + "Successfully loaded and validated the group definitions file "
                                       "<C:\\CpsDefs\\f-own.xml>"))
        << r.out;
    EXPECT_TRUE(Contains(r.out, "Own    REG_SZ    pc1\n")) << r.out;
    for (const char* name : {"Good", "After", "Here", "Next"})
        EXPECT_FALSE(Contains(r.out, std::string(name) + "    REG_SZ")) << name << "\n" << r.out;
}

// ---- platform matching ----------------------------------------------------------------------------------

// PC1: Windows 10.0, English, x64, a workstation in OU=Desks,OU=Sales. PC2 (named LOUIS-PC, whose name
// holds the letters "OU"): 6.1, German, x86, a workstation in OU=Labs,OU=Research, with KAV_SITE=lab in
// its environment.
struct MatchCase {
    const char* name;
    const char* conditions;
    bool pc1, pc2;
};
const MatchCase kMatches[] = {
    {"Version", "OSVersionNumber=\"10.0\"", true, false},
    {"VersionBlanks", "OSVersionNumber=\" 6.1 | 6.3 \"", false, true},
    {"Language", "OSLanguage=\"en\"", true, false},
    {"LanguageList", "OSLanguage=\"fr | de\"", false, true},
    {"Bitness64", "OSBitness=\"x64\"", true, false},
    {"Bitness86", "OSBitness=\"x86\"", false, true},
    {"BitnessCapitals", "OSBitness=\"X64|X86\"", false, false},
    {"Client", "OSType=\"client\"", true, true},
    {"Server", "OSType=\"server|terminalserver\"", false, false},
    {"Environment", "EnvironmentVariable=\"%KAV_SITE%==lab\"", false, true},
    // A variable the machine lacks is no match, and the next alternative is still tried.
    {"EnvironmentMissingFirst", "EnvironmentVariable=\"KAV_NOWHERE==x | KAV_SITE==lab\"", false, true},
    {"Unit", "ADComputerOU=\"OU=Desks,OU=Sales,DC=corp,DC=example,DC=test\"", true, false},
    {"UnitOfLouis", "ADComputerOU=\"OU=Labs,OU=Research,DC=corp,DC=example,DC=test\"", false, true},
    // A blank alternative is passed over.
    {"UnitAfterBlank", "ADComputerOU=\"OU=Nowhere,DC=test| |OU=Desks,OU=Sales,DC=corp,DC=example,DC=test\"",
     true, false},
    {"TreeAbove", "ADComputerOUTree=\"OU=Sales,DC=corp,DC=example,DC=test\"", true, false},
    {"TreeDirect", "ADComputerOUTree=\"OU=Labs,OU=Research,DC=corp,DC=example,DC=test\"", false, true},
    {"TreeDomain", "ADComputerOUTree=\"DC=example,DC=test\"", true, true},
    {"TreeLastAlone", "ADComputerOUTree=\"DC=test\"", false, false},
    {"AllConditions", "OSBitness=\"x86\" OSLanguage=\"en\"", false, false},
};
const int kMatchGroup = 300;

class PlatformMatchingTest : public CrossMachineFixture {
protected:
    std::string MachineSetup(const char* pc) override {
        if (std::string(pc) != "PC2") return "";
        return "config set machine OsMajor 6\nconfig set machine OsMinor 1\nconfig set machine SystemLocale "
               "1031\n"
               "config set machine ComputerName LOUIS-PC\n";
    }
    std::string ExtraPolicy(const char* pc) override {
        if (std::string(pc) != "PC2") return "";
        return "reg set \"HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment\" KAV_SITE "
               "REG_SZ "
               "lab\n";
    }
    void SetUp() override {
        MakeRoot("cpsmatching");
        std::string objects;
        int n = 400;
        for (const MatchCase& c : kMatches) objects += ValueObject(++n, c.name, c.conditions);
        // Two blocks that both match on PC1: the object takes the item of the second.
        objects +=
            "    <Object Name=\"Last\" GUID=\"" + Guid(++n) +
            "\"><Platform "
            "OSBitness=\"x64\"><RegValue><Key>Software\\Defs</Key><ValueName>LastFirst</ValueName>"
            "</RegValue></Platform><Platform OSVersionNumber=\"10.0\"><RegValue><Key>Software\\Defs</Key>"
            "<ValueName>LastSecond</ValueName></RegValue></Platform></Object>\n";
        SetUpMachines({{"match.xml", FileOf(301, GroupOf(kMatchGroup, "Match", objects))}});
        std::ofstream(m_dir / "directory" / "directory.ini", std::ios::app)
            << "\n[computer:PC1]\nDN=CN=PC1,OU=Desks,OU=Sales,DC=corp,DC=example,DC=test\n"
               "\n[computer:LOUIS-PC]\nDN=CN=LOUIS-PC,OU=Labs,OU=Research,DC=corp,DC=example,DC=test\n";
    }
    std::vector<std::string> Names() const {
        std::vector<std::string> names = {"LastFirst", "LastSecond"};
        for (const MatchCase& c : kMatches) names.push_back(c.name);
        return names;
    }
};

TEST_F(PlatformMatchingTest, EachMachineTakesTheBlocksThatMatchIt) {
    for (const char* pc : {"PC1", "PC2"}) {
        const std::string data = pc;
        const bool first = data == "PC1";
        Result r = Session(pc, SetValues(Names(), first ? "pc1" : "pc2"));
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_FALSE(Contains(r.out, "ProcessObject failed")) << r.out;
        const std::string stored = StoreData(Group(Guid(kMatchGroup).c_str()) / "Data.xml");
        for (const MatchCase& c : kMatches) {
            const bool match = first ? c.pc1 : c.pc2;
            EXPECT_EQ(Holds(stored, c.name, first ? "pc1" : "pc2"), match) << pc << " " << c.name << "\n"
                                                                           << stored;
            EXPECT_EQ(Contains(r.out, std::string("has been defined for object <") + c.name + ">"), !match)
                << pc << " " << c.name;
        }
        if (first) {
            EXPECT_TRUE(Holds(stored, "LastSecond", "pc1")) << stored;
            EXPECT_FALSE(Contains(stored, "LastFirst")) << stored;
        }
    }
}

// ---- the cache ------------------------------------------------------------------------------------------

const int kCacheGroup = 500, kOtherGroup = 501;

// One machine kept up, so that the service, and with it the cache of definition sets, lives from
// one logon to the next; every logon reads the settings, which marks the cached sets for a recheck.
class DefinitionCacheTest : public CrossMachineFixture {
protected:
    void SetUp() override {
        MakeRoot("cpscache");
        SetUpMachines({{"cache.xml", Cache(false)}});
        ASSERT_FALSE(AddDomainUser("alice", "Secret3").empty());
        fs::create_directories(Drive("PC1") / "CpsDefs2");
        std::ofstream(Drive("PC1") / "CpsDefs2" / "other.xml") << FileOf(
            601, GroupOf(kOtherGroup, "Other", ValueObject(701, "Kept") + ValueObject(702, "Added")));
        Result r = Tool("PC1", "boot");
        ASSERT_EQ(r.status, 0) << r.out;
        m_bHost = true;
        r = Script("PC1", kServiceReady);
        ASSERT_EQ(r.status, 0) << r.out;
    }
    void TearDown() override {
        if (m_bHost) Tool("PC1", "boot --stop");
        CrossMachineFixture::TearDown();
    }
    static std::string Cache(bool added) {
        return FileOf(
            600, GroupOf(kCacheGroup, "Cache",
                         ValueObject(703, "Kept") + (added ? ValueObject(704, "Added") : std::string())));
    }
    // A session of `user` on the machine that stays up, setting both values.
    Result Session(const std::string& user, const std::string& password, const std::string& data) {
        return Script("PC1", "logon CORP\\" + user + " " + password + "\n" + "runas " + user +
                                 " reg set HKCU\\Software\\Defs Kept REG_SZ " + data + "\n" + "runas " +
                                 user + " reg set HKCU\\Software\\Defs Added REG_SZ " + data + "\n" +
                                 "logoff " + user + "\n");
    }
    std::string Log() { return Tool("PC1", "kavservice log --since boot").out; }
    // Has the running service read its settings again with `change` made (script lines), and waits
    // until that reading is over: a second reading, told by a setting of no effect here, starts
    // only when the first has ended.
    void Reread(const std::string& change) {
        for (int pass = 0; pass < 2; ++pass) {
            const std::string size = std::to_string(50000000 + ++m_passes);
            const Result r =
                Script("PC1", (pass ? "" : change) + "reg set " + kPolicy + " MaxLogSize REG_DWORD " + size +
                                  "\npolicy apply machine\nkavservice wait-log " +
                                  "\"Configuration value read from Policy: MaxLogSize=<" + size +
                                  ">\" 60 --since boot\n");
            ASSERT_EQ(r.status, 0) << r.out;
        }
    }
    int m_passes = 0;
    bool m_bHost = false;
};

TEST_F(DefinitionCacheTest, OneLoadServesTwoUsersAndAChangedFileIsLoadedAfresh) {
    const std::string loading = "CCPSSchema::Init: Loading and validating the group definition file <";
    ASSERT_EQ(Session("bob", "Secret2", "one").status, 0);
    ASSERT_EQ(Session("alice", "Secret3", "one").status, 0);
    std::string log = Log();
    EXPECT_EQ(Count(log, loading + "C:\\CpsDefs\\cache.xml>"), 1u) << log;
    EXPECT_TRUE(
        Holds(StoreData(m_dir / "store" / "alice" / "cps" / Guid(kCacheGroup) / "Data.xml"), "Kept", "one"));

    // The file gains an object: the logon after the next reading of the settings finds the set out of
    // date and loads it afresh.
    const fs::path file = Drive("PC1") / "CpsDefs" / "cache.xml";
    std::ofstream(file, std::ios::trunc) << Cache(true);
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::hours(1));
    Reread("");
    ASSERT_EQ(Session("bob", "Secret2", "two").status, 0);
    log = Log();
    EXPECT_EQ(Count(log, loading + "C:\\CpsDefs\\cache.xml>"), 2u) << log;
    EXPECT_EQ(Count(log, "Discarding out of date cross-platform schema files from <C:\\CpsDefs>"), 1u) << log;
    const std::string data = StoreData(Group(Guid(kCacheGroup).c_str()) / "Data.xml");
    EXPECT_TRUE(Holds(data, "Added", "two")) << data;
}

TEST_F(DefinitionCacheTest, AnotherDefinitionsFolderDropsTheOldSet) {
    const std::string loading = "CCPSSchema::Init: Loading and validating the group definition file <";
    ASSERT_EQ(Session("bob", "Secret2", "one").status, 0);
    Reread("reg set " + std::string(kPolicy) + " CPSchemaPath REG_SZ C:\\CpsDefs2\n");
    std::string log = Log();
    EXPECT_EQ(Count(log, "Discarding out of date cross-platform schema files from <C:\\CpsDefs>"), 1u) << log;
    ASSERT_EQ(Session("bob", "Secret2", "two").status, 0);
    log = Log();
    EXPECT_EQ(Count(log, loading + "C:\\CpsDefs2\\other.xml>"), 1u) << log;
    EXPECT_EQ(Count(log, loading + "C:\\CpsDefs\\cache.xml>"), 1u) << log;
    // The new set's group carries the session's values; the old set's group is left as it was.
    std::string data = StoreData(Group(Guid(kOtherGroup).c_str()) / "Data.xml");
    EXPECT_TRUE(Holds(data, "Kept", "two")) << data;
    data = StoreData(Group(Guid(kCacheGroup).c_str()) / "Data.xml");
    EXPECT_TRUE(Holds(data, "Kept", "one")) << data;
}

}  // namespace
