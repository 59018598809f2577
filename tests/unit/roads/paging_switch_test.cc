// The paging-level switch: the depth decision, where the 8 KiB are
// borrowed, and the switch itself with the trampoline simulated.
#include "roads_fixture.h"

namespace roads {
namespace {

// CR4 bit 12 is set while the processor runs with five-level paging.
constexpr uint64_t la57 = 1u << 12;

// Adds the inputs that the depth decision and the borrow search read: CPUID answers, BIOS words
// and the memory map. Table-driven tests call SetUp() again for every row, so no row sees what the
// one before it left in the page or in low memory.
class PagingSwitchTest : public RoadsTest {
 protected:
  // Five-level support is bit 16 of ECX in leaf 7, while EAX of leaf 0 gives the highest leaf. A
  // max_leaf of 6 therefore puts the bit out of bounds even when it is set.
  void cpu_with_la57(bool yes, uint32_t max_leaf = 7) {
    cpuid_set(0, 0, {max_leaf, 0, 0, 0});
    cpuid_set(7, 0, {0, 0, yes ? 1u << 16 : 0u, 0});
  }
  // The BIOS data area holds the base memory size in KiB at 0x413 and the EBDA segment at 0x40e. A
  // segment counts 16-byte units, so 0x9fc0 stands for address 0x9fc00, and 639 KiB is the same
  // address.
  void bios_words(uint16_t base_kib, uint16_t ebda_segment) {
    std::memcpy(low_at(0x413), &base_kib, 2);
    std::memcpy(low_at(0x40e), &ebda_segment, 2);
  }
  // Type 1 is usable memory. The entry count is separate and has to be set by the test.
  void range(unsigned i, uint64_t base, uint64_t length, uint32_t type = 1) {
    page->memory_ranges[i] = {base, length, type};
  }
};

// Five levels need a command line, no bare no5lvl on it, leaf 7 within the maximum and the CPU
// bit; each row that wants false breaks exactly one of these.
TEST_F(PagingSwitchTest, DepthWish) {
  struct {
    const char* cmdline;  // null: no command line
    uint32_t max_leaf;
    bool la57_cpu;
    bool want;
  } cases[] = {
      {"quiet", 7, true, true},       {"quiet no5lvl", 7, true, false},
      {nullptr, 7, true, false},      {"quiet", 6, true, false},
      {"quiet", 7, false, false},     {"no5lvl=1", 7, true, true},  // a value is no flag
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmdline ? c.cmdline : "(none)");
    SetUp();
    // A null row skips this, so the address fields stay zero from SetUp().
    if (c.cmdline) set_cmdline(c.cmdline);
    cpu_with_la57(c.la57_cpu, c.max_leaf);
    EXPECT_EQ(five_level_wanted(), c.want);
  }
}

// The lower plausible value of base memory and EBDA wins, capped at 0x9f000: 600 KiB is 0x96000,
// but EBDA 0x9000 pulls the limit down to 0x90000. With an EL64 or EL32 tag the ceiling stands
// although segment 0x3000 means 0x30000, so the BIOS words have no say there.
TEST_F(PagingSwitchTest, BorrowLimit) {
  struct {
    const char* tag;
    uint16_t base_kib, ebda;
    uint64_t want;
  } cases[] = {
      {"", 639, 0x9fc0, 0x9f000},   // 0x9fc00 is above the ceiling
      {"", 600, 0x9000, 0x90000},   // EBDA below the base memory
      {"", 600, 0x1000, 0x96000},   // EBDA segment too low: base memory
      {"", 100, 0, 0x9f000},        // base memory below 128 KiB: ceiling
      {"", 620, 0x9b01, 0x9b000},   // rounded down to 4 KiB
      {"EL64", 100, 0x3000, 0x9f000},
      {"EL32", 100, 0x3000, 0x9f000},
  };
  for (const auto& c : cases) {
    SetUp();
    std::memcpy(page->firmware_info.firmware_kind_tag, c.tag, std::strlen(c.tag));
    bios_words(c.base_kib, c.ebda);
    EXPECT_EQ(trampoline_borrow_limit(page), c.want) << c.tag << " " << c.base_kib;
  }
}

// The result is the end of the chosen range, cut to the limit, less 8 KiB: 0x9fc00 is cut to
// 0x9f000 and gives 0x9d000. When no range fits, the limit itself serves as the end, hence the
// same 0x9d000 in those rows.
TEST_F(PagingSwitchTest, BorrowPlace) {
  struct {
    const char* name;
    std::vector<bootabi::memory_range_entry> ranges;
    unsigned count;  // as the loader wrote it
    uint64_t want;
  } cases[] = {
      {"top of the last usable range below the limit",
       {{0, 0x9fc00, 1}, {0x100000, 0x1000000, 1}}, 2, 0x9d000},
      {"a too-small range is skipped", {{0, 0x80000, 1}, {0x90000, 0x1000, 1}}, 2, 0x7e000},
      {"reserved ranges do not count", {{0, 0x80000, 1}, {0x80000, 0x1f000, 2}}, 2, 0x7e000},
      {"no range", {}, 0, 0x9d000},
      {"range too small at address 0 does not wrap", {{0, 0x1000, 1}}, 1, 0x9d000},
      {"count above 128 reads 128 entries", {{0, 0x40000, 1}}, 200, 0x3e000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    for (size_t i = 0; i < c.ranges.size(); ++i) page->memory_ranges[i] = c.ranges[i];
    page->memory_range_count = static_cast<uint8_t>(c.count);
    if (c.count > 128) {
      // Entry 128 onwards would lie beyond the page's array; put bait in
      // the bytes that follow it.
      std::memset(page->unused_cd0, 0xff, sizeof page->unused_cd0);
    }
    EXPECT_EQ(trampoline_borrow_place(page, 0x9f000), c.want);
  }
}

class SwitchRunTest : public PagingSwitchTest {
 protected:
  // Holds the live tables that CR3 points to; table_page is the separate page handed to the switch
  // for the table that stays in use afterwards.
  guarded_memory tables{3 * 0x1000};
  guarded_memory table_page{0x1000};
  // Static because the trampoline hook captures nothing and can reach only static storage.
  static inline std::vector<uint8_t> seen;  // the borrowed 8 KiB while the copy runs
  static inline uint8_t* low_base;
  // The base SetUp() zeroes low memory and the page, so the BIOS words, the range and the pattern
  // must be written after it. These values make the switch borrow 0x9d000 to 0x9efff.
  void SetUp() override {
    PagingSwitchTest::SetUp();
    std::memset(tables.data(), 0, tables.size());
    bios_words(639, 0x9fc0);
    range(0, 0, 0x9fc00);
    page->memory_range_count = 1;
    // A pattern in the memory the switch borrows must come back.
    for (uint64_t i = 0; i < 0x2000; ++i) *low_at(0x9d000 + i) = static_cast<uint8_t>(i * 7 + 3);
    low_base = low.data();
    seen.clear();
    // Takes its snapshot during the simulated jump, the only moment when the borrowed memory holds
    // the table (first 4 KiB) and the code (second 4 KiB).
    arch::host().on_trampoline = [](uint64_t, uint64_t table) {
      seen.assign(low_base + table, low_base + table + 0x2000);
    };
  }
};

TEST_F(SwitchRunTest, FourToFiveTakesTheAddressBitsOfCr3Only) {
  set_cmdline("quiet");
  cpu_with_la57(true);
  arch::host().cr4 = 0x20;
  arch::host().cr3 = tables.address() | 0x18 | (1ull << 63);  // PCD/PWT and a stray top bit
  paging_levels_switch(page, table_page.address());

  EXPECT_EQ(five_level_enabled, 1);
  EXPECT_EQ(top_level_shift, 48u);
  EXPECT_EQ(level4_table_entries, 512u);
  EXPECT_EQ(trampoline_low_address, 0x9d000u);
  ASSERT_EQ(arch::host().trampoline_calls, 1u);
  EXPECT_EQ(arch::host().trampoline_code, 0x9e000u);
  EXPECT_EQ(arch::host().trampoline_table, 0x9d000u);
  ASSERT_EQ(seen.size(), 0x2000u);
  uint64_t entry0;
  std::memcpy(&entry0, seen.data(), 8);
  // Entry 0 of the new top table points at the old one, so low addresses translate as before. The
  // flags 0x67 are present, writable, user, accessed and dirty; 0x18 and bit 63 from CR3 must be
  // gone.
  EXPECT_EQ(entry0, tables.address() | 0x67);
  for (size_t i = 8; i < 0x1000; ++i) ASSERT_EQ(seen[i], 0) << i;
  // The copy's far-jump target: return point 0x1d plus the copy's address.
  uint32_t target;
  std::memcpy(&target, seen.data() + 0x1000 + levels_switch_trampoline_fixup, 4);
  EXPECT_EQ(target, 0x9e000u + 0x1d);
  EXPECT_EQ(std::memcmp(seen.data() + 0x1000, levels_switch_trampoline, 0x60), 0);

  // CR3 must end on the caller's page, since the borrowed table is overwritten when the old bytes
  // return.
  EXPECT_EQ(arch::host().cr3, table_page.address());
  EXPECT_EQ(arch::host().cr4 & la57, la57);
  uint64_t new_entry0;
  std::memcpy(&new_entry0, table_page.data(), 8);
  EXPECT_EQ(new_entry0, tables.address() | 0x67);
  for (uint64_t i = 0; i < 0x2000; ++i)
    ASSERT_EQ(*low_at(0x9d000 + i), static_cast<uint8_t>(i * 7 + 3)) << i;
}

TEST_F(SwitchRunTest, FiveToFourCopiesTheTableUnderEntryZeroByItsAddress) {
  set_cmdline("no5lvl");
  cpu_with_la57(true);
  arch::host().cr4 = 0x20 | la57;
  uint64_t* top = reinterpret_cast<uint64_t*>(tables.data());
  uint64_t* level4 = reinterpret_cast<uint64_t*>(tables.data() + 0x1000);
  // NX and the encryption bit in the top entry must not reach the address.
  encryption_mask = 1ull << 47;
  top[0] = (tables.address() + 0x1000) | 0x67 | (1ull << 63) | encryption_mask;
  // A different address in each entry lets the page compare catch a shifted or partial copy.
  for (int i = 0; i < 512; ++i) level4[i] = 0x1000000ull * i | 0x63;
  arch::host().cr3 = tables.address();
  paging_levels_switch(page, table_page.address());

  EXPECT_EQ(five_level_enabled, 0);
  EXPECT_EQ(top_level_shift, 39u);
  ASSERT_EQ(seen.size(), 0x2000u);
  // Going down a level needs no new table: the level 4 table under entry 0 already maps the low
  // addresses and becomes the top.
  EXPECT_EQ(std::memcmp(seen.data(), level4, 0x1000), 0);
  EXPECT_EQ(std::memcmp(table_page.data(), level4, 0x1000), 0);
  EXPECT_EQ(arch::host().cr3, table_page.address());
  EXPECT_EQ(arch::host().cr4 & la57, 0u);
  for (uint64_t i = 0; i < 0x2000; ++i)
    ASSERT_EQ(*low_at(0x9d000 + i), static_cast<uint8_t>(i * 7 + 3)) << i;
}

// When CR4 already matches the wish, the trampoline is not run and CR3 stays as it is, yet
// five_level_enabled is still set to the depth in force.
TEST_F(SwitchRunTest, WishMetBorrowsNothing) {
  struct {
    const char* cmdline;
    bool cpu, la57_on;
    uint8_t want_five;
  } cases[] = {{"quiet", true, true, 1}, {"quiet", false, false, 0}, {nullptr, true, false, 0}};
  for (const auto& c : cases) {
    SetUp();
    if (c.cmdline) set_cmdline(c.cmdline);
    cpu_with_la57(c.cpu);
    arch::host().cr4 = c.la57_on ? la57 : 0;
    arch::host().cr3 = 0x123000;
    paging_levels_switch(page, table_page.address());
    EXPECT_EQ(arch::host().trampoline_calls, 0u);
    EXPECT_EQ(arch::host().cr3, 0x123000u);
    EXPECT_EQ(five_level_enabled, c.want_five);
    EXPECT_EQ(active_boot_param_page, page);
  }
}

}  // namespace
}  // namespace roads
