/*
 * Tests setting, clearing and searching ranges of bits in arrays of 64-bit words. Fixed cases pin
 * down word boundaries and empty ranges, a sweep checks which memory is touched, and a random run
 * compares every bit with a simple model. Throughout, a search that finds nothing is expected to
 * return the size it was given.
 */
#include "boot/support/bitrange.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "tests/common/guarded_memory.h"

namespace {

// Bit 70, for example, is bit 6 of word 1.
bool bit(const uint64_t* m, uint64_t i) { return (m[i / 64] >> (i % 64)) & 1; }

TEST(BitRange, SetAndClearCases) {
  // Start 60 with count 10 covers bits 60 to 69: the top four of word 0 and the low six of word 1,
  // hence 0x3F.
  struct {
    uint64_t init;  // both words
    bool set;
    uint32_t start;
    int32_t count;
    uint64_t w0, w1;
  } cases[] = {
      {0, true, 3, 2, 0x18, 0},
      {0, true, 60, 10, 0xF000000000000000ull, 0x3F},
      {0, true, 0, 64, ~0ull, 0},
      {0, true, 5, 0, 0, 0},
      {0, true, 64, 1, 0, 1},
      {0, true, 0, 128, ~0ull, ~0ull},
      {0, true, 63, 2, 1ull << 63, 1},
      {~0ull, false, 1, 62, 0x8000000000000001ull, ~0ull},
      {~0ull, false, 0, 0, ~0ull, ~0ull},
      {~0ull, false, 64, 64, ~0ull, 0},
      {~0ull, false, 10, 70, (1ull << 10) - 1, ~((1ull << 16) - 1)},
  };
  for (const auto& c : cases) {
    // Both words start from the same pattern, so a change outside the range shows up too.
    uint64_t m[2] = {c.init, c.init};
    if (c.set)
      bits_set_range(m, c.start, c.count);
    else
      bits_clear_range(m, c.start, c.count);
    EXPECT_EQ(m[0], c.w0) << c.start << "+" << c.count;
    EXPECT_EQ(m[1], c.w1) << c.start << "+" << c.count;
  }
}

TEST(BitRange, NextBitCases) {
  uint64_t zero[2] = {0, 0};
  EXPECT_EQ(next_set_bit(zero, 128, 0), 128u);
  // A start beyond the size gives the size, 128, and not the start.
  EXPECT_EQ(next_set_bit(zero, 128, 200), 128u);
  uint64_t b70[2] = {0, 1ull << 6};
  EXPECT_EQ(next_set_bit(b70, 128, 65), 70u);
  // The start itself is included in the search.
  EXPECT_EQ(next_set_bit(b70, 128, 70), 70u);
  EXPECT_EQ(next_set_bit(b70, 128, 71), 128u);
  uint64_t b120[2] = {0, 1ull << 56};
  EXPECT_EQ(next_set_bit(b120, 100, 0), 100u);  // inside the last word read, past size
  uint64_t ones[1] = {~0ull};
  EXPECT_EQ(next_clear_bit(ones, 64, 0), 64u);
  EXPECT_EQ(next_set_bit(ones, 64, 63), 63u);
  EXPECT_EQ(next_set_bit(ones, 0, 0), 0u);
  uint64_t mixed[1] = {0xF0};
  EXPECT_EQ(next_clear_bit(mixed, 64, 4), 8u);
  // Bits 4 and 5 are set and the size ends the search at 6, before the clear bit 8.
  EXPECT_EQ(next_clear_bit(mixed, 6, 4), 6u);
}

// Only the words holding bits of a range (or below size) are touched: the
// bitmap ends at a guard page exactly after the last such word.
TEST(BitRange, TouchesOnlyItsWords) {
  for (uint32_t start = 0; start < 200; start += 7) {
    for (int32_t count = 1; count < 200; count += 11) {
      const uint32_t end = start + static_cast<uint32_t>(count);
      // Rounds up to whole words: an end of 64 needs one, 65 needs two.
      const size_t words = (end + 63) / 64;
      guarded_memory g(words * 8);
      auto* m = reinterpret_cast<uint64_t*>(g.data());
      std::memset(m, 0, words * 8);
      bits_set_range(m, start, count);
      EXPECT_EQ(next_set_bit(m, end, 0), start);
      EXPECT_EQ(next_clear_bit(m, end, start), end);
      bits_clear_range(m, start, count);
      EXPECT_EQ(next_set_bit(m, end, 0), end);
    }
  }
}

// Random ranges and searches against a bit-by-bit model.
TEST(BitRange, RandomAgainstModel) {
  // The fixed seed makes a failing iteration repeatable.
  std::mt19937 rng(99);
  constexpr uint32_t bits = 640;
  std::vector<uint64_t> m(bits / 64, 0);
  std::vector<bool> model(bits, false);
  for (int iter = 0; iter < 20000; ++iter) {
    const uint32_t start = rng() % bits;
    // Keeps start + count within the 640 bits and allows zero: from start 639 the count is 0 or 1.
    const int32_t count = static_cast<int32_t>(rng() % (bits - start + 1));
    const bool set = rng() & 1;
    if (set)
      bits_set_range(m.data(), start, count);
    else
      bits_clear_range(m.data(), start, count);
    for (uint32_t i = start; i < start + static_cast<uint32_t>(count); ++i) model[i] = set;
    for (uint32_t i = 0; i < bits; ++i) ASSERT_EQ(bit(m.data(), i), model[i]) << "iter " << iter << " bit " << i;

    const uint64_t size = rng() % (bits + 1);
    // Reaches up to 649, past both the size and the bitmap; the model loops then do not run and
    // the size stays the expected answer.
    const uint64_t from = rng() % (bits + 10);
    uint64_t want_set = size, want_clear = size;
    for (uint64_t i = from; i < size; ++i)
      if (model[i]) { want_set = i; break; }
    for (uint64_t i = from; i < size; ++i)
      if (!model[i]) { want_clear = i; break; }
    ASSERT_EQ(next_set_bit(m.data(), size, from), want_set) << size << " " << from;
    ASSERT_EQ(next_clear_bit(m.data(), size, from), want_clear) << size << " " << from;
  }
}

}  // namespace
