// The three mode drivers: VGA text modes, VESA modes and plain BIOS modes.
#include "boot/setup/setup.h"

namespace {
constexpr uint16_t bda_columns = 0x44A, bda_rows_minus_1 = 0x484;

const video_mode_entry cga_modes[] = {{0x0F00, 80, 25, 0}};
const video_mode_entry ega_modes[] = {{0x0F00, 80, 25, 0}, {0x0F01, 80, 43, 0}};
// Each row count is scan lines divided by font height: 400 / 8 = 50, 350 / 8 = 43, 400 / 14 = 28,
// 480 / 16 = 30, 476 / 14 = 34 and 480 / 8 = 60.
const video_mode_entry vga_modes[] = {
    {0x0F00, 80, 25, 0}, {0x0F01, 80, 50, 0}, {0x0F02, 80, 43, 0}, {0x0F03, 80, 28, 0},
    {0x0F05, 80, 30, 0}, {0x0F06, 80, 34, 0}, {0x0F07, 80, 60, 0},
};

uint16_t int10(uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, bios_call_registers* out = nullptr) {
  bios_call_registers r;
  bios_regblock_reset(&r);
  r.eax = ax;
  r.ebx = bx;
  r.ecx = cx;
  bios_int_trampoline(0x10, &r, &r);
  if (out) *out = r;
  return reg_x(r.eax);
}

uint16_t buf16(const uint8_t* b, unsigned off) { return static_cast<uint16_t>(b[off] | (b[off + 1] << 8)); }
uint32_t buf32(const uint8_t* b, unsigned off) {
  return buf16(b, off) | (static_cast<uint32_t>(buf16(b, off + 2)) << 16);
}

void font_8x8() {
  int10(0x1112, 0);
  int10(0x1200, 0x20);
  int10(0x1201, 0x34);  // cursor emulation off
  int10(0x0100, 0, 0x0607);
}

void font_8x14() {
  int10(0x1111, 0);
  int10(0x1201, 0x34);
  int10(0x0100, 0, 0x0B0C);
}

void program_480_lines() {
  uint16_t crtc = crtc_port_select();
  // Register 0x11 comes first: 0x0C clears its bit 7, which write-protects registers 0 to 7, so
  // that the writes to 0x06 and 0x07 take effect.
  static const uint8_t regs[][2] = {{0x11, 0x0C}, {0x06, 0x0B}, {0x07, 0x3E}, {0x10, 0xEA},
                                    {0x12, 0xDF}, {0x15, 0xE7}, {0x16, 0x04}};
  for (const auto& r : regs) vga_write_indexed(crtc, r[0], r[1]);
  // This register is read at 0x3CC but written at 0x3C2. Bit 0 is kept, so the CRTC stays at the
  // port chosen above; bits 6 and 7 give the 480-line sync polarity.
  port_out(static_cast<uint8_t>((port_in(0x3CC) & 0x0D) | 0xE2), 0x3C2);
}

void program_display_end(unsigned n) {
  uint16_t crtc = crtc_port_select();
  // 0x3E has bit 8 of the end line set and bit 9 clear, which fits the values of all callers: 479
  // = 0x1DF and 475 = 0x1DB.
  vga_write_indexed(crtc, 0x07, 0x3E);
  vga_write_indexed(crtc, 0x12, static_cast<uint8_t>(n - 1));
}

void vbe_mode_info(uint16_t number, bios_call_registers* out) {
  setup_state& st = rm_state();
  // Clearing first keeps fields that the BIOS leaves unwritten from showing the previous mode's
  // values.
  for (auto& b : st.vbe_mode_info_buffer) b = 0;
  bios_call_registers r;
  bios_regblock_reset(&r);
  r.eax = 0x4F01;
  r.ecx = number;
  r.edi = rm_off(st.vbe_mode_info_buffer);
  bios_int_trampoline(0x10, &r, out);
}

// Supported (bit 0) with BIOS text output (bit 2), and not graphics (bit 4).
bool vbe_is_text(uint16_t attr) { return (attr & 0x15) == 0x05; }
// Supported, colour, graphics and linear framebuffer: bits 0, 3, 4 and 7 all set.
bool vbe_is_graphics(uint16_t attr) { return (attr & 0x99) == 0x99; }

// Rounds the heap up to an even offset and returns where the next entry will go. A scan's entries
// form an array only if nothing else is allocated until the scan ends.
video_mode_entry* heap_list_start() {
  setup_state& st = rm_state();
  st.setup_heap_next = (st.setup_heap_next + 1) & ~1u;
  return static_cast<video_mode_entry*>(rm_ptr(st.setup_heap_next));
}

void heap_entry_add(uint16_t id, uint16_t w, uint16_t h, uint16_t depth) {
  video_mode_entry* e = static_cast<video_mode_entry*>(setup_heap_alloc(sizeof(video_mode_entry)));
  e->mode_id = id;
  e->width = w;
  e->height = h;
  e->depth = depth;
}
}  // namespace

