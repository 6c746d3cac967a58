// The settings record the logoff leaves in the store, written as the user; the package SIDs'
// access to their app-container folders; and the browser generation read from the registry.
#include "Common/tests/domain_fixture.h"

#include "Common/DirectoryOps.h"
#include "Common/FileWrappers.h"
#include "Common/Impersonator.h"
#include "Common/RegistryValues.h"
#include "Common/SecurityHelpers.h"
#include "Common/TlsUserData.h"
#include "Configuration/KavConfig.h"
#include "Logon/AppContainerSecurity.h"
#include "Logon/SettingsRecord.h"
#include "Logon/tests/profile_names.h"

namespace {

using namespace jdoe;

const CString kLocal = TEXT("C:\\Users\\jdoe");
const CString kStore = TEXT("C:\\Store\\jdoe");
const CString kRecord = kStore + TEXT("\\KAVSettings.ini");
const WCHAR kBrowserSid[] =
    TEXT("S-1-15-2-1430448594-2639229838-973813799-439329657-1197984847-4069167804-1277922394");
const CString kBrowserFolder = kLocal + TEXT("\\Appdata\\Local\\Packages\\windows_ie_ac_001\\ac");

class ProfileRecordsTest : public DomainTest {
protected:
    void SetUp() override {
        DomainTest::SetUp();
        KavConfig::ReleaseInstance();
        KavConfig::GetInstance().SetLoggingEnabled(1);
        for (const CString& s : {CString(TEXT("C:\\Users")), kLocal, CString(TEXT("C:\\Store")), kStore}) {
            CreateDirectoryW(s, nullptr);
            GrantToUser(s);
        }
        m_tls.m_sUser = TEXT("jdoe");
        m_tls.m_sDomain = TEXT("CORP");
        m_tls.m_sSID = kSid;
        m_tls.m_sProfilePath = kLocal;
        m_tls.m_sUserStoreDir = kStore;
        m_hPrimary = Logon(u"jdoe", u"CORP", u"jdoe-pw");
        m_hToken = Impersonation(m_hPrimary);
    }
    void TearDown() override {
        CloseHandle(m_hToken);
        CloseHandle(m_hPrimary);
        DomainTest::TearDown();
    }
    static CString Read(LPCWSTR pszSection, LPCWSTR pszKey) {
        WCHAR sz[512] = {};
        GetPrivateProfileStringW(pszSection, pszKey, TEXT("<none>"), sz, 512, kRecord);
        return sz;
    }
    // Files the record left in the local profile besides what the test made.
    static int TemporaryFiles() {
        WIN32_FIND_DATAW data{};
        HANDLE h = FindFirstFileW(kLocal + TEXT("\\ovt*"), &data);
        if (h == INVALID_HANDLE_VALUE) return 0;
        int n = 0;
        do ++n;
        while (FindNextFileW(h, &data));
        FindClose(h);
        return n;
    }
    // On a machine thread working for the context's user (the context pointer is per thread).
    DWORD Write(CImpersonator* pImpersonator, CTlsUserData* pTls) {
        DWORD rc = 0xFFFFFFFF;
        RunAdvancingClock([&] {
            g_pTlsUserData = pTls;
            rc = WriteFeaturesToINIFile(pImpersonator, pTls);
            g_pTlsUserData = nullptr;
        });
        return rc;
    }

