#include "setup_fixture.h"

namespace {

using CmdlineTest = SetupTest;

TEST_F(CmdlineTest, ValueScan) {
  struct {
    const char* cmdline;
    const char* option;
    int size;
    int result;
    const char* value;
  } cases[] = {
      {"a=1 b=2 a=3", "a", 8, 1, "3"},
      {"a=12345", "a", 3, 5, "12"},
      {"a=", "a", 8, 0, ""},
      {"a", "a", 8, -1, ""},
      {"xvga=1", "vga", 8, -1, ""},
      {"vga", "vga", 8, -1, ""},
      {"vga=ext", "vga", 8, 3, "ext"},
      {"\tedd=skipmbrxx\n", "edd", 8, 9, "skipmbr"},
      {"VGA=1", "vga", 8, -1, ""},
  };
  for (const auto& c : cases) {
    set_cmdline(c.cmdline);
    char buf[16];
    memset(buf, '#', sizeof(buf));
    EXPECT_EQ(cmdline_option_value(cmdline_linear, c.option, buf, c.size), c.result) << c.cmdline;
    EXPECT_STREQ(buf, c.value) << c.cmdline;
  }
}

TEST_F(CmdlineTest, FlagScan) {
  struct {
    const char* cmdline;
    int result;
  } cases[] = {
      {"ab nokaslr", 4}, {"nokaslr", 1}, {"nokaslr2", 0}, {"no nokaslr", 4},
      {"nokaslr=1", 0},  {"x\x01nokaslr", 3}, {"", 0},
  };
  for (const auto& c : cases) {
    set_cmdline(c.cmdline);
    EXPECT_EQ(cmdline_option_present(cmdline_linear, "nokaslr"), c.result) << c.cmdline;
  }
  set_cmdline("a b");
  EXPECT_EQ(cmdline_option_present(cmdline_linear, ""), 0);
}

// Absent (0) and unreachable (1 MiB and above) command lines: values are
// not looked up and flags answer -1, which callers count as present.
TEST_F(CmdlineTest, MissingOrUnreachable) {
  char buf[8] = "keep";
  for (uint32_t address : {0u, 0x100000u, 0x7fff0000u}) {
    rm_header().cmdline_address_low = address;
    EXPECT_EQ(cmdline_option_value(address, "a", buf, sizeof(buf)), -1);
    EXPECT_STREQ(buf, "keep");
    EXPECT_EQ(cmdline_option_present(address, "quiet"), -1);
    EXPECT_TRUE(cmdline_flag_counts("quiet"));
    EXPECT_TRUE(cmdline_flag_counts("debug"));
  }
}

// The scan ends at the end of the 64 KiB window that starts at the command
// line's paragraph, even without a NUL.
TEST_F(CmdlineTest, WindowEnd) {
  const uint32_t at = 0x30008;
  std::string text(0x10000, 'x');
  m().write_bytes(at, text.data(), text.size());
  m().write_text(0x30000 + 0xFFF7, " a=12345678");  // digits 7 and 8 lie past the window
  char buf[16];
  EXPECT_EQ(cmdline_option_value(at, "a", buf, sizeof(buf)), 6);
  EXPECT_STREQ(buf, "123456");
  m().write_text(0x30000 + 0xFFFC, " fla");  // its NUL lies past the window
  EXPECT_EQ(cmdline_option_present(at, "fla"), 0);
  m().write_text(0x30000 + 0xFFFB, " fla");
  EXPECT_EQ(cmdline_option_present(at, "fla"), 0xFFFC - 8 + 1);
}

}  // namespace
