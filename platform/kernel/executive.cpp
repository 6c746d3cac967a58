// Pool, lookaside lists and the executive's locks. Pool blocks carry a header with their size
// and tag, so a free can check the tag and drop the dispatcher objects a driver placed inside.
#include "kernel/internal.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace kav::kernel {
namespace {

constexpr ULONG kPoolMagic = 0x6c6f6f50;  // "Pool"
constexpr ULONG kFreedMagic = 0x65657246;

// With an 8-byte size and two 4-byte fields the header is 16 bytes, so the memory after it keeps
// the 16-byte alignment of the block.
struct alignas(16) PoolHeader {
    SIZE_T size;
    ULONG tag;
    ULONG magic;
};

// Valid only for the exact pointer Allocate returned; a pointer into the middle of a block would
// read its contents as a header.
PoolHeader* HeaderOf(PVOID p) {
    return reinterpret_cast<PoolHeader*>(p) - 1;
}

PVOID Allocate(SIZE_T bytes, ULONG tag, bool zero) {
    // The upper bound of 2^40 bytes catches sizes that wrapped below zero, such as 0 - 8, and
    // ensures that adding the header cannot overflow.
    if (bytes == 0 || bytes > (SIZE_T(1) << 40)) return nullptr;
    auto* h = static_cast<PoolHeader*>(std::malloc(sizeof(PoolHeader) + bytes));
    if (!h) return nullptr;
    h->size = bytes;
    h->tag = tag;
    h->magic = kPoolMagic;
    if (zero) std::memset(h + 1, 0, bytes);
    return h + 1;
}

// A free of something that is not a live pool block would stop a real kernel; here it is
// reported and ignored so the test that caused it fails on its own checks.
void Free(PVOID p, ULONG tag, bool checkTag) {
    if (!p) return;
    PoolHeader* h = HeaderOf(p);
    if (h->magic != kPoolMagic) {
        std::fprintf(stderr, "kernel: free of a block that is not pool (%p)\n", p);
        return;
    }
    // A wrong tag is only reported; the block is still freed.
    if (checkTag && tag != h->tag)
        std::fprintf(stderr, "kernel: pool block %p freed with tag %08x, allocated with %08x\n", p, tag,
                     h->tag);
    // Must come before the free. The table is keyed by address, so once the memory is released
    // another thread could get the same address, bind a new event there and have it dropped by
    // this call.
    ForgetDispatcherObjects(p, h->size);
    // Changed before the memory goes back, so the header no longer passes as a live block.
    h->magic = kFreedMagic;
    std::free(h);
}

// A lookaside list's free entries, reused before new pool is asked for.
struct Lookaside {
    std::mutex lock;
    // Used as a stack, so the entry freed last is handed out first. The blocks in it belong to the
    // list until they are taken.
    std::vector<PVOID> free;
};

}  // namespace

// An executive resource: recursive for its exclusive owner, who may also acquire it shared
// (counted as exclusive); shared owners are counted per thread.
struct Resource {
    std::mutex lock;
    std::condition_variable cv;
    // 0 means no exclusive owner. While it is set, shared is empty.
    ERESOURCE_THREAD owner = 0;
    ULONG exclusiveCount = 0;
    // Holds only threads with a count of at least 1, so an empty map means there are no shared
    // owners.
    std::map<ERESOURCE_THREAD, ULONG> shared;

    BOOLEAN Acquire(bool exclusive, BOOLEAN wait, ERESOURCE_THREAD me) {
        std::unique_lock<std::mutex> g(lock);
        // A nested acquire by the exclusive owner, shared or exclusive, only raises the count;
        // each one needs its own release.
        if (owner == me) {
            ++exclusiveCount;
            return TRUE;
        }
        // A thread that already holds it shared gets in again without waiting. Its entry also
        // means that no thread owns the resource exclusively.
        if (!exclusive) {
            auto it = shared.find(me);
            if (it != shared.end()) {
                ++it->second;
                return TRUE;
            }
        }
        // Shared access needs no exclusive owner; exclusive access also needs no shared owners,
        // the caller included. A thread holding it shared must therefore release it before asking
        // for it exclusively, or it waits on itself.
        auto free = [&] { return owner == 0 && (!exclusive ? true : shared.empty()); };
        if (!free()) {
            if (!wait) return FALSE;
            cv.wait(g, free);
        }
        if (exclusive) {
            owner = me;
            exclusiveCount = 1;
        } else {
            shared[me] = 1;
        }
        return TRUE;
    }

