// Mid-session write-back: the interval and its test override; the timer's expiry rule (too soon,
// logon not processed, dispatch event busy, store locked by another machine or unreachable) and
// the write-back thread, which releases the dispatch event and the store lock it was handed.
#include "Streaming/tests/streamed_user_fixture.h"

#include "Common/DispatchEvent.h"
#include "Common/NetworkDetection.h"
#include "SessionState/JitThreadInfo.h"
#include "Streaming/JitSupport.h"
#include "Streaming/MidSessionSync.h"
#include "UserStore/KavUserStore.h"

namespace {

class MidSessionIntervalTest : public CommonTest {};

TEST_F(MidSessionIntervalTest, TestOverrideIsHonouredOnlyBetweenTenAndThreeHundredSeconds) {
    struct Case {
        const char16_t* value;  // null: the variable is not set
        DWORD interval;
    };
    const Case cases[] = {
        {nullptr, 300}, {u"60", 60},   {u"10", 10},  {u"9", 300},   {u"5", 300},
        {u"1000", 300}, {u"300", 300}, {u"-5", 300}, {u"abc", 300}, {u"0", 300},
        {u" 42", 42},   {u"45s", 45},  {u"", 300},   {u"+20", 20},  {u"99999999999999999999", 300}};
    for (const Case& c : cases) {
        // Removing a variable that is not set fails with 203; either way it is unset then.
        if (c.value)
            ASSERT_WIN32_OK(SetEnvironmentVariableW(u"KAV_TEST_MIN_MSS_INTERVAL", c.value));
        else
            SetEnvironmentVariableW(u"KAV_TEST_MIN_MSS_INTERVAL", nullptr);
        EXPECT_EQ(ComputeMinMidSessionSyncInterval(), c.interval)
            << (c.value ? kav::testing::Narrow(c.value) : std::string("(unset)"));
    }
    SetEnvironmentVariableW(u"KAV_TEST_MIN_MSS_INTERVAL", nullptr);
    // Kept for the process: the first answer stands.
    DWORD first = GetMinMidSessionSyncInterval();
    ASSERT_WIN32_OK(SetEnvironmentVariableW(u"KAV_TEST_MIN_MSS_INTERVAL", u"20"));
    EXPECT_EQ(GetMinMidSessionSyncInterval(), first);
    SetEnvironmentVariableW(u"KAV_TEST_MIN_MSS_INTERVAL", nullptr);
}

class MidSessionTimerTest : public StreamedUserTest {
protected:
    void SetUp() override {
        StreamedUserTest::SetUp();
        KavConfig::GetInstance().SetLoggingEnabled(1);
        NetworkDetection::GetInstance().m_bNetworkAvailable = 1;
        CJitSupport::GetInstance().PSMidSessionWriteBack = 0;
        CJitSupport::GetInstance().PSMidSessionWriteBackReg = 0;
        m_hTimer = CreateWaitableTimerW(nullptr, FALSE, nullptr);
        ASSERT_NE(m_hTimer, nullptr);
        m_hToken = ImpersonationToken();
        m_pJit = new CJitThreadInfo;
        m_pStore = new KavUserStore(kStore, TEXT("alice"), kProfile);
        m_state.pState = m_pJit;
        m_state.pStore = m_pStore;
        m_state.hToken = m_hToken;
        m_state.bWriteBackAllowed = TRUE;
        m_state.bLogonProcessed = TRUE;
    }
    void TearDown() override {
        if (m_hTimer) CloseHandle(m_hTimer);
        if (m_hToken) CloseHandle(m_hToken);
        m_pStore.Reset();
        m_pJit.Reset();
        NetworkDetection::GetInstance().m_bNetworkAvailable = 0;
        StreamedUserTest::TearDown();
    }

