// State the firmware stub shares between its steps, and its entry points.
#pragma once

#include <stdint.h>

#include "boot/abi/boot_param_page.h"
#include "boot/abi/uefi.h"

extern "C" {

// All in the image's uninitialised data, zero until set.
extern uefi::efi_system_table* firmware_system_table;
extern uefi::efi_loaded_image_protocol* loaded_image_protocol;  // PE road only
extern uefi::efi_dxe_services_table* dxe_services_table;
extern uefi::efi_memory_attribute_protocol* memory_attribute_protocol;
extern const char* memory_override_option;  // row of memory_override_option_table

// Initialised data: 1 in the image; only the 32-bit entries clear it.
extern uint8_t firmware_is_64bit;

extern const char memory_override_option_table[4][14];

// The PE entry's work after the uninitialised data is cleared.
uefi::efi_status firmware_app_main(uefi::efi_handle handle, uefi::efi_system_table* table);
[[noreturn]] void efi_stub_entry(uefi::efi_handle handle, uefi::efi_system_table* table,
                                 bootabi::boot_param_page* page);
}


// Placement of the kernel area.
inline constexpr uint64_t kernel_area_alignment = 0x200000;
inline constexpr uint64_t kernel_area_lowest = 0x1000000;
inline constexpr uint64_t kernel_default_virtual_base = 0x1000000;
inline constexpr uint64_t kernel_virtual_window_end = 0x3f000000;
inline constexpr uint8_t loader_kind_firmware_stub = 0x21;
