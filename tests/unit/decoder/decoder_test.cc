// The decoder's behaviour on hand-picked encodings: one table of
// (mode, bytes) -> (result, length, parts, sizes), then the stages on their own.
#include "boot/guest/decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/common/guarded_memory.h"
#include "tests/unit/decoder/hex_bytes.h"

namespace {

// The suite-level hook fills the decoder's tables once, before the first test of the suite decodes
// anything. It runs even when a single test is selected, so a new test that decodes must use
// TEST_F with this fixture or do the fill itself.
class DecoderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { decoder_directories_fill(); }
};

// A count of 0, which is what {} gives, means the part must be absent, and its value is then not
// compared. The value is 32 bits wide, so an eight-byte immediate is stated as two parts, low half
// first: 88 77 66 55 44 33 22 11 becomes 0x55667788 and 0x11223344.
struct part_want {
  int count;
  int32_t value;
};

// Rows are filled by position, so a new field has to go last with a default, as buffer_length
// does, or the existing rows shift. In the table, result is 0 on success, -61 when for instance
// the bytes run out and -22 when the opcode is refused; failing rows expect a length of 0.
struct edge_case {
  const char* name;
  int mode;
  const char* bytes;
  int result;
  int length;
  // Counts repeats too: 66 f3 66 gives 3. It is compared on failing rows as well, where it shows
  // how far decoding got: f2 0f 6f fails on its opcode with the one prefix already counted, while
  // fifteen 66 bytes run out inside the prefixes and leave 0.
  int prefix_count;
  // An empty string on a failing row skips the opcode comparison; on a successful row the opcode
  // bytes must match exactly.
  const char* opcode;  // the opcode bytes, hex
  int modrm;           // -1: none
  int sib;             // -1: none
  part_want disp, imm1, imm2;
  // In bytes, and compared on failing rows too, so those must state the sizes in force when
  // decoding stopped: 48 9a fails but already has an operand size of 8.
  int operand_size, address_size;
  int buffer_length = -1;  // -1: the bytes' own length
};

