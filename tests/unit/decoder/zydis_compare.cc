#include "tests/unit/decoder/zydis_compare.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace decoder_check {

const char* field_name(field f) {
  switch (f) {
    case field::result: return "result";
    case field::length: return "length";
    case field::modrm: return "modrm";
    case field::disp: return "disp";
    case field::imm: return "imm";
    case field::opsize: return "opsize";
    case field::marker: return "marker";
  }
  return "?";
}

// Follows the column order of a whitelist line, so an unlisted class is easy to turn into a rule.
// In 64-bit mode the bytes 66 0f 6f 1d give "64 legacy 0f 66 6f 3 [66,mem]", since ModRM 1d has
// mod 0 and reg 3.
std::string encoding_key::describe() const {
  char buf[128];
  snprintf(buf, sizeof buf, "%d %s %s %s %02x %c", mode, encoding.c_str(), map.c_str(),
           prefix.c_str(), opcode, reg < 0 ? '-' : '0' + reg);
  std::string s = buf;
  s += " [";
  for (size_t i = 0; i < tags.size(); ++i) s += (i ? "," : "") + tags[i];
  return s + "]";
}

namespace {

bool legacy_prefix(uint8_t b) {
  switch (b) {
    case 0x66: case 0x67: case 0xf0: case 0xf2: case 0xf3:
    case 0x26: case 0x2e: case 0x36: case 0x3e: case 0x64: case 0x65:
      return true;
  }
  return false;
}

// Keeps tags unique, since a repeated prefix such as 66 66 asks for the same tag twice.
void add_tag(encoding_key& k, const char* t) {
  for (const auto& x : k.tags)
    if (x == t) return;
  k.tags.push_back(t);
}

}  // namespace

int emulation_marker_length(const uint8_t* b, int length) {
  if (length < 5 || b[0] != 0x0f || b[1] != 0x0b) return 0;
  return memcmp(b + 2, "xen", 3) == 0 || memcmp(b + 2, "zeb", 3) == 0 ? 5 : 0;
}

encoding_key classify(const uint8_t* bytes, int length, int mode) {
  encoding_key k;
  k.mode = mode == 0 ? 32 : 64;
  int skip = emulation_marker_length(bytes, length > 15 ? 15 : length);  // 0 for length < 5
  if (skip) add_tag(k, "marker");
  const uint8_t* b = bytes + skip;
  const int n = (length > 15 ? 15 : length) - skip;
  int i = 0, mandatory = 0, last = 0;
  bool after_rex = false, several = false;
  uint8_t distinct[11];
  int distinct_count = 0;
  for (; i < n; ++i) {
    uint8_t c = b[i];
    if (legacy_prefix(c)) {
      if (after_rex) add_tag(k, "rexpfx");
      last = c;
      bool seen = false;
      for (int j = 0; j < distinct_count; ++j) seen |= distinct[j] == c;
      if (!seen) distinct[distinct_count++] = c;
      if (distinct_count > 4) add_tag(k, "pfx5");  // more than the record's four slots
      if (c == 0x66 || c == 0xf2 || c == 0xf3) {
        several |= mandatory && mandatory != c;
        mandatory = c;
      }
      if (c == 0x66) add_tag(k, "66");
      if (c == 0x67) add_tag(k, "67");
      if (c == 0xf0) add_tag(k, "lock");
      if (c != 0x66 && c != 0x67 && c != 0xf0 && c != 0xf2 && c != 0xf3) add_tag(k, "seg");
      continue;
    }
    if (k.mode == 64 && (c & 0xf0) == 0x40) {
      if (after_rex) add_tag(k, "multirex");
      add_tag(k, "rex");
      if (c & 8) add_tag(k, "w");
      after_rex = true;
      continue;
    }
    break;
  }
  if (several) add_tag(k, "multi");     // different mandatory prefixes
  if (mandatory && last != mandatory) add_tag(k, "late");  // another prefix follows it
  if (mandatory) {
    char buf[4];
    snprintf(buf, sizeof buf, "%02x", mandatory);
    k.prefix = buf;
  }
  if (i >= n) return k;
  uint8_t c = b[i];
  bool vex = (c == 0xc4 || c == 0xc5 || c == 0x62) && i + 1 < n &&
             (k.mode == 64 || (b[i + 1] & 0xc0) == 0xc0);
  if (c == 0xd5 && k.mode == 64) {
    k.encoding = "rex2";
    if (i + 1 < n && (b[i + 1] & 8)) add_tag(k, "w");
    if (i + 1 < n && (b[i + 1] & 0x80)) k.map = "0f";
    i += 2;
  } else if (vex) {
    if (after_rex) add_tag(k, "rexvex");
    int map = 1, pp = 0;
    if (c == 0xc5) {
      k.encoding = "vex2";
      pp = b[i + 1] & 3;
      i += 2;
    } else {
      int size = c == 0xc4 ? 3 : 4;
      if (i + 2 >= n) {
        k.encoding = c == 0xc4 ? "vex3" : "evex";
        return k;
      }
      k.encoding = c == 0xc4 ? "vex3" : "evex";
      map = c == 0xc4 ? (b[i + 1] & 0x1f) : (b[i + 1] & 7);
      pp = b[i + 2] & 3;
      if (b[i + 2] & 0x80) add_tag(k, "w");
      i += size;
    }
    k.map = "m" + std::to_string(map);
    static const char* pps[] = {"-", "66", "f3", "f2"};
    k.prefix = pps[pp];
  } else if (c == 0x0f && i + 1 < n) {
    k.map = "0f";
    ++i;
    if ((b[i] == 0x38 || b[i] == 0x3a) && i + 1 < n) {
      k.map = b[i] == 0x38 ? "0f38" : "0f3a";
      ++i;
    }
  }
  if (i >= n) return k;
  k.opcode = b[i++];
  if (i < n) {
    k.reg = (b[i] >> 3) & 7;
    add_tag(k, (b[i] >> 6) == 3 ? "mod3" : "mem");
  }
  return k;
}

