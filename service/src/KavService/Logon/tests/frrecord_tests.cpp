// The folder-redirection record: the configured lists saved as written into the user's hive and
// read back profile-relative; the store's one-time INI file read only without a record and then
// deleted; a record with a missing or mistyped value.
#include "Common/Impersonator.h"
#include "Common/RegistryValues.h"
#include "Common/SecurityHelpers.h"
#include "Common/TlsUserData.h"
#include "Common/tests/common_fixture.h"
#include "Configuration/KavConfig.h"
#include "Logon/FolderRedirectionRecord.h"

namespace {

std::string N(const CString& s) {
    return CStringA(s).GetString();
}
std::string Joined(const CStringArray& list) {
    std::string out;
    for (INT_PTR i = 0; i < list.GetSize(); ++i) out += (i ? "|" : "") + N(list[i]);
    return out;
}

const WCHAR kSid[] = TEXT("S-1-5-21-1000-2000-3000-1105");
const WCHAR kStore[] = TEXT("C:\\Store\\jdoe");

class FolderRedirectionTest : public CommonTest {
protected:
    void SetUp() override {
        CommonTest::SetUp();
        KavConfig::GetInstance().SetProfilesDirectory(TEXT("C:\\Users"));
        CreateDirectoryW(TEXT("C:\\Users"), nullptr);
        CreateDirectoryW(TEXT("C:\\Users\\jdoe"), nullptr);
        ASSERT_TRUE(CreateDirectoryW(TEXT("C:\\Store"), nullptr));
        ASSERT_TRUE(CreateDirectoryW(kStore, nullptr));
        ASSERT_EQ(SetPrivilege(SE_BACKUP_NAME, kEnable, kLogFailure, kQuietSuccess),
                  0u);  // as the service holds them
        ASSERT_EQ(SetPrivilege(SE_RESTORE_NAME, kEnable, kLogFailure, kQuietSuccess), 0u);
        ASSERT_EQ(RegLoadKeyW(HKEY_USERS, kSid, TEXT("C:\\Users\\jdoe\\NTUSER.DAT")), ERROR_SUCCESS);
        m_tls.m_sSID = kSid;
        m_tls.m_sUserStoreDir = kStore;
        m_tls.m_sProfilePath = TEXT("C:\\Users\\jdoe");
        g_pTlsUserData = &m_tls;
        // The service acting as itself stands in for the user: the record's rights are not tested here.
        HANDLE hProcess = nullptr;
        ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &hProcess));
        ASSERT_TRUE(DuplicateTokenEx(hProcess, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenImpersonation,
                                     &m_hToken));
        CloseHandle(hProcess);
        m_impersonator.SetToken(m_hToken, TRUE, FALSE);
    }
    void TearDown() override {
        RegUnLoadKeyW(HKEY_USERS, kSid);
        CloseHandle(m_hToken);
        CommonTest::TearDown();
    }
    static void SetConfigured(CStringArray KavSettings::*member, std::initializer_list<LPCWSTR> entries) {
        KavConfig::GetInstance().Update([&](KavSettings& s) {
            (s.*member).RemoveAll();
            for (LPCWSTR e : entries) (s.*member).Add(e);
        });
    }
    static CString Key() { return CString(kSid) + TEXT("\\") + FOLDER_REDIRECTION_KEY; }

    CTlsUserData m_tls;
    HANDLE m_hToken = nullptr;
    CImpersonator m_impersonator{nullptr, TRUE, FALSE};
};

}  // namespace

TEST_F(FolderRedirectionTest, ListsAreSavedAsWrittenAndReadBackProfileRelative) {
    SetConfigured(&KavSettings::m_aSyncExclusionListDir, {TEXT("!qvr_documents!"), TEXT("AppData\\Local\\Temp")});
    SetConfigured(&KavSettings::m_aSyncDirList, {});
    ASSERT_EQ(SaveFolderRedirectionSettings(&m_impersonator, &m_tls), 0u);

    // Saved as configured; the empty list is one terminating zero.
    BYTE buffer[512] = {};
    DWORD nSize = sizeof(buffer), nType = 0;
    ASSERT_EQ(GetRegMultiStringDataByte(HKEY_USERS, Key(), FOLDER_REDIRECTION_EXCLUDED, buffer, &nSize, FALSE, &nType),
              0u);
    CStringArray saved;
    MultiStringToArray(reinterpret_cast<const WCHAR*>(buffer), nSize, saved);
    EXPECT_EQ(Joined(saved), "!qvr_documents!|AppData\\Local\\Temp");
    nSize = sizeof(buffer);
    ASSERT_EQ(GetRegMultiStringDataByte(HKEY_USERS, Key(), FOLDER_REDIRECTION_INCLUDED, buffer, &nSize, FALSE, &nType),
              0u);
    EXPECT_EQ(nSize, 2u);
    EXPECT_EQ(nType, static_cast<DWORD>(REG_MULTI_SZ));

    CStringArray exclusions, inclusions;
    inclusions.Add(TEXT("left over"));
    ASSERT_EQ(ReadFolderRedirectionSettings(&m_impersonator, &m_tls, exclusions, inclusions), 0u);
    // Entries come back as the replacement gives them; every comparison of them ignores case.
    EXPECT_EQ(Joined(exclusions), "Documents|appdata\\local\\temp");
    EXPECT_EQ(inclusions.GetSize(), 0);
    EXPECT_EQ(m_tls.m_bImpersonating, 0u);  // impersonation ended
}

