// What a thread keeps for its next calls: buffers with their room, the last few answers, spare
// blocks. A copy runs the same few calls per file on one thread, and most of their allocations,
// hashes and access checks repeat the last file's, so each call site keeps its own object per
// thread, here, without a lock. The one `thread_local` of the platform's caches is inside this
// type: each kept object is made at its thread's first use and destroyed (its drain) when the
// thread ends, and a late caller (a destructor run after it at the thread's end) is told so
// instead of meeting a destroyed object. A map from thread to object under a lock was the
// alternative: a lock and a look-up per call cost more than most of the work they would keep.
#pragma once

#include <cxxabi.h>

#include <cstddef>
#include <new>

namespace kav::core {

// `T` is default-constructible; `Tag` tells apart two call sites keeping the same type (a type
// another call site may keep too, a standard container, always takes a tag of its own).
template <class T, class Tag = T>
class ThreadKept {
public:
    // The thread's object, made at its first call; null once the thread's end has destroyed it
    // (a caller then keeps nothing, and nothing is made again).
    static T* Get() {
        Place& place = Here();
        if (place.object) [[likely]]
            return place.object;
        if (place.ended) return nullptr;
        return Make(place);
    }

    // The thread's object if it has been made and not yet destroyed; never makes it.
    static T* IfMade() { return Here().object; }

    // The thread's object, for callers that need one whatever happens: one asked for after the
    // thread's end destroyed it is made again and destroyed again after.
    static T& Mine() {
        Place& place = Here();
        if (place.object) [[likely]]
            return *place.object;
        return *Make(place);
    }

private:
    // Trivially destroyed and constant-initialised: no guard on the way in, and readable to the
    // thread's very end, after the object it holds has gone.
    struct Place {
        T* object = nullptr;
        bool ended = false;
        alignas(T) std::byte room[sizeof(T)];
    };

    static constexpr char kImage = 0;

    static Place& Here() {
        constinit thread_local Place place{};
        return place;
    }

    static T* Make(Place& place) {
        T* made = ::new (static_cast<void*>(place.room)) T();
        // The runtime's own hook for thread_local destructors: it runs them at the thread's end,
        // the later made the sooner, also those registered while the end is running. The last
        // argument keeps the image holding `End` loaded until then.
        if (__cxxabiv1::__cxa_thread_atexit(&End, &place, const_cast<char*>(&kImage)) != 0) {
            made->~T();
            throw std::bad_alloc();
        }
        place.object = made;
        return made;
    }

    static void End(void* p) {
        Place& place = *static_cast<Place*>(p);
        T* object = place.object;
        place.object = nullptr;  // a call from the destructor itself keeps nothing
        place.ended = true;
        object->~T();
    }
};

// The blocks an allocator below keeps for one thread: up to eight of one size.
struct KeptBlocks {
    static constexpr int kKept = 8;
    size_t size = 0;
    int count = 0;
    void* blocks[kKept];
    ~KeptBlocks() {
        while (count) ::operator delete(blocks[--count]);
    }
};

// For std::allocate_shared of objects a thread makes and frees one after another (a handle's
// object per open): a freed block is kept for the thread's next allocation instead of going back
// to the heap. A block freed on another thread than its maker's is kept there; once the thread's
// end has drained them, blocks go to the heap. `Tag` gives each kind of object its own blocks.
template <class T, class Tag>
struct KeptBlockAllocator {
    using value_type = T;
    KeptBlockAllocator() = default;
    template <class U>
    KeptBlockAllocator(const KeptBlockAllocator<U, Tag>&) {}
    T* allocate(size_t n) {
        KeptBlocks* kept = ThreadKept<KeptBlocks, Tag>::IfMade();
        if (kept && kept->count && kept->size == n * sizeof(T))
            return static_cast<T*>(kept->blocks[--kept->count]);
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, size_t n) {
        KeptBlocks* kept = ThreadKept<KeptBlocks, Tag>::Get();
        const size_t size = n * sizeof(T);
        if (kept && kept->count < KeptBlocks::kKept && (!kept->count || kept->size == size)) {
            kept->size = size;
            kept->blocks[kept->count++] = p;
            return;
        }
        ::operator delete(p);
    }
    template <class U>
    bool operator==(const KeptBlockAllocator<U, Tag>&) const {
        return true;
    }
};

}  // namespace kav::core
