// Early console: 8250 UART and VGA text screen. All state is static and zero
// until set-up, so before it (and on the firmware roads) writes are dropped.
#include "boot/extract/console.h"

#include <stdarg.h>

#include "boot/abi/boot_param_page.h"
#include "boot/arch/arch.h"
#include "boot/support/cmdline.h"
#include "boot/support/format.h"
#include "boot/support/memory.h"
#include "boot/support/number.h"
#include "boot/support/string.h"

extern "C" {

// Both UART and CRTC accesses go through these pointers, which start out null, so
// port_access_install_native must run before serial set-up or any output on an active console.
port_access_ops port_access_table;
// Doubles as the serial on/off switch: zero means no port, and console_write_string then skips the
// UART.
uint32_t serial_port_base;
uint32_t console_columns;
uint32_t console_rows;
uint32_t crtc_index_port;
uint64_t text_buffer_address;

uint8_t port_read_byte(uint16_t port) { return arch::port_in8(port); }
void port_write_byte(uint8_t value, uint16_t port) { arch::port_out8(value, port); }
void port_write_word(uint16_t value, uint16_t port) { arch::port_out16(value, port); }

}  // extern "C"

namespace {

// The rate that divisor 1 gives; other rates are this value divided by the divisor.
constexpr uint32_t uart_clock_rate = 115200;
constexpr uint16_t uart_data = 0, uart_ier = 1, uart_fcr = 2, uart_lcr = 3, uart_mcr = 4,
                   uart_lsr = 5;
constexpr uint8_t lcr_dlab = 0x80, lsr_thr_empty = 0x20;
constexpr unsigned uart_poll_limit = 65535;
constexpr int number_buffer_digits = 79;

char fatal_format_buffer[1024];

// Ports are carried as 32 bits and cut to 16 here, so 0x103F8 would reach port 0x3F8.
inline uint8_t port_in(uint32_t port) {
  return port_access_table.read_byte(static_cast<uint16_t>(port));
}
inline void port_out(uint8_t value, uint32_t port) {
  port_access_table.write_byte(value, static_cast<uint16_t>(port));
}

bool starts_with(const char* s, const char* prefix) {
  return string_compare_n(s, prefix, string_length(prefix)) == 0;
}

// Also guards screen_write, whose clamps compute columns - 1 and rows - 1 and would wrap on zero.
bool screen_active() { return console_rows != 0 && console_columns != 0; }

void serial_write(const char* text) {
  for (const char* p = text; *p; ++p) {
    // A terminal needs the carriage return to go back to column 0; a line feed alone only moves
    // down.
    if (*p == '\n') serial_byte_send('\r');
    serial_byte_send(static_cast<uint8_t>(*p));
  }
}

void screen_write(const char* text) {
  bootabi::boot_param_page* page = active_boot_param_page;
  // A cursor the console did not place may lie off screen; clamp it so no
  // write can land outside the rows x columns cells.
  uint32_t x = page->display_info.cursor_column;
  uint32_t y = page->display_info.cursor_row;
  if (x >= console_columns) x = console_columns - 1;
  if (y >= console_rows) y = console_rows - 1;

  volatile uint8_t* cells = reinterpret_cast<volatile uint8_t*>(text_buffer_address);
  auto new_line = [&] {
    x = 0;
    // On the last row y stays put and the contents move up instead.
    if (y + 1 < console_rows)
      ++y;
    else
      vga_scroll_line();
  };
  for (const char* p = text; *p; ++p) {
    if (*p == '\n') {
      new_line();
      continue;
    }
    // Each cell is a character byte followed by an attribute byte; only the character is written,
    // so the existing colour stays. With 80 columns, row 2, column 5 is cell 165, at byte 330.
    cells[2 * (y * console_columns + x)] = static_cast<uint8_t>(*p);
    // Wrapping as soon as the row fills keeps x below console_columns for the next character and
    // for the saved cursor.
    if (++x == console_columns) new_line();
  }
  // The cursor lives in the page, not in this file, so the next call resumes from there.
  page->display_info.cursor_column = static_cast<uint8_t>(x);
  page->display_info.cursor_row = static_cast<uint8_t>(y);

  uint32_t pos = y * console_columns + x;
  // CRTC registers 0x0E and 0x0F take the high and low byte of the cursor's cell index, counted in
  // cells rather than bytes.
  port_out(0x0E, crtc_index_port);
  port_out((pos >> 8) & 0xFF, crtc_index_port + 1);
  port_out(0x0F, crtc_index_port);
  port_out(pos & 0xFF, crtc_index_port + 1);
}

// The "earlyprintk" road: serial[,0xPORT|,ttySn][,baud] or ttySn[,baud].
void setup_from_earlyprintk() {
  char value[32];
  int len = boot_cmdline_option_value("earlyprintk", value, sizeof value);
  if (len <= 0) return;
  // The reported length may exceed the buffer; the later bounds tests on value need it to be at
  // most 31.
  if (len > static_cast<int>(sizeof value) - 1) len = sizeof value - 1;

  uint32_t port = 0;
  int i = 0;
  if (starts_with(value, "serial")) {
    port = 0x3F8;
    i = 6;
  }
  if (value[i] == ',') ++i;
  // Index 7 is reached only after "serial,", so a bare hex address without that prefix is not
  // taken as a port.
  if (i == 7 && starts_with(value + i, "0x")) {
    char* end = nullptr;
    uint32_t p = static_cast<uint32_t>(unsigned_parse_auto_base(value + i, &end, 16));
    if (p == 0) {
      port = 0x3F8;
    } else {
      port = p;
      i = static_cast<int>(end - value);
    }
  } else if (starts_with(value + i, "ttyS")) {
    int after = i + 4;
    // Only the digit 1 selects 0x2F8; any other digit, or none, gives 0x3F8. For "ttyS1,115200" i
    // becomes 5, the comma moves it to 6, and the rate is parsed from there.
    port = (after < len && value[after] == '1') ? 0x2F8 : 0x3F8;
    i = after < len ? after + 1 : after;
  }
  if (value[i] == ',') ++i;
  int32_t baud = static_cast<int32_t>(unsigned_parse_auto_base(value + i, nullptr, 0));
  if (baud == 0) baud = 9600;
  // A value that names no serial port leaves port at 0, so nothing is programmed and the "console"
  // option still gets its turn.
  if (port != 0) serial_port_setup(port, baud);
}

// The "console" road: uart8250,io,PORT[,baud] or uart,io,PORT[,baud].
void setup_from_console_option() {
  char value[64];
  int len = boot_cmdline_option_value("console", value, sizeof value);
  if (len <= 0) return;
  const char* digits;
  if (starts_with(value, "uart8250,io,"))
    digits = value + 12;
  else if (starts_with(value, "uart,io,"))
    digits = value + 8;
  else
    return;
  char* end = nullptr;
  uint32_t port = static_cast<uint32_t>(unsigned_parse_auto_base(digits, &end, 0));
  if (port == 0) return;

  uint32_t baud;
  if (*end == ',') {
    baud = static_cast<uint32_t>(unsigned_parse_auto_base(end + 1, nullptr, 0));
  } else {
    // With no rate given, keep the one already programmed: setting DLAB exposes the divisor latch
    // at the data and IER offsets, and the old LCR is put back afterwards. Low 12 and high 0 read
    // back as 115200 / 12 = 9600.
    uint8_t lcr = port_in(port + uart_lcr);
    port_out(lcr | lcr_dlab, port + uart_lcr);
    uint32_t low = port_in(port + uart_data);
    uint32_t high = port_in(port + uart_ier);
    port_out(lcr, port + uart_lcr);
    uint32_t divisor = high * 256 + low;
    // A zero divisor read back names no rate; fall back to the fastest.
    baud = divisor ? uart_clock_rate / divisor : uart_clock_rate;
  }
  serial_port_setup(port, static_cast<int32_t>(baud));
}

}  // namespace

