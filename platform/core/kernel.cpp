// Kernel objects, the wait machinery, handle tables, the machine and the per-thread context.
#include "core/kernel.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/clock.h"
#include "core/core.h"
#include "core/faultplan.h"
#include "core/host.h"
#include "core/internal.h"
#include "core/text.h"

namespace kav::core {

namespace {
// Emulates Windows kernel objects on Linux host threads: waitable objects, per-process handle
// tables, and the machine that holds processes, threads, names and modules. A host thread gets its
// emulated identity through t_thread, and the current process, machine, clock and handle table are
// reached from it. Signal states and waiter lists are guarded by the one DispatcherLock:
// WaitObjects queues a WaitBlock on its objects and sleeps, and a signal changes the state and
// wakes those blocks under the same lock. Handle tables, names, modules and the machine's maps
// have separate locks. CMachine::Create builds a machine in a fixed order, from root folder and
// configuration to clock, fallback paths and system process.
thread_local std::shared_ptr<KThread> t_thread;
// Kept per host thread and not in KThread, so the last error also works on a thread that has no
// emulated identity.
thread_local DWORD t_lastError = 0;
// WaitObjects sleeps on this when the calling thread has no KThread and therefore no m_wake.
thread_local std::condition_variable t_unattachedCv;

// 2026-01-05 08:00:00 UTC: a Monday, so virtual-clock tests start on a known working day.
constexpr LONGLONG kVirtualEpoch = 134121888000000000LL;

}  // namespace

// One lock for all machines in the host process. Having a single one lets a wait for several
// objects test and take them in one step. It is not recursive: functions whose names end in Locked
// run with it held and must not take it again.
std::mutex& DispatcherLock() {
    static std::mutex lock;
    return lock;
}

// ---- object security ---------------------------------------------------------------------

namespace {
// Null until a provider is set. Without one, new objects get an empty descriptor and access checks
// grant what was asked for.
std::atomic<IObjectSecurity*> g_objectSecurity{nullptr};
}  // namespace

// Fails with ERROR_INVALID_HANDLE, leaving the output untouched, until SetOwnDescriptor has run
// for this object. The caller gets a copy, so a later replacement does not change it.
DWORD KObject::QuerySecurity(std::vector<BYTE>& descriptor) {
    std::lock_guard<std::mutex> g(m_securityLock);
    if (!m_secured) return ERROR_INVALID_HANDLE;
    descriptor = m_descriptor;
    return ERROR_SUCCESS;
}

DWORD KObject::ReplaceSecurity(const std::vector<BYTE>& descriptor) {
    std::lock_guard<std::mutex> g(m_securityLock);
    if (!m_secured) return ERROR_INVALID_HANDLE;
    m_descriptor = descriptor;
    return ERROR_SUCCESS;
}

// Sets m_secured even when the descriptor is empty, so from here on QuerySecurity and
// ReplaceSecurity succeed.
void KObject::SetOwnDescriptor(std::vector<BYTE> descriptor) {
    std::lock_guard<std::mutex> g(m_securityLock);
    m_descriptor = std::move(descriptor);
    m_secured = true;
}

// Stores the bare pointer without taking ownership, so the provider must outlive the calls that
// load it.
void SetObjectSecurityProvider(IObjectSecurity* provider) { g_objectSecurity.store(provider); }

// When the provider refuses, its error is returned before the object is touched, so the object
// stays without a descriptor of its own.
DWORD AssignObjectDescriptor(KObject& object, const void* creatorSd) {
    std::vector<BYTE> sd;
    if (IObjectSecurity* p = g_objectSecurity.load())
        if (DWORD rc = p->AssignDescriptor(object.Type(), creatorSd, sd)) return rc;
    object.SetOwnDescriptor(std::move(sd));
    return ERROR_SUCCESS;
}

DWORD CheckDescriptorAccess(ObjectType type, const std::vector<BYTE>& sd, ACCESS_MASK desired,
                            ACCESS_MASK* granted) {
    IObjectSecurity* p = g_objectSecurity.load();
    if (!p) {
        *granted = desired;
        return ERROR_SUCCESS;
    }
    return p->CheckAccess(type, sd, desired, granted);
}

// Without a provider the mask comes back unchanged, generic bits included.
ACCESS_MASK MapObjectAccess(ObjectType type, ACCESS_MASK access) {
    IObjectSecurity* p = g_objectSecurity.load();
    return p ? p->MapGenericAccess(type, access) : access;
}

// The granted mask is mapped first, so a generic right on the handle covers the specific ones it
// stands for. Every bit of `right` must then be there: a mapped mask of 0x3 allows 0x1 but not
// 0x5.
bool HandleAllows(ObjectType type, ACCESS_MASK granted, ACCESS_MASK right) {
    IObjectSecurity* p = g_objectSecurity.load();
    return !p || (p->MapGenericAccess(type, granted) & right) == right;
}

// Works on a copy of the descriptor, so the object's security lock is free again before the
// provider is called.
DWORD CheckObjectAccess(KObject& object, ACCESS_MASK desired, ACCESS_MASK* granted) {
    std::vector<BYTE> sd;
    // An object that keeps no descriptor of its own is not checked here.
    if (object.QuerySecurity(sd) != ERROR_SUCCESS) sd.clear();
    return CheckDescriptorAccess(object.Type(), sd, desired, granted);
}

// ---- helpers -----------------------------------------------------------------------------

std::u16string Utf8To16(const std::string& s) { return kav::Utf8ToUtf16(s); }
std::string Utf16To8(const std::u16string& s) { return kav::Utf16ToUtf8(s); }

// Counts UTF-16 units, not characters. The string must be non-null and end in a zero unit.
size_t WideLength(const WCHAR* s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

static char16_t UpperChar(char16_t c) { return kav::ToUpperW(c); }

std::u16string UpperCase(const std::u16string& s) {
    std::u16string out(s);
    for (auto& c : out) c = UpperChar(c);
    return out;
}

// Comparing sizes first is valid because upper-casing here maps one unit to one unit and cannot
// change a length.
bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (UpperChar(a[i]) != UpperChar(b[i])) return false;
    return true;
}

// The result comes from LocalAlloc and belongs to the caller. One unit is added for the
// terminator, so "abc" takes 8 bytes.
LPWSTR LocalString(std::u16string_view s) {
    auto* p = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, (s.size() + 1) * sizeof(WCHAR)));
    if (!p) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::memcpy(p, s.data(), s.size() * sizeof(WCHAR));
    p[s.size()] = 0;
    return p;
}

