// Dispatcher objects, waits, object references and system threads. A driver's KEVENT or
// KSEMAPHORE is backed by one of the machine's waitables (kept in a table keyed by the
// structure's address), so kernel waits are the machine's waits: same dispatcher lock, same
// clock, virtual in tests.
#include "kernel/fltobjects.h"

#include <cstdio>
#include <map>
#include <unordered_map>

namespace kav::kernel {
namespace {

using kav::core::KEvent;
using kav::core::KObject;
using kav::core::KSemaphore;
using kav::core::KWaitable;
using kav::core::ObjectType;

// Waitables of the dispatcher objects drivers initialised, by the structure's address.
struct DispatcherTable {
    std::mutex lock;
    // Ordered by address rather than hashed, so that ForgetDispatcherObjects can find each entry
    // inside a freed block with lower_bound.
    std::map<const void*, std::shared_ptr<KWaitable>> objects;
};
DispatcherTable& Dispatchers() {
    static DispatcherTable* table = new DispatcherTable;  // outlives every static destructor
    return *table;
}

// Ties a driver's structure to a new waitable. The table holds the owning pointer and
// header.Object only borrows it, so the header is usable for as long as its table entry stays.
// Binding the same address again replaces the entry and drops the table's hold on the previous
// waitable.
void Bind(DISPATCHER_HEADER& header, std::shared_ptr<KWaitable> object, UCHAR type) {
    header.Type = type;
    // The live state is kept in the waitable; this field stays 0 even for an event that starts
    // signaled, so state must be read through the Ke functions.
    header.SignalState = 0;
    header.Object = object.get();
    auto& t = Dispatchers();
    std::lock_guard<std::mutex> g(t.lock);
    t.objects[&header] = std::move(object);
}

constexpr UCHAR kEventType = 1;
constexpr UCHAR kSemaphoreType = 5;
constexpr UCHAR kReferenceType = 0x7e;

// Expects the structure to begin with a DISPATCHER_HEADER, which holds for drivers' own objects
// and for ObjectReference records alike. Type is not looked at. Object must have been stored as a
// KWaitable pointer, because the cast back from void* makes no adjustment for base classes.
KWaitable* WaitableOf(const void* object) {
    return object ? static_cast<KWaitable*>(static_cast<const DISPATCHER_HEADER*>(object)->Object) : nullptr;
}

// An object referenced by handle or by a filter-manager call: the pointer handed to the driver
// is this record, which starts like a dispatcher object so it can be waited on.
struct ObjectReference {
    DISPATCHER_HEADER header;  // first: a PRKSEMAPHORE or waitable pointer names this
    LONG limit = 0;            // as KSEMAPHORE.Limit
    // Starts at 1 for the caller that receives the pointer; that caller owes one
    // ObfDereferenceObject.
    std::atomic<LONG_PTR> references{1};
    // Keeps the machine's object alive while the record exists, even after its handles are closed.
    std::shared_ptr<KObject> object;
};

// The set of live records. It lets a pointer passed in by a driver be recognised by its address
// alone, before anything behind it is read.
struct ReferenceTable {
    std::mutex lock;
    std::unordered_map<const void*, ObjectReference*> live;
};
ReferenceTable& References() {
    static ReferenceTable* table = new ReferenceTable;
    return *table;
}

// Gives null for a pointer that is not a live record. The lock covers the lookup only, so a caller
// that goes on to use the record relies on a reference being held meanwhile.
ObjectReference* FindReference(const void* p) {
    auto& t = References();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.live.find(p);
    return it == t.live.end() ? nullptr : it->second;
}

// Handles with these bits are kernel handles: they live in the System process's table.
constexpr ULONG_PTR kKernelHandleBits = 0xFFFFFFFF80000000ull;

bool IsKernelHandle(HANDLE h) {
    return (reinterpret_cast<ULONG_PTR>(h) & kKernelHandleBits) == kKernelHandleBits;
}
// Strips the marker to get the value the handle table knows: 0xFFFFFFFF80000044 becomes 0x44, and
// a plain 0x44 stays as it is.
HANDLE TableHandle(HANDLE h) {
    return reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(h) & ~kKernelHandleBits);
}

// Chooses the handle table to search. The marker bits count only in kernel mode; with UserMode the
// current process's table is used whatever the handle looks like. Null means there is no machine
// or no current process, and callers turn that into an error status.
kav::core::KProcess* HandleProcess(HANDLE h, KPROCESSOR_MODE mode) {
    if (mode == KernelMode && IsKernelHandle(h)) {
        kav::core::CMachine* m = kav::core::CurrentMachine();
        return m ? m->SystemProcess().get() : nullptr;
    }
    return kav::core::CurrentProcess();
}

ObjectType ExpectedType(POBJECT_TYPE type);

// STATUS_TIMEOUT is a success code to NT_SUCCESS, so a driver that must tell a timeout from a
// signal has to compare the status itself. With a signal on the third object of a WaitAny, the
// result is 2.
NTSTATUS WaitResult(DWORD r) {
    if (r == WAIT_TIMEOUT) return STATUS_TIMEOUT;
    if (r == WAIT_FAILED) return STATUS_INVALID_PARAMETER;
    return static_cast<NTSTATUS>(r);  // WAIT_OBJECT_0 + i and WAIT_ABANDONED_0 + i are the statuses
}

}  // namespace

