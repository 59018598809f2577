// The video step: record the text state, save the screen, set the requested
// mode (or the one picked from the menu), fetch EDID and put the text back.
#include "boot/setup/setup.h"

namespace {
constexpr uint16_t bda_columns = 0x44A, bda_rows_minus_1 = 0x484, bda_char_height = 0x485;
constexpr uint16_t blank_cell = 0x0720;

bool entry_listed(const video_mode_entry& e) { return e.width != 0 && e.height != 0; }

void recompute_display_end() {
  setup_state& st = rm_state();
  uint32_t rows = st.forced_rows ? st.forced_rows : far_read8(0, bda_rows_minus_1) + 1u;
  uint32_t lines = rows * far_read8(0, bda_char_height) - 1;
  uint16_t crtc = crtc_port_select();
  // Bit 7 of register 0x11 write-protects registers 0 to 7, so it must be cleared before 0x07 can
  // change.
  vga_write_indexed(crtc, 0x11, vga_read_indexed(crtc, 0x11) & 0x7F);
  vga_write_indexed(crtc, 0x12, static_cast<uint8_t>(lines));
  uint8_t ov = vga_read_indexed(crtc, 0x07);
  vga_write_indexed(crtc, 0x07,
                    static_cast<uint8_t>((ov & 0xBD) | ((lines >> 7) & 0x02) | ((lines >> 3) & 0x40)));
}

void screen_save() {
  setup_state& st = rm_state();
  saved_screen_record& s = st.saved_screen;
  uint32_t cells = uint32_t(s.columns) * s.rows;
  // Asks for 512 bytes beyond the copy: an 80x25 screen takes 4000 but needs 4512 free, which
  // leaves room for the mode lists. The signed compare also catches a heap end below the next free
  // byte. If this returns, text_offset stays 0 and nothing is restored later.
  if (static_cast<int32_t>(st.setup_heap_end - st.setup_heap_next) <
      static_cast<int32_t>((cells + 256) * 2))
    return;
  void* buf = setup_heap_alloc(cells * 2);
  s.text_offset = rm_off(buf);
  fs_segment_read_copy(s.text_segment, buf, 0, cells * 2);
}

void screen_restore() {
  setup_state& st = rm_state();
  const saved_screen_record& s = st.saved_screen;
  if (!st.screen_restore_wanted || st.graphics_mode_set || !s.text_offset) return;
  const bootabi::display_info_block& d = st.page.display_info;
  uint16_t cols = d.text_columns, rows = d.text_rows;
  uint16_t seg = s.text_segment;
  const uint8_t* saved = static_cast<const uint8_t*>(rm_ptr(s.text_offset));
  uint32_t dst = 0;
  // Cells that both screens have are copied; a larger new screen is filled up with blanks and a
  // smaller one cuts the text off. Going from 80 to 132 columns copies 80 cells a row and blanks
  // 52.
  for (uint16_t y = 0; y < rows; ++y) {
    uint16_t x = 0;
    if (y < s.rows) {
      uint16_t n = s.columns < cols ? s.columns : cols;
      fs_segment_write_copy(seg, static_cast<uint16_t>(dst), saved + uint32_t(y) * s.columns * 2,
                            n * 2u);
      x = n;
    }
    for (; x < cols; ++x) far_write16(seg, static_cast<uint16_t>(dst + x * 2u), blank_cell);
    dst += cols * 2u;
  }
  uint16_t cx = s.cursor_column, cy = s.cursor_row;
  // The old cursor may lie outside a smaller screen, so it is held to the last column and row.
  if (cols && cx >= cols) cx = cols - 1;
  if (rows && cy >= rows) cy = rows - 1;
  bios_call_registers r;
  bios_regblock_reset(&r);
  r.eax = 0x0200;
  r.ebx = 0;
  r.edx = static_cast<uint32_t>((cy << 8) | (cx & 0xFF));
  bios_int_trampoline(0x10, &r, nullptr);
  video_record_cursor();
}
}  // namespace

void video_record_cursor() {
  bootabi::display_info_block& d = rm_page().display_info;
  bios_call_registers r;
  bios_regblock_reset(&r);
  r.eax = 0x0300;
  r.ebx = 0;
  bios_int_trampoline(0x10, &r, &r);
  d.cursor_column = reg_al(r.edx);
  d.cursor_row = reg_ah(r.edx);
  uint8_t ch = reg_ah(r.ecx), cl = reg_al(r.ecx);
  // Bit 5 of the start line hides the cursor, and so does an end line smaller than the start line.
  if ((ch & 0x20) || (cl & 0x1F) < (ch & 0x1F)) d.display_flags |= 1;
}

void video_record_state() {
  setup_state& st = rm_state();
  bootabi::display_info_block& d = st.page.display_info;
  video_record_cursor();

  bios_call_registers r;
  bios_regblock_reset(&r);
  r.eax = 0x0F00;
  bios_int_trampoline(0x10, &r, &r);
  d.video_mode = reg_al(r.eax) & 0x7F;
  d.video_page = reg_ah(r.ebx);
  st.saved_screen.text_segment = d.video_mode == 7 ? 0xB000 : 0xB800;

  d.font_height = far_read16(0, bda_char_height);
  d.text_columns = static_cast<uint8_t>(st.forced_columns ? st.forced_columns
                                                          : far_read16(0, bda_columns));
  if (st.forced_rows)
    d.text_rows = static_cast<uint8_t>(st.forced_rows);
  else
    d.text_rows = st.adapter_class == 0 ? 25 : static_cast<uint8_t>(far_read8(0, bda_rows_minus_1) + 1);
}

