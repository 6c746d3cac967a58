// Local, global, heap and COM task memory: all on the C heap with a size header, so
// LocalSize/HeapSize answer exactly and ZEROINIT reallocations clear the new tail.
#include <cstdlib>
#include <cstring>

#include "core/core.h"

namespace {

struct alignas(16) Header {
    SIZE_T size;
    SIZE_T magic;
};
constexpr SIZE_T kMagic = 0x4B41564D454D3031ULL;

void* Allocate(SIZE_T bytes, bool zero) {
    auto* h = static_cast<Header*>(zero ? std::calloc(1, sizeof(Header) + bytes) : std::malloc(sizeof(Header) + bytes));
    if (!h) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    h->size = bytes;
    h->magic = kMagic;
    return h + 1;
}

Header* HeaderOf(const void* p) {
    auto* h = static_cast<Header*>(const_cast<void*>(p)) - 1;
    return h->magic == kMagic ? h : nullptr;
}

bool Release(void* p) {
    if (!p) return true;
    Header* h = HeaderOf(p);
    if (!h) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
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
    SIZE_T old = h->size;
    auto* n = static_cast<Header*>(std::realloc(h, sizeof(Header) + bytes));
    if (!n) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    n->size = bytes;
    if (zero && bytes > old) std::memset(reinterpret_cast<BYTE*>(n + 1) + old, 0, bytes - old);
    return n + 1;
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
    static int heap;
    return &heap;
}
HANDLE WINAPI HeapCreate(DWORD, SIZE_T, SIZE_T) { return GetProcessHeap(); }
BOOL WINAPI HeapDestroy(HANDLE) { return TRUE; }
LPVOID WINAPI HeapAlloc(HANDLE, DWORD flags, SIZE_T bytes) { return Allocate(bytes, flags & HEAP_ZERO_MEMORY); }
LPVOID WINAPI HeapReAlloc(HANDLE, DWORD flags, LPVOID mem, SIZE_T bytes) {
    return Reallocate(mem, bytes, flags & HEAP_ZERO_MEMORY);
}
BOOL WINAPI HeapFree(HANDLE, DWORD, LPVOID mem) { return Release(mem) ? TRUE : FALSE; }
SIZE_T WINAPI HeapSize(HANDLE, DWORD, LPCVOID mem) {
    Header* h = mem ? HeaderOf(mem) : nullptr;
    return h ? h->size : static_cast<SIZE_T>(-1);
}

LPVOID WINAPI CoTaskMemAlloc(SIZE_T cb) { return Allocate(cb, false); }
LPVOID WINAPI CoTaskMemRealloc(LPVOID pv, SIZE_T cb) { return Reallocate(pv, cb, false); }
void WINAPI CoTaskMemFree(LPVOID pv) { Release(pv); }
