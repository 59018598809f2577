// Encodings no oracle here decodes (Zydis knows neither VEX/EVEX maps 4 and
// 7 nor REX2), worked out by hand from the processor manuals' encoding rules:
// EVEX P0 = R X B R' b m m m, P1 = W vvvv U pp, P2 = z L'L b V' aaa; VEX3
// byte 1 = R X B m-mmmm, byte 2 = W vvvv L pp; REX2 payload = M0 R4 X4 B4 W
// R X B. Rows marked "rule" are forms the processor refuses, whose length
// follows from the decoder's own rules. Each row is also decoded cut short
// at a guard page, where every proper prefix must run out without reading on.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/guest/decoder.h"
#include "tests/common/guarded_memory.h"
#include "tests/unit/decoder/hex_bytes.h"

namespace {

struct hand_checked {
  const char* form;  // the manual's form, or "rule: ..." for a refused one
  int mode;          // 0: 32-bit code, 1 and 2: 64-bit code
  const char* bytes;
  int result;
  int length;
  int rex;           // REX/REX2 bytes
  int vex;           // VEX/EVEX bytes
  int modrm;         // -1: none
  int imm1, imm2;    // immediate bytes
  int operand_size;  // 0: not stated by the form (byte operands, no operand)
  int marker = 0;
};

// The 64-bit rows run in mode 1 and again in mode 2.
const hand_checked rows[] = {
    // EVEX map 4: legacy instructions promoted. pp 1 is the 66 prefix: with
    // W0 the operand (and an Iz immediate) is 16 bits; W1 wins over it.
    {"EVEX.128.NP.MAP4.W0 81 /0 id: add r/m32, imm32", 1, "62 f4 7c 08 81 c0 78 56 34 12", 0, 10, 0, 4, 0xc0, 4, 0, 4},
    {"EVEX.128.66.MAP4.W0 81 /0 iw: add r/m16, imm16", 1, "62 f4 7d 08 81 c0 34 12", 0, 8, 0, 4, 0xc0, 2, 0, 2},
    {"EVEX.128.NP.MAP4.W1 81 /0 id: add r/m64, imm32", 1, "62 f4 fc 08 81 c0 78 56 34 12", 0, 10, 0, 4, 0xc0, 4, 0, 8},
    {"EVEX.128.66.MAP4.W1 81 /0 id: W over 66, add r/m64, imm32", 1, "62 f4 fd 08 81 c0 78 56 34 12", 0, 10, 0, 4, 0xc0, 4, 0, 8},
    {"EVEX.128.66.MAP4.W0 81 /5 iw: sub r/m16, imm16", 1, "62 f4 7d 08 81 e8 34 12", 0, 8, 0, 4, 0xe8, 2, 0, 2},
    {"rule: EVEX.F3.MAP4.W0 81 /0: F3 does not make the operand 16 bits", 1, "62 f4 7e 08 81 c0 78 56 34 12", 0, 10, 0, 4, 0xc0, 4, 0, 4},
    {"rule: EVEX.F2.MAP4.W0 81 /0: F2 does not make the operand 16 bits", 1, "62 f4 7f 08 81 c0 78 56 34 12", 0, 10, 0, 4, 0xc0, 4, 0, 4},
    {"EVEX.128.66.MAP4.W0 83 /0 ib: add r/m16, imm8", 1, "62 f4 7d 08 83 c0 7f", 0, 7, 0, 4, 0xc0, 1, 0, 2},
    {"EVEX.128.NP.MAP4.W0 80 /0 ib: add r/m8, imm8", 1, "62 f4 7c 08 80 c0 7f", 0, 7, 0, 4, 0xc0, 1, 0, 0},
    {"EVEX.128.66.MAP4.W0 69 /r iw: imul r16, r/m16, imm16", 1, "62 f4 7d 08 69 c0 34 12", 0, 8, 0, 4, 0xc0, 2, 0, 2},
    {"EVEX.128.NP.MAP4.W0 69 /r id: imul r32, r/m32, imm32", 1, "62 f4 7c 08 69 c0 78 56 34 12", 0, 10, 0, 4, 0xc0, 4, 0, 4},
    {"EVEX.128.NP.MAP4.W0 6b /r ib: imul r32, r/m32, imm8", 1, "62 f4 7c 08 6b c0 05", 0, 7, 0, 4, 0xc0, 1, 0, 4},
    {"EVEX.128.NP.MAP4.W0 24 /r ib: shld r/m32, r32, imm8", 1, "62 f4 7c 08 24 c0 05", 0, 7, 0, 4, 0xc0, 1, 0, 4},
    {"EVEX.128.66.MAP4.W0 c1 /4 ib: shl r/m16, imm8", 1, "62 f4 7d 08 c1 e0 03", 0, 7, 0, 4, 0xe0, 1, 0, 2},
    {"EVEX.128.NP.MAP4.W0 d1 /4: shl r/m32, 1", 1, "62 f4 7c 08 d1 e0", 0, 6, 0, 4, 0xe0, 0, 0, 4},
    {"EVEX.128.66.MAP4.W0 f7 /4: mul r/m16", 1, "62 f4 7d 08 f7 e0", 0, 6, 0, 4, 0xe0, 0, 0, 2},
    {"EVEX.128.NP.MAP4.W0 ff /0: inc r/m32", 1, "62 f4 7c 08 ff c0", 0, 6, 0, 4, 0xc0, 0, 0, 4},
    {"EVEX.128.NP.MAP4.W0 01 /r: add m32, r32 with SIB and disp8", 1, "62 f4 7c 08 01 44 24 08", 0, 8, 0, 4, 0x44, 0, 0, 4},
    {"EVEX.128.NP.MAP4.W0 01 /r: add [rip+disp32], r32", 1, "62 f4 7c 08 01 05 78 56 34 12", 0, 10, 0, 4, 0x05, 0, 0, 4},
    {"EVEX.128.66.MAP4.W0 f8 /r: movdir64b, 66 mandatory, not an operand size", 1, "62 f4 7d 08 f8 00", 0, 6, 0, 4, 0x00, 0, 0, 4},
    {"EVEX.128.F2.MAP4.W0 f8 /r: enqcmd", 1, "62 f4 7f 08 f8 00", 0, 6, 0, 4, 0x00, 0, 0, 4},
    {"EVEX.128.NP.MAP4.W0 f0 /r: crc32 r32, r/m8", 1, "62 f4 7c 08 f0 c0", 0, 6, 0, 4, 0xc0, 0, 0, 4},
    {"EVEX MAP4 82: no instruction", 1, "62 f4 7c 08 82 c0 01", -22, 0, 0, 0, -1, 0, 0, 0},

    // VEX map 7: the user-MSR instructions with a 32-bit immediate MSR index.
    {"VEX.128.F2.M7.W0 f8 /0 id: urdmsr r64, imm32", 1, "c4 e7 7b f8 c0 78 56 34 12", 0, 9, 0, 3, 0xc0, 4, 0, 0},
    {"VEX.128.F3.M7.W0 f8 /0 id: uwrmsr imm32, r64", 1, "c4 e7 7a f8 c0 78 56 34 12", 0, 9, 0, 3, 0xc0, 4, 0, 0},
    {"VEX.128.66.M7 f8: no instruction (no pp 1 table)", 1, "c4 e7 79 f8 c0 78 56 34 12", -22, 0, 0, 0, -1, 0, 0, 0},
    {"VEX.128.NP.M7 f8: no instruction", 1, "c4 e7 78 f8 c0 78 56 34 12", -22, 0, 0, 0, -1, 0, 0, 0},

    // The VEX3 map field is five bits, the EVEX one three.
    {"VEX.128.NP.0F.WIG 10 /r: vmovups", 1, "c4 e1 78 10 c0", 0, 5, 0, 3, 0xc0, 0, 0, 0},
    {"VEX3 map 17 (mmmmm 10001): reserved", 1, "c4 f1 78 10 c0", -22, 0, 0, 0, -1, 0, 0, 0},
    {"VEX3 map 19 (mmmmm 10011): reserved", 1, "c4 f3 78 0f c0 01", -22, 0, 0, 0, -1, 0, 0, 0},
    {"VEX3 map 20 (mmmmm 10100): reserved", 1, "c4 f4 78 81 c0 01 00 00 00", -22, 0, 0, 0, -1, 0, 0, 0},
    {"EVEX P0 bit 3 (a register bit) set, mmm 001: map 1 vmovups", 1, "62 f9 7c 48 10 c0", 0, 6, 0, 4, 0xc0, 0, 0, 0},

    // VEX/EVEX with R, X and B clear (inverted: high registers). In 32-bit
    // code a second byte whose top two bits are not both set makes LES, LDS
    // or BOUND.
    {"VEX3 R X B clear: vmovups xmm8, xmm8", 1, "c4 01 78 10 c0", 0, 5, 0, 3, 0xc0, 0, 0, 0},
    {"c4 01 in 32-bit code: les eax, [ecx]", 0, "c4 01", 0, 2, 0, 0, 0x01, 0, 0, 4},
    {"VEX2 R clear: vmovups xmm8, xmm0", 1, "c5 78 10 c0", 0, 4, 0, 2, 0xc0, 0, 0, 0},
    {"c5 78 in 32-bit code: lds edi, [eax+disp8]", 0, "c5 78 10", 0, 3, 0, 0, 0x78, 0, 0, 4},
    {"EVEX R X B R' clear: vmovups zmm", 1, "62 01 7c 48 10 c0", 0, 6, 0, 4, 0xc0, 0, 0, 0},
    {"62 01 in 32-bit code: bound eax, [ecx]", 0, "62 01", 0, 2, 0, 0, 0x01, 0, 0, 4},

    // REX2: d5 and a payload; M0 selects the 0x0f map; REX2 is the last
    // prefix, so no VEX/EVEX follows it.
    {"REX2.W 81 /0 id: add r/m64, imm32", 1, "d5 08 81 c0 78 56 34 12", 0, 8, 2, 0, 0xc0, 4, 0, 8},
    {"66 REX2 81 /0 iw: add r/m16, imm16", 1, "66 d5 00 81 c0 34 12", 0, 7, 2, 0, 0xc0, 2, 0, 2},
    {"REX2 b8+r id: mov r32, imm32", 1, "d5 01 b8 78 56 34 12", 0, 7, 2, 0, -1, 4, 0, 4},
    {"REX2.M0 af /r: imul r32, r/m32", 1, "d5 80 af c0", 0, 4, 2, 0, 0xc0, 0, 0, 4},
    {"REX2.M0.W af /r: imul r64, r/m64", 1, "d5 88 af c0", 0, 4, 2, 0, 0xc0, 0, 0, 8},
    {"F3 REX2.M0 b8 /r: popcnt r32, r/m32 (F3 selects it)", 1, "f3 d5 80 b8 c0", 0, 5, 2, 0, 0xc0, 0, 0, 4},
    {"66 REX2.M0 ba /4 ib: bt r/m16, imm8", 1, "66 d5 80 ba e0 05", 0, 6, 2, 0, 0xe0, 1, 0, 2},
    {"rule: REX2.M0 then 38: no escape is followed, 38 is an opcode of the 0x0f map", 1, "d5 80 38 c0", 0, 3, 2, 0, -1, 0, 0, 4},
    {"rule: REX2 then c5: no VEX2 after REX2, c5 is the opcode", 1, "d5 00 c5 f8 77", 0, 4, 2, 0, 0xf8, 0, 0, 4},
    {"rule: REX2 then c4: no VEX3 after REX2, c4 is the opcode", 1, "d5 00 c4 e1 78 10 c0", 0, 4, 2, 0, 0xe1, 0, 0, 4},
    {"rule: REX2 then 62: no EVEX after REX2, 62 is the opcode", 1, "d5 00 62 f4 7c 08 81 c0 01 00 00 00", 0, 4, 2, 0, 0xf4, 0, 0, 4},
    {"REX2 without its payload byte", 1, "d5", -61, 0, 0, 0, -1, 0, 0, 0},
    {"d5 ib in 32-bit code: aad imm8", 0, "d5 0a", 0, 2, 0, 0, -1, 1, 0, 4},

    // An emulation marker in front of these, and its bounds.
    {"marker, then EVEX.66.MAP4.W0 81 /0 iw", 1, "0f 0b \"xen\" 62 f4 7d 08 81 c0 34 12", 0, 13, 0, 4, 0xc0, 2, 0, 2, 5},
    {"marker, then REX2.W 81 /0 id", 1, "0f 0b \"zeb\" d5 08 81 c0 78 56 34 12", 0, 13, 2, 0, 0xc0, 4, 0, 8, 5},
    {"marker, then urdmsr", 1, "0f 0b \"xen\" c4 e7 7b f8 c0 78 56 34 12", 0, 14, 0, 3, 0xc0, 4, 0, 0, 5},
    {"marker in 32-bit code, then cpuid", 0, "0f 0b \"zeb\" 0f a2", 0, 7, 0, 0, -1, 0, 0, 4, 5},
    {"marker and nothing after it", 1, "0f 0b \"xen\"", -61, 0, 0, 0, -1, 0, 0, 0},
};

class HandChecked : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { decoder_directories_fill(); }
};

