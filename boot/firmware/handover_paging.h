// Paging depth at hand-over: a trampoline copy below 4 GiB prepared while
// boot services can allocate, and the switch right before the jump.
#pragma once

#include <stdint.h>

#include "boot/abi/uefi.h"

extern "C" {
extern uint64_t paging_trampoline_copy;
extern const uint64_t handover_gdt[3];

uefi::efi_status efi_setup_5level_paging();
void handover_levels_switch();
}

inline constexpr uint64_t cr4_la57 = 1ull << 12;
inline constexpr uint64_t page_table_entry_flags = 0x67;
