// The instruction decoder's stages. Each stage works on a local cursor and
// commits only on success, so a failed stage called again gives the same
// result instead of reading further bytes.
#include "boot/guest/decoder.h"

using namespace decoder_attr;

namespace {

// Splits one x86 instruction into prefixes, opcode, ModRM, SIB, displacement and immediates, and
// so finds its length. The stages form a chain: the immediate stage calls the displacement stage,
// and so on back to the prefixes, and a stage whose part is already marked obtained returns at
// once. They share the cursor, the operand and address sizes and the opcode's table attribute,
// which a ModRM byte may refine. The state has to be initialised before the first stage; a
// negative result stops the chain.
constexpr int max_instruction_length = 15;

// Little-endian read of `size` bytes at *at, checked against the end.
bool read_bytes(const decoded_instruction* insn, const uint8_t** at, int size, uint32_t* out) {
  const uint8_t* p = *at;
  // On a shortage neither the caller's cursor nor its output is changed.
  if (insn->buffer_end - p < size) return false;
  uint32_t v = 0;
  // Starts from the highest byte, so 34 12 in memory gives 0x1234.
  for (int i = size - 1; i >= 0; --i) v = (v << 8) | p[i];
  *at = p + size;
  *out = v;
  return true;
}

int32_t sign_extend(uint32_t v, int size) {
  // A one-byte 0xf0 becomes -16.
  if (size == 1) return static_cast<int8_t>(v);
  if (size == 2) return static_cast<int16_t>(v);
  return static_cast<int32_t>(v);
}

void set_part(decoded_part* part, uint32_t value, int size) {
  // Callers read bytes[0] after this store, so value and bytes must share storage, low byte first.
  part->value = static_cast<int32_t>(value);
  part->byte_count = static_cast<uint8_t>(size);
  part->obtained = 1;
}

bool has_vex(const decoded_instruction* insn) { return insn->vex_bytes.byte_count != 0; }

// The prefix class of the last legacy prefix when it is a mandatory one.
uint32_t mandatory_class(const decoded_instruction* insn) {
  // Slot 3 is where the prefix stage leaves the last legacy prefix, whatever its place in the row.
  return last_prefix_class_of(insn->legacy_prefixes.bytes[3]);
}

// pp of a VEX/EVEX prefix.
uint32_t vex_pp(const decoded_instruction* insn) {
  const decoded_part& v = insn->vex_bytes;
  return (v.byte_count == 2 ? v.bytes[1] : v.bytes[2]) & 3;
}

// W of a VEX3/EVEX prefix; VEX2 has none.
bool vex_w(const decoded_instruction* insn) {
  const decoded_part& v = insn->vex_bytes;
  return v.byte_count >= 3 && (v.bytes[2] & 0x80);
}

bool emulation_marker_at(const decoded_instruction* insn) {
  const uint8_t* p = insn->cursor;
  // Fewer than five bytes left simply means no marker, not an error.
  if (insn->buffer_end - p < 5 || p[0] != 0x0f || p[1] != 0x0b) return false;
  return (p[2] == 'x' && p[3] == 'e' && p[4] == 'n') || (p[2] == 'z' && p[3] == 'e' && p[4] == 'b');
}

}  // namespace

// Clears earlier results. The buffer is referenced, not copied, so it must outlive the decoding.
void decoder_state_init(decoded_instruction* insn, const void* buffer, int length, int long_mode) {
  *insn = decoded_instruction{};
  // Bytes past the fifteenth are hidden from the stages, so an overlong encoding runs out of input
  // even in a larger buffer.
  int n = length < 0 ? 0 : (length > max_instruction_length ? max_instruction_length : length);
  insn->long_mode = long_mode ? 1 : 0;
  insn->address_size = long_mode ? 8 : 4;
  // Four bytes is the default in long mode too; prefixes and force64 change it later.
  insn->operand_size = 4;
  insn->buffer_start = static_cast<const uint8_t*>(buffer);
  insn->cursor = insn->buffer_start;
  insn->buffer_end = insn->buffer_start + n;
}

int decode_one_instruction(decoded_instruction* insn, const void* buffer, int length, int mode) {
  // Modes 1 and 2 both decode as long mode, other values as 32-bit.
  decoder_state_init(insn, buffer, length, mode == 1 || mode == 2);
  int r = decode_immediate_fields(insn);
  if (r < 0) return r;
  // Measured from the buffer's start, so an emulation marker is included.
  insn->total_length = static_cast<uint8_t>(insn->cursor - insn->buffer_start);
  // A stage sets obtained even when its field is absent, so this asks whether the stages finished,
  // not whether the bytes exist.
  if (!insn->opcode_bytes.obtained || !insn->modrm_byte.obtained || !insn->sib_byte.obtained ||
      !insn->displacement.obtained || !insn->immediate_first.obtained)
    return decode_invalid;
  return 0;
}

