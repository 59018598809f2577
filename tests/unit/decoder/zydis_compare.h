// Compares the decoder with Zydis on one encoding, and classifies each
// difference by a key that the reviewed whitelist (sweep_whitelist.txt)
// matches: mode, encoding, map, mandatory prefix or pp, opcode, ModRM reg,
// tags and the field that differs.
#pragma once

#include <Zydis/Zydis.h>

#include <cstdint>
#include <string>
#include <vector>

#include "boot/guest/decoder.h"

namespace decoder_check {

enum class field { result, length, modrm, disp, imm, opsize, marker };
const char* field_name(field f);

// What an encoding is, as the whitelist sees it.
struct encoding_key {
  int mode = 64;                 // 32 or 64
  std::string encoding = "legacy";  // legacy, vex2, vex3, evex
  std::string map = "0";         // 0, 0f, 0f38, 0f3a for legacy; m1..m31 under VEX/EVEX
  std::string prefix = "-";      // last of 66/f3/f2 (legacy) or pp (VEX/EVEX): -, 66, f3, f2
  int opcode = 0;                // the last opcode byte
  int reg = -1;                  // ModRM reg, -1 without a ModRM byte
  std::vector<std::string> tags; // w (REX.W / VEX.W), 66, 67, mem, mod3, rex, ... (see the whitelist)
  std::string describe() const;
};

// Key derived from the bytes alone (so it exists when our decoder fails).
// An emulation marker in front is skipped and tagged "marker".
encoding_key classify(const uint8_t* bytes, int length, int mode);

// 5 when the bytes start with a hypervisor emulation marker (0f 0b "xen" or
// 0f 0b "zeb", all five within `length`), else 0. Zydis reads the marker as
// ud2, so it is compared on the instruction after it.
int emulation_marker_length(const uint8_t* bytes, int length);

struct difference {
  field what;
  std::string detail;
  std::string values;  // "ours/zydis" for opsize (in bits) and length
};

struct comparison {
  int ours = 0;            // our result
  bool zydis_ok = false;   // Zydis decoded it
  decoded_instruction insn{};
  ZydisDecodedInstruction zydis{};
  std::vector<difference> differences;
};

class zydis_oracle {
 public:
  zydis_oracle();
  // Decodes `bytes` (length at most 15 is used) with both decoders.
  comparison compare(const uint8_t* bytes, int length, int mode) const;
  bool decode(const uint8_t* bytes, int length, int mode, ZydisDecodedInstruction* out) const;

 private:
  ZydisDecoder d32_{}, d64_{};
};

// One line of the whitelist.
struct whitelist_rule {
  int line = 0;
  std::string text;
  int mode = 0;  // 0: any
  std::string encoding, map, prefix;  // "*": any
  int op_lo = 0, op_hi = 255;
  int reg_lo = -1, reg_hi = 7;  // -1..7: any (incl. no ModRM)
  std::vector<std::string> need, refuse;  // tags
  std::string field_text;  // "*" or a field name, optionally ":ours/zydis"
  std::string reason;
  mutable long matched = 0;
  bool matches(const encoding_key& k, const difference& d) const;
};

// Parses the file; an error message in *error on a bad line.
std::vector<whitelist_rule> load_whitelist(const std::string& path, std::string* error);
const whitelist_rule* find_rule(const std::vector<whitelist_rule>& rules, const encoding_key& k,
                                const difference& d);

}  // namespace decoder_check