zydis_oracle::zydis_oracle() {
  ZydisDecoderInit(&d32_, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32);
  ZydisDecoderInit(&d64_, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
}

bool zydis_oracle::decode(const uint8_t* bytes, int length, int mode,
                          ZydisDecodedInstruction* out) const {
  const ZydisDecoder* d = mode == 0 ? &d32_ : &d64_;
  // The null context skips the state needed for decoding operands later; only the instruction
  // record is used here.
  return ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(d, nullptr, bytes,
                                                    static_cast<ZyanUSize>(length), out));
}

namespace {

struct value {
  int bytes;
  uint64_t v;
  bool operator==(const value& o) const { return bytes == o.bytes && v == o.v; }
};

// Full width needs its own branch because shifting a 64-bit value by 64 is undefined. A width of 0
// gives 0.
uint64_t low_bytes(uint64_t v, int bytes) {
  return bytes >= 8 ? v : v & ((uint64_t{1} << (8 * bytes)) - 1);
}

// Drops sign extension, so -128 held in one byte becomes 0x80 and can be compared with Zydis's
// masked value.
uint64_t part_value(const decoded_part& p) {
  return low_bytes(static_cast<uint32_t>(p.value), p.byte_count);
}

// The decoder splits an eight-byte value into two four-byte parts, low half first. These are
// joined again here, because Zydis reports one value; otherwise each non-empty part is its own
// entry.
std::vector<value> our_immediates(const decoded_instruction& insn) {
  std::vector<value> out;
  const decoded_part& a = insn.immediate_first;
  const decoded_part& b = insn.immediate_second;
  uint32_t kind = decoder_attr::immediate_kind(insn.attribute);
  bool moffs = insn.attribute & decoder_attr::memory_offset;
  bool joined = (moffs && insn.address_size == 8) || kind == decoder_attr::imm_8 ||
                (kind == decoder_attr::imm_2_4_or_8 && b.byte_count == 4 && !moffs);
  if (joined) {
    out.push_back({8, part_value(a) | (part_value(b) << 32)});
    return out;
  }
  if (a.byte_count) out.push_back({a.byte_count, part_value(a)});
  if (b.byte_count) out.push_back({b.byte_count, part_value(b)});
  return out;
}

// Zydis gives sizes in bits and files a memory offset under disp. Our decoder keeps that offset in
// its immediate parts, so it is moved in front of the immediates here.
std::vector<value> zydis_immediates(const ZydisDecodedInstruction& z) {
  std::vector<value> out;
  bool has_modrm = z.attributes & ZYDIS_ATTRIB_HAS_MODRM;
  if (!has_modrm && z.raw.disp.size)  // a memory offset
    out.push_back({z.raw.disp.size / 8,
                   low_bytes(static_cast<uint64_t>(z.raw.disp.value), z.raw.disp.size / 8)});
  for (const auto& imm : z.raw.imm)
    if (imm.size) out.push_back({imm.size / 8, low_bytes(imm.value.u, imm.size / 8)});
  return out;
}

std::string show(const std::vector<value>& v) {
  std::string s;
  char buf[40];
  for (const auto& x : v) {
    snprintf(buf, sizeof buf, "%s%d:%llx", s.empty() ? "" : " ", x.bytes,
             static_cast<unsigned long long>(x.v));
    s += buf;
  }
  return s.empty() ? "none" : s;
}

}  // namespace

