// The extension's tables and helpers: the known-folder table, the shell's version and which query
// answers, HRESULTs as codes, and the user names a directory path and a folder name are made of.
#include <gtest/gtest.h>

#include <fstream>

#include "GpCseRegistry.h"
#include "GpCseUtil.h"
#include "KavShell.h"
#include "KavShellSupport.h"
#include "SessionData.h"
#include "eventlog/eventlog.h"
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

// Users come and go while the run looks for its user's session: one that ended after the list was
// taken is passed over, not the end of the look.
TEST_F(UserNameTest, ASessionEndedAfterTheListWasTakenIsPassedOver) {
    HANDLE gone = nullptr, token = nullptr;
    ASSERT_TRUE(LogonUserW(u"slasher", u"CORP", u"s", LOGON32_LOGON_INTERACTIVE, 0, &gone));
    ASSERT_TRUE(LogonUserW(u"jdoe", u"CORP", u"jdoe-pw", LOGON32_LOGON_INTERACTIVE, 0, &token));
    DWORD nSessionId = 0, nBytes = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenSessionId, &nSessionId, sizeof(nSessionId), &nBytes));
    ULONG nCount = 0;
    PLUID pSessions = nullptr;
    ASSERT_EQ(LsaEnumerateLogonSessions(&nCount, &pSessions), 0);
    CloseHandle(gone);  // its last token: the session ends
    SessionData data;
    EXPECT_EQ(GetSessionDataFromList(pSessions, nCount, nSessionId, u"jdoe", u"CORP", &data), 0u);
    EXPECT_EQ(data.m_sSID.Left(9), CString(u"S-1-5-21-")) << CStringA(data.m_sSID).GetString();
    EXPECT_EQ(data.m_sUser, CString(u"jdoe"));
    LsaFreeReturnBuffer(pSessions);
    CloseHandle(token);
}

// An account removed and made again under its name is another account: while a logon session of
// the removed one lives on (a token of it held), the run's user is the one of the newest logon.
TEST_F(UserNameTest, AnAccountMadeAgainUnderItsNameIsFoundByItsOwnLogon) {
    const auto sidOf = [](HANDLE token) { return CString(kav::testing::TokenSidString(token).c_str()); };
    const auto add = [](const char16_t* password) {
        USER_INFO_1 info{};
        info.usri1_name = const_cast<LPWSTR>(u"alice");
        info.usri1_password = const_cast<LPWSTR>(password);
        info.usri1_priv = USER_PRIV_USER;
        info.usri1_flags = UF_SCRIPT;
        return NetUserAdd(nullptr, 1, reinterpret_cast<LPBYTE>(&info), nullptr);
    };
    ASSERT_EQ(add(u"alice-pw"), static_cast<NET_API_STATUS>(NERR_Success));
    HANDLE removed = nullptr, token = nullptr;
    ASSERT_TRUE(LogonUserW(u"alice", u".", u"alice-pw", LOGON32_LOGON_INTERACTIVE, 0, &removed));
    ASSERT_EQ(NetUserDel(nullptr, u"alice"), static_cast<NET_API_STATUS>(NERR_Success));
    ASSERT_EQ(add(u"new-pw"), static_cast<NET_API_STATUS>(NERR_Success));
    ASSERT_TRUE(LogonUserW(u"alice", u".", u"new-pw", LOGON32_LOGON_INTERACTIVE, 0, &token));
    ASSERT_NE(sidOf(token), sidOf(removed));
    SessionData data;
    EXPECT_EQ(GetSessionDataFromToken(token, &data), 0u);
    EXPECT_EQ(std::u16string(data.m_sSID), std::u16string(sidOf(token)))
        << "the removed account's: " << CStringA(sidOf(removed)).GetString();
    CloseHandle(token);
    CloseHandle(removed);
}

class EventAndProfileTest : public KavMachineTest {};