int decode_prefix_bytes(decoded_instruction* insn) {
  if (insn->legacy_prefixes.obtained) return 0;
  // Everything up to the end works on this copy, so an early return leaves the caller's state as
  // it was.
  decoded_instruction d = *insn;
  if (emulation_marker_at(&d)) {
    d.cursor += 5;
    d.marker_length = 5;
  }
  if (d.cursor >= d.buffer_end) return decode_ran_out;

  decoded_part& legacy = d.legacy_prefixes;
  int slots = 0;
  uint8_t last = 0;
  for (;;) {
    if (d.cursor >= d.buffer_end) return decode_ran_out;
    uint8_t b = *d.cursor;
    uint32_t cls = prefix_class(opcode_attr_lookup(b));
    // Relies on the legacy prefix classes being numbered without a gap from class_66 to class_67.
    if (cls < class_66 || cls > class_67) break;
    bool seen = false;
    // A repeated prefix adds to the byte count but does not toggle a size again: 66 66 still gives
    // an operand size of 2.
    for (int i = 0; i < slots; ++i) seen |= legacy.bytes[i] == b;
    if (!seen) {
      if (slots == 4) break;  // a fifth different prefix is the opcode
      legacy.bytes[slots++] = b;
      if (b == 0x66) d.operand_size = d.operand_size == 4 ? 2 : 4;
      if (b == 0x67) {
        if (d.long_mode)
          d.address_size = d.address_size == 8 ? 4 : 8;
        else
          d.address_size = d.address_size == 4 ? 2 : 4;
      }
    }
    legacy.byte_count++;
    last = b;
    d.cursor++;
  }
  // Moves the last prefix to slot 3 for mandatory_class. With 66 f2 f0 2e 66, slot 3 holds 2e, so
  // 2e goes to slot 0 and 66 takes slot 3.
  if (last && legacy.bytes[3] != last) {
    if (legacy.bytes[3] != 0) {
      uint8_t old = legacy.bytes[3];
      for (int i = 0; i < 3; ++i)
        if (legacy.bytes[i] == last) legacy.bytes[i] = old;
    }
    legacy.bytes[3] = last;
  }

  if (d.long_mode) {
    // No end check is needed, as the loop above leaves only with a readable byte at the cursor.
    uint32_t cls = prefix_class(opcode_attr_lookup(*d.cursor));
    if (cls == class_rex) {
      set_part(&d.rex_bytes, *d.cursor, 1);
      // W overrides a 66 prefix, which has already been applied.
      if (*d.cursor & 0x08) d.operand_size = 8;
      d.cursor++;
    } else if (cls == class_rex2) {
      if (d.buffer_end - d.cursor < 2) return decode_ran_out;
      d.rex_bytes.bytes[0] = d.cursor[0];
      d.rex_bytes.bytes[1] = d.cursor[1];
      d.rex_bytes.byte_count = 2;
      if (d.cursor[1] & 0x08) d.operand_size = 8;
      d.cursor += 2;
      // A VEX or EVEX prefix cannot follow REX2, so that check is skipped.
      goto done;
    }
  }

  // A REX byte may have been the last one; the opcode stage then reports the shortage.
  if (d.cursor < d.buffer_end) {
    uint32_t cls = prefix_class(opcode_attr_lookup(*d.cursor));
    if (cls == class_vex2 || cls == class_vex3 || cls == class_evex) {
      if (d.buffer_end - d.cursor < 2) return decode_ran_out;
      // Outside long mode these bytes are also LES, LDS and BOUND, which need a memory operand.
      // Top bits of 11 would mean a register, so they mark a real prefix.
      if (d.long_mode || (d.cursor[1] & 0xc0) == 0xc0) {
        decoded_part& v = d.vex_bytes;
        int count = cls == class_vex2 ? 2 : cls == class_vex3 ? 3 : 4;
        if (d.buffer_end - d.cursor < count) return decode_ran_out;
        v.bytes[0] = d.cursor[0];
        v.bytes[1] = d.cursor[1];
        if (cls == class_vex2) {
          // Bit 7 of this byte is R, not W, so it is cleared where the longer forms keep W.
          v.bytes[2] = d.cursor[1] & 0x7f;
        } else {
          v.bytes[2] = d.cursor[2];
          if (cls == class_evex) v.bytes[3] = d.cursor[3];
          if (d.long_mode && (d.cursor[2] & 0x80)) d.operand_size = 8;
        }
        v.byte_count = static_cast<uint8_t>(count);
        d.cursor += count;
      }
    }
  }

done:
  d.legacy_prefixes.obtained = 1;
  d.rex_bytes.obtained = 1;
  d.vex_bytes.obtained = 1;
  *insn = d;
  return 0;
}