comparison zydis_oracle::compare(const uint8_t* bytes, int length, int mode) const {
  comparison c;
  c.ours = decode_one_instruction(&c.insn, bytes, length, mode);
  const int usable = length < 0 ? 0 : length > 15 ? 15 : length;
  const int skip = emulation_marker_length(bytes, usable);
  c.zydis_ok = decode(bytes + skip, usable - skip, mode, &c.zydis);
  if (!c.zydis_ok) return c;
  char buf[96];
  if (c.ours != 0) {
    snprintf(buf, sizeof buf, "ours %d, zydis length %d", c.ours, c.zydis.length);
    c.differences.push_back({field::result, buf});
    return c;
  }
  const decoded_instruction& d = c.insn;
  const ZydisDecodedInstruction& z = c.zydis;
  if (static_cast<int>(d.marker_length) != skip) {
    snprintf(buf, sizeof buf, "marker ours %u expected %d", d.marker_length, skip);
    c.differences.push_back({field::marker, buf});
  }
  const int length_after = d.total_length - skip;
  if (length_after != z.length) {
    snprintf(buf, sizeof buf, "length ours %d zydis %d", length_after, z.length);
    c.differences.push_back({field::length, buf,
                             std::to_string(length_after) + "/" + std::to_string(z.length)});
  }
  bool z_modrm = z.attributes & ZYDIS_ATTRIB_HAS_MODRM;
  if ((d.modrm_byte.byte_count != 0) != z_modrm) {
    snprintf(buf, sizeof buf, "modrm ours %d zydis %d", d.modrm_byte.byte_count, z_modrm);
    c.differences.push_back({field::modrm, buf});
  }
  if (z_modrm || d.modrm_byte.byte_count) {
    int zs = z_modrm ? z.raw.disp.size / 8 : 0;
    uint64_t zv = low_bytes(static_cast<uint64_t>(z.raw.disp.value), zs);
    if (d.displacement.byte_count != zs || part_value(d.displacement) != zv) {
      snprintf(buf, sizeof buf, "disp ours %d:%llx zydis %d:%llx", d.displacement.byte_count,
               static_cast<unsigned long long>(part_value(d.displacement)), zs,
               static_cast<unsigned long long>(zv));
      c.differences.push_back({field::disp, buf});
    }
  }
  std::vector<value> oi = our_immediates(d), zi = zydis_immediates(z);
  if (oi != zi)
    c.differences.push_back({field::imm, "imm ours " + show(oi) + " zydis " + show(zi)});
  if (z.encoding == ZYDIS_INSTRUCTION_ENCODING_LEGACY &&
      (z.operand_width == 16 || z.operand_width == 32 || z.operand_width == 64) &&
      d.operand_size * 8 != z.operand_width) {
    snprintf(buf, sizeof buf, "opsize ours %d zydis %d", d.operand_size * 8, z.operand_width);
    c.differences.push_back({field::opsize, buf,
                             std::to_string(d.operand_size * 8) + "/" +
                                 std::to_string(z.operand_width)});
  }
  return c;
}

