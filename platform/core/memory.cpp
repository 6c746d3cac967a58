// Local, global, heap and COM task memory: all on the C heap with a size header, so
// LocalSize/HeapSize answer exactly and ZEROINIT reallocations clear the new tail. A heap made
// by HeapCreate keeps its blocks in a list, so that HeapDestroy frees them all at once.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "core/core.h"
#include "core/lasterror.h"

using kav::core::FailNull;

namespace {

struct alignas(16) Header {
    SIZE_T size;
    SIZE_T magic;
};
constexpr SIZE_T kMagic = 0x4B41564D454D3031ULL;
// A block of a heap made by HeapCreate: its link into the heap's list sits before the header, so
// that HeapDestroy frees what the heap still holds.
constexpr SIZE_T kPrivateMagic = 0x4B41564D454D3032ULL;
constexpr SIZE_T kHeapMagic = 0x4B41564850524956ULL;

struct PrivateHeap;

struct alignas(16) Link {
    Link* prev;
    Link* next;
    PrivateHeap* heap;
};

struct PrivateHeap {
    SIZE_T magic = kHeapMagic;
    std::mutex lock;
    Link blocks{&blocks, &blocks, this};
    SIZE_T maximum = 0;  // 0: grows as needed
    SIZE_T used = 0;
};

int g_processHeap;

PrivateHeap* PrivateHeapOf(HANDLE heap) {
    if (!heap || heap == &g_processHeap) return nullptr;
    auto* h = static_cast<PrivateHeap*>(heap);
    return h->magic == kHeapMagic ? h : nullptr;
}

// Sizes whose block would not fit the address space fail instead of wrapping round to a short block.
bool Fits(SIZE_T bytes, SIZE_T overhead) {
    return bytes <= static_cast<SIZE_T>(PTRDIFF_MAX) - overhead;
}

void* Allocate(SIZE_T bytes, bool zero) {
    if (!Fits(bytes, sizeof(Header))) return FailNull(ERROR_NOT_ENOUGH_MEMORY);
    auto* h = static_cast<Header*>(zero ? std::calloc(1, sizeof(Header) + bytes) : std::malloc(sizeof(Header) + bytes));
    if (!h) return FailNull(ERROR_NOT_ENOUGH_MEMORY);
    h->size = bytes;
    h->magic = kMagic;
    return h + 1;
}

void LinkIn(PrivateHeap* heap, Link* link) {
    link->heap = heap;
    link->prev = heap->blocks.prev;
    link->next = &heap->blocks;
    heap->blocks.prev->next = link;
    heap->blocks.prev = link;
}

void Unlink(Link* link) {
    link->prev->next = link->next;
    link->next->prev = link->prev;
}

void* AllocatePrivate(PrivateHeap* heap, SIZE_T bytes, bool zero) {
    constexpr SIZE_T overhead = sizeof(Link) + sizeof(Header);
    if (!Fits(bytes, overhead)) return FailNull(ERROR_NOT_ENOUGH_MEMORY);
    std::lock_guard<std::mutex> guard(heap->lock);
    if (heap->maximum && bytes > heap->maximum - heap->used) return FailNull(ERROR_NOT_ENOUGH_MEMORY);
    auto* link = static_cast<Link*>(zero ? std::calloc(1, overhead + bytes) : std::malloc(overhead + bytes));
    if (!link) return FailNull(ERROR_NOT_ENOUGH_MEMORY);
    LinkIn(heap, link);
    heap->used += bytes;
    auto* h = reinterpret_cast<Header*>(link + 1);
    h->size = bytes;
    h->magic = kPrivateMagic;
    return h + 1;
}

Header* HeaderOf(const void* p) {
    auto* h = static_cast<Header*>(const_cast<void*>(p)) - 1;
    return h->magic == kMagic || h->magic == kPrivateMagic ? h : nullptr;
}

Link* LinkOf(Header* h) {
    return h->magic == kPrivateMagic ? reinterpret_cast<Link*>(h) - 1 : nullptr;
}

bool Release(void* p) {
    if (!p) return true;
    Header* h = HeaderOf(p);
    if (!h) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (Link* link = LinkOf(h)) {
        PrivateHeap* heap = link->heap;
        std::lock_guard<std::mutex> guard(heap->lock);
        Unlink(link);
        heap->used -= h->size;
        h->magic = 0;
        std::free(link);
        return true;
    }
    h->magic = 0;
    std::free(h);
    return true;
}

void* Reallocate(void* p, SIZE_T bytes, bool zero) {
    if (!p) return Allocate(bytes, zero);
    Header* h = HeaderOf(p);
    if (!h) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    const SIZE_T old = h->size;
    Header* n = nullptr;
    if (Link* link = LinkOf(h)) {
        constexpr SIZE_T overhead = sizeof(Link) + sizeof(Header);
        if (!Fits(bytes, overhead)) return FailNull(ERROR_NOT_ENOUGH_MEMORY);
        PrivateHeap* heap = link->heap;
        std::lock_guard<std::mutex> guard(heap->lock);
        if (heap->maximum && bytes > old && bytes - old > heap->maximum - heap->used)
            return FailNull(ERROR_NOT_ENOUGH_MEMORY);
        Unlink(link);
        auto* moved = static_cast<Link*>(std::realloc(link, overhead + bytes));
        if (!moved) {
            LinkIn(heap, link);
            return FailNull(ERROR_NOT_ENOUGH_MEMORY);
        }
        LinkIn(heap, moved);
        heap->used = heap->used - old + bytes;
        n = reinterpret_cast<Header*>(moved + 1);
    } else {
        if (!Fits(bytes, sizeof(Header))) return FailNull(ERROR_NOT_ENOUGH_MEMORY);
        n = static_cast<Header*>(std::realloc(h, sizeof(Header) + bytes));
        if (!n) return FailNull(ERROR_NOT_ENOUGH_MEMORY);
    }
    n->size = bytes;
    if (zero && bytes > old) std::memset(reinterpret_cast<BYTE*>(n + 1) + old, 0, bytes - old);
    return n + 1;
}

// A block given with a heap must belong to that heap (the process heap's blocks to none).
bool BelongsTo(HANDLE heap, const void* p) {
    Header* h = HeaderOf(p);
    if (!h) return false;
    Link* link = LinkOf(h);
    return link ? static_cast<HANDLE>(link->heap) == heap : heap == &g_processHeap;
}

}  // namespace

