// User-store path resolution on a domain machine for a user thread: each template form, the home
// folders, unresolvable and too deep variables, repeated attributes, values that try to leave their
// place in the path, and the directory user lookup itself.
#include <filesystem>
#include <fstream>

#include "Common/DirectoryOps.h"
#include "Common/ErrorText.h"
#include "Common/Impersonator.h"
#include "Common/NetworkDetection.h"
#include "Common/SecurityHelpers.h"
#include "Configuration/CADUser.h"
#include "Configuration/UserStorePath.h"
#include "config_fixture.h"
#include "security/accounts.h"
#include "security/directory.h"

namespace {

class StorePathTest : public ConfigTest {
protected:
    // The returned text names the directory folder, so its file has to exist by then. The stream
    // is a temporary that closes at the end of its statement, which leaves the file complete. Of
    // the users, jdoe has an ordinary home folder and attributes with awkward values, ann has only
    // a terminal-services home folder, and the third has filter characters in the name.
    std::string MachineConfigText() override {
        std::filesystem::create_directories(TempDir() / "directory");
        std::ofstream(TempDir() / "directory" / "directory.ini") << R"([domain]
DnsName=corp.example.com
NetbiosName=CORP
Sid=S-1-5-21-1000-2000-3000

[dc:DC1]
Address=10.0.0.10
Site=HQ

[user:jdoe]
Rid=1105
DN=CN=John Doe,OU=Staff,DC=corp,DC=example,DC=com
password=jdoe-pw
department=Sales
mail=m
storeRoot=\\fs1\roots
evil=..\..\bob
rooted=\\evil\share
homeDirectory=\\fs1\home\jdoe

[user:ann]
Rid=1106
DN=CN=Ann,OU=Staff,DC=corp,DC=example,DC=com
password=ann-pw
TerminalServicesHomeDirectory=\\ts\home\Ann

[user:smith(c)]
Rid=1107
DN=CN=Smith (Contractor) *,OU=Staff,DC=corp,DC=example,DC=com
password=x
)";
        return "[machine]\nNetbiosDomain=CORP\nDnsDomain=corp.example.com\n[directory]\nPath=" +
               (TempDir() / "directory").string() + "\n";
    }
    // The thread drops the user's token first, so that the handles are closed and the fixture is
    // taken down under the test's own rights.
    void TearDown() override {
        SetThreadToken(nullptr, nullptr);
        for (HANDLE h : m_handles) CloseHandle(h);
        ConfigTest::TearDown();
    }
    // The test thread runs as the user, with the user's context as a logon thread has it.
    void RunAs(const char16_t* user, const char16_t* password, const char* rid) {
        // LogonUserW gives a primary token for an interactive logon, but SetThreadToken needs an
        // impersonation token, hence the duplicate.
        HANDLE h = nullptr, imp = nullptr;
        ASSERT_TRUE(LogonUserW(user, u"CORP", password, LOGON32_LOGON_INTERACTIVE, 0, &h)) << GetLastError();
        ASSERT_TRUE(
            DuplicateTokenEx(h, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenImpersonation, &imp));
        // Both handles are kept until TearDown. The order matters, since the offline test takes
        // the impersonation token from index 1.
        m_handles = {h, imp};
        ASSERT_TRUE(SetThreadToken(nullptr, imp));
        m_tls.m_sUser = user;
        m_tls.m_sDomain = TEXT("CORP");
        // The domain part must equal the Sid in the directory file, and the rid passed in must be
        // that of the user who logs on.
        m_tls.m_sSID = CString(TEXT("S-1-5-21-1000-2000-3000-")) + CString(rid);
        m_tls.m_bImpersonating = TRUE;  // as the impersonator marks it: the log waits to flush
        g_pTlsUserData = &m_tls;
    }
    DWORD Resolve(const CString& configured, CString* result) {
        return GetUserStorePath(&m_tls, configured, result, TEXT("User Store"), FALSE);
    }
    // Folds the return code and the path into one string, so a failure appears in a comparison as
    // "error 3" and not as an empty path.
    std::string Resolved(const CString& configured) {
        CString s;
        DWORD rc = Resolve(configured, &s);
        return rc ? "error " + std::to_string(rc) : kav::testing::Narrow(s.GetString());
    }
    CTlsUserData m_tls;
    std::vector<HANDLE> m_handles;
};

