// The page-table builder on host memory, checked by a software page walker.
#include "roads_fixture.h"

namespace roads {
namespace {

constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30;

// For an absent address the entry that stopped the walk is still returned, while physical and
// page_size are 0.
struct walk_result {
  bool present;
  uint64_t physical;
  uint64_t entry;
  uint64_t page_size;
};

// Walks four or five levels as the processor does.
walk_result walk(uint64_t top, uint64_t va, bool five) {
  // Bits 12 to 51, the address field of an entry. Bit 51, which the split test uses as encryption
  // mask, lies inside it, so that test compares entry and not physical.
  const uint64_t mask = 0x000ffffffffff000ull;
  uint64_t table = top;
  int shifts5[] = {48, 39, 30, 21, 12};
  // Four levels use the same list from its second element, starting at shift 39.
  int* shifts = five ? shifts5 : shifts5 + 1;
  int levels = five ? 5 : 4;
  for (int l = 0; l < levels; ++l) {
    // Table addresses are dereferenced directly, which works because the builder's "physical"
    // memory here is host memory at its own address.
    uint64_t e = reinterpret_cast<uint64_t*>(table)[(va >> shifts[l]) & 511];
    if (!(e & 1)) return {false, 0, e, 0};
    uint64_t size = 1ull << shifts[l];
    // Bit 7 marks a leaf at the 1 GiB and 2 MiB levels and is ignored higher up. The address then
    // combines the leaf's base with the offset: 0x12201234 in a 2 MiB leaf gives 0x12200000 |
    // 0x1234.
    if (l == levels - 1 || ((e & 0x80) && shifts[l] <= 30))
      return {true, (e & mask & ~(size - 1)) | (va & (size - 1)), e, size};
    table = e & mask;
  }
  // Not reached: at the last level the loop body returns either way.
  return {false, 0, 0, 0};
}

class IdentMapTest : public RoadsTest {
 protected:
  // Room for 32 tables. SetUp takes one as the top, which leaves 31 for the tests.
  guarded_memory pool_block{32 * 0x1000};
  table_page_pool pool{};
  mapping_params params{};
  uint64_t* top = nullptr;