// Drops the waitables of structures that lie in the given range, end excluded: for a block at
// 0x1000 of 0x40 bytes, an event at 0x1018 goes and one at 0x1040 stays. The pool calls this
// before it gives the memory back.
void ForgetDispatcherObjects(const void* start, SIZE_T bytes) {
    auto& t = Dispatchers();
    const char* begin = static_cast<const char*>(start);
    // Must be declared before the guard: locals are destroyed in reverse order, so the lock is
    // released first and waitable destructors then run without it.
    std::vector<std::shared_ptr<KWaitable>> dropped;  // released after the lock
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.objects.lower_bound(begin);
    while (it != t.objects.end() && static_cast<const char*>(it->first) < begin + bytes) {
        dropped.push_back(std::move(it->second));
        it = t.objects.erase(it);
    }
}

// The inverse of TableHandle: 0x44 becomes 0xFFFFFFFF80000044, which HandleProcess later sends to
// the System process's table.
HANDLE MakeKernelHandle(HANDLE tableHandle) {
    return reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(tableHandle) | kKernelHandleBits);
}

// Makes a fresh record on each call, so two references to one object are different pointers and
// comparing them does not tell whether the object is the same. The object must not be null. The
// caller owns the first reference.
PVOID NewObjectReference(std::shared_ptr<KObject> object) {
    auto* r = new ObjectReference;
    r->header.Type = kReferenceType;
    // The cast to KWaitable comes before the conversion to void*, to match the cast back in
    // WaitableOf.
    if (object->IsWaitable()) r->header.Object = static_cast<KWaitable*>(object.get());
    if (object->Type() == ObjectType::Semaphore) r->limit = static_cast<KSemaphore*>(object.get())->m_max;
    // Moved last, since the lines above still read through the parameter.
    r->object = std::move(object);
    auto& t = References();
    std::lock_guard<std::mutex> g(t.lock);
    t.live[r] = r;
    return r;
}

// Answers only for records made by NewObjectReference. A driver's own KEVENT or a thread pointer
// from PsGetCurrentThread is not in that table and gives null.
std::shared_ptr<KObject> ReferencedObject(PVOID object) {
    ObjectReference* r = FindReference(object);
    return r ? r->object : nullptr;
}

namespace {

// What an opaque POBJECT_TYPE points to here: just enough to compare with the type of the object
// behind a handle.
struct ObjectTypeInfo {
    ObjectType type;
};
ObjectTypeInfo g_eventType{ObjectType::Event};
ObjectTypeInfo g_semaphoreType{ObjectType::Semaphore};
ObjectTypeInfo g_threadType{ObjectType::Thread};
ObjectTypeInfo g_processType{ObjectType::Process};
ObjectTypeInfo g_fileType{ObjectType::File};
ObjectTypeInfo g_tokenType{ObjectType::Token};

// Reads through the pointer without a check, so it must be one of the types exported below;
// callers test for null first.
ObjectType ExpectedType(POBJECT_TYPE type) {
    return reinterpret_cast<ObjectTypeInfo*>(type)->type;
}

POBJECT_TYPE AsType(ObjectTypeInfo& info) {
    return reinterpret_cast<POBJECT_TYPE>(&info);
}
// Drivers pass *ExEventObjectType, so each export is a pointer to a POBJECT_TYPE variable. These
// variables supply the addresses to export.
POBJECT_TYPE g_eventTypePtr = AsType(g_eventType);
POBJECT_TYPE g_semaphoreTypePtr = AsType(g_semaphoreType);
POBJECT_TYPE g_threadTypePtr = AsType(g_threadType);
POBJECT_TYPE g_processTypePtr = AsType(g_processType);
POBJECT_TYPE g_fileTypePtr = AsType(g_fileType);
POBJECT_TYPE g_tokenTypePtr = AsType(g_tokenType);

}  // namespace
}  // namespace kav::kernel

