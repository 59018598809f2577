// Page-state changes: single pages over the MSR protocol, ranges in batches
// through the GHCB page, and a hypervisor that misbehaves in each way.
#include <map>
#include <set>

#include "sev_fixture.h"

#include "boot/extract/ident_map.h"

using namespace sevtest;

namespace {

constexpr uint64_t kib = 1024, mib = 1024 * kib;

class PageStateTest : public SevTest {
 protected:
  // An SNP guest with its GHCB page set up and registered.
  void snp_guest() {
    sev_processor(0x7);
    sev_status_copy = 0x7;
    encryption_mask = mask47;
    ghcb_protocol_version = 2;
    ghcb_mapped();
    ghcb_private();
  }
  // The PVALIDATE calls that validate (the GHCB page's own invalidation
  // left out), in order.
  std::vector<std::string> validations() const {
    std::vector<std::string> v;
    for (const auto& l : hv.log)
      if (l.rfind("pvalidate ", 0) == 0 && l.substr(l.size() - 2) == " 1") v.push_back(l);
    return v;
  }
};

TEST_F(PageStateTest, RangesAreBatched) {
  const struct {
    const char* name;
    uint64_t start, end;
    // One inner vector per GHCB exit, holding at most 64 entries. From 1M to 2M there are 256
    // small pages, so four full batches, and then one huge entry at 2M. 2M..3M+8K is aligned but
    // shorter than 2M, so it takes 258 small pages: four batches and a remainder of two.
    std::vector<std::vector<bool>> batches;  // huge flag per entry
  } cases[] = {
      {"2M..6M", 2 * mib, 6 * mib, {{true, true}}},
      {"1M..4M",
       1 * mib,
       4 * mib,
       {std::vector<bool>(64, false), std::vector<bool>(64, false), std::vector<bool>(64, false),
        std::vector<bool>(64, false), {true}}},
      {"2M..3M+8K",
       2 * mib,
       3 * mib + 8 * kib,
       {std::vector<bool>(64, false), std::vector<bool>(64, false), std::vector<bool>(64, false),
        std::vector<bool>(64, false), std::vector<bool>(2, false)}},
      {"64 pages", 1 * mib, 1 * mib + 64 * 4 * kib, {std::vector<bool>(64, false)}},
      {"65 pages", 1 * mib, 1 * mib + 65 * 4 * kib, {std::vector<bool>(64, false), {false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    snp_guest();
    outcome o = run([&] { snp_validate_range_via_ghcb(c.start, c.end); });
    ASSERT_FALSE(o.halted);
    EXPECT_TRUE(hv.violations.empty()) << hv.violations.front();
    // The GHCB page's own change went over the MSR protocol first.
    std::vector<simhv::psc_record> log(hv.psc_log.begin() + 1, hv.psc_log.end());
    size_t at = 0;
    EXPECT_EQ(hv.psc_exits, c.batches.size());
    // The expected address advances by the size of each entry, so a gap, an overlap or a wrong
    // order shows as a frame mismatch.
    uint64_t address = c.start;
    for (const auto& batch : c.batches) {
      for (bool huge : batch) {
        // Must be fatal, since the lines below index the log.
        ASSERT_LT(at, log.size());
        EXPECT_EQ(log[at].frame, address >> 12);
        EXPECT_EQ(log[at].operation, 1u);
        EXPECT_EQ(log[at].huge, huge);
        address += huge ? 2 * mib : 4 * kib;
        ++at;
      }
    }
    EXPECT_EQ(at, log.size());
    // Checks the table row itself: the listed batches must cover the range exactly.
    EXPECT_EQ(address, c.end);
    // Stepping by 4K proves that a huge entry validated all 512 of its pages, not just the first.
    for (uint64_t a = c.start; a < c.end; a += 4 * kib) ASSERT_TRUE(hv.validated(a)) << std::hex << a;
  }
}

TEST_F(PageStateTest, SlowHypervisorIsAskedAgain) {
  snp_guest();
  // The ten pages fit in one batch, but each exit completes a single entry, so the guest must
  // repeat the exit until the batch is used up: ten exits.
  hv.fault.psc_entries_per_exit = 1;
  ASSERT_FALSE(run([] { snp_validate_range_via_ghcb(1 * mib, 1 * mib + 10 * 4 * kib); }).halted);
  EXPECT_EQ(hv.psc_exits, 10u);
  for (uint64_t a = 1 * mib; a < 1 * mib + 40 * kib; a += 4 * kib) EXPECT_TRUE(hv.validated(a));
}

// Each check ends the guest at the first exit that breaks it: a full batch
// (end_entry 63), one entry done per exit, and a hypervisor that would go
// on past 64 entries as far as the shared buffer holds them.
TEST_F(PageStateTest, MisbehavingHypervisorTerminates) {
  const struct {
    const char* name;
    decltype(simhv::knobs::psc_fault) fault;
    uint64_t info1, info2;
  } cases[] = {
      {"raises end_entry", simhv::knobs::psc_raise_end, 0, 0},
      {"lowers cur_entry", simhv::knobs::psc_lower_cur, 0, 0},
      {"makes no progress", simhv::knobs::psc_stall, 0, 0},
      {"reports an error", simhv::knobs::psc_error, 0, 0},
      {"writes the reserved word", simhv::knobs::psc_reserved, 0, 0},
      {"asks for an exception", simhv::knobs::psc_fine, 1, 0x80000b0dull},
      {"fails the exit", simhv::knobs::psc_fine, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    snp_guest();
    ASSERT_TRUE(boot_ghcb_page_prepare());
    hv.fault.psc_fault = c.fault;
    hv.fault.psc_entries_per_exit = 1;
    hv.fault.exit_info_1 = c.info1;
    hv.fault.exit_info_2 = c.info2;
    outcome o = run([] { snp_validate_range_via_ghcb(1 * mib, 1 * mib + 64 * 4 * kib); });
    EXPECT_EQ(o.terminated, reason(1, 1));
    EXPECT_EQ(hv.psc_exits, 1u);
    EXPECT_EQ(validations().size(), 0u);  // nothing validated
  }
}

TEST_F(PageStateTest, SizeMismatchFallsBackToSmallPages) {
  snp_guest();
  // The hypervisor backs this 2M range with 4K pages, so a 2M pvalidate there reports a size
  // mismatch.
  hv.fault.small_backed.insert(4 * mib);
  ASSERT_FALSE(run([] { snp_validate_range_via_ghcb(2 * mib, 6 * mib); }).halted);
  // The logged fields are the address in hex, the size (1 for 2M, 0 for 4K) and whether to
  // validate (1) or invalidate (0). The 2M attempt is made once and not retried.
  EXPECT_EQ(hv.count("pvalidate 400000 1 1"), 1u);
  EXPECT_EQ(hv.count("pvalidate 200000 1 1"), 1u);
  size_t small = 0;
  for (const auto& l : hv.log) small += l.rfind("pvalidate ", 0) == 0 && l.size() > 4 && l.substr(l.size() - 4) == " 0 1";
  // 2M / 4K = 512, so only the range at 4M fell back. The range at 2M stayed huge, and the GHCB
  // page's invalidation ends in 0 0 and is not counted.
  EXPECT_EQ(small, 512u);
  for (uint64_t a = 2 * mib; a < 6 * mib; a += 4 * kib) ASSERT_TRUE(hv.validated(a));
}

// Each failure ends the guest at the PVALIDATE that reports it.
TEST_F(PageStateTest, ValidationFailuresTerminate) {
  const struct {
    const char* name;
    uint64_t start, end;
    std::set<uint64_t> carry, small_backed, small_mismatch;
    std::map<uint64_t, uint32_t> result;
    bool single_page_first;  // 3 MiB through the MSR protocol first
    size_t validations;      // up to and with the failing one
    std::string last;
  } cases[] = {
      {"single page already validated", 2 * mib, 4 * mib, {3 * mib}, {}, {}, {}, true, 1,
       "pvalidate 300000 0 1"},
      {"4 KiB entry already validated", 1 * mib, 1 * mib + 16 * kib, {1 * mib + 8 * kib}, {}, {}, {}, false, 3,
       "pvalidate 102000 0 1"},
      {"2 MiB entry already validated", 2 * mib, 6 * mib, {4 * mib}, {}, {}, {}, false, 2,
       "pvalidate 400000 1 1"},
      {"small page already validated in the fallback", 2 * mib, 4 * mib, {2 * mib + 5 * 4 * kib}, {2 * mib}, {},
       {}, false, 7, "pvalidate 205000 0 1"},
      {"2 MiB entry answered 1", 2 * mib, 4 * mib, {}, {}, {}, {{2 * mib, 1}}, false, 1, "pvalidate 200000 1 1"},
      {"small page answered 3 in the fallback", 2 * mib, 4 * mib, {}, {2 * mib}, {}, {{2 * mib + 5 * 4 * kib, 3}},
       false, 7, "pvalidate 205000 0 1"},
      // Size mismatch on a 4 KiB entry has no smaller page to fall back to.
      {"4 KiB entry answered size mismatch", 1 * mib, 1 * mib + 16 * kib, {}, {}, {1 * mib + 4 * kib}, {}, false, 2,
       "pvalidate 101000 0 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    snp_guest();
    hv.fault.pvalidate_carry = c.carry;
    hv.fault.small_backed = c.small_backed;
    hv.fault.small_mismatch = c.small_mismatch;
    hv.fault.pvalidate_result = c.result;
    outcome o = run([&] {
      if (c.single_page_first) snp_page_make_private_msr(3 * mib);
      snp_validate_range_via_ghcb(c.start, c.end);
    });
    EXPECT_EQ(o.terminated, reason(1, 2));
    std::vector<std::string> v = validations();
    EXPECT_EQ(v.size(), c.validations);
    if (!v.empty()) EXPECT_EQ(v.back(), c.last);
  }
}

// No GHCB page for the exits: the tables do not map it.
TEST_F(PageStateTest, NoGhcbPageTerminates) {
  for (uint64_t end : {1 * mib, 1 * mib + 4 * kib}) {
    SCOPED_TRACE(end == 1 * mib ? "empty range" : "one page");
    SetUp();
    sev_processor(0x7);
    sev_status_copy = 0x7;
    encryption_mask = mask47;
    ghcb_protocol_version = 2;
    boot_table_pool = {tables.address(), tables.size(), 0};
    live_top_table = reinterpret_cast<uint64_t>(table_page_take(&boot_table_pool));
    outcome o = run([&] { snp_validate_range_via_ghcb(1 * mib, end); });
    EXPECT_EQ(o.terminated, reason(1, 1));
    EXPECT_EQ(current_ghcb, nullptr);
    EXPECT_EQ(hv.psc_exits, 0u);
    EXPECT_EQ(hv.count("pvalidate"), 0u);
  }
}

TEST_F(PageStateTest, EmptyRangeStillSetsUpTheGhcb) {
  snp_guest();
  ASSERT_FALSE(run([] { snp_validate_range_via_ghcb(8 * mib, 8 * mib); }).halted);
  EXPECT_NE(current_ghcb, nullptr);
  // The GHCB page's own change uses the MSR protocol and so does not count as a page-state exit.
  EXPECT_EQ(hv.psc_exits, 0u);
  EXPECT_TRUE(hv.registered_frame.has_value());
}

TEST_F(PageStateTest, SinglePages) {
  // Inactive SNP: nothing at all.
  sev_status_copy = 0x3;
  // Bit 2 of the status, SNP active, is clear in 0x3, so both calls must return without touching
  // an MSR or running pvalidate.
  snp_page_make_private_msr(1 * mib);
  snp_page_make_shared_msr(1 * mib);
  EXPECT_TRUE(hv.log.empty());

  // Private: state change first, then validation; shared the other way.
  SetUp();
  // Status alone is enough here: the MSR protocol needs no GHCB page.
  sev_status_copy = 0x7;
  ASSERT_FALSE(run([] { snp_page_make_private_msr(1 * mib); }).halted);
  EXPECT_TRUE(hv.validated(1 * mib));
  ASSERT_FALSE(run([] { snp_page_make_shared_msr(1 * mib); }).halted);
  EXPECT_FALSE(hv.assigned(1 * mib));
  std::vector<std::string> order;
  for (const auto& l : hv.log)
    if (l.rfind("msr 14", 0) == 0 || l.rfind("pvalidate", 0) == 0) order.push_back(l);
  // A page can be validated only once it is assigned to the guest, and must be invalidated before
  // it is given back. Hence the mirrored order: request then pvalidate for private, pvalidate then
  // request for shared.
  EXPECT_EQ(order, (std::vector<std::string>{"msr 14", "pvalidate 100000 0 1", "pvalidate 100000 0 0", "msr 14"}));
  EXPECT_EQ(hv.psc_log[0].operation, 1u);
  // 1M >> 12 = 0x100. Operation 1 makes a page private and 2 makes it shared.
  EXPECT_EQ(hv.psc_log[0].frame, 0x100u);
  EXPECT_EQ(hv.psc_log[1].operation, 2u);

  // Refused or wrongly answered requests.
  for (int which = 0; which < 2; ++which) {
    SetUp();
    sev_status_copy = 0x7;
    if (which == 0) hv.fault.psc_refuse_msr = true;
    // The reply repeats the request code 0x014 instead of carrying the response code 0x015.
    if (which == 1) hv.fault.msr_reply[0x014] = 0x014;
    EXPECT_EQ(run([] { snp_page_make_private_msr(1 * mib); }).terminated, reason(1, 1));
    // After a failed request the page's state is unknown, so pvalidate must not run on it.
    EXPECT_EQ(hv.count("pvalidate"), 0u);
  }
  // Invalidating a page that is not the guest's.
  SetUp();
  sev_status_copy = 0x7;
  // The page was never made private, so pvalidate fails first. The reason is therefore (1, 2), and
  // no state change is requested.
  EXPECT_EQ(run([] { snp_page_make_shared_msr(1 * mib); }).terminated, reason(1, 2));
  EXPECT_EQ(hv.count("msr 14"), 0u);
}

TEST_F(PageStateTest, RangesPageByPageWithoutAGhcb) {
  const struct {
    const char* name;
    uint64_t start, end;
    // Expected pages in order. The start rounds down and the end rounds up: 8M+1 to 8M+4K+1
    // touches two pages, 8M and 8M+4K.
    std::vector<uint64_t> pages;
  } cases[] = {
      {"empty", 8 * mib, 8 * mib, {}},
      {"three pages", 8 * mib, 8 * mib + 12 * kib, {8 * mib, 8 * mib + 4 * kib, 8 * mib + 8 * kib}},
      {"unaligned ends", 8 * mib + 1, 8 * mib + 4 * kib + 1, {8 * mib, 8 * mib + 4 * kib}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    sev_processor(0x7);
    sev_status_copy = 0x7;
    ASSERT_FALSE(run([&] { snp_validate_range_via_msr(c.start, c.end); }).halted);
    EXPECT_TRUE(hv.violations.empty()) << hv.violations.front();
    // No GHCB page: no exit but the MSR protocol's, and none registered.
    EXPECT_EQ(current_ghcb, nullptr);
    EXPECT_EQ(hv.psc_exits, 0u);
    EXPECT_FALSE(hv.registered_frame.has_value());
    std::vector<uint64_t> requested, validated;
    // The log holds frame numbers; shifting by 12 turns them back into addresses.
    for (const auto& r : hv.psc_log) requested.push_back(r.frame << 12);
    for (uint64_t a : c.pages) EXPECT_TRUE(hv.validated(a)) << hexs(a);
    // Comparing whole vectors also catches repeated, extra or reordered requests.
    EXPECT_EQ(requested, c.pages);
    // One pvalidate per page, and none at all for the empty range.
    EXPECT_EQ(hv.count("pvalidate"), c.pages.size());
  }
}

}  // namespace