  void SetUp() override {
    RoadsTest::SetUp();
    // SetUp runs again for each case of the first test, so entries of the case before must be
    // wiped from the pool.
    std::memset(pool_block.data(), 0, pool_block.size());
    pool = {pool_block.address(), pool_block.size(), 0};
    // The table flags start at 0; the first test checks that the mapping call fills them in.
    params = {table_page_take, &pool, boot_leaf_flags, 0, 0};
    top = static_cast<uint64_t*>(table_page_take(&pool));
  }
  // The three globals describe one paging mode and have to change together. With four levels the
  // fourth-level table counts as a single entry.
  void levels(bool five) {
    five_level_enabled = five;
    top_level_shift = five ? 48 : 39;
    level4_table_entries = five ? 512 : 1;
  }
  // Expects a and b on 2 MiB boundaries and checks one address per block. The 0x1234 shows that
  // the offset inside a page survives. A failed ASSERT leaves this helper but not the calling
  // test.
  void expect_mapped(uint64_t a, uint64_t b) {
    for (uint64_t x = a; x < b; x += 2 * MiB) {
      walk_result w = walk(reinterpret_cast<uint64_t>(top), x + 0x1234, five_level_enabled);
      ASSERT_TRUE(w.present) << std::hex << x;
      EXPECT_EQ(w.physical, x + 0x1234);
      EXPECT_EQ(w.page_size, 2 * MiB);
      EXPECT_EQ(w.entry & 0xfff, boot_leaf_flags);
    }
  }
};

TEST_F(IdentMapTest, MapsRangesIdentityOnFourAndFiveLevels) {
  // Ranges that cross a step need entries in two tables: 1 GiB - 2 MiB to 1 GiB + 4 MiB is one
  // leaf in the first second-level table and two in the next.
  struct {
    bool five;
    uint64_t start, end;
  } cases[] = {
      {false, 0, 2 * MiB},
      {false, 1 * GiB - 2 * MiB, 1 * GiB + 4 * MiB},        // crosses a third-level step
      {false, 512 * GiB - 2 * MiB, 512 * GiB + 2 * MiB},    // crosses a top-level step
      {true, 0x12200000, 0x12400000},
      {true, (1ull << 48) - 2 * MiB, (1ull << 48) + 2 * MiB},  // crosses a five-level step
  };
  for (const auto& c : cases) {
    // A fresh top and pool, as ranges left from earlier cases could make the checks for absent
    // neighbours fail.
    SetUp();
    levels(c.five);
    ASSERT_EQ(kernel_ident_mapping_init(&params, top, c.start, c.end), 0);
    expect_mapped(c.start, c.end);
    EXPECT_FALSE(walk(reinterpret_cast<uint64_t>(top), c.end, c.five).present);
    // With start 0 there is no byte below, and start - 1 would wrap around.
    if (c.start >= 2 * MiB)
      EXPECT_FALSE(walk(reinterpret_cast<uint64_t>(top), c.start - 1, c.five).present);
    EXPECT_EQ(params.table_flags, boot_table_flags);
  }
}

TEST_F(IdentMapTest, MappingTwiceWritesNothing) {
  ASSERT_EQ(kernel_ident_mapping_init(&params, top, 0, 4 * GiB), 0);
  // The top table comes from the pool as well, so a copy of the pool covers the whole tree.
  std::vector<uint8_t> before(pool_block.data(), pool_block.data() + pool_block.size());
  uint64_t used = pool.pool_used;
  ASSERT_EQ(kernel_ident_mapping_init(&params, top, 0x1200000, 3 * GiB), 0);
  EXPECT_EQ(pool.pool_used, used);
  EXPECT_EQ(std::memcmp(before.data(), pool_block.data(), before.size()), 0);
}

TEST_F(IdentMapTest, ExistingLeavesAndForeignEntriesStay) {
  // A present 4 KiB table and a global leaf are left as they are.
  ASSERT_EQ(kernel_ident_mapping_init(&params, top, 0, 2 * MiB), 0);
  // Follows entry 0 of the top and of the third-level table, masking off the flags, to reach the
  // second-level table whose entry i covers the 2 MiB from i * 2 MiB.
  uint64_t pud = reinterpret_cast<uint64_t*>(top[0] & ~0xfffull)[0];
  uint64_t* pmd_table = reinterpret_cast<uint64_t*>(pud & ~0xfffull);
  pmd_table[1] = 0x100 | 0x80;  // not present, but global: counts as in use
  pmd_table[2] = 0x1234000 | 0x1;  // present 4 KiB table
  // The range covers entries 0 to 3, of which just 3 is free; it gets 3 * 2 MiB = 6 MiB. 0x1234000
  // is no real table, so the builder must not follow it.
  ASSERT_EQ(kernel_ident_mapping_init(&params, top, 0, 8 * MiB), 0);
  EXPECT_EQ(pmd_table[1], 0x180u);
  EXPECT_EQ(pmd_table[2], 0x1234001u);
  EXPECT_EQ(pmd_table[3], 6 * MiB | boot_leaf_flags);
}

TEST_F(IdentMapTest, PoolExhaustionGivesMinus12Exactly) {
  // 0..N GiB needs one third-level page and one page per GiB: with the top
  // taken, 31 pages map exactly 30 GiB.
  EXPECT_EQ(kernel_ident_mapping_init(&params, top, 0, 30 * GiB), 0);
  EXPECT_EQ(pool.pool_used, pool.pool_size);
  EXPECT_EQ(table_page_take(&pool), nullptr);
  // The third-level page exists already, so the missing page is the second-level table for the GiB
  // starting at 30 GiB.
  EXPECT_EQ(kernel_ident_mapping_init(&params, top, 30 * GiB, 30 * GiB + 2 * MiB), -12);
  // The failed step left no entry pointing at a half-made table.
  EXPECT_FALSE(walk(reinterpret_cast<uint64_t>(top), 30 * GiB, false).present);
}

TEST_F(IdentMapTest, AddRangeRoundsToTwoMiB) {
  // ident_map_add_range takes no tables or parameters, so the test hands them over through these
  // globals.
  boot_mapping_params = params;
  live_top_table = reinterpret_cast<uint64_t>(top);
  // A range of one byte: the start rounds down to 0x1200000 and the end up to 0x1400000, giving
  // one whole leaf.
  ident_map_add_range(0x1234567, 0x1234568);
  expect_mapped(0x1200000, 0x1400000);
  EXPECT_FALSE(walk(live_top_table, 0x1400000, false).present);
  EXPECT_FALSE(walk(live_top_table, 0x11fffff, false).present);
  ident_map_add_range(0x5000000, 0x5000000);  // empty: nothing
  EXPECT_FALSE(walk(live_top_table, 0x5000000, false).present);
}

TEST_F(IdentMapTest, AddRangeHaltsWhenThePoolRunsOut) {
  serial_on();
  // Must hit the fixture's pool itself: the parameters copied on the next line carry a pointer to
  // it, not a copy.
  pool.pool_size = pool.pool_used;  // no page left
  boot_mapping_params = params;
  live_top_table = reinterpret_cast<uint64_t>(top);
  EXPECT_TRUE(halts([] { ident_map_add_range(0, 2 * MiB); }));
  EXPECT_EQ(serial(), "\r\n\r\nError: kernel_ident_mapping_init() failed\r\n\r\n\r\n -- System halted");
}

// --- page attributes -------------------------------------------------------
class PageAttrTest : public IdentMapTest {
 protected:
  guarded_memory target{4 * MiB, {.align = 2 * MiB}};  // real memory: the attribute change reads the pages it maps
  void SetUp() override {
    IdentMapTest::SetUp();
    boot_mapping_params = params;
    boot_mapping_params.table_flags = boot_table_flags;
    boot_table_pool = pool;
    live_top_table = reinterpret_cast<uint64_t>(top);
    ASSERT_EQ(kernel_ident_mapping_init(&boot_mapping_params, top, target.address(),
                                        target.address() + target.size()),
              0);
    // Mapping the target drew its tables from pool, while splits draw from boot_table_pool.
    // Copying again carries over the new pool_used; with the earlier copy a split would be given
    // pages that already serve as live tables.
    boot_table_pool = pool;
  }
};

TEST_F(PageAttrTest, SplitKeepsTheOther511Entries) {
  // Set after the leaves were built without this bit, so the bit expected in the 511 other entries
  // has to come from these settings at the time of the split, not from the old leaf.
  encryption_mask = 1ull << 51;
  boot_mapping_params.leaf_flags = boot_leaf_flags | encryption_mask;
  // Page 5 of the block, with 0x10 added so that the address is not page aligned.
  uint64_t a = target.address() + 0x5000 + 0x10;
  ASSERT_EQ(page_make_unencrypted(a), 0);
  uint64_t base = target.address();
  for (uint64_t i = 0; i < 512; ++i) {
    walk_result w = walk(live_top_table, base + i * 0x1000, false);
    ASSERT_TRUE(w.present);
    EXPECT_EQ(w.page_size, 0x1000u);
    uint64_t want = (base + i * 0x1000) | 0x163 | (i == 5 ? 0 : encryption_mask);
    EXPECT_EQ(w.entry, want) << i;
  }
  EXPECT_EQ(arch::host().fences, 1u);
  // One flush for each 64-byte line of the single changed page: 64 * 64 = 4096.
  EXPECT_EQ(arch::host().cache_flushes, 64u);
  // The next 2 MiB block is still one leaf.
  EXPECT_EQ(walk(live_top_table, base + 2 * MiB, false).page_size, 2 * MiB);
}

TEST_F(PageAttrTest, NotPresentMakesNoFlushAndSplitFailsCleanly) {
  uint64_t a = target.address() + 0x3000;
  ASSERT_EQ(page_make_not_present(a), 0);
  EXPECT_FALSE(walk(live_top_table, a, false).present);
  EXPECT_TRUE(walk(live_top_table, a + 0x1000, false).present);
  EXPECT_EQ(arch::host().cache_flushes, 0u);
  EXPECT_EQ(arch::host().fences, 0u);

  // The second block is still a 2 MiB leaf, so changing one page in it needs a new table. With
  // none to be had, the old leaf must stay as it was.
  boot_table_pool.pool_size = boot_table_pool.pool_used;  // no page for a split
  uint64_t other = target.address() + 2 * MiB + 0x1000;
  uint64_t before = walk(live_top_table, other, false).entry;
  EXPECT_EQ(page_make_not_present(other), -12);
  EXPECT_EQ(walk(live_top_table, other, false).entry, before);
}

// --- the boot map ------------------------------------------------------------
class BootTablesTest : public RoadsTest {
 protected:
  guarded_memory area{page_table_area_size};
  guarded_memory loader_tables{0x1000};
  void SetUp() override {
    RoadsTest::SetUp();
    host_page_table_area = area.address();
    host_image_start = 0x5000000;  // where the copy runs
    host_image_extent = 0xecf000;
  }
};

TEST_F(BootTablesTest, HeadTablesStayLiveAndPoolFollowsThem) {
  // The 32-bit head's top table at the start of the area, its tables present.
  uint64_t* head_top = reinterpret_cast<uint64_t*>(area.data());
  head_top[0] = (area.address() + 0x1000) | 0x7;
  std::memset(area.data() + 0x6000, 0xaa, page_table_area_size - 0x6000);  // stale pool
  arch::host().cr3 = area.address();
  boot_page_tables_build(page);
  EXPECT_EQ(live_top_table, area.address());
  EXPECT_EQ(arch::host().cr3, area.address());
  // The head's tables take the first 0x6000 bytes, six pages, and must not be handed out again;
  // 0x1a000 leaves 26 pages.
  EXPECT_EQ(boot_table_pool.pool_base, area.address() + 0x6000);
  EXPECT_EQ(boot_table_pool.pool_size, 0x1a000u);
  EXPECT_EQ(active_boot_param_page, page);
}

TEST_F(BootTablesTest, LoaderTablesGetAFreshTopThatMapsTheRunningCopy) {
  // A top table outside the area selects the other path: a new top at the start of the area,
  // loaded into CR3.
  arch::host().cr3 = loader_tables.address() | 0x18;  // flag bits in CR3
  guarded_memory node_a{0x1000}, node_b{0x1000};
  // Two nodes pointing at each other: each is mapped, the walk ends.
  auto* a = reinterpret_cast<bootabi::boot_data_node*>(node_a.data());
  auto* b = reinterpret_cast<bootabi::boot_data_node*>(node_b.data());
  *a = {node_b.address(), 1, 0x10};
  *b = {node_a.address(), 1, 0x10};
  page->header_copy.boot_data_list = node_a.address();
  set_cmdline("quiet");
  boot_page_tables_build(page);

  EXPECT_EQ(live_top_table, area.address());
  EXPECT_EQ(arch::host().cr3, area.address());
  uint64_t top = live_top_table;
  for (uint64_t a2 = 0x5000000; a2 < 0x5000000 + 0xecf000; a2 += 2 * MiB)
    EXPECT_TRUE(walk(top, a2, false).present) << std::hex << a2;
  // The image ends at 0x5ecf000, inside its eighth 2 MiB block, so 0x6000000 is the first address
  // past the rounded range.
  EXPECT_FALSE(walk(top, 0x5000000 + 0x1000000, false).present);
  for (uint64_t x : {reinterpret_cast<uint64_t>(page), cmdline_block.address(), node_a.address(),
                     node_b.address()})
    EXPECT_TRUE(walk(top, x, false).present) << std::hex << x;
}

TEST_F(BootTablesTest, CommandLineAcrossABlockBoundaryMapsBothBlocks) {
  arch::host().cr3 = loader_tables.address();
  // The line starts at 0x7fffff0 and its last byte is 0x80007ef, in the next block. Nothing is
  // allocated there, so the build may map the line but not read it. The block from 0x8200000 must
  // stay absent.
  const uint64_t cmdline = 0x8000000 - 16;  // its 2 KiB run into the next 2 MiB block
  page->header_copy.cmdline_address_low = static_cast<uint32_t>(cmdline);
  boot_page_tables_build(page);
  EXPECT_TRUE(walk(live_top_table, cmdline, false).present);
  EXPECT_TRUE(walk(live_top_table, cmdline + 0x7ff, false).present);
  EXPECT_FALSE(walk(live_top_table, cmdline + 16 + 2 * MiB, false).present);
}

// An address left at 0 is mapped like any other: its 2 KiB round out to the block from 0 to
// 0x1fffff.
TEST_F(BootTablesTest, NoCommandLineMapsTheFirstBlock) {
  arch::host().cr3 = loader_tables.address();
  boot_page_tables_build(page);
  EXPECT_TRUE(walk(live_top_table, 0, false).present);
  EXPECT_TRUE(walk(live_top_table, 0x1fffff, false).present);
}

}  // namespace
}  // namespace roads