    // The timer's expiry as the streaming thread meets it, on a thread with its user context;
    // the clock moves while that thread sleeps (the store lock's retries).
    BOOL Expire(LONGLONG nNow, LONGLONG* ptLast, HANDLE* phThread) {
        BOOL bStarted = FALSE;
        RunAdvancingClock([&] {
            CTlsUserData tls;
            tls.m_sUser = TEXT("alice");
            tls.m_sDomain = TEXT("CORP");
            tls.m_sSID = TEXT("S-1-5-21-1-2-3-1001");
            tls.m_nSessionID = 1;
            tls.m_sProfilePath = TEXT("C:\\Users\\alice\\");
            tls.m_sUserStoreDir = CString(kStore) + TEXT("\\");
            g_pTlsUserData = &tls;
            bStarted = MidSessionSyncTimerExpired(m_state, &tls, m_hTimer, nNow, ptLast, phThread);
            g_pTlsUserData = nullptr;
        });
        return bStarted;
    }
    // Whether the timer was armed for 10 s: not due before, due then.
    bool ArmedForTenSeconds() {
        Clock().AdvanceMs(9990);
        if (WaitForSingleObject(m_hTimer, 0) == WAIT_OBJECT_0) return false;
        Clock().AdvanceMs(10);
        return WaitForSingleObject(m_hTimer, 0) == WAIT_OBJECT_0;
    }
    static bool DispatchEventFree() {
        HANDLE h = GetDispatchBlockingNamedEvent(TEXT("CORP"), TEXT("alice"));
        bool bFree = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
        if (bFree) SetEvent(h);
        CloseHandle(h);
        return bFree;
    }
    // Whether another machine could take alice's store lock at once.
    bool StoreLockFree() {
        auto pc2 = BootPC2();
        return On(*pc2, [] {
                   CPtr<KavUserStore> other(new KavUserStore(kStore, TEXT("alice")));
                   DWORD rc = other->Lock(TEXT("ProcessLogon"), TRUE, 0);
                   if (rc == ERROR_SUCCESS) other->Unlock(TEXT("ProcessLogon"));
                   return rc;
               }) == ERROR_SUCCESS;
    }

