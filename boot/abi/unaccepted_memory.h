// The unaccepted-memory table a firmware boot hands to the kernel proper:
// a bitmap with one bit per unit of memory that is still unaccepted.
#pragma once

#include <stdint.h>

#include "boot/abi/uefi.h"

namespace bootabi {

struct unaccepted_memory_table {
  uint32_t table_version;
  uint32_t bytes_per_bit;
  uint64_t base_address;
  uint64_t pending_bits_size;
  uint8_t pending_bits[];
};
static_assert(sizeof(unaccepted_memory_table) == 24);
static_assert(__builtin_offsetof(unaccepted_memory_table, bytes_per_bit) == 4);
static_assert(__builtin_offsetof(unaccepted_memory_table, base_address) == 8);
static_assert(__builtin_offsetof(unaccepted_memory_table, pending_bits_size) == 16);
static_assert(__builtin_offsetof(unaccepted_memory_table, pending_bits) == 24);

inline constexpr uint32_t unaccepted_table_version = 1;
inline constexpr uint32_t unaccepted_unit_bytes = 0x200000;

// d5d1de3c-105c-44f9-9ea9-bcef98120031
inline constexpr uefi::efi_guid unaccepted_memory_table_guid = {
    0xd5d1de3c, 0x105c, 0x44f9, {0x9e, 0xa9, 0xbc, 0xef, 0x98, 0x12, 0x00, 0x31}};

}  // namespace bootabi