TEST_F(DecoderTest, EdgeCases) {
  // Many rows come in pairs that differ in one detail. The middle three ModRM bits decide several:
  // f6 c0 has 0 there and takes an imm8, f7 d0 has 2 and takes none; ff 30 has 6 and gets an
  // 8-byte operand, ff 00 has 0 and keeps 4. A marker is five bytes, so 0f 0b "xen" 0f a2 has
  // length 7 but opcode 0f a2, whereas "xeb" is no marker and leaves a two-byte 0f 0b.
  const edge_case cases[] = {
      {"cpuid", 1, "0f a2", 0, 2, 0, "0f a2", -1, -1, {}, {}, {}, 4, 8},
      {"in al, imm8 sign-extends", 1, "e4 80", 0, 2, 0, "e4", -1, -1, {}, {1, -128}, {}, 4, 8},
      {"rdtscp", 1, "0f 01 f9", 0, 3, 0, "0f 01", 0xf9, -1, {}, {}, {}, 4, 8},
      {"out dx, ax", 1, "66 ef", 0, 2, 1, "ef", -1, -1, {}, {}, {}, 2, 8},
      {"mov rax, imm64", 1, "48 b8 88 77 66 55 44 33 22 11", 0, 10, 0, "b8", -1, -1, {},
       {4, 0x55667788}, {4, 0x11223344}, 8, 8},
      {"mov eax, imm32", 1, "b8 ff ff ff ff", 0, 5, 0, "b8", -1, -1, {}, {4, -1}, {}, 4, 8},
      {"mov ax, imm16 32-bit", 0, "66 b8 00 80", 0, 4, 1, "b8", -1, -1, {}, {2, -32768}, {}, 2, 4},
      {"repeated prefix toggles once", 1, "66 f3 66 a5", 0, 4, 3, "a5", -1, -1, {}, {}, {}, 2, 8},
      {"fifth prefix is the opcode", 1, "66 67 f3 2e 3e 90", 0, 5, 4, "3e", -1, -1, {}, {}, {},
       2, 4},
      {"marker then cpuid", 1, "0f 0b \"xen\" 0f a2", 0, 7, 0, "0f a2", -1, -1, {}, {}, {}, 4, 8},
      {"second marker", 1, "0f 0b \"zeb\" 0f 31", 0, 7, 0, "0f 31", -1, -1, {}, {}, {}, 4, 8},
      {"ud2 without marker", 1, "0f 0b \"xeb\"", 0, 2, 0, "0f 0b", -1, -1, {}, {}, {}, 4, 8},
      {"vex3 in 32-bit mode", 0, "c4 e2 79 18 00", 0, 5, 0, "18", 0x00, -1, {}, {}, {}, 4, 4},
      {"les in 32-bit mode", 0, "c4 12", 0, 2, 0, "c4", 0x12, -1, {}, {}, {}, 4, 4},
      {"lds in 32-bit mode", 0, "c5 40 08", 0, 3, 0, "c5", 0x40, -1, {1, 8}, {}, {}, 4, 4},
      {"vex2 in 64-bit mode", 1, "c5 f8 77", 0, 3, 0, "77", -1, -1, {}, {}, {}, 4, 8},
      {"15 prefixes and an opcode", 1, "66 66 66 66 66 66 66 66 66 66 66 66 66 66 66 90", -61,
       0, 0, "", -1, -1, {}, {}, {}, 4, 8},
      {"empty buffer", 1, "", -61, 0, 0, "", -1, -1, {}, {}, {}, 4, 8},
      {"f2 0f 6f is EVEX only", 1, "f2 0f 6f c0", -22, 0, 1, "", -1, -1, {}, {}, {}, 4, 8},
      {"f2 0f 10 movsd", 1, "f2 0f 10 c0", 0, 4, 1, "0f 10", 0xc0, -1, {}, {}, {}, 4, 8},
      {"rip-relative with 67", 1, "67 8b 05 78 56 34 12", 0, 7, 1, "8b", 0x05, -1,
       {4, 0x12345678}, {}, {}, 4, 4},
      {"sib with base 5", 1, "8b 04 25 00 10 00 00", 0, 7, 0, "8b", 0x04, 0x25, {4, 0x1000}, {},
       {}, 4, 8},
      {"disp8 sign-extends", 0, "8b 45 f0", 0, 3, 0, "8b", 0x45, -1, {1, -16}, {}, {}, 4, 4},
      {"16-bit addressing disp16", 0, "67 8b 06 34 12", 0, 5, 1, "8b", 0x06, -1, {2, 0x1234},
       {}, {}, 4, 2},
      {"16-bit addressing has no sib", 0, "67 8b 04", 0, 3, 1, "8b", 0x04, -1, {}, {}, {}, 4, 2},
      {"moffs 64-bit", 1, "a1 08 07 06 05 04 03 02 01", 0, 9, 0, "a1", -1, -1, {},
       {4, 0x05060708}, {4, 0x01020304}, 4, 8},
      {"moffs 32-bit address in long mode", 1, "67 a0 04 03 02 01", 0, 6, 1, "a0", -1, -1, {},
       {4, 0x01020304}, {}, 4, 4},
      {"enter", 1, "c8 10 00 ff", 0, 4, 0, "c8", -1, -1, {}, {2, 0x10}, {1, 0xff}, 4, 8},
      {"far call 32-bit", 0, "9a 44 33 22 11 08 00", 0, 7, 0, "9a", -1, -1, {},
       {4, 0x11223344}, {2, 8}, 4, 4},
      {"far call with 64-bit operand", 1, "48 9a 44 33 22 11 08 00", -61, 0, 0, "9a", -1, -1,
       {}, {}, {}, 8, 8},
      {"call rel32 in long mode", 1, "66 e8 00 00 00 00", 0, 6, 1, "e8", -1, -1, {}, {4, 0}, {},
       8, 8},
      {"push imm8 in long mode", 1, "6a ff", 0, 2, 0, "6a", -1, -1, {}, {1, -1}, {}, 8, 8},
      {"group 9 push", 1, "ff 30", 0, 2, 0, "ff", 0x30, -1, {}, {}, {}, 8, 8},
      {"group 9 inc", 1, "ff 00", 0, 2, 0, "ff", 0x00, -1, {}, {}, {}, 4, 8},
      {"group 6 test has imm8", 1, "f6 c0 7f", 0, 3, 0, "f6", 0xc0, -1, {}, {1, 0x7f}, {}, 4, 8},
      {"group 7 not has none", 1, "f7 d0", 0, 2, 0, "f7", 0xd0, -1, {}, {}, {}, 4, 8},
      {"rex.w group 7 test imm32", 1, "48 f7 c0 ff ff ff ff", 0, 7, 0, "f7", 0xc0, -1, {},
       {4, -1}, {}, 8, 8},
      {"rex2 plain map", 1, "d5 08 b8 01 00 00 00 00 00 00 00", 0, 11, 0, "b8", -1, -1, {},
       {4, 1}, {4, 0}, 8, 8},
      {"rex2 0x0f map", 1, "d5 80 a2", 0, 3, 0, "a2", -1, -1, {}, {}, {}, 4, 8},
      {"aad in 32-bit mode", 0, "d5 0a", 0, 2, 0, "d5", -1, -1, {}, {1, 10}, {}, 4, 4},
      {"evex 0f map", 1, "62 f1 7c 48 10 00", 0, 6, 0, "10", 0x00, -1, {}, {}, {}, 4, 8},
      {"vex only without vex", 1, "0f 38 f2 c0", -22, 0, 0, "", -1, -1, {}, {}, {}, 4, 8},
      {"vex on a non-vex opcode", 1, "c5 f8 a2", -22, 0, 0, "", -1, -1, {}, {}, {}, 4, 8},
      {"evex only under vex", 1, "c5 fb 6f c0", -22, 0, 0, "", -1, -1, {}, {}, {}, 4, 8},
      {"vex group member", 1, "c5 f9 71 d0 04", 0, 5, 0, "71", 0xd0, -1, {}, {1, 4}, {}, 4, 8},
      {"vex group member without vex", 1, "c5 f9 71 c0 04", -22, 0, 0, "71", -1, -1, {}, {}, {},
       4, 8},
      {"15 bytes are enough", 1, "66 66 66 66 66 66 66 66 66 66 66 c7 00 01 02 03", 0, 15, 11,
       "c7", 0x00, -1, {}, {2, 0x0201}, {}, 2, 8, 16},
      {"length limits what is read", 1, "b8 01 02 03 04", -61, 0, 0, "b8", -1, -1, {}, {}, {},
       4, 8, 4},
  };
  for (const edge_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = hex(c.bytes);
    std::vector<uint8_t> want_opcode = hex(c.opcode);
    decoded_instruction insn;
    // Taken before the padding below is added, so the decoder is told the row's own length. The
    // last row says 4 for its five bytes, which cuts the imm32 after b8 one byte short.
    int len = c.buffer_length >= 0 ? c.buffer_length : static_cast<int>(bytes.size());
    // The padding gives the empty row a real buffer to point at, and makes a read past len pick up
    // 0xcc bytes instead of leaving the vector.
    bytes.resize(bytes.size() + 16, 0xcc);
    EXPECT_EQ(decode_one_instruction(&insn, bytes.data(), len, c.mode), c.result);
    EXPECT_EQ(insn.total_length, c.length);
    EXPECT_EQ(insn.legacy_prefixes.byte_count, c.prefix_count);
    EXPECT_EQ(insn.operand_size, c.operand_size);
    EXPECT_EQ(insn.address_size, c.address_size);
    if (!want_opcode.empty() || c.result == 0) {
      // The counts must agree before the loop indexes the bytes. A failed ASSERT leaves the whole
      // test, so the rows after it are not run.
      ASSERT_EQ(insn.opcode_bytes.byte_count, want_opcode.size());
      for (size_t i = 0; i < want_opcode.size(); ++i)
        EXPECT_EQ(insn.opcode_bytes.bytes[i], want_opcode[i]);
    }
    // The parts below are stated only for successful rows; the sizes, prefix count and length
    // above hold for failures as well.
    if (c.result != 0) continue;
    // The row uses -1 for an absent byte because 0x00 is a valid ModRM value, as in ff 00.
    EXPECT_EQ(insn.modrm_byte.byte_count, c.modrm < 0 ? 0 : 1);
    if (c.modrm >= 0) EXPECT_EQ(insn.modrm_byte.bytes[0], c.modrm);
    EXPECT_EQ(insn.sib_byte.byte_count, c.sib < 0 ? 0 : 1);
    if (c.sib >= 0) EXPECT_EQ(insn.sib_byte.bytes[0], c.sib);
    EXPECT_EQ(insn.displacement.byte_count, c.disp.count);
    if (c.disp.count) EXPECT_EQ(insn.displacement.value, c.disp.value);
    EXPECT_EQ(insn.immediate_first.byte_count, c.imm1.count);
    if (c.imm1.count) EXPECT_EQ(insn.immediate_first.value, c.imm1.value);
    EXPECT_EQ(insn.immediate_second.byte_count, c.imm2.count);
    if (c.imm2.count) EXPECT_EQ(insn.immediate_second.value, c.imm2.value);
  }
}