uint8_t vga_read_indexed(uint16_t port, uint8_t index) {
  port_out(index, port);
  return port_in(port + 1);
}

// One word write sets both: the index goes in the low byte and the value in the high byte.
void vga_write_indexed(uint16_t port, uint8_t index, uint8_t value) {
  rm_state().ports.write_word(static_cast<uint16_t>((value << 8) | index), port);
}

// Bit 0 of the miscellaneous output register tells colour addressing (0x3D4) from monochrome
// (0x3B4).
uint16_t crtc_port_select() { return (port_in(0x3CC) & 1) ? 0x3D4 : 0x3B4; }

// --- VGA ---------------------------------------------------------------------
int vga_detect() {
  setup_state& st = rm_state();
  bios_call_registers r;
  int10(0x1200, 0x10, 0, &r);
  st.page.display_info.ega_info = reg_x(r.ebx);
  video_driver_record& d = st.drivers[0];
  // BL still holding 0x10 means that the BIOS did not answer the EGA query, so the adapter is
  // older.
  if (reg_al(r.ebx) == 0x10) {
    st.adapter_class = 0;
    d.driver_name = "CGA/MDA/HGC";
    d.mode_list = const_cast<video_mode_entry*>(cga_modes);
    return 1;
  }
  // AL comes back as 0x1A only if the call is supported, which tells a VGA BIOS from an EGA one.
  if (reg_al(int10(0x1A00)) == 0x1A) {
    st.adapter_class = 2;
    st.page.display_info.display_type = bootabi::display_type_vga_text;
    d.driver_name = "VGA";
    d.mode_list = const_cast<video_mode_entry*>(vga_modes);
    return 7;
  }
  st.adapter_class = 1;
  d.driver_name = "EGA";
  d.mode_list = const_cast<video_mode_entry*>(ega_modes);
  return 2;
}

int vga_mode_apply(video_mode_entry* mode) {
  setup_state& st = rm_state();
  // Every mode starts from plain 80x25 text, in monochrome if mode 7 is active, so the steps below
  // do not build on an earlier change.
  int10(reg_al(int10(0x0F00)) == 7 ? 0x0007 : 0x0003);
  st.screen_restore_wanted = 1;
  st.forced_columns = mode->width;
  st.forced_rows = mode->height;
  switch (mode->mode_id) {
    case 0x0F01:
      font_8x8();
      break;
    case 0x0F02:
      // The scan line choice takes effect at the next mode set, hence the second mode call before
      // the font is loaded.
      int10(0x1201, 0x30);  // 350 scan lines
      int10(0x0003);
      font_8x8();
      break;
    case 0x0F03:
      font_8x14();
      break;
    case 0x0F05:
      program_480_lines();
      program_display_end(480);
      break;
    case 0x0F06:
      program_480_lines();
      font_8x14();
      // Comes after the font call, in which the BIOS reprograms the display end. 34 rows of 14
      // lines need 476 lines, not 480.
      program_display_end(476);
      break;
    case 0x0F07:
      program_480_lines();
      font_8x8();
      program_display_end(480);
      break;
    default:
      break;
  }
  return 0;
}

