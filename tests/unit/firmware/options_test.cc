// The stub's own options, and the command line built from load options.
#include <string.h>

#include <string>
#include <vector>

#include "boot/firmware/graphics.h"
#include "boot/firmware/stub_console.h"
#include "boot/firmware/stub_options.h"
#include "tests/unit/firmware/stub_fixture.h"

using namespace uefi;

// One command line and the values the stub's option globals must have after it. An untouched line
// leaves the flags at 0 and the log level at 7.
struct option_case {
  std::string cmdline;
  uint8_t nokaslr, noinitrd, no5lvl, nochunk, pci_dma;
  // mem_encrypt is 1 for on, -1 for off and 0 when nothing valid was asked. The level is 4 after
  // "quiet" and 10 after "efi=debug"; the later of the two wins.
  int32_t mem_encrypt, level;
};

TEST_F(stub_test, stub_options_act_in_order) {
  // A bare "--" ends the stub's options, but "--=x" does not. Flags ignore a value, so "nokaslr=0"
  // still sets the flag. Each "efi=" sets nochunk anew from its own list: "efi=nochunk efi=debug"
  // ends with 0, "efi=debug,nochunk" with 1. Where opposites share a list,
  // "no_disable_early_pci_dma" beats its counterpart and "on" beats "off".
  const std::vector<option_case> cases = {
      {"", 0, 0, 0, 0, 0, 0, 7},
      {"nokaslr -- noinitrd", 1, 0, 0, 0, 0, 0, 7},
      {"--=x noinitrd", 0, 1, 0, 0, 0, 0, 7},
      {"no5lvl=1 nokaslr=0", 1, 0, 1, 0, 0, 0, 7},
      {"quiet efi=debug", 0, 0, 0, 0, 0, 0, 10},
      {"efi=debug quiet", 0, 0, 0, 0, 0, 0, 4},
      {"efi=nochunk efi=debug", 0, 0, 0, 0, 0, 0, 10},
      {"efi=debug,nochunk", 0, 0, 0, 1, 0, 0, 10},
      {"efi=disable_early_pci_dma,no_disable_early_pci_dma", 0, 0, 0, 0, 0, 0, 7},
      {"efi=disable_early_pci_dma", 0, 0, 0, 0, 1, 0, 7},
      {"mem_encrypt=off,on", 0, 0, 0, 0, 0, 1, 7},
      {"mem_encrypt=off", 0, 0, 0, 0, 0, -1, 7},
      {"mem_encrypt=maybe", 0, 0, 0, 0, 0, 0, 7},
      {"mem_encrypt efi", 0, 0, 0, 0, 0, 0, 7},
      {"  \"quiet\" nokaslrx", 0, 0, 0, 0, 0, 0, 4},
  };
  for (const option_case& c : cases) {
    SCOPED_TRACE(c.cmdline);
    reset_stub_state();
    make_firmware();
    // A writable, terminated copy, so that a parser that cut up its input in place would be caught
    // by the comparison below.
    std::vector<char> line(c.cmdline.begin(), c.cmdline.end());
    line.push_back('\0');
    ASSERT_EQ(parse_stub_options(line.data()), EFI_SUCCESS);
    EXPECT_EQ(std::string(line.data()), c.cmdline) << "the original stays unchanged";
    EXPECT_EQ(opt_nokaslr, c.nokaslr);
    EXPECT_EQ(opt_noinitrd, c.noinitrd);
    EXPECT_EQ(opt_no5lvl, c.no5lvl);
    EXPECT_EQ(opt_nochunk, c.nochunk);
    EXPECT_EQ(opt_disable_early_pci_dma, c.pci_dma);
    EXPECT_EQ(mem_encrypt_request, c.mem_encrypt);
    EXPECT_EQ(stub_log_level, c.level);
    EXPECT_TRUE(held().empty()) << "the private copy is freed";
  }
  // A null command line is accepted and means no options.
  EXPECT_EQ(parse_stub_options(nullptr), EFI_SUCCESS);
}

