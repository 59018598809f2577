// Packing the kernel proper: its relocation table in three lists, the LZ4
// legacy frame around ELF plus table, and the sizes the image is built with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "boot/abi/image.h"
#include "tools/common/byte_file.h"
#include "tools/common/elf_file.h"

namespace tools {

struct relocation_lists {
  std::vector<uint32_t> r64;      // R_X86_64_64 against a moving symbol
  std::vector<uint32_t> inverse;  // place-relative from the kernel to a fixed target
  std::vector<uint32_t> r32;      // R_X86_64_32 / 32S against a moving symbol
};

// The table in file order: 0, 64-bit, 0, inverse, 0, 32-bit (read backwards).
bytes relocation_table_bytes(const relocation_lists& lists);

// Distance from the kernel start to its uninitialised data.
uint64_t relocation_window(const elf_file& kernel);

// Classifies every relocation of the kernel's allocated sections. Errors
// (tool_error) on kinds that cannot be expressed and on fields that lie
// outside the window or outside the loaded bytes. A kernel without
// relocation sections gets empty lists unless its loaded bytes hold an
// address of its own (then it was linked without --emit-relocs).
relocation_lists collect_relocations(const elf_file& kernel, uint64_t window);

// LZ4 legacy frame: magic, chunks of 8 MiB input (u32 size + HC block), then
// the u32 size of the input.
bytes compress_legacy_frame(const bytes& raw);

struct packed_kernel {
  bytes raw;      // ELF file + relocation table
  bytes payload;  // the frame
  bootabi::image_size_constants_record constants{};
  uint64_t relocation_window = 0;
  relocation_lists lists;
};

// Checks the kernel (class, machine, type, link addresses, segments that
// overlap, entry, a size the image can map) and packs it.
packed_kernel pack_kernel(const elf_file& kernel);

// The assembler source that carries the payload and the sizes into the wrapper.
std::string payload_assembly(const packed_kernel& packed, const std::string& payload_path);

}  // namespace tools