// The return value has two meanings. On a fit it is the length without the terminator, otherwise
// the size needed with it, and nothing is written. For a 3-unit string, a size of 4 returns 3 and
// a size of 3 returns 4.
DWORD CopyOut(const std::u16string& s, WCHAR* buffer, DWORD size, bool* fits) {
    if (buffer && size > s.size()) {
        std::copy(s.begin(), s.end(), buffer);
        buffer[s.size()] = 0;
        *fits = true;
        return static_cast<DWORD>(s.size());
    }
    *fits = false;
    return static_cast<DWORD>(s.size() + 1);
}

// ---- context -----------------------------------------------------------------------------

KThread* CurrentThread() { return t_thread.get(); }
std::shared_ptr<KThread> CurrentThreadRef() { return t_thread; }
KProcess* CurrentProcess() { return t_thread ? t_thread->m_process.get() : nullptr; }
CMachine* CurrentMachine() { return t_thread ? &t_thread->m_process->Machine() : nullptr; }

// Gives the calling host thread a new emulated thread in `process` while the scope lives. The
// earlier identity is kept and put back at the end, so scopes may nest but must end in reverse
// order on the same host thread.
CThreadScope::CThreadScope(std::shared_ptr<KProcess> process) {
    m_previous = t_thread;
    m_thread = std::make_shared<KThread>(std::move(process));
    m_thread->Machine().RegisterThread(m_thread);
    t_thread = m_thread;
}

// Ends the emulated thread as a real exit would, with code 0: mutexes it still owns become
// abandoned and free, and waiters on the thread object are woken.
CThreadScope::~CThreadScope() {
    {
        std::lock_guard<std::mutex> g(DispatcherLock());
        for (KMutex* m : m_thread->m_ownedMutexes) {
            m->m_owner = nullptr;
            m->m_recursion = 0;
            m->m_abandoned = true;
            m->WakeWaitersLocked();
        }
        m_thread->m_ownedMutexes.clear();
        m_thread->m_exitCode = 0;
        m_thread->m_exited = true;
        m_thread->WakeWaitersLocked();
    }
    // Must come after the block above has released DispatcherLock, because UnregisterThread takes
    // that lock itself.
    m_thread->Machine().UnregisterThread(m_thread->Id());
    t_thread = m_previous;
}

// Carries a thread from start to end: it adopts the identity, waits out a suspended start, runs
// the body, ends the process if this thread is the one that does, leaves the machine, and only
// then signals.
void RunThreadBody(const std::shared_ptr<KThread>& thread, const std::function<DWORD()>& body) {
    t_thread = thread;
    {
        // A thread created suspended sleeps here until its count drops to 0. It is marked started
        // beforehand, so RunningProgramThreads counts it even while suspended.
        std::unique_lock<std::mutex> lk(DispatcherLock());
        thread->m_started = true;
        thread->m_wake.wait(lk, [&] { return thread->m_suspendCount == 0; });
    }
    DWORD code = 0;
    // The unwind exception brings the exit code up from any depth, running destructors on the way.
    // No other exception type is caught here.
    try {
        code = body();
    } catch (const ThreadExitUnwind& e) {
        code = e.code;
    }
    KProcess& process = *thread->m_process;
    // The process's handles close while this thread is still its own: the close hooks run in it.
    const bool ends = thread->m_endsProcess && BeginProcessEnd(process, code);
    if (ends) CloseProcessHandles(process);
    // Leave the machine before signaling: a waiter may tear the machine down at once.
    thread->Machine().UnregisterThread(thread->Id());
    // Depends on m_endsProcess alone, not on `ends`: the process leaves the machine's list even
    // when another end had already claimed the exit code.
    if (thread->m_endsProcess) process.Machine().RemoveProcess(process.Id());
    {
        // Process exit, abandoned mutexes and thread exit are published under one hold of the
        // lock, so a waiter cannot see the process ended by this thread while the thread still
        // seems to run.
        std::lock_guard<std::mutex> g(DispatcherLock());
        if (ends) {
            process.m_exited = true;
            process.WakeWaitersLocked();
        }
        for (KMutex* m : thread->m_ownedMutexes) {
            m->m_owner = nullptr;
            m->m_recursion = 0;
            m->m_abandoned = true;
            m->WakeWaitersLocked();
        }
        thread->m_ownedMutexes.clear();
        thread->m_exitCode = code;
        thread->m_exited = true;
        thread->WakeWaitersLocked();
    }
    // Comes last because the wakes above still read CurrentThread to tell the clock who gave the
    // signal.
    t_thread.reset();
}

// Registers the thread before its host thread exists, so FindThread can find it as soon as this
// returns. The host thread is detached and cannot be joined; its end is seen by waiting on the
// returned object.
std::shared_ptr<KThread> StartSystemThread(std::shared_ptr<KProcess> process, std::function<DWORD()> body,
                                           bool endsProcess) {
    auto thread = std::make_shared<KThread>(std::move(process));
    // Set before the host thread starts, since RunThreadBody reads it without a lock.
    thread->m_endsProcess = endsProcess;
    thread->Machine().RegisterThread(thread);
    // The host thread keeps its machine alive until it has left it: shutdown waits only for
    // threads of running processes, and a thread of an ended process still unregisters itself.
    std::thread([thread, machine = thread->Machine().weak_from_this().lock(), body = std::move(body)] {
        RunThreadBody(thread, body);
    }).detach();
    return thread;
}

// ---- objects -----------------------------------------------------------------------------

void WakeWaitBlockLocked(WaitBlock* wb) {
    wb->woken = true;
    // The clock is told of a wake only when both threads run on the same machine clock. A signal
    // from a thread outside the machine skips the note but still wakes the waiter.
    const KThread* self = CurrentThread();
    if (self && wb->clock && wb->clock == &self->Machine().Clock())
        wb->clock->NoteWakeLocked(self->Id(), wb->thread);
    wb->cv->notify_all();
}

