// Where a new profile comes from and where a temporary one goes: a template folder (checked, its
// hive cleaned of the maker's traces and given to the user), a local profile founded in the user
// store (excluded keys removed from the store's copy only; a failure leaves nothing), the roaming
// folder candidates, and the revert of a temporary profile, which never loses the real one.
#include <functional>

#include "Common/tests/domain_fixture.h"

#include "Common/CommonSettings.h"
#include "Common/FileWrappers.h"
#include "Common/Impersonator.h"
#include "Common/KavConstants.h"
#include "Common/RegistryValues.h"
#include "Common/SecurityHelpers.h"
#include "Common/TlsUserData.h"
#include "Configuration/KavConfig.h"
#include "CopyEngine/CopyEngine.h"
#include "Logon/LocalProfile.h"
#include "Logon/LogonDispatcher.h"
#include "Logon/ProfileMigration.h"
#include "Logon/TmpProfile.h"
#include "core/faultplan.h"
#include "eventlog/eventlog.h"
#include "Logon/tests/profile_names.h"

namespace {

using namespace jdoe;

const WCHAR kAside[] = TEXT("C:\\Users\\jdoe.kav.unmanaged");
const WCHAR kStoreProfile[] = TEXT("C:\\Store\\jdoe\\KAV_Profile");
const WCHAR kTemplate[] = TEXT("C:\\Templates\\Base");
const WCHAR kProbe[] = TEXT("profile_source_probe");

class ProfileSourceTest : public DomainTest {
protected:
    void SetUp() override {
        DomainTest::SetUp();
        // The service's own privileges, which mounting hives needs.
        for (const char16_t* name : {SE_BACKUP_NAME, SE_RESTORE_NAME, SE_SECURITY_NAME})
            ASSERT_TRUE(kav::testing::EnablePrivilege(name));
        KavConfig& config = KavConfig::GetInstance();
        config.SetProfilesDirectory(TEXT("C:\\Users"));
        config.SetLoggingEnabled(1);
        m_hSource = RegisterEventSourceW(nullptr, KAV_EVENT_SOURCE);
        config.SetEventSource(m_hSource);
        for (LPCWSTR p : {TEXT("C:\\Store"), kStore, TEXT("C:\\Templates")}) CreateDirectoryW(p, nullptr);
        GrantToUser(kStore);
        m_tls.m_sUser = TEXT("jdoe");
        m_tls.m_sDomain = TEXT("CORP");
        m_tls.m_sSID = kSid;
        m_tls.m_sUserStoreDir = kStore;
        m_tls.m_sProfilePath = kLocal;
        g_pTlsUserData = &m_tls;
        m_hPrimary = Logon(u"jdoe", u"CORP", u"jdoe-pw");
        m_hToken = Impersonation(m_hPrimary);
    }
    void TearDown() override {
        m_machine->InstallFaults(nullptr);
        g_pTlsUserData = nullptr;
        KavConfig::GetInstance().SetEventSource(nullptr);
        DeregisterEventSource(m_hSource);
        CloseHandle(m_hToken);
        CloseHandle(m_hPrimary);
        DomainTest::TearDown();
    }

