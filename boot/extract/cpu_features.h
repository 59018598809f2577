// The wrapper's processor probe: CPUID feature words in one record, a
// feature-bit test and a raw CPUID query.
#pragma once

#include <stdint.h>

#include "boot/support/cpu_requirements.h"

// Feature bits as the system numbers them (word * 32 + bit).
enum : uint32_t {
  cpu_feature_fpu = 0,
  cpu_feature_tsc = 4,
  cpu_feature_rdrand = 4 * 32 + 30,
  cpu_feature_la57 = 16 * 32 + 16,
};

extern "C" {
extern cpu_feature_record cpu_features;
extern uint8_t features_probed;

void cpuid_query(uint32_t leaf, uint32_t subleaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx,
                 uint32_t* edx);
bool cpu_feature_present(uint32_t bit);
void cpu_features_probe();
bool eflags_bit_toggles(uint32_t mask);
}