// Every insertion string reaches the event, an empty one included; without a source nothing is
// written.
TEST_F(EventAndProfileTest, EventsKeepEveryString) {
    {
        KavEventLog unregistered;
        EXPECT_EQ(unregistered.LogEvent(EVENTLOG_INFORMATION_TYPE, KAV_EVENT_GPCSE_START, {TEXT("d"), TEXT("u")}),
                  static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
    KavEventLog log;
    ASSERT_EQ(log.RegEventSource(), 0u);
    EXPECT_EQ(log.LogEvent(EVENTLOG_INFORMATION_TYPE, KAV_EVENT_GPCSE_START, {CString(), TEXT("alice")}), 0u);
    EXPECT_EQ(log.LogEvent(EVENTLOG_ERROR_TYPE, KAV_EVENT_GPCSE_FOLDER_FAILED,
                           {TEXT("Desktop"), CString(), TEXT("alice"), TEXT("0x5"), TEXT("Access is denied.")}),
              0u);
    std::vector<kav::eventlog::EventRecord> records;
    ASSERT_EQ(kav::eventlog::ReadEventLog(Machine(), u"Application", records), 0u);
    std::vector<std::vector<std::u16string>> strings;
    for (const auto& r : records)
        if (r.source == u"Varnel Kavelin") strings.push_back(r.strings);
    ASSERT_EQ(strings.size(), 2u);
    EXPECT_EQ(strings[0], (std::vector<std::u16string>{u"", u"alice"}));
    EXPECT_EQ(strings[1], (std::vector<std::u16string>{u"Desktop", u"", u"alice", u"0x5", u"Access is denied."}));
}

// A profile path with a variable names the folder it expands to; a folder without its hive, or
// no folder, is 3.
TEST_F(EventAndProfileTest, ProfilePathExpandedAndChecked) {
    const std::u16string list = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\";
    const struct {
        const char16_t* sid;
        const char16_t* stored;
        const char16_t* folder;  // created, or none
        const char16_t* hive;    // created in the folder, or none
        DWORD code;
        const char16_t* path;
    } cases[] = {
        {u"S-1-5-21-7-7-7-1001", u"%SystemDrive%\\Users\\dat", u"C:\\Users\\dat", u"NTUSER.DAT", 0, u"C:\\Users\\dat"},
        {u"S-1-5-21-7-7-7-1002", u"C:\\Users\\man", u"C:\\Users\\man", u"NTUSER.MAN", 0, u"C:\\Users\\man"},
        {u"S-1-5-21-7-7-7-1003", u"C:\\Users\\nohive", u"C:\\Users\\nohive", nullptr, ERROR_PATH_NOT_FOUND, u""},
        {u"S-1-5-21-7-7-7-1004", u"C:\\Users\\nowhere", nullptr, nullptr, ERROR_PATH_NOT_FOUND, u""},
        {u"S-1-5-21-7-7-7-1005", nullptr, nullptr, nullptr, ERROR_FILE_NOT_FOUND, u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(kav::testing::Narrow(c.sid));
        if (c.stored) {
            std::u16string value = c.stored;
            ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, (list + c.sid).c_str(), u"ProfileImagePath", REG_EXPAND_SZ,
                                      value.c_str(), static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR))),
                      ERROR_SUCCESS);
        }
        if (c.folder) {
            ASSERT_TRUE(CreateDirectoryW(c.folder, nullptr));
        }
        if (c.hive) {
            HANDLE f = CreateFileW((std::u16string(c.folder) + u"\\" + c.hive).c_str(), GENERIC_WRITE, 0, nullptr,
                                   CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
            ASSERT_NE(f, INVALID_HANDLE_VALUE);
            CloseHandle(f);
        }
        CString path = TEXT("x");
        EXPECT_EQ(GetLocalProfilePath(c.sid, &path), c.code);
        EXPECT_EQ(path, CString(c.path));
    }
}

}  // namespace
