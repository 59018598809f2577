// The firmware frame buffer described to the kernel proper: GOP device and
// mode choice (with the "video=efifb:" request), the UGA fallback, and the
// pixel-mask arithmetic both need.
#pragma once

#include <stdint.h>

#include "boot/abi/boot_param_page.h"
#include "boot/abi/uefi.h"

enum : uint32_t {
  graphics_request_none = 0,
  graphics_request_mode = 1,
  graphics_request_resolution = 2,
  graphics_request_auto = 3,
  graphics_request_list = 4,
};

struct graphics_request_record {
  uint32_t request_kind;
  uint32_t request_mode_or_width;
  uint32_t request_height;
  int32_t request_format;  // 0 red first, 1 blue first, -1 any
  uint8_t request_depth;   // 0 any
};

inline constexpr uint64_t mode_list_wait_microseconds = 10000000;

extern "C" {
extern graphics_request_record graphics_request;

uefi::efi_status gop_display_setup(bootabi::display_info_block* block,
                                   const uefi::efi_guid* protocol, uint64_t size);
void uga_display_fallback(bootabi::display_info_block* block);
uefi::efi_status wait_key_or_timeout(uint64_t microseconds, uefi::efi_input_key* key);
bool has_prefix(const char* text, const char* prefix);
// masks: red, green, blue, reserved, in that order.
uint32_t pixel_mask_depth(uint32_t format, const uint32_t* masks);
void mask_position_width(uint32_t mask, uint8_t* position, uint8_t* width);
}