// Wakes all waiters and lets each test again in WaitObjects. For an object that one wait uses up,
// the first to get the lock takes it and the others go back to sleep.
void KWaitable::WakeWaitersLocked() {
    for (WaitBlock* wb : m_waiters) WakeWaitBlockLocked(wb);
}

// The wait that succeeds uses up an auto-reset event. A manual-reset one stays set until Reset or
// Pulse clears it.
DWORD KEvent::AcquireLocked(KThread*) {
    if (!m_manualReset) m_signaled = false;
    return WAIT_OBJECT_0;
}

void KEvent::Set() {
    std::lock_guard<std::mutex> g(DispatcherLock());
    m_signaled = true;
    WakeWaitersLocked();
}

void KEvent::Reset() {
    std::lock_guard<std::mutex> g(DispatcherLock());
    m_signaled = false;
}

void KEvent::Pulse() {
    // Hands the signal straight to the threads waiting now (one for auto-reset), then
    // leaves the event non-signaled, as PulseEvent does.
    std::lock_guard<std::mutex> g(DispatcherLock());
    for (WaitBlock* wb : m_waiters) {
        // Passes over a waiter that already holds a pulse but has not run yet, so two quick pulses
        // of an auto-reset event release two different waiters.
        if (wb->satisfied >= 0) continue;
        // Records the position of this event in the waiter's list, which becomes its wait result:
        // a pulse of objects[1] returns WAIT_OBJECT_0 + 1. If the event is listed twice, the lower
        // index counts.
        for (size_t i = 0; i < wb->objects.size(); ++i)
            if (wb->objects[i] == this) {
                wb->satisfied = static_cast<int>(i);
                break;
            }
        WakeWaitBlockLocked(wb);
        if (!m_manualReset) break;
    }
    // With nobody waiting the pulse leaves no trace, and a thread that begins to wait afterwards
    // does not see it.
    m_signaled = false;
}

bool KEvent::IsSet() const {
    std::lock_guard<std::mutex> g(DispatcherLock());
    return m_signaled;
}

// An owned mutex still looks signaled to its owner, which lets the owner take it again without
// blocking itself.
bool KMutex::IsSignaledLocked(const KThread* waiter) const { return m_owner == nullptr || m_owner == waiter; }

// A repeated take by the owner only raises the count. The mutex enters m_ownedMutexes on the first
// take alone, so thread exit finds it there once.
DWORD KMutex::AcquireLocked(KThread* waiter) {
    if (m_owner == waiter && waiter) {
        ++m_recursion;
        return WAIT_OBJECT_0;
    }
    m_owner = waiter;
    m_recursion = 1;
    if (waiter) waiter->m_ownedMutexes.push_back(this);
    // Abandonment is reported to one taker and then cleared. That taker owns the mutex all the
    // same, as the owner was set above.
    if (m_abandoned) {
        m_abandoned = false;
        return WAIT_ABANDONED;
    }
    return WAIT_OBJECT_0;
}

// Expiry is worked out from the clock when asked: an armed timer past its due time counts as
// signaled though nothing has set m_signaled yet.
bool KTimer::IsSignaledLocked(const KThread*) const {
    if (m_signaled) return true;
    return m_armed && m_clockMachine && m_clockMachine->Clock().Now() >= m_due;
}

// Turns an expiry that IsSignaledLocked only computed into stored state: the timer is moved on or
// disarmed, and the signal is kept or used up according to its reset mode.
DWORD KTimer::AcquireLocked(KThread*) {
    if (m_armed && m_clockMachine) {
        LONGLONG now = m_clockMachine->Clock().Now();
        if (now >= m_due) {
            // Skips missed periods in one go, so they give a single signal. With due 100, period
            // 50 and now 230, the due time moves through 150 and 200 to 250.
            if (m_period > 0) {
                while (m_due <= now) m_due += m_period;
            } else {
                m_armed = false;
            }
            // The due time has just moved on or the timer is disarmed, so a manual-reset timer
            // needs this flag to stay signaled.
            if (m_manualReset) m_signaled = true;
        }
    }
    if (!m_manualReset) m_signaled = false;
    return WAIT_OBJECT_0;
}

KThread::KThread(std::shared_ptr<KProcess> process) : KWaitable(ObjectType::Thread), m_process(std::move(process)) {
    // Threads and processes draw ids from the same counter of the machine, so a thread id does not
    // equal the id of a process made through CreateProcessObject.
    m_id = m_process->Machine().AllocateId();
}

// Messages still queued when the thread ends are never read; they go with it.
KThread::~KThread() {
    for (tagMSG* m : m_messages) delete m;
}

CMachine& KThread::Machine() const { return m_process->Machine(); }

KProcess::KProcess(CMachine& machine, DWORD pid) : KWaitable(ObjectType::Process), m_machine(machine), m_id(pid) {}
KProcess::~KProcess() = default;

// ---- waits ---------------------------------------------------------------------------------