TEST_F(StorePathTest, TemplateForms) {
    RunAs(u"jdoe", u"jdoe-pw", "1105");
    // Builds a chain in which each variable names the next, from KAVA1 to KAVA5, which holds the
    // text. In the format strings a doubled percent sign stands for a single one.
    SetEnvironmentVariableW(TEXT("KAVA1"), TEXT("%KAVA2%"));
    for (int i = 2; i <= 4; ++i) {
        CString name, value;
        name.Format(TEXT("KAVA%d"), i);
        value.Format(TEXT("%%KAVA%d%%"), i + 1);
        SetEnvironmentVariableW(name, value);
    }
    SetEnvironmentVariableW(TEXT("KAVA5"), TEXT("deep"));
    // Results are in lower case. A path that starts with neither a share nor a drive root is
    // placed below the home folder, which includes C:store because no backslash follows the colon.
    // The file: prefix with its two backslashes is cut off, leaving a drive or UNC path. Eleven
    // uses of one attribute still resolve.
    const std::pair<const char16_t*, const char*> cases[] = {
        {u"\\\\Server\\Share\\%USERNAME%", "\\\\server\\share\\jdoe"},
        {u"#department#\\%username%", "\\\\fs1\\home\\jdoe\\sales\\jdoe"},  // below the home folder
        {u"Windows", "\\\\fs1\\home\\jdoe\\windows"},
        {u"#storeRoot#\\%username%", "\\\\fs1\\roots\\jdoe"},  // a rooted value may start the path
        {u"#sAMAccountName#", "\\\\fs1\\home\\jdoe\\jdoe"},
        {u"file:\\\\C:\\Store", "c:\\store"},
        {u"file:\\\\\\\\srv\\store", "\\\\srv\\store"},
        {u"C:store", "\\\\fs1\\home\\jdoe\\c:store"},
        {u"\\\\srv\\%KAVA1%", "\\\\srv\\deep"},  // five levels of nesting
        {u"\\\\srv\\#mail##mail##mail##mail##mail##mail##mail##mail##mail##mail##mail#",
         "\\\\srv\\mmmmmmmmmmm"},
        {u"\\\\srv\\!qvr_osbitness!", "\\\\srv\\x64"},
    };
    for (const auto& c : cases) EXPECT_EQ(Resolved(c.first), c.second) << kav::testing::Narrow(c.first);
    EXPECT_TRUE(Logged("GetUserStorePath: User Store: Path In: \\\\Server\\Share\\%USERNAME%"));
    EXPECT_TRUE(Logged("GetUserStorePath: User Store: Path Out: \\\\server\\share\\jdoe"));
}

