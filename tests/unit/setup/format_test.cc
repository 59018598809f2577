/*
 * Checks the setup's printf-style formatter by comparing the produced text and, where it matters,
 * the returned length. Single numbers run through a table; strings, characters, star widths,
 * unknown conversions and %n have their own calls into a local buffer. The last test takes the
 * console path instead, which formats into the shared format_buffer and then sends the characters
 * to the simulated teletype.
 */
#include "setup_fixture.h"

namespace {

using FormatTest = SetupTest;

struct format_case {
  const char* format;
  // The value travels as an unsigned 32-bit argument for every conversion, so negatives are given
  // as bit patterns: uint32_t(-5) prints as -5 under %d.
  uint32_t value;
  const char* expected;
};

TEST_F(FormatTest, NumberConversions) {
  const format_case cases[] = {
      {"%03X", 0xF00, "F00"},   {"%03X", 0x17, "017"},      {"%4d", 80, "  80"},
      {"%p", 0x1A2B, "00001A2B"}, {"%x", 0xABC, "abc"},     {"%#x", 0, "0x0"},
      {"%4d", uint32_t(-5), "  -5"}, {"%04d", uint32_t(-5), "-005"}, {"%u", 0xFFFFFFFF, "4294967295"},
      {"%d", 0x80000000, "-2147483648"}, {"%-5d|", 42, "42   |"}, {"%+d", 7, "+7"},
      {"% d", 7, " 7"},         {"%#o", 8, "010"},         {"%.5d", 42, "00042"},
      {"%hd", 0x1FFFF, "-1"},   {"%hu", 0x1FFFF, "65535"}, {"%lx", 0xDEADBEEF, "deadbeef"},
      {"%#06X", 0x1F, "0X001F"}, {"%-#6x|", 0x1F, "0x1f  |"},
  };
  for (const auto& c : cases) {
    char buf[64];
    int n = rm_format_to_buffer(buf, c.format, c.value);
    EXPECT_STREQ(buf, c.expected) << c.format;
    // The length excludes the terminating NUL, so "00001A2B" must return 8.
    EXPECT_EQ(n, static_cast<int>(strlen(c.expected))) << c.format;
  }
}

TEST_F(FormatTest, TextAndCharacters) {
  char buf[64];
  rm_format_to_buffer(buf, "%-7s|", "25");
  EXPECT_STREQ(buf, "25     |");
  rm_format_to_buffer(buf, "%5s|%.2s|%*s|", "ab", "wxyz", 3, "q");
  EXPECT_STREQ(buf, "   ab|wx|  q|");
  rm_format_to_buffer(buf, "%3c|%-3c|", 'a', 'b');
  EXPECT_STREQ(buf, "  a|b  |");
  // A negative star width means left-justify in its absolute width: -4 with 9 gives the digit and
  // three spaces.
  rm_format_to_buffer(buf, "%*d|", -4, 9);
  EXPECT_STREQ(buf, "9   |");
}

TEST_F(FormatTest, UnknownConversionsAndCount) {
  char buf[64];
  EXPECT_EQ(rm_format_to_buffer(buf, "a%qb"), 4);
  EXPECT_STREQ(buf, "a%qb");
  EXPECT_EQ(rm_format_to_buffer(buf, "end%"), 4);
  EXPECT_STREQ(buf, "end%");
  EXPECT_EQ(rm_format_to_buffer(buf, "100%%"), 4);
  EXPECT_STREQ(buf, "100%");
  int count = -1;
  // %n prints nothing and stores the characters written so far.
  rm_format_to_buffer(buf, "abc%nde", &count);
  EXPECT_EQ(count, 3);
  EXPECT_STREQ(buf, "abcde");
}

// The print goes through the setup's data, not the stack, and out on the
// teletype with CR before LF.
TEST_F(FormatTest, ConsolePrintUsesTheSetupBuffer) {
  std::string long_text(900, 'x');
  int n = console_format_print("%s:%d\n", long_text.c_str(), 12);
  // 900 + 1 + 2 + 1 characters; the added CR is not counted.
  EXPECT_EQ(n, 904);
  EXPECT_EQ(m().teletype, long_text + ":12\r\n");
  EXPECT_EQ(std::string(rm_state().format_buffer), long_text + ":12\n");
}

}  // namespace
