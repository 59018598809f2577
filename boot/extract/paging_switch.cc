/*
 * Brings the processor to four- or five-level paging, as the command line and CPUID decide. The
 * depth globals are set first, and nothing else happens if CR4 already agrees. Otherwise two pages
 * below 1 MiB are borrowed, the first for a new top-level table and the second for the trampoline
 * code; afterwards the table moves to the caller's page and the borrowed bytes are put back. The
 * detour is needed because CR4's LA57 bit cannot change while long mode is active.
 */
#include "boot/extract/paging_switch.h"

#include "boot/arch/arch.h"
#include "boot/extract/fw_tables.h"
#include "boot/extract/image_layout.h"
#include "boot/extract/ident_map.h"
#include "boot/guest/sev_calls.h"
#include "boot/support/cmdline.h"
#include "boot/support/memory.h"

using namespace bootabi;

namespace {

constexpr uint64_t cr4_la57 = 1u << 12;
constexpr uint32_t cpuid_ecx_la57 = 1u << 16;
constexpr uint64_t borrow_ceiling = 0x9f000, borrow_floor = 0x20000;
constexpr uint64_t bios_base_memory_kib = 0x413, bios_ebda_segment = 0x40e;
constexpr uint64_t page_4k_mask = 0xfff;
constexpr uint64_t new_top_entry_flags = 0x67;  // present, writable, user, accessed, dirty

uint16_t bios_word(uint64_t address) {
  uint16_t w;
  bytes_move(&w, arch::physical(address), sizeof w);
  return w;
}

// The address bits of a table entry or CR3: no flags, no NX, no encryption bit.
uint64_t table_address_bits(uint64_t value) {
  return value & physical_address_mask & ~encryption_mask & ~page_4k_mask;
}

}  // namespace

extern "C" {

BOOT_DATA_KEPT uint8_t five_level_enabled = 0;
uint32_t top_level_shift = 39;
uint32_t level4_table_entries = 1;
uint64_t trampoline_low_address;
uint8_t trampoline_backup[trampoline_borrow_size];

#if defined(BOOT_HOSTED)
// Stand-in blob with the real layout: return point 0x1d in the far-jump
// target at 0x60, the fix-up word after the code.
const uint8_t levels_switch_trampoline[host_trampoline_size + 2] = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x1d, 0x00, 0x00, 0x00, 0x00, 0x00, 0x60, 0x00,
};
const uint16_t levels_switch_trampoline_fixup = 0x60;
#endif

bool five_level_wanted() {
  if (boot_cmdline_flag_position("no5lvl") != 0) return false;
  // Leaf 0 reports the highest basic leaf; asking for leaf 7 beyond it could return bits that mean
  // something else.
  if (arch::cpuid(0, 0).eax <= 6) return false;
  return (arch::cpuid(7, 0).ecx & cpuid_ecx_la57) != 0;
}

uint64_t trampoline_borrow_limit(const boot_param_page* page) {
  if (boot_firmware_kind(page) != boot_firmware_none) return borrow_ceiling;
  // A base of 639 KiB is 0x9fc00, above the ceiling, so 0x9f000 is used. An EBDA segment of 0x9d80
  // then lowers the limit to 0x9d800, rounded down to 0x9d000.
  uint64_t base = static_cast<uint64_t>(bios_word(bios_base_memory_kib)) * 1024;
  if (base < borrow_floor || base > borrow_ceiling) base = borrow_ceiling;
  uint64_t ebda = static_cast<uint64_t>(bios_word(bios_ebda_segment)) * 16;
  uint64_t limit = (ebda > borrow_floor && ebda < base) ? ebda : base;
  return limit & ~page_4k_mask;
}

uint64_t trampoline_borrow_place(const boot_param_page* page, uint64_t limit) {
  // The page holds 128 entries whatever the count says.
  unsigned count = page->memory_range_count;
  if (count > memory_ranges_in_page) count = memory_ranges_in_page;
  // Searches from the last entry down. A usable range from 0 to 0x9fc00 under a limit of 0x9f000
  // gives 0x9d000.
  for (unsigned i = count; i-- > 0;) {
    const memory_range_entry& r = page->memory_ranges[i];
    if (r.range_type != range_usable || r.range_base >= limit) continue;
    uint64_t end = r.range_base + r.range_length;
    // An end that wraps past 2^64 counts as reaching the limit.
    if (end < r.range_base || end > limit) end = limit;
    uint64_t top = end & ~page_4k_mask;
    if (top >= r.range_base + trampoline_borrow_size) return top - trampoline_borrow_size;
  }
  // No usable range has room, so the two pages right under the limit are taken whatever the map
  // says.
  return limit - trampoline_borrow_size;
}

void paging_levels_switch(boot_param_page* page, uint64_t table_page) {
  active_boot_param_page = page;
  bool wish = five_level_wanted();
  if (wish) {
    five_level_enabled = 1;
    top_level_shift = 48;
    level4_table_entries = 512;
  }
  bool current = (arch::cr4_read() & cr4_la57) != 0;
  if (current == wish) return;

  uint64_t place = trampoline_borrow_place(page, trampoline_borrow_limit(page));
  trampoline_low_address = place;
  uint8_t* low = static_cast<uint8_t*>(arch::physical(place));
  // Both borrowed pages may hold data others still need, so they are saved before the first write.
  bytes_move(trampoline_backup, low, trampoline_borrow_size);
  bytes_fill(low, 0, trampoline_borrow_size);

  uint8_t* code = low + trampoline_code_offset;
  uint64_t blob_size = levels_switch_trampoline_size();
  bytes_move(code, levels_switch_trampoline, blob_size + sizeof(uint16_t));
  uint32_t target;
  bytes_move(&target, code + levels_switch_trampoline_fixup, sizeof target);
  // The blob stores the jump target relative to its own start: 0x1d with place at 0x9d000 becomes
  // 0x9e01d.
  target += static_cast<uint32_t>(place + trampoline_code_offset);
  bytes_move(code + levels_switch_trampoline_fixup, &target, sizeof target);

  uint64_t cr3 = arch::cr3_read();
  if (wish) {
    // The current four-level tree becomes the first fourth-level table.
    uint64_t entry = table_address_bits(cr3) | encryption_mask | new_top_entry_flags;
    bytes_move(low, &entry, sizeof entry);
  } else {
    // Going down to four levels keeps only what the first top-level entry maps, the lowest 256
    // TiB. Its fourth-level table is copied, since the borrowed page must itself be the new top
    // table.
    uint64_t top_entry;
    bytes_move(&top_entry, arch::physical(table_address_bits(cr3)), sizeof top_entry);
    bytes_move(low, arch::physical(table_address_bits(top_entry)), table_page_size);
  }

  arch::levels_trampoline_call(place + trampoline_code_offset, place);

  // The order matters: the borrowed page holds the new top table, so it is copied out and CR3
  // moved to the copy before the backup overwrites it.
  bytes_move(arch::physical(table_page), low, table_page_size);
  arch::cr3_write(table_page);
  bytes_move(low, trampoline_backup, trampoline_borrow_size);
}

}  // extern "C"