TEST_F(StorePathTest, Failures) {
    RunAs(u"jdoe", u"jdoe-pw", "1105");
    // This chain is one step longer than the one in TemplateForms: KAVB1 leads through five
    // further names to the text, and the sixth level is refused with 1003.
    SetEnvironmentVariableW(TEXT("KAVB1"), TEXT("%KAVB2%"));
    for (int i = 2; i <= 5; ++i) {
        CString name, value;
        name.Format(TEXT("KAVB%d"), i);
        value.Format(TEXT("%%KAVB%d%%"), i + 1);
        SetEnvironmentVariableW(name, value);
    }
    SetEnvironmentVariableW(TEXT("KAVB6"), TEXT("deep"));
    SetEnvironmentVariableW(TEXT("KAVEVIL"), TEXT("..\\bob"));
    // Code 13 (invalid data) is for values that would leave their place: evil and KAVEVIL climb
    // with "..", and rooted starts a new share in the middle of a path. The check concerns
    // inserted values only, so the same ".." written in the template passes. Twelve uses of one
    // attribute exceed the limit that eleven still meet.
    const std::pair<const char16_t*, DWORD> cases[] = {
        {u"%NOSUCHVAR%\\x", 1168},
        {u"\\\\srv\\%KAVB1%", 1003},
        {u"\\\\srv\\#mail##mail##mail##mail##mail##mail##mail##mail##mail##mail##mail##mail#", 1003},
        {u"\\\\srv\\#nosuchattribute#", 0},  // not set: the token becomes empty
        {u"\\\\srv\\share\\#evil#", 13},
        {u"\\\\srv\\share\\#rooted#", 13},
        {u"\\\\srv\\share\\%KAVEVIL%", 13},
        {u"\\\\srv\\share\\x\\..\\%USERNAME%", 0},  // the administrator's own text may climb
    };
    for (const auto& c : cases) {
        // The caller's string must keep its old text on failure, so no half-expanded path can be
        // taken for a result.
        CString s = TEXT("untouched");
        EXPECT_EQ(Resolve(c.first, &s), c.second) << kav::testing::Narrow(c.first);
        if (c.second) {
            EXPECT_EQ(s, TEXT("untouched"));
        }
    }
    EXPECT_TRUE(
        Logged("GetUserStorePath: User Store contains unresolvable environment variables. Cannot resolve: "
               "%nosuchvar%\\x"));
    EXPECT_TRUE(Logged("GetUserStorePath: User Store path nesting of environment variables is too deep."));
    EXPECT_TRUE(Logged("GetUserStorePath: ADGetUserAttribute found repeated attribute!"));
    CString s;
    // Both the configured path and the name used in log messages are required; an empty one gives
    // 87.
    EXPECT_EQ(Resolve(CString(), &s), 87u);
    EXPECT_EQ(GetUserStorePath(&m_tls, TEXT("x"), &s, CString(), FALSE), 87u);
}

TEST_F(StorePathTest, NoHomeFolderAndTemplateFallback) {
    RunAs(u"ann", u"ann-pw", "1106");
    CString s;
    // The entry for ann has no homeDirectory, so a relative store path has nothing to stand on and
    // the call fails with 3 (path not found).
    EXPECT_EQ(Resolve(TEXT("Windows"), &s), 3u);
    EXPECT_TRUE(
        Logged("GetUserStorePath: Home directory not found! Has the 'Path to User Store' setting been "
               "configured?"));
    m_tls.m_bTSSession = 1;  // in a terminal-server session the terminal-services home folder serves
    EXPECT_EQ(Resolved(TEXT("Windows")), "\\\\ts\\home\\ann\\windows");
    m_tls.m_bTSSession = 0;
    KavConfig::GetInstance().SetTemplateProfilePath(TEXT("Templates\\Base"));
    // GetTemplateStorePath returns a path and no error code. When expansion fails it hands back
    // the configured text unchanged, including its case, and only the log tells of the failure. A
    // successful expansion is in lower case, as the last check shows.
    EXPECT_EQ(GetTemplateStorePath(&m_tls), TEXT("Templates\\Base"));
    EXPECT_TRUE(Logged("GetTemplateStorePath Failed To Expand Variables With: 3"));
    KavConfig::GetInstance().SetTemplateProfilePath(TEXT("\\\\srv\\Templates\\%USERDOMAIN%"));
    EXPECT_EQ(kav::testing::Narrow(GetTemplateStorePath(&m_tls).GetString()), "\\\\srv\\templates\\corp");
}