    HANDLE m_hTimer = nullptr;
    HANDLE m_hToken = nullptr;
    CPtr<CJitThreadInfo> m_pJit;
    CPtr<KavUserStore> m_pStore;
    MidSessionSyncState m_state;
};

TEST_F(MidSessionTimerTest, RefusedExpiriesReArmForTenSeconds) {
    // Too soon after the last write-back (the interval is 300 s here), whatever else holds.
    LONGLONG tLast = 1000;
    HANDLE hThread = nullptr;
    EXPECT_FALSE(Expire(1299, &tLast, &hThread));
    EXPECT_EQ(hThread, nullptr);
    EXPECT_EQ(tLast, 1000);
    EXPECT_TRUE(ArmedForTenSeconds());

    // Logon processing not finished: the expiry repeats until it is.
    m_state.bLogonProcessed = FALSE;
    EXPECT_FALSE(Expire(2000, &tLast, &hThread));
    EXPECT_TRUE(ArmedForTenSeconds());
    m_state.bLogonProcessed = TRUE;

    // A logon or logoff of the user is being processed: its dispatch event is left to it.
    HANDLE hEvent = GetDispatchBlockingNamedEvent(TEXT("CORP"), TEXT("alice"));
    ASSERT_EQ(WaitForSingleObject(hEvent, 0), WAIT_OBJECT_0);
    EXPECT_FALSE(Expire(2000, &tLast, &hThread));
    EXPECT_EQ(WaitForSingleObject(hEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(ArmedForTenSeconds());
    SetEvent(hEvent);
    CloseHandle(hEvent);

    // Write-back no longer allowed (a logoff runs): nothing is armed.
    m_state.bWriteBackAllowed = FALSE;
    EXPECT_FALSE(Expire(1299, &tLast, &hThread));
    EXPECT_FALSE(ArmedForTenSeconds());
    EXPECT_EQ(tLast, 1000);
    EXPECT_TRUE(DispatchEventFree());
}

TEST_F(MidSessionTimerTest, StoreLockedByAnotherMachineDefersWithoutFlaggingTheNetwork) {
    auto pc2 = BootPC2();
    CPtr<KavUserStore> holder;
    ASSERT_EQ(On(*pc2,
                 [&] {
                     holder = new KavUserStore(kStore, TEXT("alice"));
                     return holder->Lock(TEXT("ProcessLogoff"), TRUE, 0);
                 }),
              ERROR_SUCCESS);
    LONGLONG tLast = 0;
    HANDLE hThread = nullptr;
    EXPECT_FALSE(Expire(1000, &tLast, &hThread));
    EXPECT_EQ(hThread, nullptr);
    EXPECT_EQ(tLast, 0);
    EXPECT_EQ(NetworkDetection::GetInstance().m_bNetworkAvailable, 1);
    EXPECT_TRUE(DispatchEventFree());
    EXPECT_EQ(LogLinesWith(u"is locked elsewhere; the active write-back is deferred"), 1);
    EXPECT_TRUE(ArmedForTenSeconds());
    On(*pc2, [&] {
        holder->Unlock(TEXT("ProcessLogoff"));
        holder.Reset();
        return DWORD{0};
    });
    // Once the other machine is done, the next expiry writes back.
    EXPECT_TRUE(Expire(1010, &tLast, &hThread));
    ASSERT_NE(hThread, nullptr);
    EXPECT_EQ(WaitForSingleObject(hThread, INFINITE), WAIT_OBJECT_0);
    CloseHandle(hThread);
    EXPECT_EQ(tLast, 1010);
}

TEST_F(MidSessionTimerTest, UnreachableStoreFlagsTheNetworkAndLeavesTheTimerToTheNextChange) {
    CPtr<KavUserStore> nowhere(
        new KavUserStore(TEXT("\\\\nowhere\\profiles$\\alice"), TEXT("alice"), kProfile));
    m_state.pStore = nowhere;
    LONGLONG tLast = 0;
    HANDLE hThread = nullptr;
    EXPECT_FALSE(Expire(1000, &tLast, &hThread));
    EXPECT_EQ(NetworkDetection::GetInstance().m_bNetworkAvailable, 0);
    EXPECT_FALSE(ArmedForTenSeconds());
    EXPECT_TRUE(DispatchEventFree());
    // No store known yet (offline logon): the store lock is never reached.
    m_state.pStore = nullptr;
    NetworkDetection::GetInstance().m_bNetworkAvailable = 1;
    EXPECT_FALSE(Expire(1000, &tLast, &hThread));
    EXPECT_EQ(NetworkDetection::GetInstance().m_bNetworkAvailable, 1);
    EXPECT_TRUE(DispatchEventFree());
}

TEST_F(MidSessionTimerTest, WriteBackThreadReleasesTheDispatchEventAndTheStoreLock) {
    LONGLONG tLast = 0;
    HANDLE hThread = nullptr;
    ASSERT_TRUE(Expire(1000, &tLast, &hThread));
    ASSERT_NE(hThread, nullptr);
    EXPECT_EQ(tLast, 1000);
    EXPECT_EQ(WaitForSingleObject(hThread, INFINITE), WAIT_OBJECT_0);
    DWORD rc = ~0u;
    ASSERT_WIN32_OK(GetExitCodeThread(hThread, &rc));
    EXPECT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS));
    CloseHandle(hThread);
    EXPECT_TRUE(DispatchEventFree());
    EXPECT_TRUE(StoreLockFree());
    EXPECT_EQ(LogLinesWith(u"Active write-back thread started"), 1);
    EXPECT_EQ(LogLinesWith(u"Active write-back thread completed"), 1);
    // At most one write-back per interval: the next expiry is too soon.
    EXPECT_FALSE(Expire(1010, &tLast, &hThread));
    EXPECT_EQ(tLast, 1000);
}

TEST_F(MidSessionTimerTest, PendingAreaIsMergedOnlyWhenNoStubIsLeft) {
    // MigrateToUserStore takes this machine's stamp out of the pending area first: the stamp
    // shows whether the merge ran.
    CJitSupport::GetInstance().PSMidSessionWriteBack = 1;
    ASSERT_EQ(m_pStore->MarkStreamedSession(), static_cast<DWORD>(ERROR_SUCCESS));
    const auto stamps = m_store / "alice" / "Pending" / "Stamp";
    auto StampCount = [&] {
        size_t n = 0;
        for (auto it = std::filesystem::directory_iterator(stamps);
             it != std::filesystem::directory_iterator(); ++it)
            ++n;
        return n;
    };
    ASSERT_EQ(StampCount(), 1u);
    LONGLONG tLast = 0;
    for (BOOL bComplete : {FALSE, TRUE}) {
        m_state.bProfileComplete = bComplete;
        tLast = 0;
        HANDLE hThread = nullptr;
        ASSERT_TRUE(Expire(1000, &tLast, &hThread)) << bComplete;
        ASSERT_EQ(WaitForSingleObject(hThread, INFINITE), WAIT_OBJECT_0);
        DWORD rc = ~0u;
        GetExitCodeThread(hThread, &rc);
        CloseHandle(hThread);
        EXPECT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS)) << bComplete;
        EXPECT_EQ(StampCount(), bComplete ? 0u : 1u) << bComplete;
        EXPECT_TRUE(DispatchEventFree());
        EXPECT_TRUE(StoreLockFree());
    }
    CJitSupport::GetInstance().PSMidSessionWriteBack = 0;
}

