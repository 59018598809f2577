// Leaving the firmware's boot services and describing memory to the kernel
// proper in memory_range_entry items.
#pragma once

#include <stdint.h>

#include "boot/abi/boot_param_page.h"
#include "boot/abi/uefi.h"

struct exit_boot_context {
  bootabi::firmware_info_block* info;
};
using exit_boot_callback = uefi::efi_status (*)(uefi::memory_map_record* map,
                                                exit_boot_context* context);

extern "C" {
uefi::efi_status exit_boot(uefi::efi_handle handle, bootabi::boot_param_page* page);
uefi::efi_status exit_firmware_with_retry(uefi::efi_handle handle, exit_boot_context* context,
                                          exit_boot_callback callback);
uefi::efi_status firmware_info_fill(uefi::memory_map_record* map, exit_boot_context* context);
// Converts the map the page's firmware_info_block names; node may be null.
uefi::efi_status memory_ranges_convert(bootabi::boot_param_page* page,
                                       bootabi::boot_data_node* node, uint64_t node_size);
}

inline constexpr uint32_t overflow_node_threshold = 120;