DWORD WaitObjects(const std::vector<std::shared_ptr<KWaitable>>& objects, bool waitAll, DWORD timeoutMs) {
    KThread* self = CurrentThread();
    CMachine* machine = CurrentMachine();
    CClock* clock = machine ? &machine->Clock() : nullptr;
    // A thread outside any machine has no emulated clock and measures its timeout in real time.
    auto now = [&] { return clock ? clock->Now() : RealFileTime(); };

    std::unique_lock<std::mutex> lk(DispatcherLock());
    const LONGLONG start = now();
    // Times are in 100 ns units, so a timeout of 50 ms puts the deadline 500,000 units after the
    // start. INFINITE becomes INT64_MAX, which also marks "no time limit" further down.
    const LONGLONG deadline =
        timeoutMs == INFINITE ? INT64_MAX : start + static_cast<LONGLONG>(timeoutMs) * k100nsPerMs;
    // Lives on this stack frame while objects and clock hold pointers to it. Each return below
    // happens before the block is queued or after it has been taken off every list; a new return
    // must keep to that.
    WaitBlock wb;
    wb.cv = self ? &self->m_wake : &t_unattachedCv;
    for (const auto& o : objects) wb.objects.push_back(o.get());

    // Each round tests the objects, then the time, then queues and sleeps. The lock is held from
    // the test until the condition variable releases it, so a signal given in between cannot be
    // lost.
    for (;;) {
        // Looks at a handed-over pulse first, because the event itself is already non-signaled and
        // the tests below would miss it.
        if (wb.satisfied >= 0) return WAIT_OBJECT_0 + wb.satisfied;
        if (!waitAll) {
            // The lowest signaled index wins and only that object is acquired. An abandoned mutex
            // at index 2 returns WAIT_ABANDONED_0 + 2.
            for (size_t i = 0; i < objects.size(); ++i) {
                if (objects[i]->IsSignaledLocked(self)) {
                    DWORD r = objects[i]->AcquireLocked(self);
                    return (r == WAIT_ABANDONED ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + static_cast<DWORD>(i);
                }
            }
        } else {
            // Nothing is taken until all objects are signaled at once, so a wait for all does not
            // hold some of them while it sleeps for the rest.
            bool all = std::all_of(objects.begin(), objects.end(),
                                   [&](const auto& o) { return o->IsSignaledLocked(self); });
            if (all) {
                // Every object is acquired even after an abandoned mutex turns up; the result
                // names the first such mutex.
                DWORD result = WAIT_OBJECT_0;
                for (size_t i = 0; i < objects.size(); ++i)
                    if (objects[i]->AcquireLocked(self) == WAIT_ABANDONED && result == WAIT_OBJECT_0)
                        result = WAIT_ABANDONED_0 + static_cast<DWORD>(i);
                return result;
            }
        }
        // Checked after the objects, so a timeout of 0 still takes an object that is signaled now
        // and fails only when none is ready.
        LONGLONG t = now();
        if (t >= deadline) return WAIT_TIMEOUT;

        // Sleeps until the deadline or the earliest due time among the objects, whichever comes
        // first. A due time of 0 or less means the object has none.
        LONGLONG wake = deadline;
        for (const auto& o : objects) {
            LONGLONG due = o->DueTimeLocked();
            if (due > 0 && due < wake) wake = due;
        }
        for (const auto& o : objects) o->m_waiters.push_back(&wb);
        bool timed = wake != INT64_MAX && clock;
        wb.due = wake;
        wb.thread = self ? self->Id() : 0;
        wb.clock = clock;
        wb.woken = false;
        if (timed) clock->AddTimedWaiterLocked(&wb);
        const bool untimed = !timed && clock && clock->IsVirtual();
        if (untimed) clock->AddUntimedWaiterLocked(&wb);
        // On a virtual clock the host sleep has no time limit, even for a timed wait: waking at
        // wb.due is left to the clock, which knows the block from the registration above.
        if (clock && clock->IsVirtual()) {
            wb.cv->wait(lk);
        } else if (wake == INT64_MAX) {
            wb.cv->wait(lk);
        } else {
            // Rounded up to whole milliseconds, since rounding down would wake too early and go
            // round again: 15,001 units give 2 ms. The minimum of 1 covers a due time that has
            // already passed.
            LONGLONG ms = (wake - t + k100nsPerMs - 1) / k100nsPerMs;
            wb.cv->wait_for(lk, std::chrono::milliseconds(std::max<LONGLONG>(ms, 1)));
        }
        if (timed) clock->RemoveTimedWaiterLocked(&wb);
        if (untimed) clock->RemoveUntimedWaiterLocked(&wb);
        for (const auto& o : objects) {
            // Taken off every list before the next test. If an object was passed twice, its list
            // holds the block twice, and this removes both.
            auto& w = o->m_waiters;
            w.erase(std::remove(w.begin(), w.end(), &wb), w.end());
        }
    }
}

// ---- handle tables -------------------------------------------------------------------------

namespace {
// Tells the core that the thread spins, so the other hardware thread of the core gets its share.
inline void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}
}  // namespace

// Only watches the flag and does not take the lock, so the caller must still try for it and may
// lose to another thread.
void CSpinLock::WaitFree() const {
    // A holder preempted on a loaded machine would keep spinners busy for its whole time slice.
    for (int spins = 0; m_held.load(std::memory_order_relaxed); ++spins) {
        // Up to 64 rounds stay on the processor for short holds; after that each round gives up
        // the time slice.
        if (spins < 64)
            SpinPause();
        else
            std::this_thread::yield();
    }
}

// Reuses the slot freed last before growing the table, so a closed handle's value may soon name
// another object.
HANDLE CHandleTable::Insert(std::shared_ptr<KObject> object, DWORD access, bool inherit) {
    std::lock_guard<CSpinLock> g(m_lock);
    // A thread of an ended process may still run (host threads cannot be stopped); a handle it
    // made would hold its object for good.
    if (m_closed) return nullptr;
    size_t index;
    if (!m_free.empty()) {
        index = m_free.back();
        m_free.pop_back();
    } else {
        index = m_entries.size();
        m_entries.emplace_back();
    }
    // Counts the handles that refer to the object. Remove and Close give the object back without
    // lowering this number.
    object->m_handleCount++;
    m_entries[index] = Entry{std::move(object), access, inherit};
    // Handle values are multiples of 4 starting at 4: slot 0 gives 4 and slot 1 gives 8. Adding
    // one keeps the first slot from looking like a null handle.
    return reinterpret_cast<HANDLE>((index + 1) * 4);
}

// Turns the value back into a slot: 8 / 4 - 1 is slot 1. Zero is refused first, as it would wrap
// around in the subtraction. The returned reference keeps the object alive even if the handle is
// closed meanwhile.
std::shared_ptr<KObject> CHandleTable::Lookup(HANDLE handle, DWORD* access) const {
    auto v = reinterpret_cast<uintptr_t>(handle);
    if (v == 0 || (v & 3) != 0) return nullptr;
    size_t index = v / 4 - 1;
    std::lock_guard<CSpinLock> g(m_lock);
    if (index >= m_entries.size() || !m_entries[index].object) return nullptr;
    if (access) *access = m_entries[index].access;
    return m_entries[index].object;
}

