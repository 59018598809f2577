#include "tools/modfinish/unwind.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>

namespace modfinish {
namespace {

constexpr unsigned kRegBp = 6, kRegSp = 7;  // DWARF register numbers on x86-64

struct Rule {
  unsigned cfa_reg = kRegSp;
  int64_t cfa_offset = 8;
  int64_t bp_offset = 0;  // 0: the caller's rbp is still in rbp
  bool operator==(const Rule&) const = default;
};

// A bounded reader of one record; a read past its end fails the record.
struct Reader {
  const uint8_t* p;
  const uint8_t* end;
  bool bad = false;
  uint64_t u(size_t n) {
    if (size_t(end - p) < n) return bad = true, 0;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint64_t(p[i]) << (8 * i);
    p += n;
    return v;
  }
  uint64_t uleb() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      uint8_t b = uint8_t(u(1));
      if (bad) return 0;
      v |= uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
    return bad = true, 0;
  }
  int64_t sleb() {
    int64_t v = 0;
    int shift = 0;
    uint8_t b;
    do {
      b = uint8_t(u(1));
      if (bad || shift >= 64) return bad = true, 0;
      v |= int64_t(b & 0x7f) << shift;
      shift += 7;
    } while (b & 0x80);
    if (shift < 64 && (b & 0x40)) v |= -(int64_t(1) << shift);
    return v;
  }
  std::string text() {
    const uint8_t* z = static_cast<const uint8_t*>(std::memchr(p, 0, size_t(end - p)));
    if (!z) return bad = true, "";
    std::string s(p, z);
    p = z + 1;
    return s;
  }
};

struct Cie {
  uint64_t code_align = 1;
  int64_t data_align = -8;
  bool z = false;
  Rule initial;
};

std::string hex(uint64_t v) {
  std::ostringstream o;
  o << "0x" << std::hex << v;
  return o.str();
}

// Runs call-frame instructions. With `rows` null it only sets *rule (the
// CIE's initial instructions); else it records the rule at each location.
std::string run_cfa(Reader r, const Cie& cie, Rule* rule, std::vector<std::pair<uint64_t, Rule>>* rows) {
  uint64_t loc = 0;
  std::vector<Rule> saved;
  auto note = [&] {
    if (!rows) return;
    if (!rows->empty() && rows->back().first == loc) rows->back().second = *rule;
    else if (rows->empty() || !(rows->back().second == *rule)) rows->push_back({loc, *rule});
  };
  auto set_reg = [&](uint64_t reg, bool saved_at, int64_t offset) {
    if (reg == kRegBp) rule->bp_offset = saved_at ? offset : 0;
  };
  note();
  while (r.p < r.end && !r.bad) {
    uint8_t op = uint8_t(r.u(1));
    uint8_t low = op & 0x3f;
    switch (op >> 6) {
      case 1: loc += low * cie.code_align; note(); continue;
      case 2: set_reg(low, true, int64_t(r.uleb()) * cie.data_align); note(); continue;
      case 3: set_reg(low, cie.initial.bp_offset != 0, cie.initial.bp_offset); note(); continue;
    }
    switch (op) {
      case 0x00: break;  // nop
      case 0x02: loc += r.u(1) * cie.code_align; break;
      case 0x03: loc += r.u(2) * cie.code_align; break;
      case 0x04: loc += r.u(4) * cie.code_align; break;
      case 0x05: { uint64_t reg = r.uleb(); set_reg(reg, true, int64_t(r.uleb()) * cie.data_align); break; }
      case 0x11: { uint64_t reg = r.uleb(); set_reg(reg, true, r.sleb() * cie.data_align); break; }
      case 0x06: set_reg(r.uleb(), cie.initial.bp_offset != 0, cie.initial.bp_offset); break;
      case 0x07: case 0x08: set_reg(r.uleb(), false, 0); break;  // undefined, same value
      case 0x0a: saved.push_back(*rule); break;
      case 0x0b:
        if (saved.empty()) return "restore_state without remember_state";
        *rule = saved.back();
        saved.pop_back();
        break;
      case 0x0c: rule->cfa_reg = unsigned(r.uleb()); rule->cfa_offset = int64_t(r.uleb()); break;
      case 0x12: rule->cfa_reg = unsigned(r.uleb()); rule->cfa_offset = r.sleb() * cie.data_align; break;
      case 0x0d: rule->cfa_reg = unsigned(r.uleb()); break;
      case 0x0e: rule->cfa_offset = int64_t(r.uleb()); break;
      case 0x13: rule->cfa_offset = r.sleb() * cie.data_align; break;
      default: return "call-frame instruction " + hex(op) + " not understood";
    }
    if (rule->cfa_reg != kRegSp && rule->cfa_reg != kRegBp)
      return "frame address in register " + std::to_string(rule->cfa_reg);
    note();
  }
  if (r.bad) return "call-frame instructions run past their record";
  return "";
}

}  // namespace

