// Five- or four-level paging for the kernel proper on 64-bit firmware: the
// switch needs paging off, so it runs from a trampoline copy below 4 GiB.
#include "boot/firmware/handover_paging.h"

#include "boot/arch/arch.h"
#include "boot/extract/paging_switch.h"
#include "boot/firmware/firmware_memory.h"
#include "boot/firmware/stub_helpers.h"
#include "boot/firmware/stub_options.h"
#include "boot/firmware/stub_state.h"
#include "boot/support/memory.h"

using namespace uefi;

extern "C" {

uint64_t paging_trampoline_copy;

// Null, 32-bit code (0x08), 64-bit code (0x10): what the trampoline needs.
alignas(8) const uint64_t handover_gdt[3] = {0, 0x00cf9b000000ffffull, 0x00af9b000000ffffull};

namespace {

constexpr uint64_t table_address_mask = 0x000ffffffffff000ull;

bool processor_has_la57() {
  if (arch::cpuid(0).eax <= 6) return false;
  return (arch::cpuid(7, 0).ecx & (1u << 16)) != 0;
}

}  // namespace

efi_status efi_setup_5level_paging() {
  if (!firmware_is_64bit) return EFI_SUCCESS;
  if (!processor_has_la57()) return EFI_SUCCESS;
  uint64_t copy = 0;
  efi_status status = alloc_pages_below_limit(0x2000, &copy, 0xffffffffull);
  if (status != EFI_SUCCESS) return status;

  uint8_t* code = reinterpret_cast<uint8_t*>(copy);
  uint64_t size = levels_switch_trampoline_size();
  boot_memcpy(code, levels_switch_trampoline, size);
  paging_trampoline_copy = copy;
  bytes_fill(code + size, 0x90, efi_page_size - size);
  uint16_t fixup = levels_switch_trampoline_fixup;
  if (fixup + 4u <= size) {
    uint32_t target;
    __builtin_memcpy(&target, code + fixup, 4);
    target += static_cast<uint32_t>(copy);
    __builtin_memcpy(code + fixup, &target, 4);
  }
  firmware_range_make_executable(copy, efi_page_size);
  return EFI_SUCCESS;
}

void handover_levels_switch() {
  bool wanted = !opt_no5lvl;
  bool current = (arch::cr4_read() & cr4_la57) != 0;
  if (wanted == current || paging_trampoline_copy == 0) return;

  uint64_t* table_page = reinterpret_cast<uint64_t*>(paging_trampoline_copy + efi_page_size);
  uint64_t new_top;
  if (wanted) {
    bytes_fill(table_page, 0, efi_page_size);
    table_page[0] = arch::cr3_read() | page_table_entry_flags;
    new_top = reinterpret_cast<uint64_t>(table_page);
  } else {
    const uint64_t* top =
        static_cast<const uint64_t*>(arch::physical(arch::cr3_read() & table_address_mask));
    // Only the address bits: a set NX bit must not read as an address.
    new_top = top[0] & table_address_mask;
    if (new_top > 0xffffffffull) {
      boot_memcpy(table_page, arch::physical(new_top), efi_page_size);
      new_top = reinterpret_cast<uint64_t>(table_page);
    }
  }
  // No interrupt may arrive while the descriptor table and the paging mode
  // no longer match what the firmware's handlers expect.
  arch::interrupts_off();
  arch::table_register gdt = {sizeof handover_gdt - 1, reinterpret_cast<uint64_t>(handover_gdt)};
  arch::gdt_load(&gdt);
  arch::levels_trampoline_call(paging_trampoline_copy, new_top);
}

}  // extern "C"