// The immediate is kept in two forms: the table above expects the value sign-extended to -128,
// while the stored byte must remain 0x80.
TEST_F(DecoderTest, InAlImmediateKeepsItsByte) {
  decoded_instruction insn;
  const uint8_t b[] = {0xe4, 0x80};
  ASSERT_EQ(decode_one_instruction(&insn, b, 2, 1), 0);
  EXPECT_EQ(insn.immediate_first.bytes[0], 0x80);
}

// Bytes 0 to 2 hold distinct prefixes in order of appearance and byte 3 holds the last one read,
// so a lone f3 shows up in both byte 0 and byte 3. With four distinct prefixes the fourth sits in
// byte 3 only; if an earlier one is then repeated, the two trade places so that none is lost: f3
// 66 2e 3e 66 ends as f3 3e 2e 66.
TEST_F(DecoderTest, LastPrefixIsInByteThree) {
  struct {
    const char* bytes;
    uint8_t want[4];
    int count;
  } cases[] = {
      {"66 f3 66 a5", {0x66, 0xf3, 0x00, 0x66}, 3},
      {"f3 a5", {0xf3, 0, 0, 0xf3}, 1},
      {"f2 66 2e f3 a5", {0xf2, 0x66, 0x2e, 0xf3}, 4},
      {"f3 66 2e 3e f3 a5", {0x3e, 0x66, 0x2e, 0xf3}, 5},  // swap: f3's slot gets old byte 3
      {"f3 66 2e 3e 66 a5", {0xf3, 0x3e, 0x2e, 0x66}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::vector<uint8_t> b = hex(c.bytes);
    decoded_instruction insn;
    ASSERT_EQ(decode_one_instruction(&insn, b.data(), static_cast<int>(b.size()), 1), 0);
    EXPECT_EQ(insn.legacy_prefixes.byte_count, c.count);
    // All four bytes are compared, so unused slots have to be zero.
    EXPECT_EQ(0, memcmp(insn.legacy_prefixes.bytes, c.want, 4));
  }
}

// The count is the number of prefix bytes in the encoding, yet VEX2 fills a third byte: f9 with
// its top bit cleared is 79, which puts vvvv, L and pp where VEX3's byte 2 has them, with W as 0.
// In VEX3 f9 and EVEX fd the top bit is W, hence the operand size of 8 in long mode.
TEST_F(DecoderTest, VexPrefixBytes) {
  struct {
    const char* name;
    int mode;
    const char* bytes;
    int count;
    uint8_t want[4];
    int operand_size;
  } cases[] = {
      {"vex2 byte 2 is byte 1 without R", 1, "c5 f9 6f c0", 2, {0xc5, 0xf9, 0x79, 0}, 4},
      {"vex3 W sets 8 in long mode", 1, "c4 e1 f9 6f c0", 3, {0xc4, 0xe1, 0xf9, 0}, 8},
      {"vex3 W ignored in 32-bit mode", 0, "c4 e1 f9 6f c0", 3, {0xc4, 0xe1, 0xf9, 0}, 4},
      {"evex", 1, "62 f1 fd 48 6f c0", 4, {0x62, 0xf1, 0xfd, 0x48}, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b = hex(c.bytes);
    decoded_instruction insn;
    ASSERT_EQ(decode_one_instruction(&insn, b.data(), static_cast<int>(b.size()), c.mode), 0);
    EXPECT_EQ(insn.vex_bytes.byte_count, c.count);
    EXPECT_EQ(0, memcmp(insn.vex_bytes.bytes, c.want, 4));
    EXPECT_EQ(insn.operand_size, c.operand_size);
    // Also shows that the prefix, opcode and ModRM account for the whole input, with nothing left
    // over.
    EXPECT_EQ(insn.total_length, b.size());
  }
}

// Only mod 0 with r/m 5 in 64-bit code counts. 05 and 3d both fit, differing just in the register
// field; 45 has mod 1 and c5 has mod 3. The same 05 in 32-bit code is an absolute address, and
// cpuid has no ModRM at all.
TEST_F(DecoderTest, RipRelative) {
  struct {
    const char* bytes;
    int mode;
    bool want;
  } cases[] = {
      {"8b 05 00 00 00 00", 1, true},  {"8b 05 00 00 00 00", 0, false},
      {"8b 45 00", 1, false},          {"8b c5", 1, false},
      {"8b 3d 00 00 00 00", 1, true},  {"0f a2", 1, false},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> b = hex(c.bytes);
    decoded_instruction insn;
    ASSERT_EQ(decode_one_instruction(&insn, b.data(), static_cast<int>(b.size()), c.mode), 0);
    EXPECT_EQ(operand_is_rip_relative(&insn), c.want) << c.bytes;
  }
}

TEST_F(DecoderTest, StagesRunTheirPredecessorsAndStopWhenObtained) {
  std::vector<uint8_t> b = hex("66 c7 84 24 10 00 00 00 34 12");
  decoded_instruction insn;
  // The stages need this call first, since it sets the cursor, the end and the default sizes. The
  // operand size is still 4 below because the 66 has not been read yet.
  decoder_state_init(&insn, b.data(), static_cast<int>(b.size()), 1);
  EXPECT_EQ(insn.address_size, 8);
  EXPECT_EQ(insn.operand_size, 4);
  EXPECT_EQ(insn.cursor, b.data());
  EXPECT_EQ(insn.buffer_end, b.data() + b.size());

  ASSERT_EQ(decode_sib_byte(&insn), 0);  // runs prefixes, opcode, ModRM
  EXPECT_TRUE(insn.legacy_prefixes.obtained && insn.opcode_bytes.obtained);
  EXPECT_EQ(insn.sib_byte.bytes[0], 0x24);
  EXPECT_FALSE(insn.displacement.obtained);
  // Remembering the cursor proves that a finished stage is skipped: reading the opcode again from
  // here would move it into the displacement.
  const uint8_t* at = insn.cursor;
  EXPECT_EQ(decode_opcode_bytes(&insn), 0);  // already obtained: nothing read
  EXPECT_EQ(insn.cursor, at);
  // Picks up after the SIB byte: 1 prefix, 1 opcode, ModRM, SIB, 4 displacement bytes and 2
  // immediate bytes make 10. The 66 is what makes the immediate two bytes long.
  ASSERT_EQ(decode_total_length(&insn), 0);
  EXPECT_EQ(insn.total_length, 10);
  EXPECT_EQ(insn.displacement.value, 0x10);
  EXPECT_EQ(insn.immediate_first.value, 0x1234);
  EXPECT_EQ(decode_total_length(&insn), 0);

  // A failing stage passes its result on, and gives it again when called again.
  std::vector<uint8_t> bad = hex("0f 38 f2 c0");
  // The same object is used again, so the state of the previous decode, including its length of
  // 10, must not survive into this one.
  decoder_state_init(&insn, bad.data(), 4, 1);
  // The refusal comes from the opcode stage, which the immediate stage reaches through its
  // predecessors.
  EXPECT_EQ(decode_immediate_fields(&insn), -22);
  EXPECT_EQ(insn.attribute, 0u);
  EXPECT_EQ(decode_displacement_field(&insn), -22);
  EXPECT_EQ(decode_total_length(&insn), -22);
  EXPECT_EQ(insn.total_length, 0);

  std::vector<uint8_t> cut = hex("66 66");
  decoder_state_init(&insn, cut.data(), 2, 0);
  // Two prefixes with nothing behind them fail in the very first stage; asking for the ModRM byte
  // has to report that same result.
  EXPECT_EQ(decode_modrm_byte(&insn), -61);
  EXPECT_EQ(decode_prefix_bytes(&insn), -61);
}

TEST_F(DecoderTest, FifteenByteLimit) {
  // 12 prefixes + c7 00 + imm16 needs 16 bytes: -61 with 16 readable bytes.
  std::vector<uint8_t> b = hex("66 66 66 66 66 66 66 66 66 66 66 66 c7 00 01 02");
  decoded_instruction insn;
  EXPECT_EQ(decode_one_instruction(&insn, b.data(), 16, 1), -61);
  // The same 15 bytes right before a guard page, with a length of 16 claimed:
  // the 16th byte is never touched. One prefix fewer fits exactly.
  guarded_memory mem(15);
  memcpy(mem.data(), b.data(), 15);
  EXPECT_EQ(decode_one_instruction(&insn, mem.data(), 16, 1), -61);
  // Starting one byte later drops a prefix: 11 prefixes, c7 00 and a two-byte immediate are
  // exactly 15.
  memcpy(mem.data(), b.data() + 1, 15);
  EXPECT_EQ(decode_one_instruction(&insn, mem.data(), 16, 1), 0);
  EXPECT_EQ(insn.total_length, 15);
}

TEST_F(DecoderTest, LengthBeyondFifteenAndNegative) {
  guarded_memory mem(15);
  // A buffer of nothing but prefixes never yields an opcode, so the decoder keeps going until its
  // limit stops it; a sixteenth read would hit the guard page.
  memset(mem.data(), 0x66, 15);
  decoded_instruction insn;
  // Only 15 bytes are considered however long the caller says the buffer is.
  EXPECT_EQ(decode_one_instruction(&insn, mem.data(), 1 << 30, 1), -61);
  // The claimed length is cut to 15, which puts the end exactly at the guard.
  EXPECT_EQ(insn.buffer_end, mem.end());
  // A negative length counts as empty: the end equals the start and decoding runs out at once.
  EXPECT_EQ(decode_one_instruction(&insn, mem.data(), -5, 1), -61);
  EXPECT_EQ(insn.buffer_end, mem.data());
}

}  // namespace
