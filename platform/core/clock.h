// The machine clock. Real: wall time. Virtual: time stands still until a test advances
// it, and waits, sleeps and timers move with it, so minute- and day-long timers run in
// milliseconds of real time. Either may run a fixed offset ahead of or behind the host, as a
// machine whose clock was set wrong does: the time of day moves, the tick count does not.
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
    explicit CClock(bool isVirtual, LONGLONG virtualStart = 0, LONGLONG offset100ns = 0);

    bool IsVirtual() const { return m_virtual; }
    // How far the time of day runs ahead of the host's (negative: behind), in 100 ns units.
    LONGLONG Offset() const { return m_offset; }
    // UTC, 100 ns units since 1601.
    LONGLONG Now() const;
    // Milliseconds since the machine was created.
    ULONGLONG TickCount64() const;

    // Virtual clock only: moves time forward and wakes every wait, sleep and timer due.
    void Advance(LONGLONG delta100ns);
    void AdvanceMs(ULONGLONG ms) { Advance(static_cast<LONGLONG>(ms) * k100nsPerMs); }
    // Virtual clock only: moves time forward by `delta` in steps of `step`, and after each step
    // gives the machine threads whose timed waits it ended up to `realGraceMs` of real time to
    // wait again (or end): the next step comes once each is blocked in a wait once more. So a loop
    // that sleeps a short while between tries (a lock retried every 500 ms) sees each of its
    // sleeps end, as it would on a real clock, instead of one jump past them all.
    void AdvanceInSteps(LONGLONG delta100ns, LONGLONG step100ns, DWORD realGraceMs);
    // A stepped advance follows the work a step started: a thread the step woke is busy until it
    // waits again, and so is every thread a busy one wakes (an event set, a semaphore released,
    // a request queued to a worker and its reply), so that work handed from thread to thread is
    // done before time moves past the timeouts that guard it. Called with DispatcherLock() held.
    void NoteWakeLocked(DWORD waker, DWORD woken);
    void ForgetThreadLocked(DWORD thread) { m_busy.erase(thread); }
    // The time of day Now() gives from here on, offset included.
    void SetNow(LONGLONG fileTime);

    // Number of threads blocked in a wait with a finite timeout (or on a due timer) on
    // this clock. Tests use it to know a worker has reached its timed wait.
    size_t TimedWaiters() const;
    // Real-time wait (ms) until at least `count` threads are in timed waits. True on success.
    bool WaitForTimedWaiters(size_t count, DWORD realTimeoutMs) const;
    // The same for waits without a time-out (virtual clock only): a worker blocked for its work.
    size_t UntimedWaiters() const;
    bool WaitForUntimedWaiters(size_t count, DWORD realTimeoutMs) const;

    // Called with DispatcherLock() held by the wait machinery.
    void AddTimedWaiterLocked(WaitBlock* block);
    void RemoveTimedWaiterLocked(WaitBlock* block);
    // Virtual clock: waits without a time-out, so that a stepped advance knows a thread it woke
    // is blocked again.
    void AddUntimedWaiterLocked(WaitBlock* block);
    void RemoveUntimedWaiterLocked(WaitBlock* block);

private:
    const bool m_virtual;
    // Fixed for the machine's life: a timed wait measures its deadline in Now(), so a change
    // while one runs would shorten or stretch it.
    const LONGLONG m_offset;
    std::atomic<LONGLONG> m_virtualNow;
    LONGLONG m_bootReal;      // real FILETIME at creation
    LONGLONG m_bootVirtual;   // virtual FILETIME at creation
    std::set<WaitBlock*> m_timedWaiters;    // guarded by DispatcherLock()
    std::set<WaitBlock*> m_untimedWaiters;  // guarded by DispatcherLock(); virtual clock only
    std::set<DWORD> m_busy;                 // guarded by DispatcherLock(); see NoteWakeLocked

    // Drops the busy threads that wait again (DispatcherLock held); true when none is left.
    bool PruneBusyLocked();
};

}  // namespace kav::core
