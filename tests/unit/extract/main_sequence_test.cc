#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "boot/extract/main_sequence.h"
#include "tests/common/guarded_memory.h"
#include "tests/unit/extract/fake_machine.h"
#include "tests/unit/extract/payload_fixture.h"

using bootabi::boot_param_page;

namespace {

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool kept(size_t offset) {
  for (const keep_range& r : keep_ranges_table)
    if (offset >= r.offset && offset < r.offset + r.length) return true;
  return false;
}

TEST(Sanitise, OnlyTheKeptRangesSurvive) {
  static boot_param_page page;
  memset(&page, 0xA5, sizeof page);
  boot_page_sanitise(&page);
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&page);
  for (size_t i = 0; i < sizeof page; ++i) ASSERT_EQ(b[i], kept(i) ? 0xA5 : 0) << std::hex << i;
  // Fields no kept range covers read 0 afterwards.
  EXPECT_EQ(page.acpi_root_address, 0u);
  EXPECT_EQ(page.initrd_base_high | page.initrd_size_high | page.cmdline_address_high, 0u);
  EXPECT_EQ(page.display_edid[0] | page.display_edid[127], 0);
  EXPECT_EQ(page.keyboard_shift_state, 0);
  EXPECT_EQ(page.stale_page_marker, 0);
  EXPECT_EQ(page.confidential_blob_address, 0xA5A5A5A5u);
}

struct MainSequence : ::testing::Test {
  boot_param_page page;
  std::string cmdline;
  void SetUp() override { machine_reset(&page); }
  std::string serial() { return machine().uarts[0x3F8].sent; }
  // Runs the sequence; on the host it always stops at a fatal check (the
  // host's addresses lie above 2^46, or the output is misaligned).
  void run(uint64_t output) {
    page_set_cmdline(&page, cmdline.c_str());
    ASSERT_TRUE(halts([&] { decompressor_main(&page, output); }));
  }
};

TEST_F(MainSequence, MemEncryptRequestIsTheLaterWord) {
  struct { const char* line; bool set; } cases[] = {
      {"mem_encrypt=off mem_encrypt=on", true},
      {"mem_encrypt=on mem_encrypt=off", false},
      {"mem_encrypt=on", true},
      {"quiet", false},
      {"xmem_encrypt=on", false},
  };
  for (auto& c : cases) {
    SetUp();
    cmdline = c.line;
    run(0x1000000);
    EXPECT_EQ((page.header_copy.capability_bits & 0x80) != 0, c.set) << c.line;
  }
  SetUp();  // no command line at all: -1 against -1
  ASSERT_TRUE(halts([&] { decompressor_main(&page, 0x1000000); }));
  EXPECT_EQ(page.header_copy.capability_bits & 0x80, 0);
}

TEST_F(MainSequence, ClearsTheRandomisedFlagAndSanitisesAStalePage) {
  page.header_copy.load_flag_bits = 0x83;
  page.stale_page_marker = 1;
  page.acpi_root_address = 0x1234;
  page.keyboard_shift_state = 7;
  // Sanitising clears the address's high half: keep the line below 4 GiB.
  static const char line[] = "nokaslr earlyprintk=serial,ttyS0,115200";
  guarded_memory low(sizeof line, {.below_4g = true});
  memcpy(low.data(), line, sizeof line);
  page_set_cmdline(&page, low.chars());
  ASSERT_TRUE(halts([&] { decompressor_main(&page, 0x1000000); }));
  EXPECT_EQ(serial_port_base, 0x3F8u);
  EXPECT_EQ(page.header_copy.load_flag_bits, 0x81);
  EXPECT_EQ(page.stale_page_marker, 0);
  EXPECT_EQ(page.keyboard_shift_state, 0);
  EXPECT_EQ(active_boot_param_page, &page);
}

TEST_F(MainSequence, ChecksHaltInOrderBeforeAnythingIsWritten) {
  cmdline = "nokaslr earlyprintk=serial,ttyS0,115200";
  run(0x1100000);
  EXPECT_TRUE(ends_with(serial(),
            "\r\n\r\nDestination physical address inappropriately aligned\r\n\r\n -- System halted"))
      << serial();
  // The console came up from the command line before the checks.
  EXPECT_EQ(serial_port_base, 0x3F8u);

  SetUp();
  run(0x1000000);  // aligned: the next check is the address limit of the image itself
  EXPECT_TRUE(ends_with(serial(), "\r\n\r\nDestination address too large\r\n\r\n -- System halted"))
      << serial();
}

}  // namespace
