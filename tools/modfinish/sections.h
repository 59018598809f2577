// Section-level steps of completing a module file, apart from argument
// handling: they work on the bytes of the joined relocatable object.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace modfinish
