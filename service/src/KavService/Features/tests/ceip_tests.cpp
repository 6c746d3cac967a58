// Usage reports: the report's exact text and security, the due check with its INI file and
// machine id, and the usage-report thread against a stand-in sender, all on the machine clock.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "Common/CallSwitches.h"
#include "Common/FileWrappers.h"
#include "Common/KavConstants.h"
#include "Common/RegistryValues.h"
#include "Common/tests/common_fixture.h"
#include "Configuration/KavConfig.h"
#include "Features/CEIPReport.h"
#include "Features/CEIPThread.h"

namespace {

const CString kInstall = TEXT("C:\\Program Files\\Varnel\\KavService");
const CString kIni = kInstall + TEXT("\\CEIP\\CEIPConfig.ini");
const CString kReportFolder = kInstall + TEXT("\\CEIP\\DATA");
const CString kReport = kReportFolder + TEXT("\\KAV_CEIP.log");
const CString kSender = kInstall + TEXT("\\CEIP\\KavCeipSender.exe");
const char16_t kSenderKey[] = u"SOFTWARE\\KavTest\\CeipSender";
const char kUuid[] = "4C4C4544-0042-3510-8052-B4C04F564433";
// 64-bit FNV-1a of kUuid, folded (h ^ h >> 32), as the report's machine id.
const char16_t kUuidHash[] = u"12117825790906090364";
constexpr LONGLONG kDay = 86400;
// Past any random offset of the day (0 to 32767 s): a report of such a day is due.
constexpr LONGLONG kLateInTheDay = 40000;

void FakeStreaming(CeipStreamingFacts* pFacts) {
    pFacts->nJitEnabled = 0;
    pFacts->nAlwaysCache = 5;
    pFacts->nAlwaysCacheSize = 300;
    pFacts->nMidSessionWriteBack = 0;
    pFacts->nMidSessionWriteBackReg = 2;
    pFacts->nPendingLockTimeout = 7;
}

class CeipTest : public CommonTest {
protected:
    void SetUp() override {
        CommonTest::SetUp();
        Machine().Config().Set("machine", "ProductUuid", kUuid);
        ResetCEIPState();
        KavConfig& config = KavConfig::GetInstance();
        config.SetLoggingEnabled(1);
        config.SetCEIPEnabled(1);
        ASSERT_EQ(config.SetInstallationDirectory(kInstall), 0u);
        CreateDirectoryW(TEXT("C:\\Program Files\\Varnel"), nullptr);
        CreateDirectoryW(kInstall, nullptr);
        CreateDirectoryW(kInstall + TEXT("\\CEIP"), nullptr);
        m_hStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        m_hSend = CreateEventW(nullptr, FALSE, FALSE, g_sCeipSendEventName);
        m_hRelease = CreateEventW(nullptr, TRUE, FALSE, u"KavTest_CeipSenderRelease");
        config.SetStopEvent(m_hStop);
        config.SetCEIPSendEvent(m_hSend);
        SetCeipStreamingFactsSource(&FakeStreaming);
    }
    void TearDown() override {
        SetEvent(m_hRelease);
        SetEvent(m_hStop);
        if (m_thread) kav::core::WaitObjects({m_thread}, false, INFINITE);
        SetCeipStreamingFactsSource(nullptr);
        KavConfig::GetInstance().SetStopEvent(nullptr);
        KavConfig::GetInstance().SetCEIPSendEvent(nullptr);
        for (HANDLE h : {m_hStop, m_hSend, m_hRelease}) CloseHandle(h);
        CommonTest::TearDown();
    }

    static LONGLONG Now() { return static_cast<LONGLONG>(_time64(nullptr)); }
    static CString Ini(LPCWSTR pszKey) {
        WCHAR sz[128] = {};
        GetPrivateProfileStringW(TEXT("Config"), pszKey, TEXT("<none>"), sz, 128, kIni);
        return sz;
    }
    static void SetIni(LPCWSTR pszKey, const CString& sValue) {
        ASSERT_TRUE(WritePrivateProfileStringW(TEXT("Config"), pszKey, sValue, kIni));
    }
    static void SetIni(LPCWSTR pszKey, LONGLONG n) { SetIni(pszKey, Formatted(TEXT("%lld"), n)); }
    bool SendSignalled() const { return WaitForSingleObject(m_hSend, 0) == WAIT_OBJECT_0; }

