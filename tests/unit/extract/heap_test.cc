/*
 * Checks the bump allocator's placement, alignment and live-block count through the heap globals
 * themselves. Allocations move heap_next and heap_live_blocks, so SetUp rewinds all four globals
 * before each test.
 */
#include <gtest/gtest.h>

#include "boot/extract/heap.h"

namespace {

struct Heap : ::testing::Test {
  void SetUp() override {
    heap_start = reinterpret_cast<uintptr_t>(bump_heap_area);
    heap_end = heap_start + bump_heap_size;
    heap_next = 0;
    heap_live_blocks = 0;
  }
};

TEST_F(Heap, ZeroSizeOnEmptyHeapIsTheStartAndCounts) {
  EXPECT_EQ(bump_heap_alloc(0), bump_heap_area);
  EXPECT_EQ(heap_live_blocks, 1);
}

TEST_F(Heap, NegativeSizeFailsWithoutCounting) {
  EXPECT_EQ(bump_heap_alloc(-1), nullptr);
  EXPECT_EQ(heap_live_blocks, 0);
}

TEST_F(Heap, BlocksAreEightByteAligned) {
  auto* a = static_cast<uint8_t*>(bump_heap_alloc(3));
  auto* b = static_cast<uint8_t*>(bump_heap_alloc(1));
  // The 3-byte block occupies 0 to 2, and the next start is rounded up from 3 to 8.
  EXPECT_EQ(b - a, 8);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 8, 0u);
}

TEST_F(Heap, BlockEndingExactlyAtTheEndFailsAndPoisonsUntilReset) {
  EXPECT_EQ(bump_heap_alloc(0x10000), nullptr);
  EXPECT_EQ(bump_heap_alloc(8), nullptr);  // heap_next stays past the end
  EXPECT_EQ(bump_heap_alloc(0), nullptr);
  EXPECT_EQ(heap_live_blocks, 0);
  heap_next = 0;
  EXPECT_NE(bump_heap_alloc(0xfff8), nullptr);  // ends 8 before the end
}

TEST_F(Heap, FreeingEveryBlockStartsOver) {
  void* a = bump_heap_alloc(100);
  void* b = bump_heap_alloc(100);
  bump_heap_free(b);
  EXPECT_NE(bump_heap_alloc(8), a);  // one block still live: no reuse
  // Two blocks are live here, a and the 8-byte one. Null frees still take the count from 2 to 0,
  // so calls matter, not pointers.
  bump_heap_free(nullptr);
  bump_heap_free(nullptr);
  EXPECT_EQ(heap_live_blocks, 0);
  EXPECT_EQ(bump_heap_alloc(8), a);
}

TEST_F(Heap, NoLimitWhenEndIsZero) {
  heap_end = 0;
  // This block runs past bump_heap_area, so the pointer is compared but must not be written
  // through.
  EXPECT_NE(bump_heap_alloc(0x20000), nullptr);
}

}  // namespace
