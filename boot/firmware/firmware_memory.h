// Every page allocation of the stub and every reading of the firmware memory
// map goes through these four operations.
#pragma once

#include <stdint.h>

#include "boot/abi/uefi.h"

extern "C" {
uefi::efi_status read_firmware_memory_map(uefi::memory_map_record** out, bool install);
uefi::efi_status alloc_pages_below_limit(uint64_t size, uint64_t* address, uint64_t highest);
void free_page_range(uint64_t size, uint64_t address);
uefi::efi_status alloc_pages_random_slot(uint64_t size, uint64_t alignment, uint64_t* address,
                                         uint32_t random, uint32_t memory_type,
                                         uint64_t lowest, uint64_t highest);
}

inline uefi::firmware_memory_descriptor* map_descriptor(uefi::memory_map_record* map,
                                                        uint64_t offset) {
  return reinterpret_cast<uefi::firmware_memory_descriptor*>(map->descriptors + offset);
}
