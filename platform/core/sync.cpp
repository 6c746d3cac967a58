// Win32 synchronisation objects, waits, critical sections and interlocked operations.
#include <thread>

#include "core/core.h"
#include "core/internal.h"

using namespace kav::core;

namespace {

bool Inherit(LPSECURITY_ATTRIBUTES sa) { return sa && sa->bInheritHandle; }

// The object behind h when the handle carries `right`, else null with 5 (or 6 for a bad handle).
template <class T>
std::shared_ptr<T> ReferenceFor(HANDLE h, ObjectType type, ACCESS_MASK right) {
    DWORD granted = 0;
    auto obj = ReferenceHandleAs<T>(h, type, &granted);
    if (obj && !HandleAllows(type, granted, right)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return obj;
}

// The handle to an existing named object carries what the caller's token is granted: a create
// of an existing name asks for the same access an open would, and fails with 5 as Open* does.
HANDLE InsertChecked(const std::shared_ptr<KObject>& obj, DWORD access, bool inherit) {
    ACCESS_MASK granted = 0;
    if (DWORD rc = CheckObjectAccess(*obj, access, &granted)) {
        SetLastError(rc);
        return nullptr;
    }
    return InsertHandle(obj, MapObjectAccess(obj->Type(), granted), inherit);
}

// Creates or opens a named object: a second create returns the existing object with 183;
// a name held by another kind of object fails with 6, as Windows does. A new object gets the
// descriptor of sa, else the creator token's default; its creator is granted `access` unchecked.
HANDLE CreateNamed(LPCWSTR name, std::shared_ptr<KObject> fresh, DWORD access, LPSECURITY_ATTRIBUTES sa) {
    CMachine* m = CurrentMachine();
    if (!m) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return nullptr;
    }
    if (DWORD rc = AssignObjectDescriptor(*fresh, sa ? sa->lpSecurityDescriptor : nullptr)) {
        SetLastError(rc);
        return nullptr;
    }
    if (!name || !*name) {
        ObjectType type = fresh->Type();
        HANDLE h = InsertHandle(std::move(fresh), MapObjectAccess(type, access), Inherit(sa));
        if (h) SetLastError(ERROR_SUCCESS);
        return h;
    }
    bool existed = false;
    ObjectType type = fresh->Type();
    auto obj = m->InsertNamed(CMachine::CallerObjectName(name), std::move(fresh), &existed);
    if (existed && obj->Type() != type) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    HANDLE h = existed ? InsertChecked(obj, access, Inherit(sa))
                       : InsertHandle(obj, MapObjectAccess(obj->Type(), access), Inherit(sa));
    if (h) SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

HANDLE OpenNamed(LPCWSTR name, ObjectType type, DWORD access, BOOL inherit) {
    CMachine* m = CurrentMachine();
    if (!m) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return nullptr;
    }
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto obj = m->LookupNamed(CMachine::CallerObjectName(name));
    if (!obj) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    if (obj->Type() != type) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return InsertChecked(obj, access, inherit != FALSE);
}

std::shared_ptr<KWaitable> Waitable(HANDLE h) {
    DWORD granted = 0;
    auto obj = ReferenceAnyHandle(h, &granted);
    if (!obj) return nullptr;
    if (!obj->IsWaitable()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Other waitables (change notifications) carry no access of their own here.
    ObjectType type = obj->Type();
    bool checked = type == ObjectType::Event || type == ObjectType::Mutex || type == ObjectType::Semaphore ||
                   type == ObjectType::Timer || type == ObjectType::Process || type == ObjectType::Thread;
    if (checked && !HandleAllows(type, granted, SYNCHRONIZE)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return std::static_pointer_cast<KWaitable>(obj);
}

}  // namespace

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES sa, BOOL manual, BOOL initial, LPCWSTR name) {
    return CreateNamed(name, std::make_shared<KEvent>(manual != FALSE, initial != FALSE), EVENT_ALL_ACCESS, sa);
}

HANDLE WINAPI CreateEventExW(LPSECURITY_ATTRIBUTES sa, LPCWSTR name, DWORD flags, DWORD access) {
    return CreateNamed(name,
                       std::make_shared<KEvent>((flags & CREATE_EVENT_MANUAL_RESET) != 0,
                                                (flags & CREATE_EVENT_INITIAL_SET) != 0),
                       access, sa);
}

HANDLE WINAPI OpenEventW(DWORD access, BOOL inherit, LPCWSTR name) {
    return OpenNamed(name, ObjectType::Event, access, inherit);
}

static BOOL WithEvent(HANDLE h, void (KEvent::*op)()) {
    auto e = ReferenceFor<KEvent>(h, ObjectType::Event, EVENT_MODIFY_STATE);
    if (!e) return FALSE;
    ((*e).*op)();
    return TRUE;
}

BOOL WINAPI SetEvent(HANDLE h) { return WithEvent(h, &KEvent::Set); }
BOOL WINAPI ResetEvent(HANDLE h) { return WithEvent(h, &KEvent::Reset); }
BOOL WINAPI PulseEvent(HANDLE h) { return WithEvent(h, &KEvent::Pulse); }

HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES sa, BOOL initialOwner, LPCWSTR name) {
    auto mutex = std::make_shared<KMutex>();
    HANDLE h = CreateNamed(name, mutex, MUTEX_ALL_ACCESS, sa);
    if (h && initialOwner && GetLastError() != ERROR_ALREADY_EXISTS) {
        std::lock_guard<std::mutex> g(DispatcherLock());
        mutex->AcquireLocked(CurrentThread());
    }
    return h;
}

