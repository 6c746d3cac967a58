// Platform matching: the list, OU and OU-tree rules as tables; then one definition file read on
// two machines of one domain that differ in version, language, bitness, product type, program
// folders and place in the directory (one of them named with "OU" in its name), each picking its
// own blocks; and the groups' and objects' own rules (switches, duplicate GUIDs, empty folders).
#include <thread>

#include "CpsEngine/tests/cps_fixture.h"

namespace {

using kav::testing::Narrow;
using kav::testing::Wide;

// Lets the tables hold plain narrow literals, while the functions under test take CString.
CString W(const char* text) {
    return CString(Wide(text).c_str());
}

struct ListCase {
    const char* list;
    const char* value;
    bool match;
};

// Googletest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of
// ListCase. Without it a failing row would be shown as the raw bytes of its pointers.
void PrintTo(const ListCase& c, std::ostream* os) {
    *os << "'" << c.list << "' / '" << c.value << "'";
}

// An alternative has to equal the value as a whole: "6.1" is a prefix of "6.10" and still no
// match. The last two rows fix the empty cases: an empty list matches nothing, and a blank list
// does not match even an empty value, since its only alternative is passed over.
const ListCase kLists[] = {
    {"6.1|10.0", "10.0", true},
    {"6.1|10.0", "6.10", false},
    {"|10.0", "10.0", true},           // a leading separator makes no alternative
    {"6.1||10.0", "10.0", true},       // nor does a run of them
    {"6.1|   |10.0", "10.0", true},    // a blank alternative is passed over, not the end
    {" x64 | x86 ", "x86", true},      // alternatives are trimmed
    {"X64", "x64", false},             // exact letters
    {"", "x64", false},
    {"   ", "", false},
};

class ListTest : public ::testing::TestWithParam<ListCase> {};

TEST_P(ListTest, AlternativeFound) {
    const ListCase& c = GetParam();
    // BOOL is an integer type, so the result is turned into a bool before it is compared with the
    // expected one.
    EXPECT_EQ(IsValueInDelimitedList(nullptr, W(c.list), W(c.value)) != FALSE, c.match) << c.list;
}

// Each row runs as a test of its own, so one failing row does not hide the rows after it.
INSTANTIATE_TEST_SUITE_P(Lists, ListTest, ::testing::ValuesIn(kLists));

struct OuCase {
    const char* dn;
    const char* unit;  // the cut name
};

void PrintTo(const OuCase& c, std::ostream* os) {
    *os << c.dn;
}

// The result runs from the first component that is an OU to the end of the name, with its letters
// as written ("ou=Lab" stays lower case). In the Smith row the backslash makes "CN=Smith\,
// OU=Fake" a single component, so the cut falls at OU=Staff. A name without any OU, as in the last
// row, comes back whole.
const OuCase kUnits[] = {
    {"CN=PC1,OU=Workstations,DC=corp,DC=com", "OU=Workstations,DC=corp,DC=com"},
    // "OU" inside the computer's own name is not its unit.
    {"CN=LOUIS-PC,OU=Sales,DC=corp,DC=com", "OU=Sales,DC=corp,DC=com"},
    {"CN=OUTPOST,OU=Sales,DC=corp,DC=com", "OU=Sales,DC=corp,DC=com"},
    {"CN=Smith\\, OU=Fake,OU=Staff,DC=corp", "OU=Staff,DC=corp"},  // an escaped comma splits nothing
    {"CN=PC9,ou=Lab,DC=corp", "ou=Lab,DC=corp"},
    {"CN=PC9,CN=Computers,DC=corp,DC=com", "CN=PC9,CN=Computers,DC=corp,DC=com"},
};

class OuTest : public ::testing::TestWithParam<OuCase> {};

TEST_P(OuTest, CutAtTheFirstUnit) {
    EXPECT_EQ(Narrow(CpsComputerOU(W(GetParam().dn)).GetString()), GetParam().unit);
}

INSTANTIATE_TEST_SUITE_P(Names, OuTest, ::testing::ValuesIn(kUnits));

struct TreeCase {
    const char* list;
    const char* dn;
    bool match;
};

void PrintTo(const TreeCase& c, std::ostream* os) {
    *os << c.list << " / " << c.dn;
}

// An entry matches when it is the computer's unit or anything above it, so for PC1 in Team under
// Berlin the entries for Team, Berlin and the whole domain all match. Names contain commas, hence
// the '|' between entries; in the last row Hamburg fails, the blank entry is passed over and Sales
// matches.
const TreeCase kTrees[] = {
    {"OU=Team,OU=Berlin,DC=corp,DC=com", "CN=PC1,OU=Team,OU=Berlin,DC=corp,DC=com", true},
    {"OU=Berlin,DC=corp,DC=com", "CN=PC1,OU=Team,OU=Berlin,DC=corp,DC=com", true},
    {"DC=corp,DC=com", "CN=PC1,OU=Team,OU=Berlin,DC=corp,DC=com", true},
    {"DC=com", "CN=PC1,OU=Team,OU=Berlin,DC=corp,DC=com", false},  // the last component alone never
    {"OU=Hamburg,DC=corp,DC=com", "CN=PC1,OU=Team,OU=Berlin,DC=corp,DC=com", false},
    {"OU=Sales,DC=corp,DC=com", "CN=LOUIS-PC,OU=Sales,DC=corp,DC=com", true},
    {"OU=Hamburg,DC=corp,DC=com| |OU=Sales,DC=corp,DC=com", "CN=OUTPOST,OU=Sales,DC=corp,DC=com", true},
};

class TreeTest : public ::testing::TestWithParam<TreeCase> {};

TEST_P(TreeTest, UnitOrAnyAbove) {
    const TreeCase& c = GetParam();
    EXPECT_EQ(CpsOUTreeMatches(W(c.list), W(c.dn)) != FALSE, c.match) << c.list << " / " << c.dn;
}

INSTANTIATE_TEST_SUITE_P(Trees, TreeTest, ::testing::ValuesIn(kTrees));

// The one definition file both machines read: per object, the blocks and the label each gives.
std::string MachineDefinitions() {
    // On each machine at most one block of an object should match, so the label in the summary
    // tells which one was taken. A block labelled "never" must lose on both machines: "X64" by its
    // letter case, "DC=com" because it is only the last component, and the second block of All
    // because no machine here is both 6.1 and English. The version list " 10 . 0 | 6.3" also
    // checks that blanks inside a number do not count.
    std::string objects =
        Object("Version", "{V}", {{"OSVersionNumber=\"6.1\"", "v6.1"}, {"OSVersionNumber=\" 10 . 0 | 6.3\"", "v10"}}) +
        Object("Language", "{L}", {{"OSLanguage=\"de\"", "de"}, {"OSLanguage=\"fr | en\"", "en"}}) +
        Object("Bitness", "{B}", {{"OSBitness=\"X64\"", "never"}, {"OSBitness=\"x86\"", "x86"}, {"OSBitness=\"x64\"", "x64"}}) +
        Object("Type", "{T}", {{"OSType=\"client\"", "client"}, {"OSType=\"server\"", "server"}}) +
        Object("ProgramFiles", "{P}",
               {{"EnvironmentVariable=\"%ProgramFiles%==C:\\Program Files\"", "pf-c"},
                {"EnvironmentVariable=\"ProgramFiles==C:\\Programme\"", "pf-programme"}}) +
        // A variable this environment lacks is an alternative that does not match, not a failure.
        Object("Environment", "{E}", {{"EnvironmentVariable=\"NO_SUCH_VARIABLE==1 | | windir==c:\\windows\"", "env"}}) +
        Object("Unit", "{U}",
               {{"ADComputerOU=\"OU=Workstations,OU=Berlin,DC=corp,DC=example,DC=com\"", "ou-berlin"},
                {"ADComputerOU=\"OU=Sales,OU=Hamburg,DC=corp,DC=example,DC=com\"", "ou-sales"}}) +
        Object("Tree", "{R}",
               {{"ADComputerOUTree=\"OU=Berlin,DC=corp,DC=example,DC=com\"", "tree-berlin"},
                {"ADComputerOUTree=\"OU=Hamburg,DC=corp,DC=example,DC=com\"", "tree-hamburg"}}) +
        Object("Domain", "{D}", {{"ADComputerOUTree=\"DC=com\"", "never"}, {"ADComputerOUTree=\"DC=example,DC=com\"", "domain"}}) +
        Object("All", "{A}",
               {{"OSVersionNumber=\"10.0\" OSLanguage=\"en\" OSBitness=\"x64\" OSType=\"client\"", "all-10"},
                {"OSVersionNumber=\"6.1\" OSLanguage=\"en\"", "never"}});
    // The group's name is what the expected summaries begin with: "Machines{...}".
    return Definition("{F-MACHINES}", Group("Machines", "{GM}", objects));
}

// Both machines share this directory. The names in the [computer:...] sections have to agree with
// the ComputerName lines in kMachines, as the OU and tree conditions depend on the DN given here.
// In a DN line only the first equals sign separates key and value; the others belong to the name.
const char kDirectory[] = R"([domain]
DnsName=corp.example.com
NetbiosName=CORP
Sid=S-1-5-21-1000-2000-3000

[dc:DC1]
Address=10.0.0.10

[computer:PC1]
Rid=1500
DN=CN=PC1,OU=Workstations,OU=Berlin,DC=corp,DC=example,DC=com

[computer:LOUIS-PC]
Rid=1501
DN=CN=LOUIS-PC,OU=Sales,OU=Hamburg,DC=corp,DC=example,DC=com
)";

