// Shared plumbing of the common services: the counted pointer, the thread context's defaults,
// security collection by the copy and move wrappers, the log writer's own file operations, the
// fallback log file, console echo, the version query and concurrent use of the settings object.
#include <gtest/gtest.h>

#include <thread>

#include "Common/CPtr.h"
#include "Common/ErrorText.h"
#include "Common/FileWrappers.h"
#include "Common/SecurityHelpers.h"
#include "Streaming/DriverChangeRecord.h"
#include "Streaming/tests/queued_records.h"
#include "UserStore/ACLController.h"
#include "common_fixture.h"

using kav::testing::Narrow;

namespace {

struct Counted : CRefCounted {
    explicit Counted(int* pDestroyed) : m_pDestroyed(pDestroyed) {}
    ~Counted() { ++*m_pDestroyed; }
    int* m_pDestroyed;
};

TEST(CPtrTest, CountsAndDestroysOnLastRelease) {
    int destroyed = 0;
    Counted* raw = new Counted(&destroyed);
    EXPECT_EQ(raw->m_nRefCount, 0);
    {
        CPtr<Counted> a(raw);
        CPtr<Counted> b = a;
        EXPECT_EQ(raw->m_nRefCount, 2);
        b = b;  // self-assignment keeps the object
        EXPECT_EQ(raw->m_nRefCount, 2);
        CPtr<Counted> c(std::move(b));
        EXPECT_EQ(raw->m_nRefCount, 2);
        a.Reset();
        EXPECT_EQ(destroyed, 0);
    }
    EXPECT_EQ(destroyed, 1);
}

TEST(TlsUserDataTest, StartsWithOnlyTheLogonDirection) {
    CTlsUserData context;
    EXPECT_EQ(context.m_nFlags, TLS_FLAG_LOGON_DIRECTION);
    context.m_bRecordOwnChanges = 1;
    context.m_nConflictFlags = 0x3F;
    context.m_bCountCopies = 1;
    EXPECT_EQ(context.m_nFlags, TLS_FLAG_LOGON_DIRECTION | TLS_FLAG_RECORD_OWN_CHANGES |
                                    TLS_FLAG_CONFLICT_MASK | TLS_FLAG_COUNT_COPIES);
    EXPECT_EQ(context.m_nSessionID, 0u);
    EXPECT_EQ(context.m_nBytesCopied, 0u);
}

TEST_F(CommonTest, CopyAndMoveCollectTheSourceSecurity) {
    ASSERT_TRUE(CreateDirectoryW(u"C:\\Store", nullptr));
    WriteTestFile(u"C:\\Store\\a.txt", "x");
    CStringArray trustees;
    trustees.Add(u"S-1-5-32-545");
    ASSERT_EQ(AddACEs(u"C:\\Store\\a.txt", ACE_OBJECT_FILE, &trustees, kTrusteeSids, GRANT_ACCESS,
                      GENERIC_READ, 0, kMergeDacl, kProtectDacl, kLogFailure, kQuietSuccess),
              0u);
    ACLController collector(u"C:\\Store", TRUE);
    CString sSource = u"C:\\Store\\a.txt", sDestination = u"C:\\copy.txt";
    EXPECT_EQ(CopyFileAPIWrapper(sSource, sDestination, TRUE, &collector), 0u);
    const ACLController::CollectedAcl* pAcl = collector.Find(u"a.txt");
    ASSERT_NE(pAcl, nullptr);
    EXPECT_TRUE(pAcl->bProtected);
    bool bUsers = false;
    for (const auto& entry : pAcl->entries) bUsers |= entry.sTrustee == u"S-1-5-32-545";
    EXPECT_TRUE(bUsers);

    // Only paths with explicit entries of their own are recorded.
    WriteTestFile(u"C:\\Store\\b.txt", "x");
    ASSERT_EQ(AddACEs(u"C:\\Store\\b.txt", ACE_OBJECT_FILE, &trustees, kTrusteeSids, GRANT_ACCESS,
                      GENERIC_READ, 0, kMergeDacl, kInheritingDacl, kLogFailure, kQuietSuccess),
              0u);
    EXPECT_EQ(MoveFileAPIWrapperEx(u"C:\\Store\\b.txt", u"C:\\moved.txt", 0, TRUE, FALSE, &collector), 0u);
    EXPECT_NE(collector.Find(u"B.TXT"), nullptr);  // read before the move took it away

    ACLController off(u"C:\\Store", FALSE);
    EXPECT_EQ(off.CollectExplicitACEs(u"C:\\Store\\a.txt"), 1u);
    EXPECT_EQ(off.Count(), 0u);
}

TEST_F(CommonTest, LogWriterRecordsNoChangesOfItsOwn) {
    CTlsUserData context;
    context.m_sProfilePath = u"C:\\Windows";
    context.m_nSessionID = 4;
    context.m_bRecordOwnChanges = 1;
    CQueuedRecords queue(4, u"C:\\Windows");
    StartOwnChangeRecording();
    g_pTlsUserData = &context;
    LogMessage(0, 4, u"first");
    KavConfig::GetInstance().SetMaxLogSize(1);
    LogMessage(0, 4, u"rotates the file");
    g_pTlsUserData = nullptr;
    EXPECT_TRUE(IsFileExistent(KavConfig::GetInstance().GetLogFilePath() + u".bak", nullptr));
    EXPECT_TRUE(queue.Take().empty());
    EXPECT_TRUE(context.m_bRecordOwnChanges);
    StopOwnChangeRecording();
}

TEST_F(CommonTest, UnwritableLogDirectoryFallsBackToTheSystemFolder) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, u"Software\\Policies\\Varnel\\KavService", u"PathToLogFile",
                              REG_SZ, u"Q:\\NoDrive\\Logs", sizeof(u"Q:\\NoDrive\\Logs")),
              0);
    KavConfig::ReleaseInstance();
    KavConfig& config = KavConfig::GetInstance();
    EXPECT_EQ(config.GetLogDirectory(), u"Q:\\NoDrive\\Logs");
    LogMessage(0, 4, u"goes to the fallback");
    WCHAR szSystem[MAX_PATH];
    ASSERT_NE(GetSystemDirectoryW(szSystem, MAX_PATH), 0u);
    auto lines = ReadLogLines(CString(szSystem) + u"\\Logfiles\\KavService\\KavService.log");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(Narrow(lines[0]).find("goes to the fallback"), std::string::npos);
    SetLogFlushImmediately(FALSE);
    LogMessage(0, 4, u"queued");
    FlushLogQueue();
    EXPECT_TRUE(config.GetLogQueue().IsEmpty());  // the fallback never keeps lines
}

