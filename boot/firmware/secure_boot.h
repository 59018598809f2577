// Firmware variables and what they say about Secure Boot.
#pragma once

#include <stdint.h>

#include "boot/abi/uefi.h"

extern "C" {
uefi::efi_status read_firmware_variable(const uefi::char16* name, const uefi::efi_guid* vendor,
                                        uint32_t* attributes, uint64_t* size, void* buffer);
}

// Variable names are written as u"" literals.
inline const uefi::char16* variable_name(const char16_t* text) {
  return reinterpret_cast<const uefi::char16*>(text);
}