struct MachineCase {
    // Serves as the name of the machine's folder and as the suffix of the test's name, so it must
    // be unique and made of letters, digits and underscores only.
    const char* name;
    const char* config;  // [machine] lines beyond the domain's
    // Expected text of CpsSummary: the label of the chosen block per object, in the order of the
    // file, with "-" where no block matched.
    const char* summary;
};

void PrintTo(const MachineCase& c, std::ostream* os) {
    *os << c.name;
}

// The second row differs from the first in every condition. Version 6.1 with locale 0x407 gives
// "v6.1" and "de"; All stays "-" because its first block asks for 10.0 and its second, though the
// version fits, asks for English. ProgramFilesFolder moves the folder, so the "C:\Programme" block
// is taken instead of "pf-c". Unit and Tree come from the DN of LOUIS-PC, whose own name contains
// "OU".
const MachineCase kMachines[] = {
    {"Windows10EnglishX64Workstation",
     "ComputerName=PC1\nOsMajor=10\nOsMinor=0\nProductType=1\nSystemLocale=0x409\nArchitecture=x64\n",
     "Machines{Version=v10,Language=en,Bitness=x64,Type=client,ProgramFiles=pf-c,Environment=env,"
     "Unit=ou-berlin,Tree=tree-berlin,Domain=domain,All=all-10}"},
    {"Windows7GermanX86ServerNamedWithOU",
     "ComputerName=LOUIS-PC\nOsMajor=6\nOsMinor=1\nProductType=3\nSystemLocale=0x407\nArchitecture=x86\n"
     "ProgramFilesFolder=C:\\Programme\n",
     "Machines{Version=v6.1,Language=de,Bitness=x86,Type=server,ProgramFiles=pf-programme,Environment=env,"
     "Unit=ou-sales,Tree=tree-hamburg,Domain=domain,All=-}"},
};

