// Service stop: the shutdown waits for any number of registered threads (more than one wait can
// hold), gives up on a thread that never ends after its limit, and always reports STOPPED;
// pause and continue change only the reported state.
#include "Shell/tests/shell_fixture.h"

#include "Shell/KavRoamingStatsTask.h"
#include "Shell/ServiceMain.h"
#include "Shell/WorkerThreads.h"
#include "Streaming/JitSupport.h"

namespace {

class LifecycleTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        m_hStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        KavConfig::GetInstance().SetStopEvent(m_hStop);
        vhmSetServiceStatus(SERVICE_START_PENDING, 0, 0, 0, 0);  // as a start does
    }
    void TearDown() override {
        CSingleLock lock(&g_csServiceThreads, TRUE);
        for (INT_PTR i = 0; i < g_aServiceThreads.GetSize(); ++i) CloseHandle(g_aServiceThreads[i]);
        g_aServiceThreads.RemoveAll();
        lock.Unlock();
        CloseHandle(m_hStop);
        ShellTest::TearDown();
    }
    static unsigned WINAPI WaitForStop(void* hStop) {
        WaitForSingleObject(static_cast<HANDLE>(hStop), INFINITE);
        return 0;
    }
    static unsigned WINAPI Forever(void* hNever) {
        WaitForSingleObject(static_cast<HANDLE>(hNever), INFINITE);
        return 0;
    }
    HANDLE m_hStop = nullptr;
};

TEST_F(LifecycleTest, ShutdownWaitsForMoreThanSixtyFourThreads) {
    for (int i = 0; i < 70; ++i)
        RegisterServiceThread(
            reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, WaitForStop, m_hStop, 0, nullptr)));
    RegisterServiceThread(nullptr);
    RegisterServiceThread(INVALID_HANDLE_VALUE);
    ASSERT_EQ(g_aServiceThreads.GetSize(), 70);
    SetEvent(m_hStop);
    RunAdvancingClock([] { vhmShutdown(0); });
    EXPECT_EQ(vhmGetServiceState(), static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(g_aServiceThreads.GetSize(), 0);
}

TEST_F(LifecycleTest, ThreadThatNeverEndsDoesNotHoldTheStopForEver) {
    HANDLE hNever = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    RegisterServiceThread(reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, Forever, hNever, 0, nullptr)));
    RunAdvancingClock([] { vhmShutdown(0); });
    EXPECT_EQ(vhmGetServiceState(), static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(g_aServiceThreads.GetSize(), 1);  // still running: its handle stays
    SetEvent(hNever);
    CloseHandle(hNever);
}

// A stop event that cannot be set: STOPPED comes only after the threads ended or their wait gave
// up, with the event's error as the exit code and a line saying which.
TEST_F(LifecycleTest, StopWithoutItsEventWaitsForTheThreads) {
    const struct {
        DWORD control;
        bool threadEnds;
        const char16_t* line;
    } cases[] = {
        {SERVICE_CONTROL_STOP, true, u"vhmShutdown: All service threads ended."},
        {SERVICE_CONTROL_SHUTDOWN, false, u"vhmShutdown: Gave up waiting for the service threads"},
    };
    KavConfig::GetInstance().SetStopEvent(nullptr);  // SetEvent fails with ERROR_INVALID_HANDLE
    for (const auto& c : cases) {
        vhmSetServiceStatus(SERVICE_START_PENDING, 0, 0, 0, 0);  // a new start
        vhmSetServiceStatus(SERVICE_RUNNING, 0, 0, 0, 0);
        HANDLE hEnd = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        RegisterServiceThread(
            reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, Forever, hEnd, 0, nullptr)));
        vhmCtrlHandler(c.control, 0, nullptr, nullptr);
        // The virtual clock stands still, so the bounded wait cannot have given up yet.
        EXPECT_NE(vhmGetServiceState(), static_cast<DWORD>(SERVICE_STOPPED)) << c.control;
        if (c.threadEnds) {
            SetEvent(hEnd);
            vhmJoinStopWithoutEvent();
        } else {
            RunAdvancingClock([] { vhmJoinStopWithoutEvent(); });
        }
        SERVICE_STATUS status = vhmGetServiceStatus();
        EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED)) << c.control;
        EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(ERROR_INVALID_HANDLE)) << c.control;
        EXPECT_EQ(LogLinesWith(c.line), 1) << c.control;
        SetEvent(hEnd);
        CloseHandle(hEnd);
    }
    KavConfig::GetInstance().SetStopEvent(m_hStop);
}

