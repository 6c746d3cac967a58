// Local, heap and task memory: private heaps that free what they hold when destroyed, fixed-size
// heaps, blocks given to the wrong heap, and sizes too large for any block.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "core/core.h"

namespace {

// Under the leak checker a destroy that freed nothing fails this test.
TEST(PrivateHeap, DestroyFreesEveryBlockStillHeld) {
    HANDLE heap = HeapCreate(0, 1 << 20, 0);
    ASSERT_NE(heap, nullptr);
    EXPECT_NE(heap, GetProcessHeap());
    std::vector<void*> blocks;
    for (SIZE_T i = 1; i <= 200; ++i) blocks.push_back(HeapAlloc(heap, 0, i * 24));
    for (void* b : blocks) ASSERT_NE(b, nullptr);
    EXPECT_EQ(HeapSize(heap, 0, blocks[9]), 240u);
    EXPECT_TRUE(HeapFree(heap, 0, blocks[0]));
    auto* grown = static_cast<BYTE*>(HeapReAlloc(heap, HEAP_ZERO_MEMORY, blocks[1], 4096));
    ASSERT_NE(grown, nullptr);
    for (SIZE_T i = 48; i < 4096; ++i) ASSERT_EQ(grown[i], 0) << i;
    EXPECT_EQ(HeapSize(heap, 0, grown), 4096u);
    EXPECT_TRUE(HeapDestroy(heap));
}

TEST(PrivateHeap, AFixedSizeHeapRefusesWhatItCannotHoldAndTakesItBackWhenFreed) {
    HANDLE heap = HeapCreate(0, 0, 1000);
    ASSERT_NE(heap, nullptr);
    void* a = HeapAlloc(heap, 0, 600);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(HeapAlloc(heap, 0, 600), nullptr);
    EXPECT_EQ(HeapReAlloc(heap, 0, a, 1200), nullptr);
    EXPECT_EQ(HeapSize(heap, 0, a), 600u);  // a failed growth leaves the block as it was
    EXPECT_TRUE(HeapFree(heap, 0, a));
    void* b = HeapAlloc(heap, 0, 900);
    EXPECT_NE(b, nullptr);
    EXPECT_TRUE(HeapDestroy(heap));
}

TEST(PrivateHeap, BlocksAndHandlesOfAnotherHeapAreRefused) {
    HANDLE first = HeapCreate(0, 0, 0), second = HeapCreate(0, 0, 0);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    void* own = HeapAlloc(first, 0, 32);
    void* shared = HeapAlloc(GetProcessHeap(), 0, 32);
    ASSERT_NE(own, nullptr);
    ASSERT_NE(shared, nullptr);
    EXPECT_FALSE(HeapFree(second, 0, own));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(HeapFree(GetProcessHeap(), 0, own));
    EXPECT_FALSE(HeapFree(first, 0, shared));
    EXPECT_EQ(HeapReAlloc(second, 0, own, 64), nullptr);
    EXPECT_EQ(HeapSize(first, 0, own), 32u);  // still first's, still whole
    EXPECT_FALSE(HeapDestroy(GetProcessHeap()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, shared));
    EXPECT_TRUE(HeapDestroy(first));
    EXPECT_TRUE(HeapDestroy(second));
}

TEST(PrivateHeap, ThreadsAllocateAndFreeOnOneHeapAtOnce) {
    HANDLE heap = HeapCreate(0, 0, 0);
    ASSERT_NE(heap, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([heap, t] {
            std::vector<void*> kept;
            for (int i = 0; i < 2000; ++i) {
                void* p = HeapAlloc(heap, 0, 16 + (i + t) % 200);
                if (i % 3) HeapFree(heap, 0, p);
                else kept.push_back(p);
            }
            // Half of what is kept is left for the destroy.
            for (size_t i = 0; i < kept.size() / 2; ++i) HeapFree(heap, 0, kept[i]);
        });
    for (auto& t : threads) t.join();
    EXPECT_TRUE(HeapDestroy(heap));
}

// A size whose block with its header would wrap round the address space fails; before, it came
// back as a block of a few bytes that its caller took for a huge one.
TEST(Memory, SizesNoBlockCanHoldFailInsteadOfWrapping) {
    const SIZE_T huge = SIZE_MAX - 8;
    HANDLE heap = HeapCreate(0, 0, 0);
    ASSERT_NE(heap, nullptr);
    EXPECT_EQ(LocalAlloc(LMEM_FIXED, huge), nullptr);
    EXPECT_EQ(GlobalAlloc(GMEM_FIXED, huge), nullptr);
    EXPECT_EQ(HeapAlloc(GetProcessHeap(), 0, huge), nullptr);
    EXPECT_EQ(HeapAlloc(heap, 0, huge), nullptr);
    EXPECT_EQ(CoTaskMemAlloc(huge), nullptr);
    void* small = HeapAlloc(heap, 0, 16);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(HeapReAlloc(heap, 0, small, huge), nullptr);
    EXPECT_EQ(HeapSize(heap, 0, small), 16u);
    HLOCAL local = LocalAlloc(LMEM_FIXED, 16);
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(LocalReAlloc(local, huge, 0), nullptr);
    EXPECT_EQ(LocalSize(local), 16u);
    LocalFree(local);
    EXPECT_TRUE(HeapDestroy(heap));
}

}  // namespace
