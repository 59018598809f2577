#include "setup_fixture.h"

namespace {

using ConsoleTest = SetupTest;

struct serial_case {
  const char* cmdline;
  uint32_t port;     // 0 = no serial console
  uint16_t divisor;  // as programmed
};

TEST_F(ConsoleTest, SerialConsoleFromOptions) {
  const serial_case cases[] = {
      {"earlyprintk=serial,ttyS1,115200", 0x2F8, 1},
      {"earlyprintk=ttyS0", 0x3F8, 12},
      {"earlyprintk=serial", 0x3F8, 12},
      {"earlyprintk=serial,0x2e8,38400", 0x2E8, 3},
      {"earlyprintk=serial,0x0", 0x3F8, 12},
      {"earlyprintk=vga console=uart,io,0x3f8,115200", 0x3F8, 1},
      {"earlyprintk=ttyS1 console=uart,io,0x3f8", 0x2F8, 12},
      {"console=uart8250,io,0x2f8,0x4b00", 0x2F8, 6},
      {"console=uart,io,0", 0, 0},
      {"console=ttyS0,115200", 0, 0},
      {"console=uart,io,0x3f8,9600 console=tty0", 0, 0},
      {"earlyprintk=serial,ttyS0,0", 0x3F8, 12},
      {"earlyprintk=serial,ttyS0,230400", 0x3F8, 1},  // no divisor 0
  };
  for (const auto& c : cases) {
    SetUp();
    set_cmdline(c.cmdline);
    serial_console_configure();
    EXPECT_EQ(rm_state().serial_port_base, c.port) << c.cmdline;
    if (c.port == 0) {
      for (const auto& p : m().ports) EXPECT_FALSE(p.write) << c.cmdline << " wrote port " << p.port;
      continue;
    }
    const fakepc::uart_model& u = m().uart[c.port == 0x2F8 ? 1 : 0];
    if (c.port == 0x3F8 || c.port == 0x2F8) {
      EXPECT_EQ(u.divisor, c.divisor) << c.cmdline;
      EXPECT_EQ(u.regs[3], 0x03) << c.cmdline;  // 8N1, latch closed again
      EXPECT_EQ(u.regs[4], 0x03) << c.cmdline;
    }
  }
}

// Without a rate the divisor is read back from the UART; a latch holding 0
// must not be divided by.
TEST_F(ConsoleTest, ConsoleRateReadBack) {
  for (uint16_t held : {uint16_t(12), uint16_t(0)}) {
    SetUp();
    m().uart[0].divisor = held;
    m().uart[0].regs[3] = 0x1B;
    set_cmdline("console=uart8250,io,0x3f8");
    serial_console_configure();
    EXPECT_EQ(rm_state().serial_port_base, 0x3F8u);
    EXPECT_EQ(m().uart[0].divisor, held ? held : 1);
    // The line control register came back exactly as read before programming.
    auto lcr = m().writes_to(0x3FB);
    ASSERT_GE(lcr.size(), 3u);
    EXPECT_EQ(lcr[0].value, 0x9B);
    EXPECT_EQ(lcr[1].value, 0x1B);
  }
}

TEST_F(ConsoleTest, UnreachableCommandLineLeavesSerialOff) {
  set_cmdline("earlyprintk=ttyS0", 0x100000 - 0x10);
  m().write_text(0x100000, "earlyprintk=ttyS0");
  rm_header().cmdline_address_low = 0x100000;
  serial_console_configure();
  EXPECT_EQ(rm_state().serial_port_base, 0u);
}

TEST_F(ConsoleTest, CharactersGoToTeletypeThenUart) {
  set_cmdline("earlyprintk=ttyS0,115200");
  serial_console_configure();
  console_put_text("a\r\nb\n");
  EXPECT_EQ(m().teletype, "a\r\r\nb\r\n");
  EXPECT_EQ(serial0(), "a\r\r\nb\r\n");
  auto tty = m().calls_to_ah(0x10, 0x0E);
  ASSERT_FALSE(tty.empty());
  EXPECT_EQ(tty[0].in.ebx & 0xFFFF, 0x0007u);
  EXPECT_EQ(tty[0].in.ecx & 0xFFFF, 1u);
}

// A UART that never empties its holding register costs 65535 polls per
// character, and the character is written anyway.
TEST_F(ConsoleTest, StuckUartIsPolledAndWritten) {
  set_cmdline("earlyprintk=ttyS0");
  serial_console_configure();
  m().uart[0].thr_never_empty = true;
  arch::host().pauses = 0;
  console_put_char('z');
  EXPECT_EQ(serial0(), "z");
  EXPECT_EQ(arch::host().pauses, 65535u);
}

}  // namespace
