// Core kernel semantics: waits, named objects, threads, message queues, the virtual clock.
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "kavplatform.h"
#include "testing/machinetest.h"

using kav::testing::KavMachineTest;

namespace {

class KernelTest : public KavMachineTest {};

DWORD WINAPI SetAfterStart(LPVOID p) {
    SetEvent(static_cast<HANDLE>(p));
    return 7;
}

TEST_F(KernelTest, AutoResetEventReleasesOneWaiterAndResets) {
    HANDLE e = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);  // consumed by the first wait
    HANDLE m = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // manual reset stays set
    EXPECT_WIN32_OK(ResetEvent(m));
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);
    CloseHandle(e);
    CloseHandle(m);
}

TEST_F(KernelTest, WaitAnyReturnsLowestSignaledIndexAndWaitAllNeedsEvery) {
    HANDLE h[3];
    for (auto& x : h) x = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetEvent(h[2]);
    SetEvent(h[1]);
    EXPECT_EQ(WaitForMultipleObjects(3, h, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(3, h, TRUE, 0), WAIT_TIMEOUT);
    SetEvent(h[0]);
    EXPECT_EQ(WaitForMultipleObjects(3, h, TRUE, 0), WAIT_OBJECT_0);
    for (auto x : h) CloseHandle(x);
}

TEST_F(KernelTest, WaitRejectsBadCountsAndHandles) {
    std::vector<HANDLE> many(65);
    for (auto& x : many) x = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    EXPECT_WIN32_FAIL(WaitForMultipleObjects(65, many.data(), FALSE, 0) != WAIT_FAILED, ERROR_INVALID_PARAMETER);
    EXPECT_EQ(WaitForMultipleObjects(64, many.data(), TRUE, 0), WAIT_OBJECT_0);
    HANDLE same[2] = {many[0], many[0]};
    EXPECT_WIN32_FAIL(WaitForMultipleObjects(2, same, TRUE, 0) != WAIT_FAILED, ERROR_INVALID_PARAMETER);
    HANDLE bogus = reinterpret_cast<HANDLE>(0x7770);
    EXPECT_WIN32_FAIL(WaitForSingleObject(bogus, 0) != WAIT_FAILED, ERROR_INVALID_HANDLE);
    for (auto x : many) CloseHandle(x);
}

TEST_F(KernelTest, AbandonedMutexIsReportedToTheNextOwner) {
    HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
    RunAsThread([&] { EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0); });  // exits holding it
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_ABANDONED_0);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // recursive acquire by the owner
    EXPECT_WIN32_OK(ReleaseMutex(m));
    EXPECT_WIN32_OK(ReleaseMutex(m));
    EXPECT_WIN32_FAIL(ReleaseMutex(m), ERROR_NOT_OWNER);
    CloseHandle(m);
}

TEST_F(KernelTest, SemaphoreCountsAndRefusesOverRelease) {
    HANDLE s = CreateSemaphoreW(nullptr, 1, 2, nullptr);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
    LONG prev = -1;
    EXPECT_WIN32_OK(ReleaseSemaphore(s, 2, &prev));
    EXPECT_EQ(prev, 0);
    EXPECT_WIN32_FAIL(ReleaseSemaphore(s, 1, nullptr), ERROR_TOO_MANY_POSTS);
    CloseHandle(s);
}

TEST_F(KernelTest, NamedObjectsShareStateAndReport183) {
    HANDLE a = CreateEventW(nullptr, TRUE, FALSE, u"Global\\KavTestEvent");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    HANDLE b = CreateEventW(nullptr, TRUE, FALSE, u"Global\\KavTestEvent");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    SetEvent(a);
    EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
    // Session 0: Local\ and bare names live in the global namespace.
    HANDLE c = OpenEventW(SYNCHRONIZE, FALSE, u"KavTestEvent");
    EXPECT_NE(c, nullptr);
    // Another kind of object cannot take the name.
    EXPECT_WIN32_FAIL(CreateMutexW(nullptr, FALSE, u"Global\\KavTestEvent"), ERROR_INVALID_HANDLE);
    CloseHandle(a);
    CloseHandle(b);
    CloseHandle(c);
    // The name dies with its last handle.
    EXPECT_WIN32_FAIL(OpenEventW(SYNCHRONIZE, FALSE, u"Global\\KavTestEvent"), ERROR_FILE_NOT_FOUND);
}

