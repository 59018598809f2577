// Small routines the stub's steps share: the final exit, the unpacker's
// error callback, text protection and the configuration-table lookup.
#pragma once

#include <stdint.h>

#include "boot/abi/uefi.h"

extern "C" {
[[noreturn]] void firmware_exit_and_halt(uefi::efi_handle handle, uefi::efi_status status);
void decompress_failure_report(const char* message);
uefi::efi_status firmware_range_make_executable(uint64_t address, uint64_t size);
void* find_firmware_config_table(uint64_t guid_low, uint64_t guid_high);
uefi::efi_status firmware_rng_read(uint64_t count, uint8_t* buffer);
}

inline void* find_firmware_config_table(const uefi::efi_guid& guid) {
  return find_firmware_config_table(uefi::guid_low(guid), uefi::guid_high(guid));
}