class MachineMatchTest : public ::testing::TestWithParam<MachineCase> {
protected:
    void SetUp() override {
        m_dir = kav::testing::MakeTempDir("cpsmatch");
        std::filesystem::create_directories(m_dir / "directory");
        std::ofstream(m_dir / "directory" / "directory.ini") << kDirectory;
        // The builder is a process-wide setting, so the previous one is kept and put back in
        // TearDown; otherwise later tests would build their items with this one.
        m_pfnOld = SetCpsItemBuilder(BuildTestHandler);
    }
    void TearDown() override {
        SetCpsItemBuilder(m_pfnOld);
        // A failed test leaves its folders on disk, with the machine.ini and files it ran on.
        if (!HasFailure()) std::filesystem::remove_all(m_dir);
    }

    // Boots the machine on a thread of its own, reads the definitions there, and shuts it down.
    std::string ReadOn(const MachineCase& c) {
        const std::filesystem::path root = m_dir / c.name;
        std::filesystem::create_directories(root);
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before Boot reads it. The case's lines land in the [machine] section, and each config
        // must end with a newline or its last line would run into "Clock=virtual".
        std::ofstream(root / "machine.ini") << "[machine]\n"
                                            << c.config
                                            << "Clock=virtual\nNetbiosDomain=CORP\nDnsDomain=corp.example.com\n"
                                               "[directory]\nPath="
                                            << (m_dir / "directory").string() << "\n";
        // Stays as the result when an ASSERT below leaves the thread early, so the comparison in
        // the test fails too instead of meeting an empty string.
        std::string summary = "<not read>";
        // The fatal ASSERT macros return without a value, which ReadOn could not do but this
        // lambda can. Capturing by reference is sound because join comes before ReadOn returns.
        std::thread([&] {
            kav::testing::BootedRoot machine;
            ASSERT_EQ(machine.Boot(root), 0u);
            // The configuration is a singleton. It is released before its first use here and again
            // before the machine stops, so that settings made on one machine are not carried over
            // to the next.
            KavConfig::ReleaseInstance();
            ASSERT_TRUE(CreateDirectoryW(TEXT("C:\\Kav"), nullptr));
            ASSERT_EQ(KavConfig::GetInstance().SetInstallationDirectory(TEXT("C:\\Kav")), 0u);
            // The schema has to lie in the installation directory before Init runs, so the order
            // is: create the folder, name it to the configuration, write the file.
            WriteTestFile(TEXT("C:\\Kav\\CPSValidationSchema.xsd"), HostText(KAV_CPS_SCHEMA).c_str());
            ASSERT_TRUE(CreateDirectoryW(TEXT("C:\\Defs"), nullptr));
            WriteTestFile(TEXT("C:\\Defs\\machines.xml"), MachineDefinitions().c_str());
            EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
            {
                // The inner block destroys the set before CoUninitialize and before the machine
                // stops; the summary is a plain string and outlives both.
                CCPSSchema set(TEXT("C:\\Defs"));
                EXPECT_EQ(set.Init(), 0u);
                summary = CpsSummary(set);
            }
            CoUninitialize();
            KavConfig::ReleaseInstance();
            machine.Stop();
        }).join();
        return summary;
    }