HANDLE WINAPI OpenMutexW(DWORD access, BOOL inherit, LPCWSTR name) {
    return OpenNamed(name, ObjectType::Mutex, access, inherit);
}

BOOL WINAPI ReleaseMutex(HANDLE h) {
    auto m = ReferenceHandleAs<KMutex>(h, ObjectType::Mutex);
    if (!m) return FALSE;
    KThread* self = CurrentThread();
    std::lock_guard<std::mutex> g(DispatcherLock());
    if (m->m_owner != self || self == nullptr) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    if (--m->m_recursion == 0) {
        m->m_owner = nullptr;
        auto& owned = self->m_ownedMutexes;
        owned.erase(std::find(owned.begin(), owned.end(), m.get()));
        m->WakeWaitersLocked();
    }
    return TRUE;
}

HANDLE WINAPI CreateSemaphoreW(LPSECURITY_ATTRIBUTES sa, LONG initial, LONG maximum, LPCWSTR name) {
    if (maximum <= 0 || initial < 0 || initial > maximum) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return CreateNamed(name, std::make_shared<KSemaphore>(initial, maximum), SEMAPHORE_ALL_ACCESS, sa);
}

HANDLE WINAPI OpenSemaphoreW(DWORD access, BOOL inherit, LPCWSTR name) {
    return OpenNamed(name, ObjectType::Semaphore, access, inherit);
}

BOOL WINAPI ReleaseSemaphore(HANDLE h, LONG count, LPLONG previous) {
    auto s = ReferenceFor<KSemaphore>(h, ObjectType::Semaphore, SEMAPHORE_MODIFY_STATE);
    if (!s) return FALSE;
    std::lock_guard<std::mutex> g(DispatcherLock());
    if (count <= 0 || s->m_count + count > s->m_max) {
        SetLastError(ERROR_TOO_MANY_POSTS);
        return FALSE;
    }
    if (previous) *previous = s->m_count;
    s->m_count += count;
    s->WakeWaitersLocked();
    return TRUE;
}

HANDLE WINAPI CreateWaitableTimerW(LPSECURITY_ATTRIBUTES sa, BOOL manual, LPCWSTR name) {
    auto t = std::make_shared<KTimer>(manual != FALSE);
    t->m_clockMachine = CurrentMachine();
    return CreateNamed(name, t, TIMER_ALL_ACCESS, sa);
}

