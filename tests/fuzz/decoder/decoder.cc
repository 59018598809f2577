// Fuzzes the instruction decoder with arbitrary bytes in every mode: the
// bytes end at a guard page, so a read past them faults; a success must
// account for every byte of its length in its parts, and its length must
// equal Zydis' unless the difference is a whitelisted class (after an
// emulation marker, Zydis sees the instruction that follows it).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "boot/guest/decoder.h"
#include "tests/common/guarded_memory.h"
#include "tests/unit/decoder/zydis_compare.h"

using namespace decoder_check;

namespace {

#define DECODER_STRINGIFY2(x) #x
#define DECODER_STRINGIFY(x) DECODER_STRINGIFY2(x)

std::vector<whitelist_rule> load_rules() {
  std::vector<whitelist_rule> all;
  const std::string dir = DECODER_STRINGIFY(DECODER_WHITELIST_DIR_RAW);
  for (const std::string& path : {dir + "/sweep_whitelist.txt", dir + "/fuzz_whitelist.txt"}) {
    std::string error;
    std::vector<whitelist_rule> rules = load_whitelist(path, &error);
    if (!error.empty()) {
      fprintf(stderr, "%s\n", error.c_str());
      abort();
    }
    all.insert(all.end(), rules.begin(), rules.end());
  }
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<whitelist_rule> rules = load_rules();
  static const zydis_oracle oracle;
  static guarded_memory mem(4096);
  static bool filled = (decoder_directories_fill(), true);
  (void)filled;
  if (size < 1) return 0;
  int mode = data[0] % 3;
  size_t n = size - 1 > 4096 ? 4096 : size - 1;
  uint8_t* at = mem.end() - n;
  memcpy(at, data + 1, n);

  decoded_instruction insn;
  int r = decode_one_instruction(&insn, at, static_cast<int>(n), mode);
  if (r != 0 && r != -61 && r != -22) abort();
  if (r != 0) return 0;
  int parts = insn.marker_length + insn.legacy_prefixes.byte_count + insn.rex_bytes.byte_count +
              insn.vex_bytes.byte_count + insn.opcode_bytes.byte_count +
              insn.modrm_byte.byte_count + insn.sib_byte.byte_count +
              insn.displacement.byte_count + insn.immediate_first.byte_count +
              insn.immediate_second.byte_count;
  if (insn.total_length > 15 || insn.total_length > n || parts != insn.total_length) abort();

  comparison c = oracle.compare(at, static_cast<int>(n), mode);
  encoding_key k = classify(at, static_cast<int>(n), mode);
  for (const auto& d : c.differences) {
    if (d.what != field::length && d.what != field::marker) continue;
    if (find_rule(rules, k, d)) continue;
    fprintf(stderr, "%s difference not whitelisted: %s %s\n", field_name(d.what),
            k.describe().c_str(), d.detail.c_str());
    abort();
  }
  return 0;
}
