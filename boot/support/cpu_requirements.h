// The processor record and the decisions made from its CPUID and EFLAGS
// answers: the one-time probe that fills the record, and what the system
// requires of it. The 64-bit wrapper and the 16-bit setup both build this
// source; each hands in its own privileged reads.
#pragma once

#include <stdint.h>

inline constexpr unsigned cpu_feature_word_count = 22;

extern "C" {
struct cpu_feature_record {
  char vendor_id[12];
  int cpu_level;
  int cpu_family;
  int cpu_model;
  uint32_t feature_words[cpu_feature_word_count];  // bit n: word n / 32, bit n % 32
};
}

// The machine's answers, as each build reads them; filled at run time.
struct cpu_probe_source {
  // Clears CR0.EM and CR0.TS when set, FNINIT, then FNSTSW/FNSTCW into the
  // two words (preset to 0xFFFF by the caller).
  void (*x87_init_store)(uint16_t* status, uint16_t* control);
  bool (*eflags_bit_toggles)(uint32_t mask);
  void (*cpuid)(uint32_t leaf, uint32_t subleaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx);
};

inline constexpr uint32_t cpu_eflags_ac = 1u << 18;  // can flip from the 486 on
inline constexpr uint32_t cpu_eflags_id = 1u << 21;  // can flip when CPUID exists

// Fills words 0, 1, 4, 6 and 16, the vendor, family, model and (from the
// family) the level. Words it does not fill are left as they are.
void cpu_record_probe(cpu_feature_record* record, const cpu_probe_source* source);

// What the system needs: long mode (level 64) and the feature words below.
inline constexpr int cpu_required_level = 64;
uint32_t cpu_required_word(unsigned word);
inline constexpr uint32_t cpu_word0_cx8 = 1u << 8;
inline constexpr uint32_t cpu_word0_sse_sse2 = (1u << 25) | (1u << 26);
inline constexpr uint32_t cpu_word1_lm = 1u << 29;

// missing[i] := required and not present; returns bit i set for each word i
// with a missing bit.
uint32_t cpu_missing_words(const cpu_feature_record* record, uint32_t* missing);

// The printable name of a required bit, or null for a bit that is not one.
const char* cpu_feature_name(unsigned word, unsigned bit);

// "x86-64" for 64, else "i%d86" with 15 read as 6; out holds 12 bytes.
void cpu_level_name(char* out, int level);
