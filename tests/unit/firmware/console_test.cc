// Levelled print and the UTF-8 to UTF-16 console conversion.
#include <string>
#include <vector>

#include "boot/firmware/stub_console.h"
#include "tests/unit/firmware/stub_fixture.h"

namespace {

// Takes numbers rather than a u"" literal, so that a row can spell out the exact code units,
// halves of surrogate pairs included.
std::u16string units(std::initializer_list<uint16_t> u) {
  std::u16string s;
  for (uint16_t c : u) s.push_back(static_cast<char16_t>(c));
  return s;
}

}  // namespace

// result is the return value, which counts the message without its level marker, without the
// prefix and without the added carriage return: "info\n" gives 5. A filtered message gives 0.
struct level_case {
  int32_t level;
  std::string text;
  int32_t result;
  std::string printed;
};

// A marked message is printed when its digit is below stub_log_level, so at level 7 a "6" appears
// and a "7" does not. Unmarked text and the "c" marker get no prefix. A "9" is no level, so the
// marker stays in the text and counts towards the 6 returned.
TEST_F(stub_test, levels_filter_and_prefix_messages) {
  const std::vector<level_case> cases = {
      {7, "\001" "7" "DEBUG: x\n", 0, ""},
      {7, "\001" "6" "info\n", 5, "EFI stub: info\r\n"},
      {7, "\001" "3" "ERROR: e\n", 9, "EFI stub: ERROR: e\r\n"},
      {10, "\001" "7" "DEBUG: d\n", 9, "EFI stub: DEBUG: d\r\n"},
      {10, "\001" "0" "z", 1, "EFI stub: z"},
      {4, "\001" "4" "WARNING: w\n", 0, ""},
      {4, "\001" "3" "ERROR: e\n", 9, "EFI stub: ERROR: e\r\n"},
      {0, "plain\n", 6, "plain\r\n"},
      {0, "\001" "0" "x", 0, ""},
      {-1, "plain\n", 0, ""},
      {4, "\001" "c" "more", 4, "more"},
      {7, "\001" "9" "nine", 6, "\001" "9" "nine"},
      {7, "\001", 1, "\001"},
      {7, "", 0, ""},
  };
  for (const level_case& c : cases) {
    SCOPED_TRACE(c.text);
    make_firmware();
    stub_log_level = c.level;
    EXPECT_EQ(stub_log_printf(c.text.c_str()), c.result);
    EXPECT_EQ(fw->console_utf8(), c.printed);
  }
  // The console text cannot tell an empty write from no write, so the calls are counted on a fresh
  // firmware.
  make_firmware();
  stub_log_printf("");
  EXPECT_EQ(fw->calls(simfw::service::OutputString), 0u);
}

// 255 bytes are the longest message that passes whole. One byte more returns -1, yet the first 255
// bytes are still printed, followed by the notice.
TEST_F(stub_test, long_messages_are_cut_at_255_bytes) {
  std::string exact(255, 'a'), over(256, 'b');
  EXPECT_EQ(stub_log_printf("%s", exact.c_str()), 255);
  EXPECT_EQ(fw->console_utf8(), exact);
  make_firmware();
  EXPECT_EQ(stub_log_printf("%s", over.c_str()), -1);
  EXPECT_EQ(fw->console_utf8(), std::string(255, 'b') + "[Message truncated]\r\n");
}

struct utf8_case {
  std::string bytes;
  std::u16string out;
};

TEST_F(stub_test, utf8_reaches_the_console_as_utf16) {
  const std::vector<utf8_case> cases = {
      {"a\nb", u"a\r\nb"},
      {"\r\n", u"\r\r\n"},
      {"\xF0\x9F\x98\x80", units({0xD83D, 0xDE00})},
      {"\xC3\xA9\xE2\x82\xAC", units({0x00E9, 0x20AC})},
      // The first value of each length: U+0080, U+0800, U+10000.
      {"\xC2\x80\xE0\xA0\x80\xF0\x90\x80\x80", units({0x0080, 0x0800, 0xD800, 0xDC00})},
      {"\xC0\x80", units({0x00C0, 0x0080})},           // overlong
      {"\xED\xA0\x80", units({0x00ED, 0x00A0, 0x0080})},  // surrogate
      {"\xF4\x90\x80\x80", units({0xF4, 0x90, 0x80, 0x80})},  // above U+10FFFF
      {"\xFF", units({0x00FF})},
      {"x\xE2\x82", units({'x', 0xE2, 0x82})},          // cut by the end
      {"\xE2" "A", units({0xE2, 'A'})},
  };
  for (const utf8_case& c : cases) {
    SCOPED_TRACE(c.bytes);
    make_firmware();
    console_write_utf8(c.bytes.c_str());
    EXPECT_EQ(fw->console, c.out);
  }
}

TEST_F(stub_test, console_writes_in_chunks_of_at_most_126_units) {
  console_write_utf8(std::string(300, 'x').c_str());
  ASSERT_EQ(fw->console_writes.size(), 3u);
  EXPECT_EQ(fw->console_writes[0].size(), 126u);
  EXPECT_EQ(fw->console_writes[1].size(), 126u);
  EXPECT_EQ(fw->console_writes[2].size(), 48u);
  // Line ends and surrogate pairs add units but never overflow a chunk.
  make_firmware();
  std::string mixed;
  // Every round gives four units, CR, LF and two surrogates, hence the 400 below; a lost or
  // split-off unit would change the sum.
  for (int i = 0; i < 100; ++i) mixed += "\n\xF0\x9F\x98\x80";
  console_write_utf8(mixed.c_str());
  size_t total = 0;
  for (const auto& w : fw->console_writes) {
    EXPECT_LE(w.size(), 127u);
    total += w.size();
  }
  EXPECT_EQ(total, 400u);
}
