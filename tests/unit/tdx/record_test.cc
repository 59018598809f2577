// The stub's marking of final-map ranges: each byte of a range is either
// accepted at once, exactly once, or covered by exactly one set bit.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "boot/firmware/later_steps.h"
#include "boot/guest/memory_accept.h"
#include "tests/common/guarded_memory.h"
#include "tests/unit/tdx/tdx_fixture.h"

namespace {

constexpr uint64_t mib = 0x100000, gib4 = 0x100000000ull;

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

// Neighbouring pieces joined, since page acceptances do not show where one
// immediate acceptance ended and the next began.
Ranges joined(Ranges r) {
  Ranges out;
  for (auto& [s, e] : r) {
    if (s == e) continue;
    if (!out.empty() && out.back().second == s)
      out.back().second = e;
    else
      out.push_back({s, e});
  }
  return out;
}

Ranges accepted_runs(const simtd::module& td) {
  Ranges r;
  for (auto& [address, level] : td.acceptances)
    r.push_back({address, address + (level == 2 ? 0x40000000ull : level == 1 ? 0x200000 : 0x1000)});
  return joined(r);
}

// An independent model of the immediate acceptance: head, aligned middle, tail.
Ranges model_immediate(uint64_t s, uint64_t e, uint64_t u, uint64_t b, uint64_t top) {
  Ranges r;
  if (e - s < 2 * u) return {{s, e}};
  uint64_t as = (s + u - 1) / u * u, ae = e / u * u;
  r.push_back({s, as});
  r.push_back({ae, e});
  if (as < b) r.push_back({as, std::min(b, ae)});
  if (ae > top) r.push_back({std::max(as, top), ae});
  return r;
}

using RangeRecord = td_guest;

struct record_case {
  const char* name;
  uint64_t start, end;
  Ranges immediate;
  std::vector<unsigned> bits;
};
void PrintTo(const record_case& c, std::ostream* os) { *os << c.name; }

class RecordCases : public td_guest, public ::testing::WithParamInterface<record_case> {};

TEST_P(RecordCases, AcceptsWhatTheBitmapCannotHold) {
  const record_case& c = GetParam();
  guarded_table m(2 * mib, gib4, 8);  // 64 units from 4 GiB
  m.use();
  unaccepted_range_record(c.start, c.end);
  EXPECT_EQ(accepted_runs(*td), joined(c.immediate));
  std::vector<unsigned> bits;
  for (unsigned i = 0; i < 64; ++i)
    if (m.bit(i)) bits.push_back(i);
  EXPECT_EQ(bits, c.bits);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RecordCases,
    ::testing::Values(
        record_case{"short_range_whole", gib4 + mib + 0x1000, gib4 + 4 * mib,
                    {{gib4 + mib + 0x1000, gib4 + 4 * mib}}, {}},
        record_case{"five_mib_on_a_boundary", gib4 + 2 * mib, gib4 + 7 * mib,
                    {{gib4 + 6 * mib, gib4 + 7 * mib}}, {1, 2}},
        record_case{"half_below_the_base", gib4 - 4 * mib, gib4 + 4 * mib,
                    {{gib4 - 4 * mib, gib4}}, {0, 1}},
        record_case{"wholly_below_the_base", gib4 - 64 * mib, gib4 - 32 * mib,
                    {{gib4 - 64 * mib, gib4 - 32 * mib}}, {}},
        record_case{"past_the_reach", gib4 + 120 * mib, gib4 + 140 * mib,
                    {{gib4 + 128 * mib, gib4 + 140 * mib}}, {60, 61, 62, 63}},
        record_case{"head_and_tail", gib4 + 3 * mib, gib4 + 9 * mib,
                    {{gib4 + 3 * mib, gib4 + 4 * mib}, {gib4 + 8 * mib, gib4 + 9 * mib}},
                    {2, 3}},
        record_case{"empty", gib4 + 2 * mib, gib4 + 2 * mib, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RangeRecord, WithoutATableTheRangeIsAcceptedAtOnce) {
  unaccepted_memory_table_ptr = 0;
  unaccepted_range_record(gib4, gib4 + 64 * mib);
  EXPECT_EQ(accepted_runs(*td), (Ranges{{gib4, gib4 + 64 * mib}}));
}

TEST_F(RangeRecord, MatchesTheModelOnRandomTablesAndRanges) {
  std::mt19937_64 rng(777);
  for (int iteration = 0; iteration < 300; ++iteration) {
    SetUp();
    uint32_t u = 1u << (13 + rng() % 5);
    uint64_t base = (uint64_t{1} << 32) + (rng() % 64) * u;
    uint64_t bytes = 8 * (1 + rng() % 2);
    guarded_table m(u, base, bytes);
    m.use();
    const uint64_t top = base + bytes * 8 * u;
    auto pages = [&](uint64_t n) { return n * 0x1000; };
    uint64_t start = base - 16 * uint64_t{u} + pages(rng() % (bytes * 8 * u / 0x1000 + 40));
    uint64_t end = start + pages(rng() % (bytes * 8 * u / 0x1000 / 2 + 8));
    // Earlier ranges, recorded the same way, leave bits set elsewhere.
    std::vector<bool> before(bytes * 8);
    for (uint64_t i = 0; i < bytes * 8; ++i) before[i] = m.bit(i);
    unaccepted_range_record(start, end);

    Ranges want = start < end ? joined(model_immediate(start, end, u, base, top)) : Ranges{};
    EXPECT_EQ(accepted_runs(*td), want) << "iteration " << iteration;
    for (auto& [page, times] : td->accepted_pages) {
      EXPECT_EQ(times, 1u);
      EXPECT_TRUE(page << 12 >= start && page << 12 < end);
    }
    // Every page of the range: accepted, or under a set bit; never both.
    for (uint64_t a = start; a < end; a += 0x1000) {
      bool accepted = td->accepted(a);
      bool marked = a >= base && a < top && m.bit((a - base) / u);
      EXPECT_NE(accepted, marked) << iteration << " " << std::hex << a;
    }
    // A bit is set only for a unit wholly inside a range of two units or more.
    for (uint64_t i = 0; i < bytes * 8; ++i) {
      uint64_t lo = base + i * u;
      bool inside = lo >= start && lo + u <= end && end - start >= 2 * uint64_t{u};
      EXPECT_EQ(m.bit(i), before[i] || inside) << iteration << " unit " << i;
    }
  }
}

}  // namespace