    CTlsUserData m_tls;
    HANDLE m_hPrimary = nullptr;
    HANDLE m_hToken = nullptr;
};

TEST_F(ProfileRecordsTest, SettingsRecordIsWrittenAsTheUserAndReplacedEachLogoff) {
    KavConfig::GetInstance().SetDeleteCachedProfilesOnLogoff(1);
    CImpersonator impersonator(m_hToken, TRUE, FALSE);
    ASSERT_EQ(Write(&impersonator, &m_tls), 0u);
    const std::vector<BYTE> bytes = ReadWholeFile(kRecord);
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_TRUE(bytes[0] == 0xFF && bytes[1] == 0xFE);
    EXPECT_EQ(Read(TEXT("KAV configuration"), TEXT("For user")), CString(TEXT("CORP\\jdoe")));
    EXPECT_EQ(Read(TEXT("KAV configuration"), TEXT("DeleteCachedProfilesOnLogoff")), CString(TEXT("1")));
    const CString sCreated = Read(TEXT("KAV configuration"), TEXT("Created on"));
    EXPECT_NE(sCreated.Find(TEXT(" (UTC), ")), -1);
    EXPECT_EQ(sCreated.Right(8), CString(TEXT(" (Local)")));
    EXPECT_EQ(Read(TEXT("KAV information"), TEXT("KAV_Profile_Version")), CString(TEXT("2")));
    EXPECT_NE(Read(TEXT("KAV information"), TEXT("KAVVersion")), CString(TEXT("<none>")));
    const OSVERSIONINFOEXW os = KavConfig::GetInstance().GetOSVersionInfo();
    EXPECT_EQ(Read(TEXT("Windows information"), TEXT("MajorVersion")), Formatted(TEXT("%d"), os.dwMajorVersion));
    EXPECT_EQ(Read(TEXT("Windows information"), TEXT("BuildNumber")), Formatted(TEXT("%d"), os.dwBuildNumber));
    EXPECT_NE(Read(TEXT("Windows information"), TEXT("NumberOfProcessors")), CString(TEXT("<none>")));
    EXPECT_EQ(TemporaryFiles(), 0);
    // The record is the user's file, not the service's.
    PSID pOwner = nullptr;
    PSECURITY_DESCRIPTOR pSd = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(kRecord, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &pOwner, nullptr, nullptr,
                                    nullptr, &pSd),
              0u);
    LPWSTR pszOwner = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidW(pOwner, &pszOwner));
    EXPECT_EQ(CString(pszOwner), CString(kSid));
    LocalFree(pszOwner);
    LocalFree(pSd);

    // The next logoff's record replaces it.
    KavConfig::GetInstance().SetDeleteCachedProfilesOnLogoff(0);
    Clock().AdvanceMs(5000);
    ASSERT_EQ(Write(&impersonator, &m_tls), 0u);
    EXPECT_EQ(Read(TEXT("KAV configuration"), TEXT("DeleteCachedProfilesOnLogoff")), CString(TEXT("0")));
    EXPECT_EQ(TemporaryFiles(), 0);
}

TEST_F(ProfileRecordsTest, SettingsRecordNeedsItsArgumentsAndTheLocalProfile) {
    EXPECT_EQ(Write(nullptr, &m_tls), DWORD{ERROR_INVALID_PARAMETER});
    CImpersonator impersonator(m_hToken, TRUE, FALSE);
    EXPECT_EQ(Write(&impersonator, nullptr), DWORD{ERROR_INVALID_PARAMETER});
    m_tls.m_sProfilePath = TEXT("C:\\Users\\gone");
    DWORD rc = 0;
    BOOL bStillImpersonating = TRUE;
    RunAdvancingClock([&] {
        g_pTlsUserData = &m_tls;
        rc = WriteFeaturesToINIFile(&impersonator, &m_tls);
        g_pTlsUserData = nullptr;
        HANDLE hThreadToken = nullptr;
        bStillImpersonating = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &hThreadToken);
        if (hThreadToken) CloseHandle(hThreadToken);
    });
    EXPECT_EQ(rc, 1u);
    EXPECT_FALSE(bStillImpersonating);
    EXPECT_FALSE(IsFileExistent(kRecord, nullptr));
}