    // The whole report file, as UTF-16 text.
    static std::u16string ReportText(const CString& sPath) {
        std::vector<BYTE> bytes = ReadWholeFile(sPath);
        return std::u16string(reinterpret_cast<const char16_t*>(bytes.data()), bytes.size() / 2);
    }

    HANDLE m_hStop = nullptr;
    HANDLE m_hSend = nullptr;
    HANDLE m_hRelease = nullptr;
    std::shared_ptr<kav::core::KThread> m_thread;
};

// ---- the report ---------------------------------------------------------------------------------

// The document as the sender's readers take it: no byte-order mark, one member a line padded with
// 27 blanks, CR LF, members in their order, every value a string, texts escaped, "}}" last.
TEST_F(CeipTest, ReportHasItsExactLayout) {
    KavConfig& config = KavConfig::GetInstance();
    config.SetMaxLogSize(10485760);
    config.SetServiceActive(1);
    config.SetCEIPUID(u"id \"7\" C:\\x\ty\x01");
    config.Update([](KavSettings& s) { s.m_aLargeFileHandlingListExpanded.Add(u"Disks\\*.vhd"); });
    const LONGLONG nNow = Now();
    ASSERT_TRUE(SerializeConfigAsJSON());

    const std::u16string lines[] = {
        u"{\"KavTelemetry\":{",
        u"    \"UploadTime\":\"" + kav::testing::Wide(std::to_string(nNow)) + u"\",",
        u"    \"UID\":\"id \\\"7\\\" C:\\\\x\\ty\\u0001\",",
        u"    \"OS\":{",
        u"        \"OSName\":\"" + std::u16string(config.GetOSShortName()) + u"\",",
        u"        \"ProfileVersion\":\"" + std::u16string(config.GetProfileVersion()) + u"\"",
        u"    },",
        u"    \"NbhInformation\":{",
        u"        \"NbhInstalled\":\"0\",",
        u"        \"NbhVersion\":\"N/A\"",
        u"    },",
        u"    \"KAVSettings\":{",
        u"        \"ServiceActive\":\"1\",",
        u"        \"KAVVersion\":\"\",",
        u"        \"LogSetting\":{",
        u"            \"LoggingEnabled\":\"1\",",
        u"            \"MaxLogSize\":\"0xa00000\",",
        u"            \"LogLevelInformation\":\"1\",",
        u"            \"LogLevelWarnings\":\"1\",",
        u"            \"LogLevelUserName\":\"1\",",
        u"            \"LogLevelFileSystemNotification\":\"0\",",
        u"            \"LogLevelFileSystemActions\":\"0\",",
        u"            \"LogLevelRegistryActions\":\"0\",",
        u"            \"LogLevelRegistryDifference\":\"0\",",
        u"            \"LogLevelActiveDirectoryActions\":\"0\",",
        u"            \"LogLevelLogon\":\"1\",",
        u"            \"LogLevelLogoff\":\"1\",",
        u"            \"LogLevelPolicyUserLogon\":\"0\"",
        u"        },",
        u"        \"ProcessAdmins\":\"0\",",
        u"        \"DeleteCachedProfilesOnLogoff\":\"0\",",
        u"        \"LastKnownGoodRegistry\":\"0\",",
        u"        \"ProcessCookieFiles\":\"0\",",
        u"        \"TemplateProfileOverridesLocalProfile\":\"0\",",
        u"        \"TemplateProfileOverridesRoamingProfile\":\"0\",",
        u"        \"TemplateProfileIsMandatory\":\"0\",",
        u"        \"LoadRetries\":\"0\",",
        u"        \"MigrateWindowsProfilesToUserStore\":\"4\",",
        u"        \"LocalProfileConflictHandling\":\"1\",",
        u"        \"OfflineSupport\":\"0\",",
        u"        \"DisableDynamicConfig\":\"0\",",
        u"        \"LogoffRatherThanTempProfile\":\"0\",",
        u"        \"ProfileDeleteDelay\":\"0\",",
        u"        \"LargeFileHandling\":\"1\",",
        u"        \"PellamOptimizationEnabled\":\"0\",",
        u"        \"LogonExclusionCheck\":\"0\",",
        u"        \"CrossPlatform\":{",
        u"            \"CPSEnabled\":\"0\",",
        u"            \"CPSLoadRetries\":\"5\",",
        u"            \"CPSMigrateBaseProfileToCPSStore\":\"0\",",
        u"            \"CPSHandlingOfCompartmentDeletions\":\"2\"",
        u"        },",
        u"        \"KavEnvironmentDefaults\":{",
        u"            \"DeleteProfiles\":\"0\",",
        u"            \"Streaming\":\"0\",",
        u"            \"AlwaysCache\":\"0\",",
        u"            \"ActiveWriteback\":\"0\",",
        u"            \"ActiveWritebackReg\":\"0\",",
        u"            \"ProfileDeleteDelay\":\"0\",",
        u"            \"KplActive\":\"0\",",
        u"            \"RunningOrv\":\"0\",",
        u"            \"OsChangesPersist\":\"0\",",
        u"            \"IsAssigned\":\"0\",",
        u"            \"IsVm\":\"0\",",
        u"            \"environmentChecked\":\"0\"",
        u"        },",
        u"        \"JitSupport\":{",
        u"            \"JitEnabled\":\"0\",",
        u"            \"AlwaysCache\":\"1\",",
        u"            \"AlwaysCacheSize\":\"300\",",
        u"            \"MidSessionActiveWriteback\":\"0\",",
        u"            \"MidSessionActiveWritebackReg\":\"1\",",
        u"            \"PendingLockTimeout\":\"7\"",
        u"        }",
        u"    }",
    };
    std::u16string expected;
    for (const auto& line : lines) expected += line + std::u16string(27, u' ') + u"\r\n";
    expected += u"}}";

    const std::vector<BYTE> bytes = ReadWholeFile(kReport);
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes[0], '{');  // no byte-order mark
    EXPECT_EQ(bytes.size(), expected.size() * 2);
    EXPECT_EQ(ReportText(kReport), expected);
}

