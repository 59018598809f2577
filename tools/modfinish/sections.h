// Section-level steps of completing a module file, apart from argument
// handling: they work on the joined relocatable object of a module.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "modules/api/module.h"
#include "platform/kernel/elf_file.h"

namespace modfinish {

// Sections whose records are constant once the loader has relocated them.
// The compiler marks constant data that holds addresses writable; in the
// module file they stay read-only, and the loader protects them after
// relocating.
extern const char* const kReadOnlySections[];

// Clears the write flag of every section named in kReadOnlySections. `file`
// is the parse of `bytes`. Empty string on success, else what is wrong.
std::string mark_read_only(std::vector<uint8_t>& bytes, const elf::File& file);

// Position-independent code calls the entry hook through the GOT
// (call *__fentry__@GOTPCREL(%rip)); this rewrites each such call into a
// direct call followed by a one-byte nop, the same six bytes, so the module
// imports the hook like any other function and needs no GOT.
std::string direct_entry_hooks(std::vector<uint8_t>& bytes, const elf::File& file);

// A place in one of the module's code sections.
struct CodePlace {
  std::string section;
  uint64_t offset;
  bool operator<(const CodePlace& o) const {
    return section != o.section ? section < o.section : offset < o.offset;
  }
};

// The branches to the kernel proper's thunks, found through their
// relocations: returns (jumps to the return thunk) and indirect calls and
// jumps (through a register thunk); each place is the instruction's first
// byte.
struct ThunkSites {
  std::vector<CodePlace> returns;
  std::vector<CodePlace> calls;
};
std::string find_thunk_sites(const elf::File& file, ThunkSites* sites);

// One row of the unwind table and the first instruction it covers.
struct UnwindEntry {
  CodePlace place;
  unwind_row row;
};

// Assembly of the code tables: the site tables (.return_sites,
// .call_sites: one i32 place-relative offset per site) and the unwind
// table (.unwind_ip, .unwind_table, .unwind_format). The object it makes
// must come first in the final link, so that its empty code sections start
// where the module's do.
std::string code_tables_asm(const ThunkSites& sites, const std::vector<UnwindEntry>& unwind);

}  // namespace modfinish
