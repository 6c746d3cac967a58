// Whole runs of the folder-redirection extension through the policy engine, for jdoe logged on to
// a domain machine whose policy history the service's logon wrote: each mode, the per-user
// folder's access list, refused targets and inputs, failures that leave folders where they are.
#include "gpcse_fixture.h"

namespace {

using namespace kav::gpcse_test;

const std::u16string kBase = u"\\\\fs1\\redir\\jdoe";

// Share, home directory and below Documents each put their folder where the mode says, with
// its contents and its history; mode 4 leaves Music alone. The events bracket the run, and a
// second run with the same policy changes nothing.
TEST_F(GpCseTest, EachModeMovesItsFolderWithItsContentsOnce) {
    MakeFolder(m_profile + u"\\Documents");
    MakeFolder(m_profile + u"\\Desktop");
    MakeFolder(m_profile + u"\\Pictures");
    MakeFolder(m_profile + u"\\Music");
    ASSERT_TRUE(WriteText(m_profile + u"\\Documents\\report.txt", "report"));
    ASSERT_TRUE(WriteText(m_profile + u"\\Desktop\\note.txt", "note"));
    ASSERT_TRUE(WriteText(m_profile + u"\\Pictures\\cat.jpg", "cat"));
    ASSERT_TRUE(WriteText(m_profile + u"\\Music\\song.mp3", "song"));
    ASSERT_TRUE(WriteText(m_profile + u"\\Documents\\readonly.txt", "kept"));
    ASSERT_TRUE(SetFileAttributesW((m_profile + u"\\Documents\\readonly.txt").c_str(), FILE_ATTRIBUTE_READONLY));
    Policy(u"FRDocumentsEnabled", 1);
    Policy(u"FRDocumentsPath", std::u16string(u"  ") + kRedirShare + u"\\\\ ");
    Policy(u"FRDesktopEnabled", 2);
    Policy(u"FRPicturesEnabled", 3);
    Policy(u"FRMusicEnabled", 4);

    // The disk changes of a run below the profile and the shares, counted.
    auto watch = [&] {
        auto plan = std::make_shared<kav::core::CFaultPlan>();
        for (const char16_t* watched : {m_profile.c_str(), kRedirShare, u"\\\\fs1\\home"})
            plan->BeforeUnder(kav::core::HostOp::AnyMutation, watched, 1, [] {});
        Machine().InstallFaults(plan);
        return plan;
    };
    auto first = watch();
    EXPECT_EQ(Apply(), ERROR_SUCCESS);
    Machine().InstallFaults(nullptr);
    EXPECT_GT(first->CountUnder(m_profile), 0u);
    EXPECT_GT(first->CountUnder(kRedirShare), 0u);
    const std::u16string documents = kBase + u"\\My Documents";
    EXPECT_TRUE(Exists(documents + u"\\readonly.txt"));
    EXPECT_FALSE(Exists(m_profile + u"\\Documents\\readonly.txt"));
    const std::u16string desktop = u"\\\\fs1\\home\\jdoe\\Desktop";
    const std::u16string pictures = documents + u"\\My Pictures";
    EXPECT_TRUE(Exists(documents + u"\\report.txt"));
    EXPECT_FALSE(Exists(m_profile + u"\\Documents\\report.txt"));
    EXPECT_TRUE(Exists(desktop + u"\\note.txt"));
    EXPECT_FALSE(Exists(m_profile + u"\\Desktop\\note.txt"));
    EXPECT_TRUE(Exists(pictures + u"\\cat.jpg"));
    EXPECT_FALSE(Exists(m_profile + u"\\Pictures\\cat.jpg"));
    EXPECT_TRUE(Exists(m_profile + u"\\Music\\song.mp3"));
    EXPECT_EQ(Location(FOLDERID_Documents), documents);
    EXPECT_EQ(Location(FOLDERID_Desktop), desktop);
    EXPECT_EQ(Location(FOLDERID_Pictures), pictures);
    EXPECT_EQ(History(u"FRDocumentsPath"), documents);
    EXPECT_EQ(HistoryMode(u"FRDocumentsEnabled"), 1u);
    EXPECT_EQ(History(u"FRDesktopPath"), desktop);
    EXPECT_EQ(HistoryMode(u"FRDesktopEnabled"), 2u);
    EXPECT_EQ(History(u"FRPicturesPath"), pictures);
    EXPECT_EQ(HistoryMode(u"FRPicturesEnabled"), 3u);
    EXPECT_EQ(HistoryMode(u"FRMusicEnabled"), 99u);
    auto events = NewEvents();
    EXPECT_EQ(Ids(events), (std::vector<DWORD>{2000, 2001})) << Describe(events);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].strings, (std::vector<std::u16string>{u"CORP", u"jdoe"}));

    // The same policy again: every folder is where its history says, nothing under the profile
    // or on the shares changes.
    auto plan = watch();
    EXPECT_EQ(Apply(), ERROR_SUCCESS);
    Machine().InstallFaults(nullptr);
    for (const char16_t* watched : {m_profile.c_str(), kRedirShare, u"\\\\fs1\\home"})
        EXPECT_EQ(plan->CountUnder(watched), 0u) << kav::testing::Narrow(watched);
    events = NewEvents();
    EXPECT_EQ(Ids(events), (std::vector<DWORD>{2000, 2001})) << Describe(events);
    EXPECT_EQ(Location(FOLDERID_Documents), documents);
}

}  // namespace