    // A profile folder as Windows makes it: the default user's files and hive, the user's to use.
    static void MakeProfile(const CString& sFolder, const char* pszDocument) {
        ASSERT_EQ(CopyDirectory_IgnoringTimestamp(TEXT("C:\\Users\\Default"), sFolder, kNoMirror,
                                                  kNoMirrorExclusionCheck, kKeepDesktopIniOwner, CString(),
                                                  kLogFailure, kQuietInfo),
                  0u);
        GrantToUser(sFolder);
        CreateDirectoryW(sFolder + TEXT("\\Documents"), nullptr);
        WriteTestFile(sFolder + TEXT("\\Documents\\doc.txt"), pszDocument);
    }
    // The hive file mounted for the body.
    static void WithHive(const CString& sFile, const std::function<void(const CString& sMount)>& body) {
        ASSERT_EQ(RegLoadKeyW(HKEY_USERS, kProbe, sFile), ERROR_SUCCESS) << N(sFile);
        body(kProbe);
        ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, kProbe), ERROR_SUCCESS);
    }
    static void Set(const CString& sMount, const CString& sKey, const CString& sValue) {
        ASSERT_EQ(SetRegStringData(HKEY_USERS, sMount + TEXT("\\") + sKey, sValue, TEXT("x"), FALSE, FALSE),
                  0u)
            << N(sKey);
    }
    static bool HasKey(const CString& sMount, const CString& sKey) {
        return RegKeyExists(HKEY_USERS, sMount + TEXT("\\") + sKey);
    }
    static bool HasValue(const CString& sMount, const CString& sKey, const CString& sValue) {
        CString s;
        return GetRegStringData(HKEY_USERS, sMount + TEXT("\\") + sKey, sValue, &s, nullptr, FALSE, FALSE) ==
               0;
    }
    static bool Has(const CString& sPath) { return GetFileAttributesW(sPath) != INVALID_FILE_ATTRIBUTES; }
    static std::string Text(const CString& sFile) {
        std::vector<BYTE> bytes = ReadWholeFile(sFile);
        return std::string(bytes.begin(), bytes.end());
    }
    // Owner and access list of a key as SDDL.
    static std::string Sddl(const CString& sKey) {
        HKEY k = nullptr;
        EXPECT_EQ(RegOpenKeyExW(HKEY_USERS, sKey, REG_OPTION_BACKUP_RESTORE, KEY_READ, &k), ERROR_SUCCESS);
        BYTE sd[4096];
        DWORD n = sizeof sd;
        EXPECT_EQ(RegGetKeySecurity(k, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, sd, &n),
                  ERROR_SUCCESS);
        RegCloseKey(k);
        LPWSTR text = nullptr;
        EXPECT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
            sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr));
        std::string s = text ? N(text) : "";
        LocalFree(text);
        return s;
    }
    // The service's events of that id, oldest first.
    std::vector<kav::eventlog::EventRecord> Events(DWORD nId) {
        std::vector<kav::eventlog::EventRecord> all, found;
        EXPECT_EQ(kav::eventlog::ReadEventLog(*m_machine, u"Application", all, nullptr), 0u);
        for (const auto& e : all)
            if (e.eventId == nId && e.source == u"Varnel Kavelin") found.push_back(e);
        return found;
    }
    static DWORD Flags() {
        DWORD n = 0;
        EXPECT_EQ(GetKavProfileFlags(&n, kSid), 0u);
        return n;
    }

    CTlsUserData m_tls;
    HANDLE m_hPrimary = nullptr;
    HANDLE m_hToken = nullptr;
    HANDLE m_hSource = nullptr;
};

// ---- templates ----------------------------------------------------------------------------------