TEST_F(ProfileRecordsTest, PackageGetsFullInheritedAccessToItsOwnFolderOnly) {
    // Without the folder: one warning when errors are logged (the switch counts only as 1).
    EXPECT_EQ(ResetSecurityForIE_AC(kLocal, 2, 1), 1u);
    EXPECT_EQ(LogLinesWith(u"ResetSecurityForIE_AC: target file"), 0);
    EXPECT_EQ(ResetSecurityForIE_AC(kLocal, 1, 1), 1u);
    EXPECT_EQ(LogLinesWith(u"ResetSecurityForIE_AC: target file"), 1);
    EXPECT_FALSE(IsDirectoryExistent(kBrowserFolder, nullptr));

    for (const CString& s : {kLocal + TEXT("\\Appdata"), kLocal + TEXT("\\Appdata\\Local"),
                             kLocal + TEXT("\\Appdata\\Local\\Packages"),
                             kLocal + TEXT("\\Appdata\\Local\\Packages\\windows_ie_ac_001"), kBrowserFolder})
        ASSERT_TRUE(CreateDirectoryW(s, nullptr));
    EXPECT_EQ(ResetSecurityForIE_AC(kLocal, 1, 1), 0u);
    EXPECT_EQ(LogLinesWith(u"ResetSecurityForIE_AC: AddACEs Successfully"), 1);
    PACL pDacl = nullptr;
    PSECURITY_DESCRIPTOR pSd = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(kBrowserFolder, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    &pDacl, nullptr, &pSd),
              0u);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD nRevision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(pSd, &control, &nRevision));
    EXPECT_TRUE(control & SE_DACL_PROTECTED);
    ULONG n = 0;
    PEXPLICIT_ACCESS_W pEntries = nullptr;
    ASSERT_EQ(GetExplicitEntriesFromAclW(pDacl, &n, &pEntries), 0u);
    bool bFound = false;
    for (ULONG i = 0; i < n; ++i) {
        LPWSTR pszSid = nullptr;
        if (pEntries[i].Trustee.TrusteeForm != TRUSTEE_IS_SID ||
            !ConvertSidToStringSidW(reinterpret_cast<PSID>(pEntries[i].Trustee.ptstrName), &pszSid))
            continue;
        if (CString(pszSid) == kBrowserSid) {
            bFound = true;
            EXPECT_EQ(pEntries[i].grfAccessMode, GRANT_ACCESS);
            EXPECT_EQ(pEntries[i].grfInheritance & 3u, 3u);
        }
        LocalFree(pszSid);
    }
    EXPECT_TRUE(bFound);
    LocalFree(pEntries);
    LocalFree(pSd);
    // The Start menu host's folder is another one, still missing.
    EXPECT_EQ(ResetSecurityForRS1StartMenu(kLocal, 1, 1), 1u);
}

