// Loading a definition set from a folder: a table of folders (valid files, broken and invalid
// files, a missing installed schema, duplicate file, group and object GUIDs, objects that no block
// matches, failing items, files that try to reach a DTD, an entity or a schema by URL) with the
// groups and handlers each yields, the load's code and the lines it logs.
#include "CpsEngine/tests/cps_fixture.h"

namespace {

using kav::testing::Narrow;

// The DTD row names this path as an external entity. The file really exists during each test, so
// an entity that was resolved would bring in its text.
const char kSecretPath[] = "C:\\secret.txt";
// A marker that is easy to search for; the loader test requires that no log line contains it.
const char kSecret[] = "SECRET-4711";

// One row describes a definitions folder and what a load of it must yield: the groups with their
// handlers, the code and the log.
struct LoaderCase {
    const char* name;
    // File name and text; a name ending in "\\" makes a folder.
    std::vector<std::pair<std::string, std::string>> files;
    // False removes the installed validation schema before the load, so that only files naming a
    // schema of their own can still be validated.
    bool installedSchema;
    // "Group{Object=label}" summaries; alternatives separated by "|" where the listing order decides.
    std::string summary;
    // What Init returns for the folder as a whole. It can be an error although some files did
    // load, so the summary has to be checked as well.
    DWORD code;
    // Each entry must be found in the log. Where a message holds a position or a reason that the
    // test does not fix, the row gives the pieces around it as separate entries.
    std::vector<std::string> logged;
};

void PrintTo(const LoaderCase& c, std::ostream* os) {
    *os << c.name;
}

// Builds a file with one group and one object. The object's GUID is its name in braces, so "O1"
// gives "{O1}", and the empty first half of the pair is a platform block without conditions, which
// matches.
std::string Simple(const std::string& fileGuid, const std::string& group, const std::string& groupGuid,
                   const std::string& object, const std::string& label) {
    return Definition(fileGuid, Group(group, groupGuid, Object(object, "{" + object + "}", {{"", label}})));
}

const char kSchemaNs[] = "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"";

std::string WithOwnSchema(const std::string& location, const std::string& body) {
    return "<?xml version=\"1.0\"?>\n<GroupDefinitions " + std::string(kSchemaNs) +
           " xsi:noNamespaceSchemaLocation=\"" + location + "\" GUID=\"{F-OWN}\">\n" + body + "</GroupDefinitions>\n";
}

// A file that cannot be parsed or breaks its own schema gives ERROR_INVALID_DATA (13), but one
// that breaks the installed schema is skipped with code 0. GUIDs are compared without regard to
// case, so "{F1}" and "{f1}" clash; object GUIDs need to differ only within their group. The label
// "FAIL" makes an item fail: group A keeps O1 and a bare O2, O3 and group B are not read, and
// c.xml still loads.
const LoaderCase kCases[] = {
    {"TwoFilesLoad",
     {{"a.xml", Simple("{F1}", "A", "{GA}", "O1", "a1")},
      {"b.xml", Definition("{F2}", Group("B", "{GB}",
                                         Object("O2", "{O2}", {{"", "b1"}}) + Object("O3", "{O3}", {{"", "b2"}})))}},
     true,
     "A{O1=a1} B{O2=b1,O3=b2}",
     0,
     {"CCPSSchema::Init: Successfully loaded and validated the group definitions file <C:\\Defs\\a.xml>",
      "CPSGetSchemaFiles: Found schema file <C:\\Defs\\b.xml>"}},
    {"BrokenFileSkippedWithLineAndPosition",
     {{"a.xml", Simple("{F1}", "A", "{GA}", "O1", "a1")},
      {"broken.xml", "<?xml version=\"1.0\"?>\n<GroupDefinitions GUID=\"{F2}\">\n  <Group Name=\"X GUID=\"{GX}\"/>\n"
                     "</GroupDefinitions>\n"}},
     true,
     "A{O1=a1}",
     ERROR_INVALID_DATA,
     {"CCPSSchema::Init: Failed to load the cross-platform definition file <C:\\Defs\\broken.xml>, error in line 3 "
      "at position ",
      ". Skipping this file..."}},
    {"InvalidFileSkippedWithValidationReason",
     {{"a.xml", Simple("{F1}", "A", "{GA}", "O1", "a1")},
      {"invalid.xml", Definition("{F2}", "  <Group Name=\"NoGuid\">\n  </Group>\n")}},
     true,
     "A{O1=a1}",
     0,
     {"CCPSSchema::Init: Failed to validate the group definitions file <C:\\Defs\\invalid.xml>, error in line 3 at "
      "position ",
      ", Reason: "}},
    {"MissingInstalledSchemaSkipsOnlyFilesWithoutTheirOwn",
     {{"a.xml", Simple("{F1}", "A", "{GA}", "O1", "a1")},
      {"own.xml", WithOwnSchema("own.xsd", Group("Own", "{GOWN}", Object("O9", "{O9}", {{"", "own"}})))}},
     false,
     "Own{O9=own}",
     ERROR_FILE_NOT_FOUND,
     {"CCPSSchema::Init: CPS validation schema file <C:\\Program Files\\Kav\\CPSValidationSchema.xsd> is missing "
      "from the installation directory. Skipping this cross-platform definition file <C:\\Defs\\a.xml>",
      "CCPSSchema::Init: Using the xsd file <own.xsd> specified in the cross-platform definition file "
      "<C:\\Defs\\own.xml> to validate this file."}},
    {"FileViolatingItsOwnSchemaSkipped",
     {{"own.xml", WithOwnSchema("own.xsd", "  <Group Name=\"NoGuid\"/>\n")}},
     true,
     "",
     ERROR_INVALID_DATA,
     {"CCPSSchema::Init: Failed to load the cross-platform definition file <C:\\Defs\\own.xml>, error in line 3"}},
    {"DuplicateFileGuidReadsOneFile",
     {{"a.xml", Simple("{F1}", "A", "{GA}", "O1", "a1")}, {"b.xml", Simple("{f1}", "B", "{GB}", "O2", "b1")}},
     true,
     "A{O1=a1}|B{O2=b1}",
     1,
     {"CCPSSchema::AddCompartmentToList: Duplicate Group definition GUID attribute <"}},
    {"DuplicateGroupGuidPassedOverRestOfFileRead",
     {{"a.xml", Definition("{F1}", Group("X", "{G}", Object("O1", "{O1}", {{"", "x"}})) +
                                       Group("Y", "{g}", Object("O2", "{O2}", {{"", "y"}})) +
                                       Group("Z", "{H}", Object("O3", "{O3}", {{"", "z"}})))}},
     true,
     "X{O1=x} Z{O3=z}",
     0,
     {"CCPSSchema::AddCompartmentToList: GUID <{g}> for group <Y> is already in use. Group will not be processed."}},
    {"DuplicateObjectGuidPassedOverWithinItsGroupOnly",
     {{"a.xml",
       Definition("{F1}", Group("A", "{GA}",
                                Object("O1", "{O}", {{"", "1"}}) + Object("O2", "{o}", {{"", "2"}}) +
                                    Object("O3", "{P}", {{"", "3"}})) +
                              Group("B", "{GB}", Object("O4", "{O}", {{"", "4"}})))}},
     true,
     "A{O1=1,O3=3} B{O4=4}",
     0,
     {"CCPSSchema::ProcessCompartment: GUID <{o}> for object <O2> is already in use. Object will not be processed."}},
    {"ObjectNoBlockMatchesStaysWithoutHandlerAndReadingGoesOn",
     {{"a.xml",
       Definition("{F1}", Group("A", "{GA}",
                                Object("O1", "{O1}", {{"OSVersionNumber=\"5.0\"", "old"}}) +
                                    Object("O2", "{O2}", {}) + Object("O3", "{O3}", {{"", "any"}})) +
                              Group("B", "{GB}", Object("O4", "{O4}", {{"", "b"}})))}},
     true,
     "A{O1=-,O2=-,O3=any} B{O4=b}",
     0,
     {}},
    {"FailingItemEndsItsGroupAndFileNotTheOthers",
     {{"a.xml", Definition("{F1}", Group("A", "{GA}",
                                         Object("O1", "{O1}", {{"", "a"}}) + Object("O2", "{O2}", {{"", "FAIL"}}) +
                                             Object("O3", "{O3}", {{"", "c"}})) +
                                       Group("B", "{GB}", Object("O4", "{O4}", {{"", "b"}})))},
      {"c.xml", Simple("{F3}", "C", "{GC}", "O5", "c5")}},
     true,
     "A{O1=a,O2=-} C{O5=c5}",
     ERROR_INVALID_DATA,
     {"CCPSSchema::ProcessPlatform: ProcessRegistryValue failed with: 13",
      "CCPSSchema::ProcessCompartment: ProcessObject failed with: 13",
      "CCPSSchema::Init: Failed to load groups in the group definitions file <C:\\Defs\\a.xml>, reason: "}},
    {"EmptyNamesTakeTheGuid",
     {{"a.xml", Definition("{F1}", Group("", "{GE}", Object("", "{OE}", {{"", "e"}})))}},
     true,
     "{GE}{{OE}=e}",
     0,
     {}},
    {"EveryMatchingBlockReadTheLastWins",
     {{"a.xml", Definition("{F1}", Group("A", "{GA}",
                                         Object("O1", "{O1}",
                                                {{"", "first"}, {"OSVersionNumber=\"3.1\"", "no"}, {"", "second"}})))}},
     true,
     "A{O1=second}",
     0,
     {}},
    {"DtdAndExternalEntityNeverRead",
     {{"a.xml", Simple("{F1}", "A", "{GA}", "O1", "a1")},
      {"dtd.xml", std::string("<?xml version=\"1.0\"?>\n<!DOCTYPE GroupDefinitions [<!ENTITY x SYSTEM \"") + kSecretPath +
                      "\">]>\n<GroupDefinitions GUID=\"{F2}\"><Group Name=\"&x;\" GUID=\"{GX}\"/></GroupDefinitions>\n"}},
     true,
     "A{O1=a1}",
     ERROR_INVALID_DATA,
     {"CCPSSchema::Init: Failed to load the cross-platform definition file <C:\\Defs\\dtd.xml>, error in line 2"}},
    {"SchemaLocationUrlNeverFetched",
     {{"url.xml", WithOwnSchema("http://schemas.example.test/cps.xsd", Group("U", "{GU}", ""))}},
     true,
     "",
     ERROR_INVALID_DATA,
     {"CCPSSchema::Init: Failed to load the cross-platform definition file <C:\\Defs\\url.xml>"}},
    {"SchemaLocationFileUrlNeverFetched",
     {{"url.xml", WithOwnSchema("file:///C:/Program%20Files/Kav/CPSValidationSchema.xsd", Group("U", "{GU}", ""))}},
     true,
     "",
     ERROR_INVALID_DATA,
     {"CCPSSchema::Init: Failed to load the cross-platform definition file <C:\\Defs\\url.xml>"}},
    {"SchemaOnAnotherComputerNeverFetched",
     {{"unc.xml", WithOwnSchema("\\\\fs1\\schemas\\cps.xsd", Group("U", "{GU}", ""))},
      {"a.xml", Simple("{F1}", "A", "{GA}", "O1", "a1")}},
     true,
     "A{O1=a1}",
     ERROR_INVALID_DATA,
     {"CCPSSchema::Init: The xsd file <\\\\fs1\\schemas\\cps.xsd> named in the cross-platform definition file "
      "<C:\\Defs\\unc.xml> is not a file beside it or on this machine. Skipping this file..."}},
    {"SchemaOutsideTheDefinitionsFolderRefused",
     {{"up.xml", WithOwnSchema("../Program Files/Kav/CPSValidationSchema.xsd", Group("U", "{GU}", ""))}},
     true,
     "",
     ERROR_INVALID_DATA,
     {"is not a file beside it or on this machine. Skipping this file..."}},
    {"SchemaOnThisMachineAccepted",
     {{"local.xml", WithOwnSchema("C:\\Program Files\\Kav\\CPSValidationSchema.xsd",
                                  Group("L", "{GL}", Object("O1", "{O1}", {{"", "l"}})))}},
     true,
     "L{O1=l}",
     0,
     {"CCPSSchema::Init: Using the xsd file <C:\\Program Files\\Kav\\CPSValidationSchema.xsd> specified"}},
    {"FolderNamedLikeDefinitionPassedOver",
     {{"sub.xml\\", ""}, {"a.xml", Simple("{F1}", "A", "{GA}", "O1", "a1")}},
     true,
     "A{O1=a1}",
     0,
     {}},
};

// The share \\fs1\schemas holds a valid schema: a file naming it would load if it were fetched.
class LoaderTest : public CpsTest, public ::testing::WithParamInterface<LoaderCase> {
protected:
    // Backs the share with a folder of the test's own and returns the configuration section that
    // maps \\fs1\schemas to it, so a refusal of that path cannot come from a missing file.
    std::string MachineConfigText() override {
        const std::filesystem::path share = TempDir() / "schemas";
        // The copy below does not create folders, so the target has to exist first.
        std::filesystem::create_directories(share);
        std::filesystem::copy_file(KAV_CPS_SCHEMA, share / "cps.xsd");
        return "[shares]\n\\\\fs1\\schemas=" + share.string() + "\n";
    }
};

// Fills the definitions folder from the row, loads it once and compares the code, the file count,
// the summary and the log.
TEST_P(LoaderTest, LoadsWhatTheFolderHolds) {
    const LoaderCase& c = GetParam();
    // Written for every row, so the search for the secret at the end means something whichever
    // file is loaded.
    WriteTestFile(CString(kav::testing::Wide(kSecretPath).c_str()), kSecret);
    if (!c.installedSchema) {
        // A failed deletion has to stop the test, since the row would otherwise run with the
        // schema still installed.
        ASSERT_TRUE(DeleteFileW(InstalledSchema()));
    }
    // The schema lies beside the definitions in every row but is not added to nFiles, so the count
    // check also shows that an .xsd is not taken for a definition file.
    WriteTestFile(DefinitionFile("own.xsd"), HostText(KAV_CPS_SCHEMA).c_str());
    int nFiles = 0;
    for (const auto& [name, text] : c.files) {
        // The trailing backslash is only the row's mark for a folder: "sub.xml\" creates a folder
        // called "sub.xml". It is left out of nFiles because the loader must not count it as a
        // definition file.
        if (name.back() == '\\') {
            ASSERT_TRUE(CreateDirectoryW(DefinitionFile(name.substr(0, name.size() - 1).c_str()), nullptr));
            continue;
        }
        WriteDefinition(name.c_str(), text);
        ++nFiles;
    }

    CCPSSchema set(kDefinitions);
    EXPECT_EQ(set.Init(), c.code);
    // The count covers the files found, not those loaded: a broken, invalid or duplicate file is
    // included, so the broken-file row expects 2 although one file yields groups.
    EXPECT_EQ(set.GetFileCount(), nFiles);
    const std::string summary = Summary(set);
    bool known = false;
    // Compares the summary with each alternative between the "|" signs and stops at the first
    // match. For "A{O1=a1}|B{O2=b1}" the first pass takes the 8 characters before the sign, and
    // the second starts at 9 and runs to the end. An empty expectation is compared once, as an
    // empty string.
    for (size_t at = 0, next; !known; at = next + 1) {
        next = c.summary.find('|', at);
        known = c.summary.substr(at, next == std::string::npos ? std::string::npos : next - at) == summary;
        // Needed to end the loop after the last alternative: npos + 1 wraps to 0, and the search
        // would start again from the beginning without end.
        if (next == std::string::npos) break;
    }
    // Prints the summary that was built, since the row's name alone would not show which group or
    // object differs.
    EXPECT_TRUE(known) << summary;
    for (const std::string& line : c.logged) EXPECT_TRUE(Logged(line)) << line;
    // Checks every logged line, error reasons included, so entity text cannot slip out through a
    // parser message either.
    for (const std::string& line : Lines()) EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
}

// As in any parameterised suite, the row names become test names, so a new row needs a unique name
// of letters and digits.
INSTANTIATE_TEST_SUITE_P(Folders, LoaderTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Neither folder yields a group, but the codes differ: a folder without definition files gives
// ERROR_FILE_NOT_FOUND, and a path that does not exist gives ERROR_PATH_NOT_FOUND.
TEST_F(CpsTest, EmptyOrMissingFolderLoadsNoFiles) {
    CCPSSchema empty(kDefinitions);
    EXPECT_EQ(empty.Init(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(empty.GetFileCount(), 0);
    CCPSSchema missing(TEXT("C:\\NoSuchFolder"));
    EXPECT_EQ(missing.Init(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_TRUE(missing.m_lCompartments.IsEmpty());
}

// Path-variable switches: the file's global block sets the group defaults only when each level is
// there once; group, object and platform blocks override in document order.
TEST_F(CpsTest, VirtualizationBlocksSetTheSwitchesOfEachLevel) {
    // The global block turns WinDir off. Group A turns it on again and turns ProgramFiles off; O1
    // turns the profile switch off, and O2 turns ProgramFiles on. Group B has no block and shows
    // the plain defaults. The spellings "!QVR_WinDir!" and "!qvr_windir!" must mean the same
    // variable.
    WriteDefinition("a.xml", Definition("{F1}",
                                        "  <GlobalSettings><Virtualization><DoNotVirtualize>"
                                        "<Variable>!QVR_WinDir!</Variable></DoNotVirtualize></Virtualization>"
                                        "</GlobalSettings>\n"
                                        "  <Group Name=\"A\" GUID=\"{GA}\"><Virtualization><DoNotVirtualize>"
                                        "<Variable>!qvr_programfiles!</Variable></DoNotVirtualize><Virtualize>"
                                        "<Variable>!qvr_windir!</Variable></Virtualize></Virtualization>\n"
                                        "    <Object Name=\"O1\" GUID=\"{O1}\"><Virtualization><DoNotVirtualize>"
                                        "<Variable>!qvr_profilesdirectory!</Variable><Variable>!other!</Variable>"
                                        "</DoNotVirtualize></Virtualization><Platform><File><FileName>f</FileName>"
                                        "</File></Platform></Object>\n"
                                        "    <Object Name=\"O2\" GUID=\"{O2}\"><Virtualization><Virtualize>"
                                        "<Variable>!qvr_programfiles!</Variable></Virtualize></Virtualization>"
                                        "</Object>\n"
                                        "  </Group>\n"
                                        "  <Group Name=\"B\" GUID=\"{GB}\"/>\n"));
    CCPSSchema set(kDefinitions);
    ASSERT_EQ(set.Init(), 0u);
    // Has to hold before the head and tail are read as two different groups below.
    ASSERT_EQ(set.m_lCompartments.GetCount(), 2);
    const CCPSCompartment* a = set.m_lCompartments.GetHead();
    const CCPSCompartment* b = set.m_lCompartments.GetTail();
    EXPECT_EQ(a->GetProgramFilesEnvVarVirtualization(), CPS_SWITCH_OFF);
    // On, because the group's own Virtualize entry overrides the file's global block.
    EXPECT_EQ(a->GetWinDirEnvVarVirtualization(), CPS_SWITCH_ON);
    // No block at file or group level names this variable, so the switch keeps its default, on.
    EXPECT_EQ(a->GetUserProfileEnvVarVirtualization(), CPS_SWITCH_ON);
    EXPECT_EQ(b->GetWinDirEnvVarVirtualization(), CPS_SWITCH_OFF);  // the file's default
    // Group A's setting must not leak into the next group of the same file.
    EXPECT_EQ(b->GetProgramFilesEnvVarVirtualization(), CPS_SWITCH_ON);
    const CCPSObject* o1 = a->GetObjects().GetHead();
    const CCPSObject* o2 = a->GetObjects().GetTail();
    EXPECT_FALSE(o1->ExpandQVRProgramFiles());  // not set: the group's off
    // O1 says nothing about WinDir, so it follows group A's on and not the file's off.
    EXPECT_TRUE(o1->ExpandQVRWinDir());
    // O1's own block wins over its group, where this switch is on.
    EXPECT_FALSE(o1->ExpandQVRUserProfile());
    EXPECT_TRUE(o2->ExpandQVRProgramFiles());  // on, whatever the group says
    // O1's block also names "!other!", which is no known variable. It must neither fail the load
    // nor keep the platform block after it from being read.
    ASSERT_NE(o1->GetHandler(), nullptr);
    EXPECT_EQ(o1->GetHandler()->GetType(), CPS_TYPE_FILE);
}

// Three objects give two entries: O2 has no platform block, so it has no handler and adds nothing
// to the list.
TEST_F(CpsTest, MonitoredObjectsListedFromEveryHandler) {
    WriteDefinition("a.xml", Definition("{F1}", Group("A", "{GA}",
                                                      Object("O1", "{O1}", {{"", "k1"}}) + Object("O2", "{O2}", {}) +
                                                          Object("O3", "{O3}", {{"", "k3"}}))));
    CCPSSchema set(kDefinitions);
    ASSERT_EQ(set.Init(), 0u);
    // The return value is a status code, 0 for success; the entries themselves are read from
    // m_lMonitoredObjects.
    EXPECT_EQ(set.GetMonitoredObjects(), 0u);
    ASSERT_EQ(set.m_lMonitoredObjects.GetCount(), 2);
    EXPECT_EQ(set.m_lMonitoredObjects.GetHead().m_sName, u"k1");
    // Entries follow document order, so the tail is O3. Each one carries the GUIDs of its object
    // and its group, which lets it be traced back without the handler.
    EXPECT_EQ(set.m_lMonitoredObjects.GetTail().m_sObjectGUID, u"{O3}");
    EXPECT_EQ(set.m_lMonitoredObjects.GetTail().m_sCompartmentGUID, u"{GA}");
    EXPECT_EQ(set.m_lMonitoredObjects.GetTail().m_nType, CPS_TYPE_REGISTRY_VALUE);
}

}  // namespace