namespace {

// The access list of a folder as SDDL, its owner left out.
std::string DaclText(const std::u16string& path) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                              nullptr, &sd) != ERROR_SUCCESS)
        return "<unreadable>";
    LPWSTR text = nullptr;
    ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                         nullptr);
    std::string out = text ? kav::testing::Narrow(text) : "<none>";
    LocalFree(text);
    LocalFree(sd);
    return out;
}

// A folder made by someone other than the extension, as an administrator would make it, with the
// owner and the list of the SDDL.
void MakeForeignFolder(const std::u16string& path, const std::u16string& sddl) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr));
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    EXPECT_TRUE(CreateDirectoryW(path.c_str(), &sa));
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    ASSERT_TRUE(GetSecurityDescriptorOwner(sd, &owner, &defaulted));
    // Anyone may be made the owner by a holder of the restore privilege.
    ASSERT_TRUE(kav::testing::EnablePrivilege(SE_RESTORE_NAME));
    EXPECT_EQ(SetNamedSecurityInfoW(const_cast<LPWSTR>(path.c_str()), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                    owner, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    LocalFree(sd);
}

std::string Hex(DWORD code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", code);
    return text;
}

struct AccessCase {
    const char* name;
    DWORD adminAccess;
    DWORD includeDomain;
    const char16_t* folder;
    const char* dacl;
};
void PrintTo(const AccessCase& c, std::ostream* os) { *os << c.name; }


class PerUserFolderTest : public GpCseTest, public ::testing::WithParamInterface<AccessCase> {};

// The per-user folder is named after the token's account, whatever the user's own environment
// says USERNAME is, and its list is SYSTEM and the user, and the Administrators only with the
// switch; nothing of the share's root list is inherited.
TEST_P(PerUserFolderTest, CreatedFolderHasItsOwnAccessList) {
    const AccessCase& c = GetParam();
    // The user may write their own environment keys, the volatile one included.
    SetText(HKEY_USERS, std::u16string(kJdoeSid) + u"\\Volatile Environment", u"USERNAME", u"smithers");
    Policy(u"FRFavoritesEnabled", 1);
    Policy(u"FRFavoritesPath", kRedirShare);
    Policy(u"FRAdminAccess", c.adminAccess);
    Policy(u"FRIncDomainName", c.includeDomain);
    EXPECT_EQ(Apply(), ERROR_SUCCESS);
    const std::u16string base = std::u16string(kRedirShare) + u"\\" + c.folder;
    auto events = NewEvents();
    EXPECT_EQ(Ids(events), (std::vector<DWORD>{2000, 2001})) << Describe(events);
    EXPECT_EQ(Location(FOLDERID_Favorites), base + u"\\Favorites");
    EXPECT_EQ(DaclText(base), c.dacl);
    EXPECT_FALSE(Exists(std::u16string(kRedirShare) + u"\\smithers"));
}

INSTANTIATE_TEST_SUITE_P(
    Switches, PerUserFolderTest,
    ::testing::Values(
        AccessCase{"UserAndSystem", 0, 0, u"jdoe", "D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;S-1-5-21-1000-2000-3000-1105)"},
        AccessCase{"WithAdministrators", 1, 0, u"jdoe",
                   "D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;S-1-5-21-1000-2000-3000-1105)(A;OICI;GA;;;BA)"},
        AccessCase{"NamedWithDomain", 0, 1, u"jdoe.CORP",
                   "D:P(A;OICI;GA;;;SY)(A;OICI;GA;;;S-1-5-21-1000-2000-3000-1105)"}),
    [](const ::testing::TestParamInfo<AccessCase>& info) { return std::string(info.param.name); });

struct ForeignCase {
    const char* name;
    const char16_t* sddl;  // the pre-created folder's owner and list
    DWORD adminAccess;
    DWORD code;  // 0: the folder is used
};
void PrintTo(const ForeignCase& c, std::ostream* os) { *os << c.name; }


class PreCreatedFolderTest : public GpCseTest, public ::testing::WithParamInterface<ForeignCase> {};

// A per-user folder someone else made is used only when the user or the Administrators own it and
// it lets no one else in; otherwise the folder is refused with its event and nothing moves.
TEST_P(PreCreatedFolderTest, UsedOnlyWhenItIsTheUsersAlone) {
    const ForeignCase& c = GetParam();
    const std::u16string base = std::u16string(kRedirShare) + u"\\jdoe";
    MakeForeignFolder(base, c.sddl);
    MakeFolder(m_profile + u"\\Favorites");
    ASSERT_TRUE(WriteText(m_profile + u"\\Favorites\\site.url", "url"));
    Policy(u"FRFavoritesEnabled", 1);
    Policy(u"FRFavoritesPath", kRedirShare);
    Policy(u"FRAdminAccess", c.adminAccess);
    EXPECT_EQ(Apply(), ERROR_SUCCESS);
    auto events = NewEvents();
    if (c.code == 0) {
        EXPECT_EQ(Ids(events), (std::vector<DWORD>{2000, 2001})) << Describe(events);
        EXPECT_TRUE(Exists(base + u"\\Favorites\\site.url"));
        return;
    }
    ASSERT_EQ(Ids(events), (std::vector<DWORD>{2000, 2007, 2001})) << Describe(events);
    EXPECT_EQ(events[1].strings[0], u"Favorites");
    EXPECT_EQ(events[1].strings[3], kav::testing::Wide(Hex(c.code)));
    EXPECT_TRUE(Exists(m_profile + u"\\Favorites\\site.url"));
    EXPECT_FALSE(Exists(base + u"\\Favorites"));
    EXPECT_EQ(Location(FOLDERID_Favorites), m_profile + u"\\Favorites");
    EXPECT_EQ(HistoryMode(u"FRFavoritesEnabled"), 99u);
}

INSTANTIATE_TEST_SUITE_P(
    Owners, PreCreatedFolderTest,
    ::testing::Values(
        ForeignCase{"OwnedByTheUser", u"O:S-1-5-21-1000-2000-3000-1105D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;S-1-5-21-1000-2000-3000-1105)",
                    0, 0},
        ForeignCase{"OwnedByAdministrators",
                    u"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;S-1-5-21-1000-2000-3000-1105)", 1, 0},
        ForeignCase{"AdministratorsWithoutTheSwitch",
                    u"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;S-1-5-21-1000-2000-3000-1105)", 0,
                    ERROR_ACCESS_DENIED},
        ForeignCase{"OwnedBySomeoneElse",
                    u"O:S-1-5-21-1000-2000-3000-1107D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;S-1-5-21-1000-2000-3000-1105)", 0,
                    ERROR_INVALID_OWNER},
        ForeignCase{"ForeignEntry",
                    u"O:S-1-5-21-1000-2000-3000-1105D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;S-1-5-21-1000-2000-3000-1105)(A;OICI;FR;;;WD)",
                    0, ERROR_ACCESS_DENIED}),
    [](const ::testing::TestParamInfo<ForeignCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

struct BadInputCase {
    const char* name;
    std::function<void(GpCseTest&)> policy;  // Documents' policy
    DWORD code;
};
void PrintTo(const BadInputCase& c, std::ostream* os) { *os << c.name; }


class BadPolicyInputTest : public GpCseTest, public ::testing::WithParamInterface<BadInputCase> {
public:
    using GpCseTest::Policy;
};

// Documents' bad policy refuses Documents alone, with its event naming it; Favorites still moves.
TEST_P(BadPolicyInputTest, RefusesThatFolderAndRunsTheOthers) {
    const BadInputCase& c = GetParam();
    MakeFolder(m_profile + u"\\Documents");
    ASSERT_TRUE(WriteText(m_profile + u"\\Documents\\report.txt", "report"));
    c.policy(*this);
    Policy(u"FRFavoritesEnabled", 1);
    Policy(u"FRFavoritesPath", kRedirShare);
    EXPECT_EQ(Apply(), ERROR_SUCCESS);
    auto events = NewEvents();
    ASSERT_EQ(Ids(events), (std::vector<DWORD>{2000, 2007, 2001})) << Describe(events);
    EXPECT_EQ(events[1].strings[0], u"My Documents");
    EXPECT_EQ(events[1].strings[3], kav::testing::Wide(Hex(c.code)));
    EXPECT_TRUE(Exists(m_profile + u"\\Documents\\report.txt"));
    EXPECT_EQ(Location(FOLDERID_Documents), m_profile + u"\\Documents");
    EXPECT_FALSE(Exists(u"C:\\Data\\jdoe"));
    EXPECT_EQ(Location(FOLDERID_Favorites), kBase + u"\\Favorites");
}

INSTANTIATE_TEST_SUITE_P(
    Values, BadPolicyInputTest,
    ::testing::Values(
        BadInputCase{"LocalPathWhereAShareIsRequired",
                     [](GpCseTest& t) {
                         static_cast<BadPolicyInputTest&>(t).Policy(u"FRDocumentsEnabled", 1);
                         static_cast<BadPolicyInputTest&>(t).Policy(u"FRDocumentsPath", u"C:\\Data");
                     },
                     ERROR_INVALID_PARAMETER},
        BadInputCase{"PathEmptyAfterTrimming",
                     [](GpCseTest& t) {
                         static_cast<BadPolicyInputTest&>(t).Policy(u"FRDocumentsEnabled", 1);
                         static_cast<BadPolicyInputTest&>(t).Policy(u"FRDocumentsPath", u"  \\\\ ");
                     },
                     ERROR_INVALID_PARAMETER},
        BadInputCase{"ModeOfTheWrongType",
                     [](GpCseTest& t) { static_cast<BadPolicyInputTest&>(t).Policy(u"FRDocumentsEnabled", u"1"); },
                     ERROR_DATATYPE_MISMATCH},
        BadInputCase{"PathOfTheWrongType",
                     [](GpCseTest& t) {
                         static_cast<BadPolicyInputTest&>(t).Policy(u"FRDocumentsEnabled", 1);
                         static_cast<BadPolicyInputTest&>(t).Policy(u"FRDocumentsPath", DWORD{7});
                     },
                     ERROR_DATATYPE_MISMATCH}),
    [](const ::testing::TestParamInfo<BadInputCase>& info) { return std::string(info.param.name); });

// AppData's failure is the run's: event 2006 after its own 2007, and still 0 for the engine.
TEST_F(GpCseTest, FailedAppDataIsTheRunsFailureButNotTheEngines) {
    Policy(u"FRAppDataEnabled", 1);
    Policy(u"FRAppDataPath", u"C:\\Data");
    EXPECT_EQ(Apply(), ERROR_SUCCESS);
    auto events = NewEvents();
    ASSERT_EQ(Ids(events), (std::vector<DWORD>{2000, 2007, 2006, 2001})) << Describe(events);
    EXPECT_EQ(events[1].strings[0], u"Application Data");
    EXPECT_EQ(events[2].strings, (std::vector<std::u16string>{u"CORP", u"jdoe", u"0x57", u"The parameter is incorrect."}));
}

using kav::testing::ExportAddress;

// A shell that lacks a query the extension needs is the run's failure, event 2005 with the code,
// and nothing moves; below 6.1 a shell without the known-folder query still serves Documents.
TEST_F(GpCseTest, AShellWithoutItsQueriesFailsTheRunAndMovesNothing) {
    MakeFolder(m_profile + u"\\Documents");
    ASSERT_TRUE(WriteText(m_profile + u"\\Documents\\report.txt", "report"));
    Policy(u"FRDocumentsEnabled", 1);
    Policy(u"FRDocumentsPath", std::u16string(kRedirShare));
    const kav::core::ModuleExport version{"DllGetVersion", 0, ExportAddress(&DllGetVersion)};
    const kav::core::ModuleExport knownFolder{"SHGetKnownFolderPath", 0, ExportAddress(&SHGetKnownFolderPath)};
    const kav::core::ModuleExport csidl{"SHGetFolderPathW", 0, ExportAddress(&SHGetFolderPathW)};
    const struct {
        const char* name;
        std::vector<kav::core::ModuleExport> exports;
    } missing[] = {
        {"NoKnownFolderQueryAt6.1", {version, csidl}},
        {"NoCsidlQuery", {version, knownFolder}},
        {"NoVersion", {knownFolder, csidl}},
    };
    for (const auto& c : missing) {
        SCOPED_TRACE(c.name);
        Machine().RegisterBuiltinModule(u"shell32.dll", c.exports);
        EXPECT_EQ(Apply(), ERROR_SUCCESS);
        auto events = NewEvents();
        ASSERT_EQ(Ids(events), (std::vector<DWORD>{2000, 2005, 2006, 2001})) << Describe(events);
        const std::vector<std::u16string> failure{u"CORP", u"jdoe", u"0x7f", u"The specified procedure could not be found."};
        EXPECT_EQ(events[1].strings, failure);
        EXPECT_EQ(events[2].strings, failure);
        EXPECT_TRUE(Exists(m_profile + u"\\Documents\\report.txt"));
        EXPECT_EQ(History(u"FRDocumentsPath"), u"<none>");
    }

    Machine().Config().Set("shell", "Version", "6.0.6002");
    Machine().RegisterBuiltinModule(u"shell32.dll", {version, csidl});
    EXPECT_EQ(Apply(), ERROR_SUCCESS);
    auto events = NewEvents();
    EXPECT_EQ(Ids(events), (std::vector<DWORD>{2000, 2001})) << Describe(events);
    EXPECT_TRUE(Exists(kBase + u"\\My Documents\\report.txt"));
}

// Documents brought back by a policy set to 0: Pictures, which followed it, moves back to its own
// default location first, its contents with it; Documents' contents are copied back.
TEST_F(GpCseTest, FolderBelowDocumentsFollowsDocumentsBack) {
    MakeFolder(m_profile + u"\\Documents");
    MakeFolder(m_profile + u"\\Pictures");
    ASSERT_TRUE(WriteText(m_profile + u"\\Documents\\report.txt", "report"));
    ASSERT_TRUE(WriteText(m_profile + u"\\Pictures\\cat.jpg", "cat"));
    Policy(u"FRDocumentsEnabled", 1);
    Policy(u"FRDocumentsPath", kRedirShare);
    Policy(u"FRPicturesEnabled", 3);
    EXPECT_EQ(Apply(), ERROR_SUCCESS);
    const std::u16string documents = kBase + u"\\My Documents";
    ASSERT_TRUE(Exists(documents + u"\\My Pictures\\cat.jpg"));
    NewEvents();

    Policy(u"FRDocumentsEnabled", 0);
    EXPECT_EQ(Apply(), ERROR_SUCCESS);
    auto events = NewEvents();
    EXPECT_EQ(Ids(events), (std::vector<DWORD>{2000, 2001})) << Describe(events);
    EXPECT_EQ(Location(FOLDERID_Documents), m_profile + u"\\Documents");
    EXPECT_EQ(Location(FOLDERID_Pictures), m_profile + u"\\Pictures");
    EXPECT_TRUE(Exists(m_profile + u"\\Documents\\report.txt"));
    EXPECT_TRUE(Exists(documents + u"\\report.txt"));  // copied back, not moved
    EXPECT_TRUE(Exists(m_profile + u"\\Pictures\\cat.jpg"));
    EXPECT_FALSE(Exists(documents + u"\\My Pictures\\cat.jpg"));
    EXPECT_EQ(HistoryMode(u"FRPicturesEnabled"), 0u);
    EXPECT_EQ(History(u"FRPicturesPath"), m_profile + u"\\Pictures");
    EXPECT_EQ(HistoryMode(u"FRDocumentsEnabled"), 0u);
    EXPECT_EQ(History(u"FRDocumentsPath"), m_profile + u"\\Documents");
}

// AppData on a share leaves its excluded known sub-folders (Start Menu among them) in place.
TEST_F(GpCseTest, ExcludedKnownSubFoldersStayWhenAppDataMoves) {
    const std::u16string roaming = m_profile + u"\\AppData\\Roaming";
    const std::u16string startMenu = Location(FOLDERID_StartMenu);
    ASSERT_EQ(startMenu.rfind(roaming + u"\\", 0), 0u) << kav::testing::Narrow(startMenu);
    MakeFolder(startMenu);
    MakeFolder(roaming + u"\\Editor");
    ASSERT_TRUE(WriteText(startMenu + u"\\editor.lnk", "lnk"));
    ASSERT_TRUE(WriteText(roaming + u"\\Editor\\settings.ini", "ini"));
    Policy(u"FRAppDataEnabled", 1);
    Policy(u"FRAppDataPath", kRedirShare);
    EXPECT_EQ(Apply(), ERROR_SUCCESS);
    auto events = NewEvents();
    EXPECT_EQ(Ids(events), (std::vector<DWORD>{2000, 2001})) << Describe(events);
    EXPECT_EQ(Location(FOLDERID_RoamingAppData), kBase + u"\\Application Data");
    EXPECT_TRUE(Exists(kBase + u"\\Application Data\\Editor\\settings.ini"));
    EXPECT_EQ(Location(FOLDERID_StartMenu), startMenu);
    EXPECT_TRUE(Exists(startMenu + u"\\editor.lnk"));
}

// A policy that cannot be read for one folder leaves that folder where its last run put it, with
// its event, instead of bringing it back as if the policy were gone.
TEST_F(GpCseTest, ReadErrorOfOneFolderLeavesItWhereItIs) {
    MakeFolder(m_profile + u"\\Documents");
    ASSERT_TRUE(WriteText(m_profile + u"\\Documents\\report.txt", "report"));
    // Every other folder is set in the user's own key; Documents comes from the session key,
    // whose writer gives it as a string: a share.
    for (const char16_t* other : {u"AppData", u"Desktop", u"StartMenu", u"Pictures", u"Music", u"Videos", u"Favorites",
                                  u"Contacts", u"Downloads", u"Links", u"Searches", u"SavedGames"})
        Policy((u"FR" + std::u16string(other) + u"Enabled").c_str(), DWORD{0});
    SetText(HKEY_LOCAL_MACHINE, SessionPolicyKey(), u"FRDocumentsEnabled", u"yes");
    SetText(HKEY_LOCAL_MACHINE, SessionPolicyKey(), u"FRDocumentsPath", kRedirShare);
    EXPECT_EQ(Apply(), ERROR_SUCCESS);
    const std::u16string documents = kBase + u"\\My Documents";
    ASSERT_EQ(Location(FOLDERID_Documents), documents);
    NewEvents();

    // The key can no longer be read by the engine's account.
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, SessionPolicyKey().c_str(), 0, WRITE_DAC, &key), ERROR_SUCCESS);
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:P(D;;KA;;;WD)", SDDL_REVISION_1, &sd, nullptr));
    EXPECT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, sd), ERROR_SUCCESS);
    LocalFree(sd);
    RegCloseKey(key);
    EXPECT_EQ(Apply(), ERROR_SUCCESS);
    auto events = NewEvents();
    ASSERT_EQ(Ids(events), (std::vector<DWORD>{2000, 2007, 2001})) << Describe(events);
    EXPECT_EQ(events[1].strings[0], u"My Documents");
    EXPECT_EQ(events[1].strings[3], u"0x5");
    EXPECT_EQ(Location(FOLDERID_Documents), documents);
    EXPECT_FALSE(Exists(m_profile + u"\\Documents\\report.txt"));
    EXPECT_EQ(HistoryMode(u"FRDocumentsEnabled"), 1u);
}

