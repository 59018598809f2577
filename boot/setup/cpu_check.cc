// Is this processor able to run the system? Level, feature words, the vendor
// enabling steps and the report of what is missing.
#include "boot/arch/arch.h"
#include "boot/setup/setup.h"

namespace {
constexpr int required_level = 64;
constexpr uint32_t required_word0 = 0x07008161;  // fpu msr pae cx8 cmov fxsr sse sse2
constexpr uint32_t required_word1 = 0x20000000;  // lm
constexpr uint32_t word0_sse_mask = (1u << 25) | (1u << 26);
constexpr uint32_t word0_cx8 = 1u << 8;
constexpr uint32_t word1_lm = 1u << 29;

constexpr uint32_t msr_amd_hwcr = 0xC0010015;
constexpr uint32_t msr_centaur_fcr = 0x1107;
constexpr uint32_t msr_transmeta_cpuid_mask = 0x80860004;

uint32_t required_word(unsigned i) {
  return i == 0 ? required_word0 : i == 1 ? required_word1 : 0;
}

// {word, bit, name} entries, sorted by word and bit.
const char feature_name_table[] =
    "\x00\x00" "fpu\0"
    "\x00\x05" "msr\0"
    "\x00\x06" "pae\0"
    "\x00\x08" "cx8\0"
    "\x00\x0f" "cmov\0"
    "\x00\x18" "fxsr\0"
    "\x00\x19" "sse\0"
    "\x00\x1a" "sse2\0"
    "\x01\x1d" "lm\0";

bool vendor_is(const char* v) {
  const char* id = rm_state().cpu.vendor_id;
  for (int i = 0; i < 12; ++i)
    if (id[i] != v[i]) return false;
  return true;
}

void level_name(char* out, int level) {
  if (level == 64) {
    block_copy(out, "x86-64", 7);
  } else {
    if (level == 15) level = 6;
    rm_format_to_buffer(out, "i%d86", level);
  }
}
}  // namespace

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
  cpu_feature_record& cpu = st.cpu;
  st.features_probed = 1;

  uint32_t cr0 = rm_cr0_read();
  if (cr0 & (4 | 8)) rm_cr0_write(cr0 & ~uint32_t(4 | 8));
  uint16_t status = 0xFFFF, control = 0xFFFF;
  rm_fpu_init_store(&status, &control);
  if (status == 0 && (control & 0x103F) == 0x003F) cpu.feature_words[0] |= 1;

  if (!rm_eflags_bit_toggles(eflags_id)) return;

  uint32_t max_leaf, b, c, d, a;
  rm_cpuid_query(0, 0, &max_leaf, &b, &c, &d);
  block_copy(cpu.vendor_id, &b, 4);
  block_copy(cpu.vendor_id + 4, &d, 4);
  block_copy(cpu.vendor_id + 8, &c, 4);

  if (max_leaf >= 1 && max_leaf <= 0xFFFF) {
    rm_cpuid_query(1, 0, &a, &b, &c, &d);
    cpu.feature_words[0] = d;
    cpu.feature_words[4] = c;
    cpu.cpu_level = cpu.cpu_family = (a >> 8) & 0xF;
    cpu.cpu_model = (a >> 4) & 0xF;
    if (cpu.cpu_family >= 6) cpu.cpu_model += (a >> 12) & 0xF0;
  }
  if (max_leaf >= 7) {
    rm_cpuid_query(7, 0, &a, &b, &c, &d);
    cpu.feature_words[16] = c;
  }
  rm_cpuid_query(0x80000000, 0, &a, &b, &c, &d);
  if (a >= 0x80000001 && a <= 0x8000FFFF) {
    rm_cpuid_query(0x80000001, 0, &a, &b, &c, &d);
    cpu.feature_words[6] = c;
    cpu.feature_words[1] = d;
  }
}