TEST_F(StorePathTest, DirectoryUser) {
    RunAs(u"jdoe", u"jdoe-pw", "1105");
    CADUser user;
    ASSERT_EQ(user.Init(TRUE, TRUE), 0u);
    EXPECT_EQ(user.m_sUserName, TEXT("jdoe"));
    EXPECT_EQ(user.m_sADsPath.Find(TEXT("LDAP://")), 0);
    EXPECT_GT(user.m_sADsPath.Find(TEXT("/CN=John Doe,OU=Staff")), 0);
    // An attribute the user does not have is not an error: the call returns TRUE and leaves the
    // caller's value alone. Callers have to set the value beforehand to notice the difference.
    CString value = TEXT("unchanged");
    EXPECT_TRUE(user.GetUserAttribute(TEXT("telephoneNumber"), &value, TRUE));
    EXPECT_EQ(value, TEXT("unchanged"));
    EXPECT_TRUE(user.GetUserAttribute(TEXT("department"), &value, TRUE));
    EXPECT_EQ(value, TEXT("Sales"));
    EXPECT_TRUE(Logged("CADUser::GetUserAttribute: Found value <Sales> for attribute <department>"));
    EXPECT_FALSE(user.GetUserAttribute(TEXT("department"), nullptr, TRUE));

    // The search escapes the name: a user named with filter characters is found, nobody else.
    CADUser other;
    // The search needs only the DNS domain and the name, so these objects are filled by hand
    // instead of through Init, which would look up the logged-on user.
    other.m_sDnsDomain = user.m_sDnsDomain;
    other.m_sUserName = TEXT("smith(c)");
    EXPECT_EQ(other.FindUserByName(TRUE), S_OK);
    EXPECT_GT(other.m_sADsPath.Find(TEXT("Smith (Contractor)")), 0);
    CADUser wildcard;
    wildcard.m_sDnsDomain = user.m_sDnsDomain;
    // Unescaped, this name would match every user. Escaped, it matches nobody, and that is
    // reported as S_OK with an empty path, so a caller must look at m_sADsPath and not only at the
    // result code.
    wildcard.m_sUserName = TEXT("*");
    EXPECT_EQ(wildcard.FindUserByName(TRUE), S_OK);
    EXPECT_TRUE(wildcard.m_sADsPath.IsEmpty());
    EXPECT_FALSE(wildcard.GetUserAttribute(TEXT("mail"), &value, FALSE));
    // Each special character becomes a backslash and its two-digit hexadecimal code, as LDAP
    // filters require: * is 2a, ( is 28, ) is 29 and the backslash is 5c.
    EXPECT_EQ(CADUser::EscapeFilterValue(TEXT("a*(b)\\c")), TEXT("a\\2a\\28b\\29\\5cc"));
    CADUser empty;
    EXPECT_EQ(empty.FindUserByName(FALSE), E_INVALIDARG);
}

struct HomeCase {
    int qualified, plain;  // 0 missing, 1 read only, 2 full access
    char chosen;           // 'q' the domain-qualified folder, 'p' the plain one, 0 failure 5
};

