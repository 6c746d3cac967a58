// Profile reset of a managed profile: the store folder goes to a backup that never replaces an
// earlier backup, the cached local profile is deleted, and the kept folders come back from the
// backup into the new profile, with failures reported in the task; a logon runs only its own
// user's queued reset.
#include "Shell/tests/shell_fixture.h"
#include "Common/tests/domain_fixture.h"

#include "Common/FileWrappers.h"
#include "Common/TlsUserData.h"
#include "CopyEngine/CopyEngine.h"
#include "Logon/LocalProfile.h"
#include "Logon/LogonDispatcher.h"
#include "Logon/tests/connected_driver.h"
#include "SessionState/LogonLogoffTimes.h"
#include "Shell/KavResetProfileTask.h"
#include "Common/RegistryValues.h"
#include "Configuration/PolicyReaders.h"
#include "logon/logon.h"
#include "security/rpcctx.h"

namespace {

const WCHAR kSid[] = TEXT("S-1-5-21-1-2-3-1001");

class ResetTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        KavConfig::GetInstance().SetProfilesDirectory(TEXT("C:\\Users"));
        m_local = MakeProfile(kSid, TEXT("alice"));
        WriteTestFile(m_local + TEXT("\\cached.txt"), "cached");
        for (const WCHAR* dir :
             {TEXT("C:\\Store"), TEXT("C:\\Store\\alice"), TEXT("C:\\Store\\alice\\KAV_Profile"),
              TEXT("C:\\Store\\alice\\KAV_Profile\\Desktop"),
              TEXT("C:\\Store\\alice\\KAV_Profile\\Documents"), TEXT("C:\\Store\\alice.old")})
            CreateDirectoryW(dir, nullptr);
        WriteTestFile(TEXT("C:\\Store\\alice\\KAV_Profile\\Desktop\\note.txt"), "desk");
        WriteTestFile(TEXT("C:\\Store\\alice\\KAV_Profile\\Documents\\doc.txt"), "doc");
        WriteTestFile(TEXT("C:\\Store\\alice.old\\earlier.txt"), "earlier backup");

        m_tls = new CTlsUserData;
        m_tls->m_sUser = TEXT("alice");
        m_tls->m_sDomain = TEXT("CORP");
        m_tls->m_sSID = kSid;
        m_tls->m_sUserStoreDir = TEXT("C:\\Store\\alice");
        g_pTlsUserData = m_tls;
        HANDLE hToken = nullptr;
        ASSERT_WIN32_OK(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &hToken));
        ASSERT_WIN32_OK(DuplicateTokenEx(hToken, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation,
                                         TokenImpersonation, &m_hToken));
        CloseHandle(hToken);
    }
    void TearDown() override {
        g_pTlsUserData = nullptr;
        delete m_tls;
        CloseHandle(m_hToken);
        {
            CSingleLock lock(&g_csTaskList, TRUE);
            g_oTaskList.RemoveAll();
        }
        ShellTest::TearDown();
    }
    CString m_local;
    CTlsUserData* m_tls = nullptr;
    HANDLE m_hToken = nullptr;
};

TEST_F(ResetTest, ManagedResetKeepsEarlierBackupAndRestoresKeptFolders) {
    CPtr<KavResetProfileTask> task(new KavResetProfileTask(KAV_RESET_MODE_MANAGED, kSid, TEXT("old")));
    ASSERT_EQ(task->AddToTaskList(), ERROR_SUCCESS);
    CImpersonator impersonator(m_hToken, TRUE, FALSE);
    ASSERT_EQ(task->Start(&impersonator, m_tls), ERROR_SUCCESS);
    EXPECT_EQ(task->GetState(), KAV_TASK_RUNNING);
    EXPECT_EQ(task->GetBackupPath(), CString(TEXT("C:\\Store\\alice.old.1")));
    EXPECT_TRUE(IsFileExistent(TEXT("C:\\Store\\alice.old\\earlier.txt"), nullptr));
    EXPECT_FALSE(IsDirectoryExistent(TEXT("C:\\Store\\alice"), nullptr));
    EXPECT_FALSE(IsFileExistent(m_local + TEXT("\\cached.txt"), nullptr));
    EXPECT_FALSE(m_tls->m_bImpersonating);

    // The logon builds the new profile and brings the kept folders back.
    CreateDirectoryW(m_local, nullptr);
    ASSERT_EQ(RestoreResetKavProfileFolders(&impersonator, m_tls, task), ERROR_SUCCESS);
    EXPECT_EQ(task->GetState(), KAV_TASK_COMPLETED);
    EXPECT_EQ(task->GetStatus(), 0u);
    EXPECT_TRUE(IsFileExistent(m_local + TEXT("\\Desktop\\note.txt"), nullptr));
    EXPECT_TRUE(IsFileExistent(m_local + TEXT("\\Documents\\doc.txt"), nullptr));
    ASSERT_TRUE(task->Result());
    EXPECT_EQ(task->Result()->m_aRestored.GetSize(), 2);
    EXPECT_EQ(task->Result()->m_aFailed.GetSize(), 0);
    EXPECT_EQ(m_tls->m_sUserStoreDir, CString(TEXT("C:\\Store\\alice")));
}