// A history that cannot be written fails the folder, on a share as below Documents, so the event
// says the next run does not know where the folder is.
TEST_F(GpCseTest, HistoryWriteFailureFailsTheFolder) {
    MakeFolder(m_profile + u"\\Documents");
    ASSERT_TRUE(WriteText(m_profile + u"\\Documents\\report.txt", "report"));
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_USERS, HistoryKey().c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        (std::u16string(u"D:P(A;;KA;;;SY)(A;;KR;;;") + kJdoeSid + u")").c_str(), SDDL_REVISION_1, &sd, nullptr));
    EXPECT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, sd), ERROR_SUCCESS);
    LocalFree(sd);
    RegCloseKey(key);
    Policy(u"FRDocumentsEnabled", 1);
    Policy(u"FRDocumentsPath", kRedirShare);
    Policy(u"FRPicturesEnabled", 3);
    EXPECT_EQ(Apply(), ERROR_SUCCESS);
    auto events = NewEvents();
    ASSERT_EQ(Ids(events), (std::vector<DWORD>{2000, 2007, 2007, 2001})) << Describe(events);
    EXPECT_EQ(events[1].strings[0], u"My Documents");
    EXPECT_EQ(events[1].strings[3], u"0x5");
    EXPECT_EQ(events[2].strings[0], u"My Pictures");
    EXPECT_EQ(HistoryMode(u"FRDocumentsEnabled"), 99u);
}

