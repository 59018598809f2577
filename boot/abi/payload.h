// The compressed payload: LZ4 legacy frames holding the kernel proper's ELF64
// file followed by its relocation table.
#pragma once

#include <stdint.h>

namespace bootabi {

inline constexpr uint32_t lz4_legacy_magic = 0x184C2102;
inline constexpr uint32_t lz4_legacy_chunk = 0x800000;  // 8 MiB per block

// The kernel proper is linked at this physical address and this virtual one.
inline constexpr uint64_t kernel_link_physical = 0x1000000;
inline constexpr uint64_t kernel_link_virtual = 0xffffffff81000000ull;
// location = output + relocation_bias + sign-extended entry
inline constexpr uint64_t relocation_bias = 0x7f000000;

inline constexpr uint32_t elf_magic = 0x464c457f;
inline constexpr uint32_t elf_pt_load = 1;
inline constexpr uint64_t segment_align_mask = 0x1fffff;
inline constexpr unsigned elf_phdr_size = 56;

}  // namespace bootabi
