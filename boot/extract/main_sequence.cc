// The decompressor's main sequence on the boot-loader roads: prepare the
// page and the console, choose the addresses, unpack, hand back the entry.
#include "boot/extract/main_sequence.h"

#include "boot/abi/payload.h"
#include "boot/extract/console.h"
#include "boot/extract/heap.h"
#include "boot/extract/steps.h"
#include "boot/extract/unpack.h"
#include "boot/support/cmdline.h"
#include "boot/support/memory.h"

using namespace bootabi;

namespace {
constexpr uint64_t two_mib_mask = 0x1fffff;
constexpr uint64_t kernel_mapping_window = 0x40000000;
constexpr unsigned address_limit_shift = 46;
}  // namespace

extern "C" {

uint8_t page_sanitise_scratch[4096];

// The page ranges a stale page keeps; everything else is zeroed.
const keep_range keep_ranges_table[20] = {
    {0x000, 0x40}, {0x040, 0x14}, {0x058, 0x8},  {0x060, 0x10}, {0x080, 0x10},
    {0x090, 0x10}, {0x0a0, 0x10}, {0x0b0, 0x10}, {0x1c0, 0x20}, {0x1e0, 0x4},
    {0x1e4, 0x4},  {0x1e8, 0x1},  {0x1e9, 0x1},  {0x1ea, 0x1},  {0x290, 0x40},
    {0x1ec, 0x1},  {0x1f1, 0x7b}, {0x2d0, 0xa00}, {0xd00, 0x1ec}, {0x13c, 0x4},
};

// Copies the kept ranges into a zeroed scratch page at their own offsets, then writes the whole
// page back. A byte in no range ends as zero: 0x1ec survives, 0x1ed to 0x1f0 do not. The ranges do
// not overlap, so their order is free.
void boot_page_sanitise(boot_param_page* page) {
  uint8_t* src = reinterpret_cast<uint8_t*>(page);
  bytes_fill(page_sanitise_scratch, 0, sizeof page_sanitise_scratch);
  for (const keep_range& r : keep_ranges_table)
    boot_memcpy(page_sanitise_scratch + r.offset, src + r.offset, r.length);
  boot_memcpy(src, page_sanitise_scratch, sizeof page_sanitise_scratch);
}

uint64_t decompressor_main(boot_param_page* page, uint64_t output) {
  page->header_copy.load_flag_bits &= ~load_flag_address_randomised;
  active_boot_param_page = page;
  uint64_t virtual_base = kernel_link_physical;

  int encrypt_on = boot_cmdline_flag_position("mem_encrypt=on");
  int encrypt_off = boot_cmdline_flag_position("mem_encrypt=off");
  if (encrypt_on > encrypt_off) page->header_copy.capability_bits |= capability_mem_encrypt;

  page = active_boot_param_page;
  if (page->stale_page_marker != 0) boot_page_sanitise(page);

  console_screen_setup_from_page();
  port_access_install_native();
  tdx_guest_probe();
  console_setup_from_cmdline();

  page->acpi_root_address = acpi_root_pointer_locate();

  heap_end = reinterpret_cast<uintptr_t>(bump_heap_area) + bump_heap_size;
  heap_start = reinterpret_cast<uintptr_t>(bump_heap_area);

  uint64_t needed = image_size_constants.unpacked_size;
  if (image_size_constants.kernel_memory_size > needed)
    needed = image_size_constants.kernel_memory_size;
  needed = (needed + two_mib_mask) & ~two_mib_mask;

  load_address_randomize(payload_base(), &output, needed, &virtual_base);

  if (output & two_mib_mask) fatal_halt("Destination physical address inappropriately aligned");
  if (virtual_base & two_mib_mask)
    fatal_halt("Destination virtual address inappropriately aligned");
  if (reinterpret_cast<uintptr_t>(bump_heap_area) >> address_limit_shift)
    fatal_halt("Destination address too large");
  if (virtual_base + needed > kernel_mapping_window)
    fatal_halt("Destination virtual address is beyond the kernel mapping area");

  if (unaccepted_table_locate()) accept_pending_range(output, output + needed);

  uint64_t entry_offset = payload_unpack_and_relocate(output, virtual_base, fatal_halt);

  vector_table_teardown();
  if (ignored_nmi_count != 0) {
    console_write_string("Spurious early NMIs ignored: ");
    console_write_number(ignored_nmi_count, 10, 1);
    console_write_string("\n");
  }
  return output + entry_offset;
}

}  // extern "C"