HANDLE WINAPI OpenWaitableTimerW(DWORD access, BOOL inherit, LPCWSTR name) {
    return OpenNamed(name, ObjectType::Timer, access, inherit);
}

BOOL WINAPI SetWaitableTimer(HANDLE h, const LARGE_INTEGER* due, LONG period, PTIMERAPCROUTINE, LPVOID, BOOL) {
    auto t = ReferenceFor<KTimer>(h, ObjectType::Timer, TIMER_MODIFY_STATE);
    if (!t) return FALSE;
    if (!due || period < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> g(DispatcherLock());
    LONGLONG now = t->m_clockMachine ? t->m_clockMachine->Clock().Now() : RealFileTime();
    // Negative: relative in 100 ns units; positive: absolute UTC FILETIME.
    t->m_due = due->QuadPart < 0 ? now - due->QuadPart : due->QuadPart;
    t->m_period = static_cast<LONGLONG>(period) * k100nsPerMs;
    t->m_armed = true;
    t->m_signaled = false;
    t->WakeWaitersLocked();
    return TRUE;
}

BOOL WINAPI CancelWaitableTimer(HANDLE h) {
    auto t = ReferenceFor<KTimer>(h, ObjectType::Timer, TIMER_MODIFY_STATE);
    if (!t) return FALSE;
    std::lock_guard<std::mutex> g(DispatcherLock());
    t->m_armed = false;
    return TRUE;
}

DWORD WINAPI WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms, BOOL) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::vector<std::shared_ptr<KWaitable>> objects;
    for (DWORD i = 0; i < count; ++i) {
        auto w = Waitable(handles[i]);
        if (!w) return WAIT_FAILED;
        if (waitAll)
            for (const auto& o : objects)
                if (o == w) {
                    // The same object twice in a wait-all is rejected, as on Windows.
                    SetLastError(ERROR_INVALID_PARAMETER);
                    return WAIT_FAILED;
                }
        objects.push_back(std::move(w));
    }
    return WaitObjects(objects, waitAll != FALSE, ms);
}

DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms) {
    return WaitForMultipleObjectsEx(count, handles, waitAll, ms, FALSE);
}

DWORD WINAPI WaitForSingleObjectEx(HANDLE h, DWORD ms, BOOL alertable) {
    return WaitForMultipleObjectsEx(1, &h, FALSE, ms, alertable);
}

DWORD WINAPI WaitForSingleObject(HANDLE h, DWORD ms) { return WaitForMultipleObjectsEx(1, &h, FALSE, ms, FALSE); }

DWORD WINAPI SignalObjectAndWait(HANDLE toSignal, HANDLE toWait, DWORD ms, BOOL) {
    auto obj = ReferenceAnyHandle(toSignal);
    if (!obj) return WAIT_FAILED;
    BOOL ok = FALSE;
    switch (obj->Type()) {
        case ObjectType::Event: ok = SetEvent(toSignal); break;
        case ObjectType::Mutex: ok = ReleaseMutex(toSignal); break;
        case ObjectType::Semaphore: ok = ReleaseSemaphore(toSignal, 1, nullptr); break;
        default: SetLastError(ERROR_INVALID_HANDLE);
    }
    if (!ok) return WAIT_FAILED;
    return WaitForSingleObject(toWait, ms);
}

