// The extension's tables and helpers: the known-folder table, the shell's version and which query
// answers, HRESULTs as codes, and the user names a directory path and a folder name are made of.
#include <gtest/gtest.h>

#include <fstream>

#include "GpCseRegistry.h"
#include "GpCseUtil.h"
#include "KavShell.h"
#include "KavShellSupport.h"
#include "testing/domaintest.h"

namespace {

using kav::testing::KavMachineTest;

TEST(KnownFolderTable, EveryRowAndNamesThatAreNotRows) {
    const struct {
        LPCWSTR name;
        int csidl;
        LPCWSTR legacy;
        const KNOWNFOLDERID* id;
    } rows[] = {
        {TEXT("FOLDERID_RoamingAppData"), 26, TEXT("Application Data"), &FOLDERID_RoamingAppData},
        {TEXT("FOLDERID_Desktop"), 16, TEXT("Desktop"), &FOLDERID_Desktop},
        {TEXT("FOLDERID_StartMenu"), 11, TEXT("Start Menu"), &FOLDERID_StartMenu},
        {TEXT("FOLDERID_Documents"), 5, TEXT("My Documents"), &FOLDERID_Documents},
        {TEXT("FOLDERID_Pictures"), 39, TEXT("My Pictures"), &FOLDERID_Pictures},
        {TEXT("FOLDERID_Music"), 13, TEXT("My Music"), &FOLDERID_Music},
        {TEXT("FOLDERID_Videos"), 14, TEXT("My Videos"), &FOLDERID_Videos},
        {TEXT("FOLDERID_Favorites"), 6, TEXT("Favorites"), &FOLDERID_Favorites},
        {TEXT("FOLDERID_Contacts"), -1, TEXT("Contacts"), &FOLDERID_Contacts},
        {TEXT("FOLDERID_Downloads"), -1, TEXT("Downloads"), &FOLDERID_Downloads},
        {TEXT("FOLDERID_Links"), -1, TEXT("Links"), &FOLDERID_Links},
        {TEXT("FOLDERID_SavedSearches"), -1, TEXT("Searches"), &FOLDERID_SavedSearches},
        {TEXT("FOLDERID_SavedGames"), -1, TEXT("Saved Games"), &FOLDERID_SavedGames},
        {TEXT("FOLDERID_Templates"), 21, TEXT("Templates"), &FOLDERID_Templates},
        {TEXT("FOLDERID_SendTo"), 9, TEXT("SendTo"), &FOLDERID_SendTo},
        {TEXT("FOLDERID_Recent"), 8, TEXT("Recent"), &FOLDERID_Recent},
        {TEXT("FOLDERID_PrintHood"), 27, TEXT("PrintHood"), &FOLDERID_PrintHood},
        {TEXT("FOLDERID_NetHood"), 19, TEXT("NetHood"), &FOLDERID_NetHood},
        {TEXT("FOLDERID_Cookies"), 33, TEXT("Cookies"), &FOLDERID_Cookies},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(CStringA(row.name).GetString());
        EXPECT_EQ(KnownFolderNameToCsidl(row.name), row.csidl);
        CString legacy;
        EXPECT_EQ(KnownFolderNameToLegacyName(row.name, &legacy), 0u);
        EXPECT_EQ(legacy, row.legacy);
        EXPECT_TRUE(KnownFolderNameToId(row.name) == *row.id);
    }
    const KNOWNFOLDERID zero = {};
    for (LPCWSTR name : {TEXT("FOLDERID_documents"), TEXT("FOLDERID_Profile"), TEXT("")}) {
        CString legacy = TEXT("unchanged");
        EXPECT_EQ(KnownFolderNameToCsidl(name), -1);
        EXPECT_EQ(KnownFolderNameToLegacyName(name, &legacy), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(legacy, TEXT("unchanged"));
        EXPECT_TRUE(KnownFolderNameToId(name) == zero);
    }
}

// Win32 errors come back as themselves; other HRESULTs stay whole, their low word alone would
// name an unrelated Win32 error.
TEST(HResultCodes, OnlyWin32FacilityIsUnwrapped) {
    const struct {
        HRESULT hr;
        DWORD code;
    } cases[] = {
        {static_cast<HRESULT>(0x80070005), 5},
        {static_cast<HRESULT>(0x80070035), 53},
        {static_cast<HRESULT>(0x80004001), 0x80004001},  // not implemented
        {static_cast<HRESULT>(0x80010106), 0x80010106},  // COM initialised in another mode
    };
    for (const auto& c : cases) EXPECT_EQ(HResultToCode(c.hr), c.code) << std::hex << c.hr;
    EXPECT_EQ(CodeText(0x57), TEXT("0x57"));
    EXPECT_EQ(CodeText(0x80004001), TEXT("0x80004001"));
}

class ShellSupportTest : public KavMachineTest {};

// Every shell version answers the known-folder query for a folder without a CSIDL; the CSIDL
// query answers Start Menu's default location when asked for it by 0x11.
TEST_F(ShellSupportTest, VersionAndTheQueryThatAnswers) {
    const struct {
        const char* version;
        DWORD packed;
    } cases[] = {{"5.0.3900", 0x50000}, {"6.0.6002", 0x60000}, {"6.1.7601", 0x60001}, {"10.0.19041", 0xA0000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        Machine().Config().Set("shell", "Version", c.version);
        KavShellSupport shell;
        DWORD version = 0;
        ASSERT_EQ(shell.LoadShellLibFunctions(&version), 0u);
        EXPECT_EQ(version, c.packed);
        CString path;
        EXPECT_EQ(shell.GetKnownFolderPath(TEXT("FOLDERID_Downloads"), &path, kCurrentLocation), 0u);
        EXPECT_FALSE(shell.LastQueryUsedCsidl());
        EXPECT_TRUE(path.Right(10) == TEXT("\\Downloads")) << CStringA(path).GetString();
        CString viaCsidl, viaKnownFolder;
        EXPECT_EQ(shell.GetKnownFolderPath(TEXT("FOLDERID_StartMenu"), &viaCsidl, kCsidlDefaultLocation), 0u);
        EXPECT_TRUE(shell.LastQueryUsedCsidl());
        EXPECT_EQ(shell.GetKnownFolderPath(TEXT("FOLDERID_StartMenu"), &viaKnownFolder, kDefaultLocation), 0u);
        EXPECT_EQ(viaCsidl, viaKnownFolder);
        EXPECT_EQ(shell.GetKnownFolderPath(TEXT("FOLDERID_Nowhere"), &path, kCurrentLocation),
                  static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
}

// A directory whose users have slashes in their names.
class UserNameTest : public kav::testing::KavDomainTest {
protected:
    std::string MachineConfigText() override {
        std::string text = KavDomainTest::MachineConfigText();
        std::ofstream(TempDir() / "directory" / "directory.ini", std::ios::app)
            << "\n[user:slasher]\nRid=1110\nDN=CN=a//b/,OU=Staff,DC=corp,DC=example,DC=com\npassword=s\n";
        return text;
    }
    // Runs `body` as the user.
    void As(const char16_t* user, const char16_t* password, const std::function<void()>& body) {
        HANDLE token = nullptr;
        ASSERT_TRUE(LogonUserW(user, u"CORP", password, LOGON32_LOGON_INTERACTIVE, 0, &token));
        ASSERT_TRUE(ImpersonateLoggedOnUser(token));
        body();
        RevertToSelf();
        CloseHandle(token);
    }
};

// Every slash of a distinguished name is "\/", empty pieces kept; the account name stays as it is
// and names the per-user folder only when it is one plain path component.
TEST_F(UserNameTest, DistinguishedNamesKeepTheirStructure) {
    const struct {
        const char16_t* user;
        const char16_t* password;
        const char16_t* dn;
        const char16_t* sam;
        DWORD folderCode;
        const char16_t* folder;
    } cases[] = {
        {u"jdoe", u"jdoe-pw", u"CN=John Doe,OU=Staff,DC=corp,DC=example,DC=com", u"CORP\\jdoe", 0, u"jdoe.CORP"},
        {u"slasher", u"s", u"CN=a\\/\\/b\\/,OU=Staff,DC=corp,DC=example,DC=com", u"CORP\\slasher", 0,
         u"slasher.CORP"},
        {u"web/ops", u"z", u"CN=web\\/ops,OU=Staff,DC=corp,DC=example,DC=com", u"CORP\\web/ops", ERROR_INVALID_NAME,
         u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(kav::testing::Narrow(c.user));
        As(c.user, c.password, [&] {
            CString dn, sam, folder;
            EXPECT_EQ(GetUserNameExAPIWrapper(NameFullyQualifiedDN, &dn), 0u);
            EXPECT_EQ(dn, CString(c.dn)) << CStringA(dn).GetString();
            EXPECT_EQ(GetUserNameExAPIWrapper(NameSamCompatible, &sam), 0u);
            EXPECT_EQ(sam, CString(c.sam));
            EXPECT_EQ(GetUserFolderName(TRUE, &folder), c.folderCode);
            EXPECT_EQ(folder, CString(c.folder));
        });
    }
}

}  // namespace
