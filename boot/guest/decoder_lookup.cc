// Attribute look-ups through the primary table and the three directories.
#include "boot/guest/decoder.h"

using namespace decoder_attr;

// Turns opcode bytes into attribute words. In each directory row, column 0 holds the base table;
// its entry is read first and settles whether a prefix column replaces it. While column 0 is null,
// escape and VEX look-ups give 0, but a group look-up gives the caller's word without its group
// id.
const uint32_t* escape_table_directory[4][4];
const uint32_t* group_table_directory[32][4];
const uint32_t* vex_table_directory[32][4];

uint32_t opcode_attr_lookup(uint8_t opcode) { return primary_attribute_table[opcode]; }

uint32_t last_prefix_class_of(uint8_t prefix) {
  uint32_t cls = prefix_class(primary_attribute_table[prefix]);
  // Classes 1 to 3 double as directory columns, so a higher one such as class_f0 (4) becomes 0.
  return cls <= class_f2 ? cls : 0;
}

uint32_t escape_opcode_attr_lookup(uint8_t opcode, uint32_t prefix_class, uint32_t escape_attr) {
  uint32_t id = escape_id(escape_attr);
  const uint32_t* table = escape_table_directory[id][0];
  if (!table) return 0;
  uint32_t entry = table[opcode];
  // The range test keeps the column inside the row; other classes get the base entry.
  if ((entry & variants) && prefix_class != 0 && prefix_class <= 3) {
    const uint32_t* variant = escape_table_directory[id][prefix_class];
    return variant ? variant[opcode] : 0;
  }
  return entry;
}

uint32_t group_opcode_attr_lookup(uint8_t modrm, uint32_t prefix_class, uint32_t group_attr) {
  uint32_t id = group_id(group_attr);
  uint32_t base = group_attr & ~group_mask;
  const uint32_t* table = group_table_directory[id][0];
  if (!table) return base;
  // The reg field picks the entry: ModRM 0xd8 gives 3.
  uint32_t reg = (modrm >> 3) & 7;
  uint32_t entry = table[reg];
  if ((entry & variants) && prefix_class != 0 && prefix_class <= 3) {
    table = group_table_directory[id][prefix_class];
    if (!table) return base;
    entry = table[reg];
  }
  return base | entry;
}

uint32_t vex_opcode_attr_lookup(uint8_t opcode, uint32_t map, uint32_t pp) {
  if (map > 31 || pp > 3) return 0;
  const uint32_t* table = vex_table_directory[map][0];
  if (!table) return 0;
  uint32_t entry = table[opcode];
  // An entry naming a group is kept whatever pp is.
  if (group_id(entry) == 0 && pp != 0) {
    const uint32_t* variant = vex_table_directory[map][pp];
    return variant ? variant[opcode] : 0;
  }
  return entry;
}
