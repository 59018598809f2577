// The mode menu: wait for a key, list the modes, read a mode number.
#include "boot/setup/setup.h"

namespace {
constexpr uint8_t key_enter = 0x0D, key_space = 0x20, key_backspace = 0x08;

bool key_is_alnum(uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

void mode_list_print() {
  const setup_state& st = rm_state();
  unsigned total = 0;
  for (const auto& d : st.drivers) total += d.mode_count;
  // From 20 entries on, the list is printed three across.
  unsigned columns = total > 19 ? 3 : 1;
  for (unsigned c = 0; c < columns; ++c) console_put_text("Mode: Resolution:  Type: ");
  console_put_char('\n');

  unsigned nr = 0;
  for (const auto& d : st.drivers) {
    for (unsigned j = 0; j < d.mode_count; ++j) {
      const video_mode_entry& e = d.mode_list[j];
      // Skips the same entries as video_mode_activate; otherwise the printed keys would select the
      // wrong modes.
      if (!e.width || !e.height) continue;
      // Keys 0 to 9 and a to z cover the first 36 entries; later ones can be typed as the
      // hexadecimal number beside them.
      char key = nr < 10 ? static_cast<char>('0' + nr)
                 : nr < 36 ? static_cast<char>('a' + nr - 10)
                           : ' ';
      char resolution[16];
      if (e.depth == 0)
        rm_format_to_buffer(resolution, "%d", e.height);
      else
        rm_format_to_buffer(resolution, "%dx%d", e.height, e.depth);
      unsigned id = e.mode_id ? e.mode_id : (e.height << 8) + e.width;
      console_format_print("%c %03X %4dx%-7s %-6s", key, id, e.width, resolution, d.driver_name);
      ++nr;
      if (nr % columns == 0) console_put_char('\n');
    }
  }
  if (nr % columns) console_put_char('\n');
}

// Up to four hexadecimal-ish characters; g to z continue past f so that the
// list's keys select their entries. -1 for empty input.
int32_t mode_number_read() {
  console_put_text("Enter a video mode or \"scan\" to scan for additional modes: ");
  char input[4];
  unsigned n = 0;
  for (;;) {
    uint8_t c = kbd_read_key();
    if (key_is_alnum(c)) {
      // Further characters are ignored, so the largest input, zzzz, gives 35 * 4369 = 152915 and
      // fits the result.
      if (n < sizeof(input)) {
        console_put_char(static_cast<char>(c));
        input[n++] = static_cast<char>(c);
      }
    } else if (c == key_backspace) {
      if (n) {
        console_put_text("\b \b");
        --n;
      }
    } else if (c == key_enter) {
      console_put_char('\n');
      break;
    }
  }
  if (!n) return -1;
  int32_t value = 0;
  for (unsigned i = 0; i < n; ++i) {
    char c = input[i];
    // Setting bit 5 folds upper case to lower. 'a' (0x61) gives 10 and 'z' (0x7A) gives 35, the
    // position of the entry shown with that key.
    int d = (c >= '0' && c <= '9') ? c - '0' : (c | 0x20) - 0x57;
    value = value * 16 + d;
  }
  return value;
}
}  // namespace

bool kbd_key_ready() {
  bios_call_registers r;
  bios_regblock_reset(&r);
  r.eax = 0x0100;
  bios_int_trampoline(0x16, &r, &r);
  // The BIOS sets the zero flag when no key waits. A waiting key stays queued until kbd_read_key
  // takes it.
  return !(r.eflags & eflags_zero);
}

uint8_t kbd_read_key() {
  bios_call_registers r;
  bios_regblock_reset(&r);
  r.eax = 0x0000;
  bios_int_trampoline(0x16, &r, &r);
  return reg_al(r.eax);
}

void kbd_discard_keys() {
  while (kbd_key_ready()) kbd_read_key();
}

uint8_t rtc_seconds() {
  bios_call_registers r;
  bios_regblock_reset(&r);
  r.eax = 0x0200;
  bios_int_trampoline(0x1A, &r, &r);
  return reg_ah(r.edx);
}

// Counts changes of the clock's seconds and not their difference, so BCD values and the wrap at a
// full minute do not matter. The first change can come at once, so the wait may be up to a second
// short of 30. Returns 0 on timeout.
uint8_t kbd_wait_key_30s() {
  uint8_t seconds = rtc_seconds();
  unsigned left = 30;
  for (;;) {
    if (kbd_key_ready()) return kbd_read_key();
    uint8_t now = rtc_seconds();
    if (now != seconds) {
      seconds = now;
      if (--left == 0) return 0;
    }
  }
}

uint16_t video_menu_select() {
  console_put_text(
      "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n");
  // Keys typed before the prompt must not answer it.
  kbd_discard_keys();
  for (;;) {
    uint8_t key = kbd_wait_key_30s();
    if (key == 0 || key == key_space) return video_mode_keep;
    if (key == key_enter) break;
    console_put_char('\a');
  }
  for (;;) {
    mode_list_print();
    int32_t value = mode_number_read();
    if (value < 0) return video_mode_keep;
    if (static_cast<uint32_t>(value) != video_menu_scan_value) return static_cast<uint16_t>(value);
    // Fills in the lists of the unsafe drivers; the loop then prints the menu again and asks anew.
    video_driver_scan(1);
  }
}