TEST_F(MidSessionTimerTest, ThreadThatCannotStartGivesBackWhatItWasHanded) {
    // Without a token the write-back could not impersonate the user: it does not start.
    m_state.hToken = nullptr;
    LONGLONG tLast = 0;
    HANDLE hThread = nullptr;
    EXPECT_FALSE(Expire(1000, &tLast, &hThread));
    EXPECT_EQ(hThread, nullptr);
    EXPECT_EQ(tLast, 0);
    EXPECT_TRUE(DispatchEventFree());
    EXPECT_TRUE(StoreLockFree());
    EXPECT_TRUE(ArmedForTenSeconds());
}

TEST_F(MidSessionTimerTest, StateIsReadAsTheStreamingThreadSeesIt) {
    CPtr<KavUserStore> store(new KavUserStore(kStore, TEXT("alice"), kProfile));
    CPtr<CJitThreadInfo> jit(new CJitThreadInfo(7, TEXT("alice"), TEXT("CORP"), TEXT("S-1-5-21-1-2-3-1001"),
                                                1, kProfile, store, nullptr));
    jit->SetToken(ImpersonationToken());
    jit->SetStubCount(3);
    jit->SetLogonProcessed(FALSE);
    CPtr<KavUserStore> held;
    MidSessionSyncState state = ReadMidSessionSyncState(jit, FALSE, &held);
    EXPECT_EQ(state.pState, jit.Get());
    EXPECT_EQ(state.pStore, store.Get());
    EXPECT_EQ(held.Get(), store.Get());
    EXPECT_EQ(state.hToken, jit->GetToken());
    EXPECT_TRUE(state.bWriteBackAllowed);  // a new state allows write-back
    EXPECT_FALSE(state.bLogonProcessed);
    EXPECT_FALSE(state.bProfileComplete);  // 0 of 3 stubs filled
    EXPECT_TRUE(ReadMidSessionSyncState(jit, TRUE, &held).bProfileComplete);
    jit->SetFilledCount(3);
    jit->SetLogonProcessed(TRUE);
    jit->SetWriteBackAllowed(FALSE);
    state = ReadMidSessionSyncState(jit, FALSE, &held);
    EXPECT_TRUE(state.bProfileComplete);
    EXPECT_TRUE(state.bLogonProcessed);
    EXPECT_FALSE(state.bWriteBackAllowed);
    // Offline: no store yet.
    jit->SetStore(nullptr);
    EXPECT_EQ(ReadMidSessionSyncState(jit, FALSE, &held).pStore, nullptr);
}

}  // namespace
