// Text log: filter, columns, batching, impersonation rule, rotation and the configuration log.
#include <gtest/gtest.h>

#include "Common/Log.h"
#include "core/faultplan.h"
#include "Common/TlsUserData.h"
#include "common_fixture.h"
#include "Configuration/KavConfig.h"

using kav::testing::Narrow;

namespace {

// Drops the date and time columns: the rest of the line is deterministic.
std::string Tail(const std::u16string& line) {
    // Cuts after the second semicolon: "date;time;ERROR;;;;12;text" gives "ERROR;;;;12;text".
    size_t first = line.find(u';');
    size_t second = line.find(u';', first + 1);
    return Narrow(line.substr(second + 1));
}

// The id of the calling thread, so it fits the lines which the test itself logs and not those from
// a thread it starts.
std::string Tid() {
    return std::to_string(GetCurrentThreadId());
}

class LogTest : public CommonTest {
protected:
    CString LogPath() { return KavConfig::GetInstance().GetLogFilePath(); }
};

TEST_F(LogTest, FilterAndColumns) {
    KavConfig& config = KavConfig::GetInstance();
    LogMessage(3, 1, u"dropped while logging is off");
    LogMessage(0, 4, u"failure \\\\?\\UNC\\srv\\share\\x and \\\\?\\C:\\y\r\nsecond half");
    config.SetLoggingEnabled(1);
    LogMessage(3, 2, u"warning");
    LogMessage(4, 1, u"class 4 is off by default");
    LogMessage(0, 16, u"banner");
    LogMessage(0, 9, u"plain");
    LogMessage(0, 12, u"plain error");
    CTlsUserData context;
    context.m_sUser = u"jdoe";
    context.m_sDomain = u"DOM";
    context.m_nSessionID = 2;
    g_pTlsUserData = &context;
    LogMessage(8, 1, u"user");
    // Turns off the domain and user columns; the session number stays, as the last expected line
    // shows.
    config.SetLogLevelUserName(0);
    LogMessage(8, 1, u"no names");
    g_pTlsUserData = nullptr;

    bool bom = false;
    auto lines = ReadLogLines(LogPath(), &bom);
    EXPECT_TRUE(bom);
    // Seven of nine calls are written: the class 3 message sent before logging was enabled and the
    // class 4 message are dropped.
    ASSERT_EQ(lines.size(), 7u);
    // The date takes positions 0 to 9 and the time 11 to 22, with separators at 10 and 23.
    EXPECT_EQ(lines[0][4], u'-');
    EXPECT_EQ(lines[0][10], u';');
    EXPECT_EQ(lines[0][23], u';');
    const std::string t = Tid();
    EXPECT_EQ(Tail(lines[0]), "ERROR;;;;" + t + ";failure \\\\srv\\share\\x and C:\\ysecond half");
    EXPECT_EQ(Tail(lines[1]), "WARNING;;;;" + t + ";warning");
    EXPECT_EQ(Tail(lines[2]), ";;;;" + t + ";banner");
    EXPECT_EQ(Tail(lines[3]), "INFORMATION;;;;" + t + ";plain");
    EXPECT_EQ(Tail(lines[4]), ";;;;" + t + ";plain error");
    EXPECT_EQ(Tail(lines[5]), "INFORMATION;DOM;jdoe;2;" + t + ";user");
    EXPECT_EQ(Tail(lines[6]), "INFORMATION;;;2;" + t + ";no names");
}

TEST_F(LogTest, ConfigurationReadingPassesEveryClass) {
    g_bReadingConfiguration = 1;
    LogMessage(11, 1, u"registry difference while reading");
    g_bReadingConfiguration = 0;
    LogMessage(11, 1, u"dropped");
    auto lines = ReadLogLines(LogPath());
    // Two messages of the same class and type were sent; the one logged after the flag was cleared
    // is the one missing. The line that passed is also in the configuration log, character for
    // character.
    ASSERT_EQ(lines.size(), 1u);
    auto config = ReadLogLines(KavConfig::GetInstance().GetConfigLogFilePath());
    ASSERT_EQ(config.size(), 1u);
    EXPECT_EQ(config[0], lines[0]);
}

TEST_F(LogTest, BatchesOf101AndNeverWhileImpersonating) {
    SetLogFlushImmediately(FALSE);
    // A hundred lines stay in the queue; the 101st would write the batch.
    for (int i = 0; i < 100; ++i) LogMessage(0, 4, u"queued");
    EXPECT_TRUE(ReadLogLines(LogPath()).empty());
    CTlsUserData context;
    context.m_bImpersonating = 1;
    g_pTlsUserData = &context;
    // The queue now holds 105 lines, past the batch size, but the file must not be touched under
    // an impersonated user.
    for (int i = 0; i < 5; ++i) LogMessage(0, 4, u"impersonating");
    EXPECT_TRUE(ReadLogLines(LogPath()).empty());
    context.m_bImpersonating = 0;
    // The first line after reverting writes everything queued: 100 + 5 + 1 = 106.
    LogMessage(0, 4, u"reverted");
    EXPECT_EQ(ReadLogLines(LogPath()).size(), 106u);
    g_pTlsUserData = nullptr;
}

// A line logged while another thread's batch is being written is queued without waiting for the
// file, and written after that batch, in order.
TEST_F(LogTest, LinesQueueWhileABatchIsWritten) {
    bool bQueuedMeanwhile = false;
    auto plan = std::make_shared<kav::core::CFaultPlan>();
    // The hook runs just before the first write to the log file and waits for the other thread. If
    // logging a line needed the file, the two would wait for each other for good.
    plan->BeforeUnder(kav::core::HostOp::Write, std::u16string(LogPath().GetString()), 1, [&] {
        auto other = kav::core::StartSystemThread(m_process, [&] {
            CCriticalSection& lock = KavConfig::GetInstance().GetLogQueueLock();
            // Only tries the queue lock: if the writer still held it, the thread would return with
            // the flag unset and the test would fail instead of hanging.
            if (!TryEnterCriticalSection(lock)) return DWORD{0};
            LeaveCriticalSection(lock);
            CTlsUserData context;  // impersonating: the line is queued, not written
            context.m_bImpersonating = 1;
            g_pTlsUserData = &context;
            LogMessage(0, 4, u"meanwhile");
            g_pTlsUserData = nullptr;
            bQueuedMeanwhile = true;
            return DWORD{0};
        });
        kav::core::WaitObjects({other}, false, INFINITE);
    });
    Machine().InstallFaults(plan);
    LogMessage(0, 4, u"first");
    Machine().InstallFaults(nullptr);
    EXPECT_TRUE(bQueuedMeanwhile);
    // Writes the line queued meanwhile along with its own, in queue order.
    LogMessage(0, 4, u"third");
    std::vector<std::string> tails;
    // Takes the text after the last semicolon, which works because these messages contain none.
    for (const auto& line : ReadLogLines(LogPath())) tails.push_back(Narrow(line.substr(line.rfind(u';') + 1)));
    EXPECT_EQ(tails, (std::vector<std::string>{"first", "meanwhile", "third"}));
}

// A batch's writer flushes the file to disk after letting the write lock go: a line another
// thread logs during that flush is written at once, after the batch, without waiting for it.
TEST_F(LogTest, ABatchWrittenDuringAnotherBatchsFlushDoesNotWaitForIt) {
    bool bWrittenMeanwhile = false;
    auto plan = std::make_shared<kav::core::CFaultPlan>();
    // The hook stands at the flush to disk, after the batch's write. Were the write lock still
    // held here, the other thread could not finish and this wait would not end.
    plan->BeforeUnder(kav::core::HostOp::Sync, std::u16string(LogPath().GetString()), 1, [&] {
        auto other = kav::core::StartSystemThread(m_process, [&] {
            LogMessage(0, 4, u"during the flush");
            bWrittenMeanwhile = true;
            return DWORD{0};
        });
        kav::core::WaitObjects({other}, false, INFINITE);
    });
    Machine().InstallFaults(plan);
    LogMessage(0, 4, u"first");
    Machine().InstallFaults(nullptr);
    EXPECT_TRUE(bWrittenMeanwhile);
    EXPECT_EQ(plan->Count(kav::core::HostOp::Sync), 2u);  // each batch flushed
    std::vector<std::string> tails;
    for (const auto& line : ReadLogLines(LogPath())) tails.push_back(Narrow(line.substr(line.rfind(u';') + 1)));
    EXPECT_EQ(tails, (std::vector<std::string>{"first", "during the flush"}));
}

TEST_F(LogTest, RotatesAboveMaxLogSize) {
    KavConfig& config = KavConfig::GetInstance();
    LogMessage(0, 4, u"first");
    // The size after one line becomes the limit, and it is compared before a line is written. The
    // second line finds the file exactly at the limit and is appended; the third finds it above
    // the limit and rotates.
    const size_t nSize = ReadWholeFile(LogPath()).size();
    config.SetMaxLogSize(static_cast<LONG>(nSize));
    LogMessage(0, 4, u"exactly at the limit: no rotation");
    EXPECT_EQ(ReadLogLines(LogPath()).size(), 2u);
    // An older backup is in the way, and rotation has to replace it: .bak ends up with the two
    // rotated lines.
    WriteTestFile(LogPath() + u".bak", "old backup");
    LogMessage(0, 4, u"rotated");
    bool bom = false;
    auto lines = ReadLogLines(LogPath(), &bom);
    EXPECT_TRUE(bom);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(Narrow(lines[0]).find("rotated"), std::string::npos);
    EXPECT_EQ(ReadLogLines(LogPath() + u".bak").size(), 2u);
}

TEST_F(LogTest, EmptyExistingFileGetsByteOrderMark) {
    // Nothing has been logged yet, so the test makes the folders itself. The results are ignored,
    // as a folder may be there already.
    CreateDirectoryW(u"C:\\Windows\\System32\\Logfiles", nullptr);
    CreateDirectoryW(KavConfig::GetInstance().GetLogDirectory(), nullptr);
    WriteTestFile(LogPath(), "");
    LogMessage(0, 4, u"x");
    auto bytes = ReadWholeFile(LogPath());
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[1], 0xFE);
}

