// The machine clock. Real: wall time. Virtual: time stands still until a test advances
// it, and waits, sleeps and timers move with it, so minute- and day-long timers run in
// milliseconds of real time.
#pragma once

#include <atomic>
#include <set>

#include "core/wintypes.h"

namespace kav::core {

struct WaitBlock;
class CMachine;

// 100 ns units between 1601-01-01 and 1970-01-01.
constexpr LONGLONG kEpochDelta100ns = 116444736000000000LL;
constexpr LONGLONG k100nsPerMs = 10000;
constexpr LONGLONG k100nsPerSecond = 10000000;

class CClock {
public:
    explicit CClock(bool isVirtual, LONGLONG virtualStart = 0);

    bool IsVirtual() const { return m_virtual; }
    // UTC, 100 ns units since 1601.
    LONGLONG Now() const;
    // Milliseconds since the machine was created.
    ULONGLONG TickCount64() const;

    // Virtual clock only: moves time forward and wakes every wait, sleep and timer due.
    void Advance(LONGLONG delta100ns);
    void AdvanceMs(ULONGLONG ms) { Advance(static_cast<LONGLONG>(ms) * k100nsPerMs); }
    void SetNow(LONGLONG fileTime);

    // Number of threads blocked in a wait with a finite timeout (or on a due timer) on
    // this clock. Tests use it to know a worker has reached its timed wait.
    size_t TimedWaiters() const;
    // Real-time wait (ms) until at least `count` threads are in timed waits. True on success.
    bool WaitForTimedWaiters(size_t count, DWORD realTimeoutMs) const;

    // Called with DispatcherLock() held by the wait machinery.
    void AddTimedWaiterLocked(WaitBlock* block);
    void RemoveTimedWaiterLocked(WaitBlock* block);

private:
    const bool m_virtual;
    std::atomic<LONGLONG> m_virtualNow;
    LONGLONG m_bootReal;      // real FILETIME at creation
    LONGLONG m_bootVirtual;   // virtual FILETIME at creation
    std::set<WaitBlock*> m_timedWaiters;  // guarded by DispatcherLock()
};

}  // namespace kav::core
