// A lock its holder may take again, for locks every call of an area takes (the registry's: five
// times per key a walk visits). The library's recursive mutex spends about 35 instructions on a
// try and as many on a release, checking its kind, owner and counts; this one about ten, with
// the same atomic operations: one compare-exchange to take it, one exchange to let it go.
// Measured on the dirty hive's load and API walk: 18.77 M instructions to 18.10 M
// (docs/performance.md, 2026-12-18, "the registry lock").
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace kav::core {

// A thread that finds it held by another waits on its word (std::atomic::wait: a short spin,
// then the host's wait), as it may be held across a file's write. Meets BasicLockable and
// Lockable, so std::unique_lock and std::lock_guard take it.
class CRecursiveLock {
public:
    void lock() {
        const std::thread::id self = std::this_thread::get_id();
        if (m_owner.load(std::memory_order_relaxed) == self) {
            ++m_depth;
            return;
        }
        int expected = kFree;
        if (!m_state.compare_exchange_strong(expected, kHeld, std::memory_order_acquire)) WaitFree();
        Own(self);
    }
    bool try_lock() {
        const std::thread::id self = std::this_thread::get_id();
        if (m_owner.load(std::memory_order_relaxed) == self) {
            ++m_depth;
            return true;
        }
        int expected = kFree;
        if (!m_state.compare_exchange_strong(expected, kHeld, std::memory_order_acquire)) return false;
        Own(self);
        return true;
    }
    void unlock() {
        if (--m_depth != 0) return;
        m_owner.store(std::thread::id(), std::memory_order_relaxed);
        if (m_state.exchange(kFree, std::memory_order_release) == kWaited) m_state.notify_one();
    }

private:
    // kWaited: held, and another thread may be waiting, so the release must wake one.
    enum : int { kFree = 0, kHeld = 1, kWaited = 2 };

    void Own(std::thread::id self) {
        // Only the holder writes these; another thread reading m_owner never sees its own id.
        m_owner.store(self, std::memory_order_relaxed);
        m_depth = 1;
    }
    void WaitFree() {
        // Marking the word waited before each wait makes the holder's release wake a waiter; a
        // thread that finds it free this way keeps it marked, which costs at most one spare wake.
        while (m_state.exchange(kWaited, std::memory_order_acquire) != kFree) m_state.wait(kWaited);
    }

    std::atomic<int> m_state{kFree};
    std::atomic<std::thread::id> m_owner{};
    uint32_t m_depth = 0;  // the holder's count of takes; touched only by the holder
};

}  // namespace kav::core
