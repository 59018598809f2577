// Switching between four- and five-level paging on the boot-loader roads,
// through a trampoline copied below 1 MiB; and the paging-depth globals.
#pragma once

#include <stdint.h>

#include "boot/abi/boot_param_page.h"

inline constexpr uint64_t trampoline_borrow_size = 0x2000;
inline constexpr uint64_t trampoline_code_offset = 0x1000;  // second borrowed page

extern "C" {
extern uint8_t five_level_enabled;
extern uint32_t top_level_shift;
extern uint32_t level4_table_entries;
extern uint64_t trampoline_low_address;
extern uint8_t trampoline_backup[trampoline_borrow_size];

// The trampoline blob: its bytes, followed by a u16 giving the offset of
// the 32-bit far-jump target that each copy must increase by its address.
extern const uint8_t levels_switch_trampoline[];
extern const uint16_t levels_switch_trampoline_fixup;

void paging_levels_switch(bootabi::boot_param_page* page, uint64_t table_page);

// The steps of the switch, on their own.
bool five_level_wanted();
uint64_t trampoline_borrow_limit(const bootabi::boot_param_page* page);
uint64_t trampoline_borrow_place(const bootabi::boot_param_page* page, uint64_t limit);
}

// Bytes of the trampoline blob (its code up to the fix-up word).
#if defined(BOOT_HOSTED)
inline constexpr uint64_t host_trampoline_size = 0x66;  // the stand-in's layout
inline uint64_t levels_switch_trampoline_size() { return host_trampoline_size; }
#else
inline uint64_t levels_switch_trampoline_size() {
  return reinterpret_cast<uint64_t>(&levels_switch_trampoline_fixup) -
         reinterpret_cast<uint64_t>(levels_switch_trampoline);
}
#endif
