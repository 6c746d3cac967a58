// The local profile of a domain user at logon: the ProfileList entry read, repaired and written,
// the choice of a new folder name, and the set-up decision over what the machine and the store
// hold, with the origin record of a profile founded in the store.
#include <filesystem>

#include "Common/tests/domain_fixture.h"

#include "Common/FileWrappers.h"
#include "Common/Impersonator.h"
#include "Common/Log.h"
#include "Common/RegistryValues.h"
#include "Common/SecurityHelpers.h"
#include "Common/TlsUserData.h"
#include "Configuration/KavConfig.h"
#include "Logon/LocalProfile.h"
#include "Logon/LogonStoreSteps.h"
#include "eventlog/eventlog.h"
#include "Logon/tests/profile_names.h"

namespace {

using namespace jdoe;


class LocalProfileTest : public DomainTest {
protected:
    void SetUp() override {
        DomainTest::SetUp();
        // The privileges the service holds: a profile made from a template has its hive mounted.
        for (const char16_t* name : {SE_BACKUP_NAME, SE_RESTORE_NAME})
            ASSERT_TRUE(kav::testing::EnablePrivilege(name));
        KavConfig::ReleaseInstance();
        KavConfig::GetInstance().SetProfilesDirectory(TEXT("C:\\Users"));
        CreateDirectoryW(TEXT("C:\\Users"), nullptr);
        CreateDirectoryW(TEXT("C:\\Store"), nullptr);
        CreateDirectoryW(kStore, nullptr);
        GrantToUser(kStore);
        m_tls.m_sUser = TEXT("jdoe");
        m_tls.m_sDomain = TEXT("CORP");
        m_tls.m_sSID = kSid;
        m_tls.m_sUserStoreDir = kStore;
        g_pTlsUserData = &m_tls;
        m_hPrimary = Logon(u"jdoe", u"CORP", u"jdoe-pw");
        m_hToken = Impersonation(m_hPrimary);
    }
    void TearDown() override {
        g_pTlsUserData = nullptr;
        CloseHandle(m_hToken);
        CloseHandle(m_hPrimary);
        DomainTest::TearDown();
    }

    // What MakeLocal leaves: by default a profile of ours, with its hive and its entry.
    struct LocalFolder {
        bool bHive = true;
        bool bOwn = true;
        bool bEntry = true;
    };
    // A profile folder with a file of the user's, its hive when asked, and an entry naming it.
    static void MakeLocal(const CString& sFolder, const LocalFolder& what) {
        ASSERT_TRUE(CreateDirectoryW(sFolder, nullptr));
        GrantToUser(sFolder);
        WriteTestFile(sFolder + TEXT("\\keep.txt"), "the user's");
        if (what.bHive) WriteTestFile(sFolder + TEXT("\\NTUSER.DAT"), "hive");
        if (what.bEntry) {
            ASSERT_EQ(SetRegExpStringData(HKEY_LOCAL_MACHINE, kEntry, TEXT("ProfileImagePath"), sFolder,
                                          FALSE, FALSE),
                      0u);
        }
        if (what.bOwn) {
            ASSERT_EQ(SetRegDWORDData(HKEY_LOCAL_MACHINE, kEntry, TEXT("KAVProfileVersion"), 2, FALSE, FALSE),
                      0u);
        }
    }
    static bool IsOwn() {
        DWORD n = 0;
        return GetRegDWORDData(HKEY_LOCAL_MACHINE, kEntry, TEXT("KAVProfileVersion"), &n, FALSE, FALSE) ==
                   0 &&
               n == 2;
    }
    static bool Has(const CString& sPath) { return GetFileAttributesW(sPath) != INVALID_FILE_ATTRIBUTES; }
    static CString Origin(LPCWSTR pszKey) {
        WCHAR buf[256] = {};
        GetPrivateProfileStringW(TEXT("KAV profile origin"), pszKey, TEXT(""), buf, 256,
                                 CString(kStore) + TEXT("\\UserProfileOrigin.ini"));
        return buf;
    }

