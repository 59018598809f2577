// COM1 output and the port access under it, for the small programs of the
// boot tests: the 32-bit loaders, the 32-bit stand-in entry and the probe
// kernel. Header only, no state of its own, no run-time needed (no division:
// the 32-bit programs have none for 64-bit numbers).
#pragma once

#include <stdint.h>

namespace boot_test {

inline void port_out8(uint16_t port, uint8_t value) { asm volatile("outb %0, %1" ::"a"(value), "Nd"(port)); }
inline uint8_t port_in8(uint16_t port) {
  uint8_t v;
  asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
[[noreturn]] inline void halt_forever() {
  for (;;) asm volatile("cli; hlt");
}

// QEMU's isa-debug-exit: a value v written here ends QEMU with status (v<<1)|1.
constexpr uint16_t debug_exit_port = 0xf4;

// Lines go out as text; numbers as 0x-prefixed lower-case hex without leading
// zeros, or decimal. A quiet port drops everything (a boot whose whole serial
// output is compared). The printers stay out of line: a report calls them
// from hundreds of places.
struct serial_port {
  static constexpr uint16_t com1 = 0x3f8;
  bool quiet = false;

  void init() const {
    port_out8(com1 + 1, 0x00);  // no interrupts
    port_out8(com1 + 3, 0x80);  // divisor latch
    port_out8(com1 + 0, 0x01);  // 115200 baud
    port_out8(com1 + 1, 0x00);
    port_out8(com1 + 3, 0x03);  // 8N1
    port_out8(com1 + 2, 0xc7);  // FIFO on, cleared
    port_out8(com1 + 4, 0x03);  // DTR, RTS
  }
  void put_char(char c) const {
    if (quiet) return;
    for (int spin = 0; spin < 100000 && !(port_in8(com1 + 5) & 0x20); ++spin) {
    }
    port_out8(com1, static_cast<uint8_t>(c));
  }
  [[gnu::noinline]] void put(const char* s) const {
    while (*s) put_char(*s++);
  }
  [[gnu::noinline]] void put_hex(uint64_t v) const {
    put("0x");
    int shift = 60;
    while (shift > 0 && ((v >> shift) & 0xf) == 0) shift -= 4;
    for (; shift >= 0; shift -= 4) put_char("0123456789abcdef"[(v >> shift) & 0xf]);
  }
  [[gnu::noinline]] void put_dec(uint64_t v) const {
    uint64_t power = 1;
    int digits = 1;
    while (digits < 20 && power * 10 <= v) power *= 10, ++digits;
    // Each digit by subtraction, highest power of ten first.
    for (; digits > 0; --digits) {
      char d = '0';
      while (v >= power) v -= power, ++d;
      put_char(d);
      power = power_below(power);
    }
  }
  [[gnu::noinline]] void line_hex(const char* key, uint64_t v) const {
    put(key);
    put_char('=');
    put_hex(v);
    put_char('\n');
  }
  [[gnu::noinline]] void line_dec(const char* key, uint64_t v) const {
    put(key);
    put_char('=');
    put_dec(v);
    put_char('\n');
  }

 private:
  // power / 10 for a power of ten, without a division.
  static uint64_t power_below(uint64_t power) {
    uint64_t p = 1;
    while (p * 10 < power) p *= 10;
    return p;
  }
};

}  // namespace boot_test