// --- VESA ---------------------------------------------------------------------
int vbe_mode_scan() {
  setup_state& st = rm_state();
  video_driver_record& d = st.drivers[1];
  d.mode_list = heap_list_start();
  bios_call_registers r;
  bios_regblock_reset(&r);
  r.eax = 0x4F00;
  r.edi = rm_off(st.vbe_info_buffer);
  bios_int_trampoline(0x10, &r, &r);
  const uint8_t* info = st.vbe_info_buffer;
  if (reg_x(r.eax) != 0x004F || info[0] != 'V' || info[1] != 'E' || info[2] != 'S' ||
      info[3] != 'A' || buf16(info, 4) <= 0x0101)
    return 0;
  uint16_t list_off = buf16(info, 0x0E), list_seg = buf16(info, 0x10);
  int count = 0;
  // A list without its end mark is read no further than its segment.
  for (uint32_t i = 0; i < 0x8000; ++i) {
    uint16_t number = far_read16(list_seg, static_cast<uint16_t>(list_off + 2 * i));
    if (number == 0xFFFF || setup_heap_free() <= 7) break;
    // Larger numbers would leave this driver's range: 0x118 is listed as 0x318, and 0x1FF as
    // 0x3FF, the last number in it.
    if (number > 0x1FF) continue;
    vbe_mode_info(number, &r);
    if (reg_x(r.eax) != 0x004F) continue;
    const uint8_t* mi = st.vbe_mode_info_buffer;
    uint16_t attr = buf16(mi, 0);
    if (vbe_is_text(attr)) {
      heap_entry_add(number + 0x200, buf16(mi, 0x12), buf16(mi, 0x14), 0);
    } else if (vbe_is_graphics(attr) && (mi[0x1B] == 4 || mi[0x1B] == 6) && mi[0x18] == 1) {
      heap_entry_add(number + 0x200, buf16(mi, 0x12), buf16(mi, 0x14), mi[0x19]);
    } else {
      continue;
    }
    ++count;
  }
  return count;
}

int vbe_mode_apply(video_mode_entry* mode) {
  setup_state& st = rm_state();
  uint16_t number = mode->mode_id - 0x200;
  bios_call_registers r;
  // The mode is queried again here, since the number may come from the range lookup in
  // video_mode_activate without ever having been listed.
  vbe_mode_info(number, &r);
  if (reg_x(r.eax) != 0x004F) return -1;
  const uint8_t* mi = st.vbe_mode_info_buffer;
  uint16_t attr = buf16(mi, 0);
  bool graphics;
  if (vbe_is_text(attr))
    graphics = false;
  else if (vbe_is_graphics(attr))
    graphics = true;
  else
    return -1;
  bios_regblock_reset(&r);
  r.eax = 0x4F02;
  // Bit 14 asks for the linear framebuffer: 0x118 is set as 0x4118.
  r.ebx = graphics ? (number | 0x4000u) : number;
  bios_int_trampoline(0x10, &r, &r);
  if (reg_x(r.eax) != 0x004F) return -1;
  st.graphics_mode_set = graphics;
  if (!graphics) {
    st.forced_columns = mode->width;
    st.forced_rows = mode->height;
    st.screen_restore_wanted = 1;
    return 0;
  }
  bootabi::display_info_block& d = st.page.display_info;
  d.display_type = bootabi::display_type_vesa_lfb;
  d.vbe_mode_attributes = attr;
  d.fb_line_length = buf16(mi, 0x10);
  d.fb_width = buf16(mi, 0x12);
  d.fb_height = buf16(mi, 0x14);
  d.fb_bits_per_pixel = mi[0x19];
  d.fb_pages = mi[0x1D];
  d.fb_base_low = buf32(mi, 0x28);
  uint8_t* masks = &d.red_bits;
  // Copies the size and position pairs for red, green, blue and reserved. This relies on
  // display_info_block keeping these eight bytes together, starting at red_bits.
  for (unsigned i = 0; i < 8; ++i) masks[i] = mi[0x1F + i];
  d.fb_size = buf16(st.vbe_info_buffer, 0x12);
  if (d.fb_bits_per_pixel <= 8) {
    // Palette modes have no colour fields, so each size becomes the DAC width and each position 0.
    // The width is taken as 6 bits unless the BIOS reports a switchable DAC and returns another
    // one.
    uint8_t w = 6;
    if (buf32(st.vbe_info_buffer, 0x0A) & 1) {
      bios_regblock_reset(&r);
      r.eax = 0x4F08;
      r.ebx = 0x0800;
      bios_int_trampoline(0x10, &r, &r);
      if (reg_x(r.eax) == 0x004F) w = reg_ah(r.ebx);
    }
    for (unsigned i = 0; i < 8; i += 2) {
      masks[i] = w;
      masks[i + 1] = 0;
    }
  }
  bios_regblock_reset(&r);
  r.eax = 0x4F0A;
  r.ebx = 0;
  bios_int_trampoline(0x10, &r, &r);
  if (reg_x(r.eax) == 0x004F) {
    d.vbe_pm_segment = r.es;
    d.vbe_pm_offset = reg_x(r.edi);
  }
  return 0;
}

