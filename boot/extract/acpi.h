// ACPI readers of the boot stage: the root pointer, and the SRAT's memory
// that cannot be hot-unplugged.
#pragma once

#include <stdint.h>

inline constexpr unsigned immovable_region_limit = 128;

extern "C" {
struct memory_span {
  uint64_t start;
  uint64_t size;
};

extern memory_span immovable_regions[immovable_region_limit];
extern int immovable_region_count;

// The RSDP's physical address, or 0.
uint64_t acpi_root_pointer_locate();
// Fills immovable_regions; the number of valid entries (0: use all memory).
int srat_fixed_memory_regions_collect();
}