TEST_F(stub_test, video_option_reaches_the_display_request_only_with_its_prefix) {
  // A command line and the five fields of the display request it must leave. A later option
  // replaces only the fields it sets: "mode=2" followed by "list" gives kind 4 with the 2 still in
  // place. A resolution with a depth but no format has -1 as its format.
  struct video_case {
    std::string cmdline;
    std::vector<int64_t> want;  // kind, mode or width, height, format, depth
  } cases[] = {
      {"video=efifb:auto", {3, 0, 0, 0, 0}},
      {"quiet video=efifb:1024x768-bgr nokaslr", {2, 1024, 768, 1, 0}},
      {"video=\"efifb:800x600-24\"", {2, 800, 600, -1, 24}},
      {"video=efifb:mode=2 video=efifb:list", {4, 2, 0, 0, 0}},
      {"video=efifb:mode=0x10,auto", {3, 16, 0, 0, 0}},
      {"video=vesafb:auto", {0, 0, 0, 0, 0}},
      {"video=EFIFB:auto", {0, 0, 0, 0, 0}},
      {"video=efifb", {0, 0, 0, 0, 0}},
      {"video efifb:auto", {0, 0, 0, 0, 0}},
  };
  for (const video_case& c : cases) {
    SCOPED_TRACE(c.cmdline);
    reset_stub_state();
    make_firmware();
    // Cleared for each case, because fields that an option doesn't set would otherwise show the
    // previous case's values.
    graphics_request = {};
    ASSERT_EQ(parse_stub_options(c.cmdline.c_str()), EFI_SUCCESS);
    const graphics_request_record& r = graphics_request;
    EXPECT_EQ((std::vector<int64_t>{r.request_kind, r.request_mode_or_width, r.request_height,
                                    r.request_format, r.request_depth}),
              c.want);
    EXPECT_TRUE(held().empty());
  }
  // Leaves an empty request for the tests that follow.
  graphics_request = {};
}

TEST_F(stub_test, only_the_first_2047_bytes_of_a_long_command_line_are_parsed) {
  // 2039 letters and the 8 bytes of " nokaslr" make exactly 2047, so the last option inside the
  // limit is still whole.
  std::string line(2047 - 8, 'x');
  line += " nokaslr noinitrd";  // nokaslr ends at byte 2047, noinitrd beyond
  // Pads with blanks well past the limit, so the line's length alone must not make the parser
  // fail.
  line.resize(5000, ' ');
  ASSERT_EQ(parse_stub_options(line.c_str()), EFI_SUCCESS);
  EXPECT_EQ(opt_nokaslr, 1);
  EXPECT_EQ(opt_noinitrd, 0);
}

namespace {

// An EFI_LOAD_OPTION around optional data.
std::vector<uint8_t> load_option(uint32_t attributes, const std::u16string& description,
                                 const std::vector<uint8_t>& paths,
                                 const std::vector<uint8_t>& optional) {
  // The fixed part: four bytes of attributes and two bytes for the length of the path list.
  std::vector<uint8_t> v(6);
  memcpy(v.data(), &attributes, 4);
  // Counts the paths only, not the description before them. The optional data has no length of its
  // own; it is whatever is left after the paths.
  uint16_t length = static_cast<uint16_t>(paths.size());
  memcpy(v.data() + 4, &length, 2);
  for (char16_t c : description) {
    v.push_back(c & 0xff);
    v.push_back(c >> 8);
  }
  // The zero unit that ends the description; the paths start right behind it.
  v.push_back(0);
  v.push_back(0);
  v.insert(v.end(), paths.begin(), paths.end());
  v.insert(v.end(), optional.begin(), optional.end());
  return v;
}
// Two nodes of 8 and 4 bytes, so a correct path list length is 12.
const std::vector<uint8_t> file_and_end = {4, 4, 8, 0, 0x41, 0x42, 0x43, 0x44, 0x7f, 0xff, 4, 0};
// Low byte first and no terminator, so the size given to the firmware is the only end of the text.
std::vector<uint8_t> bytes16(const std::u16string& s) {
  std::vector<uint8_t> v;
  for (char16_t c : s) {
    v.push_back(c & 0xff);
    v.push_back(c >> 8);
  }
  return v;
}

}  // namespace

