// Load-address randomisation on synthetic memory maps, with the random
// values injected through RDRAND.
#include "roads_fixture.h"

#include <set>

namespace roads {
namespace {

// Drives the load-address chooser on made-up memory maps and checks which areas it records, which
// slot it draws and what it prints. A typical case fills the boot parameters page and command
// line, works out RDRAND values that lead to known slots, calls load_address_randomize and
// compares both addresses with hand-computed ones. Other cases call the option scan, the huge-page
// carving or the area collector directly, and those first put the shared globals back with
// options_reset. The page must be final before the random values are computed, because its bytes
// are part of the hash that the draw starts from.
constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30;
// The image needs 48 MiB, and slots start 2 MiB apart, so an area of S MiB holds (S - 48) / 2 + 1
// slots; exactly 48 MiB gives one and anything less gives none.
constexpr uint64_t needed = 0x3000000;
// The extraction area ends at 0x1000000 + 0x2f75000 = 0x3f75000. Rounded up to 2 MiB that is
// 0x4000000, which is why 64 MiB is the lowest slot in so many expectations.
constexpr uint64_t head_output = 0x1000000, footprint = 0x2f75000;
// Comes to 0x30a62cc. The gap from 16 MiB up to it is about 32.6 MiB, less than the image needs,
// so no slot fits below the payload.
constexpr uint64_t payload_in_copy = head_output + 0x20a6000 + 0x2cc;

// Builds the exact serial text of a warning: two line ends before it, two after it, and a CR put
// in front of each newline. A message that itself ends in a newline is therefore followed by three
// CRLF pairs.
std::string warned(const char* message) {
  std::string s = "\r\n\r\n";
  for (const char* p = message; *p; ++p) {
    if (*p == '\n') s += '\r';
    s += *p;
  }
  return s + "\r\n\r\n";
}

class KaslrTest : public RoadsTest {
 protected:
  void SetUp() override {
    RoadsTest::SetUp();
    // Bit 21 is the EFLAGS ID flag; being able to toggle it is how a processor shows that it has
    // CPUID.
    arch::host().eflags_toggleable = 1u << 21;
    cpuid_set(0, 0, {1, 0, 0, 0});
    cpuid_set(1, 0, {0x600, 0, 1u << 30, 0});  // RDRAND, no TSC
    page->header_copy.extraction_footprint = footprint;
    // The page is hashed into the random number, so a flag bit that changed between computing the
    // RDRAND value and the draw would lead to a different slot.
    page->header_copy.load_flag_bits = bootabi::load_flag_address_randomised;  // as it will be at the draw
    serial_on();
  }
  // Writes from entry 0 and sets the count, leaving later entries as they were. The table has room
  // for 128 entries.
  void e820(std::vector<bootabi::memory_range_entry> ranges) {
    for (size_t i = 0; i < ranges.size(); ++i) page->memory_ranges[i] = ranges[i];
    page->memory_range_count = static_cast<uint8_t>(ranges.size());
  }
  // The draws of one call: physical slot k of n, virtual slot j of 481.
  void draws(uint64_t n, uint64_t k, uint64_t j) {
    // The order matters: the physical slot uses up the first value and the virtual slot the
    // second. n must equal the slot total the code arrives at, since each value is solved for a
    // remainder modulo n. The 481 comes from (1 GiB - 16 MiB - 48 MiB) / 2 MiB + 1.
    state().rdrand_values = {rdrand_value_for(page, n, k), rdrand_value_for(page, 481, j)};
    state().rdrand_next = 0;
  }
  // Both results are preset to the defaults, so a call that chooses nothing shows up as unchanged
  // values.
  void run(uint64_t* output, uint64_t* vbase) {
    *output = head_output;
    *vbase = 0x1000000;
    load_address_randomize(reinterpret_cast<const uint8_t*>(payload_in_copy), output, needed, vbase);
  }
  void options_reset() {
    memory_limit = 1ull << 46;
    // Clears the whole table, so a direct call to physical_slot_choose afterwards has no payload,
    // initrd or option range to avoid unless the test adds one.
    std::memset(avoided_ranges, 0, sizeof avoided_ranges);
    option_range_count = 0;
    option_ranges_overflow = 0;
    // Must not survive from one option row to the next: "hugepages=2 hugepagesz=1G" expects 0
    // pages, but would count 2 if the 1G selection of the row before it were still in force.
    gib_page_size_selected = 0;
    gib_pages_to_keep = 0;
    candidate_area_count = 0;
    candidate_slot_total = 0;
  }
};

TEST_F(KaslrTest, RandomNumberMixesBannerPageAndSources) {
  // Two different fills of the same 256 bytes show that the result follows the page contents; a
  // hash that skipped them would miss the reference on the second pass.
  for (uint8_t fill : {0x00, 0x5a}) {
    std::memset(reinterpret_cast<uint8_t*>(page) + 0x800, fill, 0x100);
    state().rdrand_values = {0x1234};
    state().rdrand_next = 0;
    EXPECT_EQ(boot_random_u64(), reference_finish(reference_hash(page) ^ 0x1234));
  }
  // RDRAND failing ten times mixes nothing in; the TSC then does.
  SetUp();
  cpuid_set(1, 0, {0x600, 0, 1u << 30, 1u << 4});
  arch::host().tsc = 0xabcdef;
  EXPECT_EQ(boot_random_u64(), reference_finish(reference_hash(page) ^ 0xabcdef));
}

TEST_F(KaslrTest, TimerIsReadWhenNothingElseIs) {
  cpuid_set(1, 0, {0x600, 0, 0, 0});
  // First read-back still has the null count set; the second is valid.
  state().pit_bytes = {0x40, 0x11, 0x22, 0x00, 0x34, 0x12};
  EXPECT_EQ(boot_random_u64(), reference_finish(reference_hash(page) ^ 0x1234));
  unsigned latches = 0;
  for (auto& w : state().port_writes)
    if (w.first == 0x43 && w.second == 0xc2) ++latches;
  EXPECT_EQ(latches, 2u);
  // A timer that never clears the bit does not hang the boot.
  state().pit_bytes.clear();
  state().pit_next = 0;
  // No value is compared here; the check is that the call returns.
  boot_random_u64();
}

TEST_F(KaslrTest, FirstAndLastSlotAndVirtualBounds) {
  e820({{0, 0x9fc00, 1}, {0x100000, 0x1ff00000, 1}, {0x20000000, 0x1000000, 2}});
  // [16 MiB, 512 MiB) minus the extraction area up to 0x3f75000: one area
  // from 64 MiB with 201 slots.
  struct {
    uint64_t k, j, want_output, want_vbase;
  } cases[] = {
      {0, 0, 0x4000000, 0x1000000},
      {200, 480, 0x1d000000, 0x3d000000},
      {100, 7, 0x4000000 + 100 * 2 * MiB, 0x1000000 + 7 * 2 * MiB},
  };
  // Worked bounds: physical slot 200 is 64 MiB + 400 MiB = 464 MiB, and 48 MiB more ends exactly
  // at 512 MiB. Virtual slot 480 is 16 MiB + 960 MiB = 976 MiB, which ends exactly at 1 GiB.
  for (const auto& c : cases) {
    draws(201, c.k, c.j);
    uint64_t output, vbase;
    run(&output, &vbase);
    // Still one area on the third pass, with no reset in between: a call has to start its table
    // afresh rather than append to it.
    EXPECT_EQ(candidate_area_count, 1u);
    EXPECT_EQ(candidate_slot_total, 201u);
    EXPECT_EQ(output, c.want_output);
    EXPECT_EQ(vbase, c.want_vbase);
    EXPECT_EQ(serial(), "");
  }
}

TEST_F(KaslrTest, DrawsAcrossAnAreaBoundaryLandInTheRightArea) {
  // A memmap= range cuts [64 MiB, 512 MiB) into two areas of 73 slots.
  set_cmdline("memmap=64M$0x10000000");
  e820({{0x100000, 0x1ff00000, 1}});
  struct {
    uint64_t k, want_output;
  } cases[] = {
      {72, 0x4000000 + 72 * 2 * MiB},  // the first area's last slot ends at the range
      {73, 0x14000000},                // the first slot after the boundary
      {145, 0x14000000 + 72 * 2 * MiB},
  };
  // Each area is 192 MiB long, so (192 - 48) / 2 + 1 = 73 slots. Index 72 starts at 208 MiB and
  // ends at 256 MiB, where the range begins; index 73 becomes index 0 of the second area, at 320
  // MiB.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.k);
    draws(146, c.k, 0);
    uint64_t output, vbase;
    run(&output, &vbase);
    ASSERT_EQ(candidate_area_count, 2u);
    EXPECT_EQ(candidate_area_table[0].slot_count, 73u);
    EXPECT_EQ(output, c.want_output);
    EXPECT_TRUE(output + needed <= 0x10000000 || output >= 0x14000000) << std::hex << output;
  }
}

TEST_F(KaslrTest, NokaslrChangesNothing) {
  set_cmdline("quiet nokaslr");
  // Cleared again after SetUp, so the later check can tell whether the call set the flag.
  page->header_copy.load_flag_bits = 0;
  e820({{0x100000, 4 * GiB, 1}});
  uint64_t output, vbase;
  run(&output, &vbase);
  EXPECT_EQ(output, head_output);
  EXPECT_EQ(vbase, 0x1000000u);
  EXPECT_EQ(page->header_copy.load_flag_bits, 0);
  EXPECT_EQ(serial(), warned("KASLR disabled: 'nokaslr' on cmdline."));
  // No random value was used up, so the virtual base was not drawn either.
  EXPECT_EQ(state().rdrand_next, 0u);
}

TEST_F(KaslrTest, NoSuitableMemoryKeepsOutputButDrawsTheVirtualBase) {
  // The second and fourth rows name five ranges for a table of four. A range that could not be
  // stored cannot be avoided, so physical placement is given up even where memory is left. With
  // mem=100M only 64 to 100 MiB remains, 36 MiB for a 48 MiB image.
  struct {
    const char* cmdline;
    std::string want;
  } cases[] = {
      {"mem=16M", warned("Physical KASLR disabled: no suitable memory region!")},
      {"memmap=1M$0x6000000,1M$0x7000000,1M$0x8000000,1M$0x9000000,1M$0xa000000",
       warned("Physical KASLR disabled: no suitable memory region!")},
      {"mem=100M",  // room for no slot: an empty table gives address 0
       warned("Invalid physical address chosen!\n") +
           warned("Physical KASLR disabled: no suitable memory region!")},
      // Four separate options fill the table with ranges outside memory; the
      // fifth covers all of the free memory and cannot be stored.
      {"memmap=1M$8G memmap=1M$9G memmap=1M$10G memmap=1M$11G memmap=4G$64M",
       warned("Physical KASLR disabled: no suitable memory region!")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmdline);
    SetUp();
    set_cmdline(c.cmdline);
    e820({{0x100000, 4 * GiB, 1}});
    // No physical draw happens: the one random number is the virtual one.
    state().rdrand_values = {rdrand_value_for(page, 481, 3)};
    uint64_t output, vbase;
    run(&output, &vbase);
    EXPECT_EQ(output, head_output);
    EXPECT_EQ(serial(), c.want);
    EXPECT_EQ(vbase, 0x1000000 + 3 * 2 * MiB);
  }
}

TEST_F(KaslrTest, OptionRules) {
  // Rules the rows pin down: mem= can lower the limit but not raise it above 2^46, and mem=0 or
  // "--" ends the scan. A memmap= or efi_fake_mem= range starting at 0 becomes a limit instead of
  // an avoided range, and "@" in memmap= adds nothing. efi_fake_mem= counts only with attribute
  // 0x40000. hugepages= counts only while the last page size named is 1G.
  struct {
    const char* cmdline;
    std::vector<memory_span> ranges;
    uint64_t limit;
    bool overflow;
    uint64_t gib_pages;
    std::string warnings;
  } cases[] = {
      {"mem=512M", {}, 0x20000000, false, 0, ""},
      {"mem=1P", {}, 1ull << 46, false, 0, ""},
      {"mem=nopentium mem=256M", {}, 0x10000000, false, 0, ""},
      {"mem=0 memmap=64M$0x10000000 mem=32M", {}, 1ull << 46, false, 0, ""},
      {"memmap=exactmap,64M$0x10000000", {}, 1ull << 46, false, 0, ""},
      {"memmap=64M$0x10000000", {{0x10000000, 64 * MiB}}, 1ull << 46, false, 0, ""},
      {"memmap=64M@0x10000000", {}, 1ull << 46, false, 0, ""},
      {"memmap=512M", {}, 0x20000000, false, 0, ""},
      {"memmap=64M#0", {}, 64 * MiB, false, 0, ""},
      {"memmap=4M!0x5000000,8M#0x6000000", {{0x5000000, 4 * MiB}, {0x6000000, 8 * MiB}}, 1ull << 46, false, 0, ""},
      {"efi_fake_mem=1G@4G:0x40000", {{4 * GiB, 1 * GiB}}, 1ull << 46, false, 0, ""},
      {"efi_fake_mem=1G@4G", {}, 1ull << 46, false, 0, ""},
      {"efi_fake_mem=1G@4G:0x1", {}, 1ull << 46, false, 0, ""},
      {"efi_fake_mem=1G@0:0x40000", {}, 1 * GiB, false, 0, ""},
      {"memmap=1M$1G,1M$2G,1M$3G,1M$4G,1M$5G",
       {{1 * GiB, MiB}, {2 * GiB, MiB}, {3 * GiB, MiB}, {4 * GiB, MiB}}, 1ull << 46, true, 0, ""},
      // A range that finds the table full overflows it, whichever option
      // names it.
      {"memmap=1M$1G,1M$2G,1M$3G,1M$4G memmap=1M$5G",
       {{1 * GiB, MiB}, {2 * GiB, MiB}, {3 * GiB, MiB}, {4 * GiB, MiB}}, 1ull << 46, true, 0, ""},
      {"memmap=1M$1G efi_fake_mem=1M@2G:0x40000 memmap=1M$3G memmap=1M$4G efi_fake_mem=1M@5G:0x40000",
       {{1 * GiB, MiB}, {2 * GiB, MiB}, {3 * GiB, MiB}, {4 * GiB, MiB}}, 1ull << 46, true, 0, ""},
      {"memmap=1M$1G,1M$2G,1M$3G,1M$4G", {{1 * GiB, MiB}, {2 * GiB, MiB}, {3 * GiB, MiB}, {4 * GiB, MiB}},
       1ull << 46, false, 0, ""},
      {"hugepagesz=1G hugepages=2", {}, 1ull << 46, false, 2, ""},
      {"hugepages=2 hugepagesz=1G", {}, 1ull << 46, false, 0, ""},
      {"hugepagesz=1G hugepagesz=2M hugepages=3", {}, 1ull << 46, false, 0, ""},
      {"hugepagesz=1G hugepagesz=1G hugepages=4", {}, 1ull << 46, false, 4,
       warned("Repeatedly set hugeTLB page size of 1G!\n")},
      {"-- memmap=64M$0x10000000", {}, 1ull << 46, false, 0, ""},
      {"memmap mem hugepagesz", {}, 1ull << 46, false, 0, ""},
      {"  memmaps=64M$0x10000000 xmem=16M", {}, 1ull << 46, false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmdline);
    state().serial.clear();
    set_cmdline(c.cmdline);
    options_reset();
    memory_options_scan(boot_cmdline_address());
    // After an overflow the count stays at four: the fifth range sets the flag and is not stored.
    EXPECT_EQ(option_range_count, static_cast<int>(c.ranges.size()));
    for (size_t i = 0; i < c.ranges.size(); ++i) {
      // Option ranges begin at index 4 of the table; indexes 0 to 3 are not theirs.
      EXPECT_EQ(avoided_ranges[4 + i].start, c.ranges[i].start);
      EXPECT_EQ(avoided_ranges[4 + i].size, c.ranges[i].size);
    }
    EXPECT_EQ(memory_limit, c.limit);
    EXPECT_EQ(option_ranges_overflow, c.overflow);
    EXPECT_EQ(gib_pages_to_keep, c.gib_pages);
    EXPECT_EQ(serial(), c.warnings);
    EXPECT_EQ(heap_live_blocks, 0);  // the copy is released
  }
}

TEST_F(KaslrTest, HugePagesAreCarvedOut) {
  struct {
    const char* name;
    memory_span span;
    uint64_t keep;
    std::vector<candidate_area> want;
    uint64_t keep_after;
  } cases[] = {
      {"head and tail stay areas", {0x4000000, 8 * GiB - 0x4000000}, 2,
       {{0x4000000, 457}, {3 * GiB, 2537}}, 0},
      {"more pages asked than the span holds", {0x4000000, 4 * GiB - 0x4000000}, 5,
       {{0x4000000, 457}}, 2},
      {"no whole page inside", {1 * GiB + 0x200000, 0x30000000}, 1, {{1 * GiB + 0x200000, 361}}, 1},
      {"head too small", {1 * GiB - 0x200000, 2 * GiB}, 1, {{2 * GiB, 488}}, 0},
  };
  // First row: 64 MiB to 1 GiB is 960 MiB, or 457 slots; the pages at 1 and 2 GiB are kept back; 3
  // to 8 GiB is 5120 MiB, or 2537 slots. In the second row the span holds three whole pages, so 5
  // - 3 = 2 are still owed. In the last row the 2 MiB head is too short for a slot and is dropped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    options_reset();
    gib_pages_to_keep = c.keep;
    slot_area_record_keep_huge(c.span, needed);
    ASSERT_EQ(candidate_area_count, c.want.size());
    uint64_t total = 0;
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(candidate_area_table[i].address, c.want[i].address);
      EXPECT_EQ(candidate_area_table[i].slot_count, c.want[i].slot_count);
      total += c.want[i].slot_count;
    }
    EXPECT_EQ(candidate_slot_total, total);
    EXPECT_EQ(gib_pages_to_keep, c.keep_after);
  }
}