// A share that cannot be reached, or that fills up during the copy: the folder stays where it is
// with every file, and the event names it.
TEST_F(GpCseTest, UnreachableOrFullShareLeavesTheFolderWithItsContents) {
    MakeFolder(m_profile + u"\\Documents");
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(WriteText(m_profile + u"\\Documents\\file" + kav::testing::Wide(std::to_string(i)) + u".txt",
                              std::string(4096, 'x')));
    Policy(u"FRDocumentsEnabled", 1);
    Policy(u"FRDocumentsPath", kRedirShare);
    const struct {
        const char* name;
        std::function<void(kav::files::IFileFaults&)> fault;
        DWORD code;
    } cases[] = {
        {"unreachable", [](kav::files::IFileFaults& f) { f.SetUnreachable(kRedirShare, true); }, ERROR_BAD_NETPATH},
        {"full", [](kav::files::IFileFaults& f) { f.SetFull(kRedirShare, true); }, ERROR_DISK_FULL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto* faults = kav::files::FileFaults(Machine());
        ASSERT_NE(faults, nullptr);
        c.fault(*faults);
        EXPECT_EQ(Apply(), ERROR_SUCCESS);
        faults->ClearAll();
        auto events = NewEvents();
        ASSERT_EQ(Ids(events), (std::vector<DWORD>{2000, 2007, 2001})) << Describe(events);
        EXPECT_EQ(events[1].strings[3], kav::testing::Wide(Hex(c.code)));
        EXPECT_EQ(Location(FOLDERID_Documents), m_profile + u"\\Documents");
        for (int i = 0; i < 4; ++i)
            EXPECT_TRUE(Exists(m_profile + u"\\Documents\\file" + kav::testing::Wide(std::to_string(i)) + u".txt"));
        EXPECT_EQ(HistoryMode(u"FRDocumentsEnabled"), 99u);
    }
}

// A token whose user has no logon session in the token's terminal session (smithers' process
// runs in session 7, his only logon session is a service logon in session 0): event 2002 with
// 1168, nothing else.
TEST_F(GpCseTest, UserInNoLogonSessionGetsOnlyItsEvent) {
    const std::u16string smithers = u"S-1-5-21-1000-2000-3000-1107";
    HANDLE logon = nullptr, token = nullptr;
    ASSERT_TRUE(LogonUserW(u"smithers", u"CORP", u"y", LOGON32_LOGON_SERVICE, 0, &logon));
    ASSERT_TRUE(DuplicateTokenEx(logon, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary, &token));
    DWORD session = 7;
    ASSERT_TRUE(SetTokenInformation(token, TokenSessionId, &session, sizeof(session)));
    kav::core::ProcessParams params;
    params.imagePath = u"C:\\Windows\\system32\\notepad.exe";
    params.commandLine = u"notepad.exe";
    params.sessionId = session;
    params.token = kav::core::ReferenceHandle(token, kav::core::ObjectType::Token);
    auto process = Machine().CreateProcessObject(params);
    ASSERT_EQ(UpdateKavGpCseHistory(CString(smithers.c_str())), ERROR_SUCCESS);
    std::vector<kav::policy::ExtensionRun> runs;
    ASSERT_EQ(kav::policy::ApplyPolicy(Machine(), false, smithers, &runs), ERROR_SUCCESS);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].result, static_cast<DWORD>(ERROR_NOT_FOUND));
    auto events = NewEvents();
    ASSERT_EQ(Ids(events), (std::vector<DWORD>{2002})) << Describe(events);
    EXPECT_EQ(events[0].strings, (std::vector<std::u16string>{u"0x490", u"Element not found."}));
    CloseHandle(token);
    CloseHandle(logon);
}

