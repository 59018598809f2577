/*
 * Fills a processor record from x87, EFLAGS and CPUID answers read through the caller's function
 * pointers, then compares its feature words with a fixed set of required bits. cpu_record_probe
 * has to run before cpu_missing_words, which reads the words it stored; cpu_feature_name then
 * turns a missing bit into text. The required masks and the name table hold the same nine bits, so
 * they must change together.
 */
#include "boot/support/cpu_requirements.h"

namespace {

// FNINIT leaves 0x037f in the control word, which masks to 0x003f; the 0xffff preset masks to
// 0x103f and fails.
constexpr uint16_t x87_control_mask = 0x103f, x87_control_after_init = 0x003f;
constexpr uint32_t highest_plain_leaf = 0xffff;
constexpr uint32_t extended_base = 0x80000000u, extended_features = 0x80000001u,
                   highest_extended_leaf = 0x8000ffffu;

void copy4(char* dst, uint32_t v) {
  for (int i = 0; i < 4; ++i) dst[i] = static_cast<char>(v >> (8 * i));
}

}  // namespace

void cpu_record_probe(cpu_feature_record* record, const cpu_probe_source* source) {
  uint32_t* words = record->feature_words;
  uint16_t status = 0xffff, control = 0xffff;
  source->x87_init_store(&status, &control);
  if (status == 0 && (control & x87_control_mask) == x87_control_after_init) words[0] |= 1;

  // Without CPUID the x87 bit is all that gets written; with it, leaf 1 replaces word 0.
  if (!source->eflags_bit_toggles(cpu_eflags_id)) return;

  uint32_t max_leaf, eax, ebx, ecx, edx;
  source->cpuid(0, 0, &max_leaf, &ebx, &ecx, &edx);
  // The vendor text runs EBX, EDX, ECX and fills all 12 bytes, with no NUL.
  copy4(record->vendor_id + 0, ebx);
  copy4(record->vendor_id + 4, edx);
  copy4(record->vendor_id + 8, ecx);

  if (max_leaf >= 1 && max_leaf <= highest_plain_leaf) {
    source->cpuid(1, 0, &eax, &ebx, &words[4], &words[0]);
    int family = (eax >> 8) & 0xf;
    record->cpu_level = family;
    record->cpu_family = family;
    int model = (eax >> 4) & 0xf;
    // Bits 16-19 become the model's high digit: EAX 0x306c3 gives family 6, model 0x3c.
    if (family >= 6) model += (eax >> 12) & 0xf0;
    record->cpu_model = model;
  }
  if (max_leaf >= 7) source->cpuid(7, 0, &eax, &ebx, &words[16], &edx);
  uint32_t max_extended;
  source->cpuid(extended_base, 0, &max_extended, &ebx, &ecx, &edx);
  if (max_extended >= extended_features && max_extended <= highest_extended_leaf)
    source->cpuid(extended_features, 0, &eax, &ebx, &words[6], &words[1]);
}

uint32_t cpu_required_word(unsigned word) {
  // fpu msr pae cx8 cmov fxsr sse sse2; lm
  return word == 0 ? 0x07008161u : word == 1 ? cpu_word1_lm : 0;
}

uint32_t cpu_missing_words(const cpu_feature_record* record, uint32_t* missing) {
  uint32_t mask = 0;
  for (unsigned i = 0; i < cpu_feature_word_count; ++i) {
    missing[i] = cpu_required_word(i) & ~record->feature_words[i];
    if (missing[i]) mask |= 1u << i;
  }
  return mask;
}

const char* cpu_feature_name(unsigned word, unsigned bit) {
  // {word, bit, name}, sorted by word and bit. A string, not a table of
  // pointers: the setup has no relocations to make them right.
  static const char table[] =
      "\x00\x00" "fpu\0"
      "\x00\x05" "msr\0"
      "\x00\x06" "pae\0"
      "\x00\x08" "cx8\0"
      "\x00\x0f" "cmov\0"
      "\x00\x18" "fxsr\0"
      "\x00\x19" "sse\0"
      "\x00\x1a" "sse2\0"
      "\x01\x1d" "lm\0";
  // The two key bytes may be 0, so the search for the name's NUL starts after them.
  for (const char* p = table; p < table + sizeof(table) - 1;) {
    const char* name = p + 2;
    if (static_cast<uint8_t>(p[0]) == word && static_cast<uint8_t>(p[1]) == bit) return name;
    while (*name) ++name;
    p = name + 1;
  }
  return nullptr;
}

void cpu_level_name(char* out, int level) {
  if (level == cpu_required_level) {
    const char* s = "x86-64";
    while ((*out++ = *s++)) {
    }
    return;
  }
  if (level == 15) level = 6;
  unsigned v = level < 0 ? 0 : static_cast<unsigned>(level);
  // Eight digits at most: with "i", "86" and the NUL they fill the 12 bytes exactly.
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v && n < 8);
  *out++ = 'i';
  while (n) *out++ = digits[--n];
  *out++ = '8';
  *out++ = '6';
  *out = 0;
}
