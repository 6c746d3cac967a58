// Threads, thread-local storage, per-thread message queues and handle operations.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "core/core.h"
#include "core/internal.h"

using namespace kav::core;

// ---- handles -------------------------------------------------------------------------------

HANDLE WINAPI GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }
HANDLE WINAPI GetCurrentThread() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2)); }

BOOL WINAPI CloseHandle(HANDLE h) {
    if (h == GetCurrentProcess() || h == GetCurrentThread()) return TRUE;
    KProcess* p = CurrentProcess();
    if (!p) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    auto obj = p->m_handles.Remove(h);
    if (!obj) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    obj->OnHandleClosed(*p, h);
    if (--obj->m_handleCount == 0) obj->OnLastHandleClosed();
    return TRUE;
}

DWORD kav::core::CloseHandleOfType(HANDLE h, ObjectType type) {
    KProcess* p = CurrentProcess();
    auto obj = p ? p->m_handles.Remove(h, type) : nullptr;
    if (!obj) return ERROR_INVALID_HANDLE;
    obj->OnHandleClosed(*p, h);
    if (--obj->m_handleCount == 0) obj->OnLastHandleClosed();
    return ERROR_SUCCESS;
}

BOOL WINAPI DuplicateHandle(HANDLE srcProcess, HANDLE src, HANDLE dstProcess, LPHANDLE dst, DWORD access,
                            BOOL inherit, DWORD options) {
    auto sp = ReferenceHandleAs<KProcess>(srcProcess, ObjectType::Process);
    auto dp = ReferenceHandleAs<KProcess>(dstProcess, ObjectType::Process);
    if (!sp || !dp) return FALSE;
    std::shared_ptr<KObject> obj;
    DWORD granted = 0;
    if (sp.get() == CurrentProcess())
        obj = ReferenceAnyHandle(src, &granted);
    else
        obj = sp->m_handles.Lookup(src, &granted);
    if (!obj) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (dst) {
        HANDLE h =
            dp->m_handles.Insert(obj, (options & DUPLICATE_SAME_ACCESS) ? granted : access, inherit != FALSE);
        // An ended process takes no handle: Windows answers STATUS_PROCESS_IS_TERMINATING.
        if (!h) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        *dst = h;
    }
    if (options & DUPLICATE_CLOSE_SOURCE) {
        if (sp.get() == CurrentProcess()) {
            CloseHandle(src);
        } else if (auto removed = sp->m_handles.Remove(src)) {
            removed->OnHandleClosed(*sp, src);
            if (--removed->m_handleCount == 0) removed->OnLastHandleClosed();
        }
    }
    return TRUE;
}

BOOL WINAPI GetHandleInformation(HANDLE h, LPDWORD flags) {
    if (!ReferenceAnyHandle(h)) return FALSE;
    if (flags) *flags = 0;
    return TRUE;
}

BOOL WINAPI SetHandleInformation(HANDLE h, DWORD, DWORD) { return ReferenceAnyHandle(h) ? TRUE : FALSE; }

// ---- threads ---------------------------------------------------------------------------------

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES sa, SIZE_T, LPTHREAD_START_ROUTINE start, LPVOID param,
                           DWORD flags, LPDWORD id) {
    KProcess* p = CurrentProcess();
    if (!p || !start) {
        SetLastError(p ? ERROR_INVALID_PARAMETER : ERROR_INVALID_FUNCTION);
        return nullptr;
    }
    auto self = std::static_pointer_cast<KProcess>(p->shared_from_this());
    auto thread = std::make_shared<KThread>(self);
    if (flags & CREATE_SUSPENDED) thread->m_suspendCount = 1;
    HANDLE h = p->m_handles.Insert(thread, THREAD_ALL_ACCESS, sa && sa->bInheritHandle);
    thread->Machine().RegisterThread(thread);
    if (id) *id = thread->Id();
    // Keeps the machine alive until the thread has left it (see StartSystemThread).
    std::thread([thread, machine = thread->Machine().weak_from_this().lock(), start, param] {
        RunThreadBody(thread, [&] { return start(param); });
    }).detach();
    return h;
}

uintptr_t _beginthreadex(void* security, unsigned stack, unsigned(WINAPI* start)(void*), void* arg, unsigned flags,
                         unsigned* id) {
    DWORD tid = 0;
    auto fn = reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void*>(start));
    HANDLE h = CreateThread(static_cast<LPSECURITY_ATTRIBUTES>(security), stack, fn, arg, flags, &tid);
    if (id) *id = tid;
    return reinterpret_cast<uintptr_t>(h);
}

void _endthreadex(unsigned code) { ExitThread(code); }

void WINAPI ExitThread(DWORD code) { throw ThreadExitUnwind{code}; }

BOOL WINAPI TerminateThread(HANDLE h, DWORD) {
    // Threads of the host cannot be killed safely; emulated programs never rely on it.
    if (!ReferenceHandle(h, ObjectType::Thread)) return FALSE;
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}