    // The logon's two steps: the local profile is looked up, then set up against the store state.
    DWORD QueryAndSetup(DWORD* pnStoreState, const CString& sRoaming = CString(),
                        BOOL* pbImported = nullptr) {
        BOOL bExists = FALSE, bOwn = FALSE, bImported = FALSE;
        DWORD rc = QueryLocalProfile(m_tls.m_sUser, m_tls.m_sDomain, m_tls.m_sSID, &m_tls.m_sProfilePath,
                                     &bExists, &bOwn, nullptr);
        if (rc != ERROR_SUCCESS) return rc;
        CImpersonator impersonator(m_hToken, TRUE, FALSE);
        rc = SetupLocalProfile(KavConfig::GetInstance(), &impersonator, &m_tls, kNoValidTemplate,
                               !sRoaming.IsEmpty(), kNotMandatory, sRoaming, &bExists, &bOwn, pnStoreState,
                               &bImported, nullptr, nullptr);
        if (pbImported) *pbImported = bImported;
        return rc;
    }

    CTlsUserData m_tls;
    HANDLE m_hPrimary = nullptr;
    HANDLE m_hToken = nullptr;
};

enum class Before { Nothing, Own, Foreign, FolderWithoutEntry, EntryWithoutFolder, FolderWithoutHive };

struct SetupCase {
    const char* name;
    Before before;
    DWORD nStoreState;
    DWORD nConflict;  // LocalProfileConflictHandling
    DWORD nResult;
    const WCHAR* pszFolder;  // the local profile afterwards
    bool bUserFileStays;     // keep.txt still in that folder
    bool bBackedUp;          // keep.txt moved to <folder>.kav.backup
    bool bOwn;
    bool bOriginWritten;
    DWORD nMigrate = 4;  // MigrateWindowsProfilesToUserStore
};

const SetupCase kSetupCases[] = {
    {"NoLocalProfile", Before::Nothing, KAV_STORE_HAS_PROFILE, 1, 0, kLocal, false, false, true, false},
    {"OwnProfileIsKept", Before::Own, KAV_STORE_HAS_PROFILE, 1, 0, kLocal, true, false, true, false},
    {"ForeignProfileIsRefused", Before::Foreign, KAV_STORE_HAS_PROFILE, 1, ERROR_INVALID_STATE, kLocal, true,
     false, false, false},
    {"ForeignProfileIsDeleted", Before::Foreign, KAV_STORE_HAS_PROFILE, 2, 0, kLocal, false, false, true,
     false},
    {"ForeignProfileIsBackedUp", Before::Foreign, KAV_STORE_HAS_PROFILE, 3, 0, kLocal, false, true, true,
     false},
    {"ForeignProfileIsAdopted", Before::Foreign, KAV_STORE_HAS_PROFILE, 0, 0, kLocal, true, false, true,
     false},
    {"FolderWithoutEntryIsLeftAlone", Before::FolderWithoutEntry, KAV_STORE_HAS_PROFILE, 1, 0,
     TEXT("C:\\Users\\jdoe.CORP"), false, false, true, false},
    {"EntryWithoutFolderIsReplaced", Before::EntryWithoutFolder, KAV_STORE_HAS_PROFILE, 1, 0, kLocal, false,
     false, true, false},
    {"FolderWithoutHiveIsReplaced", Before::FolderWithoutHive, KAV_STORE_HAS_PROFILE, 1, 0, kLocal, false,
     false, true, false},
    {"OwnProfileFoundsTheStoreProfile", Before::Own, KAV_STORE_WITHOUT_PROFILE, 1, 0, kLocal, true, false,
     true, true},
    {"NoProfileAnywhereComesFromTheDefaultProfile", Before::Nothing, KAV_STORE_WITHOUT_PROFILE, 1, 0, kLocal,
     false, false, true, true},
    {"ForeignProfileFoundsTheStoreProfile", Before::Foreign, KAV_STORE_WITHOUT_PROFILE, 1, 0, kLocal, true,
     false, true, true, 1},
    {"ForeignProfileMigrationSwitchedOff", Before::Foreign, KAV_STORE_WITHOUT_PROFILE, 1,
     ERROR_RESOURCE_DISABLED, kLocal, true, false, false, false, 4},
};

class SetupCaseTest : public LocalProfileTest, public ::testing::WithParamInterface<SetupCase> {};

TEST_P(SetupCaseTest, LocalProfileAfterSetup) {
    const SetupCase& c = GetParam();
    switch (c.before) {
        case Before::Nothing:
            break;
        case Before::Own:
            MakeLocal(kLocal, {});
            break;
        case Before::Foreign:
            MakeLocal(kLocal, {.bOwn = false});
            break;
        case Before::FolderWithoutEntry:
            MakeLocal(kLocal, {.bOwn = false, .bEntry = false});
            break;
        case Before::EntryWithoutFolder:
            ASSERT_EQ(SetRegExpStringData(HKEY_LOCAL_MACHINE, kEntry, TEXT("ProfileImagePath"), kLocal, FALSE,
                                          FALSE),
                      0u);
            break;
        case Before::FolderWithoutHive:
            MakeLocal(kLocal, {.bHive = false});
            break;
    }
    KavConfig::GetInstance().SetLocalProfileConflictHandling(c.nConflict);
    KavConfig::GetInstance().SetMigrateWindowsProfilesToUserStore(c.nMigrate);
    DWORD nStoreState = c.nStoreState;
    EXPECT_CODE(QueryAndSetup(&nStoreState), c.nResult);

    EXPECT_EQ(N(m_tls.m_sProfilePath), N(CString(c.pszFolder)));
    EXPECT_TRUE(IsDirectoryExistent(c.pszFolder, nullptr));
    EXPECT_EQ(Has(CString(c.pszFolder) + TEXT("\\keep.txt")), c.bUserFileStays);
    EXPECT_EQ(Has(CString(c.pszFolder) + TEXT(".kav.backup\\keep.txt")), c.bBackedUp);
    EXPECT_EQ(IsOwn(), c.bOwn);
    if (c.bOwn) {
        CString sPath;
        EXPECT_CODE(GetRegStringRawData(HKEY_LOCAL_MACHINE, kEntry, TEXT("ProfileImagePath"), &sPath, nullptr,
                                        FALSE, FALSE),
                    0);
        EXPECT_EQ(N(sPath), N(CString(c.pszFolder)));
        EXPECT_EQ(nStoreState, static_cast<DWORD>(KAV_STORE_HAS_PROFILE));
    }
    EXPECT_EQ(Has(CString(kStore) + TEXT("\\UserProfileOrigin.ini")), c.bOriginWritten);
    // A store profile is founded exactly when its origin is recorded.
    EXPECT_EQ(Has(CString(kStore) + TEXT("\\KAV_Profile\\NTUSER.DAT")), c.bOriginWritten);
    // A folder that was not the user's profile is never touched.
    if (c.before == Before::FolderWithoutEntry) {
        EXPECT_TRUE(Has(CString(kLocal) + TEXT("\\keep.txt")));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SetupCaseTest, ::testing::ValuesIn(kSetupCases),
                         [](const ::testing::TestParamInfo<SetupCase>& info) { return info.param.name; });

// Where a newly founded store profile came from: the origin file names the source under the
// origin's key with the origin bits (0x80 a local profile existed, 0x100 a roaming profile was
// found, 0x400 roaming migration is off) and the machine, one event (33 local, 34 roaming, 35
// template or default profile) carries the source, and no temporary file stays in the profile.
struct OriginCase {
    const char* name;
    bool bOwnLocal;
    bool bRoaming;
    DWORD nMigrate;
    const WCHAR* pszKey;
    const WCHAR* pszSource;
    const WCHAR* pszFlags;
    DWORD nEvent;
};

const WCHAR kRoaming[] = TEXT("C:\\Roaming\\jdoe");
const WCHAR kDefault[] = TEXT("C:\\Users\\Default");

const OriginCase kOriginCases[] = {
    {"OwnLocalProfile", true, false, 4, TEXT("OPLocal"), kLocal, TEXT("4"), 33},
    {"DefaultProfile", false, false, 4, TEXT("OPTemplate"), kDefault, TEXT("0"), 35},
    {"RoamingMigrationOff", false, true, 4, TEXT("OPTemplate"), kDefault, TEXT("40"), 35},
    {"RoamingProfileImported", false, true, 1, TEXT("OPRoaming"), kRoaming, TEXT("8"), 34},
};

class OriginTest : public LocalProfileTest, public ::testing::WithParamInterface<OriginCase> {};

TEST_P(OriginTest, OriginFileAndEventNameTheSource) {
    const OriginCase& c = GetParam();
    if (c.bOwnLocal) MakeLocal(kLocal, {});
    if (c.bRoaming) {
        ASSERT_TRUE(CreateDirectoryW(TEXT("C:\\Roaming"), nullptr));
        MakeLocal(kRoaming, {.bOwn = false, .bEntry = false});
        // A hive that mounts: the imported hive is given to the user before it founds the store.
        ASSERT_TRUE(CopyFileW(TEXT("C:\\Users\\Default\\NTUSER.DAT"), CString(kRoaming) + TEXT("\\NTUSER.DAT"), FALSE));
    }
    KavConfig::GetInstance().SetMigrateWindowsProfilesToUserStore(c.nMigrate);
    HANDLE hSource = RegisterEventSourceW(nullptr, TEXT("Varnel Kavelin"));
    ASSERT_NE(hSource, nullptr);
    KavConfig::GetInstance().SetEventSource(hSource);
    DWORD nStoreState = KAV_STORE_WITHOUT_PROFILE;
    BOOL bImported = FALSE;
    EXPECT_CODE(QueryAndSetup(&nStoreState, c.bRoaming ? CString(kRoaming) : CString(), &bImported), 0);
    KavConfig::GetInstance().SetEventSource(nullptr);
    DeregisterEventSource(hSource);
    EXPECT_EQ(nStoreState, static_cast<DWORD>(KAV_STORE_HAS_PROFILE));
    EXPECT_EQ(bImported, c.nEvent == 34);
    EXPECT_TRUE(Has(CString(kLocal) + TEXT("\\NTUSER.DAT")));
    EXPECT_TRUE(Has(CString(kStore) + TEXT("\\KAV_Profile\\NTUSER.DAT")));

    EXPECT_EQ(N(Origin(c.pszKey)).size(), N(CString(c.pszSource)).size());
    EXPECT_EQ(N(Origin(c.pszKey)), N(CString(c.pszSource)));
    EXPECT_EQ(N(Origin(TEXT("Conflict Flags"))), N(CString(c.pszFlags)));
    EXPECT_EQ(N(Origin(TEXT("Machine Name"))), N(KavConfig::GetInstance().GetComputerName()));
    EXPECT_EQ(N(Origin(TEXT("Processor Architecture"))), N(CString(TEXT("x64"))));
    const CString sTime = Origin(TEXT("UTCTime"));
    EXPECT_EQ(sTime.GetLength(), 24) << N(sTime);
    EXPECT_EQ(N(sTime.Right(1)), ";");
    WIN32_FIND_DATAW fd;
    HANDLE hFind = FindFirstFileW(CString(kLocal) + TEXT("\\ovt*"), &fd);
    EXPECT_EQ(hFind, INVALID_HANDLE_VALUE) << N(CString(fd.cFileName));
    if (hFind != INVALID_HANDLE_VALUE) FindClose(hFind);

    std::vector<kav::eventlog::EventRecord> events;
    ASSERT_EQ(kav::eventlog::ReadEventLog(Machine(), u"Application", events), 0u);
    std::vector<std::u16string> found;
    for (const auto& e : events)
        if (e.source == u"Varnel Kavelin" && (e.eventId & 0xFFFF) >= 33 && (e.eventId & 0xFFFF) <= 35) {
            EXPECT_EQ(e.eventId & 0xFFFF, c.nEvent);
            found.insert(found.end(), e.strings.begin(), e.strings.end());
        }
    EXPECT_EQ(found, std::vector<std::u16string>{std::u16string(c.pszSource)});
}

INSTANTIATE_TEST_SUITE_P(Cases, OriginTest, ::testing::ValuesIn(kOriginCases),
                         [](const ::testing::TestParamInfo<OriginCase>& info) { return info.param.name; });

// A profile reset pending at logon: its kept folders come back into the new profile before the
// profile is founded in the store, so the store gets them too.
class CFakeReset final : public ILocalProfileReset {
public:
    DWORD RestoreResetKavProfileFolders(CImpersonator*, CTlsUserData*) override {
        ++m_nCalls;
        m_bStoreHadProfile = GetFileAttributesW(CString(kStore) + TEXT("\\KAV_Profile\\NTUSER.DAT")) !=
                             INVALID_FILE_ATTRIBUTES;
        WriteTestFile(CString(kLocal) + TEXT("\\restored.txt"), "kept by the reset");
        return ERROR_SUCCESS;
    }
    int m_nCalls = 0;
    bool m_bStoreHadProfile = true;
};

TEST_F(LocalProfileTest, PendingResetRestoresBeforeTheStoreProfileIsFounded) {
    BOOL bExists = FALSE, bOwn = FALSE, bImported = FALSE;
    ASSERT_EQ(
        QueryLocalProfile(TEXT("jdoe"), TEXT("CORP"), kSid, &m_tls.m_sProfilePath, &bExists, &bOwn, nullptr),
        0u);
    CImpersonator impersonator(m_hToken, TRUE, FALSE);
    CFakeReset reset;
    DWORD nStoreState = KAV_STORE_WITHOUT_PROFILE;
    EXPECT_CODE(SetupLocalProfile(KavConfig::GetInstance(), &impersonator, &m_tls, kNoValidTemplate,
                                  kNoRoamingProfile, kNotMandatory, CString(), &bExists, &bOwn, &nStoreState,
                                  &bImported, &reset, nullptr),
                0);
    EXPECT_EQ(reset.m_nCalls, 1);
    EXPECT_FALSE(reset.m_bStoreHadProfile);
    EXPECT_TRUE(Has(CString(kStore) + TEXT("\\KAV_Profile\\restored.txt")));
    EXPECT_TRUE(Has(CString(kStore) + TEXT("\\KAV_Profile\\NTUSER.DAT")));
    EXPECT_EQ(nStoreState, static_cast<DWORD>(KAV_STORE_HAS_PROFILE));
    EXPECT_TRUE(bExists);
    EXPECT_TRUE(bOwn);
}

// Two first logons of the user on two machines: both looked and found no store profile, and the
// other one founded it first. When this one comes to found it, the other holds the migration
// lock or its hive is there. The new local profile is whole and stays, registered as one whose
// store profile exists, so that the logon goes on and the logoff saves the session; the other's
// store profile and origin record are left as they are.
TEST_F(LocalProfileTest, StoreProfileFoundedByAnotherLogonKeepsTheNewProfile) {
    const CString sStoreProfile = CString(kStore) + TEXT("\\KAV_Profile");
    const CString sLock = sStoreProfile + TEXT("\\NTUSER.DAT.kav.MigrationInProgress");
    const struct {
        const char* name;
        bool bHiveThere;  // the other founder has finished; otherwise it still holds the lock
    } kCases[] = {{"the other logon's hive is there", true}, {"the other logon holds the migration lock", false}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(CreateDirectoryW(sStoreProfile, nullptr));
        WriteTestFile(CString(kStore) + TEXT("\\UserProfileOrigin.ini"), "the other's");
        HANDLE hLock = INVALID_HANDLE_VALUE;
        if (c.bHiveThere) {
            WriteTestFile(sStoreProfile + TEXT("\\NTUSER.DAT"), "the other's hive");
        } else {
            hLock = CreateFileW(sLock, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
            ASSERT_NE(hLock, INVALID_HANDLE_VALUE);
        }
        DWORD nStoreState = KAV_STORE_WITHOUT_PROFILE;
        EXPECT_CODE(QueryAndSetup(&nStoreState), 0);
        if (hLock != INVALID_HANDLE_VALUE) CloseHandle(hLock);
        EXPECT_TRUE(Has(CString(kLocal) + TEXT("\\NTUSER.DAT")));
        EXPECT_TRUE(IsOwn());
        DWORD nMark = 0;
        EXPECT_CODE(GetRegDWORDData(HKEY_LOCAL_MACHINE, kEntry, TEXT("KAVProfileIncomplete"), &nMark, FALSE, FALSE),
                    ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(nStoreState, static_cast<DWORD>(KAV_STORE_HAS_PROFILE));
        EXPECT_EQ(ReadWholeFile(CString(kStore) + TEXT("\\UserProfileOrigin.ini")),
                  std::vector<BYTE>({'t', 'h', 'e', ' ', 'o', 't', 'h', 'e', 'r', '\'', 's'}));
        EXPECT_EQ(Has(sStoreProfile + TEXT("\\NTUSER.DAT")), c.bHiveThere);
        // Next case on a clean machine and store.
        DeleteRegKey(HKEY_LOCAL_MACHINE, kEntry, kMissingIsSuccess, kQuietFailure, kQuietSuccess);
        std::filesystem::remove_all(HostPath(kLocal));
        std::filesystem::remove_all(HostPath(kStore));
        ASSERT_TRUE(CreateDirectoryW(kStore, nullptr));
        GrantToUser(kStore);
    }
}

// A mandatory profile comes from the template and never reaches the store: no store profile, no
// origin file, and the store counts as unreachable for the rest of the logon.
TEST_F(LocalProfileTest, MandatoryProfileComesFromTheTemplateAndStaysOutOfTheStore) {
    ASSERT_TRUE(CreateDirectoryW(TEXT("C:\\Template"), nullptr));
    // A hive that mounts: the new profile's copy is cleaned and given to the user.
    ASSERT_TRUE(CopyFileW(TEXT("C:\\Users\\Default\\NTUSER.DAT"), TEXT("C:\\Template\\NTUSER.DAT"), FALSE));
    WriteTestFile(TEXT("C:\\Template\\welcome.txt"), "from the template");
    KavConfig::GetInstance().SetTemplateProfilePath(TEXT("C:\\Template"));
    BOOL bExists = FALSE, bOwn = FALSE, bImported = FALSE;
    ASSERT_EQ(
        QueryLocalProfile(TEXT("jdoe"), TEXT("CORP"), kSid, &m_tls.m_sProfilePath, &bExists, &bOwn, nullptr),
        0u);
    CImpersonator impersonator(m_hToken, TRUE, FALSE);
    DWORD nStoreState = KAV_STORE_WITHOUT_PROFILE;
    EXPECT_CODE(
        SetupLocalProfile(KavConfig::GetInstance(), &impersonator, &m_tls, kTemplateValid, kNoRoamingProfile,
                          kMandatory, CString(), &bExists, &bOwn, &nStoreState, &bImported, nullptr, nullptr),
        0);
    EXPECT_TRUE(Has(CString(kLocal) + TEXT("\\welcome.txt")));
    EXPECT_TRUE(IsOwn());
    EXPECT_EQ(nStoreState, static_cast<DWORD>(KAV_STORE_UNREACHABLE));
    EXPECT_FALSE(Has(CString(kStore) + TEXT("\\KAV_Profile")));
    EXPECT_FALSE(Has(CString(kStore) + TEXT("\\UserProfileOrigin.ini")));
}

// A new entry carries Windows' values and ours; the user gets full control of the folder, which
// keeps what it held; the query reads the entry back.
TEST_F(LocalProfileTest, CreatedEntryHoldsTheProfileValuesAndReadsBack) {
    ASSERT_TRUE(CreateDirectoryW(kLocal, nullptr));
    WriteTestFile(CString(kLocal) + TEXT("\\keep.txt"), "the user's");
    ASSERT_EQ(CreateLocalProfile(kLocal, kSid, TRUE, &m_tls), 0u);

    const struct {
        const WCHAR* pszKey;
        const WCHAR* pszName;
        DWORD nValue;
    } numbers[] = {
        {kEntry, TEXT("Flags"), 0},
        {kEntry, TEXT("State"), 256},
        {kEntry, TEXT("ProfileLoadTimeLow"), 0},
        {kEntry, TEXT("ProfileLoadTimeHigh"), 0},
        {kEntry, TEXT("RefCount"), 0},
        {kEntry, TEXT("RunLogonScriptSync"), 0},
        {kEntry, TEXT("KAVProfileVersion"), 2},
        {kEntry, TEXT("KAVProfileUsedOffline"), 0},
        {kEntry, TEXT("UserPreference"), 0},
    };
    for (const auto& v : numbers) {
        DWORD n = 0xFFFF;
        EXPECT_EQ(GetRegDWORDData(HKEY_LOCAL_MACHINE, v.pszKey, v.pszName, &n, FALSE, FALSE), 0u)
            << CStringA(v.pszName).GetString();
        EXPECT_EQ(n, v.nValue) << CStringA(v.pszName).GetString();
    }
    DWORD n = 0xFFFF;
    EXPECT_CODE(GetRegDWORDData(HKEY_LOCAL_MACHINE, CString(kEntry) + TEXT("\\Preference"),
                                TEXT("UserPreference"), &n, FALSE, FALSE),
                0);
    EXPECT_EQ(n, 0u);
    const struct {
        const WCHAR* pszName;
        const WCHAR* pszValue;
    } texts[] = {{TEXT("ProfileImagePath"), kLocal}, {TEXT("KAVUserStoreLocation"), kStore}};
    for (const auto& t : texts) {
        HKEY hKey = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kEntry, 0, KEY_READ, &hKey), 0);
        WCHAR buf[MAX_PATH] = {};
        DWORD nType = 0, nSize = sizeof(buf);
        EXPECT_EQ(RegQueryValueExW(hKey, t.pszName, nullptr, &nType, reinterpret_cast<BYTE*>(buf), &nSize),
                  0);
        RegCloseKey(hKey);
        EXPECT_EQ(nType, static_cast<DWORD>(REG_EXPAND_SZ)) << CStringA(t.pszName).GetString();
        EXPECT_EQ(N(CString(buf)), N(CString(t.pszValue)));
    }
    BYTE sid[SECURITY_MAX_SID_SIZE] = {};
    DWORD nSize = sizeof(sid);
    ASSERT_EQ(GetBinaryValue(HKEY_LOCAL_MACHINE, kEntry, TEXT("Sid"), sid, &nSize), 0u);
    LPWSTR pszSid = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidW(sid, &pszSid));
    EXPECT_EQ(N(CString(pszSid)), N(CString(kSid)));
    LocalFree(pszSid);
    EXPECT_TRUE(IsFileExistent(CString(kLocal) + TEXT("\\keep.txt"), nullptr));

    // The user can write into the new profile.
    ASSERT_TRUE(ImpersonateLoggedOnUser(m_hPrimary));
    HANDLE h =
        CreateFileW(CString(kLocal) + TEXT("\\mine.txt"), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    DWORD rcCreate = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    RevertToSelf();
    EXPECT_CODE(rcCreate, 0);

    WriteTestFile(CString(kLocal) + TEXT("\\NTUSER.DAT"), "hive");
    ASSERT_EQ(SetProfileTypeKAV(kSid, kUsedOffline, kLogFailure, kQuietSuccess, &m_tls), 0u);
    CString sFolder;
    BOOL bExists = FALSE, bOwn = FALSE, bOffline = FALSE;
    EXPECT_CODE(QueryLocalProfile(TEXT("jdoe"), TEXT("CORP"), kSid, &sFolder, &bExists, &bOwn, &bOffline), 0);
    EXPECT_EQ(N(sFolder), N(CString(kLocal)));
    EXPECT_TRUE(bExists);
    EXPECT_TRUE(bOwn);
    EXPECT_TRUE(bOffline);

    EXPECT_CODE(CreateLocalProfile(TEXT("C:\\Users\\other"), TEXT("S-1-5-21-x"), TRUE, &m_tls),
                ERROR_INVALID_SID);
    EXPECT_CODE(SetProfileTypeKAV(TEXT(""), kNotUsedOffline, kQuietFailure, kQuietSuccess, &m_tls),
                ERROR_INVALID_PARAMETER);
}

// A new folder name: the user name, then ".<domain>", then the first free ".000" to ".999", and
// 1253 when all are taken; a stale backup entry goes; required arguments are checked.
TEST_F(LocalProfileTest, NewFolderNameSkipsTakenNamesAndStaleBackupEntryGoes) {
    ASSERT_TRUE(CreateDirectoryW(kLocal, nullptr));
    ASSERT_TRUE(CreateDirectoryW(TEXT("C:\\Users\\jdoe.CORP"), nullptr));
    ASSERT_TRUE(CreateDirectoryW(TEXT("C:\\Users\\jdoe.CORP.000"), nullptr));
    ASSERT_EQ(
        SetRegDWORDData(HKEY_LOCAL_MACHINE, CString(kEntry) + TEXT(".bak"), TEXT("State"), 0, FALSE, FALSE),
        0u);
    CString sFolder;
    BOOL bExists = TRUE, bOwn = TRUE;
    EXPECT_CODE(QueryLocalProfile(TEXT("jdoe"), TEXT("CORP"), kSid, &sFolder, &bExists, &bOwn, nullptr), 0);
    EXPECT_EQ(N(sFolder), N(CString(TEXT("C:\\Users\\jdoe.CORP.001"))));
    EXPECT_FALSE(bExists);
    EXPECT_FALSE(bOwn);
    EXPECT_FALSE(RegKeyExists(HKEY_LOCAL_MACHINE, CString(kEntry) + TEXT(".bak")));

    // Without a domain the computer's name takes its place.
    EXPECT_CODE(QueryLocalProfile(TEXT("jdoe"), TEXT(""), kSid, &sFolder, &bExists, &bOwn, nullptr), 0);
    EXPECT_EQ(N(sFolder), N(TEXT("C:\\Users\\jdoe.") + KavConfig::GetInstance().GetComputerName()));

    // ".999" is the last name tried.
    for (int n = 1; n < 999; ++n)
        ASSERT_TRUE(CreateDirectoryW(Formatted(TEXT("C:\\Users\\jdoe.CORP.%03d"), n), nullptr));
    EXPECT_CODE(QueryLocalProfile(TEXT("jdoe"), TEXT("CORP"), kSid, &sFolder, &bExists, &bOwn, nullptr), 0);
    EXPECT_EQ(N(sFolder), N(CString(TEXT("C:\\Users\\jdoe.CORP.999"))));
    ASSERT_TRUE(CreateDirectoryW(TEXT("C:\\Users\\jdoe.CORP.999"), nullptr));
    EXPECT_CODE(QueryLocalProfile(TEXT("jdoe"), TEXT("CORP"), kSid, &sFolder, &bExists, &bOwn, nullptr),
                ERROR_BAD_USER_PROFILE);
    EXPECT_TRUE(sFolder.IsEmpty());

    EXPECT_CODE(QueryLocalProfile(TEXT("jdoe"), TEXT("CORP"), TEXT(""), &sFolder, &bExists, &bOwn, nullptr),
                ERROR_INVALID_PARAMETER);
    EXPECT_CODE(QueryLocalProfile(TEXT("jdoe"), TEXT("CORP"), kSid, &sFolder, &bExists, nullptr, nullptr),
                ERROR_INVALID_PARAMETER);
}

// The store folder's owner decides whether a logon may read it, as Windows decides for a roaming
// profile folder: the user, the administrators or SYSTEM may own it, and no folder yet is no
// objection; another owner is refused, also one the service may not read while the user may, and
// so is a folder whose owner neither may read.
TEST_F(LocalProfileTest, StoreFolderOwnerDecidesWhetherTheLogonMayReadIt) {
    const CString sOther = TEXT("S-1-5-21-1000-2000-3000-1999");
    const struct {
        const char* what;
        CString sOwner;  // empty: no folder
        CString sDacl;   // the folder's protected list, or empty for what it inherits
        DWORD nResult;
    } cases[] = {
        {"no folder yet", CString(), CString(), ERROR_SUCCESS},
        {"the user's", kSid, CString(), ERROR_SUCCESS},
        {"the administrators'", TEXT("S-1-5-32-544"), CString(), ERROR_SUCCESS},
        {"made by the service's account", TEXT("S-1-5-18"), CString(), ERROR_SUCCESS},
        {"another user's", sOther, CString(), ERROR_INVALID_OWNER},
        {"another user's, open to the user alone", sOther,
         CString(TEXT("D:P(A;OICI;FA;;;")) + kSid + TEXT(")"), ERROR_INVALID_OWNER},
        {"the user's, closed to the service", kSid, CString(TEXT("D:P(A;OICI;FA;;;")) + kSid + TEXT(")"),
         ERROR_SUCCESS},
        {"another user's, closed to both", sOther, CString(TEXT("D:P(A;OICI;FA;;;")) + sOther + TEXT(")"),
         ERROR_ACCESS_DENIED},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const CString sFolder = Formatted(TEXT("C:\\Store\\judged%d"), ++n);
        if (!c.sOwner.IsEmpty()) {
            ASSERT_TRUE(CreateDirectoryW(sFolder, nullptr));
            PSID pOwner = nullptr;
            ASSERT_TRUE(ConvertStringSidToSidW(c.sOwner, &pOwner));
            CString sTarget = sFolder;
            EXPECT_CODE(SetNamedSecurityInfoW(sTarget.GetBuffer(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                              pOwner, nullptr, nullptr, nullptr),
                        0);
            LocalFree(pOwner);
            if (!c.sDacl.IsEmpty())
                EXPECT_CODE(
                    kav::testing::SetProtectedDacl(sFolder.GetString(), SE_FILE_OBJECT, c.sDacl.GetString()),
                    0);
        }
        CImpersonator impersonator(m_hToken, TRUE, FALSE);
        CString sOwner;
        EXPECT_CODE(CheckUserStoreFolderOwner(sFolder, kSid, &impersonator, &sOwner), c.nResult);
        if (c.nResult == ERROR_INVALID_OWNER) {
            EXPECT_EQ(N(sOwner), N(c.sOwner));
        }
        HANDLE hThreadToken = nullptr;
        EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &hThreadToken))
            << "left impersonating";
        if (hThreadToken) CloseHandle(hThreadToken);
    }
}

}  // namespace
