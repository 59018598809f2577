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

// What a stale page keeps, written out independently of the image's table.
struct kept_field {
  uint32_t offset, length;
};
constexpr kept_field kept_fields[] = {
    {0x000, 0x40},   // display_info
    {0x040, 0x14},   // loader-defined areas
    {0x058, 0x8},
    {0x060, 0x10},   // cpu_speed_bios_info
    {0x080, 0x10},   // loader-defined areas
    {0x090, 0x10},
    {0x0a0, 0x10},
    {0x0b0, 0x10},
    {0x13c, 0x4},    // confidential_blob_address
    {0x1c0, 0x20},   // firmware_info
    {0x1e0, 0x4},    // extended_memory_kib
    {0x1e4, 0x4},    // entry_stack_word
    {0x1e8, 0x1},    // memory_range_count
    {0x1e9, 0x1},    // disk_record_count
    {0x1ea, 0x1},    // disk_signature_count
    {0x1ec, 0x1},    // secure_boot_state
    {0x1f1, 0x7b},   // header_copy
    {0x290, 0x40},   // disk_signatures
    {0x2d0, 0xa00},  // memory_ranges
    {0xd00, 0x1ec},  // disk_records
};
static_assert(sizeof kept_fields / sizeof kept_fields[0] == 20);

bool kept(size_t offset) {
  for (const kept_field& r : kept_fields)
    if (offset >= r.offset && offset < r.offset + r.length) return true;
  return false;
}

TEST(Sanitise, OnlyTheKeptRangesSurvive) {
  static boot_param_page page;
  uint8_t* b = reinterpret_cast<uint8_t*>(&page);
  // Never 0, and different at neighbouring offsets: a byte kept from the
  // wrong place shows as well as one dropped.
  auto pattern = [](size_t i) { return static_cast<uint8_t>(i % 251 + 1); };
  for (size_t i = 0; i < sizeof page; ++i) b[i] = pattern(i);
  boot_page_sanitise(&page);
  for (size_t i = 0; i < sizeof page; ++i) ASSERT_EQ(b[i], kept(i) ? pattern(i) : 0) << std::hex << i;
  // Fields no kept range covers read 0 afterwards.
  EXPECT_EQ(page.acpi_root_address, 0u);
  EXPECT_EQ(page.initrd_base_high | page.initrd_size_high | page.cmdline_address_high, 0u);
  EXPECT_EQ(page.display_edid[0] | page.display_edid[127], 0);
  EXPECT_EQ(page.keyboard_shift_state, 0);
  EXPECT_EQ(page.stale_page_marker, 0);
  EXPECT_NE(page.confidential_blob_address, 0u);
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
