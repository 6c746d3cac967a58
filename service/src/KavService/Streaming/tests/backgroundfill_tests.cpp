// Background fill: the stub walk's size classes, threshold and junctions; the job thread's order
// (small files first), its pacing (one successful open per release), its passes over stubs that
// cannot be filled, and stop at any point.
#include "Streaming/tests/streamed_user_fixture.h"

#include <fstream>
#include <iterator>

#include "Common/DirectoryOps.h"
#include "Common/NetworkDetection.h"
#include "Configuration/KavConfig.h"
#include "UserStore/KavUserStore.h"
#include "Streaming/BackgroundFill.h"
#include "Streaming/JitSupport.h"

namespace {

// Streaming active, the logon copy seen complete, a fill wanted: all that a start needs.
const BackgroundFillStart kReadyToFill{.bStreamingActive = TRUE, .bStartedSeen = TRUE, .bAlwaysCache = TRUE};

std::vector<std::u16string> Names(const CList<CString>& list) {
    std::vector<std::u16string> out;
    for (POSITION p = list.GetHeadPosition(); p;)
        out.push_back(stubtree::LastName(list.GetNext(p).GetString()));
    return out;
}

class BackgroundFillTest : public StreamedUserTest {
protected:
    void SetUp() override {
        StreamedUserTest::SetUp();
        CJitSupport::GetInstance().PSAlwaysCacheSize = 0;
    }
    void TearDown() override {
        CJitSupport::GetInstance().PSAlwaysCacheSize = 0;
        StreamedUserTest::TearDown();
    }

    // A job over the profile with its semaphore, as the streaming thread makes it.
    CPtr<BackgroundFillThreadInfo> MakeJob(LONG nFlags) {
        HANDLE hToken = ImpersonationToken();
        CPtr<BackgroundFillThreadInfo> job;
        EXPECT_EQ(BackgroundFillThreadInfo::Create(kProfile, TEXT("alice"), hToken, &job),
                  static_cast<DWORD>(ERROR_SUCCESS));
        CloseHandle(hToken);  // the job holds its own copy
        job->m_hSemaphore = CreateSemaphoreW(nullptr, 0, 1, nullptr);
        job->SetFlags(nFlags);
        return job;
    }
    HANDLE StartThread(BackgroundFillThreadInfo* pJob) {
        InterlockedIncrement(&pJob->m_nRefCount);
        return reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, BackgroundFillThread, pJob, 0, nullptr));
    }
    void Join(HANDLE hThread) {
        ASSERT_EQ(WaitForSingleObject(hThread, INFINITE), WAIT_OBJECT_0);
        CloseHandle(hThread);
    }
    // Files of every size class, in and below the profile, plus what the walk must pass over.
    void MakeMixedTree() {
        MakeStub(u"a-big.dat", 600000);  // class 4
        MakeStub(u"b-mid.dat", 200000);  // class 3
        MakeStub(u"c-small.dat", 100);   // class 1
        MakeStub(u"d-two.dat", 5000);    // class 2
        MakeFile(u"e-plain.dat", 10);    // no stub
        MakeFolder(u"sub");
        MakeStub(u"sub\\tiny.dat", 10);  // class 1, one level down
    }
};

