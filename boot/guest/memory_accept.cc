// Memory acceptance: one routine for every kind of guest, and the
// decompressor's use of the unaccepted-memory table a firmware boot left.
#include "boot/guest/memory_accept.h"

#include "boot/arch/arch.h"
#include "boot/extract/console.h"
#include "boot/extract/fw_tables.h"
#include "boot/extract/ident_map.h"
#include "boot/extract/image_layout.h"
#include "boot/extract/steps.h"
#include "boot/guest/sev_calls.h"
#include "boot/guest/tdx.h"
#include "boot/support/cmdline.h"
#include "boot/support/bitrange.h"

using bootabi::unaccepted_memory_table;

extern "C" {

BOOT_DATA_KEPT uint64_t unaccepted_memory_table_ptr = 0;
BOOT_DATA_KEPT uint8_t tdx_probe_done = 0;
BOOT_DATA_KEPT uint8_t tdx_guest_cached = 0;

void accept_range_dispatch(uint64_t start, uint64_t end) {
  if (!tdx_probe_done) {
    tdx_guest_cached = tdx_cpuid_evidence();
    tdx_probe_done = 1;
  }
  if (tdx_guest_cached) {
    if (!tdx_accept_range(start, end)) fatal_halt_formatted("TDX: Failed to accept memory\n");
    return;
  }
  if (snp_is_active()) {
    // Without page tables of the image's own (the firmware road, on the
    // firmware's tables) no GHCB page can be made shared: page by page
    // through the MSR protocol instead.
    if (live_top_table == 0)
      snp_validate_range_via_msr(start, end);
    else
      snp_validate_range_via_ghcb(start, end);
    return;
  }
  fatal_halt("Cannot accept memory: unknown platform\n");
}

bool unaccepted_table_well_formed(const unaccepted_memory_table* t) {
  uint64_t unit = t->bytes_per_bit, reach, top;
  if (t->table_version != bootabi::unaccepted_table_version) return false;
  if (unit == 0 || (unit & (unit - 1)) || (t->base_address & (unit - 1))) return false;
  // Bit indexes are 32-bit and counts 31-bit.
  if (t->pending_bits_size >= (uint64_t{1} << 28)) return false;
  if (__builtin_mul_overflow(t->pending_bits_size * 8, unit, &reach)) return false;
  return !__builtin_add_overflow(t->base_address, reach, &top);
}

bool unaccepted_table_locate() {
  const bootabi::boot_param_page* page = active_boot_param_page;
  if (boot_firmware_kind(page) == boot_firmware_none) return false;
  uint64_t array;
  uint32_t count;
  if (boot_firmware_config_tables(page, &array, &count) != 0) {
    console_warn("EFI config table not found.");
    return false;
  }
  uint64_t table = boot_firmware_config_table_find(
      page, array, count, uefi::guid_low(bootabi::unaccepted_memory_table_guid),
      uefi::guid_high(bootabi::unaccepted_memory_table_guid));
  if (table == 0) return false;
  // A table whose fields cannot describe memory is refused like an
  // unknown version.
  if (!unaccepted_table_well_formed(static_cast<const unaccepted_memory_table*>(
          arch::physical(table))))
    fatal_halt("Unknown version of unaccepted memory table\n");
  unaccepted_memory_table_ptr = table;
  return true;
}

void accept_pending_range(uint64_t start, uint64_t end) {
  if (unaccepted_memory_table_ptr == 0) return;
  auto* t = static_cast<unaccepted_memory_table*>(arch::physical(unaccepted_memory_table_ptr));
  const uint64_t unit = t->bytes_per_bit, base = t->base_address;
  const uint64_t reach = t->pending_bits_size * 8 * unit;
  if (end < base) return;
  auto* bits = reinterpret_cast<uint64_t*>(t->pending_bits);
  uint64_t first = ((start > base ? start : base) - base) / unit;
  uint64_t span = end - base < reach ? end - base : reach;
  uint64_t limit = (span + unit - 1) / unit;
  for (;;) {
    uint64_t i = next_set_bit(bits, limit, first);
    if (i >= limit) return;
    uint64_t j = next_clear_bit(bits, limit, i + 1);
    accept_range_dispatch(base + i * unit, base + j * unit);
    bits_clear_range(bits, static_cast<uint32_t>(i), static_cast<int32_t>(j - i));
    first = j + 1;
  }
}

}  // extern "C"