HLOCAL WINAPI LocalAlloc(UINT flags, SIZE_T bytes) { return Allocate(bytes, flags & LMEM_ZEROINIT); }
HLOCAL WINAPI LocalReAlloc(HLOCAL mem, SIZE_T bytes, UINT flags) { return Reallocate(mem, bytes, flags & LMEM_ZEROINIT); }
HLOCAL WINAPI LocalFree(HLOCAL mem) { return Release(mem) ? nullptr : mem; }
LPVOID WINAPI LocalLock(HLOCAL mem) { return mem; }
BOOL WINAPI LocalUnlock(HLOCAL) { return FALSE; }
SIZE_T WINAPI LocalSize(HLOCAL mem) {
    Header* h = mem ? HeaderOf(mem) : nullptr;
    return h ? h->size : 0;
}
HGLOBAL WINAPI GlobalAlloc(UINT flags, SIZE_T bytes) { return Allocate(bytes, flags & GMEM_ZEROINIT); }
HGLOBAL WINAPI GlobalFree(HGLOBAL mem) { return Release(mem) ? nullptr : mem; }
LPVOID WINAPI GlobalLock(HGLOBAL mem) { return mem; }
BOOL WINAPI GlobalUnlock(HGLOBAL) { return FALSE; }

HANDLE WINAPI GetProcessHeap() {
    return &g_processHeap;
}
HANDLE WINAPI HeapCreate(DWORD, SIZE_T, SIZE_T dwMaximumSize) {
    auto* heap = new (std::nothrow) PrivateHeap;
    if (!heap) return FailNull(ERROR_NOT_ENOUGH_MEMORY);
    heap->maximum = dwMaximumSize;
    return heap;
}
// Frees every block the heap still holds; the process heap is never destroyed.
BOOL WINAPI HeapDestroy(HANDLE hHeap) {
    PrivateHeap* heap = PrivateHeapOf(hHeap);
    if (!heap) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> guard(heap->lock);
        for (Link* link = heap->blocks.next; link != &heap->blocks;) {
            Link* next = link->next;
            reinterpret_cast<Header*>(link + 1)->magic = 0;
            std::free(link);
            link = next;
        }
        heap->magic = 0;
    }
    delete heap;
    return TRUE;
}
LPVOID WINAPI HeapAlloc(HANDLE hHeap, DWORD flags, SIZE_T bytes) {
    const bool zero = flags & HEAP_ZERO_MEMORY;
    if (PrivateHeap* heap = PrivateHeapOf(hHeap)) return AllocatePrivate(heap, bytes, zero);
    return Allocate(bytes, zero);
}
LPVOID WINAPI HeapReAlloc(HANDLE hHeap, DWORD flags, LPVOID mem, SIZE_T bytes) {
    if (!mem || !BelongsTo(hHeap, mem)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return Reallocate(mem, bytes, flags & HEAP_ZERO_MEMORY);
}
BOOL WINAPI HeapFree(HANDLE hHeap, DWORD, LPVOID mem) {
    if (!mem) return TRUE;
    if (!BelongsTo(hHeap, mem)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return Release(mem) ? TRUE : FALSE;
}
SIZE_T WINAPI HeapSize(HANDLE hHeap, DWORD, LPCVOID mem) {
    if (!mem || !BelongsTo(hHeap, mem)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return static_cast<SIZE_T>(-1);
    }
    return HeaderOf(mem)->size;
}

LPVOID WINAPI CoTaskMemAlloc(SIZE_T cb) { return Allocate(cb, false); }
LPVOID WINAPI CoTaskMemRealloc(LPVOID pv, SIZE_T cb) { return Reallocate(pv, cb, false); }
void WINAPI CoTaskMemFree(LPVOID pv) { Release(pv); }
