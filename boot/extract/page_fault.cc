// Page faults map the missing 2 MiB block on demand; NMIs are counted.
#include "boot/arch/arch.h"
#include "boot/extract/console.h"
#include "boot/extract/exceptions.h"
#include "boot/extract/ident_map.h"
#include "boot/extract/image_layout.h"
#include "boot/guest/sev_calls.h"

namespace {

constexpr uint64_t two_mib = 0x200000;
constexpr uint64_t pf_protection = 0x1, pf_user = 0x4, pf_reserved_bit = 0x8;

void map_block(uint64_t top, uint64_t block) {
  if (kernel_ident_mapping_init(&boot_mapping_params, static_cast<uint64_t*>(arch::physical(top)),
                                block, block + two_mib))
    fatal_halt("Error: kernel_ident_mapping_init() failed\n");
}

}  // namespace

extern "C" {

uint32_t ignored_nmi_count;

void page_fault_report_halt(const char* message, uint64_t error_code, uint64_t address,
                            uint64_t rip) {
  console_write_string(message);
  console_write_string("\nError Code: ");
  console_write_hex(error_code);
  console_write_string("\nCR2: 0x");
  console_write_hex(address);
  // Relative to the copy that is running, which is where rip points.
  console_write_string("\nRIP relative to _head: 0x");
  console_write_hex(rip - running_image_start());
  console_write_string("\n");
  fatal_halt("Stopping.\n");
}

void page_fault_handle(trap_register_frame* frame, uint64_t error_code) {
  uint64_t address = arch::cr2_read();
  bool on_ghcb = address_in_boot_ghcb_page(address);
  address &= ~(two_mib - 1);
  if (error_code & (pf_protection | pf_user | pf_reserved_bit))
    page_fault_report_halt("Unexpected page-fault:", error_code, address, frame->rip);
  if (on_ghcb) page_fault_report_halt("Page-fault on GHCB page:", error_code, address, frame->rip);

  // No tables of our own yet: nothing may fault before they exist.
  if (live_top_table == 0)
    page_fault_report_halt("Unexpected page-fault:", error_code, address, frame->rip);
  map_block(live_top_table, address);
  // While the page-table build still runs on earlier tables, the block must
  // appear in those too, or the faulting access would fault again for ever.
  uint64_t running = arch::cr3_read() & physical_address_mask & ~0xfffull;
  if (running != live_top_table) map_block(running, address);
}

void nmi_spurious_count(trap_register_frame*, uint64_t) { ++ignored_nmi_count; }

}  // extern "C"