// The template's hive arrives without the recently-used lists, the excluded keys and the listed
// values, keeps everything else, and belongs to the user; the template itself is not touched.
TEST_F(ProfileSourceTest, TemplateHiveLosesTheMakersTracesAndBelongsToTheUser) {
    MakeProfile(kTemplate, "template");
    const LPCWSTR gone[] = {
        TEXT("Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\RecentDocs"),
        TEXT("Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\RunMRU"),
        TEXT("Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ComDlg32\\OpenSaveMRU"),
        TEXT("Software\\Microsoft\\Office\\12.0\\Word\\File MRU"),
        TEXT("Software\\Microsoft\\Terminal Server Client\\Default"),
        TEXT("Software\\WinRAR\\ArcHistory"),
        TEXT("Software\\Microsoft\\Office\\Common\\UserInfo"),
        TEXT("Software\\Private"),           // an excluded key with its subtree
        TEXT("Software\\Vendor\\Cache1"),    // below a trailing "*" entry
        TEXT("Software\\Vendor\\cacheTwo"),  // the match ignores case
    };
    const LPCWSTR kept[] = {
        TEXT("Software\\Kept"),
        TEXT("Software\\Vendor"),  // the wildcard's parent stays
        TEXT("Software\\Vendor\\Keep"),
        TEXT("Software\\Odd*Entry"),  // a "*" inside an entry matches nothing
        TEXT("Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ComDlg32"),
    };
    const CString kAdvanced = TEXT("Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced");
    const CString kVisio = TEXT("Software\\Microsoft\\Office\\12.0\\Visio\\Application");
    WithHive(CString(kTemplate) + TEXT("\\NTUSER.DAT"), [&](const CString& m) {
        for (LPCWSTR k : gone) Set(m, k, TEXT("Item"));
        Set(m, TEXT("Software\\Private\\Deeper"), TEXT("Item"));
        for (LPCWSTR k : kept) Set(m, k, TEXT("Item"));
        for (LPCWSTR v : {TEXT("ServerAdminUI"), TEXT("Hidden")}) Set(m, kAdvanced, v);
        for (LPCWSTR v : {TEXT("LastFile1"), TEXT("LastFile9"), TEXT("Zoom")}) Set(m, kVisio, v);
    });
    KavConfig::GetInstance().Update([](KavSettings& s) {
        CStringArray& exclusions = s.m_aExclusionListRegistry;
        exclusions.Add(TEXT("Software\\Private"));
        exclusions.Add(TEXT("Software\\Vendor\\Cache*"));
        exclusions.Add(TEXT("Software\\Odd*Entry"));
        exclusions.Add(TEXT(""));
    });

    CImpersonator impersonator(m_hToken, TRUE, FALSE);
    EXPECT_CODE(CreateLocalProfileFromTemplate(KavConfig::GetInstance(), kLocal, kTemplate, CString(), kSid,
                                               TEXT("jdoe"), &impersonator, &m_tls, kLogFailure, kLogProgress,
                                               kLocalOnly),
                0);
    EXPECT_EQ(Text(CString(kLocal) + TEXT("\\Documents\\doc.txt")), "template");
    WithHive(CString(kLocal) + TEXT("\\NTUSER.DAT"), [&](const CString& m) {
        for (LPCWSTR k : gone) EXPECT_FALSE(HasKey(m, k)) << N(k);
        for (LPCWSTR k : kept) EXPECT_TRUE(HasValue(m, k, TEXT("Item"))) << N(k);
        EXPECT_FALSE(HasValue(m, kAdvanced, TEXT("ServerAdminUI")));
        EXPECT_TRUE(HasValue(m, kAdvanced, TEXT("Hidden")));
        EXPECT_FALSE(HasValue(m, kVisio, TEXT("LastFile1")));
        EXPECT_FALSE(HasValue(m, kVisio, TEXT("LastFile9")));
        EXPECT_TRUE(HasValue(m, kVisio, TEXT("Zoom")));
        // Administrators own the hive; its protected list gives the user full control.
        const std::string top = Sddl(m);
        EXPECT_EQ(top.rfind("O:BAD:P", 0), 0u) << top;
        EXPECT_NE(top.find(std::string("(A;CI;GA;;;") + N(kSid) + ")"), std::string::npos) << top;
    });
    const CString sClasses = CString(kLocal) + TEXT("\\AppData\\Local\\Microsoft\\Windows\\UsrClass.dat");
    if (Has(sClasses)) {
        WithHive(sClasses,
                 [&](const CString& m) { EXPECT_NE(Sddl(m).find(N(kSid)), std::string::npos) << Sddl(m); });
    }
    WithHive(CString(kTemplate) + TEXT("\\NTUSER.DAT"), [&](const CString& m) {
        for (LPCWSTR k : gone) EXPECT_TRUE(HasKey(m, k)) << N(k);
    });
    // The temporary mounts are gone.
    EXPECT_FALSE(RegKeyExists(HKEY_USERS, CString(kSid) + TEXT("_tmp")));
    EXPECT_FALSE(RegKeyExists(HKEY_USERS, CString(kSid) + TEXT("_Classes_tmp")));
}

