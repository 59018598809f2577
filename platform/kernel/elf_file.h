// A checked view of an ELF64 relocatable x86-64 object. parse() validates
// every header, table and string table against the file's bounds once, so
// the readers after it never index outside the bytes they were given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernel/elf64.h"

namespace elf {

class File {
 public:
  // Empty string on success, else what is wrong with the file.
  std::string parse(const uint8_t* data, size_t size);

  const Header& header() const { return *header_; }
  size_t section_count() const { return sections_.size(); }
  const Section& section(size_t i) const { return sections_[i]; }
  std::string_view section_name(size_t i) const;
  // Index of the first section with that name, or 0.
  size_t find_section(std::string_view name) const;
  // File bytes of a section (empty for NOBITS).
  const uint8_t* section_data(size_t i) const;

  size_t symtab_index() const { return symtab_; }
  size_t symbol_count() const { return symbols_.size(); }
  const Symbol& symbol(size_t i) const { return symbols_[i]; }
  std::string_view symbol_name(size_t i) const;

  // RELA entries of relocation section i.
  std::vector<Rela> relocations(size_t i) const;

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  std::string_view string_at(size_t strtab, uint32_t offset) const;

  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  const Header* header_ = nullptr;
  std::vector<Section> sections_;
  std::vector<Symbol> symbols_;
  size_t symtab_ = 0;
};

}  // namespace elf