    void Release(ERESOURCE_THREAD me) {
        std::lock_guard<std::mutex> g(lock);
        if (owner == me) {
            // Acquiring exclusive and then shared gives a count of 2, so the first release leaves
            // 1 and the second frees the resource.
            if (--exclusiveCount == 0) owner = 0;
        } else {
            auto it = shared.find(me);
            if (it == shared.end()) {
                std::fprintf(stderr, "kernel: resource released by a thread that does not own it\n");
                return;
            }
            // Erased at zero, because a leftover entry would keep shared.empty() false and block
            // exclusive owners.
            if (--it->second == 0) shared.erase(it);
        }
        // Wakes all waiters since several shared ones may enter together; each checks its own
        // condition again.
        cv.notify_all();
    }
};

namespace {

PVOID DefaultAllocate(POOL_TYPE, SIZE_T bytes, ULONG tag) {
    return Allocate(bytes, tag, false);
}
void DefaultFree(PVOID p) {
    // A lookaside free function receives no tag, so there is nothing to compare.
    Free(p, 0, false);
}

}  // namespace
}  // namespace kav::kernel

using namespace kav::kernel;

extern "C" {

PVOID NTAPI ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag) {
    // Exactly one pool kind must be named.
    POOL_FLAGS kinds = Flags & (POOL_FLAG_NON_PAGED | POOL_FLAG_NON_PAGED_EXECUTE | POOL_FLAG_PAGED);
    // Clearing the lowest set bit leaves something only when two or more kinds are named: 6 & 5 is
    // 4, while 4 & 3 is 0. A tag of 0 is refused too.
    if (kinds == 0 || (kinds & (kinds - 1)) != 0 || Tag == 0) return nullptr;
    // Zeroed unless the caller opts out, the opposite of ExAllocatePoolWithTag.
    return Allocate(NumberOfBytes, Tag, !(Flags & POOL_FLAG_UNINITIALIZED));
}

PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE, SIZE_T NumberOfBytes, ULONG Tag) {
    return Allocate(NumberOfBytes, Tag, false);
}

PVOID NTAPI ExAllocatePoolZero(POOL_TYPE, SIZE_T NumberOfBytes, ULONG Tag) {
    return Allocate(NumberOfBytes, Tag, true);
}

VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag) {
    Free(P, Tag, true);
}
VOID NTAPI ExFreePool(PVOID P) {
    Free(P, 0, false);
}

VOID NTAPI ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION AllocateFn,
                                           PFREE_FUNCTION FreeFn, ULONG, SIZE_T Size, ULONG Tag,
                                           USHORT Depth) {
    // Spelled with its namespace because the parameter of the same name hides the type.
    Lookaside->Internal = new kav::kernel::Lookaside;
    Lookaside->Size = Size;
    Lookaside->Tag = Tag;
    Lookaside->Depth = Depth ? Depth : 256;  // 0 asks for the system's default depth
    Lookaside->Type = NonPagedPool;
    Lookaside->Allocate = AllocateFn ? AllocateFn : DefaultAllocate;
    Lookaside->Free = FreeFn ? FreeFn : DefaultFree;
}

VOID NTAPI ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside) {
    auto* l = static_cast<kav::kernel::Lookaside*>(Lookaside->Internal);
    if (!l) return;
    // Frees only the entries resting on the list. Those still in use are not tracked here, so the
    // driver has to give them back before deleting the list.
    for (PVOID p : l->free) Lookaside->Free(p);
    delete l;
    Lookaside->Internal = nullptr;
}

PVOID NTAPI ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside) {
    auto* l = static_cast<kav::kernel::Lookaside*>(Lookaside->Internal);
    {
        // The lock covers the list only; the allocate function, which may be the driver's, runs
        // without it. A reused entry still has its old contents.
        std::lock_guard<std::mutex> g(l->lock);
        if (!l->free.empty()) {
            PVOID p = l->free.back();
            l->free.pop_back();
            return p;
        }
    }
    return Lookaside->Allocate(Lookaside->Type, Lookaside->Size, Lookaside->Tag);
}

