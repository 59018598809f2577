#include "tools/modfinish/sections.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <sstream>

namespace modfinish {
namespace {

constexpr uint32_t kRelGotPcRel = 9, kRelGotPcRelX = 41, kRelRexGotPcRelX = 42;

uint64_t rela_entry_offset(const elf::File& file, size_t rela_section, size_t index) {
  return file.section(rela_section).offset + index * sizeof(elf::Rela);
}

bool is_thunk(std::string_view name) { return name.rfind("__x86_indirect_thunk_", 0) == 0; }

}  // namespace

const char* const kReadOnlySections[] = {".rodata", ".init.rodata", "__param", nullptr};

std::string mark_read_only(std::vector<uint8_t>& bytes, const elf::File& file) {
  const elf::Header& h = file.header();
  for (size_t i = 1; i < file.section_count(); ++i) {
    bool listed = false;
    for (const char* const* n = kReadOnlySections; *n; ++n) listed |= file.section_name(i) == *n;
    if (!listed || !(file.section(i).flags & elf::kShfWrite)) continue;
    if (file.section(i).flags & elf::kShfExec)
      return "section " + std::string(file.section_name(i)) + " is executable";
    uint64_t at = h.shoff + uint64_t(i) * h.shentsize + offsetof(elf::Section, flags);
    uint64_t flags = file.section(i).flags & ~elf::kShfWrite;
    std::memcpy(bytes.data() + at, &flags, sizeof flags);
  }
  return "";
}

std::string direct_entry_hooks(std::vector<uint8_t>& bytes, const elf::File& file) {
  for (size_t r = 1; r < file.section_count(); ++r) {
    const elf::Section& rs = file.section(r);
    if (rs.type != elf::kShtRela) continue;
    std::vector<elf::Rela> relas = file.relocations(r);
    for (size_t k = 0; k < relas.size(); ++k) {
      elf::Rela rel = relas[k];
      if (file.symbol_name(elf::rela_symbol(rel.info)) != "__fentry__") continue;
      uint32_t type = elf::rela_type(rel.info);
      const elf::Section& code = file.section(rs.info);
      std::string where = std::string(file.section_name(rs.info)) + "+0x" +
                          [&] { std::ostringstream o; o << std::hex << rel.offset; return o.str(); }();
      if (type == elf::kRelPlt32 || type == elf::kRelPc32) continue;  // already direct
      if (!(code.flags & elf::kShfExec) || code.type != elf::kShtProgbits)
        return "entry hook referenced outside code at " + where;
      if (type != kRelGotPcRel && type != kRelGotPcRelX && type != kRelRexGotPcRelX)
        return "entry hook reached by relocation type " + std::to_string(type) + " at " + where;
      // ff 15 <disp32>: call *disp32(%rip), the field at rel.offset.
      if (rel.offset < 2 || rel.offset + 4 > code.size || rel.addend != -4)
        return "entry hook call of unknown form at " + where;
      uint8_t* at = bytes.data() + code.offset + rel.offset - 2;
      if (at[0] != 0xff || at[1] != 0x15) return "entry hook call of unknown form at " + where;
      const uint8_t direct[6] = {0xe8, 0, 0, 0, 0, 0x90};  // call rel32; nop
      std::memcpy(at, direct, sizeof direct);
      rel.offset -= 1;
      rel.info = (rel.info & ~uint64_t(0xffffffff)) | elf::kRelPlt32;
      std::memcpy(bytes.data() + rela_entry_offset(file, r, k), &rel, sizeof rel);
    }
  }
  return "";
}

std::string find_thunk_sites(const elf::File& file, ThunkSites* sites) {
  for (size_t r = 1; r < file.section_count(); ++r) {
    const elf::Section& rs = file.section(r);
    if (rs.type != elf::kShtRela) continue;
    for (const elf::Rela& rel : file.relocations(r)) {
      std::string_view sym = file.symbol_name(elf::rela_symbol(rel.info));
      bool ret = sym == "__x86_return_thunk";
      if (!ret && !is_thunk(sym)) continue;
      const elf::Section& code = file.section(rs.info);
      std::string name(file.section_name(rs.info));
      std::ostringstream where;
      where << sym << " at " << name << "+0x" << std::hex << rel.offset;
      uint32_t type = elf::rela_type(rel.info);
      if (!(code.flags & elf::kShfExec) || code.type != elf::kShtProgbits ||
          (type != elf::kRelPlt32 && type != elf::kRelPc32) || rel.addend != -4 ||
          rel.offset < 1 || rel.offset + 4 > code.size)
        return "thunk referenced other than by a branch: " + where.str();
      const uint8_t* field = file.section_data(rs.info) + rel.offset;
      uint64_t start;
      bool call = field[-1] == 0xe8;
      if (field[-1] == 0xe9 || call) start = rel.offset - 1;  // jmp or call rel32
      else if (rel.offset >= 2 && field[-2] == 0x0f && (field[-1] & 0xf0) == 0x80)
        start = rel.offset - 2;  // jcc rel32
      else return "thunk referenced other than by a branch: " + where.str();
      if (ret && call) return "return thunk called rather than jumped to: " + where.str();
      (ret ? sites->returns : sites->calls).push_back({name, start});
    }
  }
  std::sort(sites->returns.begin(), sites->returns.end());
  std::sort(sites->calls.begin(), sites->calls.end());
  return "";
}

std::string code_tables_asm(const ThunkSites& sites, const std::vector<UnwindEntry>& unwind) {
  std::ostringstream s;
  s << ".section .note.GNU-stack,\"\",@progbits\n";
  std::map<std::string, std::string> base;  // code section -> label at its start
  auto label = [&](const CodePlace& p) -> const std::string& {
    auto it = base.find(p.section);
    if (it != base.end()) return it->second;
    std::string l = ".Lcode" + std::to_string(base.size());
    s << ".section " << p.section << ",\"ax\",@progbits\n" << l << ":\n";
    return base[p.section] = l;
  };
  for (const auto* list : {&sites.returns, &sites.calls})
    for (const CodePlace& p : *list) label(p);
  for (const UnwindEntry& e : unwind) label(e.place);
  auto table = [&](const char* section, const std::vector<CodePlace>& list) {
    if (list.empty()) return;
    s << ".section " << section << ",\"a\",@progbits\n.balign 4\n";
    for (const CodePlace& p : list) s << ".long " << base[p.section] << " + " << p.offset << " - .\n";
  };
  table(".return_sites", sites.returns);
  table(".call_sites", sites.calls);
  if (!unwind.empty()) {
    std::vector<CodePlace> ips;
    for (const UnwindEntry& e : unwind) ips.push_back(e.place);
    table(".unwind_ip", ips);
    s << ".section .unwind_table,\"a\",@progbits\n.balign 2\n";
    for (const UnwindEntry& e : unwind)
      s << ".short " << e.row.cfa_offset << ", " << e.row.bp_offset << "\n.byte "
        << int(e.row.cfa_register) << ", " << int(e.row.reserved) << "\n";
    s << ".section .unwind_format,\"a\",@progbits\n.balign 4\n";
    for (int i = 0; i < UNWIND_FORMAT_LEN / 4; ++i) s << ".long " << unwind_format_word(i) << "\n";
  }
  return s.str();
}

}  // namespace modfinish