void vbe_edid_fetch() {
  setup_state& st = rm_state();
  uint8_t* edid = st.page.display_edid;
  // This filling is what remains in the page when the BIOS offers no EDID.
  for (unsigned i = 0; i < sizeof(st.page.display_edid); ++i) edid[i] = 0x13;
  uint16_t version;
  block_copy(&version, st.vbe_info_buffer + 4, 2);
  if (version < 0x0200) return;
  bios_call_registers r;
  bios_regblock_reset(&r);
  r.eax = 0x4F15;
  r.ebx = 0;
  r.ecx = 0;
  r.es = 0;
  r.edi = 0;
  bios_int_trampoline(0x10, &r, &r);
  if (reg_x(r.eax) != 0x004F) return;
  bios_regblock_reset(&r);
  r.eax = 0x4F15;
  r.ebx = 1;
  r.ecx = 0;
  r.edx = 0;
  r.edi = rm_off(edid);
  bios_int_trampoline(0x10, &r, nullptr);
}

// Probes the drivers of one group, 0 or 1. The flag is set before probing, so a group that finds
// nothing is not tried again, and later calls keep the lists as they are.
void video_driver_scan(int unsafe) {
  setup_state& st = rm_state();
  if (st.driver_scan_done[unsafe]) return;
  st.driver_scan_done[unsafe] = 1;
  for (unsigned i = 0; i < video_driver_count; ++i) {
    video_driver_record& d = st.drivers[i];
    if (d.unsafe != unsafe) continue;
    d.mode_count = static_cast<uint16_t>(d.probe ? d.probe() : 0);
  }
}

bool video_mode_listed(uint16_t mode) {
  const setup_state& st = rm_state();
  for (unsigned i = 0; i < video_driver_count; ++i) {
    const video_driver_record& d = st.drivers[i];
    for (unsigned j = 0; j < d.mode_count; ++j)
      if (d.mode_list[j].mode_id == mode) return true;
  }
  return false;
}

// Looks a mode up by menu position, packed size or mode_id, and failing that by the drivers'
// number ranges. Returns 0 on success, -1 for an unknown number, else the driver's result. The
// first match decides, even if its driver then fails.
int video_mode_activate(uint16_t mode) {
  if (mode == video_mode_keep) return 0;
  if (mode == video_mode_normal) mode = video_mode_vga_80x25;
  if (mode == video_mode_extended) mode = video_mode_vga_8x8;
  uint16_t key = mode & 0x7FFF;
  setup_state& st = rm_state();

  int result = -1;
  bool found = false;
  unsigned nr = 0;
  for (unsigned i = 0; i < video_driver_count && !found; ++i) {
    video_driver_record& d = st.drivers[i];
    for (unsigned j = 0; j < d.mode_count; ++j) {
      video_mode_entry& e = d.mode_list[j];
      // Numbers and sizes select only entries the menu would show.
      bool listed = entry_listed(e);
      // nr counts listed entries across all drivers, as the menu does. The packed size is height *
      // 256 + width, so 80x25 can also be requested as 0x1950.
      if ((listed && (nr == key || ((e.height << 8) + e.width) == key)) || e.mode_id == key) {
        result = d.set_mode(&e);
        found = true;
        break;
      }
      if (listed) ++nr;
    }
  }
  if (!found) {
    for (unsigned i = 0; i < video_driver_count; ++i) {
      video_driver_record& d = st.drivers[i];
      if (key >= d.range_first && key < d.range_first + d.range_count) {
        // With width and height 0, a VESA text mode forces no size, and the BIOS values are
        // recorded.
        video_mode_entry e = {key, 0, 0, 0};
        result = d.set_mode(&e);
        found = true;
        break;
      }
    }
  }
  if (!found) return -1;
  if (result) return result;
  if (mode & video_mode_recalc_bit) recompute_display_end();
  return 0;
}

void video_setup_run() {
  setup_state& st = rm_state();
  video_drivers_install();
  uint16_t mode = st.page.header_copy.display_mode_request;
  // Starts the heap afresh, so it must come before screen_save, whose copy has to survive until
  // screen_restore.
  st.setup_heap_next = rm_end_of_image();

  video_record_state();
  const bootabi::display_info_block& d = st.page.display_info;
  saved_screen_record& s = st.saved_screen;
  // Copied now because video_record_state later overwrites display_info with the new mode's
  // values.
  s.columns = d.text_columns;
  s.rows = d.text_rows;
  s.cursor_column = d.cursor_column;
  s.cursor_row = d.cursor_row;
  screen_save();

  video_driver_scan(0);
  // A mode that fails leads to the menu, and the loop ends once one is set. video_mode_keep always
  // succeeds, so a timeout in the menu ends it too.
  for (;;) {
    if (mode == video_mode_ask) mode = video_menu_select();
    if (video_mode_activate(mode) == 0) break;
    console_format_print("Undefined video mode number: %x\n", mode);
    mode = video_mode_ask;
  }
  st.page.header_copy.display_mode_request = mode;
  vbe_edid_fetch();
  if (!st.graphics_mode_set) video_record_state();
  screen_restore();
}
