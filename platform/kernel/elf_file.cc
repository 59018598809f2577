/*
 * Checks an object file in one pass and then serves names, bytes and relocations from it. parse()
 * must return an empty string before the other methods are used, since they index without checks
 * of their own. Section headers and symbols are copied into vectors, while the header, names and
 * section bytes stay pointers into the caller's buffer, which must therefore outlive the File.
 */
#include "platform/kernel/elf_file.h"

#include <cstring>

namespace elf {

namespace {

// Subtracting avoids the wrap that offset + length could suffer with huge values, and the first
// test keeps size - offset from going below zero. With size 100, offset 90 and length 20, 20 <= 10
// fails.
bool range_ok(uint64_t offset, uint64_t length, size_t size) {
  return offset <= size && length <= size - offset;
}

}  // namespace

std::string File::parse(const uint8_t* data, size_t size) {
  data_ = data;
  size_ = size;
  sections_.clear();
  symbols_.clear();
  // Index 0 is the reserved null section, so 0 can mean "none found yet". Without this reset, a
  // second parse() would report a duplicate symbol table.
  symtab_ = 0;
  if (size < sizeof(Header)) return "file too short for an ELF header";
  header_ = reinterpret_cast<const Header*>(data);
  const Header& h = *header_;
  if (std::memcmp(h.ident, kMagic, 4) != 0) return "not an ELF file";
  if (h.ident[4] != kClass64) return "not a 64-bit ELF file";
  if (h.ident[5] != kData2Lsb) return "not little-endian";
  if (h.ident[6] != 1 || h.version != 1) return "unknown ELF version";
  if (h.type != kTypeRel) return "not a relocatable object";
  if (h.machine != kMachineX86_64) return "not an x86-64 object";
  if (h.phnum != 0 || h.phoff != 0) return "relocatable object with program headers";
  if (h.ehsize != sizeof(Header)) return "bad ELF header size";
  if (h.shentsize != sizeof(Section)) return "bad section header size";
  if (h.shnum == 0 || h.shnum >= kShnLoReserve) return "bad section count";
  if (!range_ok(h.shoff, uint64_t(h.shnum) * sizeof(Section), size))
    return "section table outside the file";
  if (h.shstrndx == 0 || h.shstrndx >= h.shnum) return "bad section name table index";

  sections_.resize(h.shnum);
  std::memcpy(sections_.data(), data + h.shoff, h.shnum * sizeof(Section));

  for (size_t i = 1; i < sections_.size(); ++i) {
    const Section& s = sections_[i];
    // NOBITS sections take no bytes in the file, so their size may exceed it.
    if (s.type != kShtNobits && !range_ok(s.offset, s.size, size))
      return "section " + std::to_string(i) + " outside the file";
    // A power of two shares no bits with its predecessor: 16 & 15 is 0, but 24 & 23 is 16 and is
    // refused. Alignments 0 and 1 both mean no constraint.
    if (s.addralign > 1 && (s.addralign & (s.addralign - 1)) != 0)
      return "section " + std::to_string(i) + " has a bad alignment";
    if (s.addralign > 4096) return "section " + std::to_string(i) + " aligned beyond a page";
    // The range check above makes this last-byte read valid. A final zero means a string starting
    // anywhere inside the table also ends inside it, which string_at() relies on.
    if (s.type == kShtStrtab && (s.size == 0 || data[s.offset + s.size - 1] != 0))
      return "string table " + std::to_string(i) + " not zero-ended";
    if (s.type == kShtRel) return "REL relocations are not supported (RELA only)";
    if (s.type == kShtSymtabShndx) return "extended section indices are not supported";
    if (s.type == kShtGroup) return "section groups are not supported";
    if (s.type == kShtSymtab) {
      if (symtab_ != 0) return "more than one symbol table";
      symtab_ = i;
    }
  }
  if (sections_[h.shstrndx].type != kShtStrtab) return "section name table is not a string table";
  // Runs after the loop above because the name table may come later in the file than the sections
  // it names.
  for (size_t i = 1; i < sections_.size(); ++i)
    if (sections_[i].name >= sections_[h.shstrndx].size)
      return "section " + std::to_string(i) + " name outside the name table";

  if (symtab_ == 0) return "no symbol table";
  const Section& st = sections_[symtab_];
  if (st.entsize != sizeof(Symbol) || st.size % sizeof(Symbol) != 0)
    return "bad symbol table entry size";
  if (st.link == 0 || st.link >= sections_.size() || sections_[st.link].type != kShtStrtab)
    return "symbol table without a string table";
  symbols_.resize(st.size / sizeof(Symbol));
  std::memcpy(symbols_.data(), data + st.offset, st.size);
  for (size_t i = 1; i < symbols_.size(); ++i) {
    const Symbol& sym = symbols_[i];
    if (sym.name >= sections_[st.link].size) return "symbol " + std::to_string(i) + " name out of range";
    if (sym.shndx == kShnXindex) return "extended section indices are not supported";
    // Undefined and reserved indices such as kShnAbs pass, as they name no table entry; others
    // must be below the section count.
    if (sym.shndx != kShnUndef && sym.shndx < kShnLoReserve && sym.shndx >= sections_.size())
      return "symbol " + std::to_string(i) + " in a section that does not exist";
  }

  for (size_t i = 1; i < sections_.size(); ++i) {
    const Section& s = sections_[i];
    if (s.type != kShtRela) continue;
    if (s.entsize != sizeof(Rela) || s.size % sizeof(Rela) != 0)
      return "relocation section " + std::to_string(i) + " has a bad entry size";
    if (s.link != symtab_) return "relocation section " + std::to_string(i) + " not tied to the symbol table";
    if (s.info == 0 || s.info >= sections_.size())
      return "relocation section " + std::to_string(i) + " for a section that does not exist";
  }
  return {};
}

// Needs a strtab that parse() accepted as a string table and an offset below its size. The length
// is found by scanning for the zero, and the view points into the file bytes.
std::string_view File::string_at(size_t strtab, uint32_t offset) const {
  const Section& s = sections_[strtab];
  const char* base = reinterpret_cast<const char*>(data_ + s.offset);
  return std::string_view(base + offset);  // zero-ended, checked in parse()
}

std::string_view File::section_name(size_t i) const {
  return string_at(header_->shstrndx, sections_[i].name);
}

// The search starts at 1, which leaves 0 free to mean "not found".
size_t File::find_section(std::string_view name) const {
  for (size_t i = 1; i < sections_.size(); ++i)
    if (section_name(i) == name) return i;
  return 0;
}

const uint8_t* File::section_data(size_t i) const {
  if (sections_[i].type == kShtNobits) return nullptr;
  return data_ + sections_[i].offset;
}

std::string_view File::symbol_name(size_t i) const {
  return string_at(sections_[symtab_].link, symbols_[i].name);
}

// Pass only a kShtRela section: parse() made its size a multiple of sizeof(Rela), so the copy
// exactly fills the vector. A 72-byte section yields 3 entries.
std::vector<Rela> File::relocations(size_t i) const {
  const Section& s = sections_[i];
  std::vector<Rela> out(s.size / sizeof(Rela));
  std::memcpy(out.data(), data_ + s.offset, s.size);
  return out;
}

}  // namespace elf
