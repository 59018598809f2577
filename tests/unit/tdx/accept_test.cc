#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "boot/extract/console.h"
#include "boot/extract/steps.h"
#include "boot/guest/memory_accept.h"
#include "boot/guest/tdx.h"
#include "tests/common/guarded_memory.h"
#include "tests/unit/tdx/tdx_fixture.h"

using bootabi::unaccepted_memory_table;

namespace {

constexpr uint64_t mib = 0x100000, gib4 = 0x100000000ull;

using PendingRange = td_guest;

// The request covers 1 MiB to 5 MiB past the base. With 2 MiB units the start rounds down to unit
// 0 and the end up to 6 MiB, so units 0 to 2 are accepted and unit 3 keeps its bit, 0x08.
TEST_F(PendingRange, WidensToWholeUnitsAndAcceptsEachRunOnce) {
  guarded_table g(2 * mib, gib4, 8);
  for (unsigned i = 0; i < 4; ++i) g.set(i);
  g.use();
  accept_pending_range(gib4 + mib, gib4 + 5 * mib);
  const std::vector<std::pair<uint64_t, unsigned>> want = {
      {gib4, 1}, {gib4 + 2 * mib, 1}, {gib4 + 4 * mib, 1}};
  EXPECT_EQ(td->acceptances, want);
  EXPECT_EQ(g.t->pending_bits[0], 0x08);
}

TEST_F(PendingRange, RunsInAscendingOrder) {
  guarded_table g(2 * mib, gib4, 8);
  // Unit 2 stays unmarked, so the request must step over the gap at 4 MiB without accepting it
  // again.
  g.set(0), g.set(1), g.set(3);
  g.use();
  accept_pending_range(gib4, gib4 + 8 * mib);
  const std::vector<std::pair<uint64_t, unsigned>> want = {
      {gib4, 1}, {gib4 + 2 * mib, 1}, {gib4 + 6 * mib, 1}};
  EXPECT_EQ(td->acceptances, want);
  EXPECT_EQ(g.t->pending_bits[0], 0);
}

TEST_F(PendingRange, NothingBelowTheBaseOrWithoutATableAndNothingPastTheReach) {
  // One bitmap byte describes 8 units of 2 MiB, so the table reaches 16 MiB past its base.
  guarded_table g(2 * mib, gib4, 1);
  for (unsigned i = 0; i < 8; ++i) g.set(i);
  accept_pending_range(0, 2 * gib4);  // no table in use
  g.use();
  accept_pending_range(0, gib4 - 1);
  // Covers both calls above: the one without a table and the one that ends below the base.
  EXPECT_EQ(arch::host().tdcalls, 0u);
  // Starting below the base begins at unit 0; the reach is 8 units.
  accept_pending_range(gib4 - 64 * mib, gib4 + 64 * mib);
  EXPECT_EQ(td->acceptances.size(), 8u);
  EXPECT_EQ(td->acceptances.front().first, gib4);
  EXPECT_EQ(td->acceptances.back().first, gib4 + 14 * mib);
  EXPECT_EQ(g.t->pending_bits[0], 0);
}

// Random tables, bits and requests against a unit-by-unit model: every
// marked unit the request overlaps is accepted exactly once and loses its
// bit, nothing else is accepted or cleared, and acceptance goes upwards.
TEST_F(PendingRange, MatchesTheUnitModel) {
  std::mt19937_64 rng(12345);
  for (int iteration = 0; iteration < 400; ++iteration) {
    // Each round needs a fresh module; otherwise pages accepted in earlier rounds would still be
    // counted and spoil the exactly-once check.
    SetUp();
    uint32_t unit = 1u << (12 + rng() % 6);
    uint64_t base = (rng() % (uint64_t{1} << 40)) & ~uint64_t{unit - 1};
    // Zero bytes is a wanted case: a table with an empty bitmap must lead to no acceptance.
    uint64_t bytes = 8 * (rng() % 3);
    guarded_table g(unit, base, bytes);
    unsigned nbits = static_cast<unsigned>(bytes * 8);
    for (unsigned i = 0; i < nbits; ++i)
      if (rng() % 3) g.set(i);
    std::vector<bool> before(nbits);
    for (unsigned i = 0; i < nbits; ++i) before[i] = g.bit(i);
    // Eight units more than the bitmap holds, with the start shifted four units down, lets
    // requests begin below the base and run past the reach. Neither end is aligned to a unit.
    uint64_t span = uint64_t{nbits + 8} * unit;
    uint64_t start = base + rng() % span - 4 * uint64_t{unit};
    uint64_t end = start + rng() % span;
    // With a base less than four units above zero the subtraction can wrap to a huge address; such
    // a start is replaced by 0.
    if (base < 4 * uint64_t{unit} && start > base + span) start = 0;
    g.use();
    accept_pending_range(start, end);

    uint64_t reach = uint64_t{nbits} * unit;
    std::vector<uint64_t> want_pages;
    for (unsigned k = 0; k < nbits; ++k) {
      uint64_t lo = base + uint64_t{k} * unit, hi = lo + unit;
      // Strict comparisons keep out units that merely touch the request. With 0x1000 units from
      // base 0x10000, the request 0x11000 to 0x12000 takes unit 1 alone: unit 0 ends where it
      // starts, and unit 2 starts where it ends.
      bool overlaps = end >= base && hi > start && lo < end && lo < base + reach;
      bool accept = overlaps && before[k];
      EXPECT_EQ(g.bit(k), before[k] && !accept) << iteration << " unit " << k;
      if (accept)
        for (uint64_t p = lo; p < hi; p += 0x1000) want_pages.push_back(p >> 12);
    }
    std::vector<uint64_t> got_pages;
    // Page numbers are gathered in the map's own order and must match the ascending list of the
    // model, so this relies on the map being sorted.
    for (auto& [page, times] : td->accepted_pages) {
      EXPECT_EQ(times, 1u);
      got_pages.push_back(page);
    }
    EXPECT_EQ(got_pages, want_pages) << "iteration " << iteration;
    // The page map has lost the order of the calls, so the log is checked for rising addresses
    // separately.
    for (size_t i = 1; i < td->acceptances.size(); ++i)
      EXPECT_LT(td->acceptances[i - 1].first, td->acceptances[i].first);
  }
}

// The configuration tables of a 64-bit or 32-bit system table in low memory.
struct locate_case {
  const char* name;
  const char* tag;
  // False leaves the table's GUID out of the array, so the search has to come back empty.
  bool install;
  uint32_t version, unit;
  uint64_t base, bitmap_bytes;
  bool found;
  const char* message;  // printed before a halt, "" for none
  bool halts;
};
void PrintTo(const locate_case& c, std::ostream* os) { *os << c.name; }

class TableLocate : public td_guest, public ::testing::WithParamInterface<locate_case> {};

TEST_P(TableLocate, FindsVersionOneAndRefusesWhatCannotBeRead) {
  const locate_case& c = GetParam();
  serial_on();
  // Drops what console setup sent, so that the rows without a message can demand completely empty
  // output.
  machine().uarts[0x3F8].sent.clear();
  uint8_t* low = arch::host().low_memory;
  const uint64_t systab = 0x50000, array = 0x51000, table = 0x52000;
  memcpy(page.firmware_info.firmware_kind_tag, c.tag, 4);
  page.firmware_info.system_table_low = systab;
  // A 64-bit entry is a 16-byte GUID and an 8-byte pointer, 24 bytes in all; a 32-bit one has a
  // 4-byte pointer and takes 20. The count and array fields move with the pointer size too.
  bool wide = strcmp(c.tag, "EL32") != 0;
  uint32_t count = 2, entry = wide ? 24 : 20;
  memcpy(low + systab + (wide ? 0x68 : 0x40), &count, 4);
  memcpy(low + systab + (wide ? 0x70 : 0x44), &array, wide ? 8 : 4);
  // The first entry carries a foreign GUID, so the wanted one is found only by stepping the right
  // entry size.
  memset(low + array, 0x11, 16);
  memcpy(low + array + 16, &systab, 4);
  if (c.install) memcpy(low + array + entry, &bootabi::unaccepted_memory_table_guid, 16);
  // Four bytes serve both layouts because the address is below 4 GiB; a wide pointer relies on its
  // upper half already being zero.
  memcpy(low + array + entry + 16, &table, 4);
  unaccepted_memory_table t{c.version, c.unit, c.base, c.bitmap_bytes};
  memcpy(low + table, &t, sizeof t);

  // If the call halts, the inner expectation is never evaluated; the pointer check below still
  // shows that a refused table was not put in use.
  bool stopped = halts([&] { EXPECT_EQ(unaccepted_table_locate(), c.found); });
  EXPECT_EQ(stopped, c.halts);
  EXPECT_EQ(unaccepted_memory_table_ptr, c.found ? table : 0);
  if (*c.message)
    EXPECT_NE(serial().find(c.message), std::string::npos) << serial();
  else
    EXPECT_EQ(serial(), "");
}

constexpr uint32_t two_mib = 0x200000;
// Two rows depend on arithmetic. A bitmap of 2^28 bytes means 2^31 units, a count that no longer
// fits a signed 32-bit integer. In "reach_wraps" the base is 2^40 below the top of the address
// space, while 2^23 units of 2 MiB span 2^44 bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, TableLocate,
    ::testing::Values(
        locate_case{"wide", "EL64", true, 1, two_mib, 4 * gib4, 64, true, "", false},
        locate_case{"narrow", "EL32", true, 1, two_mib, 0, 2, true, "", false},
        locate_case{"not_a_firmware_boot", "EL16", true, 1, two_mib, 0, 2, false, "", false},
        locate_case{"no_table", "EL64", false, 1, two_mib, 0, 2, false, "", false},
        locate_case{"version_two", "EL64", true, 2, two_mib, 0, 2, false,
                    "Unknown version of unaccepted memory table", true},
        locate_case{"unit_zero", "EL64", true, 1, 0, 0, 2, false,
                    "Unknown version of unaccepted memory table", true},
        locate_case{"unit_not_power_of_two", "EL64", true, 1, 3 * mib, 0, 2, false,
                    "Unknown version of unaccepted memory table", true},
        locate_case{"base_not_aligned", "EL64", true, 1, two_mib, mib, 2, false,
                    "Unknown version of unaccepted memory table", true},
        locate_case{"bitmap_needs_wide_indexes", "EL64", true, 1, 0x1000, 0, 1ull << 28, false,
                    "Unknown version of unaccepted memory table", true},
        locate_case{"reach_wraps", "EL64", true, 1, two_mib, ~0ull << 40, 1ull << 20, false,
                    "Unknown version of unaccepted memory table", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TableLocate, MissingConfigurationTablesWarn) {
  serial_on();
  machine().uarts[0x3F8].sent.clear();
  memcpy(page.firmware_info.firmware_kind_tag, "EL64", 4);
  // A null system table under a valid tag is reported, but the call returns false instead of
  // halting.
  page.firmware_info.system_table_low = 0;
  EXPECT_FALSE(unaccepted_table_locate());
  EXPECT_EQ(serial(), "\r\n\r\nEFI config table not found.\r\n\r\n");
}

}  // namespace