// --- BIOS ---------------------------------------------------------------------
int bios_mode_switch(uint8_t mode) {
  setup_state& st = rm_state();
  int10(mode);
  uint8_t now = reg_al(int10(0x0F00)) & 0x7F;
  st.screen_restore_wanted = 1;
  if (now == mode) return 0;
  uint8_t recorded = st.page.display_info.video_mode;
  // The request was not taken. Go back to the recorded mode, unless the adapter is in it already.
  if (now != recorded) int10(recorded);
  return -1;
}

int bios_mode_apply(video_mode_entry* mode) {
  return bios_mode_switch(static_cast<uint8_t>(mode->mode_id));
}

int bios_mode_scan() {
  setup_state& st = rm_state();
  video_driver_record& d = st.drivers[2];
  // Uses the class found by vga_detect, so the scan of group 0 must have run before.
  if (st.adapter_class != 1 && st.adapter_class != 2) return 0;
  uint8_t remembered = st.page.display_info.video_mode;
  d.mode_list = heap_list_start();
  int count = 0;
  for (uint16_t n = 0x114; n <= 0x17F && setup_heap_free() > 7; ++n) {
    if (video_mode_listed(n)) continue;
    if (bios_mode_switch(static_cast<uint8_t>(n - 0x100))) continue;
    port_out(0x10, 0x3C0);
    // A graphics bit in attribute register 0x10 or graphics register 6, or a nonzero low byte of
    // the cursor address, keeps the mode out of the list.
    bool rejected = (port_in(0x3C1) & 1) || (vga_read_indexed(0x3CE, 6) & 1) ||
                    vga_read_indexed(crtc_port_select(), 0x0F) != 0;
    if (rejected) continue;
    // The mode is active at this moment, so the BIOS data area holds its size.
    heap_entry_add(n, far_read16(0, bda_columns), far_read8(0, bda_rows_minus_1) + 1, 0);
    ++count;
  }
  // The trials can leave the adapter in another mode, so the one recorded at the start is set
  // again.
  bios_mode_switch(remembered);
  return count;
}

void video_drivers_install() {
  setup_state& st = rm_state();
  video_driver_record* d = st.drivers;
  d[0].driver_name = "VGA";
  d[0].set_mode = vga_mode_apply;
  d[0].probe = vga_detect;
  d[0].unsafe = 0;
  d[0].range_first = 0;
  d[0].range_count = 0;
  d[1].driver_name = "VESA";
  d[1].set_mode = vbe_mode_apply;
  d[1].probe = vbe_mode_scan;
  d[1].unsafe = 0;
  d[1].range_first = 0x200;
  d[1].range_count = 0x200;
  d[2].driver_name = "BIOS";
  d[2].set_mode = bios_mode_apply;
  d[2].probe = bios_mode_scan;
  // Probing sets mode after mode on the real adapter, so it waits for the menu's "scan".
  d[2].unsafe = 1;
  d[2].range_first = 0x100;
  d[2].range_count = 0x80;
}
