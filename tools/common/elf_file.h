// A bounds-checked reader of little-endian ELF files (both classes), enough
// for the build tools: headers, sections, segments, symbols, RELA entries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/common/byte_file.h"

namespace tools {

namespace elf {
inline constexpr uint16_t et_exec = 2;
inline constexpr uint16_t em_386 = 3;
inline constexpr uint16_t em_x86_64 = 62;

inline constexpr uint32_t sht_progbits = 1;
inline constexpr uint32_t sht_symtab = 2;
inline constexpr uint32_t sht_strtab = 3;
inline constexpr uint32_t sht_rela = 4;
inline constexpr uint32_t sht_nobits = 8;
inline constexpr uint32_t sht_rel = 9;

inline constexpr uint64_t shf_write = 0x1;
inline constexpr uint64_t shf_alloc = 0x2;
inline constexpr uint64_t shf_execinstr = 0x4;
inline constexpr uint64_t shf_tls = 0x400;

inline constexpr uint32_t pt_load = 1;
inline constexpr uint32_t pt_note = 4;
inline constexpr uint32_t pf_x = 1;

inline constexpr uint16_t shn_undef = 0;
inline constexpr uint16_t shn_loreserve = 0xff00;
inline constexpr uint16_t shn_abs = 0xfff1;

// x86-64 relocation kinds the packer knows.
inline constexpr uint32_t r_none = 0;
inline constexpr uint32_t r_64 = 1;
inline constexpr uint32_t r_pc32 = 2;
inline constexpr uint32_t r_plt32 = 4;
inline constexpr uint32_t r_32 = 10;
inline constexpr uint32_t r_32s = 11;
inline constexpr uint32_t r_16 = 12;
inline constexpr uint32_t r_pc16 = 13;
inline constexpr uint32_t r_8 = 14;
inline constexpr uint32_t r_pc8 = 15;
inline constexpr uint32_t r_pc64 = 24;
}  // namespace elf

struct elf_section {
  std::string name;
  uint32_t type = 0;
  uint64_t flags = 0, addr = 0, offset = 0, size = 0;
  uint32_t link = 0, info = 0;
  uint64_t addralign = 0, entsize = 0;
  bool alloc() const { return flags & elf::shf_alloc; }
  bool has_file_bytes() const { return type != elf::sht_nobits && size != 0; }
};

struct elf_segment {
  uint32_t type = 0, flags = 0;
  uint64_t offset = 0, vaddr = 0, paddr = 0, filesz = 0, memsz = 0, align = 0;
};

struct elf_symbol {
  std::string name;
  uint64_t value = 0, size = 0;
  uint16_t shndx = 0;
  uint8_t info = 0;
  uint8_t kind() const { return info & 0xf; }  // STT_*
};

struct elf_rela {
  uint64_t offset = 0;
  uint32_t type = 0;
  uint32_t sym = 0;
  int64_t addend = 0;
};

class elf_file {
 public:
  // Parses and checks every table offset against the file size.
  elf_file(bytes data, std::string path);

  const std::string& path() const { return path_; }
  const bytes& data() const { return data_; }
  bool is64() const { return is64_; }
  uint16_t type() const { return type_; }
  uint16_t machine() const { return machine_; }
  uint64_t entry() const { return entry_; }
  uint64_t phoff() const { return phoff_; }
  uint16_t phnum() const { return static_cast<uint16_t>(segments_.size()); }

  const std::vector<elf_section>& sections() const { return sections_; }
  const std::vector<elf_segment>& segments() const { return segments_; }
  const std::vector<elf_symbol>& symbols() const { return symbols_; }

  const elf_section* find_section(const std::string& name) const;
  const elf_symbol* find_symbol(const std::string& name) const;
  // The symbol's value; a missing symbol is an error naming it.
  uint64_t symbol_value(const std::string& name) const;

  // The entries of a SHT_RELA section (64-bit files only).
  std::vector<elf_rela> relas(const elf_section& section) const;
  // The file bytes of a section, checked against the file.
  const uint8_t* section_bytes(const elf_section& section) const;

 private:
  std::string read_string(const elf_section& table, uint64_t offset) const;

  bytes data_;
  std::string path_;
  bool is64_ = false;
  uint16_t type_ = 0, machine_ = 0;
  uint64_t entry_ = 0, phoff_ = 0;
  std::vector<elf_section> sections_;
  std::vector<elf_segment> segments_;
  std::vector<elf_symbol> symbols_;
};

}  // namespace tools
