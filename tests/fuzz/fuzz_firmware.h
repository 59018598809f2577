// A minimal firmware for the stub's fuzz targets: pool memory with an
// inaccessible page right behind every block, and a console that drops text.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "boot/abi/uefi.h"
#include "boot/firmware/stub_state.h"

namespace fuzzfw {

// The block ends exactly at a PROT_NONE page, so any overrun faults.
inline uint8_t* guarded(uint64_t size, uint64_t* mapping_size) {
  uint64_t pages = (size + 4095) / 4096 + 1;
  *mapping_size = pages * 4096;
  uint8_t* p = static_cast<uint8_t*>(
      mmap(nullptr, *mapping_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (p == MAP_FAILED) abort();
  mprotect(p + (pages - 1) * 4096, 4096, PROT_NONE);
  return p + (pages - 1) * 4096 - size;
}
inline void release(const void* block, uint64_t size) {
  uint64_t pages = (size + 4095) / 4096 + 1;
  uint8_t* end = const_cast<uint8_t*>(static_cast<const uint8_t*>(block)) + size;
  munmap(end - (pages - 1) * 4096, pages * 4096);
}

struct pool_header {
  uint64_t size;
};

efiapi inline uefi::efi_status allocate_pool(uint32_t, uint64_t size, void** buffer) {
  uint64_t mapping;
  uint8_t* block = guarded(size + 8, &mapping);
  uint64_t s = size;
  memcpy(block, &s, 8);
  memset(block + 8, 0xcc, size);
  *buffer = block + 8;
  return uefi::EFI_SUCCESS;
}
efiapi inline uefi::efi_status free_pool(void* buffer) {
  uint64_t size;
  memcpy(&size, static_cast<uint8_t*>(buffer) - 8, 8);
  release(static_cast<uint8_t*>(buffer) - 8, size + 8);
  return uefi::EFI_SUCCESS;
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
    out.OutputString = output_string;
    st.Hdr.Signature = uefi::system_table_signature;
    st.BootServices = &bs;
    st.ConOut = &out;
    firmware_system_table = &st;
  }
};

}  // namespace fuzzfw