    std::filesystem::path m_dir;
    PFN_CPS_ITEM_BUILDER m_pfnOld = nullptr;
};

TEST_P(MachineMatchTest, MachinePicksItsBlocks) {
    // One string comparison covers all ten objects, so a failure shows every block the machine
    // picked.
    EXPECT_EQ(ReadOn(GetParam()), GetParam().summary);
}

INSTANTIATE_TEST_SUITE_P(Machines, MachineMatchTest, ::testing::ValuesIn(kMachines),
                         [](const auto& info) { return std::string(info.param.name); });

// Facts a machine of this platform cannot have: an unknown processor ends the reading of the
// object with the bitness condition, which keeps no handler; the next object is read.
class UnknownProcessor : public ICpsMachineFacts {
public:
    CString OSVersion() override { return TEXT("10.0"); }
    DWORD Language(CString* psName) override {
        *psName = TEXT("en");
        return 0;
    }
    // Answers TRUE, so the question itself succeeds and it is the value 12 that gets refused, not
    // a failed call.
    BOOL Architecture(WORD* pn) override {
        *pn = 12;  // ARM64
        return TRUE;
    }
    CString OSType() override { return TEXT("client"); }
    DWORD EnvironmentVariable(const CString&, CString* psValue) override {
        psValue->Empty();
        return ERROR_ENVVAR_NOT_FOUND;
    }
    HRESULT ComputerDN(CString* psName, BOOL* pbCreated) override {
        *pbCreated = TRUE;
        *psName = TEXT("CN=X,OU=Y,DC=z");
        return S_OK;
    }
};

TEST_F(CpsTest, UnknownProcessorEndsOnlyTheObjectThatAsks) {
    // The first block of O1 has no condition and its label is expected to remain; the second asks
    // for the bitness and ends the reading of O1. O2 asks only for the language, which the facts
    // can answer.
    WriteDefinition("a.xml", Definition("{F1}", Group("A", "{GA}",
                                                      Object("O1", "{O1}", {{"", "first"}, {"OSBitness=\"x64\"", "x64"}}) +
                                                          Object("O2", "{O2}", {{"OSLanguage=\"en\"", "en"}}))));
    UnknownProcessor facts;
    CCPSSchema set(kDefinitions);
    // The facts must be in place before Init, which evaluates the conditions. They are declared
    // before the set and so outlive it.
    set.SetMachineFacts(&facts);
    // An unknown processor is logged but does not make the whole load fail.
    EXPECT_EQ(set.Init(), 0u);
    EXPECT_EQ(Summary(set), "A{O1=first,O2=en}");
    EXPECT_TRUE(Logged("CCPSSchema::ProcessObject: GetNativeSystemInfo returned unsupported / unknown processor "
                       "architecture: 12"));
}