extern "C" {

void console_screen_setup_from_page() {
  const bootabi::display_info_block& d = active_boot_param_page->display_info;
  if (d.video_mode == 7) {
    text_buffer_address = 0xB0000;
    crtc_index_port = 0x3B4;
  } else {
    text_buffer_address = 0xB8000;
    crtc_index_port = 0x3D4;
  }
  // Nonzero rows and columns switch the screen on; a zero in either leaves it off.
  console_rows = d.text_rows;
  console_columns = d.text_columns;
}

void port_access_install_native() {
  port_access_table.read_byte = port_read_byte;
  port_access_table.write_byte = port_write_byte;
  port_access_table.write_word = port_write_word;
}

void console_setup_from_cmdline() {
  setup_from_earlyprintk();
  // "earlyprintk" wins; "console" is consulted only if no port was set.
  if (serial_port_base == 0) setup_from_console_option();
}

void serial_port_setup(uint32_t port, int32_t baud) {
  port_out(0x03, port + uart_lcr);
  port_out(0x00, port + uart_ier);
  port_out(0x00, port + uart_fcr);
  port_out(0x03, port + uart_mcr);
  // A rate of 0 or below, or above the clock, would give no valid divisor:
  // program divisor 1 (the fastest rate) instead.
  int32_t divisor = baud > 0 ? static_cast<int32_t>(uart_clock_rate) / baud : 0;
  if (divisor <= 0) divisor = 1;
  uint8_t lcr = port_in(port + uart_lcr);
  port_out(lcr | lcr_dlab, port + uart_lcr);
  port_out(divisor & 0xFF, port + uart_data);
  port_out((divisor >> 8) & 0xFF, port + uart_ier);
  port_out(lcr & 0x7F, port + uart_lcr);
  // Set last, so console output starts using the port only once it is programmed.
  serial_port_base = port;
}

void serial_byte_send(uint8_t ch) {
  // The wait is bounded: if the transmitter never reports empty, the byte is written anyway and
  // boot goes on.
  for (unsigned n = 0; n < uart_poll_limit; ++n) {
    if (port_in(serial_port_base + uart_lsr) & lsr_thr_empty) break;
    arch::cpu_pause();
  }
  port_out(ch, serial_port_base + uart_data);
}

void console_write_string(const char* text) {
  if (serial_port_base != 0) serial_write(text);
  if (screen_active()) screen_write(text);
}

void vga_scroll_line() {
  uint8_t* cells = reinterpret_cast<uint8_t*>(text_buffer_address);
  uint64_t row_bytes = 2ull * console_columns;
  // Source and destination overlap, so this has to be an overlap-safe move. For 25 rows of 80
  // columns it shifts 24 * 160 = 3840 bytes; a single row moves nothing.
  bytes_move(cells, cells + row_bytes, (console_rows - 1) * row_bytes);
  volatile uint8_t* last = cells + (console_rows - 1) * row_bytes;
  // Blanks only the character bytes; the attributes of the last row remain.
  for (uint32_t x = 0; x < console_columns; ++x) last[2 * x] = ' ';
}

void console_write_number(uint64_t value, uint32_t base, int32_t minimum) {
  char digits[number_buffer_digits + 1];
  if (base < 2 || base > 36) base = 10;
  if (minimum > number_buffer_digits) minimum = number_buffer_digits;
  // Digits are filled in from the end backwards, least significant first. Value 255 in base 16
  // with minimum 4 gives "00ff"; value 0 with minimum 0 still gives "0".
  int pos = number_buffer_digits;
  digits[pos] = '\0';
  int produced = 0;
  // pos > 0 bounds the loop however many digits the value has in base 2.
  while (pos > 0 && (value != 0 || produced < minimum || produced == 0)) {
    uint32_t d = static_cast<uint32_t>(value % base);
    value /= base;
    digits[--pos] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
    ++produced;
  }
  console_write_string(digits + pos);
}

void console_write_hex(uint64_t value) { console_write_number(value, 16, 16); }

void console_warn(const char* message) {
  console_write_string("\n\n");
  console_write_string(message);
  console_write_string("\n\n");
}

void fatal_halt(const char* message) {
  console_warn(message);
  console_write_string(" -- System halted");
  // Does not return: the image loops on HLT, while the hosted build throws halted.
  arch::halt_forever();
}

void fatal_halt_formatted(const char* format, ...) {
  va_list args;
  va_start(args, format);
  format_to_buffer(fatal_format_buffer, sizeof fatal_format_buffer, format, args);
  va_end(args);
  size_t n = string_length(fatal_format_buffer);
  // Drops one trailing newline, since console_warn adds its own line breaks after the message.
  if (n > 0 && fatal_format_buffer[n - 1] == '\n') fatal_format_buffer[n - 1] = '\0';
  fatal_halt(fatal_format_buffer);
}

}  // extern "C"