std::string read_unwind_rows(const elf::File& file, std::vector<UnwindEntry>* out) {
  size_t eh = file.find_section(".eh_frame");
  if (!eh) return "";
  const elf::Section& es = file.section(eh);
  if (es.type != elf::kShtProgbits) return ".eh_frame is not PROGBITS";
  std::map<uint64_t, elf::Rela> relocs;  // by field offset
  for (size_t r = 1; r < file.section_count(); ++r)
    if (file.section(r).type == elf::kShtRela && file.section(r).info == eh)
      for (const elf::Rela& rel : file.relocations(r)) relocs[rel.offset] = rel;

  const uint8_t* base = file.section_data(eh);
  std::map<uint64_t, Cie> cies;
  std::vector<UnwindEntry> rows;
  std::map<CodePlace, bool> starts;  // function starts, to drop end rows that meet one
  std::vector<CodePlace> ends;
  for (uint64_t at = 0; at + 4 <= es.size;) {
    Reader head{base + at, base + es.size};
    uint64_t length = head.u(4);
    if (length == 0) break;
    if (length == 0xffffffff) return "64-bit .eh_frame record at " + hex(at);
    if (length > es.size - at - 4) return ".eh_frame record at " + hex(at) + " runs past the section";
    Reader r{base + at + 4, base + at + 4 + length};
    uint64_t id = r.u(4);
    std::string where = ".eh_frame record at " + hex(at) + ": ";
    if (id == 0) {
      Cie cie;
      uint8_t version = uint8_t(r.u(1));
      std::string aug = r.text();
      cie.code_align = r.uleb();
      cie.data_align = r.sleb();
      uint64_t ra = version == 1 ? r.u(1) : r.uleb();
      if (r.bad || (version != 1 && version != 3) || ra != 16) return where + "unexpected CIE";
      if (!aug.empty()) {
        if (aug[0] != 'z') return where + "augmentation \"" + aug + "\" not understood";
        cie.z = true;
        uint64_t n = r.uleb();
        Reader a{r.p, r.p + n};
        if (n > uint64_t(r.end - r.p)) return where + "augmentation data runs past the record";
        r.p += n;
        for (char c : aug.substr(1)) {
          if (c == 'R') {
            if (a.u(1) != 0x1b) return where + "address encoding other than pc-relative sdata4";
          } else if (c != 'S') {
            return where + "augmentation '" + std::string(1, c) + "' not understood";
          }
        }
      }
      Rule initial;
      if (std::string e = run_cfa(r, cie, &initial, nullptr); !e.empty()) return where + e;
      cie.initial = initial;
      cies[at] = cie;
    } else {
      uint64_t cie_at = at + 4 - id;
      auto c = cies.find(cie_at);
      if (id > at + 4 || c == cies.end()) return where + "FDE without its CIE";
      const Cie& cie = c->second;
      auto rel = relocs.find(at + 8);
      r.u(4);  // pc_begin, filled by its relocation
      uint64_t range = r.u(4);
      if (cie.z) {
        uint64_t n = r.uleb();
        if (n > uint64_t(r.end - r.p)) return where + "augmentation data runs past the record";
        r.p += n;
      }
      if (r.bad || rel == relocs.end() || elf::rela_type(rel->second.info) != elf::kRelPc32)
        return where + "FDE without a place-relative start";
      const elf::Symbol& sym = file.symbol(elf::rela_symbol(rel->second.info));
      if (sym.shndx == 0 || sym.shndx >= file.section_count() ||
          !(file.section(sym.shndx).flags & elf::kShfExec))
        return where + "FDE start outside code";
      std::string section(file.section_name(sym.shndx));
      uint64_t start = sym.value + uint64_t(rel->second.addend);
      if (start + range > file.section(sym.shndx).size) return where + "FDE range outside its section";
      Rule rule = cie.initial;
      std::vector<std::pair<uint64_t, Rule>> fde_rows;
      if (std::string e = run_cfa(r, cie, &rule, &fde_rows); !e.empty()) return where + e;
      for (auto& [loc, rl] : fde_rows) {
        if (loc >= range) break;
        if (rl.cfa_offset < INT16_MIN || rl.cfa_offset > INT16_MAX || rl.bp_offset < INT16_MIN ||
            rl.bp_offset > INT16_MAX)
          return where + "frame offsets beyond 16 bits";
        unwind_row row{int16_t(rl.cfa_offset), int16_t(rl.bp_offset),
                       u8(rl.cfa_reg == kRegSp ? UNWIND_REG_SP : UNWIND_REG_BP), 0};
        rows.push_back({{section, start + loc}, row});
      }
      starts[{section, start}] = true;
      ends.push_back({section, start + range});
    }
    at += 4 + length;
  }
  for (const CodePlace& e : ends)
    if (!starts.count(e)) rows.push_back({e, unwind_row{0, 0, UNWIND_REG_NONE, 0}});
  std::sort(rows.begin(), rows.end(),
            [](const UnwindEntry& a, const UnwindEntry& b) { return a.place < b.place; });
  for (size_t i = 1; i < rows.size(); ++i)
    if (!(rows[i - 1].place < rows[i].place))
      return "two unwind rows for " + rows[i].place.section + "+" + hex(rows[i].place.offset);
  *out = std::move(rows);
  return "";
}

}  // namespace modfinish