// The home-folder choice between <base>\jdoe and <base>\jdoe.CORP by existence and rights.
TEST_F(StorePathTest, HomeFolderChoice) {
    const CString sid = TEXT("S-1-5-21-1000-2000-3000-1105");
    // The qualified folder wins whenever the user has full access to it, and then the plain one if
    // that has full access. Failing both, a folder that does not exist yet is preferred to one
    // that exists without full access: {1, 0} gives the plain name and {0, 1} the qualified one.
    // With both read-only nothing is usable and the result is 5 (access denied).
    const HomeCase cases[] = {{2, 0, 'q'}, {2, 1, 'q'}, {1, 2, 'p'}, {1, 1, 0},
                              {1, 0, 'p'}, {0, 2, 'p'}, {0, 1, 'q'}, {0, 0, 'q'}};
    CStringArray trustees;
    trustees.Add(sid);
    // State 0 creates nothing, because the absence of a folder is itself one of the inputs of the
    // choice.
    auto prepare = [&](const CString& folder, int state) {
        if (state == 0) return;
        ASSERT_TRUE(CreateDirectoryW(folder, nullptr));
        // The access list is replaced and protected from inheritance. Rights passed down from the
        // parent folder could otherwise turn a read-only case into full access.
        ASSERT_EQ(AddACEs(folder, ACE_OBJECT_FILE, &trustees, kTrusteeSids, GRANT_ACCESS,
                          state == 2 ? FILE_ALL_ACCESS : FILE_GENERIC_READ, NO_INHERITANCE, kReplaceDacl,
                          kProtectDacl, kLogFailure, kQuietSuccess),
                  0u);
    };
    CreateDirectoryW(TEXT("C:\\Home"), nullptr);
    int i = 0;
    for (const HomeCase& c : cases) {
        CString base;
        // Each case has its own base folder, numbered from 1, so no folder of an earlier case
        // affects a later one. The log check at the end names c4, the row with both folders
        // read-only.
        base.Format(TEXT("C:\\Home\\c%d"), ++i);
        CreateDirectoryW(base, nullptr);
        const CString plain = base + TEXT("\\jdoe"), qualified = plain + TEXT(".CORP");
        prepare(qualified, c.qualified);
        prepare(plain, c.plain);
        CString chosen;
        DWORD rc = DetermineUserDirectory(sid, plain, qualified, &chosen);
        if (c.chosen) {
            EXPECT_EQ(rc, 0u) << i;
            EXPECT_EQ(chosen, c.chosen == 'q' ? qualified : plain) << i;
        } else {
            EXPECT_EQ(rc, 5u) << i;
        }
    }
    EXPECT_TRUE(
        Logged("DetermineUserDirectory: Could not determine correct home or profile path. The directory: "
               "C:\\Home\\c4\\jdoe.CORP exists, and does not have full access for the current user."));
}

// A terminal-server session takes its home folder from the terminal-services policy.
TEST_F(StorePathTest, TerminalServerHomeFolder) {
    CStringArray trustees;
    trustees.Add(TEXT("S-1-5-21-1000-2000-3000-1105"));
    CreateDirectoryW(TEXT("C:\\Home"), nullptr);
    // Only the qualified folder exists and it grants full access, so DetermineUserDirectory has to
    // choose it over the plain name.
    ASSERT_TRUE(CreateDirectoryW(TEXT("C:\\Home\\jdoe.CORP"), nullptr));
    ASSERT_EQ(
        AddACEs(TEXT("C:\\Home\\jdoe.CORP"), ACE_OBJECT_FILE, &trustees, kTrusteeSids, GRANT_ACCESS,
                FILE_ALL_ACCESS, NO_INHERITANCE, kMergeDacl, kInheritingDacl, kLogFailure, kQuietSuccess),
        0u);
    // The folder and this machine-wide value are prepared before RunAs, while the thread still has
    // the test's own rights. The value ends in a backslash, which must not appear twice in the
    // resulting path.
    ASSERT_EQ(SetRegStringData(HKEY_LOCAL_MACHINE,
                               TEXT("SOFTWARE\\Policies\\Microsoft\\Windows NT\\Terminal Services"),
                               TEXT("WFHomeDir"), TEXT("C:\\Home\\"), FALSE, FALSE),
              0u);
    RunAs(u"jdoe", u"jdoe-pw", "1105");
    m_tls.m_bTSSession = 1;
    // The directory gives jdoe a home folder on fs1, yet the terminal-services policy takes
    // precedence in such a session.
    EXPECT_EQ(Resolved(TEXT("Windows")), "c:\\home\\jdoe.corp\\windows");
    EXPECT_TRUE(
        Logged("GetUserStorePath: DetermineUserDirectory returned home directory. <c:\\home\\jdoe.CORP>."));
}