// What a successful row's first k bytes decode to: the bytes run out, except
// that a marker cut short leaves its 0f 0b, which is ud2.
int cut_result(const hand_checked& r, int k) { return r.marker && k >= 2 && k < 5 ? 0 : -61; }

void check_row(const hand_checked& r, int mode) {
  std::vector<uint8_t> b = hex(r.bytes);
  const int n = static_cast<int>(b.size());
  guarded_memory mem(15);
  uint8_t* at = mem.end() - n;  // the row's last byte sits right before the guard
  memcpy(at, b.data(), n);
  decoded_instruction insn;
  ASSERT_EQ(decode_one_instruction(&insn, at, n, mode), r.result);
  if (r.result == 0) {
    EXPECT_EQ(insn.total_length, r.length);
    EXPECT_EQ(insn.marker_length, static_cast<uint32_t>(r.marker));
    EXPECT_EQ(insn.rex_bytes.byte_count, r.rex);
    EXPECT_EQ(insn.vex_bytes.byte_count, r.vex);
    EXPECT_EQ(insn.modrm_byte.byte_count, r.modrm < 0 ? 0 : 1);
    if (r.modrm >= 0) {
      EXPECT_EQ(insn.modrm_byte.bytes[0], r.modrm);
    }
    EXPECT_EQ(insn.immediate_first.byte_count, r.imm1);
    EXPECT_EQ(insn.immediate_second.byte_count, r.imm2);
    if (r.operand_size) {
      EXPECT_EQ(insn.operand_size, r.operand_size);
    }
  }
  // Cut short at the guard, where a read past the bytes faults.
  for (int k = 0; k < (r.result == 0 ? r.length : n); ++k) {
    uint8_t* cut = mem.end() - k;
    memcpy(cut, b.data(), k);
    int got = decode_one_instruction(&insn, cut, k, mode);
    if (r.result == 0) {
      EXPECT_EQ(got, cut_result(r, k)) << k << " bytes";
    } else {
      EXPECT_TRUE(got == 0 || got == -61 || got == -22) << k << " bytes gave " << got;
    }
  }
}

TEST_F(HandChecked, LengthsAndParts) {
  for (const hand_checked& r : rows) {
    // 64-bit rows run as mode 1 and as mode 2.
    for (int mode = r.mode; mode <= (r.mode ? 2 : 0); ++mode) {
      SCOPED_TRACE(std::string(r.form) + " (mode " + std::to_string(mode) + ")");
      check_row(r, mode);
    }
  }
}

}  // namespace
