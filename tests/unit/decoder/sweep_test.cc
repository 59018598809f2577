// Differential sweep against Zydis, and the bounds check over the same
// encodings. Every difference must be covered by a rule of the reviewed
// whitelist, and every rule must still cover something.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "tests/common/guarded_memory.h"
#include "tests/unit/decoder/sweep.h"
#include "tests/unit/decoder/zydis_compare.h"

using namespace decoder_check;

namespace {

// DECODER_SWEEP_STRIDE=n samples every n-th encoding (the full sweep is the
// default; scripts may pass a stride when only a quick look is wanted).
long sweep_stride() {
  const char* s = getenv("DECODER_SWEEP_STRIDE");
  long v = s ? atol(s) : 1;
  return v > 0 ? v : 1;
}

TEST(DecoderSweep, MatchesZydisExceptWhitelisted) {
  decoder_directories_fill();
  std::string error;
  std::vector<whitelist_rule> rules = load_whitelist(DECODER_WHITELIST, &error);
  ASSERT_TRUE(error.empty()) << error;
  zydis_oracle oracle;
  long visited = 0, compared = 0, differing = 0, whitelisted = 0, permissive = 0, both_fail = 0;
  std::map<std::string, std::pair<long, std::string>> unlisted;  // key -> count, example
  long stride = sweep_stride();
  long total = sweep_encodings(
      [&](const swept& s) {
        ++visited;
        comparison c = oracle.compare(s.bytes, 15, s.mode);
        if (!c.zydis_ok) {
          (c.ours == 0 ? permissive : both_fail)++;
          return;
        }
        ++compared;
        if (c.differences.empty()) return;
        ++differing;
        encoding_key k = classify(s.bytes, 15, s.mode);
        bool all_listed = true;
        for (const auto& d : c.differences) {
          const whitelist_rule* r = find_rule(rules, k, d);
          if (r) {
            r->matched++;
            continue;
          }
          all_listed = false;
          std::string key = k.describe() + " " + field_name(d.what) + (d.values.empty() ? "" : ":" + d.values);
          auto& slot = unlisted[key];
          if (slot.first++ == 0) {
            char hexbuf[64] = "";
            for (int i = 0; i < 15; ++i) snprintf(hexbuf + 3 * i, 4, "%02x ", s.bytes[i]);
            slot.second = std::string(hexbuf) + "| " + d.detail;
          }
        }
        whitelisted += all_listed;
      },
      stride);
  printf("decoder sweep: %ld encodings of %ld swept, %ld decoded by Zydis and compared, "
         "%ld differ, %ld of them whitelisted; %ld accepted by ours only, %ld refused by both\n",
         visited, total, compared, differing, whitelisted, permissive, both_fail);
  for (const auto& r : rules)
    printf("  rule line %d: %ld differences (%s)\n", r.line, r.matched, r.reason.c_str());
  // DECODER_SWEEP_REPORT=file lists every class not whitelisted, for review.
  if (const char* report = getenv("DECODER_SWEEP_REPORT")) {
    FILE* f = fopen(report, "w");
    for (const auto& [key, v] : unlisted)
      if (f) fprintf(f, "%s x%ld | %s\n", key.c_str(), v.first, v.second.c_str());
    if (f) fclose(f);
  }
  int shown = 0;
  for (const auto& [key, v] : unlisted) {
    if (shown++ < 200) ADD_FAILURE() << "not whitelisted: " << key << " x" << v.first << "\n    " << v.second;
  }
  EXPECT_TRUE(unlisted.empty()) << unlisted.size() << " difference classes not whitelisted";
  if (stride == 1) {
    for (const auto& r : rules) EXPECT_GT(r.matched, 0) << "stale whitelist rule: " << r.text;
  }
}

// Every proper prefix of every encoding that decodes, placed so that it ends
// at a guard page: -61 (ud2 for a marker cut short), and no read past it
// (the guard would fault).
TEST(DecoderSweep, TruncatedEncodingsRunOutAtTheGuardPage) {
  decoder_directories_fill();
  guarded_memory mem(15);
  long checked = 0, bad = 0;
  sweep_encodings(
      [&](const swept& s) {
        decoded_instruction insn;
        if (decode_one_instruction(&insn, s.bytes, 15, s.mode) != 0) return;
        int len = insn.total_length;
        // Every byte of the length belongs to exactly one part.
        int parts = insn.marker_length + insn.legacy_prefixes.byte_count +
                    insn.rex_bytes.byte_count + insn.vex_bytes.byte_count +
                    insn.opcode_bytes.byte_count + insn.modrm_byte.byte_count +
                    insn.sib_byte.byte_count + insn.displacement.byte_count +
                    insn.immediate_first.byte_count + insn.immediate_second.byte_count;
        if (parts != len && bad++ < 20) ADD_FAILURE() << "parts " << parts << " != length " << len;
        // A marker cut short leaves its 0f 0b, which is ud2.
        const bool marker = insn.marker_length != 0;
        for (int k = 0; k < len; ++k) {
          uint8_t* at = mem.end() - k;
          memcpy(at, s.bytes, k);
          int r = decode_one_instruction(&insn, at, k, s.mode);
          ++checked;
          const int want = marker && k >= 2 && k < 5 ? 0 : -61;
          if (r != want && bad++ < 20) {
            ADD_FAILURE() << "prefix of " << k << " bytes gave " << r << " (mode " << s.mode
                          << ", first byte " << std::hex << +s.bytes[0] << ")";
          }
        }
      },
      sweep_stride());
  printf("bounds: %ld truncated encodings decoded at the guard page\n", checked);
  EXPECT_EQ(bad, 0);
}

}  // namespace