// The folder and the file are Administrators' and only LocalSystem may write them: their two
// entries alone, nothing inherited from the installation folder (which lets users read). A report
// left by an earlier run is replaced, folder and all.
TEST_F(CeipTest, ReportIsRestrictedAndReplacesAnOldOne) {
    ASSERT_TRUE(CreateDirectoryW(kReportFolder, nullptr));
    WriteTestFile(kReport, "stale report");
    WriteTestFile(kReportFolder + TEXT("\\left.txt"), "left over");
    ASSERT_TRUE(SerializeConfigAsJSON());
    EXPECT_EQ(ReportText(kReport).rfind(u"{\"KavTelemetry\":{", 0), 0u);
    EXPECT_FALSE(IsFileExistent(kReportFolder + TEXT("\\left.txt"), nullptr));
    for (const CString& sPath : {kReportFolder, kReport}) {
        SCOPED_TRACE(CStringA(sPath).GetString());
        PSECURITY_DESCRIPTOR pSd = nullptr;
        ASSERT_EQ(GetNamedSecurityInfoW(sPath, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                        nullptr, nullptr, nullptr, nullptr, &pSd),
                  ERROR_SUCCESS);
        LPWSTR pszSddl = nullptr;
        ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
            pSd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &pszSddl, nullptr));
        EXPECT_EQ(std::u16string(pszSddl), u"O:BAD:P(A;;GRGWSD;;;SY)(A;;GR;;;BA)");
        LocalFree(pszSddl);
        LocalFree(pSd);
    }
}

// ---- the due check ------------------------------------------------------------------------------