TEST_F(LogTest, ConfigurationLogKeepsOnlyTheLatestRead) {
    const CString sConfigLog = KavConfig::GetInstance().GetConfigLogFilePath();
    g_bReadingConfiguration = 1;
    // Logged before the first mark, so the later cut-backs leave it in place.
    LogMessage(0, 1, u"start-up");
    for (const char16_t* read : {u"first read", u"second read"}) {
        // Each mark drops what the previous read added, so the second one removes "first read".
        // The service log isn't cut and ends with all three lines.
        MarkConfigLogStart();
        LogMessage(10, 1, read);
        FlushLogQueue();
    }
    g_bReadingConfiguration = 0;
    auto lines = ReadLogLines(sConfigLog);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(Narrow(lines[0]).find("start-up"), std::string::npos);
    EXPECT_NE(Narrow(lines[1]).find("second read"), std::string::npos);
    EXPECT_EQ(ReadLogLines(KavConfig::GetInstance().GetLogFilePath()).size(), 3u);
}

// A thread reading the configuration writes the batch that holds another thread's lines too
// (a logon running meanwhile): those go to the service log only; the configuration log holds the
// read.
TEST_F(LogTest, OtherThreadsLinesStayOutOfTheConfigurationLog) {
    KavConfig::GetInstance().SetLoggingEnabled(1);
    // Without immediate flushing both threads' lines wait in one queue and are written as one
    // batch.
    SetLogFlushImmediately(FALSE);
    g_bReadingConfiguration = 1;
    MarkConfigLogStart();
    LogMessage(10, 1, u"read line");
    auto logon = kav::core::StartSystemThread(m_process, [] {
        LogMessage(0, 1, u"a logon's line");
        return DWORD{0};
    });
    // Waits for the other thread, so its line is queued before this thread flushes.
    kav::core::WaitObjects({logon}, false, INFINITE);
    FlushLogQueue();
    g_bReadingConfiguration = 0;
    SetLogFlushImmediately(TRUE);
    std::string config, service;
    for (const auto& l : ReadLogLines(KavConfig::GetInstance().GetConfigLogFilePath())) config += Narrow(l) + "\n";
    for (const auto& l : ReadLogLines(LogPath())) service += Narrow(l) + "\n";
    EXPECT_NE(config.find("read line"), std::string::npos) << config;
    EXPECT_EQ(config.find("a logon's line"), std::string::npos) << config;
    EXPECT_NE(service.find("read line"), std::string::npos) << service;
    EXPECT_NE(service.find("a logon's line"), std::string::npos) << service;
}