TEST_F(BackgroundFillTest, StubWalkSortsBySizeClassAndThreshold) {
    // Class bounds: 4096, 0x20000 and 0x80000 bytes are the last sizes of classes 1 to 3.
    MakeStub(u"s1.dat", 4096);
    MakeStub(u"s2.dat", 4097);
    MakeStub(u"s3.dat", 0x20000);
    MakeStub(u"s4.dat", 0x20001);
    MakeStub(u"s5.dat", 0x80000);
    MakeStub(u"s6.dat", 0x80001);
    MakeStub(u"s7.dat", 0x1FFFFF);     // 1.99 MB: below a 2-MB threshold
    MakeStub(u"s8.dat", 0x140000000);  // 5 GB
    MakeFile(u"plain.dat", 10);
    MakeFolder(u"Deep");
    MakeStub(u"Deep\\s0.dat", 0);
    CList<CString> c1, c2, c3, c4;
    EnumerateStubFiles(kProfile, 0, nullptr, &c1, &c2, &c3, &c4);
    EXPECT_EQ(Names(c1), (std::vector<std::u16string>{u"s1.dat", u"s0.dat"}));
    EXPECT_EQ(Names(c2), (std::vector<std::u16string>{u"s2.dat", u"s3.dat"}));
    EXPECT_EQ(Names(c3), (std::vector<std::u16string>{u"s4.dat", u"s5.dat"}));
    EXPECT_EQ(Names(c4), (std::vector<std::u16string>{u"s6.dat", u"s7.dat", u"s8.dat"}));
    // Whole megabytes, fractions dropped: 1.99 MB counts as 1.
    CList<CString> big;
    EnumerateStubFiles(CString(kProfile) + TEXT("\\\\"), 2, nullptr, &big, &big, &big, &big);
    EXPECT_EQ(Names(big), (std::vector<std::u16string>{u"s8.dat"}));
    CList<CString> one;
    EnumerateStubFiles(kProfile, 1, nullptr, &one, &one, &one, &one);
    EXPECT_EQ(Names(one), (std::vector<std::u16string>{u"s7.dat", u"s8.dat"}));
}