// A configured template is usable when it is a folder with a hive, or names that hive; anything
// else is reported with its reason as event 29, only when asked.
TEST_F(ProfileSourceTest, TemplatePathIsValidatedAndReported) {
    MakeProfile(kTemplate, "template");
    CreateDirectoryW(TEXT("C:\\Templates\\Empty"), nullptr);
    const struct {
        const char* name;
        const WCHAR* path;
        BOOL bReport;
        BOOL bValid;
        const WCHAR* after;     // the path afterwards
        const char16_t* error;  // the event's error string; null: no event
    } cases[] = {
        {"folder with a hive", kTemplate, TRUE, TRUE, kTemplate, nullptr},
        {"the hive file itself", TEXT("C:\\Templates\\Base\\ntuser.dat"), TRUE, TRUE, kTemplate, nullptr},
        {"folder without a hive", TEXT("C:\\Templates\\Empty"), TRUE, FALSE, TEXT("C:\\Templates\\Empty"),
         u"2"},
        {"no such folder", TEXT("C:\\Templates\\None"), TRUE, FALSE, TEXT("C:\\Templates\\None"), u"2"},
        {"a file that is not the hive", TEXT("C:\\Templates\\Base\\Documents\\doc.txt"), TRUE, FALSE,
         TEXT("C:\\Templates\\Base\\Documents\\doc.txt"), u"3"},
        {"not reported", TEXT("C:\\Templates\\Empty"), FALSE, FALSE, TEXT("C:\\Templates\\Empty"), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t nBefore = Events(29).size();
        CString sPath = c.path;
        BOOL bValid = !c.bValid;
        ValidateTemplatePath(&sPath, &bValid, c.bReport, TRUE, &m_tls);
        EXPECT_EQ(bValid, c.bValid);
        EXPECT_EQ(N(sPath), N(c.after));
        const auto events = Events(29);
        if (!c.error) {
            EXPECT_EQ(events.size(), nBefore);
            continue;
        }
        ASSERT_EQ(events.size(), nBefore + 1);
        EXPECT_EQ(events.back().type, EVENTLOG_ERROR_TYPE);
        const std::vector<std::u16string> expected = {reinterpret_cast<const char16_t*>(c.path), c.error,
                                                      u"CORP", u"jdoe"};
        EXPECT_EQ(events.back().strings, expected);
    }
}

// ---- migration into the store -------------------------------------------------------------------

// The store's copy of the hive loses the excluded keys; the user's own hive keeps them, and
// nothing of the migration is left behind.
TEST_F(ProfileSourceTest, LocalMigrationRemovesExcludedKeysFromTheStoresCopyOnly) {
    MakeProfile(kLocal, "mine");
    WithHive(CString(kLocal) + TEXT("\\NTUSER.DAT"), [](const CString& m) {
        Set(m, TEXT("Software\\Private\\Secret"), TEXT("Item"));
        Set(m, TEXT("Software\\Kept"), TEXT("Item"));
    });
    // The hive's side copies hold the excluded keys as well; other files beside it are the user's.
    ASSERT_TRUE(CopyFileW(CString(kLocal) + TEXT("\\NTUSER.DAT"),
                          CString(kLocal) + TEXT("\\NTUSER.DAT.START"), FALSE));
    WriteTestFile(CString(kLocal) + TEXT("\\ntuser.ini"), "settings");
    KavConfig& config = KavConfig::GetInstance();
    config.Update([](KavSettings& s) { s.m_aExclusionListRegistry.Add(TEXT("Software\\Private")); });
    config.SetMigrateWindowsProfilesToUserStore(1);
    CImpersonator impersonator(m_hToken, TRUE, FALSE);
    EXPECT_CODE(
        MigrateLocalProfileToUserStore(kLocal, kStore, FALSE, TRUE, kSid, &impersonator, TRUE, TRUE, nullptr),
        0);
    EXPECT_EQ(Text(CString(kStoreProfile) + TEXT("\\Documents\\doc.txt")), "mine");
    EXPECT_EQ(Text(CString(kStoreProfile) + TEXT("\\ntuser.ini")), "settings");
    EXPECT_FALSE(Has(CString(kStoreProfile) + TEXT("\\NTUSER.DAT.START")));
    EXPECT_TRUE(Has(CString(kLocal) + TEXT("\\NTUSER.DAT.START")));
    WithHive(CString(kStoreProfile) + TEXT("\\NTUSER.DAT"), [](const CString& m) {
        EXPECT_FALSE(HasKey(m, TEXT("Software\\Private")));
        EXPECT_TRUE(HasValue(m, TEXT("Software\\Kept"), TEXT("Item")));
    });
    WithHive(CString(kLocal) + TEXT("\\NTUSER.DAT"), [](const CString& m) {
        EXPECT_TRUE(HasValue(m, TEXT("Software\\Private\\Secret"), TEXT("Item")));
    });
    EXPECT_FALSE(Has(CString(kStoreProfile) + TEXT("\\NTUSER.DAT.kav.MigrationInProgress")));
    for (LPCWSTR pszLeft : {TEXT("\\NTUSER.DAT.kav.migrate"), TEXT("\\NTUSER.DAT.kav.migrate.LOG1"),
                            TEXT("\\NTUSER.DAT.kav.migrate.LOG2")})
        EXPECT_FALSE(Has(CString(kLocal) + pszLeft)) << N(pszLeft);
    EXPECT_FALSE(RegKeyExists(HKEY_USERS, CString(kSid) + TEXT("_tmp")));

    // Asked to, the removal mounts a folder's hive itself and unmounts it again.
    EXPECT_CODE(RemoveExcludedKeysFromRegistry(kProbe, kLocal, nullptr, kDropImpersonation, kLoadHive,
                                               kLogFailure, kLogProgress),
                ERROR_INVALID_PARAMETER);
    EXPECT_CODE(RemoveExcludedKeysFromRegistry(kProbe, kLocal, nullptr, kKeepImpersonation, kLoadHive,
                                               kLogFailure, kLogProgress),
                0);
    EXPECT_FALSE(RegKeyExists(HKEY_USERS, kProbe));
    WithHive(CString(kLocal) + TEXT("\\NTUSER.DAT"), [](const CString& m) {
        EXPECT_FALSE(HasKey(m, TEXT("Software\\Private")));
        EXPECT_TRUE(HasValue(m, TEXT("Software\\Kept"), TEXT("Item")));
    });
}

// A migration that does not complete leaves the store as it was and the local profile whole; one
// the policy forbids or one that meets a founded store profile touches nothing.
TEST_F(ProfileSourceTest, MigrationThatCannotCompleteLeavesTheStoreAsItWas) {
    const struct {
        const char* name;
        DWORD nSetting;
        bool bStoreHasHive;
        const char16_t* failUnder;  // files below it cannot be written
        DWORD rc;                   // 0: any failure
    } cases[] = {
        {"a document cannot be written", 1, false, u"C:\\Store\\jdoe\\KAV_Profile\\Documents", 0},
        {"the hive cannot be written", 1, false, u"C:\\Store\\jdoe\\KAV_Profile\\NTUSER.DAT", 0},
        {"local migration switched off", 3, false, nullptr, ERROR_RESOURCE_DISABLED},
        {"the store already holds a profile", 1, true, nullptr, ERROR_ALREADY_EXISTS},
    };
    MakeProfile(kLocal, "mine");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KavConfig::GetInstance().SetMigrateWindowsProfilesToUserStore(c.nSetting);
        if (c.bStoreHasHive) {
            CreateDirectoryW(kStoreProfile, nullptr);
            WriteTestFile(CString(kStoreProfile) + TEXT("\\NTUSER.DAT"), "theirs");
        }
        if (c.failUnder) {
            // A file is written under a sibling name before it takes its own: both fail.
            auto plan = std::make_shared<kav::core::CFaultPlan>();
            for (auto op : {kav::core::HostOp::Write, kav::core::HostOp::CopyData})
                for (const std::u16string& path :
                     {std::u16string(c.failUnder), c.failUnder + std::u16string(u".kav.new")})
                    plan->FailUnder(op, path, ENOSPC);
            m_machine->InstallFaults(plan);
        }
        CImpersonator impersonator(m_hToken, TRUE, FALSE);
        const DWORD rc = MigrateLocalProfileToUserStore(kLocal, kStore, FALSE, TRUE, kSid, &impersonator,
                                                        TRUE, TRUE, nullptr);
        m_machine->InstallFaults(nullptr);
        if (c.rc)
            EXPECT_CODE(rc, c.rc);
        else
            EXPECT_NE(rc, 0u);
        if (c.bStoreHasHive) {
            EXPECT_EQ(Text(CString(kStoreProfile) + TEXT("\\NTUSER.DAT")), "theirs");
            EXPECT_FALSE(Has(CString(kStoreProfile) + TEXT("\\Documents")));
            std::filesystem::remove_all(HostPath(kStoreProfile));
        } else {
            EXPECT_FALSE(Has(kStoreProfile));
        }
        EXPECT_EQ(Text(CString(kLocal) + TEXT("\\Documents\\doc.txt")), "mine");
        EXPECT_TRUE(Has(CString(kLocal) + TEXT("\\NTUSER.DAT")));
        EXPECT_FALSE(Has(CString(kLocal) + TEXT("\\NTUSER.DAT.kav.migrate")));
    }
}

