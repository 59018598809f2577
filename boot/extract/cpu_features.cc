#include "boot/extract/cpu_features.h"

#include "boot/arch/arch.h"
#include "boot/support/memory.h"

namespace {

constexpr uint32_t eflags_id = 1u << 21;
constexpr uint64_t cr0_em = 1u << 2, cr0_ts = 1u << 3;
constexpr uint16_t x87_control_mask = 0x103f, x87_control_after_init = 0x003f;
constexpr uint32_t highest_plain_leaf = 0xffff;
constexpr uint32_t extended_base = 0x80000000u, extended_features = 0x80000001u,
                   highest_extended_leaf = 0x8000ffffu;

void x87_present_test() {
  uint64_t cr0 = arch::cr0_read();
  if (cr0 & (cr0_em | cr0_ts)) arch::cr0_write(cr0 & ~(cr0_em | cr0_ts));
  uint16_t status, control;
  arch::x87_init_probe(&status, &control);
  if (status == 0 && (control & x87_control_mask) == x87_control_after_init)
    cpu_features.feature_words[0] |= 1u << cpu_feature_fpu;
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

bool eflags_bit_toggles(uint32_t mask) {
  uint64_t saved = arch::eflags_read();
  arch::eflags_write(saved ^ mask);
  uint64_t flipped = arch::eflags_read();
  arch::eflags_write(saved);
  return ((flipped ^ saved) & mask) != 0;
}

void cpu_features_probe() {
  features_probed = 1;
  x87_present_test();
  if (!eflags_bit_toggles(eflags_id)) return;

  uint32_t* words = cpu_features.feature_words;
  uint32_t max_leaf, ebx, ecx, edx;
  cpuid_query(0, 0, &max_leaf, &ebx, &ecx, &edx);
  bytes_move(cpu_features.vendor_id + 0, &ebx, 4);
  bytes_move(cpu_features.vendor_id + 4, &edx, 4);
  bytes_move(cpu_features.vendor_id + 8, &ecx, 4);

  if (max_leaf >= 1 && max_leaf <= highest_plain_leaf) {
    uint32_t eax;
    cpuid_query(1, 0, &eax, &ebx, &words[4], &words[0]);
    int family = (eax >> 8) & 0xf;
    cpu_features.cpu_level = family;
    cpu_features.cpu_family = family;
    int model = (eax >> 4) & 0xf;
    if (family >= 6) model += (eax >> 12) & 0xf0;
    cpu_features.cpu_model = model;
  }
  if (max_leaf >= 7) {
    uint32_t eax;
    cpuid_query(7, 0, &eax, &ebx, &words[16], &edx);
  }
  uint32_t max_extended, eax;
  cpuid_query(extended_base, 0, &max_extended, &ebx, &ecx, &edx);
  if (max_extended >= extended_features && max_extended <= highest_extended_leaf)
    cpuid_query(extended_features, 0, &eax, &ebx, &words[6], &words[1]);
}

bool cpu_feature_present(uint32_t bit) {
  if (!features_probed) cpu_features_probe();
  if (bit >= cpu_feature_word_count * 32) return false;
  return (cpu_features.feature_words[bit / 32] >> (bit % 32)) & 1;
}

}  // extern "C"