// A thread working for a user queues its lines without writing them (the log is not the user's to
// write). Streaming threads say what the stop leaves behind as the shutdown's last step ends them,
// after the shutdown's own last line: their lines are on disk once that step is over, before
// STOPPED is reported and the log is read.
TEST_F(LifecycleTest, StreamingThreadsLastLinesAreWrittenWhenTheStopEndsThem) {
    KavConfig::GetInstance().SetLoggingEnabled(1);
    CJitSupport& jit = CJitSupport::GetInstance();
    InterlockedExchange(&jit.PSEnabled, 1);
    HANDLE hThread = reinterpret_cast<HANDLE>(_beginthreadex(
        nullptr, 0,
        [](void*) -> unsigned {
            // Streaming is switched off as the stop ends the streaming threads. Only yields here:
            // the clock stands still, so the stop's bounded join cannot give up on this thread.
            while (InterlockedCompareExchange(&CJitSupport::GetInstance().PSEnabled, 0, 0)) Sleep(0);
            CTlsUserData context;
            context.m_bImpersonating = 1;
            g_pTlsUserData = &context;
            LogMessage(LOG_CLASS_ESSENTIAL, LOG_SEVERITY_WARNING, TEXT("streaming thread: ending on the stop"));
            g_pTlsUserData = nullptr;
            return 0;
        },
        nullptr, 0, nullptr));
    ASSERT_NE(hThread, nullptr);
    jit.TrackThread(hThread);
    jit.ClosingDown();
    int n = 0;
    for (const auto& line : ReadLogLines(KavConfig::GetInstance().GetLogFilePath()))
        if (line.find(u"streaming thread: ending on the stop") != std::u16string::npos) ++n;
    EXPECT_EQ(n, 1);
    WaitForSingleObject(hThread, INFINITE);
    CloseHandle(hThread);
}

TEST_F(LifecycleTest, PauseAndContinueChangeOnlyTheReportedState) {
    KavConfig::GetInstance().SetLoggingEnabled(1);
    vhmSetServiceStatus(SERVICE_RUNNING, 0, 0, 0, 0);
    // No start has created the pause event here: the failure to set it is logged and the
    // state is still PAUSED.
    vhmCtrlHandler(SERVICE_CONTROL_PAUSE, 0, nullptr, nullptr);
    SERVICE_STATUS status = vhmGetServiceStatus();
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_PAUSED));
    EXPECT_EQ(status.dwControlsAccepted, 0x87u);
    EXPECT_EQ(WaitForSingleObject(m_hStop, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    vhmSetServiceStatus(SERVICE_PAUSED, 3, 500, 0, 0);
    vhmCtrlHandler(SERVICE_CONTROL_INTERROGATE, 0, nullptr, nullptr);
    status = vhmGetServiceStatus();
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_PAUSED));
    EXPECT_EQ(status.dwCheckPoint, 0u);
    EXPECT_EQ(status.dwWaitHint, 0u);
    vhmCtrlHandler(SERVICE_CONTROL_CONTINUE, 0, nullptr, nullptr);
    EXPECT_EQ(vhmGetServiceState(), static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(WaitForSingleObject(m_hStop, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    FlushLogQueue();
    std::vector<std::u16string> lines = ReadLogLines(KavConfig::GetInstance().GetLogFilePath());
    auto line = [&](const std::u16string& text) {
        for (const auto& l : lines)
            if (l.find(text) != std::u16string::npos) return l;
        return std::u16string();
    };
    auto logged = [&](const std::u16string& text) { return !line(text).empty(); };
    EXPECT_TRUE(logged(u"vhmCtrlHandler: Receiving control event: Pause"));
    EXPECT_NE(line(u"vhmCtrlHandler: SetEvent failed with: ").find(u";ERROR;"), std::u16string::npos);
    EXPECT_TRUE(logged(u"vhmCtrlHandler: Receiving control event: Continue"));
    EXPECT_TRUE(logged(
        u"vhmControlHandler: Got control event SERVICE_CONTROL_CONTINUE. Service state set to running."));
}

TEST_F(LifecycleTest, RoamingStatsTaskRunsOnItsThreadAsTheSessionUser) {
    HANDLE hToken = nullptr, hDuplicate = nullptr;
    ASSERT_WIN32_OK(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &hToken));
    ASSERT_WIN32_OK(DuplicateTokenEx(hToken, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation,
                                     TokenImpersonation, &hDuplicate));
    CloseHandle(hToken);
    ASSERT_EQ(
        GetUserDataList().AddNonKavSessionData(2, TEXT("bob"), TEXT("PC1"), TEXT("S-1-5-21-9"), hDuplicate),
        ERROR_SUCCESS);
    CPtr<CNonKavSessionData> session;
    ASSERT_TRUE(GetUserDataList().GetNonKavSessionData(2, &session));
    CreateDirectoryW(TEXT("C:\\Roam"), nullptr);
    WriteTestFile(TEXT("C:\\Roam\\a.txt"), "abc");
    CPtr<KavTask> task(new KavRoamingStatsTask(session, 0, TEXT("C:\\Roam")));
    ASSERT_EQ(task->AddToTaskList(), ERROR_SUCCESS);
    ASSERT_EQ(task->Start(KavRetrieveMSRoamingStatsThread), 1u);
    RunAdvancingClock([&] {
        while (task->GetState() != KAV_TASK_COMPLETED) Sleep(10);
    });
    EXPECT_EQ(task->GetStatus(), 0u);
    auto* stats = static_cast<KavRoamingStatsTask*>(task.Get());
    EXPECT_EQ(stats->m_nFiles, 1);
    EXPECT_EQ(stats->m_nBytes, 3);
    {
        CSingleLock lock(&g_csTaskList, TRUE);
        g_oTaskList.RemoveAll();
    }
}

}  // namespace

