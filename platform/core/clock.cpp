// The machine clock: real wall time, or virtual time that moves only when advanced.
#include "core/clock.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/internal.h"

namespace kav::core {

LONGLONG RealFileTime() {
    using namespace std::chrono;
    auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    return ns / 100 + kEpochDelta100ns;
}

namespace {
LONGLONG SteadyMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
}  // namespace

CClock::CClock(bool isVirtual, LONGLONG virtualStart, LONGLONG offset100ns)
    : m_virtual(isVirtual),
      m_offset(offset100ns),
      m_virtualNow(virtualStart),
      m_bootReal(SteadyMs()),
      m_bootVirtual(virtualStart) {}

LONGLONG CClock::Now() const { return (m_virtual ? m_virtualNow.load() : RealFileTime()) + m_offset; }

ULONGLONG CClock::TickCount64() const {
    if (m_virtual) return static_cast<ULONGLONG>((m_virtualNow.load() - m_bootVirtual) / k100nsPerMs);
    return static_cast<ULONGLONG>(SteadyMs() - m_bootReal);
}

void CClock::Advance(LONGLONG delta100ns) {
    if (!m_virtual || delta100ns <= 0) return;
    std::lock_guard<std::mutex> g(DispatcherLock());
    m_virtualNow += delta100ns;
    for (WaitBlock* wb : m_timedWaiters) wb->cv->notify_all();
}

void CClock::SetNow(LONGLONG fileTime) {
    if (!m_virtual) return;
    std::lock_guard<std::mutex> g(DispatcherLock());
    m_virtualNow = fileTime - m_offset;
    for (WaitBlock* wb : m_timedWaiters) wb->cv->notify_all();
}

void CClock::AdvanceInSteps(LONGLONG delta100ns, LONGLONG step100ns, DWORD realGraceMs) {
    if (!m_virtual || delta100ns <= 0) return;
    if (step100ns <= 0 || step100ns > delta100ns) step100ns = delta100ns;
    for (LONGLONG done = 0; done < delta100ns;) {
        const LONGLONG move = std::min(step100ns, delta100ns - done);
        {
            std::lock_guard<std::mutex> g(DispatcherLock());
            m_virtualNow += move;
            const LONGLONG now = m_virtualNow.load() + m_offset;
            for (WaitBlock* wb : m_timedWaiters) {
                if (wb->due <= now && wb->thread) m_busy.insert(wb->thread);
                wb->cv->notify_all();
            }
        }
        done += move;
        const LONGLONG end = SteadyMs() + realGraceMs;
        for (;;) {
            {
                std::lock_guard<std::mutex> g(DispatcherLock());
                if (PruneBusyLocked()) break;
                // A thread busy for the whole grace (a long job, a block outside the machine's
                // waits) is left to itself: the clock is not held up by it for ever.
                if (SteadyMs() >= end) {
                    m_busy.clear();
                    break;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

void CClock::NoteWakeLocked(DWORD waker, DWORD woken) {
    if (m_virtual && woken && m_busy.count(waker)) m_busy.insert(woken);
}

bool CClock::PruneBusyLocked() {
    if (m_busy.empty()) return true;
    const LONGLONG now = m_virtualNow.load() + m_offset;
    for (const WaitBlock* wb : m_untimedWaiters)
        if (!wb->woken) m_busy.erase(wb->thread);
    for (const WaitBlock* wb : m_timedWaiters)
        if (!wb->woken && wb->due > now) m_busy.erase(wb->thread);
    return m_busy.empty();
}

size_t CClock::TimedWaiters() const {
    std::lock_guard<std::mutex> g(DispatcherLock());
    return m_timedWaiters.size();
}

size_t CClock::UntimedWaiters() const {
    std::lock_guard<std::mutex> g(DispatcherLock());
    return m_untimedWaiters.size();
}

namespace {
template <typename Count>
bool WaitForCount(const Count& count, size_t wanted, DWORD realTimeoutMs) {
    const LONGLONG end = SteadyMs() + realTimeoutMs;
    while (count() < wanted) {
        if (SteadyMs() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
}  // namespace

bool CClock::WaitForTimedWaiters(size_t count, DWORD realTimeoutMs) const {
    return WaitForCount([this] { return TimedWaiters(); }, count, realTimeoutMs);
}

bool CClock::WaitForUntimedWaiters(size_t count, DWORD realTimeoutMs) const {
    return WaitForCount([this] { return UntimedWaiters(); }, count, realTimeoutMs);
}

void CClock::AddTimedWaiterLocked(WaitBlock* block) { m_timedWaiters.insert(block); }
void CClock::RemoveTimedWaiterLocked(WaitBlock* block) { m_timedWaiters.erase(block); }
void CClock::AddUntimedWaiterLocked(WaitBlock* block) { m_untimedWaiters.insert(block); }
void CClock::RemoveUntimedWaiterLocked(WaitBlock* block) { m_untimedWaiters.erase(block); }

}  // namespace kav::core
