// Simulated display devices for the simulated firmware: a GOP device with a
// table of modes, and a UGA Draw device that reports one mode. Tests install
// them on handles with firmware::add_handle_protocol.
#pragma once

#include <stdint.h>

#include <set>
#include <vector>

#include "boot/abi/uefi.h"

namespace simfw {

struct gop_device {
  // First member: the stub's self pointer is the device.
  uefi::efi_graphics_output_protocol gop{};
  uefi::efi_graphics_output_protocol_mode mode{};
  uefi::efi_graphics_output_mode_information info{};  // what Mode->Info shows
  std::vector<uefi::efi_graphics_output_mode_information> modes;
  std::set<uint32_t> query_fails;  // mode numbers whose QueryMode fails
  std::set<uint32_t> query_short;  // ... whose QueryMode reports 8 bytes of record
  bool set_mode_fails = false;
  std::vector<uint32_t> set_modes;  // SetMode calls in order

  gop_device(std::vector<uefi::efi_graphics_output_mode_information> table, uint32_t current,
             uint64_t frame_buffer = 0x80000000);
  gop_device(const gop_device&) = delete;
  gop_device& operator=(const gop_device&) = delete;
};

struct uga_device {
  uefi::efi_uga_draw_protocol uga{};
  uint32_t width = 0, height = 0;
  bool get_mode_fails = false;

  uga_device(uint32_t w, uint32_t h, bool fails = false);
  uga_device(const uga_device&) = delete;
  uga_device& operator=(const uga_device&) = delete;
};

// A mode record: resolution, format, masks for format 2, pixels per line
// (the width when 0).
uefi::efi_graphics_output_mode_information gop_mode(uint32_t width, uint32_t height,
                                                    uint32_t format, uint32_t red = 0,
                                                    uint32_t green = 0, uint32_t blue = 0,
                                                    uint32_t reserved = 0,
                                                    uint32_t per_line = 0);

}  // namespace simfw
