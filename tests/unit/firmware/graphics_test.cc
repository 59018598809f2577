// The display step: the "video=efifb:" grammar, GOP device and mode choice,
// the block filled from the chosen mode, the mode list and its key wait,
// and the UGA fallback. Every case ends with nothing left allocated.
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "boot/abi/boot_param_page.h"
#include "boot/firmware/graphics.h"
#include "boot/firmware/later_steps.h"
#include "boot/firmware/stub_console.h"
#include "platform/firmware/sim_display.h"
#include "tests/unit/firmware/stub_fixture.h"

using namespace uefi;
using simfw::gop_device;
using simfw::gop_mode;
using simfw::service;
using simfw::uga_device;

// Compares the five parsed values field by field. EXPECT_EQ needs this together with the stream
// operator below to print both records when a grammar case fails.
inline bool operator==(const graphics_request_record& a, const graphics_request_record& b) {
  return a.request_kind == b.request_kind && a.request_mode_or_width == b.request_mode_or_width &&
         a.request_height == b.request_height && a.request_format == b.request_format &&
         a.request_depth == b.request_depth;
}
inline std::ostream& operator<<(std::ostream& os, const graphics_request_record& r) {
  // The depth is turned into an int because a byte-sized value would be streamed as a character,
  // not as a number.
  return os << "{" << r.request_kind << "," << r.request_mode_or_width << "," << r.request_height
            << "," << r.request_format << "," << int{r.request_depth} << "}";
}

namespace {

// Makes a distinct fake handle for each index, for example 0x5001 for handle(1). No object lives
// at that address, so the value serves only as a key.
efi_handle handle(int i) { return reinterpret_cast<efi_handle>(static_cast<uintptr_t>(0x5000 + i)); }

constexpr efi_status device_error = efi_error_bit | 7;
constexpr uint32_t rgb = PixelRedGreenBlueReserved8BitPerColor;
constexpr uint32_t bgr = PixelBlueGreenRedReserved8BitPerColor;
constexpr uint32_t mask = PixelBitMask;
// A mode of this format has no linear frame buffer, so the cases below expect the step to refuse
// it or pass over it.
constexpr uint32_t blt = PixelBltOnly;

// Base for the display cases. A case registers simulated devices, may set graphics_request through
// the option parser, then calls run_step() and reads the block it returns. make_firmware() starts
// a case afresh within one test, but the device lists and graphics_request have to be cleared
// separately.
class graphics_test : public stub_test {
 protected:
  void SetUp() override {
    stub_test::SetUp();
    // graphics_request is a global that the parser writes and the display step reads, so a request
    // left by one test would steer the next. It is cleared both before and after.
    graphics_request = {};
  }
  void TearDown() override {
    graphics_request = {};
    stub_test::TearDown();
  }
  // Puts a GOP device on handle(i). A mode's number is its index in modes, and current is the
  // number of the active one. The returned pointer is owned by gops and dies at the next
  // gops.clear().
  gop_device* add_gop(int i, std::vector<efi_graphics_output_mode_information> modes,
                      uint32_t current, bool console = false, uint64_t fb = 0x80000000) {
    gops.push_back(std::make_unique<gop_device>(std::move(modes), current, fb));
    fw->add_handle_protocol(handle(i), graphics_output_protocol_guid, &gops.back()->gop);
    // The console-out GUID on the same handle is what marks the device as belonging to the
    // console.
    if (console) fw->add_handle_protocol(handle(i), console_out_device_guid, &console_tag);
    return gops.back().get();
  }
  // Puts a UGA device on handle(i), with or without PCI I/O beside it. With fails set, the device
  // cannot report its mode. The pointer is owned by ugas.
  uga_device* add_uga(int i, uint32_t w, uint32_t h, bool pci, bool fails = false) {
    ugas.push_back(std::make_unique<uga_device>(w, h, fails));
    fw->add_handle_protocol(handle(i), uga_draw_protocol_guid, &ugas.back()->uga);
    if (pci) fw->add_handle_protocol(handle(i), pci_io_protocol_guid, &pci_tag);
    return ugas.back().get();
  }
  // Runs the display step on a fresh page and returns a copy of the block. The allocation checks
  // sit here, so each run in each case is tested for leaks and bad frees, error paths included.
  bootabi::display_info_block run_step() {
    bootabi::boot_param_page page;
    // The page starts as 0x5a bytes, not zeros, so a field the step forgets to write or clear
    // shows up in the comparisons.
    memset(&page, 0x5a, sizeof page);
    display_setup_step(&page);
    EXPECT_TRUE(fw->allocations().empty()) << "left allocated";
    EXPECT_FALSE(fw->bad_free);
    return page.display_info;
  }
  // Each device has its own heap object because the firmware is given the address of a member
  // inside it. Growing the vector moves the unique_ptrs but not the devices. The cases build the
  // new firmware before clearing this list, so the old one is gone before its devices are.
  std::vector<std::unique_ptr<gop_device>> gops;
  std::vector<std::unique_ptr<uga_device>> ugas;
  // Only the address is used, as a non-null interface for the console-out GUID.
  int console_tag = 0;
  efi_pci_io_protocol pci_tag{};  // present only; never called
};

// Looks at the raw bytes, so fields that no case names are covered too.
bool block_zero(const bootabi::display_info_block& b) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&b);
  for (size_t i = 0; i < sizeof b; ++i)
    if (p[i]) return false;
  return true;
}

}  // namespace