// Groups and objects on their own.
TEST(CpsCompartmentTest, EffectiveSwitchesTakeTheGroupWhereTheObjectSetsNone) {
    // The object's own switch wins whenever it is set: group ON with object OFF gives FALSE. Only
    // NOT_SET falls back to the group, and if that is NOT_SET as well the variable is expanded.
    struct Row {
        BYTE group, object;
        BOOL effective;
    } rows[] = {
        {CPS_SWITCH_ON, CPS_SWITCH_NOT_SET, TRUE},  {CPS_SWITCH_OFF, CPS_SWITCH_NOT_SET, FALSE},
        {CPS_SWITCH_ON, CPS_SWITCH_OFF, FALSE},     {CPS_SWITCH_OFF, CPS_SWITCH_ON, TRUE},
        {CPS_SWITCH_NOT_SET, CPS_SWITCH_NOT_SET, TRUE},
    };
    for (const Row& r : rows) {
        CCPSCompartment group(TEXT("G"), TEXT("{G}"), TEXT("a.xml"));
        group.SetWinDirEnvVarVirtualization(r.group);
        // The object reads the group's switch through this pointer, so the group is declared first
        // and destroyed last.
        CCPSObject object(TEXT("O"), TEXT("{O}"), &group);
        object.SetWinDirEnvVarVirtualization(r.object);
        // The BYTE values are cast to int because a stream would print them as characters.
        EXPECT_EQ(object.ExpandQVRWinDir(), r.effective) << int(r.group) << "/" << int(r.object);
        // The program-files switch was set on neither, so it keeps its default whatever the other
        // switch says.
        EXPECT_TRUE(object.ExpandQVRProgramFiles());
    }
}

