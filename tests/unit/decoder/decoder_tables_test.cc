// The generated attribute tables: rows the decoder's users rely on, and the
// layout of the three directories.
#include <gtest/gtest.h>

#include "boot/guest/decoder.h"

namespace {

class DecoderTables : public ::testing::Test {
 protected:
  // GoogleTest runs this once before the suite's first test, so the tests share the filled
  // directories and must leave them as they are.
  static void SetUpTestSuite() { decoder_directories_fill(); }
};

// Stands in for having read a 0x0f byte: the hand-made attribute carries escape id 1, which
// selects row 1 of escape_table_directory. Class 0 means no mandatory prefix.
uint32_t map0f(uint8_t op, uint32_t cls = 0) {
  return escape_opcode_attr_lookup(op, cls, 1u << decoder_attr::escape_shift);
}

TEST_F(DecoderTables, TellingRows) {
  struct {
    uint8_t op;
    uint32_t want;
  } primary[] = {
      {0x0f, 0x20},    {0x66, 0x1},     {0xc4, 0x800e},   {0x80, 0x9080},   {0xc7, 0xe280},
      {0xe8, 0x16000}, {0xb8, 0x7000},  {0xa0, 0x840000}, {0xc8, 0x22000},  {0x9a, 0x5000},
      {0xec, 0x800000},
  };
  // The unary plus makes the byte an int; a uint8_t would print as a character.
  for (const auto& r : primary) EXPECT_EQ(opcode_attr_lookup(r.op), r.want) << std::hex << +r.op;
  EXPECT_EQ(map0f(0x01), 0x8580u);
  // The escape id sits in steps of 0x20: 0x0f gives 0x20 (id 1), 0f 38 gives 0x40 (id 2) and 0f 3a
  // gives 0x60 (id 3).
  EXPECT_EQ(map0f(0x38), 0x40u);
  EXPECT_EQ(map0f(0x3a), 0x60u);
  EXPECT_EQ(map0f(0x10), 0x188000u);
  EXPECT_EQ(map0f(0xa2), 0u);
  EXPECT_EQ(map0f(0x6f, 3), 0x508000u);
  // Indexed by the reg field of ModRM. Members 2, 4 and 6 add 0x10000 to the plain 0x8000; member
  // 7 is 0.
  const uint32_t group9[8] = {0x8000, 0x8000, 0x18000, 0x8000, 0x18000, 0x8000, 0x18000, 0};
  for (int reg = 0; reg < 8; ++reg)
    EXPECT_EQ(group_table_directory[9][0][reg], group9[reg]) << reg;
}

// The expected value is computed for all 256 opcodes, so a stray mark fails as well as a missing
// one.
TEST_F(DecoderTables, Bit23Rows) {
  auto marked = [](uint32_t a) { return (a & decoder_attr::marked) != 0; };
  for (int op = 0; op < 256; ++op) {
    bool want = (op >= 0x70 && op <= 0x7f) || (op >= 0xa0 && op <= 0xaf) ||
                (op >= 0xe4 && op <= 0xe7) || (op >= 0xec && op <= 0xef);
    EXPECT_EQ(marked(opcode_attr_lookup(op)), want) << std::hex << op;
    bool want0f = (op >= 0x30 && op <= 0x35) || op == 0x37;
    EXPECT_EQ(marked(escape_table_directory[1][0][op]), want0f) << std::hex << op;
  }
}

TEST_F(DecoderTables, GroupIds) {
  auto gid = [](uint32_t a) { return decoder_attr::group_id(a); };
  struct {
    uint8_t op;
    uint32_t id;
  } primary[] = {{0x80, 1}, {0x81, 1}, {0x82, 1}, {0x83, 1}, {0x8f, 2}, {0xc0, 3}, {0xc1, 3},
                 {0xd0, 3}, {0xd1, 3}, {0xd2, 3}, {0xd3, 3}, {0xc6, 4}, {0xc7, 5}, {0xf6, 6},
                 {0xf7, 7}, {0xfe, 8}, {0xff, 9}};
  int grouped = 0;
  for (const auto& r : primary) EXPECT_EQ(gid(opcode_attr_lookup(r.op)), r.id) << std::hex << +r.op;
  for (int op = 0; op < 256; ++op) grouped += gid(opcode_attr_lookup(op)) != 0;
  // The rows above list 17 opcodes, so an equal count proves that no other one-byte opcode carries
  // a group id.
  EXPECT_EQ(grouped, 17);

  const uint8_t map0f_ops[] = {0x00, 0x01, 0x0d, 0x18, 0x1c, 0x1e, 0x71, 0x72,
                               0x73, 0xa6, 0xa7, 0xae, 0xb9, 0xba, 0xc7};
  // The array is in id order: index 0 (0f 00) has id 10 and index 14 (0f c7) has id 24. Reordering
  // it breaks the check.
  for (int i = 0; i < 15; ++i) EXPECT_EQ(gid(map0f(map0f_ops[i])), 10u + i) << i;
  grouped = 0;
  for (int op = 0; op < 256; ++op) grouped += gid(escape_table_directory[1][0][op]) != 0;
  EXPECT_EQ(grouped, 15);
  EXPECT_EQ(gid(escape_table_directory[2][0][0xc6]), 25u);
  EXPECT_EQ(gid(escape_table_directory[2][0][0xc7]), 26u);
  EXPECT_EQ(gid(escape_table_directory[2][0][0xf3]), 27u);

  // The same groups serve the one-byte opcodes of VEX/EVEX map 4, 0x82 excepted.
  for (const auto& r : primary) {
    // Leaves out 8f, c6 and c7, whose map 4 entries are not asserted here.
    if (r.id == 2 || r.id == 4 || r.id == 5) continue;
    EXPECT_EQ(gid(vex_table_directory[4][0][r.op]), r.op == 0x82 ? 0 : r.id) << std::hex << +r.op;
  }
}

TEST_F(DecoderTables, Directories) {
  // Which tables exist.
  for (int esc = 0; esc < 4; ++esc)
    for (int cls = 0; cls < 4; ++cls)
      EXPECT_EQ(escape_table_directory[esc][cls] != nullptr, esc != 0) << esc << "/" << cls;
  for (int m = 0; m < 32; ++m)
    for (int pp = 0; pp < 4; ++pp) {
      bool want = (m >= 1 && m <= 6) || (m == 7 && pp != 1);
      EXPECT_EQ(vex_table_directory[m][pp] != nullptr, want) << m << "/" << pp;
      // Compares pointers, not contents: VEX maps 1 to 3 are the very tables of the legacy
      // escapes, so changing an entry changes both.
      if (m >= 1 && m <= 3) EXPECT_EQ(vex_table_directory[m][pp], escape_table_directory[m][pp]);
    }
  // One character per prefix class, '1' where a table exists; a null string means the group has
  // none. "1010" is a table for classes 0 and 2.
  const char* want_groups[32] = {};
  for (int g : {4, 5, 6, 7, 8, 9, 13, 14, 27}) want_groups[g] = "1000";
  want_groups[10] = "1001";
  want_groups[11] = want_groups[15] = "1010";
  for (int g : {16, 17, 18, 25, 26}) want_groups[g] = "1100";
  want_groups[24] = "1110";
  want_groups[21] = "1111";
  int tables = 0;
  for (int g = 0; g < 32; ++g)
    for (int cls = 0; cls < 4; ++cls) {
      bool want = want_groups[g] && want_groups[g][cls] == '1';
      EXPECT_EQ(group_table_directory[g][cls] != nullptr, want) << g << "/" << cls;
      tables += want;
    }
  // Counts the expectations above: 9 + 2 + 4 + 10 + 3 + 4 = 32.
  EXPECT_EQ(tables, 32);
}

TEST_F(DecoderTables, LookupRules) {
  // Prefix class of a byte only for the mandatory prefixes.
  EXPECT_EQ(last_prefix_class_of(0x66), 1u);
  EXPECT_EQ(last_prefix_class_of(0xf3), 2u);
  EXPECT_EQ(last_prefix_class_of(0xf2), 3u);
  EXPECT_EQ(last_prefix_class_of(0xf0), 0u);
  EXPECT_EQ(last_prefix_class_of(0x2e), 0u);
  EXPECT_EQ(last_prefix_class_of(0x90), 0u);
  // Variants are followed only when the plain entry asks for them.
  EXPECT_EQ(map0f(0x58, 1), escape_table_directory[1][1][0x58]);
  // The plain 0f a2 entry is 0 and asks for no variant, so class 1 makes no difference.
  EXPECT_EQ(map0f(0xa2, 1), 0u);
  EXPECT_EQ(map0f(0xaf, 2), escape_table_directory[1][0][0xaf]);
  EXPECT_EQ(escape_opcode_attr_lookup(0x10, 0, 0), 0u);  // row 0 holds no tables
  // Group look-up keeps the opcode's bits without the group id.
  uint32_t g7 = opcode_attr_lookup(0xf7);
  // ModRM c0 has reg 0 and gains an immediate kind in bits 12 and up; d0 has reg 2 and gains none.
  EXPECT_EQ(group_opcode_attr_lookup(0xc0, 0, g7), 0x8000u | (6u << 12));
  EXPECT_EQ(group_opcode_attr_lookup(0xd0, 0, g7), 0x8000u);
  uint32_t g1 = opcode_attr_lookup(0x80);  // group without a table
  // With no table to consult, the opcode's own attribute comes back without the id: 0x9080 becomes
  // 0x9000.
  EXPECT_EQ(group_opcode_attr_lookup(0x38, 0, g1), g1 & ~decoder_attr::group_mask);
  // VEX maps: out of range gives 0; pp selects the variant unless grouped.
  EXPECT_EQ(vex_opcode_attr_lookup(0x10, 32, 0), 0u);
  EXPECT_EQ(vex_opcode_attr_lookup(0x10, 1, 4), 0u);
  // Map 8 is within the directory but its slots are null, which must also give 0.
  EXPECT_EQ(vex_opcode_attr_lookup(0x10, 8, 0), 0u);
  EXPECT_EQ(vex_opcode_attr_lookup(0x58, 1, 1), escape_table_directory[1][1][0x58]);
  // 0f 71 is grouped, so the plain table is read despite pp 1; the prefix class matters later, in
  // the group look-up.
  EXPECT_EQ(vex_opcode_attr_lookup(0x71, 1, 1), escape_table_directory[1][0][0x71]);
}

TEST_F(DecoderTables, UnusedBitsAreClear) {
  // Covers bit 24 and bits 26 to 31; bit 25 is in use and is left out.
  const uint32_t unused = (1u << 24) | 0xfc000000u;
  auto check = [&](const uint32_t* t, int n, const char* what) {
    for (int i = 0; i < n; ++i) EXPECT_EQ(t[i] & unused, 0u) << what << " " << i;
  };
  check(primary_attribute_table, 256, "primary");
  // This walk reaches the escape tables too, since VEX maps 1 to 3 point at them.
  for (int m = 0; m < 32; ++m)
    for (int pp = 0; pp < 4; ++pp)
      if (vex_table_directory[m][pp]) check(vex_table_directory[m][pp], 256, "map");
  for (int g = 0; g < 32; ++g)
    for (int c = 0; c < 4; ++c)
      if (group_table_directory[g][c]) check(group_table_directory[g][c], 8, "group");
}

}  // namespace