TEST_F(StorePathTest, UnreachableDomainWithOfflineSupportFlagsTheNetwork) {
    RunAs(u"jdoe", u"jdoe-pw", "1105");
    HANDLE hImp = m_handles[1];
    // The switch to an unreachable controller and the settings below are made under the test's own
    // identity. The token stays valid in m_handles and is put back for the lookup.
    SetThreadToken(nullptr, nullptr);
    kav::security::SetDomainControllerReachable(*m_machine, false);
    KavConfig::GetInstance().SetOfflineSupport(1);
    // The flag starts at 1, so the 0 checked below can come only from the failed lookup.
    NetworkDetection::GetInstance().m_bNetworkAvailable = 1;
    DWORD rc = 0;
    RunAdvancingClock([&] {
        // A token belongs to one thread, so the body sets it on whatever thread it runs and
        // removes it again before it ends.
        SetThreadToken(nullptr, hImp);
        CADUser user;
        rc = user.Init(TRUE, TRUE);
        SetThreadToken(nullptr, nullptr);
    });
    // Code 1355 means that the domain could not be contacted. With offline support on, the failure
    // marks the network as unavailable and the usual error line is not logged.
    EXPECT_EQ(rc, 1355u);
    EXPECT_EQ(NetworkDetection::GetInstance().m_bNetworkAvailable, 0);
    EXPECT_FALSE(Logged("CADUser::Init: Determining the DNS domain and ADsPath failed with: "));
}

TEST_F(StorePathTest, LocalAccountHasNoDirectoryUser) {
    ASSERT_EQ(kav::security::CreateLocalAccount(*m_machine, u"alice", u"alice-pw", false), ERROR_SUCCESS);
    HANDLE h = nullptr, imp = nullptr;
    // The domain "." makes Windows check the account against the local machine's own database and
    // not against the domain.
    ASSERT_TRUE(LogonUserW(u"alice", u".", u"alice-pw", LOGON32_LOGON_INTERACTIVE, 0, &h));
    ASSERT_TRUE(
        DuplicateTokenEx(h, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenImpersonation, &imp));
    m_handles = {h, imp};
    ASSERT_TRUE(SetThreadToken(nullptr, imp));
    m_tls.m_sUser = TEXT("alice");
    m_tls.m_bImpersonating = TRUE;  // as the impersonator marks it: the log waits to flush
    g_pTlsUserData = &m_tls;
    HANDLE hSource = RegisterEventSourceW(nullptr, TEXT("qvrProfile"));
    ASSERT_NE(hSource, nullptr);
    // The event source has to be in place before Init, because the failure is also written to the
    // event log through it.
    KavConfig::GetInstance().SetEventSource(hSource);
    CADUser user;
    const DWORD rc = user.Init(TRUE, FALSE);
    EXPECT_NE(rc, 0u);
    EXPECT_TRUE(user.m_sUserName.IsEmpty());
    EXPECT_TRUE(user.m_sADsPath.IsEmpty());
    // The log is held back while the thread is marked as impersonating, so the token and the user
    // context are dropped before the log is searched.
    SetThreadToken(nullptr, nullptr);
    g_pTlsUserData = nullptr;
    EXPECT_TRUE(Logged("CADUser::Init: Determining the DNS domain and ADsPath failed with: "));
    std::vector<kav::eventlog::EventRecord> events;
    ASSERT_EQ(kav::eventlog::ReadEventLog(*m_machine, u"Application", events, nullptr), 0u);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().eventId, 20u);
    EXPECT_EQ(events.back().type, EVENTLOG_ERROR_TYPE);
    ASSERT_EQ(events.back().strings.size(), 1u);
    // The event's only string is the message text for the code Init returned, so the event log and
    // the caller report the same cause.
    EXPECT_EQ(events.back().strings[0], std::u16string(GetErrorMessageText(rc).GetString()));
    // The settings object must let go of the handle before it is closed, or a later event would be
    // written through a closed one.
    KavConfig::GetInstance().SetEventSource(nullptr);
    DeregisterEventSource(hSource);
}

}  // namespace
