// x86 instruction decoder for the #VC handlers: splits one instruction (at
// most 15 bytes) into prefixes, opcode, ModRM, SIB, displacement and
// immediates, driven by 32-bit attribute words, one per opcode.
//
// The three directories hold table addresses, so they are filled at run time
// (decoder_directories_fill) after the image has moved; until then every
// look-up through them gives 0.
#pragma once

#include <stdint.h>

// One part of an instruction. `value` holds 1- and 2-byte displacements and
// first immediates sign-extended; `bytes[0]` is the part's first byte.
struct decoded_part {
  union {
    int32_t value;
    uint8_t bytes[4];
  };
  uint8_t obtained;    // decoded, possibly as absent
  uint8_t byte_count;  // instruction bytes it occupies, 0 when absent
};

struct decoded_instruction {
  decoded_part legacy_prefixes;  // byte 3 always holds the last prefix byte seen
  decoded_part rex_bytes;        // REX (1) or REX2 0xd5 + payload (2)
  decoded_part vex_bytes;        // VEX2 (2), VEX3 (3) or EVEX (4)
  decoded_part opcode_bytes;
  decoded_part modrm_byte;
  decoded_part sib_byte;
  decoded_part displacement;
  decoded_part immediate_first;   // or the low half of an 8-byte value
  decoded_part immediate_second;  // high half, far selector or extra byte
  uint32_t marker_length;         // 5 after a hypervisor emulation marker
  uint32_t attribute;             // 0 after an invalid opcode
  uint8_t operand_size;           // 2, 4 or 8
  uint8_t address_size;           // 2, 4 or 8
  uint8_t total_length;           // set once decoding is complete
  uint8_t long_mode;
  const uint8_t* buffer_start;
  const uint8_t* buffer_end;  // start + min(length, 15)
  const uint8_t* cursor;
};

// Results besides 0.
constexpr int decode_ran_out = -61;  // bytes ended inside the instruction
constexpr int decode_invalid = -22;  // opcode not valid in this encoding

// Attribute word.
namespace decoder_attr {
constexpr uint32_t prefix_class_mask = 0x1f;
constexpr int escape_shift = 5;
constexpr uint32_t escape_mask = 0x3u << escape_shift;
constexpr int group_shift = 7;
constexpr uint32_t group_mask = 0x1fu << group_shift;
constexpr int immediate_shift = 12;
constexpr uint32_t immediate_mask = 0x7u << immediate_shift;
constexpr uint32_t modrm = 1u << 15;
constexpr uint32_t force64 = 1u << 16;
constexpr uint32_t second_immediate = 1u << 17;
constexpr uint32_t memory_offset = 1u << 18;
constexpr uint32_t variants = 1u << 19;
constexpr uint32_t vex_valid = 1u << 20;
constexpr uint32_t vex_only = 1u << 21;
constexpr uint32_t evex_only = 1u << 22;
constexpr uint32_t marked = 1u << 23;
constexpr uint32_t evex_scalable = 1u << 25;

// Prefix classes (bits 0-4).
enum : uint32_t {
  class_none = 0, class_66, class_f3, class_f2, class_f0, class_2e, class_3e, class_26,
  class_64, class_65, class_36, class_67, class_rex, class_vex2, class_vex3, class_evex,
  class_rex2,
};
// Immediate kinds (bits 12-14).
enum : uint32_t {
  imm_none = 0, imm_1, imm_2, imm_4, imm_8, imm_far, imm_2_or_4, imm_2_4_or_8,
};

constexpr uint32_t prefix_class(uint32_t a) { return a & prefix_class_mask; }
constexpr uint32_t escape_id(uint32_t a) { return (a & escape_mask) >> escape_shift; }
constexpr uint32_t group_id(uint32_t a) { return (a & group_mask) >> group_shift; }
constexpr uint32_t immediate_kind(uint32_t a) { return (a & immediate_mask) >> immediate_shift; }
}  // namespace decoder_attr

// mode 0 decodes 32-bit code, 1 and 2 decode 64-bit code. Returns 0,
// decode_ran_out or decode_invalid. Never reads more than 15 bytes.
int decode_one_instruction(decoded_instruction* insn, const void* buffer, int length, int mode);
void decoder_state_init(decoded_instruction* insn, const void* buffer, int length, int long_mode);

// Each stage returns 0 at once when its part is obtained, first runs the
// stage before it when needed, and passes on the first negative result.
int decode_prefix_bytes(decoded_instruction* insn);
int decode_opcode_bytes(decoded_instruction* insn);
int decode_modrm_byte(decoded_instruction* insn);
int decode_sib_byte(decoded_instruction* insn);
int decode_displacement_field(decoded_instruction* insn);
int decode_immediate_fields(decoded_instruction* insn);
int decode_total_length(decoded_instruction* insn);

bool operand_is_rip_relative(const decoded_instruction* insn);

uint32_t opcode_attr_lookup(uint8_t opcode);
uint32_t last_prefix_class_of(uint8_t prefix);
uint32_t escape_opcode_attr_lookup(uint8_t opcode, uint32_t prefix_class, uint32_t escape_attr);
uint32_t group_opcode_attr_lookup(uint8_t modrm, uint32_t prefix_class, uint32_t group_attr);
uint32_t vex_opcode_attr_lookup(uint8_t opcode, uint32_t map, uint32_t pp);

// Attribute tables (generated at build time) and their directories; a null
// directory entry means no table.
extern const uint32_t primary_attribute_table[256];
extern const uint32_t* escape_table_directory[4][4];  // [escape id][prefix class 0-3]
extern const uint32_t* group_table_directory[32][4];  // [group id][prefix class 0-3]
extern const uint32_t* vex_table_directory[32][4];    // [VEX map][pp]

// Points the directories at the generated tables. Call after the image move
// (addresses taken before it would point into the old copy).
void decoder_directories_fill();