// Moves the reference out to the caller, so the object's destructor cannot run while the spin lock
// is held.
std::shared_ptr<KObject> CHandleTable::Remove(HANDLE handle) {
    auto v = reinterpret_cast<uintptr_t>(handle);
    if (v == 0 || (v & 3) != 0) return nullptr;
    size_t index = v / 4 - 1;
    std::lock_guard<CSpinLock> g(m_lock);
    if (index >= m_entries.size() || !m_entries[index].object) return nullptr;
    auto obj = std::move(m_entries[index].object);
    m_entries[index] = Entry{};
    m_free.push_back(index);
    return obj;
}

// Type test and removal share one hold of the lock. Done as separate calls, another thread could
// close the handle and have its value reused between them.
std::shared_ptr<KObject> CHandleTable::Remove(HANDLE handle, ObjectType type) {
    auto v = reinterpret_cast<uintptr_t>(handle);
    if (v == 0 || (v & 3) != 0) return nullptr;
    size_t index = v / 4 - 1;
    std::lock_guard<CSpinLock> g(m_lock);
    if (index >= m_entries.size() || !m_entries[index].object || m_entries[index].object->Type() != type)
        return nullptr;
    auto obj = std::move(m_entries[index].object);
    m_entries[index] = Entry{};
    m_free.push_back(index);
    return obj;
}

std::vector<HANDLE> CHandleTable::Handles() const {
    std::lock_guard<CSpinLock> g(m_lock);
    std::vector<HANDLE> out;
    for (size_t i = 0; i < m_entries.size(); ++i)
        if (m_entries[i].object) out.push_back(reinterpret_cast<HANDLE>((i + 1) * 4));
    return out;
}

// Each empty slot is on the free list, so 5 slots with 2 free mean 3 open handles.
size_t CHandleTable::Count() const {
    std::lock_guard<CSpinLock> g(m_lock);
    return m_entries.size() - m_free.size();
}

// Takes the whole table out under the lock and builds the result after releasing it. From then on
// Insert refuses and lookups find nothing, while the objects keep their old handle values beside
// them. A second call returns an empty list.
std::vector<std::pair<HANDLE, std::shared_ptr<KObject>>> CHandleTable::Close() {
    std::vector<Entry> entries;
    {
        std::lock_guard<CSpinLock> g(m_lock);
        m_closed = true;
        entries.swap(m_entries);
        m_free.clear();
    }
    std::vector<std::pair<HANDLE, std::shared_ptr<KObject>>> out;
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].object)
            out.emplace_back(reinterpret_cast<HANDLE>((i + 1) * 4), std::move(entries[i].object));
    return out;
}

HANDLE InsertHandle(std::shared_ptr<KObject> object, DWORD access, bool inherit) {
    KProcess* p = CurrentProcess();
    if (!p) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return nullptr;
    }
    HANDLE h = p->m_handles.Insert(std::move(object), access, inherit);
    if (!h) SetLastError(ERROR_ACCESS_DENIED);  // the process is ending, as STATUS_PROCESS_IS_TERMINATING
    return h;
}

std::shared_ptr<KObject> ReferenceAnyHandle(HANDLE handle, DWORD* access) {
    KThread* t = CurrentThread();
    if (!t) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // The two pseudo handles are not in the table. They stand for whichever thread asks and carry
    // full access.
    if (handle == GetCurrentProcess()) {
        if (access) *access = PROCESS_ALL_ACCESS;
        return t->m_process;
    }
    if (handle == GetCurrentThread()) {
        if (access) *access = THREAD_ALL_ACCESS;
        return t_thread;
    }
    auto obj = t->m_process->m_handles.Lookup(handle, access);
    if (!obj) SetLastError(ERROR_INVALID_HANDLE);
    return obj;
}

// `access` may already be filled in when the type does not match and null is returned, so callers
// must test the result first.
std::shared_ptr<KObject> ReferenceHandle(HANDLE handle, ObjectType type, DWORD* access) {
    auto obj = ReferenceAnyHandle(handle, access);
    if (obj && obj->Type() != type) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return obj;
}

// Falls back in the same way as the clock inside WaitObjects, so both give times on one scale for
// a given thread.
LONGLONG NowFileTime() {
    CMachine* m = CurrentMachine();
    return m ? m->Clock().Now() : RealFileTime();
}