TEST_F(KaslrTest, ImmovableRegionsLimitTheAreas) {
  options_reset();
  immovable_regions[0] = {0x40000000, 0x10000000};
  immovable_regions[1] = {0x80000000, needed};  // exactly one slot
  immovable_region_count = 2;
  // False comes back here, with nothing recorded, and again below with two areas recorded, so the
  // return value does not tell whether slots were found.
  EXPECT_FALSE(memory_entry_slots_collect({0x100000000, 1 * GiB}, 0x1000000, needed));
  EXPECT_EQ(candidate_area_count, 0u);  // outside every region: nothing
  EXPECT_FALSE(memory_entry_slots_collect({0x100000, 4 * GiB}, 0x1000000, needed));
  ASSERT_EQ(candidate_area_count, 2u);
  EXPECT_EQ(candidate_area_table[0].address, 0x40000000u);
  EXPECT_EQ(candidate_area_table[0].slot_count, (0x10000000 - needed) / (2 * MiB) + 1);
  EXPECT_EQ(candidate_area_table[1].address, 0x80000000u);
  EXPECT_EQ(candidate_area_table[1].slot_count, 1u);
  // options_reset does not touch this global; a count left at 2 would go on limiting areas to
  // these regions.
  immovable_region_count = 0;
}

TEST_F(KaslrTest, TableHoldsAtMost100Areas) {
  options_reset();
  std::vector<bootabi::memory_range_entry> ranges;
  // The ranges start 64 MiB apart and are 48 MiB long, so the gaps keep them from joining and each
  // offers a single slot.
  for (int i = 0; i < 120; ++i) ranges.push_back({0x100000000ull + i * 0x4000000ull, needed, 1});
  e820(ranges);
  // No RDRAND value is chosen for this draw, so the checks below accept whichever of the first 100
  // ranges it lands in.
  uint64_t a = physical_slot_choose(0x1000000, needed);
  EXPECT_EQ(candidate_area_count, 100u);
  EXPECT_EQ(candidate_slot_total, 100u);  // each exactly `needed`: one slot
  EXPECT_GE(a, 0x100000000u);
  EXPECT_LT(a, 0x100000000ull + 100 * 0x4000000ull);
}

