// Protected CPUID: table lookups, fix-ups with live values, the XSAVE size
// (also against this machine's own leaf 0xd) and the hypervisor sources.
#include <cpuid.h>

#include <algorithm>

#include "sev_fixture.h"

using namespace sevtest;
using bootabi::snp_cpuid_entry;

namespace {

// Entries go straight into snp_cpuid_table_local, so a test controls what the lookup finds without
// building a table page.
class CpuidTest : public SevTest {
 protected:
  // Clearing the whole table first drops entries from an earlier call. Entry order is kept, which
  // matters to tests with duplicate entries. An empty list leaves a count of zero.
  void table(std::initializer_list<snp_cpuid_entry> entries) {
    std::memset(&snp_cpuid_table_local, 0, sizeof snp_cpuid_table_local);
    uint32_t n = 0;
    for (const auto& e : entries) snp_cpuid_table_local.entry[n++] = e;
    snp_cpuid_table_local.count = n;
  }
  // The registers come before the XSAVE inputs here because few tests need those inputs; the
  // aggregate itself wants them the other way round.
  static snp_cpuid_entry entry(uint32_t f, uint32_t s, uint32_t a, uint32_t b, uint32_t c, uint32_t d,
                               uint64_t xcr0_in = 0, uint64_t xss_in = 0) {
    return {f, s, xcr0_in, xss_in, a, b, c, d, 0};
  }
  // Comparing the result and all four registers at once also catches a change in a register that a
  // fix-up should leave alone.
  struct answer {
    int result;
    uint32_t eax, ebx, ecx, edx;
    bool operator==(const answer&) const = default;
  };
  // The registers start as 0xdead, so an output that is never written cannot pass for a zero. With
  // null for the first two arguments, live values come over the MSR protocol, as the msr_reply
  // fault in FixupsTakeLiveFields shows.
  answer lookup(uint32_t f, uint32_t s) {
    cpuid_leaf_record r = {f, s, 0xdead, 0xdead, 0xdead, 0xdead};
    int result = cpuid_table_lookup_and_fixup(nullptr, nullptr, &r);
    return {result, r.eax, r.ebx, r.ecx, r.edx};
  }
};

TEST_F(CpuidTest, Lookups) {
  table({entry(0x7, 0, 1, 2, 0, 4), entry(0x7, 1, 5, 6, 7, 8), entry(0x2, 0, 0x21, 0x22, 0x23, 0x24),
         entry(0x80000008u, 0, 0x3030, 0, 0, 0)});
  // These maxima separate a leaf that is absent but in range, such as 0x5, from one beyond the
  // range, such as 0x8000001e. Both read as zeros with result 0, but only the former gets fix-ups.
  cpuid_std_max_leaf = 0xd;
  cpuid_ext_max_leaf = 0x80000008u;
  arch::host().cr4 = 1u << 22;  // PKE
  const struct {
    uint32_t f, s;
    answer want;
  } cases[] = {
      {0x7, 1, {0, 5, 6, 7 | 0x10, 8}},
      {0x7, 2, {0, 0, 0, 0x10, 0}},       // no entry, but in range: the fix-up still runs
      {0x2, 5, {0, 0x21, 0x22, 0x23, 0x24}},  // not a sub-leaf function
      {0x5, 0, {0, 0, 0, 0, 0}},
      {0x80000008u, 3, {0, 0x3030, 0, 0, 0}},
      {0x8000001eu, 0, {0, 0, 0, 0, 0}},  // above the extended maximum: no hypervisor
      {0x40000000u, 0, {0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(lookup(c.f, c.s), c.want) << std::hex << c.f << " " << c.s;
  // Leaf 7 is fixed up from CR4 alone, so none of these lookups may reach the hypervisor.
  EXPECT_EQ(hv.log.size(), 0u);

  arch::host().cr4 = 0;
  EXPECT_EQ(lookup(0x7, 1), (answer{0, 5, 6, 7, 8}));
  // ECX bit 4 follows CR4.PKE in both directions: the table has 0x10 set, CR4.PKE is clear, and
  // the answer must be 0.
  table({entry(0x7, 0, 1, 2, 0x10, 4)});
  EXPECT_EQ(lookup(0x7, 0), (answer{0, 1, 2, 0, 4}));

  // An empty table is an error (-95, EOPNOTSUPP), unlike a missing entry in a filled table, which
  // succeeds with zeros.
  table({});
  EXPECT_EQ(lookup(0x1, 0).result, -95);
}

// One row per function whose sub-leaf takes part in the look-up; every
// other function up to 0x20, and the extended ones around 0x8000001d,
// ignore it.
TEST_F(CpuidTest, SubleafFunctionsMatchTheirSubfunction) {
  const uint32_t subleaf_functions[] = {0x4,  0x7,  0xb,  0xd,  0xf,  0x10, 0x12,
                                        0x14, 0x17, 0x18, 0x1d, 0x1e, 0x1f, 0x8000001du};
  auto has_subleaves = [&](uint32_t f) {
    return std::find(std::begin(subleaf_functions), std::end(subleaf_functions), f) !=
           std::end(subleaf_functions);
  };
  std::vector<uint32_t> functions;
  for (uint32_t f = 0; f <= 0x20; ++f) functions.push_back(f);
  // 0x8000001e is left out: its EAX is the hypervisor's.
  for (uint32_t f : {0x80000000u, 0x8000001cu, 0x8000001du, 0x8000001fu, 0x80000020u}) functions.push_back(f);
  for (uint32_t f : functions) {
    SCOPED_TRACE(hexs(f));
    // Sub-leaves 2 and 3: leaf 0xd's XSAVE inputs and size apply to 0 and 1 only.
    table({entry(f, 2, 0x222, 0, 0, 0, 7, 7), entry(f, 3, 0x333, 0, 0, 0, 7, 7)});
    EXPECT_EQ(lookup(f, 3).eax, has_subleaves(f) ? 0x333u : 0x222u);
    EXPECT_EQ(lookup(f, 2).eax, 0x222u);
    EXPECT_EQ(lookup(f, 9).eax, has_subleaves(f) ? 0u : 0x222u);
  }
}

// Without an entry, a function at exactly a maximum still gets its fix-up;
// one past it gets zeros and no hypervisor request.
TEST_F(CpuidTest, AbsentLeavesUpToTheMaxima) {
  hv.hypervisor_cpuid[{0x8000001eu, 0}] = {0x55, 0x1234, 0x5678, 0x9};
  const struct {
    const char* name;
    uint32_t function, std_max, ext_max;
    answer want;
    size_t requests;
  } cases[] = {
      {"leaf 7 at the standard maximum", 0x7, 0x7, 0x80000008u, {0, 0, 0, 0x10, 0}, 0},
      {"leaf 7 above it", 0x7, 0x6, 0x80000008u, {0, 0, 0, 0, 0}, 0},
      {"0x8000001e at the extended maximum", 0x8000001eu, 0x10, 0x8000001eu, {0, 0x55, 0x34, 0x78, 0}, 4},
      {"0x8000001e above it", 0x8000001eu, 0x10, 0x8000001du, {0, 0, 0, 0, 0}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    hv.hypervisor_cpuid[{0x8000001eu, 0}] = {0x55, 0x1234, 0x5678, 0x9};
    table({entry(0x3, 0, 1, 1, 1, 1)});
    cpuid_std_max_leaf = c.std_max;
    cpuid_ext_max_leaf = c.ext_max;
    arch::host().cr4 = 1u << 22;  // PKE
    EXPECT_EQ(lookup(c.function, 0), c.want);
    EXPECT_EQ(hv.count("msr 4"), c.requests);
  }
}

// Entries for leaf 0xd sub-leaves 0 and 1 count only for the XSAVE inputs
// XCR0 1 or 3 with XSS 0; a skipped entry lets the later one answer.
TEST_F(CpuidTest, XsaveLeafEntriesForOtherInputsAreSkipped) {
  const struct {
    uint32_t sub;
    uint64_t xcr0_in, xss_in;
    bool taken;
  } cases[] = {
      {0, 1, 0, true},       {0, 3, 0, true},      {0, 7, 0, false},  {0, 0, 0, false},
      {0, 1, 0x100, false},  {1, 1, 0, true},      {1, 3, 0, true},   {1, 7, 0, false},
      {1, 2, 0, false},      {1, 3, 0x100, false}, {2, 7, 0x100, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("sub-leaf " + std::to_string(c.sub) + " XCR0 " + hexs(c.xcr0_in) + " XSS " + hexs(c.xss_in));
    // EAX 2 and 0xa both name XSAVEC, so sub-leaf 1's size can be computed.
    table({entry(0xd, c.sub, 0x2, 0, 0, 0, c.xcr0_in, c.xss_in), entry(0xd, c.sub, 0xa, 0, 0, 0, 1, 0)});
    answer a = lookup(0xd, c.sub);
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.eax, c.taken ? 0x2u : 0xau);
  }
}

TEST_F(CpuidTest, FixupsTakeLiveFields) {
  // The surplus one bits would show up if the fix-up took more than it should. Only the top byte
  // of EBX may pass, giving 0xab102030 from the table's 0x00102030, and only bit 9 of EDX, giving
  // 0x201 from 1.
  hv.hypervisor_cpuid[{0x1, 0}] = {0x111, 0xab000000u | 0x00ffffff, 0xffffffffu, 0xffffffffu};
  hv.hypervisor_cpuid[{0xb, 0}] = {0, 0, 0, 0x77};
  hv.hypervisor_cpuid[{0x8000001eu, 0}] = {0x55, 0x1234, 0x5678, 0x9};
  table({entry(0x1, 0, 0xa00f11, 0x00102030, 0x08000000, 0x00000001), entry(0xb, 1, 1, 2, 3, 4),
         entry(0x8000001eu, 0, 1, 0xff00, 0xff00, 0xeeee)});
  cpuid_std_max_leaf = 0xd;
  cpuid_ext_max_leaf = 0x8000001fu;

  // Leaf 1: APIC id and APIC bit live; OSXSAVE only with CR4.OSXSAVE, and
  // a table bit stays when it is clear.
  arch::host().cr4 = 0;
  EXPECT_EQ(lookup(0x1, 0), (answer{0, 0xa00f11, 0xab102030, 0x08000000, 0x201}));
  arch::host().cr4 = 1u << 18;
  EXPECT_EQ(lookup(0x1, 0).ecx, 0x08000000u | (1u << 27));
  // Sub-leaf 1 keeps its table values except EDX. The live 0x77 is stored under sub-leaf 0 because
  // an MSR protocol request carries no sub-leaf.
  EXPECT_EQ(lookup(0xb, 1), (answer{0, 1, 2, 3, 0x77}));
  // EAX is replaced whole, EBX and ECX only in their low byte (0xff00 with 0x1234 gives 0xff34),
  // and EDX stays the table's.
  EXPECT_EQ(lookup(0x8000001eu, 0), (answer{0, 0x55, 0xff34, 0xff78, 0xeeee}));
  // Absent but in range: zeros except the live fields.
  table({});
  // An unrelated entry keeps the count above zero; otherwise the lookup would fail with -95 before
  // any fix-up.
  snp_cpuid_table_local.count = 1;
  snp_cpuid_table_local.entry[0] = entry(0x3, 0, 1, 1, 1, 1);
  EXPECT_EQ(lookup(0x8000001eu, 0), (answer{0, 0x55, 0x34, 0x78, 0}));
  EXPECT_TRUE(hv.violations.empty());

  // A failing hypervisor source terminates with (1, 5).
  hv.fault.msr_reply[0x004] = 0x3;
  EXPECT_EQ(run([&] { lookup(0x1, 0); }).terminated, reason(1, 5));
}

TEST_F(CpuidTest, XsaveSize) {
  // xcr0 and xss are the enabled features, sub is the sub-leaf asked for, and sub1_eax holds the
  // XSAVEC (0x2) and XSAVES (0x8) bits that permit the compacted size.
  const struct {
    const char* name;
    uint64_t xcr0, xss;
    uint32_t sub, sub1_eax;
    // In a component entry EAX is the size and EBX the standard-format offset. Component 2 ends at
    // 576 + 256 = 832, component 7 at 1664 + 1024 = 2688; its 9999 duplicate is ignored because
    // the first match counts. The compacted format adds sizes to 0x240 instead: 576 + 256 + 16 =
    // 848.
    std::vector<snp_cpuid_entry> components;
    int result;
    uint32_t ebx;
  } cases[] = {
      {"standard", 0x7, 0, 0, 0, {entry(0xd, 2, 256, 576, 0, 0)}, 0, 832},
      {"standard, missing component 9", 0x207, 0, 0, 0, {entry(0xd, 2, 256, 576, 0, 0)}, -22, 0},
      {"standard, highest end wins", 0xe7, 0, 0, 0,
       {entry(0xd, 2, 256, 576, 0, 0), entry(0xd, 5, 64, 1088, 0, 0), entry(0xd, 6, 512, 1152, 0, 0),
        entry(0xd, 7, 1024, 1664, 0, 0), entry(0xd, 7, 9999, 9999, 0, 0)},
       0, 2688},
      {"compacted, XSAVEC", 0x7, 0, 1, 0x2, {entry(0xd, 2, 256, 576, 0, 0)}, 0, 832},
      {"compacted, XSAVES adds XSS", 0x7, 0x100, 1, 0x8,
       {entry(0xd, 2, 256, 576, 0, 0), entry(0xd, 8, 16, 0, 1, 0)}, 0, 848},
      {"compacted, neither", 0x7, 0, 1, 0x1, {entry(0xd, 2, 256, 576, 0, 0)}, -22, 0},
      {"x87 and SSE only", 0x3, 0, 0, 0, {}, 0, 0x240},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // The 0xdead in EBX must be overwritten by the computed size. Both entries carry an XCR0 input
    // of 1, which the lookup accepts.
    table({entry(0xd, 0, 0x7, 0xdead, 0, 0, 1), entry(0xd, 1, c.sub1_eax, 0xdead, 0, 0, 1)});
    for (const auto& e : c.components)
      snp_cpuid_table_local.entry[snp_cpuid_table_local.count++] = e;
    arch::host().cr4 = 1u << 18;
    arch::host().xcr0 = c.xcr0;
    hv.fault.msr_reply.clear();
    // A static can be read by the lambda below without a capture; it is assigned separately
    // because its initialiser would run only for the first row.
    static uint64_t xss;
    xss = c.xss;
    // 0xda0 is the IA32_XSS MSR, which supplies the supervisor features for the compacted size.
    arch::host().rdmsr = [](uint32_t msr) { return msr == 0xda0 ? xss : 0; };
    answer a = lookup(0xd, c.sub);
    EXPECT_EQ(a.result, c.result);
    if (c.result == 0) EXPECT_EQ(a.ebx, c.ebx);
  }
  // Without CR4.OSXSAVE only x87 counts; entries for other XSAVE inputs
  // are skipped.
  table({entry(0xd, 0, 0x7, 0x1234, 0, 0, 7), entry(0xd, 0, 0x3, 0x1000, 0, 0, 3)});
  arch::host().cr4 = 0;
  // EAX 0x3 shows that the second entry was chosen although the one for XCR0 input 7 comes first,
  // and its 0x1000 gives way to the computed 0x240.
  EXPECT_EQ(lookup(0xd, 0), (answer{0, 0x3, 0x240, 0, 0}));
}

// The table's components of this machine give the size its own CPUID
// reports for the features it has enabled.
TEST_F(CpuidTest, XsaveSizeMatchesThisMachine) {
  unsigned a, b, c, d;
  // XGETBV faults unless the operating system has enabled it, which OSXSAVE (bit 27) reports.
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & (1u << 27))) GTEST_SKIP() << "no XSAVE here";
  uint32_t lo, hi;
  asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  uint64_t xcr0 = (uint64_t{hi} << 32) | lo;
  __cpuid_count(0xd, 0, a, b, c, d);
  // Saved now because the loop reuses b. EBX of sub-leaf 0 is the size for the features enabled in
  // XCR0 at this moment.
  uint32_t want = b;
  // EBX is stored as 0, so a match can only come from the calculation.
  table({entry(0xd, 0, a, 0, c, d, 1)});
  // Components start at 2: x87 and SSE live in the fixed first 0x240 bytes, and sub-leaves 0 and 1
  // do not describe components.
  for (unsigned s = 2; s < 63; ++s) {
    if (!(xcr0 & (1ull << s))) continue;
    __cpuid_count(0xd, s, a, b, c, d);
    snp_cpuid_table_local.entry[snp_cpuid_table_local.count++] = entry(0xd, s, a, b, c, d);
  }
  arch::host().cr4 = 1u << 18;
  arch::host().xcr0 = xcr0;
  EXPECT_EQ(lookup(0xd, 0).ebx, want);
}

TEST_F(CpuidTest, MsrSource) {
  hv.hypervisor_cpuid[{0x4, 0}] = {1, 2, 3, 4};
  hv.hypervisor_cpuid[{0x2, 0}] = {5, 6, 7, 8};
  const struct {
    // Leaves 0x4 and 0x8000001d depend on the sub-leaf, which the protocol cannot express, so a
    // non-zero one gives -22. Leaf 0x2 does not, so 9 is accepted.
    uint32_t f, s;
    int result;
  } cases[] = {{0x4, 1, -22}, {0x4, 0, 0}, {0x2, 9, 0}, {0x8000001du, 1, -22}};
  for (const auto& c : cases) {
    cpuid_leaf_record r = {c.f, c.s, 0, 0, 0, 0};
    EXPECT_EQ(cpuid_via_ghcb_msr(&r), c.result) << std::hex << c.f;
  }
  // Two successful rows at one request per register make eight; the rejected rows send none.
  EXPECT_EQ(hv.count("msr 4"), 8u);
  // A wrong response code stops at once; the registers before it keep
  // their new values.
  static unsigned n;
  n = 0;
  // The simulator still handles each read, but the second reply, for EBX, is swapped for one with
  // code 0x006 instead of the CPUID response 0x005.
  arch::host().rdmsr = [](uint32_t msr) -> uint64_t {
    uint64_t v = simhv::current().rdmsr(msr);
    return ++n == 2 ? 0x0000000900000006ull : v;
  };
  cpuid_leaf_record r = {0x4, 0, 0, 0, 0, 0};
  EXPECT_EQ(cpuid_via_ghcb_msr(&r), -5);
  EXPECT_EQ(r.eax, 1u);
  EXPECT_EQ(r.ebx, 0u);
  // Two more than before: nothing is requested for ECX or EDX after the bad reply.
  EXPECT_EQ(hv.count("msr 4"), 10u);
}

TEST_F(CpuidTest, GhcbSource) {
  alignas(4096) static bootabi::ghcb_page g;
  const struct {
    const char* name;
    std::set<unsigned> drop;
    uint64_t info1;
    bool terminates;
  } cases[] = {{"answered", {}, 0, false},
               {"RAX not valid", {0x3f}, 0, true},
               {"RCX not valid", {0x61}, 0, true},
               {"RBX not valid", {0x63}, 0, true},
               {"RDX not valid", {0x62}, 0, true},
               {"exit failed", {}, 2, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::memset(&g, 0, sizeof g);
    ghcb_protocol_version = 2;
    sev_status_copy = 0x3;
    hv.hypervisor_cpuid[{0x8000001eu, 0}] = {0x55, 0x1234, 0x5678, 0x9};
    hv.fault.drop_valid = c.drop;
    hv.fault.exit_info_1 = c.info1;
    arch::host().xcr0 = 0x7;
    arch::host().cr4 = 1u << 18;
    cpuid_leaf_record r = {0x8000001eu, 0, 0, 0, 0, 0};
    outcome o = run([&] { cpuid_via_hypervisor(&g, nullptr, &r); });
    EXPECT_EQ(o.terminated, c.terminates ? std::optional(reason(1, 5)) : std::nullopt);
    if (c.terminates) continue;
    EXPECT_EQ(r.eax, 0x55u);
    EXPECT_EQ(r.edx, 0x9u);
    EXPECT_EQ(g.xcr0, 0x7u);
    EXPECT_TRUE(hv.violations.empty()) << hv.violations.front();
  }
}

}  // namespace