TEST_F(graphics_test, video_option_grammar) {
  // All values differ from the defaults, so a field that an item overwrites or resets by mistake
  // is visible in the result.
  const graphics_request_record preset = {1, 7, 9, 1, 8};
  // The record reads kind, mode or width, height, format, depth. The kinds are 1 for a mode
  // number, 2 for a resolution, 3 for auto and 4 for list. Numbers follow C prefixes, so 012 is
  // 10, and wrap at 32 bits, so 4294967297 becomes 1. Depth keeps eight bits, so 256 becomes 0.
  // Items apply from left to right: in "1024x768-24,mode=5" the second replaces kind and number
  // but leaves 768, -1 and 24 standing.
  struct option_case {
    const char* text;
    graphics_request_record want;
  } cases[] = {
      {"mode=", {1, 0, 9, 1, 8}},
      {"mode=0x10", {1, 16, 9, 1, 8}},
      {"mode=012", {1, 10, 9, 1, 8}},
      {"mode=3,auto", {3, 3, 9, 1, 8}},
      {"1024x768", {2, 1024, 768, -1, 0}},
      {"1024x768-rgb", {2, 1024, 768, 0, 0}},
      {"800x600-bgr,", {2, 800, 600, 1, 0}},
      {"1024x768-24", {2, 1024, 768, -1, 24}},
      {"1024x768-256", {2, 1024, 768, -1, 0}},
      {"4294967297x2", {2, 1, 2, -1, 0}},
      {"1024x768-24,mode=5", {1, 5, 768, -1, 24}},
      {"auto,list", {4, 7, 9, 1, 8}},
      {"bogus,1024x768", {2, 1024, 768, -1, 0}},
      // Items that begin like a form but do not complete it change nothing.
      {"mode=3x", preset},
      {"mode=0x", preset},
      {"1024", preset},
      {"1024x", preset},
      {"1024xa", preset},
      {"1024x768-", preset},
      {"1024x768-rgbx", preset},
      {"1024x768-xyz", preset},
      {"1024x768-24b", preset},
      {"autox", preset},
      {"listing", preset},
      {"x768", preset},
      {",,,", preset},
      {"", preset},
  };
  for (const option_case& c : cases) {
    SCOPED_TRACE(c.text);
    // Restored for each case because the parser changes only the fields its items set.
    graphics_request = preset;
    parse_efifb_video_option(c.text);
    EXPECT_EQ(graphics_request, c.want);
  }
}

