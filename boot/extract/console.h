// Early console of the 64-bit wrapper: 8250 serial and VGA text, the port
// table every port access goes through, warnings and the fatal halt.
#pragma once

#include <stdint.h>

extern "C" {

struct port_access_ops {
  uint8_t (*read_byte)(uint16_t port);
  void (*write_byte)(uint8_t value, uint16_t port);
  void (*write_word)(uint16_t value, uint16_t port);
};
extern port_access_ops port_access_table;

uint8_t port_read_byte(uint16_t port);
void port_write_byte(uint8_t value, uint16_t port);
void port_write_word(uint16_t value, uint16_t port);

// Console state; all zero until console set-up.
extern uint32_t serial_port_base;
extern uint32_t console_columns;
extern uint32_t console_rows;
extern uint32_t crtc_index_port;
extern uint64_t text_buffer_address;

void console_screen_setup_from_page();  // screen geometry from the page; runs first
void port_access_install_native();      // port table before any output
void console_setup_from_cmdline();
void serial_port_setup(uint32_t port, int32_t baud);
void serial_byte_send(uint8_t ch);
void console_write_string(const char* text);
void vga_scroll_line();
void console_write_number(uint64_t value, uint32_t base, int32_t minimum);
void console_write_hex(uint64_t value);
void console_warn(const char* message);
[[noreturn]] void fatal_halt(const char* message);
[[noreturn]] void fatal_halt_formatted(const char* format, ...);
}
