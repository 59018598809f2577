// Usable memory from an address, and the head's output address.
#include "boot/support/memory_reach.h"

namespace {
constexpr uint64_t kernel_min_output = 0x1000000;
}

uint64_t kernel_output_address(uint32_t loaded_at, uint32_t alignment) {
  uint32_t mask = alignment - 1;
  if (alignment & mask) mask = 0;  // 0 gives mask ~0: no power of two either
  if (mask == ~0u) mask = 0;
  uint32_t o = (loaded_at + mask) & ~mask;
  if (o < loaded_at) return uint64_t(1) << 32;  // rounded past 4 GiB
  return o < kernel_min_output ? kernel_min_output : o;
}

uint64_t usable_memory_reach(const bootabi::memory_range_entry* ranges, unsigned count, uint64_t start) {
  if (count > bootabi::memory_ranges_in_page) count = bootabi::memory_ranges_in_page;
  uint64_t reach = start;
  // Each pass takes at least one more entry of the chain, while there is one.
  for (unsigned pass = 0; pass < count; ++pass) {
    for (unsigned i = 0; i < count; ++i) {
      const bootabi::memory_range_entry& e = ranges[i];
      if (e.range_type != bootabi::range_usable || e.range_base > reach) continue;
      uint64_t end = e.range_base + e.range_length;
      if (end < e.range_base) end = ~uint64_t(0);  // a length past the top
      if (end > reach) reach = end;
    }
  }
  return reach;
}