TEST_F(KernelTest, SessionNamespacesAreSeparate) {
    auto params = kav::core::ProcessParams{};
    params.sessionId = 2;
    auto other = Machine().CreateProcessObject(params);
    HANDLE mine = CreateEventW(nullptr, TRUE, FALSE, u"Local\\KavSessionEvent");
    ASSERT_NE(mine, nullptr);
    std::thread([&] {
        kav::core::CThreadScope scope(other);
        HANDLE theirs = CreateEventW(nullptr, TRUE, FALSE, u"Local\\KavSessionEvent");
        EXPECT_EQ(GetLastError(), ERROR_SUCCESS);  // a different object in session 2
        HANDLE global = OpenEventW(SYNCHRONIZE, FALSE, u"Global\\KavSessionEvent");
        EXPECT_NE(global, nullptr);  // the session-0 object is the global one
        CloseHandle(theirs);
        CloseHandle(global);
    }).join();
    CloseHandle(mine);
}

TEST_F(KernelTest, SuspendedThreadRunsOnlyAfterResumeAndReportsExitCode) {
    HANDLE started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD tid = 0;
    HANDLE t = CreateThread(nullptr, 0, SetAfterStart, started, CREATE_SUSPENDED, &tid);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(tid, 0u);
    DWORD code = 0;
    EXPECT_WIN32_OK(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
    EXPECT_EQ(WaitForSingleObject(started, 0), WAIT_TIMEOUT);
    EXPECT_EQ(ResumeThread(t), 1u);
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    EXPECT_WIN32_OK(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 7u);
    CloseHandle(t);
    CloseHandle(started);
}

TEST_F(KernelTest, ExitThreadUnwindsWithItsCode) {
    unsigned id = 0;
    auto h = reinterpret_cast<HANDLE>(_beginthreadex(
        nullptr, 0, [](void*) -> unsigned {
            _endthreadex(42);
            return 0;  // not reached: _endthreadex unwinds the thread
        }, nullptr, 0, &id));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(h, &code);
    EXPECT_EQ(code, 42u);
    CloseHandle(h);
}

TEST_F(KernelTest, VirtualClockMovesLongWaitsInstantly) {
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<DWORD> result{0xFFFF};
    ULONGLONG before = GetTickCount64();
    std::thread waiter([&] {
        kav::core::CThreadScope scope(m_process);
        result = WaitForSingleObject(never, 60 * 1000);
    });
    ASSERT_TRUE(Clock().WaitForTimedWaiters(1, 5000));
    Clock().AdvanceMs(59 * 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(result.load(), 0xFFFFu);  // one virtual second short
    Clock().AdvanceMs(1000);
    waiter.join();
    EXPECT_EQ(result.load(), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(GetTickCount64() - before, 60u * 1000u);
    CloseHandle(never);
}

// A retry loop that sleeps 500 ms between tries and counts its time by the sleeps, as the store
// lock's does: one jump of the clock ends one sleep; a stepped advance ends each in turn.
TEST_F(KernelTest, SteppedAdvanceEndsEverySleepOfARetryLoop) {
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> tries{0};
    std::atomic<bool> finished{false};
    std::thread loop([&] {
        kav::core::CThreadScope scope(m_process);
        for (DWORD left = 5000; left > 0; left -= 500) {
            ++tries;
            Sleep(500);
        }
        finished = true;
        // Waiting timed again, as the lock's caller goes on to wait for its next work.
        WaitForSingleObject(done, 3600 * 1000);
    });
    ASSERT_TRUE(Clock().WaitForTimedWaiters(1, 5000));
    Clock().AdvanceMs(6000);
    for (int i = 0; i < 500 && tries.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(Clock().WaitForTimedWaiters(1, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(tries.load(), 2);  // the second sleep began at the new time and waits on
    Clock().AdvanceInSteps(9 * 500 * kav::core::k100nsPerMs, 500 * kav::core::k100nsPerMs, 20000);
    EXPECT_EQ(tries.load(), 10);
    EXPECT_TRUE(finished.load());
    SetEvent(done);
    loop.join();
    CloseHandle(done);
}

// A thread a step wakes hands work to a worker and waits 30 s for its reply, as an open waits for
// a stub's fill: the steps wait for the worker's (real-time) work instead of running past the
// timeout while it is under way.
TEST_F(KernelTest, SteppedAdvanceWaitsForWorkHandedToAnotherThread) {
    HANDLE request = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE reply = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<DWORD> answer{0xFFFF};
    const size_t idle = Clock().UntimedWaiters();
    std::thread worker([&] {
        kav::core::CThreadScope scope(m_process);
        WaitForSingleObject(request, INFINITE);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // work, no machine wait
        SetEvent(reply);
        WaitForSingleObject(done, INFINITE);
    });
    // The worker waits for its request before the client can make it.
    ASSERT_TRUE(Clock().WaitForUntimedWaiters(idle + 1, 5000));
    const size_t sleeping = Clock().TimedWaiters();
    std::thread client([&] {
        kav::core::CThreadScope scope(m_process);
        Sleep(1000);
        SetEvent(request);
        answer = WaitForSingleObject(reply, 30 * 1000);
        WaitForSingleObject(done, INFINITE);
    });
    ASSERT_TRUE(Clock().WaitForTimedWaiters(sleeping + 1, 5000));
    Clock().AdvanceInSteps(60 * kav::core::k100nsPerSecond, 500 * kav::core::k100nsPerMs, 20000);
    EXPECT_EQ(answer.load(), WAIT_OBJECT_0);
    SetEvent(done);
    worker.join();
    client.join();
    for (HANDLE h : {request, reply, done}) CloseHandle(h);
}

TEST_F(KernelTest, WaitableTimerFiresPeriodicallyOnTheVirtualClock) {
    HANDLE t = CreateWaitableTimerW(nullptr, FALSE, nullptr);
    LARGE_INTEGER due;
    due.QuadPart = -30LL * 10000000;  // 30 s from now
    ASSERT_WIN32_OK(SetWaitableTimer(t, &due, 60 * 1000, nullptr, nullptr, FALSE));
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
    Clock().AdvanceMs(30 * 1000);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);  // synchronization timer: consumed
    Clock().AdvanceMs(60 * 1000);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);
    // A waiter blocked on the timer wakes when the clock passes its due time.
    std::atomic<DWORD> r{0xFFFF};
    std::thread waiter([&] {
        kav::core::CThreadScope scope(m_process);
        r = WaitForSingleObject(t, INFINITE);
    });
    ASSERT_TRUE(Clock().WaitForTimedWaiters(1, 5000));
    Clock().AdvanceMs(24 * 3600 * 1000);  // a day: one signal, not a backlog
    waiter.join();
    EXPECT_EQ(r.load(), WAIT_OBJECT_0);
    CloseHandle(t);
}

TEST_F(KernelTest, ThreadMessageQueueDeliversInOrderAndQuits) {
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<UINT> got;
    DWORD tid = 0;
    std::thread consumer([&] {
        kav::core::CThreadScope scope(m_process);
        tid = GetCurrentThreadId();
        MSG msg;
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // creates the queue
        SetEvent(ready);
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) got.push_back(msg.message);
        got.push_back(msg.message);
    });
    WaitForSingleObject(ready, INFINITE);
    EXPECT_WIN32_OK(PostThreadMessageW(tid, WM_USER + 1, 0, 0));
    EXPECT_WIN32_OK(PostThreadMessageW(tid, WM_USER + 2, 0, 0));
    EXPECT_WIN32_OK(PostThreadMessageW(tid, WM_QUIT, 0, 0));
    consumer.join();
    EXPECT_EQ(got, (std::vector<UINT>{WM_USER + 1, WM_USER + 2, WM_QUIT}));
    EXPECT_WIN32_FAIL(PostThreadMessageW(tid, WM_USER, 0, 0), ERROR_INVALID_THREAD_ID);
    CloseHandle(ready);
}

TEST_F(KernelTest, CriticalSectionIsRecursiveAndTryEnterFailsForOthers) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    EXPECT_TRUE(TryEnterCriticalSection(&cs));
    bool other = true;
    std::thread([&] { other = TryEnterCriticalSection(&cs); }).join();
    EXPECT_FALSE(other);
    LeaveCriticalSection(&cs);
    LeaveCriticalSection(&cs);
    std::thread([&] {
        other = TryEnterCriticalSection(&cs);
        if (other) LeaveCriticalSection(&cs);
    }).join();
    EXPECT_TRUE(other);
    DeleteCriticalSection(&cs);
}

TEST_F(KernelTest, TlsSlotsArePerThread) {
    DWORD slot = TlsAlloc();
    ASSERT_NE(slot, TLS_OUT_OF_INDEXES);
    int a = 1, b = 2;
    TlsSetValue(slot, &a);
    RunAsThread([&] {
        EXPECT_EQ(TlsGetValue(slot), nullptr);
        TlsSetValue(slot, &b);
    });
    EXPECT_EQ(TlsGetValue(slot), &a);
    EXPECT_WIN32_OK(TlsFree(slot));
}

// Threads of one process open, use and close handles at once, so the table grows, reuses slots
// and is read while others write it: each handle must keep naming its own thread's object.
DWORD WINAPI ChurnHandles(LPVOID failures) {
    for (int i = 0; i < 2000; ++i) {
        HANDLE held[3];
        for (HANDLE& h : held) h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        for (HANDLE h : held) {
            bool own = h && SetEvent(h) && WaitForSingleObject(h, 0) == WAIT_OBJECT_0 && ResetEvent(h) &&
                       WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
            if (!own) static_cast<std::atomic<int>*>(failures)->fetch_add(1);
        }
        for (HANDLE h : held) CloseHandle(h);
    }
    return 0;
}

TEST_F(KernelTest, HandlesKeepTheirObjectsWhileOtherThreadsOpenAndClose) {
    std::atomic<int> failures{0};
    HANDLE threads[4];
    for (HANDLE& t : threads) t = CreateThread(nullptr, 0, ChurnHandles, &failures, 0, nullptr);
    for (HANDLE t : threads) ASSERT_NE(t, nullptr);
    EXPECT_EQ(WaitForMultipleObjects(4, threads, TRUE, INFINITE), WAIT_OBJECT_0);
    for (HANDLE t : threads) CloseHandle(t);
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(KernelTest, DuplicateHandleKeepsTheObjectAlive) {
    HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE dup = nullptr;
    ASSERT_WIN32_OK(DuplicateHandle(GetCurrentProcess(), e, GetCurrentProcess(), &dup, 0, FALSE,
                                    DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE));
    EXPECT_WIN32_FAIL(CloseHandle(e), ERROR_INVALID_HANDLE);
    EXPECT_WIN32_OK(SetEvent(dup));
    EXPECT_WIN32_OK(CloseHandle(dup));
}

// How a process ends: terminated by another, by ExitProcess on a thread of its own, or by the
// return of its primary thread. Each closes its handle table at once, while another process
// still holds the process object: a file it held with no sharing opens, a named object it alone
// held is gone, and no handle can be put into its table any more.
enum class EndBy { Terminate, ExitProcessCall, PrimaryReturn };

class ProcessEndTest : public KernelTest, public ::testing::WithParamInterface<EndBy> {
protected:
    std::shared_ptr<kav::core::KProcess> NewProcess() {
        kav::core::ProcessParams params{u"C:\\Windows\\victim.exe", u"victim.exe"};
        return Machine().CreateProcessObject(params);
    }
    static void In(const std::shared_ptr<kav::core::KProcess>& process, const std::function<void()>& body) {
        std::thread t([&] {
            kav::core::CThreadScope scope(process);
            body();
        });
        t.join();
    }
};

DWORD WINAPI ExitNine(LPVOID) {
    ExitProcess(9);
    return 0;
}

TEST_P(ProcessEndTest, AnEndedProcessHoldsNoHandleWhileItsObjectLivesOn) {
    auto victim = NewProcess();
    In(victim, [] {
        HANDLE file =
            CreateFileW(u"C:\\held.txt", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        ASSERT_NE(CreateEventW(nullptr, TRUE, FALSE, u"Global\\HeldByVictim"), nullptr);
    });
    HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, victim->Id());
    ASSERT_NE(process, nullptr);
    victim.reset();  // only the handle holds it now
    HANDLE busy =
        CreateFileW(u"C:\\held.txt", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(busy, INVALID_HANDLE_VALUE) << "the victim holds the file with no sharing";
    switch (GetParam()) {
        case EndBy::Terminate:
            ASSERT_WIN32_OK(TerminateProcess(process, 9));
            break;
        case EndBy::ExitProcessCall: {
            auto self = Machine().FindProcess(GetProcessId(process));
            ASSERT_NE(self, nullptr);
            In(self, [] { ASSERT_NE(CreateThread(nullptr, 0, ExitNine, nullptr, 0, nullptr), nullptr); });
            break;
        }
        case EndBy::PrimaryReturn: {
            auto self = Machine().FindProcess(GetProcessId(process));
            ASSERT_NE(self, nullptr);
            const auto primary = [] { return DWORD{9}; };
            kav::core::StartSystemThread(self, primary, true);
            break;
        }
    }
    ASSERT_EQ(WaitForSingleObject(process, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_WIN32_OK(GetExitCodeProcess(process, &code));
    EXPECT_EQ(code, 9u);

    HANDLE file =
        CreateFileW(u"C:\\held.txt", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE) << kav::testing::DescribeError(GetLastError());
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, u"Global\\HeldByVictim");
    ASSERT_NE(event, nullptr);
    EXPECT_NE(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS))
        << "the name went with its last handle";
    HANDLE into = nullptr;
    EXPECT_FALSE(
        DuplicateHandle(GetCurrentProcess(), event, process, &into, 0, FALSE, DUPLICATE_SAME_ACCESS));
    CloseHandle(event);
    CloseHandle(process);
}

std::string EndName(const ::testing::TestParamInfo<EndBy>& info) {
    static const char* const kNames[] = {"TerminateProcess", "ExitProcess", "PrimaryThreadReturns"};
    return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Ways, ProcessEndTest,
                         ::testing::Values(EndBy::Terminate, EndBy::ExitProcessCall, EndBy::PrimaryReturn),
                         EndName);

}  // namespace
