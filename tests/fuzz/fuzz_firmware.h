// A minimal firmware for the stub's fuzz targets: pool memory with an
// inaccessible page right behind every block, and a console that drops text.
#pragma once

#include <stdint.h>
#include <string.h>

#include "boot/abi/uefi.h"
#include "boot/firmware/stub_state.h"
#include "tests/common/guarded_memory.h"

namespace fuzzfw {

// Each pool block ends exactly at a PROT_NONE page, so any overrun faults;
// the word before the block points at the memory that holds it.
efiapi inline uefi::efi_status allocate_pool(uint32_t, uint64_t size, void** buffer) {
  auto* memory = new guarded_memory(size + sizeof(guarded_memory*));
  memcpy(memory->data(), &memory, sizeof memory);
  uint8_t* block = memory->data() + sizeof memory;
  memset(block, 0xcc, size);
  *buffer = block;
  return uefi::EFI_SUCCESS;
}
efiapi inline uefi::efi_status free_pool(void* buffer) {
  guarded_memory* memory;
  memcpy(&memory, static_cast<uint8_t*>(buffer) - sizeof memory, sizeof memory);
  delete memory;
  return uefi::EFI_SUCCESS;
}
// No protocols: the load options are then measured nowhere.
efiapi inline uefi::efi_status locate_protocol(const uefi::efi_guid*, void*, void** interface) {
  *interface = nullptr;
  return uefi::EFI_NOT_FOUND;
}
efiapi inline uefi::efi_status output_string(uefi::efi_simple_text_output_protocol*,
                                             const uefi::char16*) {
  return uefi::EFI_SUCCESS;
}

struct firmware {
  uefi::efi_system_table st{};
  uefi::efi_boot_services bs{};
  uefi::efi_simple_text_output_protocol out{};
  firmware() {
    bs.AllocatePool = allocate_pool;
    bs.FreePool = free_pool;
    bs.LocateProtocol = locate_protocol;
    out.OutputString = output_string;
    st.Hdr.Signature = uefi::system_table_signature;
    st.BootServices = &bs;
    st.ConOut = &out;
    firmware_system_table = &st;
  }
};

}  // namespace fuzzfw
