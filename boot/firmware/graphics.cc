// The display step: which frame buffer the kernel proper inherits, and in
// which mode.
#include "boot/firmware/graphics.h"

#include "boot/firmware/later_steps.h"
#include "boot/firmware/stub_console.h"
#include "boot/firmware/stub_state.h"
#include "boot/support/memory.h"
#include "boot/support/number.h"
#include "boot/support/string.h"
#include "boot/firmware/services.h"

using namespace bootabi;
using namespace uefi;

extern "C" {

// Settles which firmware display the kernel inherits and describes its frame buffer in the boot
// parameters. display_setup_step probes for GOP devices; gop_display_setup picks one, asks
// choose_mode for a mode number, switches if it differs from the current one and fills the block
// from the mode record read afterwards. If that path fails, the UGA scan supplies a screen size
// and a fixed 32-bit layout. This request record ties the two halves together:
// parse_efifb_video_option writes it and the choosers read it, so parsing has to come before
// setup. Left zeroed, it keeps the current mode.
graphics_request_record graphics_request;

namespace {

bool item_ends(const char* p) { return *p == ',' || *p == '\0'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Signed on purpose: the firmware's field is an enum, and values past the
// known ones that read as negative are treated like the blue-first layout.
bool format_usable(uint32_t format) { return static_cast<int32_t>(format) <= 2; }

// The address of RedMask is passed as an array of four, so the mask fields have to stay adjacent
// in red, green, blue, reserved order.
uint32_t mode_depth(const efi_graphics_output_mode_information* info) {
  return pixel_mask_depth(info->PixelFormat, &info->RedMask);
}

// For a resolution request, request_mode_or_width holds the width. A negative format and a zero
// depth match anything: 1280x720-bgr is stored as format 1, depth 0, and takes a blue-first mode
// of that size at whatever depth.
bool mode_matches(const efi_graphics_output_mode_information* info) {
  const graphics_request_record& r = graphics_request;
  return info->HorizontalResolution == r.request_mode_or_width &&
         info->VerticalResolution == r.request_height &&
         (r.request_format < 0 || static_cast<int32_t>(info->PixelFormat) == r.request_format) &&
         (r.request_depth == 0 || r.request_depth == mode_depth(info));
}

// QueryMode, with the result copied out and the firmware's copy freed. A
// record shorter than the fields read counts as a failed query.
efi_status query_mode(void* gop, uint32_t number, efi_graphics_output_mode_information* out) {
  uint64_t size = 0;
  efi_graphics_output_mode_information* info = nullptr;
  efi_status status = efi::gop_query_mode(gop, number, &size, &info);
  if (status != EFI_SUCCESS) return status;
  if (info == nullptr) return EFI_LOAD_ERROR;
  // A record longer than expected is accepted and its known part copied. A shorter one leaves *out
  // untouched, so callers must check the status before reading it.
  if (size >= sizeof *info) *out = *info;
  efi::free_pool(info);
  return size >= sizeof *info ? EFI_SUCCESS : EFI_LOAD_ERROR;
}

uint32_t choose_mode_number(void* gop, uint32_t cur, uint32_t max) {
  uint32_t n = graphics_request.request_mode_or_width;
  if (n == cur) return n;
  if (n >= max) {
    stub_log_printf(STUB_ERROR "Requested mode is invalid\n");
    return cur;
  }
  efi_graphics_output_mode_information info;
  if (query_mode(gop, n, &info) != EFI_SUCCESS) {
    stub_log_printf(STUB_ERROR "Couldn't get mode information\n");
    return cur;
  }
  if (!format_usable(info.PixelFormat)) {
    stub_log_printf(STUB_ERROR "Invalid PixelFormat\n");
    return cur;
  }
  return n;
}

uint32_t choose_resolution(void* gop, const efi_graphics_output_mode_information* now,
                           uint32_t cur, uint32_t max) {
  if (mode_matches(now)) return cur;
  for (uint32_t i = 0; i < max; ++i) {
    efi_graphics_output_mode_information info;
    // The current mode was compared above. A failed query skips the mode without ending the
    // search, and it must be tested before the format because info is not filled in until then.
    if (i == cur || query_mode(gop, i, &info) != EFI_SUCCESS || !format_usable(info.PixelFormat))
      continue;
    if (mode_matches(&info)) return i;
  }
  stub_log_printf(STUB_ERROR "Couldn't find requested mode\n");
  return cur;
}

uint32_t choose_largest(void* gop, const efi_graphics_output_mode_information* now,
                        uint32_t cur, uint32_t max) {
  uint32_t best = cur;
  uint32_t best_area = now->HorizontalResolution * now->VerticalResolution;
  uint32_t best_depth = mode_depth(now);
  for (uint32_t i = 0; i < max; ++i) {
    efi_graphics_output_mode_information info;
    if (i == cur || query_mode(gop, i, &info) != EFI_SUCCESS || !format_usable(info.PixelFormat))
      continue;
    uint32_t area = info.HorizontalResolution * info.VerticalResolution;
    uint32_t depth = mode_depth(&info);
    // Area decides and depth only breaks a tie. From 1024x768 (786432 pixels), 1280x1024 (1310720)
    // takes over even with fewer bits; a mode equal in both leaves the earlier choice, at first
    // the current mode, in place.
    if (area > best_area || (area == best_area && depth > best_depth)) {
      best = i;
      best_area = area;
      best_depth = depth;
    }
  }
  return best;
}

void list_modes(void* gop, uint32_t cur, uint32_t max) {
  stub_log_printf("Available graphics modes are 0-%u\n", max - 1);
  console_write_utf8("  * = current mode\n  - = unusable mode\n");
  for (uint32_t i = 0; i < max; ++i) {
    efi_graphics_output_mode_information info;
    if (query_mode(gop, i, &info) != EFI_SUCCESS) continue;
    const char* text = "xxx";
    uint8_t depth = 0;
    switch (info.PixelFormat) {
      case PixelRedGreenBlueReserved8BitPerColor: text = "rgb"; break;
      case PixelBlueGreenRedReserved8BitPerColor: text = "bgr"; break;
      case PixelBitMask:
        // A masked layout shows its depth in place of a name, so the entry ends in, say,
        // 1024x768-16. For the other formats depth stays 0, which the zero precision in %.0hhu
        // turns into no output.
        text = "";
        depth = static_cast<uint8_t>(mode_depth(&info));
        break;
      case PixelBltOnly: text = "blt"; break;
    }
    stub_log_printf("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", i, i == cur ? '*' : ' ',
                    format_usable(info.PixelFormat) ? ' ' : '-', info.HorizontalResolution,
                    info.VerticalResolution, text, depth);
  }
  console_write_utf8("\nPress any key to continue (or wait 10 seconds)\n");
  efi_input_key key;
  efi_status status = wait_key_or_timeout(mode_list_wait_microseconds, &key);
  // Without a working key wait the list would be gone at once, so a plain stall of the same length
  // takes its place.
  if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
    stub_log_printf(STUB_ERROR "Unable to read key, continuing in 10 seconds\n");
    efi::stall(mode_list_wait_microseconds);
  }
}

uint32_t choose_mode(void* gop, const efi::gop_mode_view& mode) {
  uint32_t cur = mode.mode;
  uint32_t max = mode.max_mode;
  switch (graphics_request.request_kind) {
    case graphics_request_mode: return choose_mode_number(gop, cur, max);
    case graphics_request_resolution: return choose_resolution(gop, mode.info, cur, max);
    case graphics_request_auto: return choose_largest(gop, mode.info, cur, max);
    case graphics_request_list: list_modes(gop, cur, max); return cur;
  }
  return cur;
}

// Feature bits are OR-ed into the block and some fields are left alone, so it must be zeroed
// beforehand, as display_setup_step does.
void fill_from_gop(display_info_block* block, const efi::gop_mode_view& mode) {
  const efi_graphics_output_mode_information* info = mode.info;
  block->display_type = display_type_firmware_fb;
  block->fb_width = static_cast<uint16_t>(info->HorizontalResolution);
  block->fb_height = static_cast<uint16_t>(info->VerticalResolution);
  block->fb_base_low = static_cast<uint32_t>(mode.frame_buffer_base);
  block->fb_base_high = static_cast<uint32_t>(mode.frame_buffer_base >> 32);
  if (block->fb_base_high != 0) block->fb_feature_bits |= fb_feature_above_4g;
  block->fb_pages = 1;
  if (info->PixelFormat == PixelBitMask) {
    mask_position_width(info->RedMask, &block->red_shift, &block->red_bits);
    mask_position_width(info->GreenMask, &block->green_shift, &block->green_bits);
    mask_position_width(info->BlueMask, &block->blue_shift, &block->blue_bits);
    mask_position_width(info->ReservedMask, &block->reserved_shift, &block->reserved_bits);
    // The depth is the sum of the field widths: 5, 6, 5 and 0 bits make 16, and 1024 pixels per
    // scan line then take 16 * 1024 / 8 = 2048 bytes.
    block->fb_bits_per_pixel = static_cast<uint16_t>(block->red_bits + block->green_bits +
                                                     block->blue_bits + block->reserved_bits);
    block->fb_line_length =
        static_cast<uint16_t>(block->fb_bits_per_pixel * info->PixelsPerScanLine / 8);
  } else {
    // Whatever is not red-first lands in the blue-first layout, including the negative format
    // values that format_usable lets through. The masks are not consulted here.
    bool red_first = info->PixelFormat == PixelRedGreenBlueReserved8BitPerColor;
    block->red_bits = block->green_bits = block->blue_bits = block->reserved_bits = 8;
    block->red_shift = red_first ? 0 : 16;
    block->green_shift = 8;
    block->blue_shift = red_first ? 16 : 0;
    block->reserved_shift = 24;
    block->fb_bits_per_pixel = 32;
    block->fb_line_length = static_cast<uint16_t>(info->PixelsPerScanLine * 4);
  }
  // Widened before the multiplication: two uint16_t operands would be promoted to signed int,
  // which large values can overflow.
  block->fb_size = uint32_t{block->fb_line_length} * block->fb_height;
  block->fb_feature_bits |= fb_feature_from_gop;
}

// The handle list of a protocol: EFI_SUCCESS with a pool block to free;
// *size becomes what the firmware filled in, never more than was probed.
efi_status read_handle_list(const efi_guid* protocol, uint64_t* size, void** list) {
  void* pool = nullptr;
  uint64_t probed = *size;
  efi_status status = efi::allocate_pool(EfiLoaderData, probed, &pool);
  if (status != EFI_SUCCESS) return status;
  status = efi::locate_handle(ByProtocol, protocol, size, pool);
  // Callers walk *size bytes of handles, so a success that claims more than the pool holds becomes
  // an error before it can lead them past the end.
  if (status == EFI_SUCCESS && *size > probed) status = EFI_BUFFER_TOO_SMALL;
  if (status != EFI_SUCCESS) {
    efi::free_pool(pool);
    return status;
  }
  *list = pool;
  return EFI_SUCCESS;
}

}  // namespace

bool has_prefix(const char* text, const char* prefix) {
  return string_compare_n(text, prefix, string_length(prefix)) == 0;
}

// Measures from the lowest to the highest bit set in the combined masks, so gaps between fields
// count too. 0xf800, 0x7e0, 0x1f and 0 combine to 0xffff: 32 minus 16 leading and 0 trailing zeros
// is 16.
uint32_t pixel_mask_depth(uint32_t format, const uint32_t* masks) {
  if (format != PixelBitMask) return 32;
  uint32_t all = masks[0] | masks[1] | masks[2] | masks[3];
  // Both bit-count builtins are undefined for 0, so empty masks must leave here.
  if (all == 0) return 0;
  return static_cast<uint32_t>((32 - __builtin_clz(all)) - __builtin_ctz(all));
}

// Turns a contiguous mask into a shift and a bit count: 0x00ff0000 has 16 trailing and 8 leading
// zeros, which gives position 16 and width 32 - 8 - 16 = 8. An absent field yields 0 and 0.
void mask_position_width(uint32_t mask, uint8_t* position, uint8_t* width) {
  if (mask == 0) {
    *position = *width = 0;
    return;
  }
  uint32_t low = static_cast<uint32_t>(__builtin_ctz(mask));
  *position = static_cast<uint8_t>(low);
  *width = static_cast<uint8_t>(32 - __builtin_clz(mask) - low);
}

// Accepts a comma-separated list of mode=N, WxH with an optional -rgb, -bgr or -depth, auto, and
// list. An item that parses overwrites the request, so the last valid one sets the kind; one that
// does not is skipped up to the next comma.
void parse_efifb_video_option(const char* text) {
  const char* p = text;
  while (*p != '\0') {
    char* end = nullptr;
    if (has_prefix(p, "mode=")) {
      uint64_t n = unsigned_parse_auto_base(p + 5, &end, 0);
      if (item_ends(end)) {
        graphics_request.request_kind = graphics_request_mode;
        graphics_request.request_mode_or_width = static_cast<uint32_t>(n);
        p = *end ? end + 1 : end;
        continue;
      }
    } else if (is_digit(*p)) {
      uint64_t w = unsigned_parse_auto_base(p, &end, 10);
      if (*end == 'x' && is_digit(end[1])) {
        uint64_t h = unsigned_parse_auto_base(end + 1, &end, 10);
        int32_t format = -1;
        uint64_t depth = 0;
        bool ok = true;
        if (*end == '-') {
          ++end;
          if (has_prefix(end, "rgb")) {
            format = 0;
            end += 3;
          } else if (has_prefix(end, "bgr")) {
            format = 1;
            end += 3;
          } else if (is_digit(*end)) {
            depth = unsigned_parse_auto_base(end, &end, 10);
          } else {
            ok = false;
          }
        }
        // Nothing is stored until the whole item has parsed, so 800x600-rgb5 leaves an earlier
        // request intact.
        if (ok && item_ends(end)) {
          graphics_request.request_kind = graphics_request_resolution;
          graphics_request.request_mode_or_width = static_cast<uint32_t>(w);
          graphics_request.request_height = static_cast<uint32_t>(h);
          graphics_request.request_format = format;
          graphics_request.request_depth = static_cast<uint8_t>(depth);
          p = *end ? end + 1 : end;
          continue;
        }
      }
    } else if (has_prefix(p, "auto") && item_ends(p + 4)) {
      graphics_request.request_kind = graphics_request_auto;
      p = p[4] ? p + 5 : p + 4;
      continue;
    } else if (has_prefix(p, "list") && item_ends(p + 4)) {
      graphics_request.request_kind = graphics_request_list;
      p = p[4] ? p + 5 : p + 4;
      continue;
    }
    while (*p != '\0' && *p != ',') ++p;
    if (*p == ',') ++p;
  }
}

// Waits for the console's key event and a timer together. Returns the read status after a key,
// EFI_TIMEOUT if the timer fires first, or the error that kept the wait from being set up. *key is
// meaningful only on EFI_SUCCESS.
efi_status wait_key_or_timeout(uint64_t microseconds, efi_input_key* key) {
  void* in = efi::console_in();
  if (in == nullptr) return EFI_UNSUPPORTED;
  efi_event timer = nullptr;
  efi_status status = efi::create_timer_event(&timer);
  if (status != EFI_SUCCESS) return status;
  // Timer periods count in units of 100 ns, hence the factor: 10000000 microseconds become
  // 100000000 units.
  status = efi::set_timer(timer, TimerRelative, microseconds * 10);
  if (status != EFI_SUCCESS) {
    efi::close_event(timer);
    return status;
  }
  // The order gives index its meaning: 0 is the key, 1 the timer.
  efi_event events[2] = {efi::wait_for_key_event(in), timer};
  uint64_t index = 0;
  status = efi::wait_for_event(2, events, &index);
  if (status == EFI_SUCCESS)
    status = index != 0 ? EFI_TIMEOUT : efi::read_key_stroke(in, key);
  efi::close_event(timer);
  return status;
}

// size is the byte count from the caller's probe. The block is written only on the way to success,
// so after a failure the UGA fallback still finds it zeroed.
efi_status gop_display_setup(display_info_block* block, const efi_guid* protocol, uint64_t size) {
  void* handles = nullptr;
  efi_status status = read_handle_list(protocol, &size, &handles);
  if (status != EFI_SUCCESS) return status;

  void* chosen = nullptr;
  void* first = nullptr;
  // Handles are as wide as the firmware's own pointers, so 32 bytes hold 4 of them on 64-bit
  // firmware and 8 on 32-bit firmware.
  for (uint64_t i = 0; i < size / efi::native_bytes(); ++i) {
    void* gop = nullptr;
    efi_handle handle = efi::handle_at(handles, i);
    if (efi::handle_protocol(handle, &graphics_output_protocol_guid, &gop) != EFI_SUCCESS)
      continue;
    // A device without a mode record has nothing to describe.
    efi::gop_mode_view mode;
    if (gop == nullptr || !efi::gop_mode(gop, &mode) || mode.info == nullptr ||
        !format_usable(mode.info->PixelFormat))
      continue;
    void* console = nullptr;
    // A usable device that also carries the console-out GUID ends the search; failing that, the
    // first usable one found is taken.
    if (efi::handle_protocol(handle, &console_out_device_guid, &console) == EFI_SUCCESS) {
      chosen = gop;
      break;
    }
    if (first == nullptr) first = gop;
  }
  if (chosen == nullptr) chosen = first;
  if (chosen == nullptr) {
    efi::free_pool(handles);
    return EFI_NOT_FOUND;
  }

  efi::gop_mode_view mode;
  efi::gop_mode(chosen, &mode);
  uint32_t target = choose_mode(chosen, mode);
  // A failed switch is only logged. The mode record is read again either way, so the block
  // describes the mode then in force.
  if (target != mode.mode && efi::gop_set_mode(chosen, target) != EFI_SUCCESS)
    stub_log_printf(STUB_ERROR "Failed to set requested mode\n");
  // The firmware may have replaced the mode record.
  if (!efi::gop_mode(chosen, &mode) || mode.info == nullptr) {
    efi::free_pool(handles);
    return EFI_NOT_FOUND;
  }
  fill_from_gop(block, mode);
  efi::free_pool(handles);
  return EFI_SUCCESS;
}

// Supplies dimensions and an assumed blue-first 32-bit layout through the older UGA protocol. It
// sets no frame buffer address, line length or size.
void uga_display_fallback(display_info_block* block) {
  uint64_t size = 0;
  if (efi::locate_handle(ByProtocol, &uga_draw_protocol_guid, &size, nullptr) !=
      EFI_BUFFER_TOO_SMALL)
    return;
  void* handles = nullptr;
  if (read_handle_list(&uga_draw_protocol_guid, &size, &handles) != EFI_SUCCESS) return;

  uint32_t width = 0, height = 0;
  bool have_first = false;
  for (uint64_t i = 0; i < size / efi::native_bytes(); ++i) {
    void* uga = nullptr;
    efi_handle handle = efi::handle_at(handles, i);
    if (efi::handle_protocol(handle, &uga_draw_protocol_guid, &uga) != EFI_SUCCESS) continue;
    void* pci = nullptr;
    bool on_pci = efi::handle_protocol(handle, &pci_io_protocol_guid, &pci) == EFI_SUCCESS;
    uint32_t w = 0, h = 0, depth = 0, refresh = 0;
    if (efi::uga_get_mode(uga, &w, &h, &depth, &refresh) != EFI_SUCCESS) continue;
    // A device with PCI I/O ends the search and replaces any size noted earlier; otherwise the
    // first device that reported a mode counts.
    if (on_pci) {
      width = w;
      height = h;
      break;
    }
    if (!have_first) {
      have_first = true;
      width = w;
      height = h;
    }
  }
  if (width != 0 || height != 0) {
    block->display_type = display_type_firmware_fb;
    block->fb_width = static_cast<uint16_t>(width);
    block->fb_height = static_cast<uint16_t>(height);
    block->fb_bits_per_pixel = 32;
    block->red_bits = block->green_bits = block->blue_bits = block->reserved_bits = 8;
    block->red_shift = 16;
    block->green_shift = 8;
    block->blue_shift = 0;
    block->reserved_shift = 24;
  }
  efi::free_pool(handles);
}

void display_setup_step(boot_param_page* page) {
  display_info_block* block = &page->display_info;
  bytes_fill(block, 0, sizeof *block);
  uint64_t size = 0;
  efi_status status = efi::locate_handle(
      ByProtocol, &graphics_output_protocol_guid, &size, nullptr);
  if (status == EFI_SUCCESS) return;
  if (status == EFI_BUFFER_TOO_SMALL &&
      gop_display_setup(block, &graphics_output_protocol_guid, size) == EFI_SUCCESS)
    return;
  uga_display_fallback(block);
}

}  // extern "C"