ULONGLONG NowTickCount64() {
    CMachine* m = CurrentMachine();
    if (m) return m->Clock().TickCount64();
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// ---- machine ---------------------------------------------------------------------------------

namespace {
// Resolves plain drive paths until another resolver takes its place: "c:\a\b" becomes drives/C/a/b
// under the root. The drive letter is upper-cased to match the folder Create makes; the rest keeps
// its case.
class CFallbackPaths : public IPathResolver {
public:
    explicit CFallbackPaths(std::filesystem::path root) : m_root(std::move(root)) {}
    // No access check can be made before the files area boots: nothing is handed out checked.
    bool ToHostPathChecked(const std::u16string&, ACCESS_MASK, std::string&, DWORD* error) override {
        *error = ERROR_NOT_READY;
        return false;
    }
    bool ToHostPath(const std::u16string& w, std::string& host, DWORD* error) override {
        // Accepts only paths with a colon in second place, so network and relative paths end here.
        if (w.size() < 2 || w[1] != u':') {
            *error = ERROR_PATH_NOT_FOUND;
            return false;
        }
        std::u16string rest = w.substr(2);
        for (auto& c : rest)
            if (c == u'\\') c = u'/';
        // Before the files area boots there is no resolver to apply "..": refuse it outright.
        if ((u"/" + rest + u"/").find(u"/../") != std::u16string::npos) {
            *error = ERROR_PATH_NOT_FOUND;
            return false;
        }
        host = (m_root / "drives" / std::string(1, static_cast<char>(UpperChar(w[0])))).string() + Utf16To8(rest);
        return true;
    }

private:
    std::filesystem::path m_root;
};
}  // namespace

CMachine::CMachine(std::filesystem::path root) : m_root(std::move(root)), m_host(&DefaultHost()) {}

// Swaps the host that later calls go through. A null plan brings the default host back.
void CMachine::InstallFaults(std::shared_ptr<CFaultPlan> plan) {
    std::lock_guard<std::mutex> g(m_faultLock);
    m_faults = plan;
    if (!plan) {
        m_host.store(&DefaultHost(), std::memory_order_release);
        return;
    }
    // The resolver reads m_paths when it is called, so it follows whichever path resolver is
    // installed then.
    plan->ResolvePaths([this](const std::u16string& w, std::string& host) {
        DWORD error = 0;
        return m_paths && m_paths->ToHostPath(w, host, &error);
    });
    // Earlier faulting hosts stay in this list when replaced, because another thread may still be
    // using the pointer it read from m_host.
    m_faultHosts.push_back(MakeFaultingHost(DefaultHost(), std::move(plan)));
    m_host.store(m_faultHosts.back().get(), std::memory_order_release);
}

std::shared_ptr<CFaultPlan> CMachine::Faults() {
    std::lock_guard<std::mutex> g(m_faultLock);
    return m_faults;
}

CMachine::~CMachine() {
    // Components go first, while the processes they may refer to are still in the machine's table.
    ClearComponents();
    std::lock_guard<std::mutex> g(m_lock);
    m_processes.clear();
}

namespace {

// Host path names a Linux file system takes: no name longer than 255 bytes.
constexpr size_t kMaxHostNameBytes = 255;
// machine.ini is a few kilobytes; the configuration reader refuses far larger files anyway.
constexpr size_t kMaxKeptConfigBytes = 16u << 20;

// Why a root folder cannot be made or used; ERROR_SUCCESS when it can.
DWORD CheckRootPath(IHost& host, const std::filesystem::path& root) {
    // Measures bytes, not characters: a name of 128 letters that take two bytes each in UTF-8 is
    // 256 bytes long and is refused.
    for (const auto& part : root)
        if (part.native().size() > kMaxHostNameBytes) {
            ReportRootProblem("the machine root " + root.string() + " has a name longer than " +
                              std::to_string(kMaxHostNameBytes) + " bytes: " + part.string().substr(0, 40) + "...");
            return ERROR_FILENAME_EXCED_RANGE;
        }
    HostStat st;
    // A root that does not exist passes, as Create makes it next. Only something present that is
    // not a folder is an error.
    if (host.Stat(root.string(), true, st) == 0 && st.type != 'd') {
        ReportRootProblem("the machine root " + root.string() + " is a file, not a folder");
        return ERROR_DIRECTORY;
    }
    return ERROR_SUCCESS;
}

DWORD MapMakeRootError(int e) {
    return e == ENOTDIR ? ERROR_DIRECTORY
           : e == ENAMETOOLONG ? ERROR_FILENAME_EXCED_RANGE
           : e == EACCES || e == EPERM || e == EROFS ? ERROR_ACCESS_DENIED
           : e == ENOSPC ? ERROR_DISK_FULL : ERROR_PATH_NOT_FOUND;
}

// The root's configuration: defaults written for a new machine; a file that is there but cannot
// configure one is refused (its domain, version or clock would be silently lost), and the
// copy of the last one that booted is kept for the operator to restore.
DWORD LoadRootConfig(IHost& host, const std::filesystem::path& file, CMachineConfig& config) {
    HostStat st;
    // Noted before loading, because defaults may be written only when there was no file; an
    // existing one must never be overwritten by them.
    bool existed = host.Stat(file.string(), true, st) == 0;
    DWORD rc = config.Load(file);
    if (rc != ERROR_SUCCESS) {
        ReportRootProblem("cannot read " + file.string() + ": error " + std::to_string(rc));
        return rc;
    }
    if (!existed) {
        config.Set("machine", "ComputerName", "PC1");
        config.Set("machine", "OsMajor", "10");
        config.Set("machine", "OsMinor", "0");
        config.Set("machine", "OsBuild", "19045");
        config.Set("machine", "ProductType", "1");
        config.Set("machine", "Clock", "real");
        return config.Save(file);
    }
    std::string problem = config.Problem();
    if (problem.empty()) {
        // The file as the administrator wrote it, comments and all.
        std::string text;
        // Reached only after the configuration proved usable, so a damaged file cannot replace the
        // kept copy. If the read fails, the copy is skipped and the boot goes on.
        if (ReadWholeFile(host, file.string(), text, kMaxKeptConfigBytes) == 0)
            KeepLastGoodCopy(host, file.string(), text);
        return ERROR_SUCCESS;
    }
    std::string copy = LastGoodCopyOf(file.string());
    ReportRootProblem(file.string() + " is damaged: " + problem + "; correct it" +
                      (host.Stat(copy, true, st) == 0 ? ", or restore the copy of the last one that booted: cp '" +
                                                            copy + "' '" + file.string() + "'"
                                                      : ""));
    return ERROR_INVALID_DATA;
}

// A second after the time the last run left (VirtualClockFile), so this boot's first stamp is
// later than any of that run's; 0 without one. A damaged file is reported and not used: the
// clock then starts where its configuration says, as it did before the file existed.
LONGLONG ResumedVirtualStart(IHost& host, const std::filesystem::path& root) {
    const std::string file = VirtualClockFile(root).string();
    std::string text;
    // A file that cannot be read, or exceeds the read limit, gives 0, which loses against the
    // configured start in Create.
    if (ReadWholeFile(host, file, text, 64) != 0) return 0;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    long long saved = 0;
    // The upper limit leaves room for the second added below, so the sum cannot overflow.
    if (!ParseConfigNumber(text, false, saved) || saved > LLONG_MAX - k100nsPerSecond) {
        ReportRootProblem(file + " is damaged ('" + text.substr(0, 32) +
                          "' is not a time); the clock starts where machine.ini says");
        return 0;
    }
    return saved + k100nsPerSecond;
}

}  // namespace

// Saves the time without the configured offset, since Create hands the offset to the clock
// separately and would otherwise add it again on every boot. A real clock has nothing to save and
// returns 0.
int CMachine::SaveVirtualClock() {
    if (!m_clock || !m_clock->IsVirtual()) return 0;
    return ReplaceFileDurably(Host(), VirtualClockFile(m_root).string(),
                              std::to_string(m_clock->Now() - m_clock->Offset()) + "\n");
}

void ReportRootProblem(const std::string& text) { std::fprintf(stderr, "machine: %s\n", text.c_str()); }

// Returns null on failure with the reason in `error`. Folder and configuration come first, because
// the clock, the paths and the system process all depend on them.
std::shared_ptr<CMachine> CMachine::Create(const std::filesystem::path& root, DWORD* error) {
    auto fail = [error](DWORD rc) {
        if (error) *error = rc;
        return nullptr;
    };
    // No machine yet: the root is made through the process-wide host.
    if (DWORD rc = CheckRootPath(DefaultHost(), root)) return fail(rc);
    if (int e = MakeDirs(DefaultHost(), (root / "drives" / "C").string())) return fail(MapMakeRootError(e));
    // The root holds users' data and the machine's secrets: one host account's alone, also when it
    // was made before the host created everything private.
    RestrictToOwner(DefaultHost(), root.string());
    // The root is made absolute, so a later change of the host's working directory does not move
    // the machine.
    std::shared_ptr<CMachine> m(new CMachine(std::filesystem::absolute(root)));
    if (DWORD rc = LoadRootConfig(m->Host(), m->m_root / "machine.ini", m->m_config)) return fail(rc);
    HostStat st;
    m->m_firstBootComplete = m->Host().Stat(FirstBootMarker(m->m_root).string(), true, st) == 0;
    LONGLONG start = kVirtualEpoch;
    long long vs = 0;
    if (ParseConfigNumber(m->m_config.Get("machine", "VirtualStart"), false, vs)) start = vs;
    // Takes the later of the configured start and the resumed time, so a restart does not set the
    // virtual clock back behind the time the last run saved.
    if (m->m_config.VirtualClock()) start = std::max(start, ResumedVirtualStart(m->Host(), m->m_root));
    // The offset is configured in minutes and passed in 100 ns units: 90 minutes become
    // 54,000,000,000.
    m->m_clock = std::make_unique<CClock>(m->m_config.VirtualClock(), start,
                                          m->m_config.ClockOffsetMinutes() * 60 * k100nsPerSecond);
    m->m_paths = std::make_shared<CFallbackPaths>(m->m_root);
    // The system process has the fixed id 4, as on Windows, and does not draw one from AllocateId.
    // RemoveProcess leaves that id in place.
    m->m_system = std::make_shared<KProcess>(*m, 4);
    m->m_system->m_imagePath = u"System";
    m->m_system->m_commandLine = u"System";
    m->m_system->m_currentDirectory = m->m_config.SystemFolder();
    {
        std::lock_guard<std::mutex> g(m->m_lock);
        m->m_processes[4] = m->m_system;
    }
    if (error) *error = ERROR_SUCCESS;
    return m;
}

DWORD CMachine::AllocateId() { return m_nextId.fetch_add(4); }

// Empty parameters get defaults: the command line falls back to the image path, the folder to the
// system folder, and the environment to a copy of the system process's.
std::shared_ptr<KProcess> CMachine::CreateProcessObject(const ProcessParams& params) {
    auto p = std::make_shared<KProcess>(*this, AllocateId());
    p->m_imagePath = params.imagePath;
    p->m_commandLine = params.commandLine.empty() ? params.imagePath : params.commandLine;
    p->m_currentDirectory =
        params.currentDirectory.empty() ? m_config.SystemFolder() : params.currentDirectory;
    p->m_sessionId = params.sessionId;
    p->m_parentId = params.parentId;
    p->m_token = params.token;
    ULONGLONG idleDelay = std::strtoull(m_config.Get("processes", "InputIdleDelayMs", "0").c_str(), nullptr, 10);
    // The process counts as ready for input from this tick on. Without a delay the event is set at
    // once.
    p->m_inputIdleAt = m_clock->TickCount64() + idleDelay;
    if (idleDelay == 0) p->m_inputIdle->Set();
    if (!params.environment.empty()) {
        p->m_environment = params.environment;
    } else {
        std::lock_guard<std::mutex> g(m_system->m_envLock);
        p->m_environment = m_system->m_environment;
    }
    // Added to the table last, so FindProcess cannot return a process that is only partly filled
    // in.
    std::lock_guard<std::mutex> g(m_lock);
    m_processes[p->Id()] = p;
    return p;
}

std::shared_ptr<KProcess> CMachine::FindProcess(DWORD pid) {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_processes.find(pid);
    return it == m_processes.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<KProcess>> CMachine::Processes() {
    std::lock_guard<std::mutex> g(m_lock);
    std::vector<std::shared_ptr<KProcess>> out;
    for (auto& [id, p] : m_processes) out.push_back(p);
    return out;
}

void CMachine::RemoveProcess(DWORD pid) {
    // Declared before the lock guard, so it is destroyed after it: if this is the last reference,
    // the process is torn down with m_lock already free.
    std::shared_ptr<KProcess> keep;
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_processes.find(pid);
    if (it != m_processes.end() && pid != 4) {
        keep = it->second;
        m_processes.erase(it);
    }
}

std::shared_ptr<KThread> CMachine::FindThread(DWORD tid) {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_threads.find(tid);
    // The table holds weak references, so a thread object that is gone gives null even if its
    // entry is still there.
    return it == m_threads.end() ? nullptr : it->second.lock();
}

void CMachine::RegisterThread(const std::shared_ptr<KThread>& thread) {
    std::lock_guard<std::mutex> g(m_lock);
    m_threads[thread->Id()] = thread;
}

size_t CMachine::RunningProgramThreads() {
    // Collects strong references under m_lock and releases that lock before taking DispatcherLock,
    // so the two are not nested here.
    std::vector<std::shared_ptr<KThread>> threads;
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (auto& [id, weak] : m_threads)
            if (auto t = weak.lock()) threads.push_back(std::move(t));
    }
    std::lock_guard<std::mutex> g(DispatcherLock());
    size_t n = 0;
    // Suspended threads count once started. Threads of a process that has exited do not, though
    // their host threads may still run.
    for (const auto& t : threads)
        if (t->m_started && !t->m_exited && !t->m_process->m_exited) ++n;
    return n;
}

void CMachine::UnregisterThread(DWORD tid) {
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_threads.erase(tid);
    }
    // Taken after m_lock is released. Callers must not hold DispatcherLock when they come here.
    std::lock_guard<std::mutex> g(DispatcherLock());
    if (m_clock) m_clock->ForgetThreadLocked(tid);
}

