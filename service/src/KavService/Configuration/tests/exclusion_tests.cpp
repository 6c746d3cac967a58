// Path inclusion and exclusion decided from a table of lists and paths, the registry list tests,
// the small path tests, and the profile folder variables for each Windows version.
#include "Common/DirectoryOps.h"
#include "Common/PathHelpers.h"
#include "Configuration/PathExclusion.h"
#include "Configuration/ProfileVariables.h"
#include "config_fixture.h"

namespace {

using List = std::vector<const char16_t*>;

// Puts entries straight into one expanded list of the settings, without going through policy or
// INI values. The member pointer picks the list. The old content is removed first, so a call
// replaces the list, and an empty entries argument clears it.
void SetExpanded(CStringArray KavSettings::*member, const List& entries) {
    KavConfig::GetInstance().Update([&](KavSettings& s) {
        CStringArray& list = s.*member;
        list.RemoveAll();
        for (const char16_t* e : entries) list.Add(e);
        SortPathList(list, TRUE);  // as the read pass leaves them
    });
}

// Four lists, one path and the expected decision, 1 for excluded and 0 for kept. Entries without a
// drive are relative to the profile folder, so AppData\Local stands for
// C:\Users\joe\AppData\Local. Entries with a drive, such as D:\Data, are for paths outside the
// profiles directory.
struct ExclusionCase {
    const char* name;
    List dirExclusions, dirInclusions, fileExclusions, fileInclusions;
    const char16_t* path;
    bool directory;
    int excluded;
};

// Takes the parameter through WithParamInterface because ConfigTest already brings in the
// googletest base class; TestWithParam would add it a second time.
class ExclusionTable : public ConfigTest, public ::testing::WithParamInterface<ExclusionCase> {};

// Sets all four lists in each case, the empty ones too, so that a decision depends on the row
// alone. The profiles directory is fixed at C:\Users because it decides whether a path is read
// relative to a profile or as an outside path.
TEST_P(ExclusionTable, Decides) {
    const ExclusionCase& c = GetParam();
    KavConfig& config = KavConfig::GetInstance();
    config.SetProfilesDirectory(TEXT("C:\\Users"));
    SetExpanded(&KavSettings::m_aSyncExclusionListDirExpanded, c.dirExclusions);
    SetExpanded(&KavSettings::m_aSyncDirListExpanded, c.dirInclusions);
    SetExpanded(&KavSettings::m_aSyncExclusionListFilesExpanded, c.fileExclusions);
    SetExpanded(&KavSettings::m_aSyncFileListExpanded, c.fileInclusions);
    // Neither valid answer is -1, so a call that returns 0 without writing its decision still
    // fails the comparison.
    int excluded = -1;
    EXPECT_EQ(IsFSPathExcluded(c.path, c.directory, 0, &excluded, nullptr, nullptr, nullptr, TRUE, TRUE), 0u);
    EXPECT_EQ(excluded, c.excluded) << kav::testing::Narrow(c.path);
}

const List kLocal = {u"AppData\\Local"};
// Lies inside kLocal and is the longer entry, 20 characters against 13, which is what lets it take
// a subfolder back from the exclusion.
const List kVendor = {u"AppData\\Local\\Vendor"};

// Between folder lists the longer matching entry wins, and on equal length the exclusion stands.
// An entry matches only up to a separator or the end, so AppData\Local leaves LocalLow alone. File
// lists are applied after that: *.log excludes a file even in an included folder. A pattern also
// reaches subfolders unless it ends in a bar or, like \*.tmp, starts with a backslash. With empty
// lists, the hive files directly in the profile, the profile folder and the profiles directory are
// still excluded. Outside the profiles directory a path is excluded unless a list includes it.
INSTANTIATE_TEST_SUITE_P(
    Paths, ExclusionTable,
    ::testing::Values(
        ExclusionCase{"deeperInclusion",
                      kLocal,
                      kVendor,
                      {},
                      {},
                      u"C:\\Users\\joe\\AppData\\Local\\Vendor\\x.dat",
                      false,
                      0},
        ExclusionCase{"belowExclusion",
                      kLocal,
                      kVendor,
                      {},
                      {},
                      u"C:\\Users\\joe\\AppData\\Local\\Other\\x.dat",
                      false,
                      1},
        ExclusionCase{
            "excludedFolderItself", kLocal, kVendor, {}, {}, u"C:\\Users\\joe\\AppData\\Local", true, 1},
        ExclusionCase{"noSeparatorAfterEntry",
                      kLocal,
                      kVendor,
                      {},
                      {},
                      u"C:\\Users\\joe\\AppData\\LocalLow\\x.dat",
                      false,
                      0},
        ExclusionCase{"sameLengthTakesNothingBack",
                      kLocal,
                      kLocal,
                      {},
                      {},
                      u"C:\\Users\\joe\\AppData\\Local\\x.dat",
                      false,
                      1},
        ExclusionCase{"hive", {}, {}, {}, {}, u"C:\\Users\\joe\\NTUSER.DAT", false, 1},
        ExclusionCase{"hiveLog", {}, {}, {}, {}, u"C:\\Users\\joe\\ntuser.dat.LOG1", false, 1},
        ExclusionCase{"hiveNameDeeper", {}, {}, {}, {}, u"C:\\Users\\joe\\AppData\\NTUSER.DAT", false, 0},
        ExclusionCase{"profileFolder", {}, {}, {}, {}, u"C:\\Users\\joe", true, 1},
        ExclusionCase{"profilesDirectory", {}, {}, {}, {}, u"C:\\Users", true, 1},
        ExclusionCase{
            "siblingOfProfilesDirectory", {}, {}, {}, {}, u"C:\\UsersArchive\\joe\\x.txt", false, 1},
        ExclusionCase{"siblingNotTakenForProfile",
                      {},
                      {},
                      {},
                      {u"C:\\UsersArchive\\joe\\x.txt"},
                      u"C:\\UsersArchive\\joe\\x.txt",
                      false,
                      0},
        ExclusionCase{"barPatternInFolder",
                      kLocal,
                      {},
                      {},
                      {u"AppData\\Local\\Vendor\\*.ini|"},
                      u"C:\\Users\\joe\\AppData\\Local\\Vendor\\a.ini",
                      false,
                      0},
        ExclusionCase{"barPatternNotBelow",
                      kLocal,
                      {},
                      {},
                      {u"AppData\\Local\\Vendor\\*.ini|"},
                      u"C:\\Users\\joe\\AppData\\Local\\Vendor\\sub\\a.ini",
                      false,
                      1},
        ExclusionCase{"patternBelow",
                      kLocal,
                      {},
                      {},
                      {u"AppData\\Local\\Vendor\\*.ini"},
                      u"C:\\Users\\joe\\AppData\\Local\\Vendor\\sub\\a.ini",
                      false,
                      0},
        ExclusionCase{"tmpAnywhere", {}, {}, {u"*.tmp"}, {}, u"C:\\Users\\joe\\Docs\\deep\\x.TMP", false, 1},
        ExclusionCase{"tmpBarRootOnly", {}, {}, {u"*.tmp|"}, {}, u"C:\\Users\\joe\\Docs\\x.tmp", false, 0},
        ExclusionCase{"tmpBarAtRoot", {}, {}, {u"*.tmp|"}, {}, u"C:\\Users\\joe\\x.tmp", false, 1},
        ExclusionCase{
            "rootedPatternBelow", {}, {}, {u"\\*.tmp"}, {}, u"C:\\Users\\joe\\Docs\\x.tmp", false, 0},
        ExclusionCase{"rootedPatternAtRoot", {}, {}, {u"\\*.tmp"}, {}, u"C:\\Users\\joe\\x.tmp", false, 1},
        ExclusionCase{"folderPatternDeeper",
                      {},
                      {},
                      {u"AppData\\*.TMP"},
                      {},
                      u"C:\\Users\\joe\\AppData\\sub\\x.tmp",
                      false,
                      1},
        ExclusionCase{"folderPatternPrefixOnly",
                      {},
                      {},
                      {u"AppData\\*.TMP"},
                      {},
                      u"C:\\Users\\joe\\AppDataX\\y.tmp",
                      false,
                      1},
        ExclusionCase{"fileExclusionAfterInclusion",
                      kLocal,
                      kVendor,
                      {u"*.log"},
                      {},
                      u"C:\\Users\\joe\\AppData\\Local\\Vendor\\x.log",
                      false,
                      1},
        ExclusionCase{"outsideIncluded", {}, {u"D:\\Data"}, {}, {}, u"D:\\Data\\a.txt", false, 0},
        ExclusionCase{"outsideIncludedFolder", {}, {u"D:\\Data"}, {}, {}, u"D:\\Data", true, 0},
        ExclusionCase{"outsideNotListed", {}, {u"D:\\Data"}, {}, {}, u"D:\\Other\\a.txt", false, 1},
        ExclusionCase{"outsideDeeperExclusion",
                      {u"D:\\Data\\Cache"},
                      {u"D:\\Data"},
                      {},
                      {},
                      u"D:\\Data\\Cache\\a.txt",
                      false,
                      1},
        ExclusionCase{"outsideFileExclusion",
                      {},
                      {u"D:\\Data"},
                      {u"D:\\Data\\*.tmp"},
                      {},
                      u"D:\\Data\\a.tmp",
                      false,
                      1},
        ExclusionCase{"outsideFileInclusion",
                      {},
                      {u"D:\\Data"},
                      {},
                      {u"D:\\Other\\a.txt"},
                      u"D:\\Other\\a.txt",
                      false,
                      0}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers invalid arguments first, then how a path is split into the profile folder name and the
// offset of the part relative to the profile. The calls share folder and offset, so each one must
// overwrite what the call before it left there.
TEST_F(ConfigTest, ExclusionParametersAndProfileInformation) {
    KavConfig::GetInstance().SetProfilesDirectory(TEXT("C:\\Users"));
    int excluded = 0;
    // Both the path and the decision pointer are required; without either one the result is 87,
    // ERROR_INVALID_PARAMETER. The other output pointers may be null, as the table cases show.
    EXPECT_EQ(IsFSPathExcluded(nullptr, 0, 0, &excluded, nullptr, nullptr, nullptr, TRUE, FALSE), 87u);
    EXPECT_EQ(IsFSPathExcluded(TEXT("C:\\x"), 0, 0, nullptr, nullptr, nullptr, nullptr, TRUE, FALSE), 87u);
    EXPECT_TRUE(Logged("IsFSPathExcluded: Parameters invalid!"));
    CString folder;
    // Starts at a value that none of the calls should produce, so an offset that was not written
    // shows up.
    unsigned offset = 99;
    EXPECT_EQ(
        ExtractProfileInformationFromFSPath(TEXT("C:\\Users\\joe\\AppData\\x"), &folder, &offset, TRUE, TRUE),
        0u);
    EXPECT_EQ(folder, TEXT("joe"));
    EXPECT_EQ(offset, 13u);
    EXPECT_EQ(ExtractProfileInformationFromFSPath(TEXT("C:\\Users\\joe\\"), &folder, &offset, TRUE, TRUE),
              0u);
    EXPECT_EQ(folder, TEXT("joe"));
    // Nothing follows the trailing backslash, so there is no relative part and the offset is 0
    // instead of 13. The folder name is still returned.
    EXPECT_EQ(offset, 0u);
    EXPECT_TRUE(
        Logged("ExtractProfileInformationFromFSPath: The path <C:\\Users\\joe\\> is identical to a user "
               "profile directory."));
    // A path outside the profiles directory is a normal answer, not an error: the call returns 0
    // and empties folder, which still held joe. UsersArchive merely begins with the same text as
    // Users, so a plain prefix comparison would get this wrong.
    EXPECT_EQ(ExtractProfileInformationFromFSPath(TEXT("C:\\UsersArchive\\x"), &folder, &offset, TRUE, TRUE),
              0u);
    EXPECT_TRUE(folder.IsEmpty());
    EXPECT_TRUE(
        Logged("ExtractProfileInformationFromFSPath: The path <C:\\UsersArchive\\x> is outside the profiles "
               "directory."));
    // Unlike the optional outputs of IsFSPathExcluded, the outputs here cannot both be left out.
    EXPECT_EQ(ExtractProfileInformationFromFSPath(TEXT("C:\\x"), nullptr, nullptr, TRUE, TRUE), 87u);
}

// The paths of the table are never created, but this case needs a real link on disk. The parent
// folder and the target are made before the junction that connects them.
TEST_F(ConfigTest, JunctionBelowProfileIsReported) {
    KavConfig::GetInstance().SetProfilesDirectory(TEXT("C:\\Users"));
    CreateDirectoryW(TEXT("C:\\Users"), nullptr);
    CreateDirectoryW(TEXT("C:\\Users\\joe"), nullptr);
    CreateDirectoryW(TEXT("C:\\Target"), nullptr);
    ASSERT_EQ(CreateJunctionPoint(TEXT("C:\\Users\\joe\\Link"), TEXT("C:\\Target"), kLogFailure,
                                  kQuietSuccess, kCreateFolder),
              0u);
    // Both start at 0 so that each 1 below must have come from the call. The reparse flag is a
    // separate output, which lets a caller tell a link from a folder excluded by a list.
    int excluded = 0, reparse = 0;
    EXPECT_EQ(IsFSPathExcluded(TEXT("C:\\Users\\joe\\Link"), TRUE, 0, &excluded, &reparse, nullptr, nullptr,
                               TRUE, TRUE),
              0u);
    EXPECT_EQ(reparse, 1);
    EXPECT_EQ(excluded, 1);
    EXPECT_TRUE(
        Logged("IsFSPathExcluded: Excluding directory <C:\\Users\\joe\\Link> because it is a junction or "
               "symbolic link."));
}

// The logon check has to let a walk pass through an excluded folder when something included lies
// further down. AppData is excluded and AppData\Roaming\Vendor included, so AppData\Roaming itself
// must be kept, or Vendor would never be reached. By the table rules of IsFSPathExcluded the same
// folder would count as below an exclusion.
TEST_F(ConfigTest, LogonVariantEntersFoldersLeadingToIncludedItems) {
    KavConfig& config = KavConfig::GetInstance();
    config.SetProfilesDirectory(TEXT("C:\\Users"));
    SetExpanded(&KavSettings::m_aSyncExclusionListDirExpanded, {u"AppData"});
    SetExpanded(&KavSettings::m_aSyncDirListExpanded, {u"AppData\\Roaming\\Vendor"});
    // Mirrored folders act as inclusions here: AppData\Mirror\a.txt is kept although no entry of
    // the folder inclusion list covers it.
    SetExpanded(&KavSettings::m_aMirrorFoldersListExpanded, {u"AppData\\Mirror"});
    CTlsUserData tls;
    tls.m_sProfilePath = TEXT("C:\\Users\\joe");
    // The global points at a local object, so it must be cleared before this test returns.
    g_pTlsUserData = &tls;
    int excluded = -1;
    EXPECT_EQ(IsFSPathExcludedForLogon(&tls, TEXT("C:\\Users\\joe\\AppData\\Roaming"),
                                       FILE_ATTRIBUTE_DIRECTORY, &excluded, TRUE, FALSE),
              0u);
    EXPECT_EQ(excluded, 0);
    EXPECT_EQ(IsFSPathExcludedForLogon(&tls, TEXT("C:\\Users\\joe\\AppData\\Mirror\\a.txt"), 0, &excluded,
                                       TRUE, FALSE),
              0u);
    EXPECT_EQ(excluded, 0);
    EXPECT_EQ(IsFSPathExcludedForLogon(&tls, TEXT("C:\\Users\\joe\\AppData\\Other\\a.txt"), 0, &excluded,
                                       TRUE, FALSE),
              0u);
    // Neither included, mirrored nor on the way to such a folder, so the exclusion of AppData
    // applies. The value was 0 after the previous call, so the 1 is newly written.
    EXPECT_EQ(excluded, 1);
    // The checks above are EXPECT, which carry on after a failure, so this line is still reached.
    // An ASSERT between the two assignments could leave the global pointing at a destroyed object.
    g_pTlsUserData = nullptr;
    // The user data is required; a null pointer gives 87 before any list can matter.
    EXPECT_EQ(IsFSPathExcludedForLogon(nullptr, TEXT("C:\\Users\\joe\\x"), 0, &excluded, TRUE, FALSE), 87u);
}

// An entry that ends in a star matches by prefix, and one without a star matches just that key.
// Case is ignored in both kinds and in the inclusion list as well.
TEST_F(ConfigTest, RegistryListsIgnoreCase) {
    SetExpanded(&KavSettings::m_aExclusionListRegistry, {u"Software\\Vendor*", u"Software\\Plain"});
    EXPECT_EQ(IsInRegistryExclusionList(TEXT("Software\\Vendor\\App")), 1u);
    EXPECT_EQ(IsInRegistryExclusionList(TEXT("software\\vendor\\App")), 1u);
    EXPECT_EQ(IsInRegistryExclusionList(TEXT("SOFTWARE\\PLAIN")), 1u);
    // Software\Plain has no star, so its subkeys are not covered, whereas Software\Vendor* covers
    // Vendor\App.
    EXPECT_EQ(IsInRegistryExclusionList(TEXT("Software\\Plain\\Sub")), 0u);
    // A star entry is a prefix: the same text inside another key's path is not excluded.
    EXPECT_EQ(IsInRegistryExclusionList(TEXT("Software\\VendorTools")), 1u);
    EXPECT_EQ(IsInRegistryExclusionList(TEXT("Software\\Classes\\Software\\Vendor\\App")), 0u);
    // A parent of listed keys is not excluded itself; otherwise everything else below Software
    // would be lost with it.
    EXPECT_EQ(IsInRegistryExclusionList(TEXT("Software")), 0u);
    // No inclusion entry has been set up to this point. Callers can ask this separately because an
    // empty list and a list without a match both make IsInRegistryInclusionList answer FALSE.
    EXPECT_TRUE(IsRegistryInclusionListEmpty());
    SetExpanded(&KavSettings::m_aInclusionListRegistry, {u"Software\\Keep"});
    EXPECT_FALSE(IsRegistryInclusionListEmpty());
    EXPECT_TRUE(IsInRegistryInclusionList(TEXT("software\\keep")));
    // The inclusion entry has no star, so the subkey is not a match, the same as for
    // Software\Plain above.
    EXPECT_FALSE(IsInRegistryInclusionList(TEXT("Software\\Keep\\Sub")));
}

// These functions work on their arguments alone, so no test machine is set up. A star stands for
// text within the last path component: it does not cross into Music\sub, and it is not accepted in
// place of a folder, as *\a.mp3 shows. Without a star the whole text must be equal apart from
// case.
TEST(PathTests, PatternsAndListMembership) {
    EXPECT_TRUE(MatchesPathPattern(TEXT("Music\\a.mp3"), TEXT("Music\\*.MP3")));
    EXPECT_FALSE(MatchesPathPattern(TEXT("Music\\sub\\a.mp3"), TEXT("Music\\*.mp3")));
    EXPECT_FALSE(MatchesPathPattern(TEXT("Music\\a.mp3"), TEXT("*\\a.mp3")));
    EXPECT_TRUE(MatchesPathPattern(TEXT("music\\A.mp3"), TEXT("Music\\a.mp3")));
    CStringArray list;
    list.Add(TEXT("appdata\\roaming"));
    // A list entry covers itself as a folder and what lies below it, ignoring case. AppData\Roam
    // is only a part of the entry's text, so it does not match, and an empty list matches nothing.
    EXPECT_TRUE(IsPathInList(TEXT("AppData\\Roaming\\x"), list));
    EXPECT_FALSE(IsPathInList(TEXT("AppData\\Roam"), list));
    EXPECT_FALSE(IsPathInList(TEXT("x"), CStringArray()));
}

// One input text with the result expected on Windows 10, the machine's initial version, and on
// Windows 8.1. Inserted folder names keep their case while the rest of the text comes out in lower
// case, which is why Plain\Text becomes plain\text.
struct VariableCase {
    const char* name;
    const char16_t* text;
    const char* win10;
    const char* win81;
};

class FolderVariables : public ConfigTest, public ::testing::WithParamInterface<VariableCase> {};

// Runs the same text twice in one test. The first call uses the machine as set up, then the
// version is changed to 6.3 build 9600, which is Windows 8.1, and the text is replaced again.
TEST_P(FolderVariables, ForEachWindowsVersion) {
    const VariableCase& c = GetParam();
    CString result;
    ASSERT_EQ(ReplaceProfileVariables(c.text, &result, TRUE), 0u);
    EXPECT_EQ(kav::testing::Narrow(result.GetString()), c.win10);
    Machine().Config().Set("machine", "OsMajor", "6");
    Machine().Config().Set("machine", "OsMinor", "3");
    Machine().Config().Set("machine", "OsBuild", "9600");
    // The version must be changed before this, and the instance dropped before the next
    // GetInstance. The existing instance would go on describing Windows 10, and the second half
    // would then test the wrong version.
    KavConfig::ReleaseInstance();
    // Stops the test if the new version was not picked up, so a wrong folder name below is not
    // mistaken for a fault in the replacement.
    ASSERT_EQ(KavConfig::GetInstance().GetOSShortName(), TEXT("Win8.1"));
    CString same = c.text;
    ASSERT_EQ(ReplaceProfileVariables(same, &same, TRUE), 0u);  // input and result may be one string
    EXPECT_EQ(kav::testing::Narrow(same.GetString()), c.win81);
}

// Only accessibility, cookies and osVariables differ between the two versions; the profile
// version, for example, is v6 on Windows 10 and v4 on Windows 8.1. An unknown variable is not an
// error: it stays in the text, in lower case and with its exclamation marks.
INSTANTIATE_TEST_SUITE_P(
    Texts, FolderVariables,
    ::testing::Values(
        VariableCase{"desktopAnyCase", u"!QVR_Desktop!\\x", "Desktop\\x", "Desktop\\x"},
        VariableCase{"startup", u"!qvr_startup!",
                     "AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup",
                     "AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup"},
        VariableCase{"accessibility", u"!qvr_accessibility!",
                     "AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Accessories\\Accessibility",
                     "AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Accessibility"},
        VariableCase{"cookies", u"!qvr_cookies!", "AppData\\Roaming\\Microsoft\\Windows\\Cookies",
                     "AppData\\Local\\Microsoft\\Windows\\INetCookies"},
        VariableCase{"history", u"!qvr_history!", "AppData\\Local\\Microsoft\\Windows\\History",
                     "AppData\\Local\\Microsoft\\Windows\\History"},
        VariableCase{"defaultRow", u"!qvr_localsettings!\\Temp", "AppData\\Local\\temp",
                     "AppData\\Local\\temp"},
        VariableCase{"unknown", u"!QVR_Unknown!\\X", "!qvr_unknown!\\x", "!qvr_unknown!\\x"},
        VariableCase{"noVariable", u"Plain\\Text", "plain\\text", "plain\\text"},
        VariableCase{"osVariables", u"!qvr_osbitness!-!qvr_profilever!", "x64-v6", "x64-v4"}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers the variables that stand for folders of the machine. Three of them in one text, parted by
// a backslash and a bar, show that replacement goes on after the first hit.
TEST_F(ConfigTest, MachineFolderVariables) {
    KavConfig::GetInstance().SetProfilesDirectory(TEXT("C:\\Users"));
    CString result;
    ASSERT_EQ(ReplaceProfileVariables(TEXT("!qvr_profilesdirectory!\\!qvr_windir!|!qvr_programfiles!"),
                                      &result, TRUE),
              0u);
    // Find gives -1 when the text is absent, so no variable may be left over. The Windows and
    // program folders are checked only in this way, without comparing their paths.
    EXPECT_EQ(result.Find(TEXT("!qvr")), -1) << kav::testing::Narrow(result.GetString());
    // Position 0 means that the result starts with the directory set above, followed by the
    // backslash from the input text.
    EXPECT_EQ(result.Find(TEXT("C:\\Users\\")), 0);
}

}  // namespace