TEST_F(ResetTest, MissingStoreFolderChangesNothingAndQueuedTaskIsNotRunTwice) {
    m_tls->m_sUserStoreDir = TEXT("C:\\Store\\nobody");
    CPtr<KavResetProfileTask> task(new KavResetProfileTask(KAV_RESET_MODE_MANAGED, kSid, TEXT("")));
    task->AddToTaskList();
    CImpersonator impersonator(m_hToken, TRUE, FALSE);
    EXPECT_EQ(task->Start(&impersonator, m_tls), ERROR_SUCCESS);
    EXPECT_EQ(task->GetState(), KAV_TASK_RUNNING);
    EXPECT_TRUE(IsFileExistent(m_local + TEXT("\\cached.txt"), nullptr));
    EXPECT_EQ(task->Start(&impersonator, m_tls), 0u);
}

// The reset's restore goes through the profile copy engine: the owner text only matters to a
// desktop.ini rewrite, which the reset does not ask for, and a mirrored copy works as well.
TEST_F(ResetTest, RestoreCopyWorksForAnyOwnerTextAndMirror) {
    const CString from = TEXT("C:\\Store\\alice\\KAV_Profile\\Desktop");
    const struct {
        const WCHAR* user;
        BOOL arg3;
    } cases[] = {
        {TEXT("alice"), FALSE},
        {TEXT("ALICE"), FALSE},
        {TEXT("bob"), FALSE},
        {TEXT("alice"), TRUE},
    };
    int n = 0;
    for (const auto& c : cases) {
        CString to;
        to.Format(TEXT("C:\\Copy%d"), ++n);
        EXPECT_EQ(CopyDirectory(from, to, c.arg3, 0, 0, c.user, 1, 0, nullptr, 0, 0, 0, nullptr), 0u) << n;
        EXPECT_TRUE(IsFileExistent(to + TEXT("\\note.txt"), nullptr)) << n;
    }
}