TEST_F(graphics_test, pixel_mask_arithmetic) {
  // The two 8-bit formats are 32 deep whatever the masks hold, as the bgr row with a stray 1
  // shows. For bit masks only the used bits count: 0xf800, 0x7e0 and 0x1f give 16, and 0xf0 alone
  // gives 4, not 8.
  struct depth_case {
    uint32_t format, masks[4], depth;
  } depths[] = {
      {rgb, {0, 0, 0, 0}, 32},          {bgr, {1, 0, 0, 0}, 32},
      {mask, {0xf800, 0x7e0, 0x1f, 0}, 16}, {mask, {0xff0000, 0xff00, 0xff, 0}, 24},
      {mask, {0xff0000, 0xff00, 0xff, 0xff000000}, 32}, {mask, {0, 0, 0, 0}, 0},
      {mask, {0xf0, 0, 0, 0}, 4},
  };
  for (const depth_case& c : depths) EXPECT_EQ(pixel_mask_depth(c.format, c.masks), c.depth);
  // Position is the lowest set bit, and width runs from there to the highest set bit with gaps
  // included: 0x0f0f0 has bits 4 to 15 as its ends, so it gives 4 and 12. An empty mask gives 0
  // and 0.
  struct mask_case {
    uint32_t mask;
    uint8_t position, width;
  } masks[] = {{0xf800, 11, 5}, {0x07e0, 5, 6}, {0x1f, 0, 5}, {0, 0, 0},
               {0x80000000, 31, 1}, {0xffffffff, 0, 32}, {0x0f0f0, 4, 12}};
  for (const mask_case& c : masks) {
    // Starting from 0xee proves that both outputs are written, even for a mask of 0.
    uint8_t position = 0xee, width = 0xee;
    mask_position_width(c.mask, &position, &width);
    EXPECT_EQ(position, c.position) << std::hex << c.mask;
    EXPECT_EQ(width, c.width) << std::hex << c.mask;
  }
  EXPECT_TRUE(has_prefix("efifb:auto", "efifb:"));
  // A text shorter than the prefix is no match, although all its characters agree.
  EXPECT_FALSE(has_prefix("efifb", "efifb:"));
}

TEST_F(graphics_test, block_describes_the_current_mode) {
  // The line length comes from the pixels per scan line, not from the width: 832 pixels of 4 bytes
  // make 3328 for an 800-pixel mode. The size is line length times height, so 4096 * 768 is
  // 3145728. Masks give each channel's bits and shift: 0xf800 is 5 bits at 11.
  struct fill_case {
    const char* name;
    efi_graphics_output_mode_information mode;
    uint64_t fb;
    uint16_t bpp, line;
    uint32_t size;
    uint8_t channels[8];  // red bits, shift, green, blue, reserved
    // Bit 0 is set in every case. Bit 1 joins it when the base does not fit in 32 bits, which
    // makes 3 for 0x4000000000.
    uint32_t features;
  } cases[] = {
      {"blue first", gop_mode(1024, 768, bgr), 0x80000000, 32, 4096, 3145728,
       {8, 16, 8, 8, 8, 0, 8, 24}, 1},
      {"red first, padded lines", gop_mode(800, 600, rgb, 0, 0, 0, 0, 832), 0xc0000000, 32, 3328,
       3328 * 600, {8, 0, 8, 8, 8, 16, 8, 24}, 1},
      {"16-bit masks", gop_mode(640, 480, mask, 0xf800, 0x07e0, 0x001f, 0), 0x80000000, 16, 1280,
       1280 * 480, {5, 11, 6, 5, 5, 0, 0, 0}, 1},
      {"above 4 GiB", gop_mode(640, 480, bgr), 0x4000000000ull, 32, 2560, 2560 * 480,
       {8, 16, 8, 8, 8, 0, 8, 24}, 3},
      {"an unknown format reads as negative and is usable", gop_mode(640, 480, 0x80000000u),
       0x80000000, 32, 2560, 2560 * 480, {8, 16, 8, 8, 8, 0, 8, 24}, 1},
  };
  for (const fill_case& c : cases) {
    SCOPED_TRACE(c.name);
    make_firmware();
    gops.clear();
    add_gop(1, {c.mode}, 0, false, c.fb);
    bootabi::display_info_block b = run_step();
    EXPECT_EQ(b.display_type, 0x70);
    EXPECT_EQ(b.fb_width, c.mode.HorizontalResolution);
    EXPECT_EQ(b.fb_height, c.mode.VerticalResolution);
    EXPECT_EQ(b.fb_bits_per_pixel, c.bpp);
    EXPECT_EQ(b.fb_line_length, c.line);
    EXPECT_EQ(b.fb_size, c.size);
    // The base is split in two halves. For 0x4000000000 the low one is 0 and the high one 0x40, so
    // a step that dropped the high half would fail here.
    EXPECT_EQ(b.fb_base_low, static_cast<uint32_t>(c.fb));
    EXPECT_EQ(b.fb_base_high, static_cast<uint32_t>(c.fb >> 32));
    EXPECT_EQ(b.fb_pages, 1);
    EXPECT_EQ(b.fb_feature_bits, c.features);
    // The order must match that of channels, since the two arrays are compared as raw bytes.
    uint8_t got[8] = {b.red_bits,  b.red_shift,  b.green_bits,    b.green_shift,
                      b.blue_bits, b.blue_shift, b.reserved_bits, b.reserved_shift};
    EXPECT_EQ(memcmp(got, c.channels, 8), 0);
    EXPECT_EQ(b.text_columns, 0);  // the rest of the block is cleared
    // Without a request the step describes the active mode and must not switch it.
    EXPECT_EQ(gops[0]->set_modes.size(), 0u);
  }
}

