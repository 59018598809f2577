// The fields of the boot parameters page that the real-mode setup fills, and
// the text screen, as key=value lines. The stand-in 32-bit entry prints them
// from the live page; bios_page_report prints them from a page and a text
// dump taken out of a guest that booted the real image. One list, so the two
// kinds of boot are checked with the same patterns.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot/abi/boot_param_page.h"

namespace page_report {

// Out needs line_hex(key, u64) (a key=0x... line), put_hex(u64), put_char(char)
// and put(text).
template <class Out>
void fields(const bootabi::boot_param_page& page, Out& out) {
  const bootabi::loader_header& h = page.header_copy;
  uint32_t magic;
  __builtin_memcpy(&magic, h.header_magic, 4);
  out.line_hex("hdr_magic", magic);
  out.line_hex("loader_kind", h.loader_kind);
  out.line_hex("load_flag_bits", h.load_flag_bits);
  out.line_hex("display_mode_request", h.display_mode_request);
  out.line_hex("cmdline_address", h.cmdline_address_low);
  out.line_hex("extended_memory_kib", page.extended_memory_kib);
  out.line_hex("legacy_memory_kib", page.display_info.legacy_memory_kib);
  out.line_hex("memory_range_count", page.memory_range_count);
  for (unsigned i = 0; i < page.memory_range_count && i < bootabi::memory_ranges_in_page; ++i) {
    const bootabi::memory_range_entry& e = page.memory_ranges[i];
    out.put("memory_range=");
    out.put_hex(e.range_base);
    out.put_char(',');
    out.put_hex(e.range_length);
    out.put_char(',');
    out.put_hex(e.range_type);
    out.put_char('\n');
  }
  out.line_hex("keyboard_shift_state", page.keyboard_shift_state);
  out.line_hex("disk_record_count", page.disk_record_count);
  out.line_hex("disk_signature_count", page.disk_signature_count);
  for (unsigned i = 0; i < page.disk_record_count && i < 6; ++i)
    out.line_hex("disk_record_drive", page.disk_records[i].bytes[0]);
  for (unsigned i = 0; i < 16; ++i) {
    if (!page.disk_signatures[i] && i) continue;
    char key[] = "disk_signature?";
    key[14] = "0123456789abcdef"[i];
    out.line_hex(key, page.disk_signatures[i]);
  }
  const bootabi::display_info_block& d = page.display_info;
  out.line_hex("video_mode", d.video_mode);
  out.line_hex("display_type", d.display_type);
  out.line_hex("display_flags", d.display_flags);
  out.line_hex("text_columns", d.text_columns);
  out.line_hex("text_rows", d.text_rows);
  out.line_hex("font_height", d.font_height);
  out.line_hex("cursor", static_cast<uint32_t>(d.cursor_row) << 8 | d.cursor_column);
  out.line_hex("fb_width", d.fb_width);
  out.line_hex("fb_height", d.fb_height);
  out.line_hex("fb_bits_per_pixel", d.fb_bits_per_pixel);
  out.line_hex("fb_base", d.fb_base_low);
  out.line_hex("fb_line_length", d.fb_line_length);
  uint64_t edid0;
  __builtin_memcpy(&edid0, page.display_edid, 8);
  out.line_hex("edid_0", edid0);
  out.line_hex("cpu_speed_eax", page.cpu_speed_bios_info[0]);
}

// Where the text of the page's display lies (an offset from 0xB0000), or -1
// for a frame buffer or no text geometry.
inline long text_offset(const bootabi::boot_param_page& page) {
  const bootabi::display_info_block& d = page.display_info;
  if (d.display_type == bootabi::display_type_vesa_lfb || !d.text_columns || !d.text_rows) return -1;
  return d.video_mode == 7 ? 0 : 0x8000;
}

// The screen, row by row, trailing spaces dropped; text is the cell memory.
template <class Out>
void screen(const bootabi::boot_param_page& page, const volatile uint8_t* text, Out& out) {
  const bootabi::display_info_block& d = page.display_info;
  for (unsigned y = 0; y < d.text_rows && y < 60; ++y) {
    char line[256];
    unsigned n = 0;
    for (unsigned x = 0; x < d.text_columns && x < 255; ++x) {
      char c = static_cast<char>(text[(y * d.text_columns + x) * 2]);
      line[n++] = (c >= 0x20 && c < 0x7F) ? c : ' ';
    }
    while (n && line[n - 1] == ' ') --n;
    line[n] = 0;
    out.put("screen=");
    out.put(line);
    out.put_char('\n');
  }
}

}  // namespace page_report