DWORD WINAPI ResumeThread(HANDLE h) {
    auto t = ReferenceHandleAs<KThread>(h, ObjectType::Thread);
    if (!t) return static_cast<DWORD>(-1);
    std::lock_guard<std::mutex> g(DispatcherLock());
    DWORD previous = t->m_suspendCount;
    if (previous > 0 && --t->m_suspendCount == 0) t->m_wake.notify_all();
    return previous;
}

DWORD WINAPI SuspendThread(HANDLE h) {
    // Suspension takes effect before the start routine only: a created-suspended thread, or
    // one not yet started. Running host threads cannot be stopped at an arbitrary point.
    auto t = ReferenceHandleAs<KThread>(h, ObjectType::Thread);
    if (!t) return static_cast<DWORD>(-1);
    std::lock_guard<std::mutex> g(DispatcherLock());
    return t->m_suspendCount++;
}

BOOL WINAPI GetExitCodeThread(HANDLE h, LPDWORD code) {
    auto t = ReferenceHandleAs<KThread>(h, ObjectType::Thread);
    if (!t) return FALSE;
    std::lock_guard<std::mutex> g(DispatcherLock());
    if (code) *code = t->m_exited ? t->m_exitCode : STILL_ACTIVE;
    return TRUE;
}

DWORD WINAPI GetCurrentThreadId() {
    KThread* t = CurrentThread();
    return t ? t->Id() : 0;
}

DWORD WINAPI GetThreadId(HANDLE h) {
    auto t = ReferenceHandleAs<KThread>(h, ObjectType::Thread);
    return t ? t->Id() : 0;
}

HANDLE WINAPI OpenThread(DWORD access, BOOL inherit, DWORD id) {
    CMachine* m = CurrentMachine();
    auto t = m ? m->FindThread(id) : nullptr;
    if (!t) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return InsertHandle(t, access, inherit != FALSE);
}

BOOL WINAPI SetThreadPriority(HANDLE h, int) { return ReferenceHandle(h, ObjectType::Thread) ? TRUE : FALSE; }
int WINAPI GetThreadPriority(HANDLE h) { return THREAD_PRIORITY_NORMAL; }

// ---- thread-local storage ----------------------------------------------------------------------

DWORD WINAPI TlsAlloc() {
    KProcess* p = CurrentProcess();
    if (!p) return TLS_OUT_OF_INDEXES;
    std::lock_guard<std::mutex> g(p->m_tlsLock);
    for (size_t i = 0; i < p->m_tlsSlots.size(); ++i)
        if (!p->m_tlsSlots[i]) {
            p->m_tlsSlots[i] = true;
            return static_cast<DWORD>(i);
        }
    if (p->m_tlsSlots.size() >= 1088) {  // TLS_MINIMUM_AVAILABLE plus the expansion slots
        SetLastError(ERROR_NO_MORE_ITEMS);
        return TLS_OUT_OF_INDEXES;
    }
    p->m_tlsSlots.push_back(true);
    return static_cast<DWORD>(p->m_tlsSlots.size() - 1);
}

BOOL WINAPI TlsFree(DWORD index) {
    KProcess* p = CurrentProcess();
    if (!p) return FALSE;
    std::lock_guard<std::mutex> g(p->m_tlsLock);
    if (index >= p->m_tlsSlots.size() || !p->m_tlsSlots[index]) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    p->m_tlsSlots[index] = false;
    return TRUE;
}

LPVOID WINAPI TlsGetValue(DWORD index) {
    KThread* t = CurrentThread();
    if (!t || index >= 1088) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return index < t->m_tls.size() ? t->m_tls[index] : nullptr;
}

BOOL WINAPI TlsSetValue(DWORD index, LPVOID value) {
    KThread* t = CurrentThread();
    if (!t || index >= 1088) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (index >= t->m_tls.size()) t->m_tls.resize(index + 1, nullptr);
    t->m_tls[index] = value;
    return TRUE;
}

// ---- message queues ----------------------------------------------------------------------------
// A thread's queue exists once it calls a message function, as on Windows; posting to a
// thread without one fails with ERROR_INVALID_THREAD_ID.

namespace {
bool Matches(const MSG* m, UINT lo, UINT hi) {
    if (lo == 0 && hi == 0) return true;
    return m->message >= lo && m->message <= hi;
}

// With the dispatcher lock held: takes the first matching message.
bool TakeMessageLocked(KThread* t, MSG* out, UINT lo, UINT hi, bool remove) {
    for (auto it = t->m_messages.begin(); it != t->m_messages.end(); ++it) {
        if (Matches(*it, lo, hi)) {
            *out = **it;
            if (remove) {
                delete *it;
                t->m_messages.erase(it);
            }
            return true;
        }
    }
    return false;
}

// With the dispatcher lock held: a thread that looks for input and finds none has made its
// process idle for input, as Windows judges it (WaitForInputIdle).
void MarkInputIdleLocked(KThread* t) {
    KEvent& idle = *t->Process().m_inputIdle;
    if (idle.m_signaled) return;
    idle.m_signaled = true;
    idle.WakeWaitersLocked();
}

// The queue as a waitable: signaled while messages are pending.
class KQueueWait : public KWaitable {
public:
    explicit KQueueWait(KThread* t) : KWaitable(ObjectType::Other), m_thread(t) {}
    bool IsSignaledLocked(const KThread*) const override { return !m_thread->m_messages.empty(); }
    KThread* m_thread;
};
}  // namespace