// A report is due on the installation's seventh days once the day's random offset has passed,
// while sends stay below the retry limit; the machine id is the hash of the product UUID.
TEST_F(CeipTest, CheckSignalsOnlyDueReports) {
    const struct {
        const char* name;
        LONGLONG nAge;  // seconds since the installation
        LONGLONG nMaxRetryTimes;
        bool bSignalled;
    } cases[] = {
        {"six days", 6 * kDay + kLateInTheDay, 3, false},
        {"seven days", 7 * kDay + kLateInTheDay, 3, true},
        {"eight days", 8 * kDay + kLateInTheDay, 3, false},
        {"fourteen days", 14 * kDay + kLateInTheDay, 3, true},
        {"limit reached", 7 * kDay + kLateInTheDay, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResetCEIPState();
        KavConfig::GetInstance().SetCEIPUID(CString());
        SetIni(TEXT("InstallationTime"), Now() - c.nAge);
        SetIni(TEXT("MaxRetryTimes"), c.nMaxRetryTimes);
        PeriodicCEIPCheck();
        EXPECT_EQ(SendSignalled(), c.bSignalled);
        EXPECT_EQ(KavConfig::GetInstance().GetCEIPUID(), kUuidHash);
        EXPECT_EQ(LogLinesWith(c.nMaxRetryTimes ? u"bNotExceedMaxFailed=1" : u"bNotExceedMaxFailed=0"), 1);
        DeleteFileW(kIni);
        FlushLogQueue();
        DeleteFileW(KavConfig::GetInstance().GetLogFilePath());
    }
}

// Checks come at most hourly; a due day brings one send decision, not one per check.
TEST_F(CeipTest, OneSendDecisionPerDueDay) {
    SetIni(TEXT("InstallationTime"), Now() - 7 * kDay - kLateInTheDay);
    PeriodicCEIPCheck();
    EXPECT_TRUE(SendSignalled());
    Clock().AdvanceMs(3600 * 1000);
    PeriodicCEIPCheck();  // not more than an hour later: nothing, not even a line
    EXPECT_EQ(LogLinesWith(u"PeriodicCEIPCheck, bSendCeip="), 1);
    Clock().AdvanceMs(1000);
    PeriodicCEIPCheck();
    EXPECT_EQ(LogLinesWith(u"PeriodicCEIPCheck, bSendCeip=0"), 1);
    EXPECT_FALSE(SendSignalled());
    Clock().AdvanceMs(7 * kDay * 1000);
    PeriodicCEIPCheck();
    EXPECT_TRUE(SendSignalled());
}

// A missing or damaged INI file is made again with the defaults (installed now, limit 3) and the
// check that found it sends nothing.
TEST_F(CeipTest, MissingOrCorruptIniIsMadeAgainAndNothingIsDue) {
    const struct {
        const char* name;
        const char* text;  // null: no file
    } cases[] = {
        {"missing", nullptr},
        {"no number", "[Config]\r\nInstallationTime=abc\r\nMaxRetryTimes=3\r\n"},
        {"trailing text", "[Config]\r\nInstallationTime=1700000000x\r\nMaxRetryTimes=3\r\n"},
        {"negative limit", "[Config]\r\nInstallationTime=1700000000\r\nMaxRetryTimes=-1\r\n"},
        {"no section", "\x01\x02garbage\xff\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResetCEIPState();
        DeleteFileW(kIni);
        if (c.text) WriteTestFile(kIni, c.text);
        Clock().AdvanceMs(7 * kDay * 1000 + kLateInTheDay * 1000);
        PeriodicCEIPCheck();
        EXPECT_FALSE(SendSignalled());
        EXPECT_EQ(Ini(TEXT("InstallationTime")), Formatted(TEXT("%lld"), Now()));
        EXPECT_EQ(Ini(TEXT("MaxRetryTimes")), TEXT("3"));
    }
}

// Without a UUID-shaped product UUID there is no machine id: no report, a warning each hour.
TEST_F(CeipTest, NoUuidNoReport) {
    Machine().Config().Set("machine", "ProductUuid", "Not Settable");
    SetIni(TEXT("InstallationTime"), Now() - 7 * kDay - kLateInTheDay);
    PeriodicCEIPCheck();
    Clock().AdvanceMs(3601 * 1000);
    PeriodicCEIPCheck();
    EXPECT_FALSE(SendSignalled());
    EXPECT_TRUE(KavConfig::GetInstance().GetCEIPUID().IsEmpty());
    EXPECT_EQ(LogLinesWith(u"PeriodicCEIPCheck, failed to get hash of OS UUID for KAV CEIP."), 2);
}

// A machine whose clock is past 2038: the installation time is a 64-bit number.
class CeipAfter2038Test : public CeipTest {
protected:
    std::string MachineConfigText() override {
        return "VirtualStart=138534624000000000\n";  // 2040-01-01 as a FILETIME
    }
};

TEST_F(CeipAfter2038Test, InstallationTimeIsRead64Bit) {
    ASSERT_GT(Now(), 0x7FFFFFFFLL);
    SetIni(TEXT("InstallationTime"), Now() - 7 * kDay - kLateInTheDay);
    PeriodicCEIPCheck();
    EXPECT_TRUE(SendSignalled());
}

// ---- the usage-report thread --------------------------------------------------------------------

class CeipThreadTest : public CeipTest {
protected:
    void SetUp() override {
        CeipTest::SetUp();
        DeleteRegKey(HKEY_LOCAL_MACHINE, kSenderKey, kMissingIsSuccess, kQuietFailure, kQuietSuccess);
        SetIni(TEXT("MaxRetryTimes"), 3);
    }
    // The sender installed beside the service, behaving as the values ask.
    void InstallSender(DWORD nExitCode, DWORD bWaitForHandOver, DWORD bHang) {
        std::string host;
        ASSERT_TRUE(Machine().Paths().ToHostPath(kSender.GetString(), host, nullptr));
        std::ofstream(host) << "KAVMODULE 1\n[Module]\nImage=" << KAV_CEIP_SENDER_IMAGE << "\n";
        for (auto [name, value] : {std::pair{u"ExitCode", nExitCode}, std::pair{u"WaitForHandOver", bWaitForHandOver},
                                   std::pair{u"Hang", bHang}})
            ASSERT_EQ(SetRegDWORDData(HKEY_LOCAL_MACHINE, kSenderKey, name, value, FALSE, FALSE), 0u);
    }
    static DWORD Sender(const char16_t* name) {
        DWORD value = 0;
        GetRegDWORDData(HKEY_LOCAL_MACHINE, kSenderKey, name, &value, FALSE, FALSE);
        return value;
    }
    void StartCeipThread() {
        ResetEvent(m_hStop);
        m_thread = kav::core::StartSystemThread(m_process, [] { return static_cast<DWORD>(CEIPThread(nullptr)); });
    }
    // The thread's end, with the count it keeps for the next run.
    void StopCeipThread() {
        SetEvent(m_hStop);
        kav::core::WaitObjects({m_thread}, false, INFINITE);
        m_thread.reset();
    }
    // One due check's signal, and the thread's outcome of it: a line that ends each send.
    void SendOnce(int nOutcomes) {
        SetEvent(m_hSend);
        ASSERT_TRUE(Eventually([&] {
            return LogLinesWith(u"CEIPThread, upload ceip data") + LogLinesWith(u"CEIPThread: Failed to create") +
                       LogLinesWith(u"CEIPThread, no report sent") +
                       LogLinesWith(u"CEIPThread, serialize config as JSON failed.") ==
                   nOutcomes;
        }));
    }
    // Waits for what another machine thread does; bounded, never a measure of time.
    static bool Eventually(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    static int ReportsWritten() { return LogLinesWith(u"{\"KavTelemetry\":{"); }
};

// A sender that exits with 0 got a whole report through the hand-over event, after it started;
// the report is gone afterwards and the count stays 0.
TEST_F(CeipThreadTest, SuccessfulSendHandsTheReportOverAndRemovesIt) {
    InstallSender(0, 1, 0);
    StartCeipThread();
    SendOnce(1);
    EXPECT_EQ(LogLinesWith(u"CEIPThread, upload ceip data success."), 1);
    EXPECT_EQ(Sender(u"HandOver"), WAIT_OBJECT_0);
    EXPECT_EQ(Sender(u"Copied"), 1u);
    EXPECT_EQ(ReportText(TEXT("C:\\Sent\\report.bin")).rfind(u"{\"KavTelemetry\":{", 0), 0u);
    CString sLine;
    GetRegStringData(HKEY_LOCAL_MACHINE, kSenderKey, u"CommandLine", &sLine, nullptr, FALSE, FALSE);
    EXPECT_EQ(sLine, TEXT("\"") + kSender + TEXT("\" \"") + kReport + TEXT("\""));
    EXPECT_TRUE(Eventually([] { return !IsDirectoryExistent(kReportFolder, nullptr); }));
    StopCeipThread();
    EXPECT_EQ(Ini(TEXT("ContinuousFailureTimes")), TEXT("0"));
}

// Failed sends count up to MaxRetryTimes; from then on the thread sends nothing, whatever signals.
TEST_F(CeipThreadTest, FailuresCountUpToTheLimitAndThenStopSending) {
    InstallSender(1, 0, 0);
    StartCeipThread();
    for (int i = 1; i <= 4; ++i) SendOnce(i);
    EXPECT_EQ(Sender(u"Started"), 3u);
    EXPECT_EQ(ReportsWritten(), 3);
    EXPECT_EQ(LogLinesWith(u"CEIPThread, no report sent"), 1);
    EXPECT_FALSE(IsFileExistent(kReport, nullptr));
    StopCeipThread();
    EXPECT_EQ(Ini(TEXT("ContinuousFailureTimes")), TEXT("3"));
    // The next run starts from the stored count and the check no longer signals.
    ResetCEIPState();
    SetIni(TEXT("InstallationTime"), Now() - 7 * kDay - kLateInTheDay);
    StartCeipThread();
    SendOnce(5);
    EXPECT_EQ(Sender(u"Started"), 3u);
}

// A sender still running after 50 s of machine time is ended with 258 and counts as a failure.
TEST_F(CeipThreadTest, HangingSenderIsEndedAfterItsTimeOut) {
    InstallSender(0, 0, 1);
    StartCeipThread();
    SetEvent(m_hSend);
    ASSERT_TRUE(Eventually([] { return Sender(u"Copied") == 1; }));
    ASSERT_TRUE(Clock().WaitForTimedWaiters(1, 10000));
    Clock().AdvanceMs(49999);
    EXPECT_EQ(LogLinesWith(u"CEIPThread, upload ceip data"), 0);
    Clock().AdvanceMs(1);
    ASSERT_TRUE(Eventually([] { return LogLinesWith(u"CEIPThread, upload ceip data failed") == 1; }));
    EXPECT_EQ(LogLinesWith(u"dwWait=0x102, dwExitCode=0x102"), 1);
    EXPECT_TRUE(Eventually([] { return !IsDirectoryExistent(kReportFolder, nullptr); }));
    StopCeipThread();
    EXPECT_EQ(Ini(TEXT("ContinuousFailureTimes")), TEXT("1"));
}

// A sender that cannot start costs one failure and one report per due check: the thread waits
// for the next check instead of waking itself.
TEST_F(CeipThreadTest, SenderThatNeverStartsGetsOneReportPerDueCheck) {
    const size_t nIdle = Clock().UntimedWaiters() + 1;
    StartCeipThread();
    ASSERT_TRUE(Clock().WaitForUntimedWaiters(nIdle, 10000));
    SendOnce(1);
    // Back in its wait with nothing left to wake it: the send event is not its own to set.
    ASSERT_TRUE(Clock().WaitForUntimedWaiters(nIdle, 10000));
    EXPECT_EQ(WaitForSingleObject(m_hSend, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    StopCeipThread();
    EXPECT_EQ(ReportsWritten(), 1);
    EXPECT_EQ(LogLinesWith(u"CEIPThread: Failed to create CEIP Send process: error=0x2, dwCEIPContinousFailed=1"), 1);
    EXPECT_EQ(Ini(TEXT("ContinuousFailureTimes")), TEXT("1"));
    EXPECT_FALSE(IsFileExistent(kReport, nullptr));
}

// The service stopping while the sender runs: the thread leaves at once, removes the report and
// keeps the count.
TEST_F(CeipThreadTest, StopWhileTheSenderRuns) {
    SetIni(TEXT("ContinuousFailureTimes"), 2);
    InstallSender(0, 0, 1);
    StartCeipThread();
    SetEvent(m_hSend);
    ASSERT_TRUE(Eventually([] { return Sender(u"Copied") == 1; }));
    StopCeipThread();
    EXPECT_EQ(LogLinesWith(u"CEIPThread Function Ended"), 1);
    EXPECT_FALSE(IsFileExistent(kReport, nullptr));
    EXPECT_EQ(Ini(TEXT("ContinuousFailureTimes")), TEXT("2"));
}

}  // namespace