struct unwrap_case {
  const char* name;
  std::vector<uint8_t> options;
  std::string cmdline;
  // Also tells whether the options were unwrapped, since the warnings are printed exactly when
  // they are.
  bool warned;
};

TEST_F(stub_test, load_options_are_unwrapped_only_when_well_formed) {
  std::vector<uint8_t> quiet = bytes16(u"quiet");
  std::vector<uint8_t> bad_length = load_option(1, u"Boot", file_and_end, quiet);
  bad_length[4] = 8;  // FilePathListLength says 8, the nodes take 12
  std::vector<uint8_t> short_node = load_option(1, u"B", {4, 4, 2, 0, 0x7f, 0xff, 4, 0}, {});
  std::vector<uint8_t> no_end = load_option(1, u"B", {4, 4, 4, 0}, {});
  // The options count as a descriptor only if the attributes are acceptable and the nodes add up
  // to the stated length with an end node last. Anything else is converted as plain text. The
  // five-byte case is too short for the 6-byte fixed part: its first unit is 1, the next is zero
  // and ends the line, and the odd byte is dropped.
  const std::vector<unwrap_case> cases = {
      {"wrapped quiet", load_option(1, u"Boot0001", file_and_end, quiet), "quiet", true},
      {"wrapped, hidden and category bits", load_option(0x1f09, u"X", file_and_end, quiet),
       "quiet", true},
      {"wrapped, no optional data", load_option(1, u"Boot", file_and_end, {}), "", true},
      {"end node with type bit 7 set",
       load_option(1, u"Boot", {4, 4, 8, 0, 0x41, 0x42, 0x43, 0x44, 0xff, 0xff, 4, 0}, quiet),
       "quiet", true},
      {"force-reconnect attribute", load_option(2, u"B", file_and_end, quiet), "", false},
      {"path length mismatch", bad_length, "", false},
      {"node length below 4", short_node, "", false},
      {"path without end node", no_end, "", false},
      {"plain text", bytes16(u"root=/dev/sda quiet"), "root=/dev/sda quiet", false},
      {"five bytes", {1, 0, 0, 0, 0}, "\x01", false},
  };
  for (const unwrap_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed for each case, as the stub remembers that it has warned and would stay silent in the
    // next one.
    reset_stub_state();
    make_firmware();
    fw->set_load_options(c.options.data(), static_cast<uint32_t>(c.options.size()));
    uint32_t size = 0;
    char* line = load_options_to_cmdline(fw->stub_record(&fw->loaded_image, loaded_image_protocol_guid), &size);
    ASSERT_NE(line, nullptr);
    if (!c.warned && c.cmdline.empty()) {
      // Raw bytes converted as text: only check the line is terminated.
      EXPECT_EQ(strlen(line) + 1, size);
    } else {
      EXPECT_EQ(std::string(line), c.cmdline);
      // The reported size includes the terminating NUL.
      EXPECT_EQ(size, c.cmdline.size() + 1);
    }
    std::string warnings =
        "EFI stub: WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\r\n"
        "EFI stub: WARNING: [Firmware Bug]: Using OptionalData as a workaround\r\n";
    EXPECT_EQ(fw->console_utf8(), c.warned ? warnings : "");
    // A second unwrapping of the same options warns no more.
    const void* options = fw->loaded_image.LoadOptions;
    // Pointer and size are copied because the call rewrites both through its arguments.
    uint32_t options_size = fw->loaded_image.LoadOptionsSize;
    unwrap_load_option_payload(&options, &options_size);
    EXPECT_EQ(fw->console_utf8(), c.warned ? warnings : "");
  }
}