TEST_F(CommonTest, EchoMessageFormats) {
    const std::pair<UINT, const char*> cases[] = {
        {1, "INFORMATION: a\n"}, {2, "WARNING    : a\n"}, {4, "ERROR      : a\n"}, {8, "a\n"}, {24, "a\n"},
        {0, "INFORMATION: a\n"},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStdout();
        EchoMessage(u"a", FALSE, c.first);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.second) << c.first;
    }
    EchoMessage(u"logged too", TRUE, 4);
    auto lines = ReadLogLines(KavConfig::GetInstance().GetLogFilePath());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(Narrow(lines[0]).find(";ERROR;"), std::string::npos);
}

TEST_F(CommonTest, VersionQueryWithoutVersionResource) {
    EXPECT_EQ(GetMyVersionInfo(nullptr, u"FileVersion"), u"");
    auto lines = ReadLogLines(KavConfig::GetInstance().GetLogFilePath());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(Narrow(lines[0]).find("GetMyVersionInfo: "), std::string::npos);
}

TEST_F(CommonTest, TerminalSessionFacts) {
    EXPECT_FALSE(IsRunningInTerminalServerSession(1));  // a workstation is never a terminal server
    CString sSid = u"x", sUser = u"x", sDomain = u"x";
    EXPECT_EQ(GetUserInfoFromSessionId(77, &sSid, &sUser, &sDomain), 0u);
    EXPECT_EQ(sSid, u"");
    EXPECT_EQ(sUser, u"");
    CStringArray names;
    names.Add(u"stale");
    GetSessionProcessNames(77, names);
    EXPECT_EQ(names.GetSize(), 0);
}

TEST_F(CommonTest, SettingsObjectHandsOutCopiesUnderItsLock) {
    KavConfig& config = KavConfig::GetInstance();
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop; ++i)
            config.SetPathToUserStore(i % 2 ? CString(u"\\\\srv\\a") : CString(u"\\\\srv\\bb"));
    });
    for (int i = 0; i < 20000; ++i) {
        CString s = config.GetPathToUserStore();
        ASSERT_TRUE(s.IsEmpty() || s == u"\\\\srv\\a" || s == u"\\\\srv\\bb");
    }
    stop = true;
    writer.join();
}

}  // namespace
