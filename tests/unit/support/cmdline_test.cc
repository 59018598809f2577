/*
 * Checks the boot command line helpers with tables of input text and expected results. The
 * scanners take a line as an integer address and only read it, while the parameter splitter needs
 * writable text and hands back the position where the next call continues. The boot_ wrappers find
 * their line through the global active_boot_param_page, which one test points at its own page and
 * then restores. Two further tests bound how far a scan may read, one with a guard page at the
 * limit and one with options planted past it.
 */
#include "boot/support/cmdline.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/common/guarded_memory.h"

namespace {

// The scanners take a 64-bit address instead of a pointer, with 0 meaning no command line. The
// text has to stay alive for the whole call, which holds for the literals and local buffers passed
// here.
uint64_t address_of(const char* s) { return reinterpret_cast<uint64_t>(s); }

// The return value is the full length of the last match, even when the buffer is too small. For
// "a=12345" with size 3 the result is 5 while the buffer holds "12" and a NUL. A missing option
// gives -1, which keeps it apart from an empty value, which gives 0.
TEST(CmdlineValueScan, LastOccurrenceWinsAndLengthIsFull) {
  struct {
    const char* line;
    const char* option;
    int size;
    int want;
    const char* buffer;
  } cases[] = {
      {"a=1 b=2 a=3", "a", 16, 1, "3"},
      {"a=12345", "a", 3, 5, "12"},
      {"a=", "a", 16, 0, ""},
      {"a", "a", 16, -1, ""},
      {"xvga=1", "vga", 16, -1, ""},
      {"vga", "vga", 16, -1, ""},
      {"vga=ext", "vga", 16, 3, "ext"},
      {"VGA=ext", "vga", 16, -1, ""},  // case-sensitive
      {"vga=1 vga= quiet", "vga", 16, 0, ""},
      {"a=x\tb=y\x01" "a=zz", "a", 16, 2, "zz"},  // 0x01-0x20 all separate
      {"a=\x80\xff", "a", 16, 2, "\x80\xff"},      // high bytes are word bytes
      {"  a=b=c", "a", 16, 3, "b=c"},
      {"ab=1 a=2", "a", 16, 1, "2"},
      {"=v", "", 16, 1, "v"},
      {"a=1234", "a", 1, 4, ""},
  };
  for (const auto& c : cases) {
    char buf[32];
    // The '#' fill exposes a missing terminator: rows that want -1 still expect an empty string,
    // so a NUL must be stored even when the option is not found.
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(cmdline_value_scan(address_of(c.line), c.option, buf, c.size), c.want)
        << c.line << " / " << c.option;
    EXPECT_STREQ(buf, c.buffer) << c.line << " / " << c.option;
  }
}

TEST(CmdlineValueScan, NoBufferWritesWithoutRoom) {
  char buf[4] = {'#', '#', '#', '#'};
  // No command line: -1 and the buffer untouched.
  EXPECT_EQ(cmdline_value_scan(0, "a", buf, 4), -1);
  EXPECT_EQ(buf[0], '#');
  // Size 0 (and a nonsensical negative size) store nothing, not even a NUL.
  for (int size : {0, -1, INT32_MIN}) {
    EXPECT_EQ(cmdline_value_scan(address_of("a=123"), "a", buf, size), 3) << size;
    // The buffer holds no NUL here, so the comparison takes exactly four bytes instead of reading
    // it as a C string.
    EXPECT_EQ(std::string(buf, 4), "####") << size;
  }
}

// Positions count from 1, which leaves 0 free for "not found". In "xnokaslr nokaslr" the first
// eight characters are one longer word and the ninth is a space, so the match is reported at 10.
TEST(CmdlineFlagScan, WholeWordPositions) {
  struct {
    const char* line;
    const char* word;
    int want;
  } cases[] = {
      {"ab nokaslr", "nokaslr", 4},
      {"nokaslr", "nokaslr", 1},
      {"nokaslr2", "nokaslr", 0},
      {"no nokaslr", "nokaslr", 4},
      {"xnokaslr nokaslr", "nokaslr", 10},
      {"nokaslr=1", "nokaslr", 0},
      {"nokaslr=1 nokaslr", "nokaslr", 11},
      {"quiet\tnokaslr\n", "nokaslr", 7},
      {"a nokaslr b nokaslr", "nokaslr", 3},
      {"abc", "", 0},
      {"", "a", 0},
      {"   ", "a", 0},
      {"\x80\x81 a", "a", 4},
      {"NOKASLR", "nokaslr", 0},
      {"nokasl", "nokaslr", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cmdline_flag_scan(address_of(c.line), c.word), c.want) << c.line << " / " << c.word;
  EXPECT_EQ(cmdline_flag_scan(0, "nokaslr"), -1);
}

// A command line with no NUL: both scanners stop at the end of the 64 KiB
// window that begins at the line's paragraph. The window end is placed on
// a guard page, for every offset of the line inside its paragraph.
TEST(CmdlineScan, StopsAtWindowEndBeforeGuardPage) {
  constexpr size_t window = 0x10000;
  guarded_memory g(window);  // page aligned, so the window end is the guard
  ASSERT_EQ(reinterpret_cast<uintptr_t>(g.data()) % 16, 0u);
  // The window is counted from the 16-byte boundary at or below the line, so a line at skew 15 has
  // 15 bytes fewer to scan than one at skew 0. A limit counted from the line itself would run into
  // the guard page for every nonzero skew.
  for (size_t skew : {0u, 1u, 7u, 15u}) {
    // Refilled on each round because the previous one left spaces and a flag word at the end. No
    // NUL is stored anywhere, so only the window limit can stop the scan.
    std::memset(g.data(), 'x', window);
    char* line = g.chars() + skew;
    // The last word reaches the window end; its value must still be cut there.
    std::memcpy(g.chars() + window - 8, " opt=vvv", 8);
    char buf[16];
    EXPECT_EQ(cmdline_value_scan(address_of(line), "opt", buf, sizeof buf), 3) << skew;
    EXPECT_STREQ(buf, "vvv");
    EXPECT_EQ(cmdline_flag_scan(address_of(line), "nokaslr"), 0) << skew;
    // A flag word ending exactly at the window end has no terminator inside
    // the window and is not found; one a byte earlier is.
    std::memcpy(g.chars() + window - 8, " nokasl ", 8);
    // The word starts at offset window - 7 in the buffer, which is window - 7 - skew from the
    // line, and one more because positions count from 1. With skew 0 that is 65530.
    EXPECT_EQ(cmdline_flag_scan(address_of(line), "nokasl"),
              static_cast<int>(window - 6 - skew)) << skew;
    std::memcpy(g.chars() + window - 8, "x nokasl", 8);
    EXPECT_EQ(cmdline_flag_scan(address_of(line), "nokasl"), 0) << skew;
  }
}

TEST(CmdlineScan, LongLineReadOnlyToWindowEnd) {
  // 70,000 bytes; an option placed past the window end is never seen.
  std::string line(70000, 'x');
  // The replacement is as long as the text it replaces, so the string stays at 70,000 bytes. Its
  // offset is beyond 0x10000 from the start of the line, so it lies outside the window whatever
  // the alignment of the string.
  line.replace(0x10000 + 100, 10, " quiet a=1");
  char buf[8];
  EXPECT_EQ(cmdline_value_scan(address_of(line.c_str()), "a", buf, sizeof buf), -1);
  EXPECT_EQ(cmdline_flag_scan(address_of(line.c_str()), "quiet"), 0);
}

TEST(BootCmdline, ReadsAddressFromActivePage) {
  static bootabi::boot_param_page page;
  // The page is static and the test fills in its address fields further down, so a repeated run in
  // the same process needs it cleared again.
  std::memset(&page, 0, sizeof page);
  bootabi::boot_param_page* saved = active_boot_param_page;
  active_boot_param_page = &page;

  // Both halves of the address are zero, which the wrappers treat as no command line: they return
  // -1 and leave the buffer alone.
  EXPECT_EQ(boot_cmdline_address(), 0u);
  EXPECT_EQ(boot_cmdline_flag_position("quiet"), -1);
  char buf[8] = "#";
  EXPECT_EQ(boot_cmdline_option_value("a", buf, sizeof buf), -1);
  EXPECT_EQ(buf[0], '#');

  static const char line[] = "quiet a=7";
  const uint64_t a = address_of(line);
  // The page stores the address as two 32-bit halves. An address of 0x7f0012345678 is split into
  // low 0x12345678 and high 0x7f00, and the wrappers have to join both to reach the line.
  page.header_copy.cmdline_address_low = static_cast<uint32_t>(a);
  page.cmdline_address_high = static_cast<uint32_t>(a >> 32);
  EXPECT_EQ(boot_cmdline_address(), a);
  EXPECT_EQ(boot_cmdline_flag_position("quiet"), 1);
  EXPECT_EQ(boot_cmdline_option_value("a", buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "7");

  // The checks above are all EXPECT, so a failed one does not return early and the global pointer
  // is still put back for later tests.
  active_boot_param_page = saved;
}

TEST(CharClassTable, RangesAndWhiteSpace) {
  struct {
    int first, last;
    uint8_t entry;
  } ranges[] = {
      {0x00, 0x08, 0x08}, {0x09, 0x0d, 0x28}, {0x0e, 0x1f, 0x08}, {0x20, 0x20, 0xa0},
      {0x21, 0x2f, 0x10}, {0x30, 0x39, 0x04}, {0x3a, 0x40, 0x10}, {0x41, 0x46, 0x41},
      {0x47, 0x5a, 0x01}, {0x5b, 0x60, 0x10}, {0x61, 0x66, 0x42}, {0x67, 0x7a, 0x02},
      {0x7b, 0x7e, 0x10}, {0x7f, 0x7f, 0x08}, {0x80, 0x9f, 0x00}, {0xa0, 0xa0, 0xa0},
      {0xa1, 0xbf, 0x10}, {0xc0, 0xd6, 0x01}, {0xd7, 0xd7, 0x10}, {0xd8, 0xde, 0x01},
      {0xdf, 0xf6, 0x02}, {0xf7, 0xf7, 0x10}, {0xf8, 0xff, 0x02},
  };
  int covered = 0;
  for (const auto& r : ranges)
    for (int c = r.first; c <= r.last; ++c, ++covered)
      EXPECT_EQ(char_class_table[c], r.entry) << std::hex << c;
  // Catches a row left out of the table: the inclusive ranges must add up to one visit for each
  // possible byte value.
  EXPECT_EQ(covered, 256);

  static const char s[] = "\t\n\v\f\r \xa0x";
  EXPECT_EQ(whitespace_advance(s), s + 7);
  EXPECT_EQ(whitespace_advance("\x01"), std::string("\x01"));  // control, not space
  static const char e[] = "";
  EXPECT_EQ(whitespace_advance(e), e);
}

TEST(NextParamSplit, QuotesSplitAndNext) {
  struct {
    const char* input;
    const char* param;
    const char* value;  // null: no value
    const char* rest;   // what the returned position points at
  } cases[] = {
      {"\"a b\"", "a b", nullptr, ""},
      {"x=\"1 2\" y", "x", "1 2", "y"},
      {"=v", "=v", nullptr, ""},
      {"a=b=c", "a", "b=c", ""},
      {"a b", "a", nullptr, "b"},
      {"a=1 \t  b=2", "a", "1", "b=2"},
      {"=a=b", "=a", "b", ""},
      {"\"a=b\" c", "a", "b", "c"},
      {"a=\"b", "a", "b", ""},
      {"a=\"\"", "a", "", ""},
      {"x\"y z\"w q", "x\"y z\"w", nullptr, "q"},  // inner quotes stay
      {"\"", "", nullptr, ""},
      {"", "", nullptr, ""},
      {"a=\"b c\"d e", "a", "b c\"d", "e"},
      {"a\xa0" "b", "a", nullptr, "b"},  // hard space is white space here
  };
  for (const auto& c : cases) {
    // The splitter ends names and values with a NUL inside the text it is given, so each literal
    // is copied, terminator included, into writable memory.
    std::vector<char> buf(c.input, c.input + std::strlen(c.input) + 1);
    char* param = nullptr;
    // A non-null starting value shows that the splitter itself stores null when a parameter has no
    // value. A leading '=' belongs to the name, so "=v" has no value, while "=a=b" splits at the
    // second '='.
    char* value = reinterpret_cast<char*>(1);
    char* next = next_param_split(buf.data(), &param, &value);
    EXPECT_STREQ(param, c.param) << c.input;
    if (c.value)
      EXPECT_STREQ(value, c.value) << c.input;
    else
      EXPECT_EQ(value, nullptr) << c.input;
    // The returned position may be the final NUL but not beyond it. These are ASSERT checks
    // because the next comparison reads a string from there.
    ASSERT_GE(next, buf.data());
    ASSERT_LT(next, buf.data() + buf.size());
    EXPECT_STREQ(next, c.rest) << c.input;
  }
}

TEST(NextParamSplit, WalksWholeLine) {
  char line[] = "root=/dev/sda1 quiet \"video=a b\" opt=\"x y\" last";
  std::vector<std::pair<std::string, std::string>> got;
  // Each call returns the start of the next parameter with the white space already skipped, so
  // only the first one needs whitespace_advance. The walk ends when the position is at the NUL.
  for (char* p = whitespace_advance(line); *p;) {
    char *param, *value;
    p = next_param_split(p, &param, &value);
    got.emplace_back(param, value ? value : "<none>");
  }
  std::vector<std::pair<std::string, std::string>> want = {
      {"root", "/dev/sda1"}, {"quiet", "<none>"}, {"video", "a b"}, {"opt", "x y"}, {"last", "<none>"}};
  EXPECT_EQ(got, want);
}

// Items match only as a whole and with the same case. An empty word matches an empty item, as in
// "a,," or after the comma in "a,", but an empty list has no items at all.
TEST(CommaListContains, Cases) {
  struct {
    const char* list;
    const char* word;
    bool want;
  } cases[] = {
      {"quiet,nokaslr", "nokaslr", true}, {"quiet,nokaslrx", "nokaslr", false},
      {"", "nokaslr", false},             {"", "", false},
      {"nokaslr", "nokaslr", true},       {"nokaslr,quiet", "nokaslr", true},
      {"xnokaslr,quiet", "nokaslr", false}, {"NOKASLR", "nokaslr", false},
      {"a,,b", "", true},                 {"a,", "", true},
      {"a,b", "", false},                 {"nok", "nokaslr", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(comma_list_contains(c.list, c.word), c.want) << c.list << " / " << c.word;
}

// The base follows the prefix, so "010k" is octal 8 times 1024, or 8192. The suffix is consumed
// even without digits, as in "k", and only one letter is taken, so "5Kb" ends before the 'b'. For
// "16E" the shift by 60 pushes the only set bit out of 64 bits and leaves 0.
TEST(SizeWithSuffixParse, Suffixes) {
  struct {
    const char* text;
    uint64_t value;
    size_t end;
  } cases[] = {
      {"64K", 65536, 3},       {"2m", 2097152, 2},          {"1G", 1073741824, 2},
      {"0x10", 16, 4},         {"16x", 16, 2},              {"1t", 1ull << 40, 2},
      {"1P", 1ull << 50, 2},   {"1e", 1ull << 60, 2},       {"16E", 0, 3},  // high bits lost
      {"k", 0, 1},             {"", 0, 0},                  {"010k", 8 << 10, 4},
      {"5Kb", 5 << 10, 2},
  };
  for (const auto& c : cases) {
    char* end = nullptr;
    EXPECT_EQ(size_with_suffix_parse(c.text, &end), c.value) << c.text;
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.end) << c.text;
    EXPECT_EQ(size_with_suffix_parse(c.text, nullptr), c.value);
  }
}

}  // namespace