int decode_opcode_bytes(decoded_instruction* insn) {
  if (insn->opcode_bytes.obtained) return 0;
  int r = decode_prefix_bytes(insn);
  if (r < 0) return r;
  const uint8_t* at = insn->cursor;
  decoded_part op{};
  // Held locally until the opcode is accepted.
  uint8_t operand_size = insn->operand_size;
  if (at >= insn->buffer_end) return decode_ran_out;
  uint8_t b = *at++;
  op.bytes[0] = b;
  op.byte_count = 1;
  uint32_t attr;

  if (has_vex(insn)) {
    const decoded_part& v = insn->vex_bytes;
    // The two-byte form has no map field and implies map 1, the 0f map.
    uint32_t m = v.byte_count == 2 ? 1 : v.byte_count == 3 ? (v.bytes[1] & 0x1f) : (v.bytes[1] & 7);
    uint32_t pp = vex_pp(insn);
    attr = vex_opcode_attr_lookup(b, m, pp);
    if ((attr & evex_scalable) && !vex_w(insn) && pp == 1) operand_size = 2;
    bool evex = v.byte_count == 4;
    // A group opcode may pass without vex_valid, since its validity depends on the ModRM byte; the
    // ModRM stage checks it again.
    if (((attr & evex_only) && !evex) || (!(attr & vex_valid) && group_id(attr) == 0)) {
      insn->attribute = 0;
      return decode_invalid;
    }
  } else if (insn->rex_bytes.byte_count == 2) {
    // This REX2 bit selects the 0f map with no 0f byte in the stream, so an attribute with escape
    // number 1 is made up for the lookup.
    if (insn->rex_bytes.bytes[1] & 0x80)
      attr = escape_opcode_attr_lookup(b, mandatory_class(insn), 1u << escape_shift);
    else
      attr = opcode_attr_lookup(b);
  } else {
    attr = opcode_attr_lookup(b);
    // Each escape byte leads to a further table: 0f 38 f0 goes round twice and leaves three opcode
    // bytes.
    while (escape_id(attr)) {
      if (at >= insn->buffer_end) return decode_ran_out;
      uint8_t next = *at++;
      op.bytes[op.byte_count++] = next;
      attr = escape_opcode_attr_lookup(next, mandatory_class(insn), attr);
    }
    // Such an opcode exists only behind a VEX or EVEX prefix, and there is none on this branch.
    if (attr & (vex_only | evex_only)) {
      insn->attribute = 0;
      return decode_invalid;
    }
  }

  op.obtained = 1;
  insn->opcode_bytes = op;
  insn->attribute = attr;
  insn->operand_size = operand_size;
  insn->cursor = at;
  return 0;
}

int decode_modrm_byte(decoded_instruction* insn) {
  if (insn->modrm_byte.obtained) return 0;
  int r = decode_opcode_bytes(insn);
  if (r < 0) return r;
  uint32_t attr = insn->attribute;
  decoded_part modrm{};
  const uint8_t* at = insn->cursor;
  // Qualified because the local modrm hides the attribute's name.
  if (attr & decoder_attr::modrm) {
    if (at >= insn->buffer_end) return decode_ran_out;
    set_part(&modrm, *at++, 1);
    if (group_id(attr)) {
      // A group's meaning depends on the ModRM byte and the mandatory prefix, which VEX forms
      // carry in pp.
      uint32_t cls = has_vex(insn) ? vex_pp(insn) : mandatory_class(insn);
      attr = group_opcode_attr_lookup(modrm.bytes[0], cls, attr);
      if (has_vex(insn) && !(attr & vex_valid)) {
        insn->attribute = 0;
        return decode_invalid;
      }
    }
  }
  modrm.obtained = 1;
  insn->modrm_byte = modrm;
  insn->attribute = attr;
  insn->cursor = at;
  // Tested after the group lookup, which may have replaced the attribute.
  if (insn->long_mode && (attr & force64)) insn->operand_size = 8;
  return 0;
}

int decode_sib_byte(decoded_instruction* insn) {
  if (insn->sib_byte.obtained) return 0;
  int r = decode_modrm_byte(insn);
  if (r < 0) return r;
  decoded_part sib{};
  if (insn->modrm_byte.byte_count && insn->address_size != 2) {
    uint8_t m = insn->modrm_byte.bytes[0];
    // A memory form with rm 4 has a SIB byte: 0x44 (mod 1, rm 4) does, 0xc4 (mod 3) does not.
    if ((m >> 6) != 3 && (m & 7) == 4) {
      if (insn->cursor >= insn->buffer_end) return decode_ran_out;
      set_part(&sib, *insn->cursor, 1);
      insn->cursor++;
    }
  }
  sib.obtained = 1;
  insn->sib_byte = sib;
  return 0;
}

