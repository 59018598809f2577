// The seed table the stub hands to the kernel proper.
#pragma once

#include <stdint.h>

struct boot_seed_table {
  uint32_t size;  // seed bytes that follow
  uint8_t bits[];
};

// A previous table larger than this is not trusted to be one.
inline constexpr uint32_t boot_seed_previous_max = 512;
inline constexpr uint32_t boot_seed_rng_bytes = 32;
