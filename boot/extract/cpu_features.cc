/*
 * Answers whether a processor feature bit is set, from a record filled on first use. The probe
 * passes cpu_record_probe callbacks that wrap the arch operations, and cpu_feature_present runs it
 * if features_probed is still zero.
 */
#include "boot/extract/cpu_features.h"

#include "boot/arch/arch.h"

namespace {

constexpr uint64_t cr0_em = 1u << 2, cr0_ts = 1u << 3;

void x87_init_store(uint16_t* status, uint16_t* control) {
  uint64_t cr0 = arch::cr0_read();
  // FNINIT faults while EM or TS is set; both stay cleared afterwards.
  if (cr0 & (cr0_em | cr0_ts)) arch::cr0_write(cr0 & ~(cr0_em | cr0_ts));
  arch::x87_init_probe(status, control);
}

}  // namespace

extern "C" {

cpu_feature_record cpu_features;
uint8_t features_probed;

void cpuid_query(uint32_t leaf, uint32_t subleaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx,
                 uint32_t* edx) {
  arch::cpuid_result r = arch::cpuid(leaf, subleaf);
  *eax = r.eax;
  *ebx = r.ebx;
  *ecx = r.ecx;
  *edx = r.edx;
}

// The original flags are restored before the comparison.
bool eflags_bit_toggles(uint32_t mask) {
  uint64_t saved = arch::eflags_read();
  arch::eflags_write(saved ^ mask);
  uint64_t flipped = arch::eflags_read();
  arch::eflags_write(saved);
  return ((flipped ^ saved) & mask) != 0;
}

void cpu_features_probe() {
  features_probed = 1;
  // Filled here, not as a static: the wrapper runs before any relocation.
  cpu_probe_source source;
  source.x87_init_store = x87_init_store;
  source.eflags_bit_toggles = eflags_bit_toggles;
  source.cpuid = cpuid_query;
  cpu_record_probe(&cpu_features, &source);
}

bool cpu_feature_present(uint32_t bit) {
  if (!features_probed) cpu_features_probe();
  // Bits past the record read as absent; cpu_feature_la57, 528, is word 16, bit 16.
  if (bit >= cpu_feature_word_count * 32) return false;
  return (cpu_features.feature_words[bit / 32] >> (bit % 32)) & 1;
}

}  // extern "C"
