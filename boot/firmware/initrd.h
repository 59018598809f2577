// The initial RAM disk: offered by a boot loader through Load File 2 on the
// vendor media path, or read from the files named by "initrd=" items of the
// load options, and published as a configuration table.
#pragma once

#include <stdint.h>

#include "boot/abi/uefi.h"
#include "boot/firmware/later_steps.h"

extern "C" {
// Found once, kept for the later files.
extern uefi::efi_device_path_from_text_protocol* device_path_text_protocol;

uefi::efi_status load_option_files(uefi::efi_loaded_image_protocol* image,
                                   const uefi::char16* prefix, uint32_t prefix_bytes,
                                   uint64_t soft_limit, uint64_t hard_limit, uint64_t* base,
                                   uint64_t* size);
}

inline constexpr uint64_t file_read_chunk = 0x100000;
inline constexpr uint32_t file_name_units = 256;
inline constexpr uint32_t file_info_buffer_size = 592;