TEST_F(CpsTest, GroupRefusesOnlyTheExactSameObjectGuid) {
    CCPSCompartment group(TEXT("G"), TEXT("{G}"), TEXT("a.xml"));
    EXPECT_EQ(group.AddCPSObject(nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // After a successful add the group owns the object, so the test does not delete it.
    EXPECT_EQ(group.AddCPSObject(new CCPSObject(TEXT("A"), TEXT("{abc}"), &group)), 0u);
    // GUIDs are compared letter by letter: "{ABC}" differs from "{abc}" and is accepted as a
    // second object.
    EXPECT_EQ(group.AddCPSObject(new CCPSObject(TEXT("B"), TEXT("{ABC}"), &group)), 0u);
    CCPSObject* pSame = new CCPSObject(TEXT("C"), TEXT("{abc}"), &group);
    EXPECT_EQ(group.AddCPSObject(pSame), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A refused object still belongs to the caller, which has to delete it.
    delete pSame;
    EXPECT_EQ(group.GetObjects().GetCount(), 2);
    EXPECT_TRUE(Logged("CCPSCompartment::AddCPSObject: An object with GUID <{abc}> already exists in the list of "
                       "objects in group <G> GUID=<{G}>!"));
    EXPECT_EQ(group.SetAccessMode(2), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(group.SetAccessMode(0), 0u);
}

TEST_F(CpsTest, StoreFolderEmptyUnlessItHoldsData) {
    const CString sFolder = TEXT("C:\\Store");
    EXPECT_TRUE(IsCPSFolderEmpty(sFolder));  // missing
    ASSERT_TRUE(CreateDirectoryW(sFolder, nullptr));
    EXPECT_TRUE(IsCPSFolderEmpty(sFolder));
    // None of these three names counts as data, so the folder still passes for empty with all of
    // them in it.
    WriteTestFile(sFolder + TEXT("\\desktop.ini"), "x");
    WriteTestFile(sFolder + TEXT("\\LastWrite.Timestamp"), "x");
    WriteTestFile(sFolder + TEXT("\\Thumbs.db"), "x");
    EXPECT_TRUE(IsCPSFolderEmpty(sFolder));
    ASSERT_TRUE(CreateDirectoryW(sFolder + TEXT("\\{O1}"), nullptr));
    EXPECT_FALSE(IsCPSFolderEmpty(sFolder));  // an empty object folder is data
    // Taken away again so that Data.xml alone is the reason for the next answer.
    ASSERT_TRUE(RemoveDirectoryW(sFolder + TEXT("\\{O1}")));
    WriteTestFile(sFolder + TEXT("\\Data.xml"), "x");
    EXPECT_FALSE(IsCPSFolderEmpty(sFolder));
    // The same listing tells whether the LastWrite marker is there, data or not.
    BOOL bMarker = FALSE;
    EXPECT_FALSE(IsCPSFolderEmpty(sFolder, &bMarker));
    EXPECT_TRUE(bMarker);
    // The flag is TRUE from the call before, so the next check also shows that it is written back
    // to FALSE and not merely left alone.
    ASSERT_TRUE(DeleteFileW(sFolder + TEXT("\\LastWrite.Timestamp")));
    EXPECT_FALSE(IsCPSFolderEmpty(sFolder, &bMarker));
    EXPECT_FALSE(bMarker);
    // The data file and the marker are looked up by name first, whatever their case; a folder
    // under either name is data, and no marker.
    WriteTestFile(sFolder + TEXT("\\LASTWRITE.TIMESTAMP"), "x");
    EXPECT_FALSE(IsCPSFolderEmpty(sFolder, &bMarker));
    EXPECT_TRUE(bMarker);
    // File names are not case-sensitive here, so this deletes the file written as
    // LASTWRITE.TIMESTAMP and frees the name for a folder.
    ASSERT_TRUE(DeleteFileW(sFolder + TEXT("\\LastWrite.Timestamp")));
    // Data.xml is still present and makes the store non-empty by itself, so this step is about the
    // flag: a folder with the marker's name does not set it.
    ASSERT_TRUE(CreateDirectoryW(sFolder + TEXT("\\LastWrite.Timestamp"), nullptr));
    EXPECT_FALSE(IsCPSFolderEmpty(sFolder, &bMarker));
    EXPECT_FALSE(bMarker);
    ASSERT_TRUE(RemoveDirectoryW(sFolder + TEXT("\\LastWrite.Timestamp")));
    ASSERT_TRUE(DeleteFileW(sFolder + TEXT("\\Data.xml")));
    // With the data file and the marker gone, this folder is the only thing left that can count as
    // data.
    ASSERT_TRUE(CreateDirectoryW(sFolder + TEXT("\\DATA.XML"), nullptr));
    EXPECT_FALSE(IsCPSFolderEmpty(sFolder, &bMarker));
    EXPECT_FALSE(bMarker);
    ASSERT_TRUE(RemoveDirectoryW(sFolder + TEXT("\\DATA.XML")));
    // The marker alone gives both answers at once: the store is empty, and the flag is TRUE.
    WriteTestFile(sFolder + TEXT("\\lastwrite.timestamp"), "x");
    EXPECT_TRUE(IsCPSFolderEmpty(sFolder, &bMarker));
    EXPECT_TRUE(bMarker);
    EXPECT_TRUE(IsCPSFolderEmpty(sFolder + TEXT("\\Data.xml"), &bMarker));  // a file is no folder
    EXPECT_FALSE(bMarker);
}

TEST_F(CpsTest, ObjectWithoutHandlerReportsItAndSucceeds) {
    CCPSCompartment group(TEXT("G"), TEXT("{G}"), TEXT("a.xml"));
    CCPSObject* pObject = new CCPSObject(TEXT("O"), TEXT("{O}"), &group);
    ASSERT_EQ(group.AddCPSObject(pObject), 0u);
    // Having no handler is a normal outcome, when no block fits the machine, so logon logs it and
    // returns 0 instead of an error.
    EXPECT_EQ(pObject->DoLogon(nullptr), 0u);
    EXPECT_EQ(pObject->HandleEmptyCPSStore(nullptr, CString()), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(Logged("CCPSObject::DoLogon: No platform specification matching this machine has been defined for "
                       "object <O> GUID=<{O}> in group <G> GUID=<{G}>. Not processing this object."));
    // The object passes its delete flag up to its group, which can then tell that it holds one
    // without a walk through its objects.
    pObject->SetDelete(1);
    EXPECT_EQ(group.GetHoldsDelete(), 1u);
}

}  // namespace
