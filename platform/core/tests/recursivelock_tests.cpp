// The recursive lock the registry's calls take: taken again by its holder, refused to others while
// held at any depth, exclusive under contention, and a waiter asleep on it woken by the release.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/recursivelock.h"

namespace {

using kav::core::CRecursiveLock;

bool TryFromOtherThread(CRecursiveLock& lock) {
    bool got = false;
    std::thread([&] {
        got = lock.try_lock();
        if (got) lock.unlock();
    }).join();
    return got;
}

TEST(RecursiveLockTest, HolderTakesAgainOthersRefusedUntilLastRelease) {
    CRecursiveLock lock;
    lock.lock();
    ASSERT_TRUE(lock.try_lock());
    lock.lock();
    EXPECT_FALSE(TryFromOtherThread(lock));
    lock.unlock();
    lock.unlock();
    EXPECT_FALSE(TryFromOtherThread(lock));  // still held once
    lock.unlock();
    EXPECT_TRUE(TryFromOtherThread(lock));
    // Another thread's takes leave no trace of ownership behind.
    ASSERT_TRUE(lock.try_lock());
    lock.unlock();
}

// Threads that each take the lock twice, nested, and update a plain counter in two steps: a lost
// update or a torn pair shows a second holder.
TEST(RecursiveLockTest, ExclusiveUnderContention) {
    CRecursiveLock lock;
    long counter = 0, shadow = 0;
    std::atomic<bool> torn{false};
    constexpr int kThreads = 4, kRounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                std::unique_lock outer(lock, std::defer_lock);
                if ((i + t) % 3 == 0) {
                    while (!outer.try_lock()) std::this_thread::yield();
                } else {
                    outer.lock();
                }
                std::lock_guard inner(lock);
                const long seen = counter;
                counter = seen + 1;
                if (shadow != seen) torn = true;
                shadow = seen + 1;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(torn.load());
    EXPECT_EQ(counter, long{kThreads} * kRounds);
}

// A waiter that went past its spinning into the host's wait is woken by the release. The yields
// only give it the chance to get there; on a correct lock the test passes however they fall.
TEST(RecursiveLockTest, ReleaseWakesAWaiterAsleepOnIt) {
    static CRecursiveLock lock;  // outlives a waiter left asleep should the release not wake it
    for (int round = 0; round < 20; ++round) {
        auto trying = std::make_shared<std::atomic<bool>>(false);
        auto done = std::make_shared<std::atomic<bool>>(false);
        lock.lock();
        std::thread waiter([trying, done] {
            *trying = true;
            lock.lock();
            *done = true;
            lock.unlock();
        });
        while (!*trying) std::this_thread::yield();
        for (int i = 0; i < 2000; ++i) std::this_thread::yield();
        lock.unlock();
        for (long i = 0; i < 2'000'000 && !*done; ++i) std::this_thread::yield();
        if (!*done) {
            waiter.detach();
            FAIL() << "a waiter was not woken by the release, round " << round;
        }
        waiter.join();
    }
}

}  // namespace