// Without a record the store file fills the lists once and is deleted; without either, both
// lists are empty and the result is 0.
TEST_F(FolderRedirectionTest, StoreFileIsReadOnlyWithoutARecordAndThenDeleted) {
    const CString sFile = CString(kStore) + TEXT("\\") + FOLDER_REDIRECTION_INI;
    WriteTestFile(sFile, "[KAV Excluded Directories]\r\nDocuments=1\r\nMusic=1\r\n"
                         "[KAV Included Directories]\r\nDocuments\\Keep=1\r\n");
    CStringArray exclusions, inclusions;
    ASSERT_EQ(ReadFolderRedirectionSettings(&m_impersonator, &m_tls, exclusions, inclusions), 0u);
    EXPECT_EQ(Joined(exclusions), "Documents|Music");
    EXPECT_EQ(Joined(inclusions), "Documents\\Keep");
    EXPECT_EQ(GetFileAttributesW(sFile), INVALID_FILE_ATTRIBUTES);

    ASSERT_EQ(ReadFolderRedirectionSettings(&m_impersonator, &m_tls, exclusions, inclusions), 0u);
    EXPECT_EQ(exclusions.GetSize(), 0);
    EXPECT_EQ(inclusions.GetSize(), 0);

    // A record, once there, wins: the file is neither read nor deleted.
    ASSERT_EQ(SaveFolderRedirectionSettings(&m_impersonator, &m_tls), 0u);
    WriteTestFile(sFile, "[KAV Excluded Directories]\r\nMusic=1\r\n");
    ASSERT_EQ(ReadFolderRedirectionSettings(&m_impersonator, &m_tls, exclusions, inclusions), 0u);
    EXPECT_EQ(exclusions.GetSize(), 0);
    EXPECT_NE(GetFileAttributesW(sFile), INVALID_FILE_ATTRIBUTES);
}

TEST_F(FolderRedirectionTest, MissingOrMistypedValues) {
    // The key without its values: 2, and the store file is not read.
    ASSERT_EQ(SetRegDWORDData(HKEY_USERS, Key(), TEXT("Other"), 1, FALSE, FALSE), 0u);
    CStringArray exclusions, inclusions;
    EXPECT_EQ(ReadFolderRedirectionSettings(&m_impersonator, &m_tls, exclusions, inclusions),
              static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // An inclusion value of another type: the exclusions are read, the inclusions stay empty and
    // no code is reported.
    const WCHAR excluded[] = TEXT("Music\0");
    ASSERT_EQ(SetRegMultiStringData(HKEY_USERS, Key(), FOLDER_REDIRECTION_EXCLUDED, excluded, sizeof(excluded), FALSE,
                                    FALSE),
              0u);
    ASSERT_EQ(SetRegStringData(HKEY_USERS, Key(), FOLDER_REDIRECTION_INCLUDED, TEXT("Music\\Keep"), FALSE, FALSE),
              0u);
    EXPECT_EQ(ReadFolderRedirectionSettings(&m_impersonator, &m_tls, exclusions, inclusions), 0u);
    EXPECT_EQ(Joined(exclusions), "music");
    EXPECT_EQ(inclusions.GetSize(), 0);
    // Without the user's context nothing is read.
    g_pTlsUserData = nullptr;
    EXPECT_EQ(ReadFolderRedirectionSettings(&m_impersonator, nullptr, exclusions, inclusions),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(exclusions.GetSize(), 0);
    EXPECT_EQ(SaveFolderRedirectionSettings(&m_impersonator, nullptr),
              static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}
