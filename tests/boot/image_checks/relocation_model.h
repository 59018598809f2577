// The tests' own model of what unpacking must produce: the ELF's loadable
// segments copied to their physical offsets, then the relocation table
// applied for a given virtual move. Deliberately plain and separate from
// the unpacker it checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct loaded_range {
  uint64_t offset;  // from the kernel start
  uint64_t size;
};

struct reference_kernel {
  std::vector<uint8_t> memory;  // from the kernel start
  std::vector<loaded_range> loaded;
  uint64_t entry_offset = 0;
};

// raw = ELF file followed by its relocation table.
reference_kernel reference_place(const std::vector<uint8_t>& raw);
// Applies the table at the end of raw for a move of the virtual base by delta.
void reference_relocate(reference_kernel& k, const std::vector<uint8_t>& raw, uint64_t delta);
// Decodes an LZ4 legacy frame (trailing size word included) with liblz4.
std::vector<uint8_t> reference_decode(const uint8_t* payload, size_t size);