struct length_case {
  const char* name;
  std::u16string text;
  // In bytes of the converted line, without the NUL.
  uint32_t length;
  int truncated_to;  // -1: no message
};

TEST_F(stub_test, command_line_length_rule) {
  std::u16string fits(2047, u'a');
  // 1000 + 1 + 1047 = 2048 bytes, one over the limit; the cut falls at the blank and leaves 1000.
  std::u16string over = std::u16string(1000, u'a') + u" " + std::u16string(1047, u'b');
  // The only blank stands between quotes, so no cut point exists and the line becomes empty.
  std::u16string quoted = std::u16string(1000, u'a') + u"\" \"" + std::u16string(1100, u'b');
  // The limit is on converted bytes, not on units. A high surrogate without its partner counts 3,
  // so with the "a" after it the sum is 4; as the very last unit it is dropped and adds nothing. A
  // lone low surrogate counts 3.
  const std::vector<length_case> cases = {
      {"2047 bytes stay whole", fits, 2047, -1},
      {"one more cuts at the last blank", over, 1000, 1000},
      {"3000 letters without blank", std::u16string(3000, u'x'), 0, 0},
      {"blank inside quotes is no cut point", quoted, 0, 0},
      {"newline ends the line", u"quiet\nnokaslr", 5, -1},
      {"NUL ends the line", std::u16string(u"ab\0cd", 5), 2, -1},
      {"U+007F counts 1", u"\u007f", 1, -1},
      {"U+0080 counts 2", u"\u0080", 2, -1},
      {"U+00E9 counts 2", u"\u00e9", 2, -1},
      {"U+07FF counts 2", u"\u07ff", 2, -1},
      {"U+0800 counts 3", u"\u0800", 3, -1},
      {"U+20AC counts 3", u"\u20ac", 3, -1},
      {"surrogate pair counts 4", u"\U0001F600", 4, -1},
      {"high surrogate then a", std::u16string{char16_t(0xd83d), u'a'}, 4, -1},
      {"high surrogate last", std::u16string{u'a', char16_t(0xd83d)}, 1, -1},
      {"lone low surrogate", std::u16string{char16_t(0xde00)}, 3, -1},
  };
  for (const length_case& c : cases) {
    SCOPED_TRACE(c.name);
    make_firmware();
    std::vector<uint8_t> bytes = bytes16(c.text);
    fw->set_load_options(bytes.data(), static_cast<uint32_t>(bytes.size()));
    uint32_t size = 0;
    char* line = load_options_to_cmdline(fw->stub_record(&fw->loaded_image, loaded_image_protocol_guid), &size);
    ASSERT_NE(line, nullptr);
    // A line cut down to nothing still reports 1, for its NUL.
    EXPECT_EQ(size, c.length + 1);
    EXPECT_EQ(strlen(line), c.length);
    std::string message =
        c.truncated_to < 0 ? ""
                           : "EFI stub: ERROR: Command line is too long: truncated to " +
                                 std::to_string(c.truncated_to) + " bytes\r\n";
    EXPECT_EQ(fw->console_utf8(), message);
  }
  // An odd size ignores the last byte.
  make_firmware();
  std::vector<uint8_t> odd = bytes16(u"ab");
  odd.push_back('c');
  // Five bytes are two whole units and half of a third.
  fw->set_load_options(odd.data(), 5);
  uint32_t size = 0;
  EXPECT_STREQ(load_options_to_cmdline(fw->stub_record(&fw->loaded_image, loaded_image_protocol_guid), &size), "ab");
  // No room for the line: null, nothing printed.
  make_firmware();
  fw->fail_call(simfw::service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
  fw->set_load_options(odd.data(), 4);
  EXPECT_EQ(load_options_to_cmdline(fw->stub_record(&fw->loaded_image, loaded_image_protocol_guid), &size), nullptr);
  EXPECT_EQ(fw->console_utf8(), "");
}