// The roaming folder is the domain-qualified candidate before the plain one, and a folder with
// the profile version's suffix before either.
TEST_F(ProfileSourceTest, RoamingFolderCandidates) {
    const CString sSuffix = KavConfig::GetInstance().GetProfileVersion();
    const CString sPlain = TEXT("C:\\Roaming\\jdoe");
    const CString sQualified = TEXT("C:\\Roaming\\jdoe.CORP");
    const CString sDot = sSuffix.IsEmpty() ? CString() : CString(TEXT(".")) + sSuffix;
    const struct {
        const char* name;
        std::vector<CString> folders;
        DWORD rc;
        CString result;
    } cases[] = {
        {"both versioned", {sPlain + sDot, sQualified + sDot}, 0, sQualified},
        {"versioned plain before unversioned qualified",
         {sPlain + sDot, sQualified},
         0,
         sDot.IsEmpty() ? sQualified : sPlain},
        {"qualified only", {sQualified}, 0, sQualified},
        {"plain only", {sPlain}, 0, sPlain},
        {"neither", {}, ERROR_NOT_FOUND, CString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(HostPath(TEXT("C:\\Roaming")));
        CreateDirectoryW(TEXT("C:\\Roaming"), nullptr);
        for (const CString& f : c.folders) CreateDirectoryW(f, nullptr);
        CString sResult;
        EXPECT_CODE(DetermineRoamingPathToMigrate(sPlain, sQualified, &sResult), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(N(sResult), N(c.result));
        }
    }
}

// The roaming path's sources in their order: the terminal-server policy (the folder as given, or
// the user's folder below it found as the candidates are), machine policy with the user-name
// placeholder in any case, and none at all; each with the profile version's suffix.
TEST_F(ProfileSourceTest, RoamingPathFromItsSources) {
    const CString sSuffix = KavConfig::GetInstance().GetProfileVersion();
    const CString sDot = sSuffix.IsEmpty() ? CString() : CString(TEXT(".")) + sSuffix;
    const WCHAR kTs[] = TEXT("SOFTWARE\\Policies\\Microsoft\\Windows NT\\Terminal Services");
    const WCHAR kSystem[] = TEXT("SOFTWARE\\Policies\\Microsoft\\Windows\\System");
    CreateDirectoryW(TEXT("C:\\Ts"), nullptr);
    CreateDirectoryW(CString(TEXT("C:\\Ts\\jdoe.CORP")) + sDot, nullptr);
    const struct {
        const char* name;
        BOOL bTs;
        const WCHAR* wfPath;  // WFProfilePath (null: none)
        DWORD nDontAppend;    // 0xFFFFFFFF: no value
        const WCHAR* machinePath;
        DWORD rc;
        CString path;
    } cases[] = {
        {"nothing configured", FALSE, nullptr, 0xFFFFFFFF, nullptr, ERROR_BAD_USER_PROFILE, CString()},
        {"machine policy, placeholder in lower case", FALSE, nullptr, 0xFFFFFFFF,
         TEXT("C:\\Roam\\%username%\\"), 0, CString(TEXT("C:\\Roam\\jdoe")) + sDot},
        {"terminal-server folder as given", TRUE, TEXT("C:\\TsFixed\\"), 1, TEXT("C:\\Roam\\%USERNAME%"), 0,
         CString(TEXT("C:\\TsFixed")) + sDot},
        {"terminal-server user folder found", TRUE, TEXT("C:\\Ts"), 0xFFFFFFFF, nullptr, 0,
         CString(TEXT("C:\\Ts\\jdoe.CORP")) + sDot},
        {"terminal-server user folder missing", TRUE, TEXT("C:\\TsNone"), 0, nullptr, ERROR_PATH_NOT_FOUND,
         CString()},
        {"outside a terminal-server session its policy does not count", FALSE, TEXT("C:\\Ts"), 1, nullptr,
         ERROR_BAD_USER_PROFILE, CString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeleteRegKey(HKEY_LOCAL_MACHINE, kTs, kMissingIsSuccess, kQuietFailure, kQuietSuccess);
        DeleteRegKey(HKEY_LOCAL_MACHINE, kSystem, kMissingIsSuccess, kQuietFailure, kQuietSuccess);
        if (c.wfPath) {
            ASSERT_EQ(
                SetRegStringData(HKEY_LOCAL_MACHINE, kTs, TEXT("WFProfilePath"), c.wfPath, FALSE, FALSE), 0u);
        }
        if (c.nDontAppend != 0xFFFFFFFF) {
            ASSERT_EQ(SetRegDWORDData(HKEY_LOCAL_MACHINE, kTs, TEXT("WFDontAppendUserNameToProfile"),
                                      c.nDontAppend, FALSE, FALSE),
                      0u);
        }
        if (c.machinePath) {
            ASSERT_EQ(SetRegStringData(HKEY_LOCAL_MACHINE, kSystem, TEXT("MachineProfilePath"), c.machinePath,
                                       FALSE, FALSE),
                      0u);
        }
        CImpersonator impersonator(m_hToken, TRUE, FALSE);
        ASSERT_EQ(impersonator.ImpersonateClientStart(), 0u);
        CString sPath = TEXT("stale");
        const DWORD rc = QueryRoamingProfile(TRUE, c.bTs, TEXT("jdoe"), TEXT("CORP"), &sPath, TRUE, TRUE);
        impersonator.ImpersonateClientStop();
        EXPECT_CODE(rc, c.rc);
        EXPECT_EQ(N(sPath), N(c.path));
    }
    EXPECT_GE(LogLinesWith(u"QueryRoamingProfile: No roaming profile configured."), 1);
}

// ---- temporary profiles -------------------------------------------------------------------------

// The revert puts the real profile back whatever step fails: a failed rename leaves both profiles
// where a later revert finds them, and only a profile flagged temporary is ever replaced.
TEST_F(ProfileSourceTest, RevertNeverLosesTheRealProfile) {
    const struct {
        const char* name;
        DWORD nFlags;
        int nFailingRename;  // 0: none
        DWORD rc;            // 0xFFFFFFFF: any failure
        BOOL bReverted;
        const char* local;  // the document in the local folder afterwards
        const char* aside;  // and in the moved-aside folder (null: gone)
        DWORD nFlagsAfter;
    } cases[] = {
        {"temporary profile reverted", KAV_PROFILE_FLAG_TEMPORARY, 0, 0, TRUE, "real", nullptr, 0},
        {"real profile cannot be moved back", KAV_PROFILE_FLAG_TEMPORARY, 2, 0xFFFFFFFF, TRUE, "temporary",
         "real", KAV_PROFILE_FLAG_TEMPORARY},
        {"temporary profile cannot be moved aside", KAV_PROFILE_FLAG_TEMPORARY, 1, 0xFFFFFFFF, TRUE,
         "temporary", "real", KAV_PROFILE_FLAG_TEMPORARY},
        {"not flagged temporary: nothing moves", 0, 0, 0, FALSE, "temporary", "real", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MakeProfile(kAside, "real");
        MakeProfile(kLocal, "temporary");
        ASSERT_EQ(CreateLocalProfile(kLocal, kSid, TRUE, &m_tls), 0u);
        if (c.nFlags) {
            ASSERT_EQ(SetKavProfileFlags(&m_tls, c.nFlags), 0u);
        }
        if (c.nFailingRename) {
            auto plan = std::make_shared<kav::core::CFaultPlan>();
            plan->Fail(kav::core::HostOp::Rename, c.nFailingRename, EACCES);
            m_machine->InstallFaults(plan);
        }
        BOOL bReverted = !c.bReverted;
        const DWORD rc = RevertFromTmpProfile(&m_tls, &bReverted);
        m_machine->InstallFaults(nullptr);
        if (c.rc == 0xFFFFFFFF)
            EXPECT_NE(rc, 0u);
        else
            EXPECT_CODE(rc, c.rc);
        EXPECT_EQ(bReverted, c.bReverted);
        EXPECT_EQ(Text(CString(kLocal) + TEXT("\\Documents\\doc.txt")), c.local);
        if (c.aside)
            EXPECT_EQ(Text(CString(kAside) + TEXT("\\Documents\\doc.txt")), c.aside);
        else
            EXPECT_FALSE(Has(kAside));
        EXPECT_FALSE(Has(TEXT("C:\\Users\\jdoe.kav.temporary")));
        EXPECT_EQ(Flags(), c.nFlagsAfter);
        if (c.nFailingRename) {
            // The next revert, with the disk behaving, finishes the job.
            EXPECT_CODE(RevertFromTmpProfile(&m_tls, &bReverted), 0);
            EXPECT_EQ(Text(CString(kLocal) + TEXT("\\Documents\\doc.txt")), "real");
            EXPECT_FALSE(Has(kAside));
            EXPECT_EQ(Flags(), 0u);
        }
        CString sPath;
        EXPECT_CODE(GetRegStringData(HKEY_LOCAL_MACHINE, kEntry, TEXT("ProfileImagePath"), &sPath, nullptr,
                                     FALSE, FALSE),
                    0);
        EXPECT_EQ(sPath.CompareNoCase(kLocal), 0) << N(sPath);
        for (LPCWSTR p : {kLocal, kAside}) std::filesystem::remove_all(HostPath(p));
        DeleteRegKey(HKEY_LOCAL_MACHINE, kEntry, kMissingIsSuccess, kQuietFailure, kQuietSuccess);
    }
}

// A switch never builds the temporary profile over a profile it cannot move aside: with an old
// moved-aside folder in the way both stay as they are.
TEST_F(ProfileSourceTest, SwitchLeavesBothProfilesWhenTheAsideNameIsTaken) {
    MakeProfile(kAside, "older");
    MakeProfile(kLocal, "real");
    ASSERT_EQ(CreateLocalProfile(kLocal, kSid, TRUE, &m_tls), 0u);
    CImpersonator impersonator(m_hToken, TRUE, FALSE);
    EXPECT_FALSE(SwitchToTmpProfile(KavConfig::GetInstance(), &impersonator, &m_tls, TRUE));
    EXPECT_EQ(Text(CString(kLocal) + TEXT("\\Documents\\doc.txt")), "real");
    EXPECT_EQ(Text(CString(kAside) + TEXT("\\Documents\\doc.txt")), "older");
    EXPECT_EQ(Flags(), 0u);
}

}  // namespace
