// The wrapper's feature record from injected CPUID answers.
#include "roads_fixture.h"

namespace roads {
namespace {

// Injects CPUID answers, EFLAGS behaviour and x87 state into the simulated host, then checks what
// the feature probe records and what the presence query answers. SetUp lets EFLAGS bit 21 toggle,
// so CPUID counts as present until a test clears that setting. Injection has to come before the
// probe, because the assertions read the shared cpu_features record that the probe fills.
class CpuFeaturesTest : public RoadsTest {
 protected:
  void SetUp() override {
    RoadsTest::SetUp();
    arch::host().eflags_toggleable = 1u << 21;  // CPUID exists
  }
};

TEST_F(CpuFeaturesTest, ProbeFillsTheFiveWords) {
  // The four answers stand in the order EAX, EBX, ECX, EDX, while the vendor text runs EBX, EDX,
  // ECX, so the probe has to store the last two swapped.
  cpuid_set(0, 0, {0xd, 0x756e6547, 0x6c65746e, 0x49656e69});  // GenuineIntel
  cpuid_set(1, 0, {0x000906ea, 0, 0x7ffafbff, 0xbfebfbff});
  cpuid_set(7, 0, {0, 0, 0x00010000, 0});
  cpuid_set(0x80000000, 0, {0x80000008, 0, 0, 0});
  cpuid_set(0x80000001, 0, {0, 0, 0x121, 0x2c100800});
  cpu_features_probe();
  EXPECT_EQ(std::string(cpu_features.vendor_id, 12), "GenuineIntel");
  EXPECT_EQ(cpu_features.feature_words[0], 0xbfebfbffu);
  EXPECT_EQ(cpu_features.feature_words[4], 0x7ffafbffu);
  EXPECT_EQ(cpu_features.feature_words[16], 0x00010000u);
  EXPECT_EQ(cpu_features.feature_words[6], 0x121u);
  EXPECT_EQ(cpu_features.feature_words[1], 0x2c100800u);
  EXPECT_EQ(cpu_features.cpu_family, 6);
  // Signature 0x000906ea has model 0xe in bits 4-7 and extended model 9 in bits 16-19, which gives
  // (9 << 4) + 0xe = 0x9e.
  EXPECT_EQ(cpu_features.cpu_model, 0x9e);  // extended model added from family 6 on
  EXPECT_TRUE(cpu_feature_present(cpu_feature_rdrand));
  EXPECT_TRUE(cpu_feature_present(cpu_feature_tsc));
  EXPECT_TRUE(cpu_feature_present(cpu_feature_la57));
  EXPECT_FALSE(cpu_feature_present(64));     // word 2 is never filled
  EXPECT_FALSE(cpu_feature_present(22 * 32)); // beyond the record
}

TEST_F(CpuFeaturesTest, LeavesAreReadOnlyWhenTheirRangeSaysSo) {
  struct {
    const char* name;
    // The upper limits matter as much as the lower ones: 0x80010000 is numerically above
    // 0x80000001 and still rejected. A standard maximum of 0x10000 rules out leaf 1 but not leaf
    // 7.
    uint32_t max_leaf, max_extended;
    bool leaf1, leaf7, extended;
  } cases[] = {
      {"plain", 0xd, 0x80000008, true, true, true},
      {"leaf 7 missing", 6, 0x80000008, true, false, true},
      {"no extended features", 0xd, 0x80000000, true, true, false},
      {"extended range garbage", 0xd, 0x80010000, true, true, false},
      {"standard maximum garbage", 0x10000, 0x80000001, false, true, true},
      {"only leaf 0", 0, 0, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    cpuid_set(0, 0, {c.max_leaf, 0, 0, 0});
    cpuid_set(1, 0, {0x00000f41, 0, 0x11, 0x22});
    cpuid_set(7, 0, {0, 0, 0x33, 0});
    cpuid_set(0x80000000, 0, {c.max_extended, 0, 0, 0});
    cpuid_set(0x80000001, 0, {0, 0, 0x44, 0x55});
    cpu_features_probe();
    const uint32_t* w = cpu_features.feature_words;
    EXPECT_EQ(w[0], c.leaf1 ? 0x22u : 0u);
    EXPECT_EQ(w[4], c.leaf1 ? 0x11u : 0u);
    EXPECT_EQ(w[16], c.leaf7 ? 0x33u : 0u);
    EXPECT_EQ(w[6], c.extended ? 0x44u : 0u);
    EXPECT_EQ(w[1], c.extended ? 0x55u : 0u);
    if (c.leaf1) EXPECT_EQ(cpu_features.cpu_model, 4);  // family 15: no extension below 6
  }
}

TEST_F(CpuFeaturesTest, WithoutCpuidOnlyTheX87Counts) {
  arch::host().eflags_toggleable = 0;
  arch::host().x87_status = 0;
  arch::host().x87_control = 0x037f;
  arch::host().cr0 = 0x8000000c;  // EM and TS set: the probe clears them
  // CPUID would answer here, but with bit 21 fixed the probe has to leave its features, such as
  // TSC, clear.
  cpuid_set(0, 0, {0xd, 0, 0, 0});
  // No test line calls the probe; this query has to trigger it, which the changed CR0 confirms.
  EXPECT_TRUE(cpu_feature_present(cpu_feature_fpu));
  EXPECT_EQ(arch::host().cr0, 0x80000000u);
  EXPECT_FALSE(cpu_feature_present(cpu_feature_tsc));

  SetUp();
  arch::host().eflags_toggleable = 0;
  arch::host().x87_status = 0xffff;  // nothing answered FNINIT
  EXPECT_FALSE(cpu_feature_present(cpu_feature_fpu));
}

TEST_F(CpuFeaturesTest, EflagsToggleRestoresTheFlags) {
  arch::host().eflags = 0x202;
  arch::host().eflags_toggleable = 0x40000;
  // With 0x40000 as the toggleable mask, bit 18 flips and bit 21 does not; both attempts must
  // leave 0x202 behind.
  EXPECT_TRUE(eflags_bit_toggles(0x40000));
  EXPECT_FALSE(eflags_bit_toggles(0x200000));
  EXPECT_EQ(arch::host().eflags, 0x202u);
}

}  // namespace
}  // namespace roads