BOOL WINAPI PostThreadMessageW(DWORD id, UINT msg, WPARAM wp, LPARAM lp) {
    CMachine* m = CurrentMachine();
    auto t = m ? m->FindThread(id) : nullptr;
    std::lock_guard<std::mutex> g(DispatcherLock());
    if (!t || !t->m_hasQueue || t->m_exited) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    auto* entry = new MSG{nullptr, msg, wp, lp, static_cast<DWORD>(m->Clock().TickCount64()), {0, 0}};
    t->m_messages.push_back(entry);
    t->m_wake.notify_all();
    for (WaitBlock* wb : t->m_waiters) WakeWaitBlockLocked(wb);
    return TRUE;
}

BOOL WINAPI PeekMessageW(LPMSG msg, HWND, UINT lo, UINT hi, UINT flags) {
    KThread* t = CurrentThread();
    if (!t) return FALSE;
    std::lock_guard<std::mutex> g(DispatcherLock());
    t->m_hasQueue = true;
    if (TakeMessageLocked(t, msg, lo, hi, (flags & PM_REMOVE) != 0)) return TRUE;
    MarkInputIdleLocked(t);
    return FALSE;
}

BOOL WINAPI GetMessageW(LPMSG msg, HWND, UINT lo, UINT hi) {
    KThread* t = CurrentThread();
    if (!t || !msg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    std::unique_lock<std::mutex> lk(DispatcherLock());
    t->m_hasQueue = true;
    while (!TakeMessageLocked(t, msg, lo, hi, true)) {
        MarkInputIdleLocked(t);
        t->m_wake.wait(lk);
    }
    return msg->message == WM_QUIT ? FALSE : TRUE;
}

void WINAPI PostQuitMessage(int code) {
    KThread* t = CurrentThread();
    if (!t) return;
    std::lock_guard<std::mutex> g(DispatcherLock());
    t->m_hasQueue = true;
    t->m_messages.push_back(new MSG{nullptr, WM_QUIT, static_cast<WPARAM>(code), 0, 0, {0, 0}});
    t->m_wake.notify_all();
}

BOOL WINAPI TranslateMessage(const MSG*) { return FALSE; }
namespace {
std::atomic<WindowMessageHandler> g_windowMessageHandler{nullptr};
}  // namespace

void kav::core::SetWindowMessageHandler(WindowMessageHandler handler) {
    g_windowMessageHandler.store(handler);
}

// No windows besides the platform's own: plain thread messages have nothing to dispatch to.
LRESULT WINAPI DispatchMessageW(const MSG* msg) {
    if (!msg || !msg->hwnd) return 0;
    WindowMessageHandler handler = g_windowMessageHandler.load();
    return handler ? handler(msg) : 0;
}

DWORD WINAPI MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, DWORD ms, DWORD, DWORD flags) {
    KThread* t = CurrentThread();
    if (!t || count >= MAXIMUM_WAIT_OBJECTS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::vector<std::shared_ptr<KWaitable>> objects;
    for (DWORD i = 0; i < count; ++i) {
        auto obj = ReferenceAnyHandle(handles[i]);
        if (!obj || !obj->IsWaitable()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        objects.push_back(std::static_pointer_cast<KWaitable>(obj));
    }
    {
        std::lock_guard<std::mutex> g(DispatcherLock());
        t->m_hasQueue = true;
    }
    // Posting wakes the thread's own wait condition, so the queue needs no waiter list.
    objects.push_back(std::make_shared<KQueueWait>(t));
    return WaitObjects(objects, (flags & MWMO_WAITALL) != 0, ms);
}

DWORD WINAPI MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms, DWORD mask) {
    return MsgWaitForMultipleObjectsEx(count, handles, ms, mask, waitAll ? MWMO_WAITALL : 0);
}

// ---- time ----------------------------------------------------------------------------------------

DWORD WINAPI GetTickCount() { return static_cast<DWORD>(NowTickCount64()); }
ULONGLONG WINAPI GetTickCount64() { return NowTickCount64(); }

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* f) {
    f->QuadPart = 10000000;
    return TRUE;
}

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* c) {
    CMachine* m = CurrentMachine();
    if (m && m->Clock().IsVirtual()) {
        c->QuadPart = m->Clock().Now();
        return TRUE;
    }
    using namespace std::chrono;
    c->QuadPart = duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count() / 100;
    return TRUE;
}

int64_t _time64(int64_t* timer) {
    int64_t s = (NowFileTime() - kEpochDelta100ns) / k100nsPerSecond;
    if (timer) *timer = s;
    return s;
}