int decode_displacement_field(decoded_instruction* insn) {
  if (insn->displacement.obtained) return 0;
  int r = decode_sib_byte(insn);
  if (r < 0) return r;
  decoded_part disp{};
  if (insn->modrm_byte.byte_count) {
    uint8_t m = insn->modrm_byte.bytes[0];
    uint8_t mod = m >> 6, rm = m & 7;
    int size = 0;
    if (mod == 1) {
      size = 1;
    } else if (insn->address_size == 2) {
      // In 16-bit addressing, mod 0 with rm 6 is a bare address rather than a register.
      if ((mod == 0 && rm == 6) || mod == 2) size = 2;
    } else if (mod == 2 || (mod == 0 && rm == 5) ||
               (mod == 0 && insn->sib_byte.byte_count && (insn->sib_byte.bytes[0] & 7) == 5)) {
      // With mod 0, a 5 in rm or in the SIB base stands for a displacement without a base
      // register: ModRM 04 with SIB 25 takes four bytes.
      size = 4;
    }
    if (size) {
      const uint8_t* at = insn->cursor;
      uint32_t v;
      if (!read_bytes(insn, &at, size, &v)) return decode_ran_out;
      set_part(&disp, static_cast<uint32_t>(sign_extend(v, size)), size);
      insn->cursor = at;
    }
  }
  // Marked even when absent; a byte count of zero tells the difference.
  disp.obtained = 1;
  insn->displacement = disp;
  return 0;
}

int decode_immediate_fields(decoded_instruction* insn) {
  if (insn->immediate_first.obtained) return 0;
  int r = decode_displacement_field(insn);
  if (r < 0) return r;
  uint32_t attr = insn->attribute;
  const uint8_t* at = insn->cursor;
  decoded_part first{}, second{};
  int first_size = 0, second_size = 0;
  if (attr & memory_offset) {
    // The address is stored in the instruction itself, so its width follows the address size.
    // Eight bytes are read as two halves because read_bytes yields 32 bits.
    first_size = insn->address_size == 2 ? 2 : 4;
    second_size = insn->address_size == 8 ? 4 : 0;
  } else {
    switch (immediate_kind(attr)) {
      case imm_1: first_size = 1; break;
      case imm_2: first_size = 2; break;
      case imm_4: first_size = 4; break;
      case imm_8: first_size = 4; second_size = 4; break;
      case imm_far:
        // There is no far pointer with a 64-bit offset.
        if (insn->operand_size == 8) return decode_ran_out;
        first_size = insn->operand_size;
        second_size = 2;
        break;
      case imm_2_or_4: first_size = insn->operand_size == 2 ? 2 : 4; break;
      case imm_2_4_or_8:
        // Operand sizes 2, 4 and 8 read 2, 4 and 4+4 bytes.
        first_size = insn->operand_size == 2 ? 2 : 4;
        second_size = insn->operand_size == 8 ? 4 : 0;
        break;
      default: break;
    }
    // Replaces any second size chosen above, so imm_2 with this flag reads 2+1 bytes.
    if (attr & second_immediate) second_size = 1;
  }
  uint32_t v;
  if (first_size) {
    if (!read_bytes(insn, &at, first_size, &v)) return decode_ran_out;
    set_part(&first, static_cast<uint32_t>(sign_extend(v, first_size)), first_size);
  }
  if (second_size) {
    if (!read_bytes(insn, &at, second_size, &v)) return decode_ran_out;
    // Kept without sign extension, unlike the first part.
    set_part(&second, v, second_size);
  }
  first.obtained = 1;
  second.obtained = 1;
  insn->immediate_first = first;
  insn->immediate_second = second;
  insn->cursor = at;
  return 0;
}

int decode_total_length(decoded_instruction* insn) {
  // Zero doubles as "not yet known", as a decoded instruction has at least one byte.
  if (insn->total_length) return 0;
  int r = decode_immediate_fields(insn);
  if (r < 0) return r;
  insn->total_length = static_cast<uint8_t>(insn->cursor - insn->buffer_start);
  return 0;
}

bool operand_is_rip_relative(const decoded_instruction* insn) {
  // The mask drops the reg field, so 0x0d matches as 0x05 does. In 32-bit mode the same encoding
  // is an absolute address. Reads the ModRM byte without decoding it, so that stage must have run.
  return insn->long_mode && insn->modrm_byte.byte_count && (insn->modrm_byte.bytes[0] & 0xc7) == 5;
}