using namespace kav::kernel;
using kav::core::KEvent;
using kav::core::KObject;
using kav::core::KSemaphore;
using kav::core::KWaitable;
using kav::core::ObjectType;

extern "C" {

POBJECT_TYPE* ExEventObjectType = &g_eventTypePtr;
POBJECT_TYPE* ExSemaphoreObjectType = &g_semaphoreTypePtr;
POBJECT_TYPE* PsThreadType = &g_threadTypePtr;
POBJECT_TYPE* PsProcessType = &g_processTypePtr;
POBJECT_TYPE* IoFileObjectType = &g_fileTypePtr;
POBJECT_TYPE* SeTokenObjectType = &g_tokenTypePtr;

// ---- Events --------------------------------------------------------------------------------

VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
    // The initial state goes to the KEvent, not to the header. Initialising an event again gives
    // it a new waitable, so threads still waiting on the former one are not woken by later sets.
    Bind(Event->Header, std::make_shared<KEvent>(Type == NotificationEvent, State != FALSE), kEventType);
}

LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY, BOOLEAN) {
    auto* e = static_cast<KEvent*>(WaitableOf(Event));
    LONG previous;
    {
        std::lock_guard<std::mutex> g(kav::core::DispatcherLock());
        previous = e->m_signaled ? 1 : 0;
    }
    // Called after the guard's scope has ended, so the dispatcher lock is not held by this thread
    // here. The previous state has to be read first because Set changes it.
    e->Set();
    return previous;
}

LONG NTAPI KeResetEvent(PRKEVENT Event) {
    auto* e = static_cast<KEvent*>(WaitableOf(Event));
    // Reading and clearing happen under one hold of the lock, so the returned state is the one
    // this call cleared.
    std::lock_guard<std::mutex> g(kav::core::DispatcherLock());
    LONG previous = e->m_signaled ? 1 : 0;
    e->m_signaled = false;
    return previous;
}

VOID NTAPI KeClearEvent(PRKEVENT Event) {
    KeResetEvent(Event);
}

LONG NTAPI KeReadStateEvent(PRKEVENT Event) {
    auto* e = static_cast<KEvent*>(WaitableOf(Event));
    std::lock_guard<std::mutex> g(kav::core::DispatcherLock());
    return e->m_signaled ? 1 : 0;
}

// ---- Semaphores ----------------------------------------------------------------------------

VOID NTAPI KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit) {
    // Kept in the driver's structure as well; the limit that releases are checked against is the
    // one in the KSemaphore.
    Semaphore->Limit = Limit;
    Bind(Semaphore->Header, std::make_shared<KSemaphore>(Count, Limit), kSemaphoreType);
}

// Past the limit the kernel raises an exception the driver does not expect; here the release
// is refused and reported, the count unchanged.
LONG NTAPI KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY, LONG Adjustment, BOOLEAN) {
    auto* s = static_cast<KSemaphore*>(WaitableOf(Semaphore));
    std::lock_guard<std::mutex> g(kav::core::DispatcherLock());
    LONG previous = s->m_count;
    // Written as a subtraction so that a large Adjustment cannot overflow the sum. With a count of
    // 3 and a limit of 5, releasing 2 passes (3 > 3 is false) and releasing 3 is refused (3 > 2).
    if (Adjustment <= 0 || s->m_count > s->m_max - Adjustment) {
        std::fprintf(stderr, "kernel: semaphore release of %ld past its limit %ld\n",
                     static_cast<long>(Adjustment), static_cast<long>(s->m_max));
        return previous;
    }
    s->m_count += Adjustment;
    // Runs after the count is raised and still under the dispatcher lock, so woken waiters find
    // the new units.
    s->WakeWaitersLocked();
    return previous;
}

