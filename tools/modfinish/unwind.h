// The unwind table of a module, read from the call-frame information the
// compiler emits (.eh_frame of the joined object): each function's frame
// rule at every instruction where it changes.
#pragma once

#include <string>
#include <vector>

#include "modules/api/module.h"
#include "platform/kernel/elf_file.h"
#include "tools/modfinish/sections.h"

namespace modfinish {

// Rows sorted by place; empty string on success, else what the tool cannot
// read (it refuses rather than guess a rule).
std::string read_unwind_rows(const elf::File& file, std::vector<UnwindEntry>* rows);

}  // namespace modfinish