VOID NTAPI ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry) {
    auto* l = static_cast<kav::kernel::Lookaside*>(Lookaside->Internal);
    {
        std::lock_guard<std::mutex> g(l->lock);
        // Depth caps the idle entries: with 256 of them on the list, the next one freed goes to
        // the free function.
        if (l->free.size() < Lookaside->Depth) {
            l->free.push_back(Entry);
            return;
        }
    }
    Lookaside->Free(Entry);
}

VOID NTAPI ExInitializePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION AllocateFn,
                                          PFREE_FUNCTION FreeFn, ULONG Flags, SIZE_T Size, ULONG Tag,
                                          USHORT Depth) {
    ExInitializeNPagedLookasideList(Lookaside, AllocateFn, FreeFn, Flags, Size, Tag, Depth);
    // Set after the shared initialisation, which writes NonPagedPool. The type is passed to the
    // allocate function.
    Lookaside->Type = PagedPool;
}
VOID NTAPI ExDeletePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside) {
    ExDeleteNPagedLookasideList(Lookaside);
}
PVOID NTAPI ExAllocateFromPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside) {
    return ExAllocateFromNPagedLookasideList(Lookaside);
}
VOID NTAPI ExFreeToPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry) {
    ExFreeToNPagedLookasideList(Lookaside, Entry);
}

// ---- Fast mutexes: Count is 0 when free, 1 when held ---------------------------------------

VOID NTAPI ExInitializeFastMutex(PFAST_MUTEX FastMutex) {
    std::memset(FastMutex, 0, sizeof(*FastMutex));
}

BOOLEAN NTAPI ExTryToAcquireFastMutex(PFAST_MUTEX FastMutex) {
    LONG expected = 0;
    // Never waits and is not recursive: a thread that already holds the mutex gets FALSE.
    return std::atomic_ref<LONG>(FastMutex->Count).compare_exchange_strong(expected, 1) ? TRUE : FALSE;
}

VOID NTAPI ExAcquireFastMutex(PFAST_MUTEX FastMutex) {
    std::atomic_ref<LONG> count(FastMutex->Count);
    for (;;) {
        LONG expected = 0;
        if (count.compare_exchange_weak(expected, 1)) return;
        // A weak exchange can fail although the mutex is free, with expected still 0. Waiting on 0
        // would then sleep on a free mutex, so that case just tries again.
        if (expected != 0) count.wait(expected);
    }
}

VOID NTAPI ExReleaseFastMutex(PFAST_MUTEX FastMutex) {
    std::atomic_ref<LONG> count(FastMutex->Count);
    // Stored before the notify, so the woken thread finds the mutex free. One is enough to wake,
    // as only one can take it.
    count.store(0);
    count.notify_one();
}

VOID NTAPI ExAcquireFastMutexUnsafe(PFAST_MUTEX FastMutex) {
    ExAcquireFastMutex(FastMutex);
}
VOID NTAPI ExReleaseFastMutexUnsafe(PFAST_MUTEX FastMutex) {
    ExReleaseFastMutex(FastMutex);
}

// ---- Push locks: bit 0 is the exclusive owner, the rest counts shared owners in steps of 2 --

VOID FLTAPI FltInitializePushLock(PEX_PUSH_LOCK PushLock) {
    PushLock->Value = 0;
}
VOID FLTAPI FltDeletePushLock(PEX_PUSH_LOCK PushLock) {
    if (PushLock->Value != 0)
        std::fprintf(stderr, "kernel: push lock %p deleted while held\n", (void*)PushLock);
}

VOID FLTAPI FltAcquirePushLockExclusive(PEX_PUSH_LOCK PushLock) {
    std::atomic_ref<ULONG_PTR> v(PushLock->Value);
    for (;;) {
        // Requires the whole value to be 0, so it waits for shared owners as well as for an
        // exclusive one.
        ULONG_PTR expected = 0;
        if (v.compare_exchange_weak(expected, 1)) return;
        if (expected != 0) v.wait(expected);
    }
}