// In session 2, "Foo" and "Local\Foo" both become "\Sessions\2\BaseNamedObjects\Foo", while
// "Global\Foo" becomes "\BaseNamedObjects\Foo" in every session. Session 0 shares the global
// folder.
std::u16string CMachine::NamespaceName(const std::u16string& name, DWORD sessionId) {
    auto starts = [&](const std::u16string& p) {
        return name.size() >= p.size() && EqualNoCase(name.substr(0, p.size()), p);
    };
    if (starts(u"Global\\")) return u"\\BaseNamedObjects\\" + name.substr(7);
    std::u16string bare = starts(u"Local\\") ? name.substr(6) : name;
    if (sessionId == 0) return u"\\BaseNamedObjects\\" + bare;
    return u"\\Sessions\\" + Utf8To16(std::to_string(sessionId)) + u"\\BaseNamedObjects\\" + bare;
}

// Private namespace aliases of the calling process come before the standard prefixes. With alias
// prefix NS, "ns\Foo" becomes the alias root followed by "\Foo". A thread without a process is
// treated as session 0.
std::u16string CMachine::CallerObjectName(const std::u16string& name) {
    KProcess* p = CurrentProcess();
    if (!p) return NamespaceName(name, 0);
    const size_t slash = name.find(u'\\');
    if (slash != std::u16string::npos && slash > 0) {
        const std::u16string prefix = UpperCase(name.substr(0, slash));
        std::lock_guard<std::mutex> g(p->m_namespaceLock);
        // Searched from the newest alias back, so the latest of two with the same prefix wins.
        // Stored prefixes must be upper case to match.
        for (auto it = p->m_namespaceAliases.rbegin(); it != p->m_namespaceAliases.rend(); ++it)
            if (it->prefix == prefix) return it->root + name.substr(slash);
    }
    return NamespaceName(name, p->m_sessionId);
}