uint32_t cpu_flags_missing_mask() {
  setup_state& st = rm_state();
  uint32_t mask = 0;
  for (unsigned i = 0; i < cpu_feature_word_count; ++i) {
    st.missing_feature_words[i] = required_word(i) & ~st.cpu.feature_words[i];
    if (st.missing_feature_words[i]) mask |= 1u << i;
  }
  return mask;
}

int cpu_level_and_features(int* level, int* req_level, uint32_t** missing) {
  setup_state& st = rm_state();
  cpu_feature_record& cpu = st.cpu;
  for (unsigned i = 0; i < cpu_feature_word_count; ++i) cpu.feature_words[i] = 0;
  cpu.cpu_level = rm_eflags_bit_toggles(eflags_ac) ? 4 : 3;
  cpu_flags_collect();
  uint32_t mask = cpu_flags_missing_mask();
  if (cpu.feature_words[1] & word1_lm) cpu.cpu_level = 64;

  if (mask == 1) {
    uint32_t miss0 = st.missing_feature_words[0];
    if (!(miss0 & ~word0_sse_mask) && vendor_is("AuthenticAMD")) {
      // Some firmware hides SSE: HWCR bit 15 turns it back on.
      arch::msr_write(msr_amd_hwcr, arch::msr_read(msr_amd_hwcr) & ~(uint64_t(1) << 15));
      cpu_flags_collect();
      mask = cpu_flags_missing_mask();
      // The second probe set the level back to the family.
      if (cpu.feature_words[1] & word1_lm) cpu.cpu_level = 64;
    } else if (!(miss0 & ~word0_cx8) && vendor_is("CentaurHauls") && cpu.cpu_model > 5) {
      arch::msr_write(msr_centaur_fcr, arch::msr_read(msr_centaur_fcr) | 0x82);
      cpu.feature_words[0] |= word0_cx8;
      mask = cpu_flags_missing_mask();
    } else if (vendor_is("GenuineTMx86")) {
      uint64_t saved = arch::msr_read(msr_transmeta_cpuid_mask);
      arch::msr_write(msr_transmeta_cpuid_mask, (saved & 0xFFFFFFFF00000000ull) | 0xFFFFFFFFu);
      uint32_t a, b, c, d;
      rm_cpuid_query(1, 0, &a, &b, &c, &d);
      cpu.feature_words[0] = d;
      arch::msr_write(msr_transmeta_cpuid_mask, saved);
      mask = cpu_flags_missing_mask();
    }
  }

  if (missing) *missing = mask ? st.missing_feature_words : nullptr;
  if (level) *level = cpu.cpu_level;
  if (req_level) *req_level = required_level;
  return (cpu.cpu_level < required_level || mask) ? -1 : 0;
}

int cpu_quirk_stub() { return 0; }

int cpu_fitness_report() {
  int level, req;
  uint32_t* missing;
  cpu_level_and_features(&level, &req, &missing);
  if (level < req) {
    char name[12];
    level_name(name, req);
    console_format_print("This kernel requires an %s CPU, ", name);
    level_name(name, level);
    console_format_print("but only detected an %s CPU.\n", name);
    return -1;
  }
  if (missing) {
    console_put_text("This kernel requires the following features not present on the CPU:\n");
    const char* e = feature_name_table;
    for (unsigned w = 0; w < cpu_feature_word_count; ++w) {
      for (unsigned bit = 0; bit < 32; ++bit) {
        if (!(missing[w] & (1u << bit))) continue;
        // The table is sorted, so a linear walk finds each name.
        for (const char* p = e; p < feature_name_table + sizeof(feature_name_table) - 1;) {
          const char* name = p + 2;
          if (static_cast<uint8_t>(p[0]) == w && static_cast<uint8_t>(p[1]) == bit) {
            console_format_print("%s ", name);
            break;
          }
          p = name + rm_string_length_bounded(name, 16) + 1;
        }
      }
    }
    console_put_char('\n');
    return -1;
  }
  return cpu_quirk_stub() ? -1 : 0;
}
