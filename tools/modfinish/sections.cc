#include "tools/modfinish/sections.h"

#include <cstddef>
#include <cstring>

namespace modfinish {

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

}  // namespace modfinish