// The folder-redirection step's failures are errors in the log, not lines without a severity.
TEST_F(ResetTest, RedirectionFailureIsLoggedAsAnError) {
    m_tls->m_sProfilePath = TEXT("C:\\NoSuchParent\\alice");  // the temporary profile cannot be made
    CImpersonator impersonator(m_hToken, TRUE, FALSE);
    CString errors;
    EXPECT_EQ(
        RenameRedirectedFolders(&impersonator, m_tls, TEXT("C:\\Store\\ntuser.dat"), TEXT("old"), &errors),
        static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    FlushLogQueue();
    bool found = false;
    for (const auto& line : ReadLogLines(KavConfig::GetInstance().GetLogFilePath())) {
        if (line.find(u"RenameRedirectedFolders: Failed to create a temporary profile folder") ==
            std::u16string::npos)
            continue;
        found = true;
        EXPECT_NE(line.find(u"ERROR;"), std::u16string::npos) << CStringA(CString(line.c_str())).GetString();
    }
    EXPECT_TRUE(found);
    EXPECT_GE(errors.Find(TEXT("Failed to create a temporary profile folder")), 0);
}

// A logon runs only its own user's queued reset: a roaming reset of a managed user is refused, a
// managed one is started, and one still running when the logon is over ends as failed.
TEST_F(ResetTest, LogonRunsOnlyItsUsersQueuedResetAndFailsOneStillRunning) {
    CPtr<KavResetProfileTask> other(
        new KavResetProfileTask(KAV_RESET_MODE_MANAGED, TEXT("S-1-5-21-9"), TEXT("")));
    CPtr<KavResetProfileTask> roaming(new KavResetProfileTask(KAV_RESET_MODE_ROAMING, kSid, TEXT("")));
    ASSERT_EQ(other->AddToTaskList(), ERROR_SUCCESS);
    ASSERT_EQ(roaming->AddToTaskList(), ERROR_SUCCESS);
    {
        CLogonResetTasks resets;
        resets.StartQueuedReset(m_tls);
        resets.EndLogon();
    }
    EXPECT_EQ(roaming->GetState(), KAV_TASK_COMPLETED);
    EXPECT_EQ(roaming->GetStatus(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(other->GetState(), KAV_TASK_QUEUED);

    CPtr<KavResetProfileTask> managed(new KavResetProfileTask(KAV_RESET_MODE_MANAGED, kSid, TEXT("old")));
    ASSERT_EQ(managed->AddToTaskList(), ERROR_SUCCESS);
    // The logon is served as a call from the user's session, whose identity the reset takes.
    kav::security::BeginRpcCall(kav::security::CaptureEffectiveToken());
    CLogonResetTasks resets;
    resets.StartQueuedReset(m_tls);
    EXPECT_EQ(managed->GetState(), KAV_TASK_RUNNING);
    EXPECT_FALSE(IsDirectoryExistent(TEXT("C:\\Store\\alice"), nullptr));
    resets.EndLogon();
    EXPECT_EQ(managed->GetState(), KAV_TASK_COMPLETED);
    EXPECT_EQ(managed->GetStatus(), static_cast<DWORD>(ERROR_UNIDENTIFIED_ERROR));
    EXPECT_EQ(other->GetState(), KAV_TASK_QUEUED);
    kav::security::EndRpcCall();
}

// A managed domain user logging on with a reset queued for the next logon.
class ResetLogonTest : public DomainTest {
protected:
    void SetUp() override {
        DomainTest::SetUp();
        KavConfig::ReleaseInstance();
        KavConfig::GetInstance().SetProfilesDirectory(TEXT("C:\\Users"));
        for (const WCHAR* dir : {TEXT("C:\\Users"), TEXT("C:\\Store"), TEXT("C:\\Store\\jdoe"),
                                 TEXT("C:\\Store\\jdoe\\KAV_Profile")})
            CreateDirectoryW(dir, nullptr);
        // The dispatcher reads the settings anew, so they come from the policy.
        ASSERT_EQ(SetRegDWORDData(HKEY_LOCAL_MACHINE, g_szPolicyKey, TEXT("ServiceActive"), 1, FALSE, FALSE), 0u);
        ASSERT_EQ(SetRegStringData(HKEY_LOCAL_MACHINE, g_szPolicyKey, TEXT("PathToUserStore"),
                                   TEXT("C:\\Store\\%USERNAME%"), FALSE, FALSE),
                  0u);
        kav::logon::LogonRequest request;
        request.user = u"jdoe";
        request.domain = u"CORP";
        request.trusted = true;
        ASSERT_EQ(kav::logon::CreateSession(*m_machine, request, &m_nSession), 0u);
        ASSERT_EQ(kav::logon::AuthenticateSession(*m_machine, m_nSession, request), 0u);
    }
    void TearDown() override {
        {
            CSingleLock lock(&g_csTaskList, TRUE);
            g_oTaskList.RemoveAll();
        }
        kav::logon::EndAllSessions(*m_machine);
        DomainTest::TearDown();
    }
    CConnectedDriver m_driver;
    DWORD m_nSession = 0;
};

// A managed reset at logon: the stored profile goes aside, the logon builds a new profile and
// its set-up brings the kept folders back, which completes the reset.
TEST_F(ResetLogonTest, LogonRestoresTheKeptFoldersAndCompletesTheReset) {
    FillResetProfileFolders();
    CreateDirectoryW(TEXT("C:\\Store\\jdoe\\KAV_Profile\\Documents"), nullptr);
    HANDLE hFile = CreateFileW(TEXT("C:\\Store\\jdoe\\KAV_Profile\\Documents\\kept.txt"), GENERIC_WRITE, 0,
                               nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(hFile, INVALID_HANDLE_VALUE);
    CloseHandle(hFile);
    CPtr<KavResetProfileTask> task(
        new KavResetProfileTask(KAV_RESET_MODE_MANAGED, TEXT("S-1-5-21-1000-2000-3000-1105"), TEXT("old")));
    ASSERT_EQ(task->AddToTaskList(), ERROR_SUCCESS);
    // The logon is served as a call from the user's session, whose identity the reset takes.
    std::shared_ptr<kav::core::KObject> token;
    ASSERT_EQ(kav::logon::SessionToken(*m_machine, m_nSession, token), 0u);
    kav::security::BeginRpcCall(token);
    CLogonResetTasks resets;
    g_bServiceReady = 1;
    EXPECT_EQ(DispatchLogonLogoff(1, m_nSession, &resets), 0u);
    g_bServiceReady = 0;
    kav::security::EndRpcCall();
    EXPECT_EQ(task->GetState(), KAV_TASK_COMPLETED);
    EXPECT_EQ(task->GetStatus(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_NE(GetFileAttributesW(TEXT("C:\\Users\\jdoe\\Documents\\kept.txt")), INVALID_FILE_ATTRIBUTES);
    CPtr<CLogonLogoffTimes> times;
    GetLogonLogoffTimesForSession(m_nSession, &times);
    ASSERT_TRUE(times);
    EXPECT_NE(times->m_oLogonStart, 0);
    EXPECT_NE(times->m_oLogonEnd, 0);
    EXPECT_EQ(times->m_oLogonProfileReady, 0);
    EXPECT_NE(times->m_oLogonFilesRestored, 0);
}

}  // namespace
