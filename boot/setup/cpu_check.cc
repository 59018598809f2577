// Is this processor able to run the system? Level, feature words, the vendor
// enabling steps and the report of what is missing. The probe and the
// requirements are the wrapper's too (boot/support/cpu_requirements).
#include "boot/arch/arch.h"
#include "boot/setup/setup.h"

namespace {
// Decides whether the processor meets the required level and feature words, and prints what is
// missing if it does not. cpu_fitness_report runs cpu_level_and_features, which fills the shared
// CPU record through a table of probe callbacks and derives a mask of words with missing bits.
// When the mask is exactly 1, a vendor step may switch features on through a model-specific
// register, and the mask is computed again. The mask must follow the probe, because it is read
// from the record the probe has just filled.
constexpr uint32_t msr_amd_hwcr = 0xC0010015;
constexpr uint32_t msr_centaur_fcr = 0x1107;
constexpr uint32_t msr_transmeta_cpuid_mask = 0x80860004;

// Compares exactly 12 bytes, so the stored id needs no terminator, and v must point to at least 12
// characters.
bool vendor_is(const char* v) {
  const char* id = rm_state().cpu.vendor_id;
  for (int i = 0; i < 12; ++i)
    if (id[i] != v[i]) return false;
  return true;
}

void x87_init_store(uint16_t* status, uint16_t* control) {
  uint32_t cr0 = rm_cr0_read();
  // With EM or TS set, an x87 instruction traps instead of running, so both bits go off before
  // FNINIT. They stay off afterwards.
  if (cr0 & (4 | 8)) rm_cr0_write(cr0 & ~uint32_t(4 | 8));  // EM, TS
  rm_fpu_init_store(status, control);
}
}  // namespace

// Flips the bit, reads the flags back and restores them before judging. A bit the processor does
// not implement reads back unchanged, which gives false.
bool rm_eflags_bit_toggles(uint32_t mask) {
  uint32_t f0 = rm_eflags_read();
  rm_eflags_write(f0 ^ mask);
  uint32_t f1 = rm_eflags_read();
  rm_eflags_write(f0);
  return ((f0 ^ f1) & mask) != 0;
}

void rm_cpuid_query(uint32_t leaf, uint32_t subleaf, uint32_t* a, uint32_t* b, uint32_t* c,
                    uint32_t* d) {
  arch::cpuid_result r = arch::cpuid(leaf, subleaf);
  *a = r.eax;
  *b = r.ebx;
  *c = r.ecx;
  *d = r.edx;
}

void cpu_flags_collect() {
  setup_state& st = rm_state();
  st.features_probed = 1;
  cpu_probe_source source;  // filled here: the setup has no relocated statics
  source.x87_init_store = x87_init_store;
  source.eflags_bit_toggles = rm_eflags_bit_toggles;
  source.cpuid = rm_cpuid_query;
  cpu_record_probe(&st.cpu, &source);
}

uint32_t cpu_flags_missing_mask() {
  setup_state& st = rm_state();
  return cpu_missing_words(&st.cpu, st.missing_feature_words);
}

int cpu_level_and_features(int* level, int* req_level, uint32_t** missing) {
  setup_state& st = rm_state();
  cpu_feature_record& cpu = st.cpu;
  for (unsigned i = 0; i < cpu_feature_word_count; ++i) cpu.feature_words[i] = 0;
  // The AC flag can be toggled from the 486 on, so a stuck bit means level 3. This is a starting
  // value that the probe below may replace.
  cpu.cpu_level = rm_eflags_bit_toggles(cpu_eflags_ac) ? 4 : 3;
  cpu_flags_collect();
  uint32_t mask = cpu_flags_missing_mask();
  // Long mode outranks the family number: a family 6 processor with this bit counts as level 64
  // when compared with the required level.
  if (cpu.feature_words[1] & cpu_word1_lm) cpu.cpu_level = 64;

  if (mask == 1) {
    uint32_t miss0 = st.missing_feature_words[0];
    // The test holds when the missing bits of word 0 are limited to SSE and SSE2. One other
    // missing bit makes it fail, since this step could not supply it.
    if (!(miss0 & ~cpu_word0_sse_sse2) && vendor_is("AuthenticAMD")) {
      // Some firmware hides SSE: HWCR bit 15 turns it back on.
      arch::msr_write(msr_amd_hwcr, arch::msr_read(msr_amd_hwcr) & ~(uint64_t(1) << 15));
      cpu_flags_collect();
      mask = cpu_flags_missing_mask();
      // The second probe set the level back to the family.
      if (cpu.feature_words[1] & cpu_word1_lm) cpu.cpu_level = 64;
    } else if (!(miss0 & ~cpu_word0_cx8) && vendor_is("CentaurHauls") && cpu.cpu_model > 5) {
      arch::msr_write(msr_centaur_fcr, arch::msr_read(msr_centaur_fcr) | 0x82);
      // The feature bit is set by hand here, without a second probe, so the level found above
      // stays as it is.
      cpu.feature_words[0] |= cpu_word0_cx8;
      mask = cpu_flags_missing_mask();
    } else if (vendor_is("GenuineTMx86")) {
      uint64_t saved = arch::msr_read(msr_transmeta_cpuid_mask);
      // The low half becomes all ones so that CPUID leaf 1 shows its unmasked feature bits, and
      // the high half is kept. The saved value goes back once EDX has been recorded.
      arch::msr_write(msr_transmeta_cpuid_mask, (saved & 0xFFFFFFFF00000000ull) | 0xFFFFFFFFu);
      uint32_t a, b, c, d;
      rm_cpuid_query(1, 0, &a, &b, &c, &d);
      cpu.feature_words[0] = d;
      arch::msr_write(msr_transmeta_cpuid_mask, saved);
      mask = cpu_flags_missing_mask();
    }
  }

  // A null pointer tells the caller that no feature is missing. Each of the three outputs may
  // itself be null.
  if (missing) *missing = mask ? st.missing_feature_words : nullptr;
  if (level) *level = cpu.cpu_level;
  if (req_level) *req_level = cpu_required_level;
  return (cpu.cpu_level < cpu_required_level || mask) ? -1 : 0;
}

int cpu_quirk_stub() { return 0; }

int cpu_fitness_report() {
  int level, req;
  uint32_t* missing;
  cpu_level_and_features(&level, &req, &missing);
  // The level is judged first, so a processor that is too old gets this message and no feature
  // list.
  if (level < req) {
    char name[12];
    cpu_level_name(name, req);
    console_format_print("This kernel requires an %s CPU, ", name);
    cpu_level_name(name, level);
    console_format_print("but only detected an %s CPU.\n", name);
    return -1;
  }
  if (missing) {
    console_put_text("This kernel requires the following features not present on the CPU:\n");
    for (unsigned w = 0; w < cpu_feature_word_count; ++w)
      for (unsigned bit = 0; bit < 32; ++bit)
        if (missing[w] & (1u << bit)) {
          const char* name = cpu_feature_name(w, bit);
          if (name) console_format_print("%s ", name);
        }
    console_put_char('\n');
    return -1;
  }
  return cpu_quirk_stub() ? -1 : 0;
}