VOID FLTAPI FltAcquirePushLockShared(PEX_PUSH_LOCK PushLock) {
    std::atomic_ref<ULONG_PTR> v(PushLock->Value);
    for (;;) {
        ULONG_PTR cur = v.load();
        if (cur & 1) {
            v.wait(cur);
            continue;
        }
        // Adds one shared owner, so two of them make the value 4. If the value changed meanwhile,
        // the loop reads it again and rechecks the exclusive bit.
        if (v.compare_exchange_weak(cur, cur + 2)) return;
    }
}

VOID FLTAPI FltReleasePushLock(PEX_PUSH_LOCK PushLock) {
    std::atomic_ref<ULONG_PTR> v(PushLock->Value);
    ULONG_PTR cur = v.load();
    // The value itself tells which kind of hold is released: with bit 0 set no shared owner can
    // enter, so it is exactly 1. Otherwise fetch_sub returns the value before the subtraction, and
    // 2 marks the last shared owner.
    if (cur & 1)
        v.store(0);
    else if (v.fetch_sub(2) != 2)
        return;  // other shared owners remain: nobody can enter yet
    v.notify_all();
}

// ---- Executive resources -------------------------------------------------------------------

VOID NTAPI KeEnterCriticalRegion(void) {}
VOID NTAPI KeLeaveCriticalRegion(void) {}

ERESOURCE_THREAD NTAPI ExGetCurrentResourceThread(void) {
    // The address of the current thread object serves as the owner id.
    return reinterpret_cast<ERESOURCE_THREAD>(kav::core::CurrentThread());
}

NTSTATUS NTAPI ExInitializeResourceLite(PERESOURCE Resource) {
    Resource->Internal = new kav::kernel::Resource;
    return STATUS_SUCCESS;
}

// Nobody may hold or wait for the resource at this point, since its lock and condition variable
// are destroyed with it.
NTSTATUS NTAPI ExDeleteResourceLite(PERESOURCE Resource) {
    delete static_cast<kav::kernel::Resource*>(Resource->Internal);
    Resource->Internal = nullptr;
    return STATUS_SUCCESS;
}

BOOLEAN NTAPI ExAcquireResourceExclusiveLite(PERESOURCE Resource, BOOLEAN Wait) {
    return static_cast<kav::kernel::Resource*>(Resource->Internal)
        ->Acquire(true, Wait, ExGetCurrentResourceThread());
}

BOOLEAN NTAPI ExAcquireResourceSharedLite(PERESOURCE Resource, BOOLEAN Wait) {
    return static_cast<kav::kernel::Resource*>(Resource->Internal)
        ->Acquire(false, Wait, ExGetCurrentResourceThread());
}

VOID NTAPI ExReleaseResourceForThreadLite(PERESOURCE Resource, ERESOURCE_THREAD ResourceThreadId) {
    // Releases the hold of the thread named by the id, which need not be the calling thread.
    static_cast<kav::kernel::Resource*>(Resource->Internal)->Release(ResourceThreadId);
}

VOID NTAPI ExReleaseResourceLite(PERESOURCE Resource) {
    ExReleaseResourceForThreadLite(Resource, ExGetCurrentResourceThread());
}

BOOLEAN NTAPI ExIsResourceAcquiredExclusiveLite(PERESOURCE Resource) {
    auto* r = static_cast<kav::kernel::Resource*>(Resource->Internal);
    std::lock_guard<std::mutex> g(r->lock);
    return r->owner == ExGetCurrentResourceThread() ? TRUE : FALSE;
}

ULONG NTAPI ExIsResourceAcquiredSharedLite(PERESOURCE Resource) {
    auto* r = static_cast<kav::kernel::Resource*>(Resource->Internal);
    std::lock_guard<std::mutex> g(r->lock);
    ERESOURCE_THREAD me = ExGetCurrentResourceThread();
    // The exclusive owner also counts as holding it shared, and gets its nesting count.
    if (r->owner == me) return r->exclusiveCount;
    auto it = r->shared.find(me);
    return it == r->shared.end() ? 0 : it->second;
}

}  // extern "C"
