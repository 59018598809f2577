/*
 * Checks the CPU fitness test against a simulated processor whose CPUID leaves and MSRs live in
 * file-level maps. The hooks read those maps on every call, so an MSR write by the code under test
 * can change what the next CPUID shows, as on parts that hide features. Each test describes a
 * processor, runs the check, then looks at the return value, the printed text, the stored feature
 * words and the log of MSR writes. SetUp() has to empty the maps, because they outlive the
 * fixture.
 */
#include <map>

#include "setup_fixture.h"

namespace {

std::map<uint32_t, arch::cpuid_result> leaves;
std::map<uint32_t, uint64_t> msrs;
std::vector<std::pair<uint32_t, uint64_t>> msr_writes;
bool amd_sse_hidden = false;

// Ignores the subleaf and answers zeros for a leaf that was not set. While amd_sse_hidden is on,
// bit 15 of MSR 0xC0010015 masks SSE and SSE2 (EDX bits 25 and 26).
arch::cpuid_result cpuid_table(uint32_t leaf, uint32_t) {
  auto it = leaves.find(leaf);
  arch::cpuid_result r = it == leaves.end() ? arch::cpuid_result{0, 0, 0, 0} : it->second;
  if (leaf == 1 && amd_sse_hidden && (msrs[0xC0010015] & (1u << 15))) r.edx &= ~((1u << 25) | (1u << 26));
  if (leaf == 1 && msrs.count(0x80860004) && (msrs[0x80860004] & 0xFFFFFFFF) == 0xFFFFFFFF)
    r.edx |= 0x07008161;  // Transmeta: the mask MSR shows every bit
  return r;
}
uint64_t msr_read(uint32_t msr) { return msrs[msr]; }
void msr_write(uint32_t msr, uint64_t v) {
  msrs[msr] = v;
  msr_writes.push_back({msr, v});
}

// CPUID returns the vendor text in the order EBX, EDX, ECX, so the middle four letters go to EDX.
arch::cpuid_result vendor(const char* v, uint32_t max_leaf) {
  arch::cpuid_result r{max_leaf, 0, 0, 0};
  memcpy(&r.ebx, v, 4);
  memcpy(&r.edx, v + 4, 4);
  memcpy(&r.ecx, v + 8, 4);
  return r;
}

class CpuTest : public SetupTest {
 public:
  void SetUp() override {
    SetupTest::SetUp();
    leaves.clear();
    msrs.clear();
    msr_writes.clear();
    amd_sse_hidden = false;
    arch::host().cpuid = cpuid_table;
    arch::host().rdmsr = msr_read;
    arch::host().wrmsr = msr_write;
  }
  // A processor with CPUID: family, leaf-1 EDX and extended EDX.
  void modern(const char* v, uint32_t family, uint32_t edx1, uint32_t edx_ext, uint32_t model = 2) {
    // No EFLAGS bit is stuck, so the ID bit can be toggled, which is how software detects CPUID.
    m().eflags_fixed_mask = 0;
    leaves[0] = vendor(v, 7);
    // Family and model each have four bits here: family 6, model 2 gives 0x620.
    leaves[1] = {family << 8 | model << 4, 0, 0, edx1};
    leaves[0x80000000] = {0x80000008, 0, 0, 0};
    leaves[0x80000001] = {0, 0, 0, edx_ext};
  }
  // The required leaf-1 EDX bits: 0 x87, 5 MSR, 6 PAE, 8 cx8, 15 cmov, 24 fxsr, 25 SSE and 26
  // SSE2. Long mode is bit 29 of the extended EDX.
  static constexpr uint32_t all_word0 = 0x07008161, lm = 1u << 29;
};

TEST_F(CpuTest, FitProcessorPasses) {
  modern("GenuineIntel", 6, all_word0 | 0x10, lm);
  leaves[7] = {0, 0, 0x1234, 0};
  int level = 0, req = 0;
  // Starts as a bogus non-null pointer, so the null check below proves that the call wrote it.
  uint32_t* missing = reinterpret_cast<uint32_t*>(1);
  EXPECT_EQ(cpu_level_and_features(&level, &req, &missing), 0);
  EXPECT_EQ(level, 64);
  EXPECT_EQ(req, 64);
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(cpu_fitness_report(), 0);
  EXPECT_EQ(m().teletype, "");
  const cpu_feature_record& c = rm_state().cpu;
  EXPECT_EQ(std::string(c.vendor_id, 12), "GenuineIntel");
  EXPECT_EQ(c.feature_words[16], 0x1234u);
  EXPECT_EQ(c.feature_words[1], lm);
}

// Without long mode the reported level stops at 6, so family 15 is still called i686. Fixing only
// the ID bit in EFLAGS gives a 486: no CPUID, but more than a 386.
TEST_F(CpuTest, LevelReports) {
  struct {
    const char* name;
    void (*prepare)(CpuTest*);
    const char* text;
  } cases[] = {
      {"386 without x87", [](CpuTest* t) { t->m().fpu_present = false; },
       "This kernel requires an x86-64 CPU, but only detected an i386 CPU.\r\n"},
      {"486 with x87, no CPUID",
       [](CpuTest* t) { t->m().eflags_fixed_mask = eflags_id; },
       "This kernel requires an x86-64 CPU, but only detected an i486 CPU.\r\n"},
      {"family 15 without long mode",
       [](CpuTest* t) { t->modern("GenuineIntel", 15, all_word0, 0); },
       "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n"},
      {"pentium", [](CpuTest* t) { t->modern("GenuineIntel", 5, 0x1BF, 0); },
       "This kernel requires an x86-64 CPU, but only detected an i586 CPU.\r\n"},
  };
  for (const auto& c : cases) {
    SetUp();
    c.prepare(this);
    EXPECT_EQ(cpu_fitness_report(), -1) << c.name;
    EXPECT_EQ(m().teletype, c.text) << c.name;
  }
}

TEST_F(CpuTest, FpuBitFromX87TestAlone) {
  m().eflags_fixed_mask = eflags_id;
  // 0x1C is EM, TS and ET; only ET (0x10) may remain after the x87 test.
  m().cr0 = 0x1C;  // EM and TS set: cleared first
  int level;
  uint32_t* missing;
  EXPECT_EQ(cpu_level_and_features(&level, nullptr, &missing), -1);
  EXPECT_EQ(level, 4);
  EXPECT_EQ(m().cr0, 0x10u);
  EXPECT_EQ(rm_state().cpu.feature_words[0], 1u);
  ASSERT_NE(missing, nullptr);
  // With no CPUID, only the x87 bit is known, so every other required bit counts as missing.
  EXPECT_EQ(missing[0], all_word0 & ~1u);
}

TEST_F(CpuTest, MissingFeaturesListed) {
  modern("GenuineIntel", 6, all_word0 & ~((1u << 15) | (1u << 24)), lm);
  EXPECT_EQ(cpu_fitness_report(), -1);
  EXPECT_EQ(m().teletype,
            "This kernel requires the following features not present on the CPU:\r\ncmov fxsr \r\n");
}

// Clearing bit 15 unmasks SSE in cpuid_table, so the check passes only if CPUID is read again
// after the write. Bit 0 must survive: 0x8001 becomes 1.
TEST_F(CpuTest, AmdFirmwareHiddenSseIsEnabled) {
  modern("AuthenticAMD", 15, all_word0, lm);
  msrs[0xC0010015] = 1u << 15 | 1u;
  amd_sse_hidden = true;
  EXPECT_EQ(cpu_fitness_report(), 0) << m().teletype;
  ASSERT_EQ(msr_writes.size(), 1u);
  EXPECT_EQ(msr_writes[0].first, 0xC0010015u);
  EXPECT_EQ(msr_writes[0].second, 1u);
}

TEST_F(CpuTest, VendorStepsOnlyForTheirCase) {
  // An Intel part lacking SSE gets no AMD step; a Centaur part lacking only cx8
  // with model above 5 gets its bit.
  modern("GenuineIntel", 6, all_word0 & ~(1u << 25), lm);
  EXPECT_EQ(cpu_fitness_report(), -1);
  EXPECT_TRUE(msr_writes.empty());

  SetUp();
  modern("CentaurHauls", 6, all_word0 & ~(1u << 8), lm, 9);
  msrs[0x1107] = 0x100;
  EXPECT_EQ(cpu_fitness_report(), 0);
  // The step sets bits 1 and 7 (0x82) and keeps what was there: 0x100 becomes 0x182. The simulated
  // CPUID still hides cx8, so the pass rests on the bit set in the record.
  EXPECT_EQ(msrs[0x1107], 0x182u);

  SetUp();
  // Model 5 is the boundary case: it gets no such step, so cx8 stays missing.
  modern("CentaurHauls", 6, all_word0 & ~(1u << 8), lm, 5);
  EXPECT_EQ(cpu_fitness_report(), -1);

  SetUp();
  modern("GenuineTMx86", 6, 0x1, lm);
  msrs[0x80860004] = 0x1234567800000001ull;
  EXPECT_EQ(cpu_fitness_report(), 0);
  EXPECT_EQ(msrs[0x80860004], 0x1234567800000001ull);  // put back
  ASSERT_GE(msr_writes.size(), 1u);
  // Only the low half is opened to all ones while CPUID is read; the high half 0x12345678 is kept.
  EXPECT_EQ(msr_writes[0].second, 0x12345678FFFFFFFFull);
}

TEST_F(CpuTest, ModelAndLeafLimits) {
  modern("GenuineIntel", 6, all_word0, lm);
  // The extended model supplies the high four bits: 3 and 0xA make 0x3A.
  leaves[1].eax = 0x000306A9;  // family 6, model 0xA, extended model 3
  leaves[0].eax = 0x10000;     // a nonsense maximum: leaf 1 is not read
  cpu_flags_collect();
  EXPECT_EQ(rm_state().cpu.feature_words[0], 1u);  // only the x87 bit
  leaves[0].eax = 1;
  // Clears the record so that the second run cannot pass on values left by the first.
  rm_state().cpu = {};
  cpu_flags_collect();
  EXPECT_EQ(rm_state().cpu.cpu_model, 0x3A);
  EXPECT_EQ(rm_state().cpu.cpu_family, 6);
  EXPECT_EQ(rm_state().cpu.feature_words[16], 0u);  // leaf 7 not below the maximum
}

}  // namespace