LONG NTAPI KeReadStateSemaphore(PRKSEMAPHORE Semaphore) {
    auto* s = static_cast<KSemaphore*>(WaitableOf(Semaphore));
    std::lock_guard<std::mutex> g(kav::core::DispatcherLock());
    return s->m_count;
}

// ---- Waits ---------------------------------------------------------------------------------

NTSTATUS NTAPI KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON,
                                        KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Timeout,
                                        PKWAIT_BLOCK WaitBlockArray) {
    // More than THREAD_WAIT_OBJECTS objects require a wait block array, as in the real kernel. The
    // array is only tested for presence and is not written to.
    if (Count == 0 || Count > MAXIMUM_WAIT_OBJECTS || (Count > THREAD_WAIT_OBJECTS && !WaitBlockArray))
        return STATUS_INVALID_PARAMETER;
    kav::core::CMachine* m = kav::core::CurrentMachine();
    if (!m) return STATUS_INVALID_DEVICE_STATE;
    std::vector<std::shared_ptr<KWaitable>> objects;
    for (ULONG i = 0; i < Count; ++i) {
        KWaitable* w = WaitableOf(Object[i]);
        if (!w) return STATUS_INVALID_PARAMETER;
        // Takes shared ownership of each waitable for the length of the wait, so it survives even
        // if the pool block holding the driver's structure is freed meanwhile and its table entry
        // dropped.
        objects.push_back(std::static_pointer_cast<KWaitable>(w->shared_from_this()));
    }
    return WaitResult(kav::core::WaitObjects(objects, WaitType == WaitAll, TimeoutToMs(*m, Timeout)));
}

NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                     BOOLEAN Alertable, PLARGE_INTEGER Timeout) {
    // A WaitAny on one object: a signal gives index 0, which is STATUS_SUCCESS, and a single
    // object needs no wait block array.
    PVOID objects[1] = {Object};
    return KeWaitForMultipleObjects(1, objects, WaitAny, WaitReason, WaitMode, Alertable, Timeout, nullptr);
}

NTSTATUS NTAPI KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Interval) {
    kav::core::CMachine* m = kav::core::CurrentMachine();
    if (!m || !Interval) return STATUS_INVALID_PARAMETER;
    // Nothing ever signals this event: the wait is the delay, on the machine clock.
    auto never = std::make_shared<KEvent>(true, false);
    // Running into the timeout is the normal end of this wait, so its result is ignored and the
    // caller gets STATUS_SUCCESS rather than STATUS_TIMEOUT.
    kav::core::WaitObjects({never}, false, TimeoutToMs(*m, Interval));
    return STATUS_SUCCESS;
}

VOID NTAPI KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
    CurrentTime->QuadPart = kav::core::NowFileTime();
}
VOID NTAPI KeQuerySystemTimePrecise(PLARGE_INTEGER CurrentTime) {
    // The same clock and resolution as the plain call, so the two never disagree about the source
    // of time.
    KeQuerySystemTime(CurrentTime);
}
VOID NTAPI KeQueryTickCount(PLARGE_INTEGER TickCount) {
    // Milliseconds divided by 16 and rounded down: 1600 ms reads as 100 ticks, and 1615 ms still
    // does.
    TickCount->QuadPart = static_cast<LONGLONG>(kav::core::NowTickCount64() / 16);  // 15.6 ms ticks
}
KIRQL NTAPI KeGetCurrentIrql(void) {
    // No interrupt level is tracked, so the answer is the same whatever locks the caller holds.
    return PASSIVE_LEVEL;
}
PKTHREAD NTAPI KeGetCurrentThread(void) {
    return reinterpret_cast<PKTHREAD>(kav::core::CurrentThread());
}