// Names do not keep objects alive. An entry whose object has gone is dropped when it is next
// looked up.
std::shared_ptr<KObject> CMachine::LookupNamed(const std::u16string& fullName) {
    std::lock_guard<std::mutex> g(m_nameLock);
    auto it = m_named.find(UpperCase(fullName));
    if (it == m_named.end()) return nullptr;
    auto obj = it->second.lock();
    if (!obj) m_named.erase(it);
    return obj;
}

// Search and insertion share one hold of the lock, so two threads creating the same name end up
// with one object. When a live one exists it is returned and the caller's new object is not
// registered.
std::shared_ptr<KObject> CMachine::InsertNamed(const std::u16string& fullName, std::shared_ptr<KObject> object,
                                               bool* existed) {
    std::lock_guard<std::mutex> g(m_nameLock);
    auto key = UpperCase(fullName);
    auto it = m_named.find(key);
    if (it != m_named.end()) {
        if (auto live = it->second.lock()) {
            *existed = true;
            return live;
        }
    }
    // The object keeps the name as its creator spelled it; only the map key is upper-cased.
    object->m_name = fullName;
    m_named[key] = object;
    *existed = false;
    return object;
}

void CMachine::RemoveNamed(const std::u16string& fullName, const KObject* object) {
    std::lock_guard<std::mutex> g(m_nameLock);
    auto it = m_named.find(UpperCase(fullName));
    if (it == m_named.end()) return;
    auto live = it->second.lock();
    // Erases the entry only if it is dead or still belongs to `object`, so a newer object that has
    // taken the name keeps it.
    if (!live || live.get() == object) m_named.erase(it);
}

// Moves the components out in reverse order of registration, so one that builds on an earlier one
// goes before it.
void CMachine::ClearComponents() {
    std::vector<std::shared_ptr<void>> drop;
    {
        std::lock_guard<std::mutex> g(m_componentLock);
        for (auto it = m_componentOrder.rbegin(); it != m_componentOrder.rend(); ++it) {
            auto found = m_components.find(*it);
            if (found != m_components.end()) drop.push_back(std::move(found->second));
        }
        m_components.clear();
        m_componentOrder.clear();
        ForgetComponentSlots();
    }
    // Released after m_componentLock is free, so a component's destructor may call back into the
    // machine. Resetting one by one keeps the order.
    for (auto& c : drop) c.reset();
}

// One counter serves the whole host process, so a slot number means the same in each machine and
// is not handed out twice.
size_t CMachine::NextComponentSlot() {
    static std::atomic<size_t> next{0};
    return next.fetch_add(1, std::memory_order_relaxed);
}

void CMachine::ForgetComponentSlots() {
    for (auto& slot : m_componentSlots) slot.store(nullptr, std::memory_order_release);
}

// Registering a name again replaces the entry. Whoever still holds the earlier module keeps it
// alive.
void CMachine::RegisterBuiltinModule(const std::u16string& name, std::vector<ModuleExport> exports) {
    auto mod = std::make_shared<KModule>();
    mod->name = name;
    mod->path = name;
    mod->exports = std::move(exports);
    std::lock_guard<std::mutex> g(m_moduleLock);
    m_builtins[UpperCase(name)] = mod;
}

std::shared_ptr<KModule> CMachine::FindBuiltinModule(const std::u16string& name) {
    std::lock_guard<std::mutex> g(m_moduleLock);
    auto it = m_builtins.find(UpperCase(name));
    return it == m_builtins.end() ? nullptr : it->second;
}

void CMachine::MapModule(const std::u16string& fileName, const std::string& hostImage) {
    std::lock_guard<std::mutex> g(m_moduleLock);
    m_moduleMap[UpperCase(fileName)] = hostImage;
}

// An empty string means that no host image is mapped for this file name.
std::string CMachine::MappedModule(const std::u16string& fileName) {
    std::lock_guard<std::mutex> g(m_moduleLock);
    auto it = m_moduleMap.find(UpperCase(fileName));
    return it == m_moduleMap.end() ? std::string() : it->second;
}

}  // namespace kav::core

// ---- last error ----------------------------------------------------------------------------

DWORD WINAPI GetLastError() { return kav::core::t_lastError; }
void WINAPI SetLastError(DWORD code) { kav::core::t_lastError = code; }