DWORD WINAPI SleepEx(DWORD ms, BOOL) {
    CMachine* m = CurrentMachine();
    if (ms == 0) {
        std::this_thread::yield();
        return 0;
    }
    if (!m || !m->Clock().IsVirtual()) {
        if (ms == INFINITE) {
            for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return 0;
    }
    // On a virtual clock a sleep is a timed wait on nothing.
    auto never = std::make_shared<KEvent>(true, false);
    WaitObjects({never}, false, ms);
    return 0;
}

void WINAPI Sleep(DWORD ms) { SleepEx(ms, FALSE); }

// ---- critical sections: a recursive mutex hung off the structure -----------------------------

namespace {
struct CsImpl {
    std::recursive_timed_mutex mutex;
    std::atomic<DWORD> owner{0};
    LONG recursion = 0;
};
CsImpl* Cs(LPCRITICAL_SECTION cs) { return static_cast<CsImpl*>(cs->DebugInfo); }
DWORD SelfId() {
    KThread* t = CurrentThread();
    if (t) return t->Id();
    // Unattached threads still need distinct owner ids.
    static std::atomic<DWORD> next{0x40000000};
    thread_local DWORD id = next.fetch_add(4);
    return id;
}
}  // namespace

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs) {
    *cs = CRITICAL_SECTION{};
    cs->DebugInfo = new CsImpl;
    cs->LockCount = -1;
}
BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD) {
    InitializeCriticalSection(cs);
    return TRUE;
}
BOOL WINAPI InitializeCriticalSectionEx(LPCRITICAL_SECTION cs, DWORD, DWORD) {
    InitializeCriticalSection(cs);
    return TRUE;
}
void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs) {
    CsImpl* c = Cs(cs);
    c->mutex.lock();
    c->owner = SelfId();
    cs->RecursionCount = ++c->recursion;
    cs->OwningThread = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(c->owner.load()));
}
BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
    CsImpl* c = Cs(cs);
    if (!c->mutex.try_lock()) return FALSE;
    c->owner = SelfId();
    cs->RecursionCount = ++c->recursion;
    cs->OwningThread = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(c->owner.load()));
    return TRUE;
}
void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs) {
    CsImpl* c = Cs(cs);
    cs->RecursionCount = --c->recursion;
    if (c->recursion == 0) {
        c->owner = 0;
        cs->OwningThread = nullptr;
    }
    c->mutex.unlock();
}
void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs) {
    delete Cs(cs);
    cs->DebugInfo = nullptr;
}

// ---- interlocked -----------------------------------------------------------------------------

LONG WINAPI InterlockedIncrement(LONG volatile* a) { return __atomic_add_fetch(a, 1, __ATOMIC_SEQ_CST); }
LONG WINAPI InterlockedDecrement(LONG volatile* a) { return __atomic_sub_fetch(a, 1, __ATOMIC_SEQ_CST); }
LONG WINAPI InterlockedExchange(LONG volatile* t, LONG v) { return __atomic_exchange_n(t, v, __ATOMIC_SEQ_CST); }
LONG WINAPI InterlockedExchangeAdd(LONG volatile* a, LONG v) { return __atomic_fetch_add(a, v, __ATOMIC_SEQ_CST); }
LONG WINAPI InterlockedCompareExchange(LONG volatile* d, LONG x, LONG c) {
    __atomic_compare_exchange_n(d, &c, x, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return c;
}
LONGLONG WINAPI InterlockedIncrement64(LONGLONG volatile* a) { return __atomic_add_fetch(a, 1, __ATOMIC_SEQ_CST); }
LONGLONG WINAPI InterlockedDecrement64(LONGLONG volatile* a) { return __atomic_sub_fetch(a, 1, __ATOMIC_SEQ_CST); }
LONGLONG WINAPI InterlockedExchange64(LONGLONG volatile* t, LONGLONG v) {
    return __atomic_exchange_n(t, v, __ATOMIC_SEQ_CST);
}
LONGLONG WINAPI InterlockedExchangeAdd64(LONGLONG volatile* a, LONGLONG v) {
    return __atomic_fetch_add(a, v, __ATOMIC_SEQ_CST);
}
LONGLONG WINAPI InterlockedCompareExchange64(LONGLONG volatile* d, LONGLONG x, LONGLONG c) {
    __atomic_compare_exchange_n(d, &c, x, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return c;
}
PVOID WINAPI InterlockedExchangePointer(PVOID volatile* t, PVOID v) {
    return __atomic_exchange_n(t, v, __ATOMIC_SEQ_CST);
}
PVOID WINAPI InterlockedCompareExchangePointer(PVOID volatile* d, PVOID x, PVOID c) {
    __atomic_compare_exchange_n(d, &c, x, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return c;
}