TEST_F(graphics_test, device_choice) {
  // The console-out device wins over an earlier usable one.
  add_gop(1, {gop_mode(640, 480, bgr)}, 0);
  // This console device is Blt-only and has to be passed over. Device 3 is then the first usable
  // console device, and device 4 shows that a later one does not replace it. The widths all
  // differ, so the width alone tells which device was taken.
  add_gop(2, {gop_mode(800, 600, blt)}, 0, true);
  add_gop(3, {gop_mode(1024, 768, bgr)}, 0, true);
  add_gop(4, {gop_mode(1280, 1024, bgr)}, 0, true);
  EXPECT_EQ(run_step().fb_width, 1024);

  // Without a console-out device the first usable one.
  make_firmware();
  gops.clear();
  add_gop(1, {gop_mode(640, 480, blt)}, 0);
  add_gop(2, {gop_mode(800, 600, rgb)}, 0);
  add_gop(3, {gop_mode(1024, 768, bgr)}, 0);
  EXPECT_EQ(run_step().fb_width, 800);

  // Only Blt devices: the UGA fallback runs.
  make_firmware();
  gops.clear();
  // The console mark does not help a device that has no usable mode.
  add_gop(1, {gop_mode(640, 480, blt)}, 0, true);
  add_uga(2, 1280, 720, true);
  bootabi::display_info_block b = run_step();
  EXPECT_EQ(b.fb_width, 1280);
  // UGA reports a resolution but no frame buffer address, so the width is filled in while the base
  // stays 0.
  EXPECT_EQ(b.fb_base_low, 0u);
  EXPECT_EQ(fw->console_utf8(), "");

  // A handle list that cannot be allocated or read: the UGA fallback.
  for (service s : {service::AllocatePool, service::LocateHandle}) {
    make_firmware();
    gops.clear();
    ugas.clear();
    add_gop(1, {gop_mode(640, 480, bgr)}, 0);
    add_uga(2, 1280, 720, true);
    // LocateHandle is called once for the size and again for the list, so failing call 2 hits the
    // read itself. The GOP device is 640 wide and the UGA device 1280, so 1280 proves the fallback
    // ran.
    fw->fail_call(s, s == service::LocateHandle ? 2 : 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(run_step().fb_width, 1280) << simfw::service_name(s);
  }

  // Nothing at all: the block is zero.
  make_firmware();
  // The block must be cleared even when no device is found, since run_step() hands it over full of
  // 0x5a.
  EXPECT_TRUE(block_zero(run_step()));
}

TEST_F(graphics_test, mode_choice) {
  const auto m800 = gop_mode(800, 600, bgr);
  const auto m1024 = gop_mode(1024, 768, bgr);
  const auto m1024rgb = gop_mode(1024, 768, rgb);
  const auto m1024x16 = gop_mode(1024, 768, mask, 0xf800, 0x07e0, 0x1f, 0);
  // The three masks cover 24 bits with no reserved channel, which is what sets this mode apart
  // from the 32-bit ones.
  const auto m1024x24 = gop_mode(1024, 768, mask, 0xff0000, 0xff00, 0xff, 0);
  const auto m1280blt = gop_mode(1280, 1024, blt);
  // For auto the larger area wins first, 1024 * 768 over 800 * 600, then the greater depth, so the
  // 32-bit mode 2 beats the 16-bit mode 1. On a tie the current mode stays, otherwise the lowest
  // number is taken. A resolution request likewise prefers a matching current mode, then the
  // lowest match.
  struct choice_case {
    const char* name;
    const char* option;
    std::vector<efi_graphics_output_mode_information> modes;
    uint32_t current;
    // Mode numbers whose query fails. Asking for the current mode works even when it is listed
    // here, because no query is needed to keep it.
    std::vector<uint32_t> query_fails;
    std::vector<uint32_t> set;  // SetMode calls
    uint16_t width;             // in the block afterwards
    std::string printed;
  } cases[] = {
      {"no request", "", {m800, m1024}, 0, {}, {}, 800, ""},
      {"mode number", "mode=1", {m800, m1024}, 0, {}, {1}, 1024, ""},
      {"the current mode number", "mode=1", {m800, m1024}, 1, {1}, {}, 1024, ""},
      {"mode number too large", "mode=2", {m800, m1024}, 0, {}, {}, 800,
       "EFI stub: ERROR: Requested mode is invalid\r\n"},
      {"mode number unqueryable", "mode=1", {m800, m1024}, 0, {1}, {}, 800,
       "EFI stub: ERROR: Couldn't get mode information\r\n"},
      {"mode number without a frame buffer", "mode=1", {m800, m1280blt}, 0, {}, {}, 800,
       "EFI stub: ERROR: Invalid PixelFormat\r\n"},
      {"resolution: lowest match", "1024x768", {m800, m1024rgb, m1024}, 0, {}, {1}, 1024, ""},
      {"resolution: current match wins", "1024x768", {m1024rgb, m800, m1024}, 2, {}, {}, 1024, ""},
      {"resolution with format", "1024x768-bgr", {m800, m1024rgb, m1024}, 0, {}, {2}, 1024, ""},
      {"resolution with depth 24", "1024x768-24", {m1024, m1024x16, m1024x24, m800}, 3, {}, {2},
       1024, ""},
      {"depth 32 matches 8-bit formats", "1024x768-32", {m800, m1024x16, m1024rgb}, 0, {}, {2},
       1024, ""},
      {"depth 256 means any", "1024x768-256", {m800, m1024x16}, 0, {}, {1}, 1024, ""},
      {"resolution skips failed queries", "1024x768", {m800, m1024, m1024rgb}, 0, {1}, {2}, 1024,
       ""},
      {"resolution not offered", "1920x1080", {m800, m1024}, 0, {}, {}, 800,
       "EFI stub: ERROR: Couldn't find requested mode\r\n"},
      {"auto: area, then depth", "auto", {m800, m1024x16, m1024}, 0, {}, {2}, 1024, ""},
      {"auto: equal modes keep the lower number", "auto", {m800, m1024, m1024rgb}, 0, {}, {1},
       1024, ""},
      {"auto: the current mode beats its equals", "auto", {m1024, m800, m1024rgb}, 2, {}, {}, 1024,
       ""},
      {"auto: unusable modes are passed over", "auto", {m800, m1280blt}, 0, {}, {}, 800, ""},
  };
  for (const choice_case& c : cases) {
    SCOPED_TRACE(c.name);
    make_firmware();
    gops.clear();
    graphics_request = {};
    parse_efifb_video_option(c.option);
    gop_device* dev = add_gop(1, c.modes, c.current);
    // A mode made unqueryable still counts towards the device's number of modes, so the numbers
    // after it do not shift.
    for (uint32_t n : c.query_fails) dev->query_fails.insert(n);
    bootabi::display_info_block b = run_step();
    // Several modes share the width 1024, so the SetMode record, not the width, shows which was
    // picked. An empty list means the device was left alone.
    EXPECT_EQ(dev->set_modes, c.set);
    EXPECT_EQ(b.fb_width, c.width);
    EXPECT_EQ(fw->console_utf8(), c.printed);
  }

  // A refused SetMode: the message, and the block describes what is current.
  make_firmware();
  gops.clear();
  // The request left by the last table case is not cleared, but this item replaces its kind and
  // number.
  parse_efifb_video_option("mode=1");
  gop_device* dev = add_gop(1, {m800, m1024}, 0);
  dev->set_mode_fails = true;
  EXPECT_EQ(run_step().fb_width, 800);
  EXPECT_EQ(fw->console_utf8(), "EFI stub: ERROR: Failed to set requested mode\r\n");

  // "quiet" keeps the level-3 messages.
  make_firmware();
  gops.clear();
  stub_log_level = 4;
  // The device has only mode 0, so 9 is out of range and is certain to produce an error message.
  parse_efifb_video_option("mode=9");
  add_gop(1, {m800}, 0);
  run_step();
  EXPECT_EQ(fw->console_utf8(), "EFI stub: ERROR: Requested mode is invalid\r\n");
}

TEST_F(graphics_test, sizes_are_the_ones_the_firmware_returned) {
  const auto m800 = gop_mode(800, 600, bgr);
  const auto m1024 = gop_mode(1024, 768, bgr);
  // The console device went away between the size query and the list: only
  // the handles the list holds are asked about.
  add_gop(1, {m800}, 0);
  add_gop(2, {m1024}, 0, true);
  fw->handles_gone = 1;
  EXPECT_EQ(run_step().fb_width, 800);
  // The list now holds one handle, but the buffer was sized for two. A walk by the first size
  // would go on to the unfilled slot and ask about something other than handle(1).
  for (const simfw::call_record& r : fw->log)
    if (r.called == service::HandleProtocol)
      EXPECT_EQ(r.args[0], reinterpret_cast<uint64_t>(handle(1)));

  // A mode record shorter than the fields read counts as a failed query.
  struct short_case {
    const char* option;
    std::string printed;
  } cases[] = {
      {"mode=1", "EFI stub: ERROR: Couldn't get mode information\r\n"},
      {"1024x768", "EFI stub: ERROR: Couldn't find requested mode\r\n"},
      {"auto", ""},
  };
  for (const short_case& c : cases) {
    SCOPED_TRACE(c.option);
    make_firmware();
    gops.clear();
    graphics_request = {};
    parse_efifb_video_option(c.option);
    gop_device* dev = add_gop(1, {m800, m1024}, 0);
    dev->query_short.insert(1);
    EXPECT_EQ(run_step().fb_width, 800);
    EXPECT_TRUE(dev->set_modes.empty());
    EXPECT_EQ(fw->console_utf8(), c.printed);
  }
}

TEST_F(graphics_test, mode_list_and_key_wait) {
  // Mode 3 has no line because its query fails, yet the range still reads 0-4. The star marks the
  // current mode and the dash the Blt-only one. A bit-mask mode is listed by its depth, here 24.
  const std::string listing =
      "Available graphics modes are 0-4\r\n"
      "  * = current mode\r\n  - = unusable mode\r\n"
      "Mode   0   : Resolution 800x600-bgr\r\n"
      "Mode   1 * : Resolution 1024x768-rgb\r\n"
      "Mode   2   : Resolution 1024x768-24\r\n"
      "Mode   4  -: Resolution 1280x1024-blt\r\n"
      "\r\nPress any key to continue (or wait 10 seconds)\r\n";
  struct list_case {
    const char* name;
    bool key, no_con_in;
    // service::Other stands for no injected failure.
    service failing;
    std::string tail;
    // True where the key wait could not be carried out and the step falls back to a plain Stall.
    bool stalled;
  } cases[] = {
      {"a key ends the wait", true, false, service::Other, "", false},
      {"the timer ends the wait", false, false, service::Other, "", false},
      {"no console input", false, true, service::Other,
       "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n", true},
      {"no timer", false, false, service::CreateEvent,
       "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n", true},
      {"timer not set", false, false, service::SetTimer,
       "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n", true},
      {"wait refused", false, false, service::WaitForEvent,
       "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n", true},
      {"key unreadable", true, false, service::ReadKeyStroke,
       "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n", true},
  };
  for (const list_case& c : cases) {
    SCOPED_TRACE(c.name);
    make_firmware();
    gops.clear();
    graphics_request = {};
    parse_efifb_video_option("list");
    gop_device* dev = add_gop(1,
                              {gop_mode(800, 600, bgr), gop_mode(1024, 768, rgb),
                               gop_mode(1024, 768, mask, 0xff0000, 0xff00, 0xff, 0),
                               gop_mode(1, 1, bgr), gop_mode(1280, 1024, blt)},
                              1);
    dev->query_fails.insert(3);
    if (c.key) fw->keys.push_back({0, 'y'});
    if (c.no_con_in) fw->system_table()->ConIn = nullptr;
    fw->changed();
    if (c.failing != service::Other) fw->fail_call(c.failing, 1, device_error);
    bootabi::display_info_block b = run_step();
    EXPECT_EQ(fw->console_utf8(), listing + c.tail);
    // Listing changes nothing: mode 1 was current and is still the one described.
    EXPECT_EQ(b.fb_width, 1024);
    EXPECT_TRUE(dev->set_modes.empty());
    // The timer event has to be closed on each way out, including those where a later call failed.
    EXPECT_EQ(fw->open_events, 0) << "timer left open";
    EXPECT_EQ(fw->calls(service::Stall), c.stalled ? 1u : 0u);
    for (const simfw::call_record& r : fw->log) {
      // Stall counts in microseconds, so this is the promised 10 seconds.
      if (r.called == service::Stall) EXPECT_EQ(r.args[0], 10000000u);
      // In the case where SetTimer is refused the call is logged with an error, so only accepted
      // calls are checked.
      if (r.called == service::SetTimer && r.result == EFI_SUCCESS) {
        EXPECT_EQ(r.args[0], TimerRelative);
        EXPECT_EQ(r.args[1], 100000000u);  // 10 s in 100 ns units
      }
    }
  }
}

TEST_F(graphics_test, key_wait_results) {
  efi_input_key key{};
  fw->keys.push_back({0x17, 0});
  EXPECT_EQ(wait_key_or_timeout(5, &key), EFI_SUCCESS);
  EXPECT_EQ(key.ScanCode, 0x17);
  // The wait is given in microseconds and the timer in 100 ns units, so 5 becomes 50.
  EXPECT_EQ(fw->timer_trigger, 50u);
  // The first wait took the only queued key, so this one runs into the timer.
  EXPECT_EQ(wait_key_or_timeout(5, &key), EFI_TIMEOUT);
  fw->system_table()->ConIn = nullptr;
  fw->changed();
  // Without a console input there is nothing to wait on, and the call reports that instead of a
  // timeout.
  EXPECT_EQ(wait_key_or_timeout(5, &key), EFI_UNSUPPORTED);
  EXPECT_EQ(fw->open_events, 0);
}

TEST_F(graphics_test, uga_fallback) {
  struct uga_spec {
    uint32_t w, h;
    bool pci, fails;
  };
  // A non-PCI device is only remembered, and the first PCI device whose mode can be read ends the
  // walk. In the 0 x 0 case the PCI device replaces the remembered 800x600 and stops the search,
  // so 1024x768 is not reached and nothing is filled in.
  struct uga_case {
    const char* name;
    std::vector<uga_spec> devices;
    uint16_t width, height;  // 0: block stays zero
  } cases[] = {
      {"a PCI device wins over an earlier other one", {{800, 600, false, false}, {1024, 768, true, false}},
       1024, 768},
      {"without PCI the first one", {{800, 600, false, false}, {640, 480, false, false}}, 800, 600},
      {"a failed mode is skipped", {{800, 600, true, true}, {640, 480, false, false}}, 640, 480},
      {"a PCI device at 0 x 0 ends the walk empty",
       {{800, 600, false, false}, {0, 0, true, false}, {1024, 768, true, false}}, 0, 0},
      {"no device", {}, 0, 0},
  };
  for (const uga_case& c : cases) {
    SCOPED_TRACE(c.name);
    make_firmware();
    ugas.clear();
    for (size_t i = 0; i < c.devices.size(); ++i)
      add_uga(static_cast<int>(i), c.devices[i].w, c.devices[i].h, c.devices[i].pci,
              c.devices[i].fails);
    bootabi::display_info_block b = run_step();
    if (c.width == 0) {
      EXPECT_TRUE(block_zero(b));
      continue;
    }
    // Starts from zero so that the memcmp also covers what UGA cannot supply: base, size and line
    // length must all be 0.
    bootabi::display_info_block want{};
    want.display_type = 0x70;
    want.fb_width = c.width;
    want.fb_height = c.height;
    // The layout is fixed for UGA: 32 bits, with blue at 0, green at 8, red at 16 and the reserved
    // byte at 24.
    want.fb_bits_per_pixel = 32;
    want.red_bits = want.green_bits = want.blue_bits = want.reserved_bits = 8;
    want.red_shift = 16;
    want.green_shift = 8;
    want.reserved_shift = 24;
    EXPECT_EQ(memcmp(&b, &want, sizeof b), 0);
  }
}