TEST_F(LogTest, ConfigurationLogDeletedBetweenReadsIsNotPadded) {
    const CString sConfigLog = KavConfig::GetInstance().GetConfigLogFilePath();
    g_bReadingConfiguration = 1;
    LogMessage(0, 1, u"start-up");
    MarkConfigLogStart();
    LogMessage(10, 1, u"first read");
    FlushLogQueue();
    // A command-line action removed the file; the next cut-back must not reach past its end.
    ASSERT_TRUE(DeleteFileW(sConfigLog));
    MarkConfigLogStart();
    LogMessage(10, 1, u"second read");
    FlushLogQueue();
    g_bReadingConfiguration = 0;
    auto lines = ReadLogLines(sConfigLog);
    // "start-up" went with the deleted file, so the second read is the one line left.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(Narrow(lines[0]).find("second read"), std::string::npos);
    // Setting a new, shorter file to the remembered length would fill the gap with zero
    // characters, which is what this looks for.
    EXPECT_EQ(lines[0].find(u'\0'), std::u16string::npos);
}

TEST_F(LogTest, LogFileNamesWithoutDnsDomain) {
    KavConfig& config = KavConfig::GetInstance();
    // This machine has no domain, so the name is empty and the file names below carry no domain
    // part.
    EXPECT_EQ(config.GetDomainName(), u"");
    EXPECT_EQ(config.GetLogFilePath(), config.GetLogDirectory() + u"\\KavService.log");
    EXPECT_EQ(config.GetConfigLogFilePath(), config.GetLogDirectory() + u"\\KavServiceConfig.log");
    EXPECT_EQ(config.GetNbhVersion(), u"N/A");
    EXPECT_EQ(config.GetNbhInstalled(), 0);
}

}  // namespace