VOID NTAPI ExSystemTimeToLocalTime(PLARGE_INTEGER SystemTime, PLARGE_INTEGER LocalTime) {
    FILETIME utc{static_cast<DWORD>(SystemTime->QuadPart), static_cast<DWORD>(SystemTime->QuadPart >> 32)};
    FILETIME local{};
    FileTimeToLocalFileTime(&utc, &local);
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // SystemTime has been read in full by now, so both parameters may name the same variable.
    LocalTime->QuadPart = (static_cast<LONGLONG>(local.dwHighDateTime) << 32) | local.dwLowDateTime;
}

// ---- Object references ---------------------------------------------------------------------

NTSTATUS NTAPI ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                         KPROCESSOR_MODE AccessMode, PVOID* Object,
                                         POBJECT_HANDLE_INFORMATION HandleInformation) {
    // The output is cleared right after this check, so each failure below leaves the caller with
    // null instead of an old pointer.
    if (!Object) return STATUS_INVALID_PARAMETER;
    *Object = nullptr;
    kav::core::KProcess* process = HandleProcess(Handle, AccessMode);
    if (!process || !Handle) return STATUS_INVALID_HANDLE;
    DWORD granted = 0;
    std::shared_ptr<KObject> object = process->m_handles.Lookup(TableHandle(Handle), &granted);
    if (!object) return STATUS_INVALID_HANDLE;
    // A null ObjectType accepts an object of any type. Naming the type protects a caller that will
    // cast the result.
    if (ObjectType && object->Type() != ExpectedType(ObjectType)) return STATUS_OBJECT_TYPE_MISMATCH;
    // Kernel-mode callers are trusted: only a user-mode reference checks the handle's rights.
    if (AccessMode == UserMode && !kav::core::HandleAllows(object->Type(), granted, DesiredAccess))
        return STATUS_ACCESS_DENIED;
    if (HandleInformation) {
        HandleInformation->HandleAttributes = 0;
        HandleInformation->GrantedAccess = granted;
    }
    *Object = NewObjectReference(std::move(object));
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI ObOpenObjectByPointer(PVOID Object, ULONG HandleAttributes, PACCESS_STATE,
                                     ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType, KPROCESSOR_MODE,
                                     PHANDLE Handle) {
    if (!Handle) return STATUS_INVALID_PARAMETER;
    // Only a pointer from NewObjectReference can be opened. The new handle refers to the
    // underlying object, not to the record, so it stays valid after the record is dereferenced.
    std::shared_ptr<KObject> object = ReferencedObject(Object);
    if (!object) return STATUS_INVALID_PARAMETER;
    if (ObjectType && object->Type() != ExpectedType(ObjectType)) return STATUS_OBJECT_TYPE_MISMATCH;
    kav::core::KProcess* process = kav::core::CurrentProcess();
    // A kernel handle goes into the System process's table, so it can be used whichever process is
    // current later. MakeKernelHandle then marks it, or HandleProcess would search the wrong
    // table.
    bool kernel = (HandleAttributes & OBJ_KERNEL_HANDLE) != 0;
    if (kernel) {
        kav::core::CMachine* m = kav::core::CurrentMachine();
        process = m ? m->SystemProcess().get() : nullptr;
    }
    if (!process) return STATUS_INVALID_DEVICE_STATE;
    HANDLE h = process->m_handles.Insert(object, DesiredAccess, (HandleAttributes & OBJ_INHERIT) != 0);
    if (!h) return STATUS_INSUFFICIENT_RESOURCES;
    *Handle = kernel ? MakeKernelHandle(h) : h;
    return STATUS_SUCCESS;
}

LONG_PTR NTAPI ObfReferenceObject(PVOID Object) {
    ObjectReference* r = FindReference(Object);
    // A pointer that is not a live record is left uncounted and gives 0.
    if (!r) return 0;
    return ++r->references;
}

LONG_PTR NTAPI ObfDereferenceObject(PVOID Object) {
    ObjectReference* r = FindReference(Object);
    // Records are tried first; file objects are counted elsewhere, and a true result means the
    // pointer was one of those and has been dealt with.
    if (!r && DereferenceFileObject(Object)) return 0;
    if (!r) {
        std::fprintf(stderr, "kernel: dereference of an unknown object %p\n", Object);
        return 0;
    }
    // The decrement is atomic, so of several threads dropping references just one sees 0 and
    // deletes the record.
    LONG_PTR left = --r->references;
    if (left == 0) {
        {
            auto& t = References();
            std::lock_guard<std::mutex> g(t.lock);
            // Erased before the delete, so a lookup cannot return a record that is already gone.
            // The delete itself comes after the lock, because it may destroy the object too.
            t.live.erase(r);
        }
        delete r;
    }
    return left;
}

NTSTATUS NTAPI ObCloseHandle(HANDLE Handle, KPROCESSOR_MODE PreviousMode) {
    // Anything other than UserMode is treated as KernelMode, so marked handles reach the System
    // process's table.
    kav::core::KProcess* process = HandleProcess(Handle, PreviousMode == UserMode ? UserMode : KernelMode);
    if (!process) return STATUS_INVALID_HANDLE;
    auto object = process->m_handles.Remove(TableHandle(Handle));
    if (!object) return STATUS_INVALID_HANDLE;
    object->OnHandleClosed(*process, TableHandle(Handle));
    // Only handles are counted here. References from ObReferenceObjectByHandle keep the object
    // alive but do not hold back this last-handle step.
    if (--object->m_handleCount == 0) object->OnLastHandleClosed();
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI ZwClose(HANDLE Handle) {
    // Closes as kernel mode, which handles both kinds: marked handles in the System process's
    // table, plain ones in the current process's.
    return ObCloseHandle(Handle, KernelMode);
}

// ---- Processes and threads -----------------------------------------------------------------

NTSTATUS NTAPI PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES, HANDLE,
                                    PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine, PVOID StartContext) {
    kav::core::CMachine* m = kav::core::CurrentMachine();
    if (!m || !ThreadHandle || !StartRoutine) return STATUS_INVALID_PARAMETER;
    auto system = m->SystemProcess();
    // The new thread belongs to the System process; the process handle parameter is ignored. The
    // routine and its context are captured by value because this call may return before the thread
    // runs. Returning from the routine ends the thread with STATUS_SUCCESS.
    auto thread = kav::core::StartSystemThread(system, [StartRoutine, StartContext]() -> DWORD {
        StartRoutine(StartContext);
        return STATUS_SUCCESS;
    });
    // A DesiredAccess of 0 is taken as full access.
    HANDLE h = system->m_handles.Insert(thread, DesiredAccess ? DesiredAccess : THREAD_ALL_ACCESS, false);
    if (!h) return STATUS_INSUFFICIENT_RESOURCES;
    *ThreadHandle = MakeKernelHandle(h);
    if (ClientId) {
        ClientId->UniqueProcess = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(system->Id()));
        ClientId->UniqueThread = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(thread->Id()));
    }
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI PsTerminateSystemThread(NTSTATUS ExitStatus) {
    // Ends the calling thread with the status as its exit code; the return below only satisfies
    // the signature.
    ExitThread(static_cast<DWORD>(ExitStatus));
    return STATUS_SUCCESS;
}

