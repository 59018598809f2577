// ACPI root pointer lookup and the SRAT scan on synthetic tables placed in
// the simulated low memory.
#include "roads_fixture.h"

#include "boot/extract/fw_tables.h"

namespace roads {
namespace {

// Boot-time ACPI tests that write firmware structures byte by byte into simulated low memory,
// point the boot page or a BIOS area at them, run the lookup and compare its result. The helpers
// form a chain linked by plain addresses: rsdp() names the root tables, root() lists table
// addresses, and srat() lays down affinity entries, so the numbers passed to each must agree.
// Planted bytes stay in place between steps of a test, and some cases build on that while others
// call SetUp() again. checksum_fix() makes a byte range sum to zero modulo 256, which the pointer
// scan relies on.
void checksum_fix(uint8_t* p, unsigned n, unsigned at) {
  // The old checksum byte must not enter the sum. If the other bytes add up to 0x1f0, s wraps to
  // 0xf0 and 0x10 is stored.
  p[at] = 0;
  uint8_t s = 0;
  for (unsigned i = 0; i < n; ++i) s += p[i];
  p[at] = static_cast<uint8_t>(-s);
}

class AcpiTest : public RoadsTest {
 protected:
  // RSDP at `at` with the given revision, RSDT and XSDT addresses.
  void rsdp(uint64_t at, uint8_t revision, uint32_t rsdt, uint64_t xsdt, bool good = true) {
    uint8_t* p = low_at(at);
    std::memcpy(p, "RSD PTR ", 8);
    p[15] = revision;
    std::memcpy(p + 16, &rsdt, 4);
    std::memcpy(p + 24, &xsdt, 8);
    uint32_t len = 36;
    std::memcpy(p + 20, &len, 4);
    // Order matters: byte 8 lies inside the 36 bytes summed next, so it has to be final before the
    // extended checksum at byte 32 is worked out.
    checksum_fix(p, 20, 8);
    checksum_fix(p, 36, 32);
    // Byte 8 is covered by both sums, so flipping one bit spoils the 20-byte and the 36-byte
    // checksum together.
    if (!good) p[8] ^= 1;
  }
  // Writes just the signature and length. The rest of the 36-byte header, its checksum included,
  // keeps whatever was there, and the expected scan results hold without it.
  void sdt_header(uint64_t at, const char* sig, uint32_t length) {
    std::memcpy(low_at(at), sig, 4);
    std::memcpy(low_at(at) + 4, &length, 4);
  }
  // XSDT entries are 8 bytes and RSDT entries 4, so two tables give a length of 52 or 44. For an
  // RSDT the low half of each address is copied, which relies on little-endian order and addresses
  // below 4 GiB.
  void root(uint64_t at, bool x, std::vector<uint64_t> tables) {
    unsigned es = x ? 8 : 4;
    sdt_header(at, x ? "XSDT" : "RSDT", 36 + es * static_cast<uint32_t>(tables.size()));
    for (size_t i = 0; i < tables.size(); ++i) std::memcpy(low_at(at + 36 + es * i), &tables[i], es);
  }
  // The defaults describe a memory-affinity subtable of 40 bytes. Field order matters because the
  // cases use positional initialisers: {0, 0, 0, 0, 16} is type 0 with size 16.
  struct affinity {
    uint64_t base, length;
    uint32_t flags;
    uint8_t type = 1, size = 40;
  };
  // Subtables start 48 bytes in, after the header and the SRAT's reserved fields. The header is
  // written last because its length comes from where the entries end: two default entries give 48
  // + 80 = 128.
  void srat(uint64_t at, std::vector<affinity> entries) {
    uint64_t p = at + 48;
    for (const affinity& e : entries) {
      if (e.size == 0) {  // a header claiming length 0 ends the list
        low_at(p)[0] = e.type;
        low_at(p)[1] = 0;
        p += 2;
        break;
      }
      std::memset(low_at(p), 0, e.size);
      low_at(p)[0] = e.type;
      low_at(p)[1] = e.size;
      // The flags end at byte 32. A shorter entry has no room for these fields, and writing them
      // would spill past its declared size.
      if (e.size >= 32) {
        std::memcpy(low_at(p + 8), &e.base, 8);
        std::memcpy(low_at(p + 16), &e.length, 8);
        std::memcpy(low_at(p + 28), &e.flags, 4);
      }
      p += e.size;
    }
    sdt_header(at, "SRAT", static_cast<uint32_t>(p - at));
  }
};

TEST_F(AcpiTest, RootPointerFromThePageFirst) {
  page->acpi_root_address = 0x7fe14000;
  // A valid pointer in the BIOS area makes the test meaningful: were the page's address ignored,
  // the scan would return 0xe0000 instead.
  rsdp(0xe0000, 0, 0x80000, 0);
  EXPECT_EQ(acpi_root_pointer_locate(), 0x7fe14000u);
}

TEST_F(AcpiTest, BiosScanOrderAndChecksums) {
  struct {
    const char* name;
    // A real-mode segment, so 0x9fc0 means address 0x9fc00.
    uint16_t ebda;
    std::vector<std::pair<uint64_t, bool>> candidates;  // address, checksum good
    uint8_t revision;
    uint64_t want;
  } cases[] = {
      {"EBDA first", 0x9fc0, {{0x9fc00 + 0x100, true}, {0xf5000, true}}, 0, 0x9fd00},
      {"EBDA only searched in its first KiB", 0x9f00, {{0x9f000 + 0x400, true}, {0xf5000, true}}, 0, 0xf5000},
      {"EBDA segment 0x40 is not searched", 0x40, {{0x400, true}, {0xe0040, true}}, 0, 0xe0040},
      {"bad checksum skipped", 0, {{0xe0000, false}, {0xe0040, true}}, 0, 0xe0040},
      {"revision 2 needs the extended checksum", 0, {{0xfff00, true}}, 2, 0xfff00},
      {"nothing", 0, {}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case afresh. Without it a pointer planted by an earlier case could be found, and
    // the last case expects none.
    SetUp();
    std::memcpy(low_at(0x40e), &c.ebda, 2);
    for (auto [a, good] : c.candidates) rsdp(a, c.revision, 0x80000, 0x81000, good);
    EXPECT_EQ(acpi_root_pointer_locate(), c.want);
  }
  // A bad extended checksum on a revision-2 pointer rejects it.
  SetUp();
  rsdp(0xe0000, 2, 0x80000, 0x81000);
  // Byte 33 is outside the first 20 bytes, so the basic checksum still holds and the 36-byte one
  // alone fails.
  low_at(0xe0000)[33] ^= 0x5a;
  EXPECT_EQ(acpi_root_pointer_locate(), 0u);
}

TEST_F(AcpiTest, FirmwareConfigTablesGiveTheRootPointer) {
  // 64-bit system table at 0x50000 with three configuration tables at 0x51000.
  std::memcpy(page->firmware_info.firmware_kind_tag, "EL64", 4);
  page->firmware_info.system_table_low = 0x50000;
  uint32_t count = 3;
  uint64_t array = 0x51000;
  std::memcpy(low_at(0x50000 + 0x68), &count, 4);
  std::memcpy(low_at(0x50000 + 0x70), &array, 8);
  const uint8_t acpi10[16] = {0x30, 0x2d, 0x9d, 0xeb, 0x88, 0x2d, 0xd3, 0x11,
                              0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d};
  const uint8_t acpi20[16] = {0x71, 0xe8, 0x68, 0x88, 0xf1, 0xe4, 0xd3, 0x11,
                              0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81};
  // A 64-bit configuration table entry is a 16-byte GUID followed by an 8-byte table address, 24
  // bytes in total. Calling it again with the same index overwrites that entry, which is how the
  // steps below remove one GUID at a time.
  auto entry = [&](int i, const uint8_t* guid, uint64_t table) {
    std::memcpy(low_at(array + 24 * i), guid, 16);
    std::memcpy(low_at(array + 24 * i + 16), &table, 8);
  };
  const uint8_t other[16] = {1};
  entry(0, other, 0x1111);
  entry(1, acpi10, 0x2222);
  entry(2, acpi20, 0x3333);
  EXPECT_EQ(acpi_root_pointer_locate(), 0x3333u);  // 2.0 wins over 1.0
  entry(2, other, 0x3333);
  EXPECT_EQ(acpi_root_pointer_locate(), 0x2222u);
  entry(1, other, 0x2222);
  rsdp(0xe0040, 0, 0x80000, 0);
  EXPECT_EQ(acpi_root_pointer_locate(), 0xe0040u);  // neither GUID: the BIOS areas

  serial_on();
  count = 0;
  array = 0;
  // A null array address halts the boot instead of falling back to the BIOS areas, even though the
  // pointer planted at 0xe0040 is still there.
  std::memcpy(low_at(0x50000 + 0x70), &array, 8);
  EXPECT_TRUE(halts([] { acpi_root_pointer_locate(); }));
  EXPECT_EQ(serial(), "\r\n\r\nEFI config table not found.\r\n\r\n -- System halted");
  // Dropped so that the next comparison sees just the second message.
  state().serial.clear();
  page->firmware_info.system_table_low = 0;
  EXPECT_TRUE(halts([] { acpi_root_pointer_locate(); }));
  EXPECT_EQ(serial(),
            "\r\n\r\nEFI support advertised, but unable to locate system table.\r\n\r\n -- System halted");
}

TEST_F(AcpiTest, SratRegionsAndRootChoice) {
  // RSDT names a decoy SRAT-less table and SRAT A; XSDT names SRAT B.
  sdt_header(0x83000, "APIC", 44);
  srat(0x84000, {{0x100000, 0x7ff00000, 0}, {0x100000000, 0x40000000, 0x2}});  // A: second hot-plug
  // Flag value 1 does not exclude a region; bit 1 (value 2) marks hot-pluggable memory, as in
  // table A. Both regions of B are therefore expected, but one of A.
  srat(0x85000, {{0x200000, 0x1000000, 1}, {0x40000000, 0x10000000, 0}});     // B
  root(0x80000, false, {0x83000, 0x84000});
  // The null first entry has to be passed over for the SRAT behind it to be found.
  root(0x81000, true, {0, 0x85000});
  rsdp(0xe0000, 2, 0x80000, 0x81000);
  page->acpi_root_address = 0xe0000;

  struct {
    const char* cmdline;
    std::vector<memory_span> want;
  } cases[] = {
      {"quiet", {{0x200000, 0x1000000}, {0x40000000, 0x10000000}}},
      {"acpi=rsdt", {{0x100000, 0x7ff00000}}},
      {"acpi=off", {}},
      {"acpi_rsdp=0xe0100", {}},  // an RSDP of revision 0 there: the RSDT
  };
  rsdp(0xe0100, 0, 0x80000, 0x81000);
  // The index is tied to the position of the acpi_rsdp= case. That option overrides the page's
  // address, and revision 0 selects the RSDT although an XSDT address is filled in.
  cases[3].want = {{0x100000, 0x7ff00000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmdline);
    set_cmdline(c.cmdline);
    int n = srat_fixed_memory_regions_collect();
    // Stops the test on a mismatch, since the loop below indexes want by n.
    ASSERT_EQ(n, static_cast<int>(c.want.size()));
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(immovable_regions[i].start, c.want[i].start);
      EXPECT_EQ(immovable_regions[i].size, c.want[i].size);
    }
  }
}

// The table is rebuilt at the same address for each case, and its length field keeps leftovers of
// a longer predecessor out of the scan. In the zero-length case a good region comes first, yet the
// result is 0: a malformed subtable discards what was already collected.
TEST_F(AcpiTest, SratThatCountsAsUnusable) {
  root(0x80000, false, {0x84000});
  rsdp(0xe0000, 0, 0x80000, 0);
  page->acpi_root_address = 0xe0000;
  set_cmdline("quiet");
  struct {
    const char* name;
    std::vector<affinity> entries;
    int want;
  } cases[] = {
      {"zero-length subtable", {{0x100000, 0x1000, 0}, {0, 0, 0, 1, 0}}, 0},
      {"length-0 region and hot-pluggable not recorded",
       {{0x100000, 0, 0}, {0x200000, 0x1000, 2}, {0x300000, 0x1000, 0}}, 1},
      {"other subtable types skipped", {{0, 0, 0, 0, 16}, {0x300000, 0x1000, 0}}, 1},
      {"a short memory-affinity entry is not read", {{0x300000, 0x1000, 0, 1, 24}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srat(0x84000, c.entries);
    EXPECT_EQ(srat_fixed_memory_regions_collect(), c.want);
  }
  std::vector<affinity> many;
  // Separate 4 KiB regions 1 MiB apart, from 0x100000 to 0x7f00000. 127 is the largest count still
  // reported.
  for (int i = 0; i < 127; ++i) many.push_back({0x100000ull * (i + 1), 0x1000, 0});
  srat(0x84000, many);
  EXPECT_EQ(srat_fixed_memory_regions_collect(), 127);
  many.push_back({0x90000000, 0x1000, 0});
  srat(0x84000, many);
  EXPECT_EQ(srat_fixed_memory_regions_collect(), 0);  // 128 regions count as none
}

TEST_F(AcpiTest, ShortRootTablesGiveNothing) {
  srat(0x84000, {{0x100000, 0x1000, 0}});
  rsdp(0xe0000, 2, 0x80000, 0x81000);
  page->acpi_root_address = 0xe0000;
  set_cmdline("quiet");
  // One byte short of the 36-byte header plus one 8-byte entry. The full-length table written next
  // yields a region, so the length is what made the difference.
  sdt_header(0x81000, "XSDT", 43);
  EXPECT_EQ(srat_fixed_memory_regions_collect(), 0);
  root(0x81000, true, {0x84000});
  EXPECT_EQ(srat_fixed_memory_regions_collect(), 1);
  rsdp(0xe0000, 0, 0, 0);
  EXPECT_EQ(srat_fixed_memory_regions_collect(), 0);  // RSDT address 0
  rsdp(0xe0000, 0, 0x80000, 0);
  // The same limit for 4-byte entries: 36 + 4 = 40, so 39 holds none.
  sdt_header(0x80000, "RSDT", 39);
  EXPECT_EQ(srat_fixed_memory_regions_collect(), 0);
}

// --- firmware-table readers ------------------------------------------------
TEST_F(AcpiTest, FirmwareTableReadersInBothWidths) {
  struct {
    const char* tag;
    int kind;
    unsigned entry_size;
  } widths[] = {{"EL64", boot_firmware_el64, 24}, {"EL32", boot_firmware_el32, 20}};
  const uint64_t systab = 0x60000, array = 0x61000;
  const uint8_t guid[16] = {0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  uint64_t lo, hi;
  // The finder takes the GUID as two 64-bit halves in memory order, so they are copied rather than
  // assembled from the bytes.
  std::memcpy(&lo, guid, 8);
  std::memcpy(&hi, guid + 8, 8);
  for (const auto& w : widths) {
    SCOPED_TRACE(w.tag);
    SetUp();
    std::memcpy(page->firmware_info.firmware_kind_tag, w.tag, 4);
    page->firmware_info.system_table_low = systab;
    uint32_t count = 3;
    if (w.kind == boot_firmware_el64) {
      std::memcpy(low_at(systab + 0x68), &count, 4);
      std::memcpy(low_at(systab + 0x70), &array, 8);
    } else {
      // The 32-bit system table has its count at 0x40 and a 4-byte array address at 0x44, hence
      // the narrowed copy.
      uint32_t a32 = array;
      std::memcpy(low_at(systab + 0x40), &count, 4);
      std::memcpy(low_at(systab + 0x44), &a32, 4);
    }
    // The GUID twice: the first entry's table counts.
    for (uint32_t i = 0; i < 3; ++i) {
      uint8_t g[16] = {0};
      if (i > 0) std::memcpy(g, guid, 16);
      std::memcpy(low_at(array + w.entry_size * i), g, 16);
      // The address carries the entry index, so a result of 0xabc001 shows that entry 1 matched
      // and not its duplicate, entry 2.
      uint64_t table = 0xabc000 + i;
      // Copies 8 or 4 bytes, the pointer width left after the GUID.
      std::memcpy(low_at(array + w.entry_size * i + 16), &table, w.entry_size - 16);
    }
    EXPECT_EQ(boot_firmware_kind(page), w.kind);
    uint64_t got_array = 0;
    uint32_t got_count = 0;
    ASSERT_EQ(boot_firmware_config_tables(page, &got_array, &got_count), 0);
    EXPECT_EQ(got_array, array);
    EXPECT_EQ(got_count, 3u);
    EXPECT_EQ(boot_firmware_config_table_find(page, array, 3, lo, hi), 0xabc001u);
    // With a count of 1 just entry 0 is examined, whose GUID is zeros, so the match at entry 1
    // must stay out of reach.
    EXPECT_EQ(boot_firmware_config_table_find(page, array, 1, lo, hi), 0u);
    EXPECT_EQ(boot_firmware_config_table_find(page, array, 0, lo, hi), 0u);
    EXPECT_EQ(boot_firmware_config_tables(page, nullptr, &got_count), -22);
  }
  SetUp();
  std::memcpy(page->firmware_info.firmware_kind_tag, "EL16", 4);
  page->firmware_info.system_table_low = systab;
  uint64_t a;
  uint32_t n;
  // An unknown tag counts as no firmware, and the readers then fail although a system table
  // address is set.
  EXPECT_EQ(boot_firmware_kind(page), boot_firmware_none);
  EXPECT_EQ(boot_firmware_config_tables(page, &a, &n), -22);
  EXPECT_EQ(boot_firmware_config_table_find(page, array, 3, lo, hi), 0u);
}

TEST_F(AcpiTest, FirmwareDataNodeReplacesTheArrayButNotTheCount) {
  std::memcpy(page->firmware_info.firmware_kind_tag, "EL64", 4);
  page->firmware_info.system_table_low = 0x60000;
  page->firmware_info.system_table_high = 0;
  uint32_t count = 7;
  uint64_t array = 0x61000;
  std::memcpy(low_at(0x60000 + 0x68), &count, 4);
  std::memcpy(low_at(0x60000 + 0x70), &array, 8);
  guarded_memory nodes{0x1000};
  auto* first = reinterpret_cast<bootabi::boot_data_node*>(nodes.data());
  auto* second = reinterpret_cast<bootabi::boot_data_node*>(nodes.data() + 0x100);
  first->next_node = nodes.address() + 0x100;
  first->node_type = 5;  // another type first
  first->data_length = 24;
  second->next_node = 0;
  second->node_type = 4;
  second->data_length = 24;
  uint64_t replacement = 0x62000;
  // The replacement array address sits in bytes 16 to 23 of the node's 24-byte payload. The type 5
  // node ahead of it checks that the list is followed through next_node.
  std::memcpy(second->data + 16, &replacement, 8);
  page->header_copy.boot_data_list = nodes.address();
  uint64_t got = 0;
  uint32_t n = 0;
  ASSERT_EQ(boot_firmware_config_tables(page, &got, &n), 0);
  EXPECT_EQ(got, replacement);
  EXPECT_EQ(n, 7u);
  // A zero address in the node means no replacement, so the system table's own array is reported
  // again.
  replacement = 0;
  std::memcpy(second->data + 16, &replacement, 8);
  ASSERT_EQ(boot_firmware_config_tables(page, &got, &n), 0);
  EXPECT_EQ(got, array);
}

}  // namespace
}  // namespace roads