// All columns must agree. Every needed tag has to be present and no refused tag may be.
bool whitelist_rule::matches(const encoding_key& k, const difference& d) const {
  if (mode && mode != k.mode) return false;
  if (encoding != "*" && encoding != k.encoding) return false;
  if (map != "*" && map != k.map) return false;
  if (prefix != "*" && prefix != k.prefix) return false;
  if (k.opcode < op_lo || k.opcode > op_hi) return false;
  // A rule with a reg range does not match a key whose reg is -1.
  if (reg_lo >= 0 && (k.reg < reg_lo || k.reg > reg_hi)) return false;
  auto has = [&](const std::string& t) {
    for (const auto& x : k.tags)
      if (x == t) return true;
    return false;
  };
  for (const auto& t : need)
    if (!has(t)) return false;
  for (const auto& t : refuse)
    if (has(t)) return false;
  if (field_text == "*") return true;
  size_t colon = field_text.find(':');
  // Without a colon the whole text is compared with the name. "opsize:32/64" matches only when
  // ours is 32 bits and Zydis's is 64.
  if (field_text.compare(0, colon, field_name(d.what)) != 0) return false;
  return colon == std::string::npos || field_text.substr(colon + 1) == d.values;
}

namespace {

// "*" leaves the caller's defaults in place. In base 16 "80-8f" gives 0x80 and 0x8f, and a single
// "0f" gives 15 for both ends; text that is not a number or a reversed range is refused.
bool parse_range(const std::string& s, int base, int* lo, int* hi) {
  if (s == "*") return true;
  size_t dash = s.find('-');
  try {
    *lo = std::stoi(s.substr(0, dash), nullptr, base);
    *hi = dash == std::string::npos ? *lo : std::stoi(s.substr(dash + 1), nullptr, base);
  } catch (...) {
    return false;
  }
  return *lo <= *hi;
}

}  // namespace

std::vector<whitelist_rule> load_whitelist(const std::string& path, std::string* error) {
  std::vector<whitelist_rule> rules;
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read " + path;
    return rules;
  }
  std::string line;
  int lineno = 0;
  while (std::getline(in, line)) {
    ++lineno;
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    std::istringstream ls(line);
    whitelist_rule r;
    r.line = lineno;
    r.text = line;
    std::string mode, op, reg, tags;
    if (!(ls >> mode >> r.encoding >> r.map >> r.prefix >> op >> reg >> tags >> r.field_text)) {
      *error = path + ":" + std::to_string(lineno) + ": expected 8 columns and a reason";
      return {};
    }
    std::getline(ls, r.reason);
    size_t rs = r.reason.find_first_not_of(" \t");
    r.reason = rs == std::string::npos ? "" : r.reason.substr(rs);
    bool ok = !r.reason.empty();
    if (mode != "*") {
      r.mode = mode == "32" ? 32 : mode == "64" ? 64 : -1;
      ok &= r.mode > 0;
    }
    ok &= parse_range(op, 16, &r.op_lo, &r.op_hi);
    if (reg != "*") ok &= parse_range(reg, 10, &r.reg_lo, &r.reg_hi);
    if (tags != "*") {
      std::istringstream ts(tags);
      std::string t;
      while (std::getline(ts, t, ','))
        (t[0] == '!' ? r.refuse : r.need).push_back(t[0] == '!' ? t.substr(1) : t);
    }
    static const char* fields[] = {"*", "result", "length", "modrm", "disp", "imm", "opsize", "marker"};
    bool known = false;
    std::string base = r.field_text.substr(0, r.field_text.find(':'));
    for (const char* f : fields) known |= base == f;
    ok &= known;
    if (!ok) {
      *error = path + ":" + std::to_string(lineno) + ": bad rule: " + line;
      return {};
    }
    rules.push_back(r);
  }
  return rules;
}

// The first match wins and is the one whose count the sweep raises. A broad rule placed before a
// narrower one takes its matches, and the full sweep then reports the narrower rule as stale. The
// pointer is into rules, so the vector must not change while it is in use.
const whitelist_rule* find_rule(const std::vector<whitelist_rule>& rules, const encoding_key& k,
                                const difference& d) {
  for (const auto& r : rules)
    if (r.matches(k, d)) return &r;
  return nullptr;
}

}  // namespace decoder_check
