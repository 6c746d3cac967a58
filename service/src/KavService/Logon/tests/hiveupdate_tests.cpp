// The logon's two answers to a hive Windows already holds: the stored hive fetched straight from
// the store (its last good copy only when the hive is missing or does not mount), and the stored
// changes merged into the live hive, measured from the time that hive was loaded.
#include <functional>

#include "Common/tests/domain_fixture.h"

#include "Common/FileWrappers.h"
#include "Common/Impersonator.h"
#include "Common/RegistryValues.h"
#include "Common/SecurityHelpers.h"
#include "Common/TlsUserData.h"
#include "Configuration/KavConfig.h"
#include "Logon/LogonRegistryUpdate.h"
#include "Logon/LogonStoreSteps.h"
#include "UserStore/KavUserStore.h"
#include "Logon/tests/profile_names.h"

namespace {

using namespace jdoe;

const WCHAR kStart[] = TEXT("C:\\Users\\jdoe\\NTUSER.DAT.START");
const WCHAR kStoreHive[] = TEXT("C:\\Store\\jdoe\\KAV_Profile\\NTUSER.DAT");
const WCHAR kProbe[] = TEXT("hive_update_probe");

class HiveUpdateTest : public DomainTest {
protected:
    void SetUp() override {
        DomainTest::SetUp();
        // The service's own privileges, which mounting hives needs.
        for (const char16_t* name : {SE_BACKUP_NAME, SE_RESTORE_NAME, SE_SECURITY_NAME})
            ASSERT_TRUE(kav::testing::EnablePrivilege(name));
        KavConfig::GetInstance().SetLoggingEnabled(1);
        for (LPCWSTR p :
             {kLocal, TEXT("C:\\Store"), kStore, TEXT("C:\\Store\\jdoe\\KAV_Profile"), TEXT("C:\\Hives")})
            CreateDirectoryW(p, nullptr);
        m_tls.m_sUser = TEXT("jdoe");
        m_tls.m_sDomain = TEXT("CORP");
        m_tls.m_sSID = kSid;
        m_tls.m_sUserStoreDir = kStore;
        m_tls.m_sProfilePath = kLocal;
        g_pTlsUserData = &m_tls;
    }
    void TearDown() override {
        g_pTlsUserData = nullptr;
        DomainTest::TearDown();
    }

    // A copy of the default user's hive with Software\Which holding the text.
    static void MakeHive(const CString& sFile, const CString& sWhich) {
        ASSERT_TRUE(CopyFileW(TEXT("C:\\Users\\Default\\NTUSER.DAT"), sFile, FALSE)) << N(sFile);
        WithHive(sFile, [&](const CString& m) { Set(m, TEXT("Software\\Which"), sWhich); });
    }
    static void WithHive(const CString& sFile, const std::function<void(const CString& sMount)>& body) {
        ASSERT_EQ(RegLoadKeyW(HKEY_USERS, kProbe, sFile), ERROR_SUCCESS) << N(sFile);
        body(kProbe);
        ASSERT_EQ(RegUnLoadKeyW(HKEY_USERS, kProbe), ERROR_SUCCESS);
    }
    static void Set(const CString& sMount, const CString& sKey, const CString& sText) {
        ASSERT_EQ(SetRegStringData(HKEY_USERS, sMount + TEXT("\\") + sKey, TEXT("Item"), sText, FALSE, FALSE),
                  0u);
    }
    static CString Get(const CString& sMount, const CString& sKey) {
        CString s;
        GetRegStringData(HKEY_USERS, sMount + TEXT("\\") + sKey, TEXT("Item"), &s, nullptr, FALSE, FALSE);
        return s;
    }
    void SetLoadTime() {
        FILETIME now{};
        GetSystemTimeAsFileTime(&now);
        ASSERT_EQ(SetRegDWORDData(HKEY_LOCAL_MACHINE, kEntry, TEXT("LocalProfileLoadTimeLow"),
                                  now.dwLowDateTime, FALSE, FALSE),
                  0u);
        ASSERT_EQ(SetRegDWORDData(HKEY_LOCAL_MACHINE, kEntry, TEXT("LocalProfileLoadTimeHigh"),
                                  now.dwHighDateTime, FALSE, FALSE),
                  0u);
    }
    void Later() { Clock().AdvanceMs(60000); }

