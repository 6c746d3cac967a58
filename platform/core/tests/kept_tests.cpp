// The per-thread kept objects and the slot table the platform's caches are built on.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "core/slottable.h"
#include "core/threadkept.h"

namespace {

using kav::core::CSlotTable;
using kav::core::ThreadKept;

// ---- Per-thread kept objects --------------------------------------------------------------------

struct Counted {
    static inline int made = 0, ended = 0;
    int value = 0;
    Counted() { ++made; }
    ~Counted() { ++ended; }
};

struct TagLate;
using LateKept = ThreadKept<Counted, TagLate>;

// What a destructor run at a thread's end after the kept object's found.
struct LateFindings {
    bool getWasNull = false, ifMadeWasNull = false;
    int remadeValue = -1;
};
LateFindings g_late;

// Made before the kept object, so destroyed after it at the thread's end.
struct LateUser {
    ~LateUser() {
        g_late.getWasNull = LateKept::Get() == nullptr;
        g_late.ifMadeWasNull = LateKept::IfMade() == nullptr;
        g_late.remadeValue = LateKept::Mine().value;  // made again, ended again after this
    }
};

// Its destructor, run at the thread's end, finds its own kept object already gone.
struct SelfUser {
    static inline bool sawItself = true;
    ~SelfUser();
};
struct TagSelf;
SelfUser::~SelfUser() {
    sawItself = ThreadKept<SelfUser, TagSelf>::Get() != nullptr;
}

TEST(ThreadKeptTest, EachThreadHasItsOwnMadeAtFirstUseAndEndedWithTheThread) {
    struct TagA;
    using Kept = ThreadKept<Counted, TagA>;
    Counted::made = Counted::ended = 0;
    Kept::Mine().value = 1;
    std::thread other([] {
        EXPECT_EQ(Kept::IfMade(), nullptr);
        EXPECT_EQ(Kept::Mine().value, 0);
        Kept::Mine().value = 2;
        EXPECT_EQ(Kept::Get(), &Kept::Mine());
    });
    other.join();
    EXPECT_EQ(Counted::made, 2);
    EXPECT_EQ(Counted::ended, 1);  // the other thread's, at its end
    EXPECT_EQ(Kept::Mine().value, 1);
}

TEST(ThreadKeptTest, TagsKeepApartObjectsOfOneType) {
    struct TagB;
    struct TagC;
    using B = ThreadKept<std::vector<int>, TagB>;
    using C = ThreadKept<std::vector<int>, TagC>;
    B::Mine().assign(3, 7);
    EXPECT_TRUE(C::Mine().empty());
    EXPECT_EQ(B::Mine().size(), 3u);
}

TEST(ThreadKeptTest, ACallAfterTheThreadsEndIsToldTheObjectHasGone) {
    Counted::made = Counted::ended = 0;
    g_late = {};
    SelfUser::sawItself = true;
    std::thread t([] {
        thread_local LateUser late;
        (void)&late;
        LateKept::Mine().value = 5;
        using Self = ThreadKept<SelfUser, TagSelf>;
        ASSERT_NE(Self::Get(), nullptr);
    });
    t.join();
    EXPECT_TRUE(g_late.getWasNull);
    EXPECT_TRUE(g_late.ifMadeWasNull);
    EXPECT_EQ(g_late.remadeValue, 0);  // a fresh object, not the ended one
    EXPECT_EQ(Counted::made, 2);
    EXPECT_EQ(Counted::ended, 2);  // the one made again ended too
    EXPECT_FALSE(SelfUser::sawItself);
}

// ---- Kept blocks ------------------------------------------------------------------------------------

// Blocks freed one after another come back to the next allocations of their size on the thread
// that freed them, never for a larger object, never for another thread; past the few kept they
// go to the heap, and a thread's end gives its kept ones back (the sanitizer build counts leaks).
TEST(KeptBlockAllocatorTest, AFreedBlockServesTheNextObjectOfItsSizeOnItsThread) {
    struct TagD;
    struct Small {
        int value = 1;
    };
    struct Big {
        char bytes[512] = {};
    };
    using SmallBlocks = kav::core::KeptBlockAllocator<Small, TagD>;
    using BigBlocks = kav::core::KeptBlockAllocator<Big, TagD>;
    auto first = std::allocate_shared<Small>(SmallBlocks());
    first->value = 7;
    const void* block = first.get();
    first.reset();
    auto again = std::allocate_shared<Small>(SmallBlocks());
    EXPECT_EQ(again.get(), block);
    EXPECT_EQ(again->value, 1) << "made afresh in the kept block";
    again.reset();
    auto big = std::allocate_shared<Big>(BigBlocks());
    EXPECT_NE(static_cast<const void*>(big.get()), block) << "a small block given for a large object";
    big.reset();  // another size while small ones are kept: to the heap

    // Freed on another thread: kept there, not handed back here.
    auto made = std::allocate_shared<Small>(SmallBlocks());
    const void* moved = made.get();
    std::thread([&] {
        made.reset();
        auto there = std::allocate_shared<Small>(SmallBlocks());
        EXPECT_EQ(there.get(), moved);
    }).join();
    auto here = std::allocate_shared<Small>(SmallBlocks());
    EXPECT_NE(here.get(), moved);
    here.reset();

    // More freed at once than are kept.
    std::vector<std::shared_ptr<Small>> many;
    for (int i = 0; i < 3 * kav::core::KeptBlocks::kKept; ++i)
        many.push_back(std::allocate_shared<Small>(SmallBlocks()));
    many.clear();
    using Kept = kav::core::ThreadKept<kav::core::KeptBlocks, TagD>;
    EXPECT_EQ(Kept::Mine().count, kav::core::KeptBlocks::kKept);
}

// ---- Slot table -------------------------------------------------------------------------------------

struct Entry {
    uint64_t key = 0;  // 0: free
    std::shared_ptr<int> value;
};
struct EntryKeys {
    using Key = uint64_t;
    static size_t Hash(uint64_t k) { return static_cast<size_t>(k % 7); }  // collisions on purpose
    static bool Free(const Entry& e) { return e.key == 0; }
    static bool Holds(const Entry& e, uint64_t k) { return e.key == k; }
    static void Claim(Entry& e, uint64_t k) { e.key = k; }
    static uint64_t KeyOf(const Entry& e) { return e.key; }
};
using Table = CSlotTable<Entry, EntryKeys>;

void AddAll(Table& t, uint64_t from, uint64_t to) {
    for (uint64_t k = from; k <= to; ++k) {
        if (2 * (t.Count() + 1) > t.Size())
            t.Rebuild([](Entry&) { return true; }, [&](size_t) { return t.Size() * 2; });
        bool added = false;
        Entry& e = t.Add(k, added);
        ASSERT_TRUE(added) << k;
        e.value = std::make_shared<int>(static_cast<int>(k));
    }
}

TEST(SlotTableTest, AnEmptyTableFindsNothing) {
    Table t;
    EXPECT_EQ(t.Find(3), nullptr);
    t.Reset(8);
    EXPECT_EQ(t.Find(3), nullptr);
    EXPECT_EQ(t.Count(), 0u);
}

TEST(SlotTableTest, GrowthKeepsEveryEntryAndAddFindsTheOneHeld) {
    Table t;
    t.Reset(4);
    AddAll(t, 1, 100);
    EXPECT_EQ(t.Count(), 100u);
    EXPECT_GE(t.Size(), 200u);
    for (uint64_t k = 1; k <= 100; ++k) {
        Entry* e = t.Find(k);
        ASSERT_NE(e, nullptr) << k;
        EXPECT_EQ(*e->value, static_cast<int>(k));
    }
    EXPECT_EQ(t.Find(101), nullptr);
    bool added = true;
    EXPECT_EQ(*t.Add(42, added).value, 42);
    EXPECT_FALSE(added);
    EXPECT_EQ(t.Count(), 100u);
}

// Entries dropped by a rebuild leave no hole that hides the ones probed past them.
TEST(SlotTableTest, ARebuildDropsWhatItRefusesAndFindsTheRest) {
    Table t;
    t.Reset(64);
    AddAll(t, 1, 28);  // keys 7 apart share a start: long runs
    std::vector<std::shared_ptr<int>> taken;
    t.Rebuild(
        [&](Entry& e) {
            if (e.key % 2) return true;
            taken.push_back(std::move(e.value));  // what a refused slot gives up
            return false;
        },
        [](size_t kept) { return kept > 16 ? size_t{64} : size_t{32}; });
    EXPECT_EQ(t.Count(), 14u);
    EXPECT_EQ(t.Size(), 32u);
    EXPECT_EQ(taken.size(), 14u);
    for (uint64_t k = 1; k <= 28; ++k) {
        Entry* e = t.Find(k);
        if (k % 2) {
            ASSERT_NE(e, nullptr) << k;
            EXPECT_EQ(*e->value, static_cast<int>(k));
        } else {
            EXPECT_EQ(e, nullptr) << k;
        }
    }
    t.Reset(16);
    EXPECT_EQ(t.Count(), 0u);
    EXPECT_EQ(t.Find(1), nullptr);
}

}  // namespace
