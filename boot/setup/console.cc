// The setup's console: BIOS teletype, and the UART once it is configured.
#include "boot/arch/arch.h"
#include "boot/setup/setup.h"

namespace {
// Sends each character to the BIOS and, once serial_port_base is nonzero, to the UART as well.
// serial_console_configure reads the command line, and both option parsers end in
// serial_uart_program, which sets the line up and records the base. Port access goes through the
// table in rm_state(), so that must be installed first.
constexpr uint16_t uart_data = 0, uart_ier = 1, uart_fcr = 2, uart_lcr = 3, uart_mcr = 4,
                   uart_lsr = 5;
constexpr uint8_t lsr_thr_empty = 0x20, lcr_dlab = 0x80;
constexpr unsigned uart_poll_limit = 65535;
constexpr int32_t uart_clock_rate = 115200;

void put_raw(char c) {
  bios_call_registers r;
  bios_regblock_reset(&r);
  r.eax = 0x0E00 | static_cast<uint8_t>(c);
  r.ebx = 0x0007;
  r.ecx = 1;
  bios_int_trampoline(0x10, &r, nullptr);

  uint32_t base = rm_state().serial_port_base;
  if (!base) return;
  // The wait is bounded so that an absent or stuck UART cannot hang the boot; the byte is written
  // even after the limit.
  for (unsigned n = 0; n < uart_poll_limit; ++n) {
    if (port_in(static_cast<uint16_t>(base + uart_lsr)) & lsr_thr_empty) break;
    arch::cpu_pause();
  }
  port_out(static_cast<uint8_t>(c), static_cast<uint16_t>(base + uart_data));
}
}  // namespace

void console_put_char(char c) {
  if (c == '\n') put_raw('\r');
  put_raw(c);
}

void console_put_text(const char* s) {
  while (*s) console_put_char(*s++);
}

[[noreturn]] void rm_halt() { arch::halt_forever(); }

void serial_uart_program(uint32_t port, int32_t baud) {
  uint16_t p = static_cast<uint16_t>(port);
  port_out(0x03, p + uart_lcr);
  port_out(0x00, p + uart_ier);
  port_out(0x00, p + uart_fcr);
  port_out(0x03, p + uart_mcr);
  // No valid divisor for a rate of 0 (or above the clock): take divisor 1,
  // as the 64-bit console does, rather than divide by zero.
  int32_t divisor = baud > 0 ? uart_clock_rate / baud : 0;
  if (divisor <= 0) divisor = 1;
  uint8_t lcr = port_in(p + uart_lcr);
  // While DLAB is set, offsets 0 and 1 hold the divisor instead of data and interrupt enable. For
  // 9600 baud, 115200 / 9600 = 12 goes in as low 12, high 0.
  port_out(lcr | lcr_dlab, p + uart_lcr);
  port_out(static_cast<uint8_t>(divisor), p + uart_data);
  port_out(static_cast<uint8_t>(divisor >> 8), p + uart_ier);
  port_out(lcr & 0x7F, p + uart_lcr);
  // Set last, because a nonzero base makes put_raw start sending here.
  rm_state().serial_port_base = port;
}

namespace {
void from_earlyprintk(uint32_t cmdline) {
  char arg[32];
  if (cmdline_option_value(cmdline, "earlyprintk", arg, sizeof(arg)) <= 0) return;
  uint32_t port = 0;
  int i = 0;
  if (!rm_string_compare_n(arg, "serial", 6)) {
    port = 0x3F8;
    i = 6;
  }
  if (arg[i] == ',') ++i;
  // Index 7 means "serial," came first, so a hex port is accepted only there. "ttyS1,57600" takes
  // the other branch and gives port 0x2F8.
  if (i == 7 && !rm_string_compare_n(arg + i, "0x", 2)) {
    char* e;
    port = static_cast<uint32_t>(parse_uint64(arg + i, &e, 16));
    if (port == 0)
      port = 0x3F8;
    else
      i = static_cast<int>(e - arg);
  } else if (!rm_string_compare_n(arg + i, "ttyS", 4)) {
    i += 4;
    port = arg[i] == '1' ? 0x2F8 : 0x3F8;
    // Steps over the unit digit, but not past the terminator when "ttyS" ends the text.
    if (arg[i]) ++i;
  }
  if (arg[i] == ',') ++i;
  int32_t baud = static_cast<int32_t>(parse_uint64(arg + i, nullptr, 0));
  if (baud == 0) baud = 9600;
  if (port) serial_uart_program(port, baud);
}

void from_console(uint32_t cmdline) {
  char arg[64];
  if (cmdline_option_value(cmdline, "console", arg, sizeof(arg)) <= 0) return;
  const char* s;
  if (!rm_string_compare_n(arg, "uart8250,io,", 12))
    s = arg + 12;
  else if (!rm_string_compare_n(arg, "uart,io,", 8))
    s = arg + 8;
  else
    return;
  char* e;
  uint32_t port = static_cast<uint32_t>(parse_uint64(s, &e, 0));
  if (port == 0) return;
  uint16_t p = static_cast<uint16_t>(port);
  int32_t baud;
  if (*e == ',') {
    baud = static_cast<int32_t>(parse_uint64(e + 1, nullptr, 0));
  } else {
    // With no rate given, the one already programmed is kept by reading the divisor back: 12 gives
    // 9600. A divisor of 0 gives baud 0, which serial_uart_program turns into divisor 1.
    uint8_t lcr = port_in(p + uart_lcr);
    port_out(lcr | lcr_dlab, p + uart_lcr);
    uint8_t low = port_in(p + uart_data);
    uint8_t high = port_in(p + uart_ier);
    port_out(lcr, p + uart_lcr);
    uint32_t divisor = high * 256u + low;
    baud = divisor ? static_cast<int32_t>(115200u / divisor) : 0;
  }
  serial_uart_program(port, baud);
}
}  // namespace

void serial_console_configure() {
  uint32_t cmdline = setup_cmdline_address();
  from_earlyprintk(cmdline);
  // earlyprintk takes precedence; console is consulted only if no UART was set up.
  if (rm_state().serial_port_base == 0) from_console(cmdline);
}