class ShellVersionTest : public GpCseTest, public ::testing::WithParamInterface<const char*> {
protected:
    std::string ExtraConfig() override { return std::string("[shell]\nVersion=") + GetParam() + "\n"; }
};

// Below and at 6.1 the shell's known-folder query serves every folder, those without a CSIDL
// (Downloads) too; Start Menu's way back asks the CSIDL query for its default location.
TEST_P(ShellVersionTest, KnownFolderQueryServesFoldersWithoutCsidl) {
    MakeFolder(m_profile + u"\\Downloads");
    ASSERT_TRUE(WriteText(m_profile + u"\\Downloads\\setup.exe", "exe"));
    Policy(u"FRDownloadsEnabled", 1);
    Policy(u"FRDownloadsPath", kRedirShare);
    Policy(u"FRStartMenuEnabled", 1);
    Policy(u"FRStartMenuPath", kRedirShare);
    const std::u16string startMenu = Location(FOLDERID_StartMenu);
    EXPECT_EQ(Apply(), ERROR_SUCCESS);
    auto events = NewEvents();
    EXPECT_EQ(Ids(events), (std::vector<DWORD>{2000, 2001})) << Describe(events);
    EXPECT_TRUE(Exists(kBase + u"\\Downloads\\setup.exe"));
    EXPECT_EQ(Location(FOLDERID_StartMenu), kBase + u"\\Start Menu");

    Policy(u"FRStartMenuEnabled", 5);
    EXPECT_EQ(Apply(), ERROR_SUCCESS);
    events = NewEvents();
    EXPECT_EQ(Ids(events), (std::vector<DWORD>{2000, 2001})) << Describe(events);
    EXPECT_EQ(Location(FOLDERID_StartMenu), startMenu);
}

INSTANTIATE_TEST_SUITE_P(Versions, ShellVersionTest, ::testing::Values("6.0.6002", "6.1.7601"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '.', '_');
                             return "Shell" + name;
                         });

}  // namespace
