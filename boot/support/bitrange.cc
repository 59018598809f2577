// Bit ranges in bitmaps of u64 words; bit i is bit i%64 of word i/64.
#include "boot/support/bitrange.h"

namespace {

constexpr uint64_t all_ones = ~uint64_t{0};

// Visits each word holding bits of [start, start + count) once, with the
// mask of the range's bits in it.
template <typename Apply>
inline void for_range_words(uint64_t* bitmap, uint32_t start, int32_t count, Apply apply) {
  uint64_t* w = bitmap + start / 64;
  const uint32_t end_bit = (start + static_cast<uint32_t>(count)) % 64;
  uint64_t mask = all_ones << (start % 64);
  int32_t room = 64 - static_cast<int32_t>(start % 64);
  while (count >= room) {
    apply(*w, mask);
    count -= room;
    ++w;
    mask = all_ones;
    room = 64;
  }
  if (count > 0) {
    mask &= all_ones >> ((64 - end_bit) % 64);
    apply(*w, mask);
  }
}

// First index from start below size whose bit, after flip, is 1.
inline uint64_t next_bit(const uint64_t* bitmap, uint64_t size, uint64_t start, uint64_t flip) {
  if (start >= size) return size;
  uint64_t w = start / 64;
  uint64_t x = (bitmap[w] ^ flip) & (all_ones << (start % 64));
  while (x == 0) {
    ++w;
    if (w > (size - 1) / 64) return size;  // w * 64 >= size, without overflow
    x = bitmap[w] ^ flip;
  }
  const uint64_t found = w * 64 + static_cast<uint64_t>(__builtin_ctzll(x));
  return found < size ? found : size;
}

}  // namespace

extern "C" {

void bits_set_range(uint64_t* bitmap, uint32_t start, int32_t count) {
  for_range_words(bitmap, start, count, [](uint64_t& word, uint64_t mask) { word |= mask; });
}

void bits_clear_range(uint64_t* bitmap, uint32_t start, int32_t count) {
  for_range_words(bitmap, start, count, [](uint64_t& word, uint64_t mask) { word &= ~mask; });
}

uint64_t next_set_bit(const uint64_t* bitmap, uint64_t size, uint64_t start) {
  return next_bit(bitmap, size, start, 0);
}

uint64_t next_clear_bit(const uint64_t* bitmap, uint64_t size, uint64_t start) {
  return next_bit(bitmap, size, start, all_ones);
}

}  // extern "C"