// The grant runs with the service's rights on a path inside the user's own profile, where the
// user may put a junction: through one it would open another user's folder (here a folder the
// user cannot even read) to the package and cut it from its inherited entries. A junction on any
// step of the way, the package folder included, stops the grant, and the folder there is as it was.
TEST_F(ProfileRecordsTest, NoPackageGrantThroughAJunctionTheUserMade) {
    const CString kVictim = TEXT("C:\\Victim");
    const CString kVictimFolder = kVictim + TEXT("\\Appdata\\Local\\Packages\\windows_ie_ac_001\\ac");
    ASSERT_EQ(CreateDirectoryTreeWithAttributes(kVictimFolder, CString(), TRUE, FALSE, nullptr), 0u);
    const auto Listing = [](const CString& sPath) {
        PSECURITY_DESCRIPTOR pSd = nullptr;
        EXPECT_EQ(GetNamedSecurityInfoW(sPath, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                        nullptr, nullptr, &pSd),
                  0u);
        LPWSTR pszText = nullptr;
        EXPECT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(pSd, SDDL_REVISION_1,
                                                                         DACL_SECURITY_INFORMATION, &pszText,
                                                                         nullptr));
        const CString sText(pszText ? pszText : TEXT(""));
        LocalFree(pszText);
        LocalFree(pSd);
        return sText;
    };
    // The step of the package folder's path that the user makes a junction into the victim's tree.
    for (const WCHAR* pszStep : {TEXT("\\Appdata"), TEXT("\\Appdata\\Local\\Packages"),
                                 TEXT("\\Appdata\\Local\\Packages\\windows_ie_ac_001\\ac")}) {
        SCOPED_TRACE(kav::testing::Narrow(std::u16string(pszStep)));
        const CString sStep = pszStep;
        const CString sVictimSide = kVictim + sStep;
        const CString sBefore = Listing(kVictimFolder);
        ASSERT_TRUE(ImpersonateLoggedOnUser(m_hToken));
        const int nParent = sStep.ReverseFind(TEXT('\\'));
        const DWORD rcParent =
            nParent > 0 ? CreateDirectoryTreeWithAttributes(kLocal + sStep.Left(nParent), CString(), TRUE, FALSE,
                                                            nullptr)
                        : DWORD{ERROR_SUCCESS};
        const DWORD rcJunction = CreateJunctionPoint(kLocal + sStep, sVictimSide, kLogFailure, kQuietSuccess, TRUE);
        RevertToSelf();
        ASSERT_EQ(rcParent, 0u);
        ASSERT_EQ(rcJunction, 0u);
        ASSERT_TRUE(IsDirectoryExistent(kBrowserFolder, nullptr));

        EXPECT_NE(ResetSecurityForIE_AC(kLocal, 1, 1), 0u);
        EXPECT_EQ(Listing(kVictimFolder), sBefore);
        EXPECT_EQ(Listing(kVictimFolder).Find(kBrowserSid), -1);
        ASSERT_EQ(DeleteDirectory(kLocal + TEXT("\\Appdata"), kMissingIsSuccess, kWholeFolder, kLogFailure,
                                  kQuietSuccess, kLiveHiveToo),
                  0u);
    }
}

TEST_F(ProfileRecordsTest, BrowserGenerationComesFromTheServiceVersionFirst) {
    const WCHAR kKey[] = TEXT("SOFTWARE\\Microsoft\\Internet Explorer");
    struct Row {
        const char* name;
        const WCHAR* pszSvcVersion;  // null: no value
        const WCHAR* pszVersion;
        BOOL bModern;
    } rows[] = {
        {"no key", nullptr, nullptr, FALSE},
        {"11 in svcVersion", TEXT("11.0.19041.1"), TEXT("9.11.19041.0"), TRUE},
        {"9 in Version only", nullptr, TEXT("9.11.19041.0"), FALSE},
        {"empty svcVersion", TEXT(""), TEXT("10.0.1"), TRUE},
        {"no dot", TEXT("10"), nullptr, FALSE},
        {"not a number", TEXT("x1.0"), nullptr, FALSE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DeleteRegKey(HKEY_LOCAL_MACHINE, kKey, kMissingIsSuccess, kQuietFailure, kQuietSuccess);
        if (row.pszSvcVersion || row.pszVersion) {
            HKEY hKey = nullptr;
            ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_WRITE, nullptr, &hKey, nullptr), 0);
            RegCloseKey(hKey);
        }
        if (row.pszSvcVersion) {
            ASSERT_EQ(SetRegStringData(HKEY_LOCAL_MACHINE, kKey, TEXT("svcVersion"), row.pszSvcVersion, FALSE, FALSE),
                      0u);
        }
        if (row.pszVersion) {
            ASSERT_EQ(SetRegStringData(HKEY_LOCAL_MACHINE, kKey, TEXT("Version"), row.pszVersion, FALSE, FALSE), 0u);
        }
        EXPECT_EQ(IsInternetExplorer10OrLater(), row.bModern);
    }
    // Only a string counts: a number in svcVersion falls back to Version.
    ASSERT_EQ(SetRegDWORDData(HKEY_LOCAL_MACHINE, kKey, TEXT("svcVersion"), 11, FALSE, FALSE), 0u);
    ASSERT_EQ(SetRegStringData(HKEY_LOCAL_MACHINE, kKey, TEXT("Version"), TEXT("9.0"), FALSE, FALSE), 0u);
    EXPECT_FALSE(IsInternetExplorer10OrLater());
}

}  // namespace