TEST_F(KaslrTest, RangesPastTheEndDoNotWrapAndCountsAreBounded) {
  options_reset();
  // Both ends overflow 64 bits: the first would wrap to 0xff000 and the second to just below its
  // own start. The first range must give no area, and the second must be cut off at the 2^46
  // limit.
  e820({{~0ull - 0xfff, 0x100000, 1}, {0x4000000, ~0ull, 1}});
  page->memory_range_count = 200;  // entries beyond 128 would lie past the guarded page
  page->header_copy.initrd_base_low = 0;
  memory_limit = 1ull << 46;
  EXPECT_NE(physical_slot_choose(0x1000000, needed), 0u);
  ASSERT_EQ(candidate_area_count, 1u);
  EXPECT_EQ(candidate_area_table[0].address, 0x4000000u);
  EXPECT_EQ(candidate_area_table[0].slot_count, ((1ull << 46) - 0x4000000 - needed) / (2 * MiB) + 1);
}

TEST_F(KaslrTest, FirmwareMapRules) {
  struct desc {
    uint32_t type;
    uint64_t start, pages, attr;
  };
  struct {
    const char* name;
    std::vector<desc> descs;
    uint32_t stride;
    std::vector<uint64_t> want_areas;
  } cases[] = {
      {"conventional and unaccepted", {{7, 0x4000000, 0x3000, 0}, {2, 0x8000000, 0x3000, 0}, {15, 0xc000000, 0x3000, 0}},
       48, {0x4000000, 0xc000000}},
      {"more-reliable only", {{7, 0x4000000, 0x3000, 0x10000}, {7, 0x8000000, 0x3000, 0}}, 40, {0x4000000}},
      {"stride 0 gives none", {{7, 0x4000000, 0x3000, 0}}, 0, {}},
      {"stride beyond the map gives none", {{7, 0x4000000, 0x3000, 0}}, 0x1000, {}},
  };
  const uint64_t map = 0x70000;
  // Each descriptor spans 0x3000 pages of 4 KiB, exactly the 48 MiB needed, so each accepted one
  // gives one area. Once a descriptor carries attribute 0x10000, those without it are passed over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    options_reset();
    std::memcpy(page->firmware_info.firmware_kind_tag, "EL64", 4);
    e820({{0x100000, 4 * GiB, 1}});  // ignored on a firmware boot
    // With stride 0 the descriptors are still laid out 48 bytes apart, so the map itself is
    // readable and only the reported stride can cause the empty result.
    uint32_t stride = c.stride ? c.stride : 48;
    for (size_t i = 0; i < c.descs.size(); ++i) {
      uint8_t* d = low_at(map + i * stride);
      std::memcpy(d, &c.descs[i].type, 4);
      std::memcpy(d + 8, &c.descs[i].start, 8);
      std::memcpy(d + 24, &c.descs[i].pages, 8);
      std::memcpy(d + 32, &c.descs[i].attr, 8);
    }
    page->firmware_info.memory_map_low = map;
    // Always counted at 48 bytes each: at stride 40, two descriptors give 96 bytes, which still
    // holds two whole entries. At stride 0x1000 the 48 bytes hold none.
    page->firmware_info.memory_map_size = static_cast<uint32_t>(c.descs.size() * 48);
    page->firmware_info.descriptor_size = c.stride;
    physical_slot_choose(0x1000000, needed);
    // Zero areas also proves there is no falling back to the e820 table, whose 4 GiB range would
    // have supplied one.
    ASSERT_EQ(candidate_area_count, c.want_areas.size());
    for (size_t i = 0; i < c.want_areas.size(); ++i)
      EXPECT_EQ(candidate_area_table[i].address, c.want_areas[i]);
  }
}

