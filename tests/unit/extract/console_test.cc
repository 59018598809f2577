/*
 * Drives the early console against a modelled UART, CRT controller and text buffer, then compares
 * the bytes sent, the cells drawn and the registers written with exact expected values. The
 * console keeps its state in globals and the tests reuse static pages, so machine_reset has to run
 * before a test sets a command line, a port or a cursor. After that the console is brought up
 * either from a command line or directly with serial_port_setup. Fatal paths end in a host
 * exception, which halts() turns into a bool so the test can go on to inspect the output.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "boot/extract/console.h"
#include "tests/unit/extract/fake_machine.h"

using bootabi::boot_param_page;

namespace {

struct serial_case {
  const char* cmdline;
  uint16_t port;      // 0: no serial console
  // Equals 115200 / baud rate: 38400 gives 3 and 9600 gives 12. Checked only when port is nonzero.
  uint16_t divisor;
};
// Test names show the command line, not the record's bytes (which hold a
// pointer and change every run).
void PrintTo(const serial_case& c, std::ostream* os) { *os << '"' << c.cmdline << '"'; }

class ConsoleOptions : public ::testing::TestWithParam<serial_case> {};

TEST_P(ConsoleOptions, ProgramsTheNamedUart) {
  static boot_param_page page;
  machine_reset(&page);
  const serial_case& c = GetParam();
  page_set_cmdline(&page, c.cmdline);
  // Set directly in the model, so it does not show up in port_writes. The uart8250 case without a
  // rate depends on it, since its expected 12 is read back from here.
  machine().uarts[0x3F8].dll = 12;  // what a BIOS left: 9600 baud
  console_setup_from_cmdline();
  EXPECT_EQ(serial_port_base, c.port);
  if (c.port) {
    const fake_uart& u = machine().uarts[c.port];
    EXPECT_EQ(u.divisor(), c.divisor);
    EXPECT_EQ(u.lcr, 0x03);  // 8N1, latch access off again
    EXPECT_EQ(u.mcr, 0x03);
    EXPECT_EQ(u.ier, 0x00);
    // Only the chosen UART's registers were touched.
    for (auto& [port, value] : machine().port_writes)
      EXPECT_TRUE(port >= c.port && port < c.port + 8) << std::hex << port;
  } else {
    EXPECT_TRUE(machine().port_writes.empty());
  }
}

// The rows also fix precedence: a usable earlyprintk wins over console=uart, earlyprintk=vga
// leaves the choice to console=, and a later console=ttyS0 cancels an earlier console=uart. 230400
// would divide to 0, which is why 1 is expected there.
INSTANTIATE_TEST_SUITE_P(
    Table, ConsoleOptions,
    ::testing::Values(
        serial_case{"earlyprintk=serial,ttyS1,115200", 0x2F8, 1},
        serial_case{"earlyprintk=ttyS0", 0x3F8, 12},
        serial_case{"earlyprintk=serial", 0x3F8, 12},
        serial_case{"earlyprintk=serial,0x2e8,38400", 0x2E8, 3},
        serial_case{"earlyprintk=serial,0x0", 0x3F8, 12},
        serial_case{"earlyprintk=ttyS", 0x3F8, 12},
        serial_case{"earlyprintk=vga console=uart,io,0x3f8,115200", 0x3F8, 1},
        serial_case{"earlyprintk=ttyS1 console=uart,io,0x3f8", 0x2F8, 12},
        serial_case{"console=uart8250,io,0x3f8", 0x3F8, 12},  // rate read back
        serial_case{"console=uart,io,0", 0, 0},
        serial_case{"console=ttyS0", 0, 0},
        serial_case{"console=uart,mmio,0xfe000000", 0, 0},
        serial_case{"console=uart,io,0x3f8,9600 console=ttyS0", 0, 0},
        // Rates that give no valid divisor program the fastest rate.
        serial_case{"earlyprintk=serial,ttyS0,230400", 0x3F8, 1},
        serial_case{"earlyprintk=serial,ttyS0,4294967295", 0x3F8, 1},
        serial_case{"console=uart,io,0x3f8,0", 0x3F8, 1},
        serial_case{"", 0, 0}));

TEST(Console, ZeroDivisorReadBackDoesNotDivideByZero) {
  static boot_param_page page;
  machine_reset(&page);
  page_set_cmdline(&page, "console=uart8250,io,0x2f8");
  // With both latch bytes 0 there is no rate to derive, and dividing by the value read back would
  // trap; the expected result is divisor 1.
  machine().uarts[0x2F8].dll = 0;
  machine().uarts[0x2F8].dlm = 0;
  machine().uarts[0x2F8].lcr = 0x1b;
  console_setup_from_cmdline();
  EXPECT_EQ(serial_port_base, 0x2F8u);
  EXPECT_EQ(machine().uarts[0x2F8].divisor(), 1);
}

TEST(Console, OffConsoleTouchesNothingAndFatalHaltStillHalts) {
  static boot_param_page page;
  machine_reset(&page);
  // No command line, port or text buffer was given, so output has nowhere to go and must be
  // dropped without even polling a port.
  console_write_string("hello\n");
  console_warn("warn");
  EXPECT_TRUE(halts([] { fatal_halt("boom"); }));
  EXPECT_TRUE(machine().port_writes.empty());
  EXPECT_TRUE(machine().port_reads.empty());
  EXPECT_EQ(arch::host().halts, 1u);
}

TEST(Console, SerialFramesWarningsAndFatalMessages) {
  static boot_param_page page;
  machine_reset(&page);
  serial_port_setup(0x3F8, 115200);
  console_write_string("a\r\nb\n");
  // Every \n gains a \r in front, even where the text already has one, hence the doubled \r after
  // "a".
  EXPECT_EQ(machine().uarts[0x3F8].sent, "a\r\r\nb\r\n");
  machine().uarts[0x3F8].sent.clear();
  EXPECT_TRUE(halts([] { fatal_halt_formatted("TDX: Failed to accept memory\n"); }));
  // The message's own final newline adds no extra line: two line ends follow it, as they do for
  // the text without a newline in the 1023 test.
  EXPECT_EQ(machine().uarts[0x3F8].sent,
            "\r\n\r\nTDX: Failed to accept memory\r\n\r\n -- System halted");
}

TEST(Console, FormattedFatalCutsAt1023) {
  static boot_param_page page;
  machine_reset(&page);
  serial_port_setup(0x3F8, 115200);
  std::string long_text(2000, 'x');
  EXPECT_TRUE(halts([&] { fatal_halt_formatted("%s", long_text.c_str()); }));
  const std::string& sent = machine().uarts[0x3F8].sent;
  // Of the 2000 characters 977 are dropped, yet the closing frame must still be complete.
  EXPECT_EQ(sent, "\r\n\r\n" + std::string(1023, 'x') + "\r\n\r\n -- System halted");
}

TEST(Console, BusyUartCostsBoundedPollsAndStillSends) {
  static boot_param_page page;
  machine_reset(&page);
  serial_port_setup(0x3F8, 9600);
  machine().uarts[0x3F8].busy_forever = true;
  serial_byte_send('z');
  // The wait for a ready transmitter gives up after this many status reads and sends anyway, so a
  // dead UART slows the boot but cannot hang it.
  EXPECT_EQ(machine().uarts[0x3F8].lsr_reads, 65535u);
  EXPECT_EQ(machine().uarts[0x3F8].sent, "z");
}

// Text buffer with two bytes per cell, the character at the even offset and its attribute after
// it. Cells start as '.', which tells untouched ones from the spaces that scrolling writes.
struct screen {
  std::vector<uint8_t> cells;
  unsigned rows, columns;
  screen(unsigned r, unsigned c) : cells(2 * r * c), rows(r), columns(c) {
    for (size_t i = 0; i < cells.size(); i += 2) {
      cells[i] = '.';
      cells[i + 1] = 0x07;
    }
  }
  std::string row(unsigned y) const {
    std::string s;
    // With 4 columns, row 1 column 2 is cell 6, so its character is byte 12.
    for (unsigned x = 0; x < columns; ++x) s.push_back(static_cast<char>(cells[2 * (y * columns + x)]));
    return s;
  }
  bool attributes_untouched() const {
    for (size_t i = 1; i < cells.size(); i += 2)
      if (cells[i] != 0x07) return false;
    return true;
  }
};

TEST(Console, ScreenWrapsScrollsAndSetsTheHardwareCursor) {
  static boot_param_page page;
  screen s(3, 4);
  machine_reset(&page, &s.cells, s.rows, s.columns);
  console_write_string("abcd");  // exactly one line: wraps by itself
  EXPECT_EQ(s.row(0), "abcd");
  EXPECT_EQ(page.display_info.cursor_row, 1);
  EXPECT_EQ(page.display_info.cursor_column, 0);
  console_write_string("\n");  // leaves an empty row
  EXPECT_EQ(page.display_info.cursor_row, 2);
  console_write_string("xy\n");  // a new line on the last row scrolls
  // The scroll dropped "abcd" and moved the skipped row of dots up to row 0; only the freed last
  // row is filled with spaces.
  EXPECT_EQ(s.row(0), "....");
  EXPECT_EQ(s.row(1), "xy..");
  EXPECT_EQ(s.row(2), "    ");
  EXPECT_EQ(page.display_info.cursor_row, 2);
  EXPECT_EQ(page.display_info.cursor_column, 0);
  EXPECT_TRUE(s.attributes_untouched());
  // Cursor position 2*4+0 = 8 written to registers 0x0e/0x0f.
  EXPECT_EQ(machine().crtc[0x0e], 0);
  EXPECT_EQ(machine().crtc[0x0f], 8);
  machine().crtc.clear();
  console_write_string("");  // the cursor is set even for an empty string
  // count() is used because indexing the map would itself create the entry.
  EXPECT_EQ(machine().crtc.count(0x0f), 1u);
}

TEST(Console, OneRowScreenAndMonochromeSelection) {
  static boot_param_page page;
  screen s(1, 3);
  machine_reset(&page, &s.cells, s.rows, s.columns);
  console_write_string("ab\n");
  // With a single row there is nothing to move up, so scrolling just blanks it.
  EXPECT_EQ(s.row(0), "   ");
  EXPECT_EQ(page.display_info.cursor_column, 0);

  page.display_info.video_mode = 7;
  console_screen_setup_from_page();
  EXPECT_EQ(crtc_index_port, 0x3B4u);
  EXPECT_EQ(text_buffer_address, 0xB0000u);
  // Going back from mode 7 shows that the monochrome values do not stick.
  page.display_info.video_mode = 3;
  console_screen_setup_from_page();
  EXPECT_EQ(crtc_index_port, 0x3D4u);
  EXPECT_EQ(text_buffer_address, 0xB8000u);
}

TEST(Console, CursorOutsideTheScreenNeverWritesOutsideIt) {
  static boot_param_page page;
  // 12 bytes of screen, 2 rows of 3 cells, followed by 64 guard bytes that must keep 0xEE.
  std::vector<uint8_t> guarded(2 * 2 * 3 + 64, 0xEE);
  screen s(2, 3);
  machine_reset(&page, &guarded, 2, 3);
  page.display_info.cursor_column = 200;
  page.display_info.cursor_row = 200;
  // Seven characters exceed the six cells, so wrapping and scrolling are exercised as well as the
  // bad start position.
  console_write_string("qrstuvw");
  for (size_t i = 2 * 2 * 3; i < guarded.size(); ++i) ASSERT_EQ(guarded[i], 0xEE) << i;
}

struct number_case {
  uint64_t value;
  uint32_t base;
  // Least number of digits, padded with zeros; 0 or a negative value still prints one digit.
  int32_t minimum;
  const char* text;
};

TEST(Console, NumbersTable) {
  static boot_param_page page;
  const number_case cases[] = {
      {0, 10, 1, "0"},
      {0, 10, 0, "0"},
      {0, 10, -5, "0"},
      {3, 10, 1, "3"},
      {0x1f, 16, 16, "000000000000001f"},
      {255, 2, 1, "11111111"},
      {35, 36, 1, "z"},
      {~0ull, 2, 1, "1111111111111111111111111111111111111111111111111111111111111111"},
      {7, 10, 200, nullptr},  // capped at 79 digits
  };
  for (const number_case& c : cases) {
    // Starts each case with an empty sent string; the port must then be set up again.
    machine_reset(&page);
    serial_port_setup(0x3F8, 115200);
    console_write_number(c.value, c.base, c.minimum);
    // 78 zeros and the 7 make the 79-digit cap, although 200 were asked for.
    std::string want = c.text ? c.text : std::string(78, '0') + "7";
    EXPECT_EQ(machine().uarts[0x3F8].sent, want) << c.value << " base " << c.base;
  }
  machine_reset(&page);
  serial_port_setup(0x3F8, 115200);
  console_write_hex(0x1f);
  EXPECT_EQ(machine().uarts[0x3F8].sent, "000000000000001f");
}

}  // namespace
