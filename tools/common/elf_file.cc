/*
 * Turns the bytes of an ELF file into vectors of segments, sections and symbols that the build
 * tools query. The constructor parses in dependent steps: the header gives the table positions,
 * the section table gives the string tables, and those give the section and symbol names. Lookups
 * afterwards read the finished vectors, while relas and section_bytes go back to the raw bytes
 * through a section's offset. A failed check throws, so no half-parsed object exists.
 */
#include "tools/common/elf_file.h"

namespace tools {
namespace {

// Compares by subtraction because offset + length could wrap: offset 0x10 with length
// 0xfffffffffffffff8 sums to 8, yet here the length exceeds size - 0x10 and is refused. The first
// test keeps the subtraction from going below zero.
bool range_in(uint64_t offset, uint64_t length, uint64_t size) {
  return offset <= size && length <= size - offset;
}

}  // namespace

elf_file::elf_file(bytes data, std::string path) : data_(std::move(data)), path_(std::move(path)) {
  const char* p = path_.c_str();
  // The 32-bit header is 52 bytes, and its last field read here, at 0x32, ends exactly there; the
  // longer 64-bit header is checked once the class is known.
  if (data_.size() < 52 || load_le<uint32_t>(data_, 0) != 0x464c457f) fail("%s: not an ELF file", p);
  uint8_t elf_class = data_[4];
  if (elf_class != 1 && elf_class != 2) fail("%s: unknown ELF class %u", p, elf_class);
  if (data_[5] != 1) fail("%s: not a little-endian ELF file", p);
  is64_ = elf_class == 2;
  if (is64_ && data_.size() < 64) fail("%s: truncated ELF header", p);

  type_ = load_le<uint16_t>(data_, 0x10);
  machine_ = load_le<uint16_t>(data_, 0x12);
  uint64_t shoff;
  uint16_t phentsize, phnum, shentsize, shnum, shstrndx;
  if (is64_) {
    entry_ = load_le<uint64_t>(data_, 0x18);
    phoff_ = load_le<uint64_t>(data_, 0x20);
    shoff = load_le<uint64_t>(data_, 0x28);
    phentsize = load_le<uint16_t>(data_, 0x36);
    phnum = load_le<uint16_t>(data_, 0x38);
    shentsize = load_le<uint16_t>(data_, 0x3a);
    shnum = load_le<uint16_t>(data_, 0x3c);
    shstrndx = load_le<uint16_t>(data_, 0x3e);
  } else {
    entry_ = load_le<uint32_t>(data_, 0x18);
    phoff_ = load_le<uint32_t>(data_, 0x1c);
    shoff = load_le<uint32_t>(data_, 0x20);
    phentsize = load_le<uint16_t>(data_, 0x2a);
    phnum = load_le<uint16_t>(data_, 0x2c);
    shentsize = load_le<uint16_t>(data_, 0x2e);
    shnum = load_le<uint16_t>(data_, 0x30);
    shstrndx = load_le<uint16_t>(data_, 0x32);
  }
  // The loops below read fixed field positions, so an entry size other than the standard one for
  // the class is refused instead of being used as a stride.
  const uint16_t want_ph = is64_ ? 56 : 32, want_sh = is64_ ? 64 : 40;

  if (phnum) {
    if (phentsize != want_ph) fail("%s: program header size %u, expected %u", p, phentsize, want_ph);
    if (!range_in(phoff_, uint64_t(phnum) * phentsize, data_.size()))
      fail("%s: program headers lie outside the file", p);
  }
  for (uint16_t i = 0; i < phnum; ++i) {
    uint64_t o = phoff_ + uint64_t(i) * phentsize;
    elf_segment s;
    s.type = load_le<uint32_t>(data_, o);
    // The two classes order the fields differently: flags follow type in a 64-bit entry but come
    // after memsz in a 32-bit one.
    if (is64_) {
      s.flags = load_le<uint32_t>(data_, o + 4);
      s.offset = load_le<uint64_t>(data_, o + 0x08);
      s.vaddr = load_le<uint64_t>(data_, o + 0x10);
      s.paddr = load_le<uint64_t>(data_, o + 0x18);
      s.filesz = load_le<uint64_t>(data_, o + 0x20);
      s.memsz = load_le<uint64_t>(data_, o + 0x28);
      s.align = load_le<uint64_t>(data_, o + 0x30);
    } else {
      s.offset = load_le<uint32_t>(data_, o + 0x04);
      s.vaddr = load_le<uint32_t>(data_, o + 0x08);
      s.paddr = load_le<uint32_t>(data_, o + 0x0c);
      s.filesz = load_le<uint32_t>(data_, o + 0x10);
      s.memsz = load_le<uint32_t>(data_, o + 0x14);
      s.flags = load_le<uint32_t>(data_, o + 0x18);
      s.align = load_le<uint32_t>(data_, o + 0x1c);
    }
    // Only filesz has to fit, as memsz may be larger: the difference is zero-filled memory with no
    // bytes in the file.
    if (!range_in(s.offset, s.filesz, data_.size()))
      fail("%s: segment %u lies outside the file", p, i);
    segments_.push_back(s);
  }

  // A file without sections is accepted; the section and symbol vectors stay empty and lookups
  // return null.
  if (shnum) {
    if (shentsize != want_sh) fail("%s: section header size %u, expected %u", p, shentsize, want_sh);
    if (!range_in(shoff, uint64_t(shnum) * shentsize, data_.size()))
      fail("%s: section headers lie outside the file", p);
    if (shstrndx >= shnum) fail("%s: section name table index out of range", p);
  }
  // Names wait until all headers are parsed, because the section holding them can come anywhere in
  // the table.
  std::vector<uint32_t> name_offsets;
  for (uint16_t i = 0; i < shnum; ++i) {
    uint64_t o = shoff + uint64_t(i) * shentsize;
    elf_section s;
    name_offsets.push_back(load_le<uint32_t>(data_, o));
    s.type = load_le<uint32_t>(data_, o + 4);
    if (is64_) {
      s.flags = load_le<uint64_t>(data_, o + 0x08);
      s.addr = load_le<uint64_t>(data_, o + 0x10);
      s.offset = load_le<uint64_t>(data_, o + 0x18);
      s.size = load_le<uint64_t>(data_, o + 0x20);
      s.link = load_le<uint32_t>(data_, o + 0x28);
      s.info = load_le<uint32_t>(data_, o + 0x2c);
      s.addralign = load_le<uint64_t>(data_, o + 0x30);
      s.entsize = load_le<uint64_t>(data_, o + 0x38);
    } else {
      s.flags = load_le<uint32_t>(data_, o + 0x08);
      s.addr = load_le<uint32_t>(data_, o + 0x0c);
      s.offset = load_le<uint32_t>(data_, o + 0x10);
      s.size = load_le<uint32_t>(data_, o + 0x14);
      s.link = load_le<uint32_t>(data_, o + 0x18);
      s.info = load_le<uint32_t>(data_, o + 0x1c);
      s.addralign = load_le<uint32_t>(data_, o + 0x20);
      s.entsize = load_le<uint32_t>(data_, o + 0x24);
    }
    // A NOBITS section has a size but takes no file space, so its range says nothing about the
    // file.
    if (s.type != elf::sht_nobits && !range_in(s.offset, s.size, data_.size()))
      fail("%s: section %u lies outside the file", p, i);
    sections_.push_back(s);
  }
  if (shnum) {
    const elf_section names = sections_[shstrndx];
    for (uint16_t i = 0; i < shnum; ++i) sections_[i].name = read_string(names, name_offsets[i]);
  }

  for (const elf_section& s : sections_) {
    if (s.type != elf::sht_symtab) continue;
    if (s.link >= sections_.size()) fail("%s: symbol table names no string table", p);
    const elf_section& strings = sections_[s.link];
    const uint64_t entsize = is64_ ? 24 : 16;
    // An incomplete last entry is skipped: a 64-bit table of 50 bytes yields two symbols. relas,
    // in contrast, rejects a partial entry.
    for (uint64_t o = s.offset; o + entsize <= s.offset + s.size; o += entsize) {
      elf_symbol sym;
      uint32_t name = load_le<uint32_t>(data_, o);
      if (is64_) {
        sym.info = data_[o + 4];
        sym.shndx = load_le<uint16_t>(data_, o + 6);
        sym.value = load_le<uint64_t>(data_, o + 8);
        sym.size = load_le<uint64_t>(data_, o + 16);
      } else {
        sym.value = load_le<uint32_t>(data_, o + 4);
        sym.size = load_le<uint32_t>(data_, o + 8);
        sym.info = data_[o + 12];
        sym.shndx = load_le<uint16_t>(data_, o + 14);
      }
      sym.name = read_string(strings, name);
      symbols_.push_back(sym);
    }
    break;  // one symbol table per file
  }
}

// Takes an offset relative to the table and needs a NUL before the table ends, so a name cannot
// run on into the bytes that follow the table.
std::string elf_file::read_string(const elf_section& table, uint64_t offset) const {
  if (offset >= table.size) fail("%s: string offset 0x%llx outside its table", path_.c_str(),
                                 static_cast<unsigned long long>(offset));
  const uint8_t* begin = data_.data() + table.offset + offset;
  const uint8_t* end = data_.data() + table.offset + table.size;
  const uint8_t* nul = begin;
  while (nul < end && *nul) ++nul;
  if (nul == end) fail("%s: unterminated string in its table", path_.c_str());
  return std::string(reinterpret_cast<const char*>(begin), nul - begin);
}

// Returns the first match in file order, pointing into sections_, so the pointer must not outlive
// this object.
const elf_section* elf_file::find_section(const std::string& name) const {
  for (const elf_section& s : sections_)
    if (s.name == name) return &s;
  return nullptr;
}

// Undefined entries are passed over, since they only refer to a symbol defined elsewhere and carry
// no usable value.
const elf_symbol* elf_file::find_symbol(const std::string& name) const {
  for (const elf_symbol& s : symbols_)
    if (s.name == name && s.shndx != elf::shn_undef) return &s;
  return nullptr;
}

uint64_t elf_file::symbol_value(const std::string& name) const {
  const elf_symbol* s = find_symbol(name);
  if (!s) fail("%s: symbol %s is missing", path_.c_str(), name.c_str());
  return s->value;
}

std::vector<elf_rela> elf_file::relas(const elf_section& section) const {
  if (!is64_ || section.type != elf::sht_rela) fail("%s: %s is not a 64-bit RELA section",
                                                     path_.c_str(), section.name.c_str());
  std::vector<elf_rela> out;
  if (section.size % 24) fail("%s: %s has a partial entry", path_.c_str(), section.name.c_str());
  for (uint64_t o = section.offset; o < section.offset + section.size; o += 24) {
    elf_rela r;
    r.offset = load_le<uint64_t>(data_, o);
    uint64_t info = load_le<uint64_t>(data_, o + 8);
    // The low half of info is the type and the high half the symbol index: 0x0000000500000002
    // gives type 2 (r_pc32) and symbol 5.
    r.type = static_cast<uint32_t>(info);
    r.sym = static_cast<uint32_t>(info >> 32);
    r.addend = load_le<int64_t>(data_, o + 16);
    out.push_back(r);
  }
  return out;
}

const uint8_t* elf_file::section_bytes(const elf_section& section) const {
  if (section.type == elf::sht_nobits) fail("%s: %s has no file bytes", path_.c_str(), section.name.c_str());
  return data_.data() + section.offset;  // range checked when parsed
}

}  // namespace tools