HANDLE NTAPI PsGetCurrentProcessId(void) {
    kav::core::KProcess* p = kav::core::CurrentProcess();
    // Id 0 stands for a caller with no current process.
    return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(p ? p->Id() : 0));
}

HANDLE NTAPI PsGetCurrentThreadId(void) {
    kav::core::KThread* t = kav::core::CurrentThread();
    return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(t ? t->Id() : 0));
}

PEPROCESS NTAPI PsGetCurrentProcess(void) {
    // The process pointer itself in opaque form, not a counted record: it adds no reference and
    // the reference table does not know it. PsGetProcessId and similar calls cast it back.
    return reinterpret_cast<PEPROCESS>(kav::core::CurrentProcess());
}
PETHREAD NTAPI PsGetCurrentThread(void) {
    return reinterpret_cast<PETHREAD>(kav::core::CurrentThread());
}
HANDLE NTAPI PsGetProcessId(PEPROCESS Process) {
    auto* p = reinterpret_cast<kav::core::KProcess*>(Process);
    return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(p ? p->Id() : 0));
}
BOOLEAN NTAPI PsIsSystemThread(PETHREAD Thread) {
    auto* t = reinterpret_cast<kav::core::KThread*>(Thread);
    // A thread counts as a system thread when its process has the System process's id. A null
    // thread gives FALSE.
    return t && t->Process().Id() == t->Machine().SystemProcess()->Id() ? TRUE : FALSE;
}

}  // extern "C"
