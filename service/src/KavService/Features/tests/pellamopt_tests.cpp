// The application-server optimisation on one machine with the domain user jdoe: the application
// name, the decision, the definition files and their loose reading, and the registry and folder
// copies between the store side and the local side.
#include <algorithm>
#include <string>
#include <vector>

#include "Common/tests/domain_fixture.h"
#include "Common/FileWrappers.h"
#include "Common/Impersonator.h"
#include "Common/RegistryValues.h"
#include "Common/SecurityHelpers.h"
#include "Features/PellamOptCopies.h"
#include "Features/PellamOptDefinitions.h"
#include "Features/PellamOptimization.h"
#include "SessionState/UserDataList.h"
#include "logon/logon.h"

namespace {

// The names of the two hives under HKEY_USERS: the user's own, and the stored one, which is the
// same SID with a suffix. MountHives loads both and TearDown unloads them.
const WCHAR kSid[] = TEXT("S-1-5-21-1000-2000-3000-1105");
const WCHAR kTempSid[] = TEXT("S-1-5-21-1000-2000-3000-1105_tmp_pellam");
const WCHAR kDefs[] = TEXT("C:\\Defs");

// Turns a CString into a standard string, so that comparisons go by content and a failure shows
// the text.
std::u16string U(const CString& s) {
    return std::u16string(static_cast<LPCWSTR>(s));
}

// A definition file holding the objects given, each object's XML as written.
std::string Definition(const std::string& objects) {
    return "<GroupDefinitions GUID=\"{0B3E1F00-0000-4000-8000-000000000001}\">"
           "<Group Name=\"Apps\" GUID=\"{0B3E1F00-0000-4000-8000-000000000002}\">" +
           objects + "</Group></GroupDefinitions>";
}
std::string Object(int n, const std::string& platformBody) {
    // The number is the last digit of the GUID, so n must be 0 to 9: with 1 the last group is
    // 000000000101, twelve digits, while 10 would make it thirteen.
    return "<Object Name=\"o" + std::to_string(n) + "\" GUID=\"{0B3E1F00-0000-4000-8000-00000000010" +
           std::to_string(n) + "}\"><Platform>" + platformBody + "</Platform></Object>";
}

// Sets up a single machine with the definitions in C:\Defs, the user's store in C:\Store\jdoe and
// the local profile in C:\Users\jdoe. The user data and tokens made here are what the tests hand
// to the optimisation in place of a real logon.
class PellamOptTest : public DomainTest {
protected:
    void SetUp() override {
        DomainTest::SetUp();
        KavConfig& config = KavConfig::GetInstance();
        config.SetProfilesDirectory(TEXT("C:\\Users"));
        config.SetLoggingEnabled(1);
        CreateDirectoryW(config.GetInstallationDirectory(), nullptr);
        // The schema is read from the build host and written into the installation folder, which
        // must exist first. The tests that expect a valid definition file depend on it.
        WriteTestFile(config.GetInstallationDirectory() + TEXT("\\CPSValidationSchema.xsd"),
                      HostText(KAV_CPS_SCHEMA).c_str());
        // Parents stand before their children, because CreateDirectoryW makes one level at a time.
        // The results are not checked: a folder that is already there makes the call fail, which
        // does no harm.
        for (LPCWSTR psz : {kDefs, TEXT("C:\\Store"), TEXT("C:\\Store\\jdoe"),
                            TEXT("C:\\Store\\jdoe\\KAV_Profile"), TEXT("C:\\Users"), TEXT("C:\\Users\\jdoe")})
            CreateDirectoryW(psz, nullptr);
        // The user's own folders, as the logon's profile set-up and the store's creation leave them.
        CStringArray trustees;
        trustees.Add(kSid);
        // Grants the user full control with inheritance, so files the tests create below these two
        // folders later can be reached while impersonating the user.
        for (LPCWSTR psz : {TEXT("C:\\Store\\jdoe"), TEXT("C:\\Users\\jdoe")})
            ASSERT_EQ(AddACEs(psz, SE_FILE_OBJECT, &trustees, kTrusteeSids, GRANT_ACCESS, GENERIC_ALL,
                              SUB_CONTAINERS_AND_OBJECTS_INHERIT, kMergeDacl, kInheritingDacl, TRUE, FALSE),
                      0u);
        m_tls.m_sUser = TEXT("jdoe");
        m_tls.m_sDomain = TEXT("CORP");
        m_tls.m_sSID = kSid;
        m_tls.m_sProfilePath = TEXT("C:\\Users\\jdoe");
        m_tls.m_sUserStoreDir = TEXT("C:\\Store\\jdoe");
        // The impersonation token is made from the primary one, so the logon comes first. Both
        // handles belong to the fixture and are closed in TearDown.
        m_hPrimary = Logon(u"jdoe", u"CORP", u"jdoe-pw");
        m_hToken = Impersonation(m_hPrimary);
    }
    void TearDown() override {
        // The global may point at m_tls, which ends with the fixture, so it is cleared before
        // anything else is taken down.
        g_pTlsUserData = nullptr;
        // Unloads the hives if a test mounted them; for the other tests the call fails and its
        // result is ignored. A loaded hive keeps its file open, so this comes before the machine
        // is torn down.
        for (LPCWSTR psz : {kSid, kTempSid}) RegUnLoadKeyW(HKEY_USERS, psz);
        CloseHandle(m_hToken);
        CloseHandle(m_hPrimary);
        kav::logon::EndAllSessions(*m_machine);
        DomainTest::TearDown();
    }
    // Reads a file of the build host, not of the test machine, byte for byte. A file that cannot
    // be opened gives an empty string.
    static std::string HostText(const char* pszPath) {
        std::ifstream in(pszPath, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // The user's hive as HKU\<SID> and the stored hive's copy as HKU\<SID>_tmp_pellam, each a copy
    // of the default user's hive.
    void MountHives() {
        // RegLoadKeyW needs both the restore and the backup privilege, so they are enabled before
        // the hives are loaded.
        ASSERT_TRUE(kav::testing::EnablePrivilege(SE_RESTORE_NAME));
        ASSERT_TRUE(kav::testing::EnablePrivilege(SE_BACKUP_NAME));
        // Each hive gets its own copy of the file: a loaded hive holds its file open, and changes
        // on one side must not show on the other or in the default user's hive.
        ASSERT_TRUE(
            CopyFileW(TEXT("C:\\Users\\Default\\NTUSER.DAT"), TEXT("C:\\Users\\jdoe\\NTUSER.DAT"), FALSE));
        ASSERT_TRUE(
            CopyFileW(TEXT("C:\\Users\\Default\\NTUSER.DAT"), TEXT("C:\\Users\\jdoe\\temp.dat"), FALSE));
        ASSERT_EQ(RegLoadKeyW(HKEY_USERS, kSid, TEXT("C:\\Users\\jdoe\\NTUSER.DAT")), 0);
        ASSERT_EQ(RegLoadKeyW(HKEY_USERS, kTempSid, TEXT("C:\\Users\\jdoe\\temp.dat")), 0);
    }
    // Creates a remote session whose initial program is the given command line and returns its id.
    // If that fails, the failure is recorded and 0 comes back, so the calling test goes on.
    DWORD SessionWithProgram(const char16_t* program) {
        kav::logon::LogonRequest request;
        request.user = u"jdoe";
        request.domain = u"CORP";
        request.trusted = true;
        request.remote = true;
        request.initialProgram = program;
        DWORD id = 0;
        EXPECT_EQ(kav::logon::CreateSession(*m_machine, request, &id), 0u);
        return id;
    }
    void WriteDefinition(LPCWSTR pszName, const std::string& text) {
        WriteTestFile(CString(kDefs) + TEXT("\\") + pszName, text.c_str());
    }
    // Any failure to read gives the text "<missing>", which keeps an absent value apart from one
    // that is present but empty.
    static CString ReadString(LPCWSTR pszRootKey, LPCWSTR pszKey, LPCWSTR pszValue) {
        CString s;
        if (GetRegStringData(HKEY_USERS, CString(pszRootKey) + TEXT("\\") + pszKey, pszValue, &s, nullptr,
                             FALSE, FALSE) != ERROR_SUCCESS)
            return TEXT("<missing>");
        return s;
    }
    static void SetString(LPCWSTR pszRootKey, LPCWSTR pszKey, LPCWSTR pszValue, LPCWSTR pszData) {
        ASSERT_EQ(SetRegStringData(HKEY_USERS, CString(pszRootKey) + TEXT("\\") + pszKey, pszValue, pszData,
                                   FALSE, FALSE),
                  0u);
    }

    CTlsUserData m_tls;
    HANDLE m_hPrimary = nullptr;
    HANDLE m_hToken = nullptr;
};

// ---- the application name ----------------------------------------------------------------------

struct NameCase {
    const char* label;
    const char16_t* program;
    const char16_t* name;
};

// Needs no machine or user, since the name is worked out from the text alone; hence the plain
// googletest base instead of PellamOptTest.
class ApplicationNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(ApplicationNameTest, FromTheInitialProgram) {
    EXPECT_EQ(U(PellamOptApplicationName(GetParam().program)), GetParam().name);
}

// In the first case the quoted part is taken, then its folder and extension fall away: "C:\Program
// Files\App\app.exe" gives app, and the argument does not count. After zeqrun.exe the next part is
// used instead, but only when the launcher's name matches in case and something follows it. Text
// made of empty quotes alone comes back unchanged.
INSTANTIATE_TEST_SUITE_P(
    Programs, ApplicationNameTest,
    ::testing::Values(NameCase{"QuotedPathAndArgument", u"\"C:\\Program Files\\App\\app.exe\" /open x.doc",
                               u"app"},
                      NameCase{"LauncherPassedOver", u"zeqrun.exe \"notepad\"", u"notepad"},
                      NameCase{"LauncherAloneIsTheName", u"C:\\Tools\\zeqrun.exe", u"zeqrun"},
                      NameCase{"LauncherComparedWithCase", u"Zeqrun.exe \"notepad\"", u"Zeqrun"},
                      NameCase{"NoDotStaysWhole", u"\"C:\\Apps\\calc\"", u"calc"},
                      NameCase{"OnlyQuotesGiveTheWholeText", u"\"\" \"\"", u"\"\" \"\""}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- the decision -------------------------------------------------------------------------------

struct DecisionCase {
    const char* label;
    LONG nEnabled;
    LONG nMandatory;
    const char16_t* program;
    const char* definition;  // written as C:\Defs\a.XML; null: none
    // Kept apart from the definition, because a configured path with no file in it and no path at
    // all are different cases with different log lines.
    bool bPathSet;
    BOOL bApplies;
    BOOL bAlert;
    // Text that must appear in the log at least once; null when nothing is checked.
    const char16_t* logged;
};

class DecisionTest : public PellamOptTest, public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(DecisionTest, AppliesAndAlerts) {
    const DecisionCase& c = GetParam();
    KavConfig& config = KavConfig::GetInstance();
    config.SetPellamOptimizationEnabled(c.nEnabled);
    config.SetTemplateProfileIsMandatory(c.nMandatory);
    if (c.bPathSet) config.SetPellamOptimizationDefinitionPath(kDefs);
    if (c.definition) WriteDefinition(TEXT("a.XML"), c.definition);
    const DWORD nSession = SessionWithProgram(c.program);
    // 7 is neither TRUE nor FALSE, so the comparisons below also show that the function wrote both
    // results itself.
    BOOL bApplies = 7, bAlert = 7;
    CString sName;
    // The return value says that the check was carried out, not that the optimisation applies: it
    // is TRUE in each case, even when the feature is switched off.
    EXPECT_TRUE(PellamOptCheckSettings(&bApplies, nSession, &sName, &bAlert));
    EXPECT_EQ(bApplies, c.bApplies);
    EXPECT_EQ(bAlert, c.bAlert);
    if (c.logged) {
        EXPECT_GT(LogLinesWith(c.logged), 0) << c.label;
    }
}

// Has static lifetime, so the pointers the cases take with c_str() stay valid while the tests run.
const std::string kValid = Definition(Object(1, "<RegKey><Key>Software\\App</Key></RegKey>"));

// The cases fall into two groups. With the feature off, a mandatory template or no initial
// program, the optimisation does not apply and there is no alert. Once it applies, a missing path,
// an empty folder or files that do not validate leave it applied and raise the alert.
INSTANTIATE_TEST_SUITE_P(
    Sessions, DecisionTest,
    ::testing::Values(
        DecisionCase{"ValidDefinitions", 1, 0, u"\"C:\\Apps\\app.exe\" -x", kValid.c_str(), true, TRUE, FALSE,
                     u"The application name is: app"},
        DecisionCase{"ConsoleOrDesktop", 1, 0, u"", kValid.c_str(), true, FALSE, FALSE,
                     u"Wrong WTSQuerySessionInformation"},
        DecisionCase{"SwitchedOff", 0, 0, u"app.exe", kValid.c_str(), true, FALSE, FALSE, nullptr},
        DecisionCase{"MandatoryTemplate", 1, 1, u"app.exe", kValid.c_str(), true, FALSE, FALSE, nullptr},
        DecisionCase{"NoDefinitionPath", 1, 0, u"app.exe", nullptr, false, TRUE, TRUE,
                     u"The definition path is unavailable."},
        DecisionCase{"NoFileValidates", 1, 0, u"app.exe", "<GroupDefinitions><Group/></GroupDefinitions>",
                     true, TRUE, TRUE, u"The definition files are not validated."},
        DecisionCase{"EmptyFolder", 1, 0, u"app.exe", nullptr, true, TRUE, TRUE,
                     u"The definition files are not validated."}),
    [](const auto& info) { return std::string(info.param.label); });

// With null pointers for the name and the alert the function returns FALSE and leaves the first
// result as it was, here at 7.
TEST_F(PellamOptTest, CheckWithoutAFlagDoesNothing) {
    BOOL bApplies = 7;
    EXPECT_FALSE(PellamOptCheckSettings(&bApplies, 0, nullptr, nullptr));
    EXPECT_EQ(bApplies, 7);
}

// ---- listing and validation --------------------------------------------------------------------

// Files that do not parse, do not validate, or name a schema on another computer are dropped;
// the others stay in listing order, and a folder matching the pattern is not a file.
TEST_F(PellamOptTest, ListingKeepsOnlyValidFiles) {
    WriteDefinition(TEXT("good.XML"), kValid);
    WriteDefinition(TEXT("broken.XML"), "<GroupDefinitions");
    WriteDefinition(TEXT("invalid.XML"), "<GroupDefinitions GUID=\"x\"><Unknown/></GroupDefinitions>");
    // This file is well-formed, but its schema location is a share on another computer. The second
    // log check below shows that it was dropped for that reason.
    WriteDefinition(TEXT("remote.XML"),
                    "<GroupDefinitions xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                    "xsi:noNamespaceSchemaLocation=\"\\\\evil\\share\\s.xsd\" GUID=\"x\"/>");
    // Its name ends in .XML like the files', so only a look at the attributes can keep it out of
    // the list.
    CreateDirectoryW(TEXT("C:\\Defs\\folder.XML"), nullptr);
    CStringArray files;
    EXPECT_TRUE(PellamOptListDefinitionFiles(kDefs, &files, kLogValidation));
    // ASSERT, because the next line reads the first element, which is not there when the list is
    // empty.
    ASSERT_EQ(files.GetSize(), 1);
    EXPECT_EQ(U(files[0]), u"C:\\Defs\\good.XML");
    EXPECT_GT(LogLinesWith(u"Validation failed, file name: C:\\Defs\\invalid.XML"), 0);
    EXPECT_GT(LogLinesWith(u"is not a file beside it or on this machine"), 0);
}

// ---- the loose reader --------------------------------------------------------------------------

struct ReadItem {
    // An item in standard types, so that whole lists can be compared with ==. The exclusions are a
    // vector, so their order counts too.
    std::u16string type, path, name;
    BOOL recurse, merge;
    std::vector<std::u16string> exclusions;
    bool operator==(const ReadItem&) const = default;
};

// The callback takes no pointer of the caller's, so its results travel through this global. A test
// sets it before the call and clears it afterwards; CollectItem must not run while it is null.
std::vector<ReadItem>* g_pItems = nullptr;

BOOL CollectItem(CTlsUserData*, CImpersonator*, KavJitContext*, const PellamOptItem& item) {
    ReadItem r{U(item.sType), U(item.sPath), U(item.sName), item.bRecurse, item.bMerge, {}};
    for (INT_PTR i = 0; i < item.exclusions.GetSize(); ++i) r.exclusions.push_back(U(item.exclusions[i]));
    g_pItems->push_back(r);
    return TRUE;
}

struct ReaderCase {
    const char* label;
    std::string xml;
    std::vector<ReadItem> items;
};

class ReaderTest : public PellamOptTest, public ::testing::WithParamInterface<ReaderCase> {};

TEST_P(ReaderTest, ReadsOneItemPerObject) {
    WriteDefinition(TEXT("r.XML"), GetParam().xml);
    std::vector<ReadItem> items;
    g_pItems = &items;
    // CollectItem ignores its first three arguments, so null will do for the impersonator and the
    // JIT context. The file goes straight to the reader without validation, which is why the cases
    // can use a root element the schema does not have.
    EXPECT_TRUE(
        PellamOptProcessDefinitionFile(TEXT("C:\\Defs\\r.XML"), &m_tls, nullptr, nullptr, CollectItem));
    g_pItems = nullptr;
    EXPECT_EQ(items, GetParam().items);
}

// In FlagsByPresenceLaterTextWins, Recurse holds 0 and still gives TRUE, because the element's
// presence decides; the second Key replaces A with B; and the subkey and value exclusions end up
// in one list, "Temp" then "v". In TextOnlyFromAFirstTextChild the Key begins with an element, so
// the "y" after it is not read, and the two objects without an entry give no item.
INSTANTIATE_TEST_SUITE_P(
    Files, ReaderTest,
    ::testing::Values(
        ReaderCase{
            "CommentBeforeThePlatform",
            "<R><Object><!-- c --><Platform><!-- d --><RegKey><Key>Software\\A</Key></RegKey></Platform>"
            "</Object></R>",
            {{u"RegKey", u"Software\\A", u"", FALSE, FALSE, {}}}},
        ReaderCase{
            "FirstPlatformFirstItemOnly",
            "<R><Object><Platform><File><Path>P1</Path><FileName>a</FileName></File><File><Path>P2</Path>"
            "</File></Platform><Platform><Folder><Path>P3</Path></Folder></Platform></Object></R>",
            {{u"File", u"P1", u"a", FALSE, FALSE, {}}}},
        ReaderCase{"NestedObjectsOnlyTheOuter",
                   "<R><Object><Platform><Folder><Path>Out</Path><Object><Platform><Folder><Path>In</Path>"
                   "</Folder></Platform></Object></Folder></Platform></Object></R>",
                   {{u"Folder", u"Out", u"", FALSE, FALSE, {}}}},
        ReaderCase{
            "FlagsByPresenceLaterTextWins",
            "<R><G><Object><Platform><RegKey><Key>A</Key><Recurse>0</Recurse><Merge/><Key>B</Key>"
            "<ExcludeSubKeys><Exclude>Temp</Exclude></ExcludeSubKeys><ExcludeValues><Exclude>v</Exclude>"
            "<!-- x --></ExcludeValues><Other>z</Other></RegKey></Platform></Object></G></R>",
            {{u"RegKey", u"B", u"", TRUE, TRUE, {u"Temp", u"v"}}}},
        ReaderCase{
            "TextOnlyFromAFirstTextChild",
            "<R><Object><Platform><RegValue><Key><b>x</b>y</Key><ValueName/></RegValue></Platform></Object>"
            "<Object/><Object><Platform/></Object></R>",
            {{u"RegValue", u"", u"", FALSE, FALSE, {}}}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(PellamOptTest, AFileThatDoesNotLoadIsPassedOver) {
    // The elements are never closed, so the document does not load. The reader must return FALSE
    // before it hands over any item, which the empty list below shows.
    WriteDefinition(TEXT("bad.XML"), "<R><Object>");
    std::vector<ReadItem> items;
    g_pItems = &items;
    EXPECT_FALSE(
        PellamOptProcessDefinitionFile(TEXT("C:\\Defs\\bad.XML"), &m_tls, nullptr, nullptr, CollectItem));
    g_pItems = nullptr;
    EXPECT_TRUE(items.empty());
    EXPECT_GT(LogLinesWith(u"Load failed: C:\\Defs\\bad.XML"), 0);
}

// ---- registry copies ----------------------------------------------------------------------------

// Without Merge the destination's values go before the source's are written; its subkeys stay.
// Exclusions compare exactly, at every level of a recursive copy.
TEST_F(PellamOptTest, KeyCopyMergesOrReplacesAndExcludesExactly) {
    MountHives();
    // The temporary hive plays the store side and is the source in each copy here. Its two subkeys
    // "temp" and "Sub\Temp" differ in case on purpose: the exclusion "Temp" must drop the second
    // and let the first through, although the registry itself ignores case in key names.
    SetString(kTempSid, TEXT("Software\\App"), TEXT("kept"), TEXT("store"));
    SetString(kTempSid, TEXT("Software\\App\\Sub"), TEXT("deep"), TEXT("store"));
    SetString(kTempSid, TEXT("Software\\App\\temp"), TEXT("t"), TEXT("store"));
    SetString(kTempSid, TEXT("Software\\App\\Sub\\Temp"), TEXT("t"), TEXT("store"));
    for (BOOL bMerge : {FALSE, TRUE}) {
        SCOPED_TRACE(bMerge ? "merge" : "replace");
        // Clears what the round before copied, so that both start from the same destination. In
        // the first round there is nothing to delete, hence kMissingIsSuccess.
        DeleteRegKey(HKEY_USERS, CString(kSid) + TEXT("\\Software\\App"), kMissingIsSuccess, kQuietFailure,
                     kQuietSuccess);
        SetString(kSid, TEXT("Software\\App"), TEXT("local"), TEXT("mine"));
        SetString(kSid, TEXT("Software\\App"), TEXT("kept"), TEXT("mine"));
        // A subkey that exists only at the destination. It has to survive both rounds, since
        // replacing clears the values of the key and not its subkeys.
        SetString(kSid, TEXT("Software\\App\\Own"), TEXT("o"), TEXT("mine"));
        CStringArray exclusions;
        exclusions.Add(TEXT("Temp"));
        EXPECT_TRUE(PellamCopyRegistryKey(HKEY_USERS, CString(kTempSid) + TEXT("\\Software\\App"), HKEY_USERS,
                                          CString(kSid) + TEXT("\\Software\\App"), nullptr, &m_tls, TRUE,
                                          bMerge, exclusions));
        EXPECT_EQ(U(ReadString(kSid, TEXT("Software\\App"), TEXT("kept"))), u"store");
        // The only result that differs between the rounds: the source has no value "local", so it
        // survives a merge and is cleared by a replacing copy.
        EXPECT_EQ(U(ReadString(kSid, TEXT("Software\\App"), TEXT("local"))), bMerge ? u"mine" : u"<missing>");
        EXPECT_EQ(U(ReadString(kSid, TEXT("Software\\App\\Sub"), TEXT("deep"))), u"store");
        EXPECT_EQ(U(ReadString(kSid, TEXT("Software\\App\\Own"), TEXT("o"))), u"mine");
        EXPECT_FALSE(RegKeyExists(HKEY_USERS, CString(kSid) + TEXT("\\Software\\App\\Sub\\Temp")));
        EXPECT_EQ(U(ReadString(kSid, TEXT("Software\\App\\temp"), TEXT("t"))), u"store");
    }
    // Not recursive: the values only.
    DeleteRegKey(HKEY_USERS, CString(kSid) + TEXT("\\Software\\App"), kMissingIsSuccess, kQuietFailure,
                 kQuietSuccess);
    EXPECT_TRUE(PellamCopyRegistryKey(HKEY_USERS, CString(kTempSid) + TEXT("\\Software\\App"), HKEY_USERS,
                                      CString(kSid) + TEXT("\\Software\\App"), nullptr, &m_tls, FALSE, FALSE,
                                      CStringArray()));
    EXPECT_EQ(U(ReadString(kSid, TEXT("Software\\App"), TEXT("kept"))), u"store");
    // The destination was deleted just before, so a "Sub" found here could only come from this
    // copy.
    EXPECT_FALSE(RegKeyExists(HKEY_USERS, CString(kSid) + TEXT("\\Software\\App\\Sub")));
    // A missing source key copies nothing and says so.
    EXPECT_FALSE(PellamCopyRegistryKey(HKEY_USERS, CString(kTempSid) + TEXT("\\Software\\None"), HKEY_USERS,
                                       CString(kSid) + TEXT("\\Software\\None"), nullptr, &m_tls, TRUE, FALSE,
                                       CStringArray()));
    // The failed copy must not leave an empty destination key behind.
    EXPECT_FALSE(RegKeyExists(HKEY_USERS, CString(kSid) + TEXT("\\Software\\None")));
}

// Values above 16,383 bytes travel whole, by the key copy and by the value copy alike.
TEST_F(PellamOptTest, LargeValuesAreCopiedWhole) {
    MountHives();
    // 70,000 bytes is also more than a 16-bit length can hold, so a size cut to 16 bits anywhere
    // on the way would show.
    std::vector<BYTE> big(70000);
    // Neighbouring bytes differ by 7 modulo 256 (1, 8, 15 and so on), so a block of zeros or bytes
    // moved by a few places cannot pass for the original.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<BYTE>(i * 7 + 1);
    ASSERT_EQ(SetRegBinaryData(HKEY_USERS, CString(kTempSid) + TEXT("\\Software\\Big"), TEXT("blob"),
                               big.data(), static_cast<DWORD>(big.size()), FALSE, FALSE),
              0u);
    ASSERT_TRUE(PellamCopyRegistryKey(HKEY_USERS, CString(kTempSid) + TEXT("\\Software\\Big"), HKEY_USERS,
                                      CString(kSid) + TEXT("\\Software\\Big"), nullptr, &m_tls, FALSE, FALSE,
                                      CStringArray()));
    // The target is two levels below "Software" and the test does not create it first, so the
    // value copy has to provide the key itself.
    ASSERT_TRUE(PellamCopyRegistryValue(HKEY_USERS, CString(kTempSid) + TEXT("\\Software\\Big"), HKEY_USERS,
                                        CString(kSid) + TEXT("\\Software\\Other\\Level"), TEXT("blob")));
    for (LPCWSTR pszKey : {TEXT("\\Software\\Big"), TEXT("\\Software\\Other\\Level")}) {
        // Ten bytes more than expected, so that a value copied slightly too long is still read and
        // then fails the comparison.
        std::vector<BYTE> read(big.size() + 10);
        DWORD nBytes = static_cast<DWORD>(read.size()), nType = 0;
        HKEY hKey = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, CString(kSid) + pszKey, 0, KEY_READ, &hKey), 0);
        EXPECT_EQ(RegQueryValueExW(hKey, TEXT("blob"), nullptr, &nType, read.data(), &nBytes), 0);
        RegCloseKey(hKey);
        // nBytes now holds the value's real length. Cutting the buffer to it makes the comparison
        // test the size along with the content.
        read.resize(nBytes);
        EXPECT_EQ(nType, DWORD{REG_BINARY});
        EXPECT_EQ(read, big);
    }
}

// ---- folder and file copies ---------------------------------------------------------------------

// A listed folder at logon: only the listed item arrives, exclusions hold at every depth, and a
// listed folder the store lacks copies nothing, makes nothing and logs no error.
TEST_F(PellamOptTest, FolderAndFileItemsCopyOnlyWhatIsListed) {
    // Docs has a "Temp" folder at the top and another under Sub, to test the exclusion at two
    // depths. Music and other.ini are in the store but in no definition, so they must not arrive.
    CreateDirectoryW(TEXT("C:\\Store\\jdoe\\KAV_Profile\\Docs"), nullptr);
    WriteTestFile(TEXT("C:\\Store\\jdoe\\KAV_Profile\\Docs\\a.txt"), "a");
    CreateDirectoryW(TEXT("C:\\Store\\jdoe\\KAV_Profile\\Docs\\Temp"), nullptr);
    WriteTestFile(TEXT("C:\\Store\\jdoe\\KAV_Profile\\Docs\\Temp\\t.txt"), "t");
    CreateDirectoryW(TEXT("C:\\Store\\jdoe\\KAV_Profile\\Docs\\Sub"), nullptr);
    WriteTestFile(TEXT("C:\\Store\\jdoe\\KAV_Profile\\Docs\\Sub\\b.txt"), "b");
    CreateDirectoryW(TEXT("C:\\Store\\jdoe\\KAV_Profile\\Docs\\Sub\\Temp"), nullptr);
    WriteTestFile(TEXT("C:\\Store\\jdoe\\KAV_Profile\\Docs\\Sub\\Temp\\u.txt"), "u");
    CreateDirectoryW(TEXT("C:\\Store\\jdoe\\KAV_Profile\\Music"), nullptr);
    WriteTestFile(TEXT("C:\\Store\\jdoe\\KAV_Profile\\Music\\m.txt"), "m");
    CreateDirectoryW(TEXT("C:\\Store\\jdoe\\KAV_Profile\\Links"), nullptr);
    WriteTestFile(TEXT("C:\\Store\\jdoe\\KAV_Profile\\Links\\l.txt"), "l");
    // Links exists on both sides before the logon, which covers copying into a folder that is
    // already there; Docs has to be created.
    CreateDirectoryW(TEXT("C:\\Users\\jdoe\\Links"), nullptr);
    WriteTestFile(TEXT("C:\\Store\\jdoe\\KAV_Profile\\top.ini"), "top");
    WriteTestFile(TEXT("C:\\Store\\jdoe\\KAV_Profile\\other.ini"), "other");
    KavConfig::GetInstance().SetPellamOptimizationDefinitionPath(kDefs);
    // The first path is written with backslashes around it and must still mean the folder Docs.
    // The empty path of the second object means the profile folder itself. The third names a
    // folder the store lacks, and the fourth climbs out of the profile with ".." and must be
    // refused, which the log check below confirms.
    WriteDefinition(
        TEXT("a.XML"),
        Definition(Object(1,
                          "<Folder><Path>\\Docs\\</Path><Recurse/><ExcludeSubFolders><Exclude>Temp"
                          "</Exclude></ExcludeSubFolders></Folder>") +
                   Object(2, "<File><Path></Path><FileName>top.ini</FileName></File>") +
                   Object(3, "<Folder><Path>Missing</Path><Recurse/></Folder>") +
                   Object(4, "<Folder><Path>..\\..\\Windows</Path></Folder>") +
                   Object(5, "<Folder><Path>Links</Path></Folder>")));
    CImpersonator impersonator(m_hToken, TRUE, FALSE);
    // Set only for the time of the call and cleared straight after, as m_tls is a member of this
    // fixture.
    g_pTlsUserData = &m_tls;
    PellamOptProcessLogon(&m_tls, &impersonator);
    g_pTlsUserData = nullptr;
    EXPECT_EQ(ReadWholeFile(TEXT("C:\\Users\\jdoe\\Docs\\a.txt")), std::vector<BYTE>({'a'}));
    EXPECT_EQ(ReadWholeFile(TEXT("C:\\Users\\jdoe\\Docs\\Sub\\b.txt")), std::vector<BYTE>({'b'}));
    EXPECT_EQ(ReadWholeFile(TEXT("C:\\Users\\jdoe\\top.ini")), std::vector<BYTE>({'t', 'o', 'p'}));
    EXPECT_EQ(ReadWholeFile(TEXT("C:\\Users\\jdoe\\Links\\l.txt")), std::vector<BYTE>({'l'}));
    for (LPCWSTR psz : {TEXT("C:\\Users\\jdoe\\Docs\\Temp"), TEXT("C:\\Users\\jdoe\\Docs\\Sub\\Temp"),
                        TEXT("C:\\Users\\jdoe\\Music"), TEXT("C:\\Users\\jdoe\\other.ini"),
                        TEXT("C:\\Users\\jdoe\\Missing")})
        EXPECT_EQ(GetFileAttributesW(psz), INVALID_FILE_ATTRIBUTES) << U(psz).size();
    // The wrapper would log its failure under this path, so a count of 0 shows that the missing
    // folder was passed over without an error.
    EXPECT_EQ(LogLinesWith(u"FindFirstFileAPIWrapper <C:\\Store\\jdoe\\KAV_Profile\\Missing>"), 0);
    EXPECT_GT(LogLinesWith(u"does not name a place inside the profile"), 0);
    EXPECT_GT(LogLinesWith(u"Using jit: 0"), 0);
    // The logon leaves an entry for session 0 in the process-wide user list. It is looked up and
    // removed here, so that later tests do not find it.
    CSessionData session;
    EXPECT_TRUE(GetUserDataList().GetSessionInfoFromSessionID(0, &session));
    GetUserDataList().RemoveSessionData(session.m_nKey, FALSE, TRUE);
}

// A file is copied over a destination only when the destination is older; a newer one stays.
TEST_F(PellamOptTest, FolderCopyReplacesOnlyOlderFiles) {
    for (LPCWSTR psz : {TEXT("C:\\Src"), TEXT("C:\\Dst")}) CreateDirectoryW(psz, nullptr);
    // Writes the text first and sets the time after, because writing would change the time again.
    // The ASSERT leaves only the lambda, not the test.
    auto write = [](LPCWSTR pszPath, const char* pszText, ULONGLONG nTime) {
        WriteTestFile(pszPath, pszText);
        ASSERT_EQ(SetFileTimeAPIWrapper(pszPath, 0, 0, nTime, FALSE, FALSE), 0u);
    };
    // File times count units of 100 nanoseconds, so 10,000,000 of them make the newer time exactly
    // one second later.
    const ULONGLONG kOld = 133000000000000000ull, kNew = kOld + 10000000ull;
    write(TEXT("C:\\Src\\newer.txt"), "src", kNew);
    write(TEXT("C:\\Dst\\newer.txt"), "dst", kOld);
    write(TEXT("C:\\Src\\older.txt"), "src", kOld);
    write(TEXT("C:\\Dst\\older.txt"), "dst", kNew);
    write(TEXT("C:\\Src\\same.txt"), "src", kOld);
    // The name differs from the source's in case alone and the times are equal. The two must be
    // taken as the same file, and a destination that is not older keeps its content.
    write(TEXT("C:\\Dst\\SAME.txt"), "dst", kOld);
    write(TEXT("C:\\Src\\only.txt"), "src", kOld);
    EXPECT_EQ(CopyDirectoryWithExlucsions(&m_tls, TEXT("C:\\Src"), TEXT("C:\\Dst"), FALSE, FALSE,
                                          CStringArray(), nullptr),
              0u);
    const std::vector<BYTE> src{'s', 'r', 'c'}, dst{'d', 's', 't'};
    EXPECT_EQ(ReadWholeFile(TEXT("C:\\Dst\\newer.txt")), src);
    EXPECT_EQ(ReadWholeFile(TEXT("C:\\Dst\\older.txt")), dst);
    EXPECT_EQ(ReadWholeFile(TEXT("C:\\Dst\\same.txt")), dst);
    EXPECT_EQ(ReadWholeFile(TEXT("C:\\Dst\\only.txt")), src);
}

// A destination folder that is not there yet is built under its sibling name and renamed into
// place once: a copy killed at any one of its disk changes leaves it missing or whole, and the
// next copy makes it whole. What a killed copy or build left in the source is never copied.
TEST_F(PellamOptTest, KilledCopyOfANewFolderLeavesNoneOrAllOfIt) {
    // C:\Dst exists but is empty, so the copy has to make "New" itself. The ".kav.new" names in
    // the source, a folder here and a file below, stand for what an interrupted run left behind.
    for (LPCWSTR psz : {TEXT("C:\\Src"), TEXT("C:\\Src\\Sub"), TEXT("C:\\Src\\Sub.kav.new"), TEXT("C:\\Dst")})
        CreateDirectoryW(psz, nullptr);
    WriteTestFile(TEXT("C:\\Src\\a.txt"), "a");
    WriteTestFile(TEXT("C:\\Src\\Sub\\b.txt"), "b");
    WriteTestFile(TEXT("C:\\Src\\a.txt.kav.new"), "cut");
    WriteTestFile(TEXT("C:\\Src\\Sub.kav.new\\b.txt"), "half");
    const CString sFolder = TEXT("C:\\Dst\\New");
    auto copy = [&] {
        return CopyDirectoryWithExlucsions(&m_tls, TEXT("C:\\Src"), sFolder, TRUE, FALSE, CStringArray(), nullptr);
    };
    // A folder's names in order, each followed by a blank.
    auto names = [](const CString& sFolder) {
        std::vector<std::u16string> found;
        WIN32_FIND_DATAW data{};
        HANDLE h = FindFirstFileW(sFolder + TEXT("\\*"), &data);
        if (h != INVALID_HANDLE_VALUE) {
            do {
                // Passes over "." and "..", which each folder listing contains, and with them any
                // other name beginning with a dot.
                if (data.cFileName[0] != u'.') found.push_back(U(data.cFileName));
            } while (FindNextFileW(h, &data));
            FindClose(h);
        }
        // Sorted by character value, so the text does not depend on the listing order. Capitals
        // come before small letters, which is why "Sub" stands before "a.txt" below.
        std::sort(found.begin(), found.end());
        std::u16string text;
        for (const std::u16string& name : found) text += name + u" ";
        return text;
    };
    auto whole = [&] {
        // The exact list of names also shows that neither ".kav.new" leftover was copied. Reading
        // b.txt shows that the copy went down into the subfolder and that its file is complete.
        return names(sFolder) == u"Sub a.txt " &&
               ReadWholeFile(sFolder + TEXT("\\Sub\\b.txt")) == std::vector<BYTE>({'b'});
    };
    KillAtEachChange(
        [&] { copy(); },
        [&] {
            // Files go before folders and inner folders before outer ones, because
            // RemoveDirectoryW only removes an empty folder. What is not there makes a call fail,
            // and that is ignored.
            for (LPCWSTR psz : {TEXT("C:\\Dst\\New\\Sub\\b.txt"), TEXT("C:\\Dst\\New\\a.txt")}) DeleteFileW(psz);
            for (LPCWSTR psz : {TEXT("C:\\Dst\\New\\Sub"), TEXT("C:\\Dst\\New")}) RemoveDirectoryW(psz);
        },
        [&] {
            const std::u16string left = names(TEXT("C:\\Dst"));
            // Three states are allowed after a kill: nothing yet, only the sibling still being
            // built, or the finished folder. "New" with anything missing from it fails, as does
            // "New" beside a leftover sibling.
            EXPECT_TRUE(left.empty() || left == u"New.kav.new " || (left == u"New " && whole()));
            EXPECT_EQ(copy(), 0u);
            EXPECT_TRUE(whole());
            // The repeated copy must also have used up or removed the sibling, so that nothing but
            // the finished folder is left.
            EXPECT_EQ(names(TEXT("C:\\Dst")), u"New ");
        });
    EXPECT_TRUE(whole());
}

// The alert starts the program by its quoted path: the installation folder holds blanks.
TEST_F(PellamOptTest, AlertQuotesTheProgramPath) {
    // The alert is written into the user's hive, so the hive has to be loaded under HKEY_USERS
    // first.
    MountHives();
    KavConfig::GetInstance().SetInstallationDirectory(TEXT("C:\\Program Files\\Varnel\\KavService"));
    PellamOptimizationAlertDialog(kSid);
    // Without the quotes, Windows would split the command at the blank and could look for a
    // program named C:\Program. The word after the closing quote is the program's argument.
    EXPECT_EQ(U(ReadString(kSid, TEXT("Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce"),
                           TEXT("KavUserMessage"))),
              u"\"C:\\Program Files\\Varnel\\KavService\\KavUserMsg.exe\" PELLAMOPTIMIZATION");
}

}  // namespace
