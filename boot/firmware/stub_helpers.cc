// Exit to the firmware, the unpacker's error report, making the kernel
// proper's text executable, and the configuration-table lookup.
#include "boot/firmware/stub_helpers.h"

#include "boot/arch/arch.h"
#include "boot/firmware/stub_console.h"
#include "boot/firmware/stub_state.h"
#include "boot/support/memory.h"
#include "boot/firmware/services.h"

using namespace uefi;

extern "C" {

// Wraps firmware calls for the stub's steps. The exit halts the machine if the firmware's own exit
// returns, which keeps its noreturn promise. Making a range executable has two roads: the memory
// attribute protocol when its pointer is set, otherwise a walk over the DXE services' memory space
// map. Both pointers come from the shared stub state and must be filled in beforehand; with
// neither set, the call succeeds and changes nothing. The table lookup and the random read report
// absence as nullptr or as the firmware's status.
void firmware_exit_and_halt(efi_handle handle, efi_status status) {
  efi::exit(handle, status);
  arch::halt_forever();
}

void decompress_failure_report(const char* message) {
  stub_log_printf(STUB_WARNING "Decompression failed: %s\n", message);
}

efi_status firmware_range_make_executable(uint64_t address, uint64_t size) {
  uint64_t limit;
  // A sum that wraps is cut to the top, so limit cannot fall below address.
  if (__builtin_add_overflow(address, size, &limit)) limit = ~0ull;
  uint64_t start = address & ~(efi_page_size - 1);
  // Page rounding goes outward: address 0x1234 with size 0x1000 gives 0x1000 to 0x3000. Near the
  // top, rounding up would wrap to 0, so the last page boundary is used.
  uint64_t end = limit > ~0ull - (efi_page_size - 1) ? ~0ull & ~(efi_page_size - 1)
                                                      : (limit + efi_page_size - 1) &
                                                            ~(efi_page_size - 1);

  if (void* mem = memory_attribute_protocol) {
    efi_status status = efi::set_memory_attributes(mem, start, end - start, EFI_MEMORY_RO);
    if (status != EFI_SUCCESS) {
      stub_log_printf(STUB_WARNING "Failed to set EFI_MEMORY_RO attribute\n");
      return status;
    }
    // This comes after write protection, so a failure above returns before execution is allowed.
    status = efi::clear_memory_attributes(mem, start, end - start, EFI_MEMORY_XP);
    if (status != EFI_SUCCESS) {
      stub_log_printf(STUB_WARNING "Failed to clear EFI_MEMORY_XP attribute\n");
      return status;
    }
    return EFI_SUCCESS;
  }

  void* dxe = dxe_services_table;
  if (dxe == nullptr) return EFI_SUCCESS;
  for (uint64_t position = address; position < limit;) {
    gcd_memory_space_descriptor desc;
    if (efi::get_memory_space_descriptor(dxe, position, &desc) != EFI_SUCCESS) break;
    // The firmware's map drives this walk: an empty descriptor would never
    // move it on, and one that wraps ends at the top of the address space.
    if (desc.Length == 0) break;
    uint64_t desc_end;
    if (__builtin_add_overflow(desc.BaseAddress, desc.Length, &desc_end)) desc_end = ~0ull;
    if (desc_end <= position) break;
    // Moved on before the filters below, so that their continue cannot meet the same descriptor
    // again.
    position = desc_end;
    if (desc.GcdMemoryType != EfiGcdMemoryTypeSystemMemory ||
        (desc.Attributes & (EFI_MEMORY_RO | EFI_MEMORY_XP)) == 0)
      continue;
    // A descriptor may reach past the requested pages on either side; the change is clipped to the
    // overlap.
    uint64_t part_start = desc.BaseAddress > start ? desc.BaseAddress : start;
    uint64_t part_end = desc_end < end ? desc_end : end;
    if (part_end <= part_start) continue;
    efi_status status =
        efi::set_memory_space_attributes(dxe, part_start, part_end - part_start, EFI_MEMORY_WB);
    if (status != EFI_SUCCESS) {
      stub_log_printf(STUB_WARNING "Unable to unprotect memory range [%08lx,%08lx]: %lx\n",
                      part_start, part_end, status);
      break;
    }
  }
  return EFI_SUCCESS;
}

void* find_firmware_config_table(uint64_t low, uint64_t high) {
  uint64_t guid[2] = {low, high};
  int32_t count = static_cast<int32_t>(efi::config_table_count());
  for (int32_t i = 0; i < count; ++i) {
    // The two halves lie in memory in GUID order, so one 16-byte compare is enough. The first
    // match wins.
    if (bytes_differ(efi::config_table_guid(static_cast<uint32_t>(i)), guid, sizeof guid) == 0)
      return efi::config_table_pointer(static_cast<uint32_t>(i));
  }
  return nullptr;
}

efi_status firmware_rng_read(uint64_t count, uint8_t* buffer) {
  void* interface = nullptr;
  efi_status status = efi::locate_protocol(&rng_protocol_guid, &interface);
  if (status != EFI_SUCCESS) return status;
  // The null algorithm asks for the firmware's default generator.
  return efi::get_rng(interface, nullptr, count, buffer);
}

}  // extern "C"
