/*
 * Selects text and graphics modes on simulated display adapters and checks the resulting
 * registers, screen contents and display information. Each test installs a VGA BIOS, and a VESA
 * BIOS where needed, before calling run, which puts the request in the page's header and starts
 * the video setup. That code scans the drivers, sets the mode or opens the menu, and writes its
 * results back to the page. The menu tests script the keyboard and the clock first, since the menu
 * polls both. Tables call SetUp per row because the adapter, the driver lists and the page are
 * global.
 */
#include "setup_fixture.h"

namespace {

class VideoTest : public SetupTest {
 public:
  void SetUp() override {
    SetupTest::SetUp();
    // Screen saving and mode lists take their memory below this limit, so it is set high enough
    // for both.
    rm_state().setup_heap_end = 0xF000;
    video_drivers_install();
  }
  // Counts the requests made for a mode, whether or not the BIOS accepted them.
  unsigned mode_sets(uint8_t mode) {
    unsigned n = 0;
    for (const auto& c : m().calls_to_ah(0x10, 0x00))
      if ((c.in.eax & 0xFF) == mode) ++n;
    return n;
  }
  void run(uint16_t request) {
    rm_header().display_mode_request = request;
    video_setup_run();
  }
  const bootabi::display_info_block& d() { return page().display_info; }
  uint16_t cell(unsigned row, unsigned col, unsigned cols = 80) {
    // A text cell is two bytes, character first and attribute second. Row 24, column 79 of 80 is
    // at (24 * 80 + 79) * 2 = 0xF9E past 0xB8000.
    uint32_t at = 0xB8000 + (row * cols + col) * 2;
    return static_cast<uint16_t>(m().memory[at] | m().memory[at + 1] << 8);
  }
};

TEST_F(VideoTest, NormalAndKeep) {
  struct {
    uint16_t request;
    // Adapter 0 is monochrome, 1 is the EGA case with 43 small-font rows and 2 is the VGA case
    // with 50.
    int adapter;
    uint8_t initial;
    uint8_t expected_set;  // 0: no mode set at all
    uint16_t stored;
  } cases[] = {
      {0xFFFF, 2, 3, 3, 0xFFFF},
      {0xFFFF, 0, 7, 7, 0xFFFF},  // monochrome adapter keeps mode 7
      {0x0F04, 2, 3, 0, 0x0F04},
      {0x0F00, 2, 3, 3, 0x0F00},
  };
  for (const auto& c : cases) {
    SetUp();
    fakepc::install_vga_bios(c.adapter, c.initial);
    run(c.request);
    EXPECT_EQ(rm_header().display_mode_request, c.stored);
    if (c.expected_set) {
      EXPECT_EQ(mode_sets(c.expected_set), 1u) << std::hex << c.request;
      EXPECT_EQ(d().text_columns, 80);
      EXPECT_EQ(d().text_rows, 25);
    } else {
      EXPECT_TRUE(m().calls_to_ah(0x10, 0x00).empty());
    }
    EXPECT_EQ(d().video_mode, c.initial);
  }
}

TEST_F(VideoTest, VgaAndEgaLists) {
  struct {
    int adapter;
    // A request can be a mode id such as 0x0F01, a special value such as 0xFFFE, a size with rows
    // above columns (0x1950 is 25 by 80), or a position in the list.
    uint16_t request;
    uint8_t rows;
    bool font8;
  } cases[] = {
      {2, 0x0F01, 50, true},
      {2, 0xFFFE, 50, true},
      {1, 0x0F01, 43, true},
      {2, 0x1950, 25, false},  // first listed 80x25
      {2, 0x0003, 28, false},  // fourth listed: 80x28
      {2, 0x0F03, 28, false},
  };
  for (const auto& c : cases) {
    SetUp();
    fakepc::install_vga_bios(c.adapter, 3);
    run(c.request);
    EXPECT_EQ(d().text_rows, c.rows) << std::hex << c.request;
    // This BIOS call loads the 8-line font. It yields 400 / 8 = 50 rows on VGA and 350 / 8 = 43 on
    // EGA.
    EXPECT_EQ(m().calls_to(0x10, 0x1112).size(), c.font8 ? 1u : 0u) << std::hex << c.request;
  }
  EXPECT_EQ(d().display_type, bootabi::display_type_vga_text);
}

TEST_F(VideoTest, RecalculatedDisplayEnd) {
  fakepc::install_vga_bios(2, 3);
  // Bit 7 of this register write-protects the first CRTC registers, so it must be cleared before
  // register 0x07 can change.
  m().vga.crtc[0x11] = 0x8E;
  m().vga.crtc[0x07] = 0xFF;
  // Bit 15 added to mode 0x0F01 asks for the display end to be recalculated.
  run(0x8F01);
  // 50 rows of 8 lines: 399 = 0x18F.
  EXPECT_EQ(m().vga.crtc[0x11], 0x0E);
  EXPECT_EQ(m().vga.crtc[0x12], 0x8F);
  // Bit 8 of 0x18F goes to bit 1 here and bit 9, which is 0, to bit 6. The mask 0xBD clears just
  // those two, so the other bits must survive.
  EXPECT_EQ(m().vga.crtc[0x07], (0xFF & 0xBD) | 0x02);
  EXPECT_EQ(rm_header().display_mode_request, 0x8F01);
}

TEST_F(VideoTest, Program480Lines) {
  fakepc::install_vga_bios(2, 3);
  run(0x0F05);
  EXPECT_EQ(m().vga.crtc[0x06], 0x0B);
  EXPECT_EQ(m().vga.crtc[0x10], 0xEA);
  // The register holds the last line, 479 = 0x1DF. The low byte goes here and bit 8 is bit 1 of
  // register 0x07.
  EXPECT_EQ(m().vga.crtc[0x12], 0xDF);  // display end 480
  EXPECT_EQ(m().vga.crtc[0x07], 0x3E);
  // Bits 0, 2 and 3 of the old value are kept and the rest replaced: 0x05 | 0xE2 = 0xE7.
  EXPECT_EQ(m().vga.misc, (0x67 & 0x0D) | 0xE2);
  EXPECT_EQ(d().text_rows, 30);
}

TEST_F(VideoTest, ScreenComesBackAfterSwitch) {
  fakepc::install_vga_bios(2, 3);
  for (unsigned i = 0; i < 80 * 25; ++i) {
    // The letters repeat every 26 cells while a row has 80, so each row starts two letters later
    // and a shifted restore would show.
    m().memory[0xB8000 + 2 * i] = static_cast<uint8_t>('A' + i % 26);
    m().memory[0xB8000 + 2 * i + 1] = 0x1F;
  }
  m().memory[0x450] = 5;   // cursor column
  m().memory[0x451] = 24;  // cursor row
  // The mode set clears the screen, as a real BIOS does.
  auto set_mode = m().handlers[(uint64_t(0x10) << 32) | 0x00];
  m().on_ah(0x10, 0x00, [set_mode](bios_call_registers& r) {
    for (unsigned i = 0; i < 80 * 50 * 2; ++i) fakepc::pc().memory[0xB8000 + i] = 0;
    set_mode(r);
  });
  run(0x0F01);
  ASSERT_EQ(d().text_rows, 50);
  EXPECT_EQ(cell(0, 0), 0x1F00 | 'A');
  EXPECT_EQ(cell(24, 79), 0x1F00 | ('A' + (24 * 80 + 79) % 26));
  // The old 25 rows fill only the top half; the rest must be spaces with attribute 7, not the
  // zeros left by the mode set.
  EXPECT_EQ(cell(25, 0), 0x0720);
  EXPECT_EQ(cell(49, 79), 0x0720);
  EXPECT_EQ(d().cursor_column, 5);
  EXPECT_EQ(d().cursor_row, 24);
}

TEST_F(VideoTest, NoHeapNoSave) {
  fakepc::install_vga_bios(2, 3);
  // Saving an 80x25 screen takes 80 * 25 * 2 = 4000 bytes, far more than the 100 left. The save is
  // then skipped, offset 0 records that, and the mode is still set.
  rm_state().setup_heap_end = fakepc::end_of_image() + 100;
  run(0x0F01);
  EXPECT_EQ(rm_state().saved_screen.text_offset, 0);
  EXPECT_EQ(d().text_rows, 50);
}

// Offers three modes the driver should list and two it should not. Tests adjust the returned copy
// before installing it.
fakepc::vesa_bios sample_vesa() {
  fakepc::vesa_bios v;
  v.modes = {
      {0x101, 0x9B, 640, 480, 8, 4},    // packed-pixel LFB
      {0x118, 0x9B, 1024, 768, 32, 6},  // direct colour LFB
      {0x108, 0x07, 80, 60, 0, 0},      // text
      {0x102, 0x1B, 800, 600, 4, 3},    // planar: not taken
      {0x250, 0x9B, 640, 480, 8, 4},    // above 0x1FF: skipped
  };
  return v;
}

TEST_F(VideoTest, VesaScanAndGraphicsMode) {
  fakepc::install_vga_bios(2, 3);
  fakepc::install_vesa_bios(sample_vesa());
  // VESA modes are numbered from 0x200 in the setup, so 0x318 is VESA mode 0x118.
  run(0x318);
  const video_driver_record& vesa = rm_state().drivers[1];
  ASSERT_EQ(vesa.mode_count, 3);
  EXPECT_EQ(vesa.mode_list[0].mode_id, 0x301);
  EXPECT_EQ(vesa.mode_list[2].mode_id, 0x308);
  EXPECT_EQ(vesa.mode_list[2].width, 80);
  // Bit 14 is added to the VESA number to ask for the linear frame buffer.
  EXPECT_EQ(fakepc::installed_vesa().current, 0x4118);
  EXPECT_EQ(d().display_type, 0x23);
  EXPECT_EQ(d().fb_width, 1024);
  EXPECT_EQ(d().fb_height, 768);
  EXPECT_EQ(d().fb_bits_per_pixel, 32);
  // 1024 pixels of 4 bytes each.
  EXPECT_EQ(d().fb_line_length, 4096);
  EXPECT_EQ(d().fb_base_low, 0xFD000000u);
  EXPECT_EQ(d().fb_size, 256u);
  EXPECT_EQ(d().red_bits, 8);
  EXPECT_EQ(d().red_shift, 16);
  EXPECT_EQ(d().reserved_shift, 24);
  EXPECT_EQ(d().vbe_pm_segment, 0xC000);
  EXPECT_EQ(d().vbe_pm_offset, 0x1234);
  EXPECT_EQ(page().display_edid[5], 5);  // block 0 read
  EXPECT_EQ(rm_header().display_mode_request, 0x318);
}

TEST_F(VideoTest, VesaPaletteWidth) {
  for (bool switchable : {false, true}) {
    SetUp();
    fakepc::install_vga_bios(2, 3);
    auto v = sample_vesa();
    // The capability bit announces the wider palette and the next field lets the switch succeed;
    // here both always agree.
    v.capabilities = switchable ? 1 : 0;
    v.palette_switchable = switchable;
    fakepc::install_vesa_bios(v);
    run(0x301);
    // In a palette mode the colour widths give the DAC precision, 6 bits unless it could be
    // switched to 8, and the shifts stay 0.
    uint8_t w = switchable ? 8 : 6;
    EXPECT_EQ(d().red_bits, w);
    EXPECT_EQ(d().blue_bits, w);
    EXPECT_EQ(d().reserved_bits, w);
    EXPECT_EQ(d().green_shift, 0);
    EXPECT_EQ(d().reserved_shift, 0);
  }
}

TEST_F(VideoTest, EdidDefaultsAndFailures) {
  fakepc::install_vga_bios(2, 3);
  run(0xFFFF);  // no VESA BIOS
  // The EDID area is filled with 0x13 beforehand, so a reader can recognise that no block was
  // obtained.
  for (uint8_t b : page().display_edid) ASSERT_EQ(b, 0x13);
  EXPECT_TRUE(m().calls_to(0x10, 0x4F15).empty());

  SetUp();
  fakepc::install_vga_bios(2, 3);
  auto v = sample_vesa();
  v.edid = false;
  fakepc::install_vesa_bios(v);
  run(0xFFFF);
  for (uint8_t b : page().display_edid) ASSERT_EQ(b, 0x13);
  EXPECT_EQ(m().calls_to(0x10, 0x4F15).size(), 1u);  // capabilities only
}

// An entry with width or height 0 is neither numbered nor selectable by size.
TEST_F(VideoTest, UnlistedEntriesTakeNoNumber) {
  fakepc::install_vga_bios(2, 3);
  auto v = sample_vesa();
  v.modes = {{0x108, 0x07, 0, 0, 0, 0}, {0x109, 0x07, 132, 25, 0, 0}};
  fakepc::install_vesa_bios(v);
  run(0x0007);  // 7 VGA modes are 0-6: number 7 is the 132x25 entry
  EXPECT_EQ(fakepc::installed_vesa().current, 0x109);
  SetUp();
  fakepc::install_vga_bios(2, 3);
  fakepc::install_vesa_bios(v);
  // 0x308 is the id of the entry with size 0. Being unlisted hides it from positions and sizes,
  // not from a request by id.
  run(0x0000 + 0x308);  // by number the unlisted mode is still reachable
  EXPECT_EQ(fakepc::installed_vesa().current, 0x108);
}

TEST_F(VideoTest, UndefinedRequestGoesToTheMenu) {
  fakepc::install_vga_bios(2, 3);
  fakepc::clock_script(1);
  fakepc::keyboard_script(" ");
  // The id is 0x100 plus the BIOS mode number, here 0x23. SPACE at the prompt then continues with
  // the current mode.
  run(0x0123);  // a BIOS mode number the BIOS refuses
  EXPECT_NE(m().teletype.find("Undefined video mode number: 123\r\n"
                              "Press <ENTER> to see video modes available, <SPACE> to continue, or "
                              "wait 30 sec\r\n"),
            std::string::npos)
      << m().teletype;
  EXPECT_EQ(rm_header().display_mode_request, 0x0F04);
}

TEST_F(VideoTest, MenuTimesOutAfterThirtySeconds) {
  fakepc::install_vga_bios(2, 3);
  fakepc::clock_script(3);
  run(0xFFFD);
  EXPECT_EQ(rm_header().display_mode_request, 0x0F04);
  // The clock script takes three reads per simulated second, so a 30-second wait makes 90.
  EXPECT_EQ(m().calls_to_ah(0x1A, 0x02).size(), 90u);
}

TEST_F(VideoTest, MenuListAndInput) {
  fakepc::install_vga_bios(2, 3);
  fakepc::clock_script(1000);
  // A key other than ENTER/SPACE rings the bell; then ENTER, then "x1" with a
  // backspace and "3" selects the fourth VGA entry by its key.
  fakepc::keyboard_script("q\r" "x1\b\b3\r");
  run(0xFFFD);
  const std::string& t = m().teletype;
  EXPECT_NE(t.find("\a"), std::string::npos);
  EXPECT_NE(t.find("Mode: Resolution:  Type: \r\n"
                   "0 F00   80x25      VGA   \r\n"
                   "1 F01   80x50      VGA   \r\n"),
            std::string::npos)
      << t;
  // Each backspace is echoed as back, space, back, which wipes the character on screen as well as
  // in the input.
  EXPECT_NE(t.find("Enter a video mode or \"scan\" to scan for additional modes: x1\b \b\b \b3\r\n"),
            std::string::npos)
      << t;
  // The request is stored as typed, a list position, and not converted to a mode id.
  EXPECT_EQ(rm_header().display_mode_request, 3);
  EXPECT_EQ(d().text_rows, 28);
}

TEST_F(VideoTest, MenuThreeColumnsAndBlankKeys) {
  fakepc::install_vga_bios(2, 3);
  auto v = sample_vesa();
  v.modes.clear();
  // 33 modes after the 7 VGA ones make 40 entries. Keys run 0-9 and a-z, so the last is index 35:
  // i = 28, id 0x32C, width 668.
  for (uint16_t i = 0; i < 33; ++i) v.modes.push_back({uint16_t(0x110 + i), 0x9B, uint16_t(640 + i), 480, 16, 6});
  fakepc::install_vesa_bios(v);
  fakepc::clock_script(1000);
  fakepc::keyboard_script("\r" "\r");
  run(0xFFFD);
  const std::string& t = m().teletype;
  EXPECT_NE(t.find("Mode: Resolution:  Type: Mode: Resolution:  Type: Mode: Resolution:  Type: \r\n"),
            std::string::npos);
  // 40 entries: the 37th (index 36) has a blank key.
  EXPECT_NE(t.find("z 32C  668x480x16  VESA  "), std::string::npos) << t;
  EXPECT_NE(t.find("  32D  669x480x16  VESA  "), std::string::npos) << t;
  EXPECT_EQ(rm_header().display_mode_request, 0x0F04);  // empty input keeps the mode
}

TEST_F(VideoTest, ScanProbesBiosModesOnce) {
  fakepc::install_vga_bios(2, 3);
  fakepc::clock_script(1000);
  fakepc::keyboard_script("\r" "scan\r" "scan\r" "\r");
  run(0xFFFD);
  unsigned probes = 0;
  for (const auto& c : m().calls_to_ah(0x10, 0x00))
    if ((c.in.eax & 0xFF) == 0x14) ++probes;
  // A second scan command must not repeat the probe, since each probe really sets a mode.
  EXPECT_EQ(probes, 1u);
  EXPECT_TRUE(rm_state().driver_scan_done[1]);
  EXPECT_EQ(d().video_mode, 3);  // the recorded mode came back
}

}  // namespace