    CTlsUserData m_tls;
};

// Only keys the store wrote after the live hive was loaded reach it: the session's own later
// change of a key the store last wrote before the load survives. Without a load time nothing is
// written at all.
TEST_F(HiveUpdateTest, LiveHiveTakesOnlyWhatTheStoreWroteAfterItsLoad) {
    MakeHive(CString(kLocal) + TEXT("\\NTUSER.DAT"), TEXT("live"));
    MakeHive(kStart, TEXT("store"));
    WithHive(kStart,
             [](const CString& m) { Set(m, TEXT("Software\\Before"), TEXT("store before the load")); });
    Later();
    SetLoadTime();
    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, kSid, CString(kLocal) + TEXT("\\NTUSER.DAT")), ERROR_SUCCESS);
    Later();
    Set(kSid, TEXT("Software\\Before"), TEXT("the session's"));
    WithHive(kStart, [](const CString& m) { Set(m, TEXT("Software\\After"), TEXT("store after the load")); });
    Later();

    EXPECT_CODE(UpdateLocalRegistry(&m_tls, kStart), 0);
    EXPECT_EQ(N(Get(kSid, TEXT("Software\\After"))), "store after the load");
    EXPECT_EQ(N(Get(kSid, TEXT("Software\\Before"))), "the session's");
    EXPECT_GE(LogLinesWith(u"Updated HKCU with current network profile."), 1);
    EXPECT_FALSE(RegKeyExists(HKEY_USERS, CString(TEXT("kav_")) + kSid + TEXT("_logon_network")));
    EXPECT_NE(GetFileAttributesW(kStart), INVALID_FILE_ATTRIBUTES);

    // The load time unknown: the update is skipped.
    WithHive(kStart, [](const CString& m) { Set(m, TEXT("Software\\Unread"), TEXT("store")); });
    ASSERT_EQ(DeleteRegValue(HKEY_LOCAL_MACHINE, kEntry, TEXT("LocalProfileLoadTimeLow"), kMissingIsError,
                             kQuietFailure, kQuietSuccess),
              0u);
    EXPECT_CODE(UpdateLocalRegistry(&m_tls, kStart), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(RegKeyExists(HKEY_USERS, CString(kSid) + TEXT("\\Software\\Unread")));

    // A missing hive file mounts nothing and touches nothing.
    SetLoadTime();
    EXPECT_CODE(UpdateLocalRegistry(&m_tls, TEXT("C:\\Users\\jdoe\\none.dat")), ERROR_FILE_NOT_FOUND);
    EXPECT_GE(LogLinesWith(u"Loading the network registry hive failed. Aborting!"), 1);

    m_tls.m_sSID.Empty();
    EXPECT_CODE(UpdateLocalRegistry(&m_tls, kStart), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegUnLoadKeyW(HKEY_USERS, kSid), ERROR_SUCCESS);
}

// The older last-known-good copy is fetched only for a hive that is missing or does not mount.
TEST_F(HiveUpdateTest, LastGoodCopyOnlyWhenTheStoredHiveIsMissingOrDamaged) {
    MakeHive(TEXT("C:\\Hives\\current.dat"), TEXT("current"));
    MakeHive(TEXT("C:\\Hives\\lastgood.dat"), TEXT("last good"));
    WriteTestFile(TEXT("C:\\Hives\\junk.dat"), "a text file where a hive should be");
    const CString sLastGood = CString(kStoreHive) + TEXT(".LASTGOODLOAD");
    const struct {
        const char* name;
        const WCHAR* hive;      // copied to the store's hive (null: none)
        const WCHAR* lastGood;  // copied to its last good copy (null: none)
        const char* fetched;
    } cases[] = {
        {"hive and last good copy", TEXT("C:\\Hives\\current.dat"), TEXT("C:\\Hives\\lastgood.dat"),
         "current"},
        {"hive missing", nullptr, TEXT("C:\\Hives\\lastgood.dat"), "last good"},
        {"hive damaged", TEXT("C:\\Hives\\junk.dat"), TEXT("C:\\Hives\\lastgood.dat"), "last good"},
        {"hive without last good copy", TEXT("C:\\Hives\\current.dat"), nullptr, "current"},
    };
    const CString sTarget = TEXT("C:\\Users\\jdoe\\fetched.dat");
    CStringArray trustees;
    trustees.Add(kSid);
    for (LPCWSTR p : {kLocal, kStore})
        ASSERT_EQ(AddACEs(p, ACE_OBJECT_FILE, &trustees, kTrusteeSids, GRANT_ACCESS, GENERIC_ALL,
                          SUB_CONTAINERS_AND_OBJECTS_INHERIT, kMergeDacl, kInheritingDacl, kLogFailure,
                          kQuietSuccess),
                  0u);
    HANDLE hPrimary = Logon(u"jdoe", u"CORP", u"jdoe-pw");
    HANDLE hToken = Impersonation(hPrimary);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeleteFileW(kStoreHive);
        DeleteFileW(sLastGood);
        DeleteFileW(sTarget);
        if (c.hive) {
            ASSERT_TRUE(CopyFileW(c.hive, kStoreHive, FALSE));
        }
        if (c.lastGood) {
            ASSERT_TRUE(CopyFileW(c.lastGood, sLastGood, FALSE));
        }
        CPtr<KavUserStore> store(new KavUserStore(kStore, TEXT("jdoe"), kLocal));
        // As the logon calls it: impersonating the user, who cannot mount a hive.
        CImpersonator impersonator(hToken, TRUE, FALSE);
        ASSERT_EQ(impersonator.ImpersonateClientStart(), 0u);
        EXPECT_CODE(CopyNtuserDatFromUserStore(store.Get(), &m_tls, sTarget), 0);
        impersonator.ImpersonateClientStop();
        WithHive(sTarget,
                 [&](const CString& m) { EXPECT_EQ(N(Get(m, TEXT("Software\\Which"))), c.fetched); });
    }
    CloseHandle(hToken);
    CloseHandle(hPrimary);
}

}  // namespace