TEST_F(BackgroundFillTest, StubWalkIsBreadthFirstAndNeverFollowsJunctions) {
    MakeFolder(u"A");
    MakeFolder(u"A\\Inner");
    MakeStub(u"A\\Inner\\deep.dat", 10);
    MakeStub(u"A\\mid.dat", 10);
    MakeStub(u"top.dat", 10);
    // A junction inside the profile to a folder outside it, and one back to the profile itself.
    ASSERT_WIN32_OK(CreateDirectoryW(u"C:\\Elsewhere", nullptr));
    HANDLE h =
        CreateFileW(u"C:\\Elsewhere\\outside.dat", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    ASSERT_EQ(CreateJunctionPoint(TEXT("C:\\Users\\alice\\Link"), TEXT("C:\\Elsewhere"), kLogFailure,
                                  kQuietSuccess, kCreateFolder),
              static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_EQ(CreateJunctionPoint(TEXT("C:\\Users\\alice\\Loop"), kProfile, kLogFailure, kQuietSuccess,
                                  kCreateFolder),
              static_cast<DWORD>(ERROR_SUCCESS));
    CList<CString> all;
    EnumerateStubFiles(kProfile, 0, nullptr, &all, &all, &all, &all);
    EXPECT_EQ(Names(all), (std::vector<std::u16string>{u"top.dat", u"mid.dat", u"deep.dat"}));
    // A folder that cannot be listed is passed over.
    CList<CString> none;
    EnumerateStubFiles(TEXT("C:\\Users\\nobody"), 0, nullptr, &none, &none, &none, &none);
    EXPECT_TRUE(none.IsEmpty());
}

TEST_F(BackgroundFillTest, OfflineJobFillsEverythingAtOnceSmallestClassFirst) {
    MakeMixedTree();
    // The threshold applies to normal jobs only.
    CJitSupport::GetInstance().PSAlwaysCacheSize = 1;
    CPtr<BackgroundFillThreadInfo> job = MakeJob(BGFILL_FLAG_OFFLINE);
    Join(StartThread(job));
    EXPECT_EQ(m_filter.Opens(), (std::vector<std::u16string>{u"c-small.dat", u"tiny.dat", u"d-two.dat",
                                                             u"b-mid.dat", u"a-big.dat"}));
    EXPECT_EQ(job->Remaining(), 0);
    EXPECT_FALSE(IsStub(u"a-big.dat"));
    EXPECT_EQ(job->Flags() & BGFILL_FLAG_OFFLINE, 0);  // taken over by the thread
}

TEST_F(BackgroundFillTest, StubThatCannotBeFilledIsRetriedEachPassAndCounted) {
    MakeMixedTree();
    m_filter.FailOpensOf(u"b-mid.dat");
    CPtr<BackgroundFillThreadInfo> job = MakeJob(BGFILL_FLAG_OFFLINE);
    Join(StartThread(job));
    // A failed open is passed over at once (the files after it are still filled), and each of
    // the five passes tries it again; then the thread ends with it left.
    std::vector<std::u16string> opens = m_filter.Opens();
    EXPECT_EQ(std::count(opens.begin(), opens.end(), std::u16string(u"b-mid.dat")), 5);
    EXPECT_EQ(std::count(opens.begin(), opens.end(), std::u16string(u"a-big.dat")), 1);
    EXPECT_EQ(job->Remaining(), 1);
    EXPECT_TRUE(IsStub(u"b-mid.dat"));
}

TEST_F(BackgroundFillTest, PacedJobOpensOneStubPerReleaseAfterItsDelay) {
    MakeMixedTree();
    // Forced: no threshold (PSAlwaysCacheSize would leave every file here out), a 10-s delay
    // and a 300-ms pacing time-out.
    CJitSupport::GetInstance().PSAlwaysCacheSize = 1;
    CPtr<BackgroundFillThreadInfo> job = MakeJob(BGFILL_FLAG_FORCED);
    // A release during the delay is kept for the first turn, not lost.
    ReleaseSemaphore(job->m_hSemaphore, 1, nullptr);
    const LONGLONG tStart = Clock().Now();
    HANDLE hThread = StartThread(job);
    HANDLE hWatch = Duplicate(hThread);
    ASSERT_TRUE(AdvanceUntil([&] { return m_filter.Count() >= 1; }, 60000));
    EXPECT_GE(m_filter.Times()[0] - tStart, 10000 * kav::core::k100nsPerMs);
    // Time alone lets nothing through: pacing waits time out and wait again.
    int nSteps = 0;
    AdvanceUntil([&] { return ++nSteps > 20; }, 60000, 300);
    EXPECT_EQ(m_filter.Count(), 1u);
    ReleaseSemaphore(job->m_hSemaphore, 1, nullptr);
    ASSERT_TRUE(m_filter.WaitForOpens(2));
    nSteps = 0;
    AdvanceUntil([&] { return ++nSteps > 10; }, 60000, 300);
    EXPECT_EQ(m_filter.Opens(), (std::vector<std::u16string>{u"c-small.dat", u"tiny.dat"}));
    // Stop in the middle: the thread ends at once, the job says stubs are left.
    job->Stop(&hThread);
    EXPECT_EQ(hThread, nullptr);
    EXPECT_EQ(WaitForSingleObject(hWatch, INFINITE), WAIT_OBJECT_0);
    CloseHandle(hWatch);
    EXPECT_EQ(job->Remaining(), 1);
    EXPECT_EQ(m_filter.Count(), 2u);
}

TEST_F(BackgroundFillTest, StopDuringTheDelayEndsTheThreadWithoutAnyOpen) {
    MakeMixedTree();
    CPtr<BackgroundFillThreadInfo> job = MakeJob(0);
    HANDLE hThread = StartThread(job);
    HANDLE hWatch = Duplicate(hThread);
    int nSteps = 0;
    AdvanceUntil([&] { return ++nSteps > 10; }, 60000, 500);
    RunAdvancingClock([&] { job->Stop(&hThread); });
    EXPECT_EQ(hThread, nullptr);
    RunAdvancingClock([&] { WaitForSingleObject(hWatch, INFINITE); });
    CloseHandle(hWatch);
    EXPECT_EQ(job->Remaining(), 1);
    EXPECT_TRUE(m_filter.Opens().empty());
}

TEST_F(BackgroundFillTest, JobKeepsItsOwnCopiesOfFolderAndToken) {
    HANDLE hToken = ImpersonationToken();
    CString sFolder = kProfile;
    CPtr<BackgroundFillThreadInfo> job;
    ASSERT_EQ(BackgroundFillThreadInfo::Create(sFolder, TEXT("alice"), hToken, &job),
              static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_NE(job->m_hToken, nullptr);
    EXPECT_NE(job->m_hToken, hToken);
    CloseHandle(hToken);
    sFolder = TEXT("C:\\Elsewhere");
    EXPECT_EQ(job->m_sFolder, CString(kProfile));
    // The copy still works after the caller's handle is gone.
    EXPECT_WIN32_OK(SetThreadToken(nullptr, job->m_hToken));
    EXPECT_WIN32_OK(SetThreadToken(nullptr, nullptr));
    EXPECT_EQ(job->Remaining(), 1);
    // Without a token the job is made, marked as unable to impersonate.
    CPtr<BackgroundFillThreadInfo> bare;
    EXPECT_EQ(BackgroundFillThreadInfo::Create(kProfile, TEXT("alice"), nullptr, &bare),
              static_cast<DWORD>(ERROR_NO_TOKEN));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->m_hToken, nullptr);
}

// The functions the streaming thread calls: when a job starts, when it is paced, and what its
// end does to the counts, the pending area's stamp and the store's background-fill log.
class StreamingThreadFillTest : public BackgroundFillTest {
protected:
    void SetUp() override {
        BackgroundFillTest::SetUp();
        m_tls.m_sUser = TEXT("alice");
        m_tls.m_sDomain = TEXT("CORP");
        m_tls.m_sProfilePath = TEXT("C:\\Users\\alice\\");
        g_pTlsUserData = &m_tls;
        NetworkDetection::GetInstance().m_bNetworkAvailable = 1;
        m_hToken = ImpersonationToken();
        m_pStore = new KavUserStore(kStore, TEXT("alice"), kProfile);
        ASSERT_EQ(m_pStore->MarkStreamedSession(), static_cast<DWORD>(ERROR_SUCCESS));
        MakeMixedTree();
    }
    void TearDown() override {
        // The job may be asleep in its delay: its stop waits on the machine's clock, and may
        // hand the thread to the service's thread table when the clock outruns it. The thread
        // must have ended before that table is closed, or its handle keeps the process alive.
        HANDLE hWatch = m_slot.hThread ? Duplicate(m_slot.hThread) : nullptr;
        RunAdvancingClock([&] {
            StopBackgroundFill(&m_slot);
            if (hWatch) WaitForSingleObject(hWatch, INFINITE);
        });
        if (hWatch) CloseHandle(hWatch);
        m_pStore.Reset();
        if (m_hToken) CloseHandle(m_hToken);
        NetworkDetection::GetInstance().m_bNetworkAvailable = 0;
        NetworkDetection::GetInstance().m_tLastCheck = 0;
        KavConfig::GetInstance().SetOfflineSupport(0);
        g_pTlsUserData = nullptr;
        BackgroundFillTest::TearDown();
    }
    // Plays the streaming thread's quiet periods (a release whenever it waits) until the job's
    // thread has ended.
    bool RunJobToItsEnd() {
        return AdvanceUntil(
            [&] {
                PaceBackgroundFill(m_slot, FALSE, TRUE);
                return WaitForSingleObject(m_slot.hThread, 0) == WAIT_OBJECT_0;
            },
            120000, 500);
    }
    size_t StampCount() {
        size_t n = 0;
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator(m_store / "alice" / "Pending" / "Stamp", ec);
             !ec && it != std::filesystem::directory_iterator(); ++it)
            ++n;
        return n;
    }
    std::string BGLog() {
        std::ifstream in(m_store / "alice" / "Pending" / "KavBGThread.log", std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string text;
        for (size_t i = 0; i + 1 < bytes.size(); i += 2) text += bytes[i];
        return text;
    }

    CTlsUserData m_tls;
    HANDLE m_hToken = nullptr;
    CPtr<KavUserStore> m_pStore;
    BackgroundFillSlot m_slot;
};

TEST_F(StreamingThreadFillTest, JobStartsOnlyWhenEverythingHolds) {
    struct Case {
        BOOL bStreaming, bStarted, bAlwaysCache, bNetwork;
    };
    for (const Case& c : {Case{FALSE, TRUE, TRUE, TRUE}, Case{TRUE, FALSE, TRUE, TRUE},
                          Case{TRUE, TRUE, FALSE, TRUE}, Case{TRUE, TRUE, TRUE, FALSE}}) {
        NetworkDetection::GetInstance().m_bNetworkAvailable = c.bNetwork;
        // An unforced check of a network counted as down is not repeated for 120 s.
        NetworkDetection::GetInstance().m_tLastCheck = _time64(nullptr);
        EXPECT_FALSE(StartBackgroundFill(
            &m_slot, &m_tls, m_hToken,
            {.bStreamingActive = c.bStreaming, .bStartedSeen = c.bStarted, .bAlwaysCache = c.bAlwaysCache}));
        EXPECT_FALSE(m_slot.pJob);
    }
    NetworkDetection::GetInstance().m_bNetworkAvailable = 1;
    ASSERT_TRUE(StartBackgroundFill(&m_slot, &m_tls, m_hToken, kReadyToFill));
    EXPECT_TRUE(m_slot.Running());
    // One job per streaming thread.
    BackgroundFillSlot second = m_slot;
    EXPECT_FALSE(StartBackgroundFill(&m_slot, &m_tls, m_hToken, kReadyToFill));
    EXPECT_EQ(second.hThread, m_slot.hThread);
    // No release while a write-back runs, while write-back is not allowed, or without a network.
    EXPECT_FALSE(PaceBackgroundFill(m_slot, TRUE, TRUE));
    EXPECT_FALSE(PaceBackgroundFill(m_slot, FALSE, FALSE));
    NetworkDetection::GetInstance().m_bNetworkAvailable = 0;
    EXPECT_FALSE(PaceBackgroundFill(m_slot, FALSE, TRUE));
    NetworkDetection::GetInstance().m_bNetworkAvailable = 1;
    EXPECT_TRUE(PaceBackgroundFill(m_slot, FALSE, TRUE));
}

TEST_F(StreamingThreadFillTest, CompleteFillRemovesTheStampAndLogsTheCounts) {
    ASSERT_TRUE(StartBackgroundFill(&m_slot, &m_tls, m_hToken, kReadyToFill));
    ASSERT_TRUE(RunJobToItsEnd());
    EXPECT_EQ(m_filter.Count(), 5u);
    ASSERT_EQ(StampCount(), 1u);
    LONG nFilled = -1;
    BOOL bComplete = FALSE, bAlwaysCache = TRUE;
    EndBackgroundFill(&m_slot, m_pStore, 5, &nFilled, &bComplete, &bAlwaysCache);
    EXPECT_EQ(nFilled, 5);
    EXPECT_TRUE(bComplete);
    EXPECT_FALSE(bAlwaysCache);
    EXPECT_FALSE(m_slot.pJob);
    EXPECT_EQ(m_slot.hThread, nullptr);
    EXPECT_EQ(StampCount(), 0u);
    EXPECT_EQ(BGLog(), "BG thread exited. 5 / 5 cache fills.\n");
}

TEST_F(StreamingThreadFillTest, OfflineFillThatLeavesStubsIsWantedAgain) {
    KavConfig::GetInstance().SetOfflineSupport(1);
    m_filter.FailOpensOf(u"d-two.dat");
    ASSERT_TRUE(StartBackgroundFill(&m_slot, &m_tls, m_hToken, kReadyToFill));
    ASSERT_TRUE(RunJobToItsEnd());
    LONG nFilled = -1;
    BOOL bComplete = FALSE, bAlwaysCache = FALSE;
    EndBackgroundFill(&m_slot, m_pStore, 5, &nFilled, &bComplete, &bAlwaysCache);
    EXPECT_EQ(nFilled, 4);
    EXPECT_FALSE(bComplete);
    EXPECT_TRUE(bAlwaysCache);
    // The session still needs the store's files: its stamp stays.
    EXPECT_EQ(StampCount(), 1u);
    EXPECT_EQ(BGLog(), "BG thread exited. 4 / 5 cache fills.\n");
}

// The job's line tells its own fills: stubs the user's opens filled before it are counted in the
// session's fills (the profile is complete), not as the job's.
TEST_F(StreamingThreadFillTest, FillsMadeBeforeTheJobAreNotCountedAsItsOwn) {
    for (const char16_t* name : {u"C:\\Users\\alice\\a-big.dat", u"C:\\Users\\alice\\c-small.dat"}) {
        HANDLE h = CreateFileW(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        CloseHandle(h);
    }
    ASSERT_EQ(m_filter.Count(), 2u);
    ASSERT_TRUE(StartBackgroundFill(&m_slot, &m_tls, m_hToken, kReadyToFill));
    ASSERT_TRUE(RunJobToItsEnd());
    EXPECT_EQ(m_filter.Count(), 5u);
    LONG nFilled = -1;
    BOOL bComplete = FALSE, bAlwaysCache = TRUE;
    EndBackgroundFill(&m_slot, m_pStore, 5, &nFilled, &bComplete, &bAlwaysCache);
    EXPECT_EQ(nFilled, 5);
    EXPECT_TRUE(bComplete);
    EXPECT_EQ(BGLog(), "BG thread exited. 3 / 3 cache fills.\n");
}

// A stub that can never be filled: the offline fill that is wanted again does not start until the
// retry pause has passed, and the streaming thread's wait is cut to end when it has. A request
// (OfflineSupport turned on, a forced fill) starts the next job without the pause.
TEST_F(StreamingThreadFillTest, OfflineFillThatLeavesStubsIsRetriedOnlyAfterAPause) {
    KavConfig::GetInstance().SetOfflineSupport(1);
    m_filter.FailOpensOf(u"d-two.dat");
    auto runOneJob = [&] {
        ASSERT_TRUE(StartBackgroundFill(&m_slot, &m_tls, m_hToken, kReadyToFill));
        ASSERT_TRUE(RunJobToItsEnd());
        LONG nFilled = -1;
        BOOL bComplete = FALSE, bAlwaysCache = FALSE;
        EndBackgroundFill(&m_slot, m_pStore, 5, &nFilled, &bComplete, &bAlwaysCache);
        EXPECT_TRUE(bAlwaysCache);
    };
    auto failedOpens = [&] {
        const std::vector<std::u16string> opens = m_filter.Opens();
        return std::count(opens.begin(), opens.end(), std::u16string(u"d-two.dat"));
    };
    runOneJob();
    const auto nAfterFirst = failedOpens();
    EXPECT_EQ(nAfterFirst, 5);
    EXPECT_EQ(BackgroundFillWaitMs(m_slot, 600000), BGFILL_RETRY_MS);
    EXPECT_EQ(BackgroundFillWaitMs(m_slot, 200), 200u);
    Clock().AdvanceMs(BGFILL_RETRY_MS - 1000);
    EXPECT_FALSE(StartBackgroundFill(&m_slot, &m_tls, m_hToken, kReadyToFill));
    EXPECT_EQ(BackgroundFillWaitMs(m_slot, 600000), 1000u);
    EXPECT_EQ(failedOpens(), nAfterFirst);
    Clock().AdvanceMs(1000);
    EXPECT_EQ(BackgroundFillWaitMs(m_slot, 600000), 0u);
    runOneJob();
    EXPECT_EQ(failedOpens(), 2 * nAfterFirst);
    // Asked for: no pause.
    RequestBackgroundFill(&m_slot, TRUE, FALSE);
    EXPECT_EQ(BackgroundFillWaitMs(m_slot, 600000), 600000u);
    runOneJob();
    EXPECT_EQ(failedOpens(), 3 * nAfterFirst);
}

}  // namespace
