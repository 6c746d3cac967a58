// The machine clock: real wall time, or virtual time that moves only when advanced.
#include "core/clock.h"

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

CClock::CClock(bool isVirtual, LONGLONG virtualStart)
    : m_virtual(isVirtual), m_virtualNow(virtualStart), m_bootReal(SteadyMs()), m_bootVirtual(virtualStart) {}

LONGLONG CClock::Now() const { return m_virtual ? m_virtualNow.load() : RealFileTime(); }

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
    m_virtualNow = fileTime;
    for (WaitBlock* wb : m_timedWaiters) wb->cv->notify_all();
}

size_t CClock::TimedWaiters() const {
    std::lock_guard<std::mutex> g(DispatcherLock());
    return m_timedWaiters.size();
}

bool CClock::WaitForTimedWaiters(size_t count, DWORD realTimeoutMs) const {
    LONGLONG end = SteadyMs() + realTimeoutMs;
    while (TimedWaiters() < count) {
        if (SteadyMs() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void CClock::AddTimedWaiterLocked(WaitBlock* block) { m_timedWaiters.insert(block); }
void CClock::RemoveTimedWaiterLocked(WaitBlock* block) { m_timedWaiters.erase(block); }

}  // namespace kav::core