TEST_F(KaslrTest, InitrdAboveFourGiBIsAvoided) {
  // The only usable memory above 4 GiB is [4 GiB, 5 GiB), and the initrd
  // lies inside it: 32 MiB at 0x120000000, an address that needs the base's
  // high half (the size's high half is 0).
  page->header_copy.initrd_base_low = 0x20000000;
  page->initrd_base_high = 1;
  page->header_copy.initrd_size_low = 32 * MiB;
  page->initrd_size_high = 0;
  e820({{0, 0x9fc00, 1}, {4 * GiB, 1 * GiB, 1}});
  constexpr uint64_t initrd = 0x120000000, initrd_end = initrd + 32 * MiB;
  // The two areas beside it: (512 MiB - 48 MiB) / 2 MiB + 1 = 233 slots
  // below, (480 MiB - 48 MiB) / 2 MiB + 1 = 217 above. An initrd range
  // that lost the base's high half lies outside memory and leaves one area
  // of 489 slots, 39 of them over the initrd. Every slot is drawn in turn,
  // so nothing is left to chance.
  constexpr uint64_t total = 233 + 217;
  for (uint64_t k = 0; k < total; ++k) {
    SCOPED_TRACE(k);
    draws(total, k, 0);
    uint64_t output, vbase;
    run(&output, &vbase);
    // Checked before the addresses because the injected value selects slot k only if the total is
    // 450; with another total the loop would not visit each slot once.
    ASSERT_EQ(candidate_slot_total, total);
    EXPECT_TRUE(output + needed <= initrd || output >= initrd_end) << std::hex << output;
    EXPECT_TRUE(output >= 4 * GiB && output + needed <= 5 * GiB) << std::hex << output;
  }
  EXPECT_EQ(serial(), "");
}