namespace {

// A volume mounted on C:\Mnt beside the system drive.
class MountedVolumeTest : public ShellTest {
protected:
    std::string MachineConfigText() override { return "[volumes]\nC:\\Mnt=mnt-volume\n"; }
};

TEST_F(MountedVolumeTest, ProfilesInsideAMountFolderCannotBeMonitored) {
    const struct {
        const WCHAR* profiles;
        DWORD result;
    } cases[] = {
        {TEXT("C:\\Users"), ERROR_SUCCESS},  // only the drive root is a leading part
        {TEXT("C:\\Mnt"), ERROR_SUCCESS},    // the mount path "C:\Mnt\" is longer than the folder
        {TEXT("C:\\Mnt\\Users"), 10},        // the root and the mount path both lead to it
    };
    for (const auto& c : cases) {
        vhmSetServiceStatus(SERVICE_START_PENDING, 0, 0, 0, 0);
        EXPECT_EQ(CheckProfilesWillBeMonitored(c.profiles), c.result) << CStringA(c.profiles).GetString();
    }
    // The refusal stopped the service with code 10.
    EXPECT_EQ(vhmGetServiceState(), static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(vhmGetServiceStatus().dwWin32ExitCode, 10u);
}

TEST_F(ShellTest, PreLaunchedSessionsGetOneForcedFillEach) {
    CPtr<CProfileDirData> dir;
    ASSERT_NE(Register(TEXT("alice"), 3, TEXT("C:\\Users\\alice"), &dir), 0u);
    CPtr<CJitThreadInfo> jit(new CJitThreadInfo);
    GetUserDataList().SetJitDataForProfileKey(dir->m_nKey, jit);
    HKEY hKey = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, TEXT("Software\\Varnel\\Zeq\\Session\\PreLaunch"), 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &hKey, nullptr),
              ERROR_SUCCESS);
    for (const WCHAR* name : {TEXT("3"), TEXT("abc"), TEXT("0"), TEXT("9")}) {
        HKEY hSub = nullptr;
        ASSERT_EQ(RegCreateKeyExW(hKey, name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hSub, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(hSub);
    }
    CArray<DWORD> known;
    ProcessPreLaunchSessions(hKey, known);
    EXPECT_EQ(jit->m_nState & 0x100, 0x100);
    ASSERT_EQ(known.GetSize(), 2);  // 3 and 9: names that give no number are ignored
    jit->ClearState(0x100);
    ProcessPreLaunchSessions(hKey, known);
    EXPECT_EQ(jit->m_nState & 0x100, 0);  // already known: no second fill
    RegCloseKey(hKey);
}

}  // namespace