// Every slot of every area keeps clear of what must survive the unpacking.
TEST_F(KaslrTest, NoSlotTouchesAnythingThatMustSurvive) {
  guarded_memory nodes{0x3000};
  five_level_enabled = 1;  // host addresses lie above 2^46
  uint64_t n0 = nodes.address(), n1 = n0 + 0x1000, n2 = n0 + 0x2000;
  // Writes a node header straight to a real host address, as the code under test will read it. The
  // header takes 16 bytes, which is why the node spans below are 16 plus the data length.
  auto node = [&](uint64_t at, uint64_t next, uint32_t type, uint32_t len) {
    auto* p = reinterpret_cast<bootabi::boot_data_node*>(at);
    p->next_node = next;
    p->node_type = type;
    p->data_length = len;
    return p;
  };
  node(n0, n1, 3, 0x200);
  auto* ind = node(n1, n2, bootabi::node_indirect, 24);
  // Describes 0x1800000 bytes at 0x30000000. Both the node and the memory it points to have to be
  // avoided, so both appear in the list below.
  bootabi::indirect_data_descriptor d{4, 0, 0x1800000, 0x30000000};
  std::memcpy(ind->data, &d, sizeof d);
  node(n2, n1, 1, 0x10);  // points back: the walk must still end
  page->header_copy.boot_data_list = n0;
  page->header_copy.initrd_base_low = 0x12345000;
  page->header_copy.initrd_size_low = 0x2000000;
  set_cmdline("memmap=16M$0x50000000 efi_fake_mem=8M@0x60000000:0x40000 quiet");

  // Builds a usable 5 GiB range around the host addresses of the nodes. Were they outside the
  // memory map, no area could touch them and the check would prove nothing.
  uint64_t host_base = (n0 & ~(GiB - 1)) - 2 * GiB;
  e820({{0x100000, 0x7ff00000, 1}, {host_base, 5 * GiB, 1}});
  // Which slot is drawn hardly matters here, because the loop below examines the whole table.
  state().rdrand_values = {1, 1};
  uint64_t output, vbase;
  run(&output, &vbase);

  std::vector<memory_span> keep = {
      {payload_in_copy, head_output + footprint - payload_in_copy},
      {0x12345000, 0x2000000},
      {cmdline_block.address(), std::strlen(reinterpret_cast<char*>(cmdline_block.data())) + 1},
      {reinterpret_cast<uint64_t>(page), 4096},
      {0x50000000, 16 * MiB},
      {0x60000000, 8 * MiB},
      {n0, 16 + 0x200},
      {n1, 16 + 24},
      {n2, 16 + 0x10},
      {0x30000000, 0x1800000},
  };
  // Keeps the loop from passing on an empty or nearly empty table.
  ASSERT_GT(candidate_area_count, 4u);
  for (uint32_t i = 0; i < candidate_area_count; ++i) {
    const candidate_area& a = candidate_area_table[i];
    // hi is where an image in the last slot ends. Neighbouring slots overlap, so [lo, hi) is all
    // the memory that the area's slots can cover, and one comparison per kept span settles them
    // all.
    uint64_t lo = a.address, hi = a.address + (a.slot_count - 1) * 2 * MiB + needed;
    EXPECT_EQ(lo % (2 * MiB), 0u);
    EXPECT_GE(lo, 0x1000000u);
    bool in_ram = (lo >= 0x100000 && hi <= 0x80000000) || (lo >= host_base && hi <= host_base + 5 * GiB);
    EXPECT_TRUE(in_ram) << std::hex << lo;
    // Both spans are half-open, so an area may end exactly where a kept span starts.
    for (const memory_span& k : keep)
      EXPECT_FALSE(k.start < hi && lo < k.start + k.size)
          << std::hex << "area " << lo << "-" << hi << " touches " << k.start;
  }
  EXPECT_EQ(output % (2 * MiB), 0u);
  // An image left at 16 MiB would reach 64 MiB and cover the payload at 0x30a62cc, so a successful
  // draw has to move it.
  EXPECT_NE(output, head_output);
}

}  // namespace
}  // namespace roads
