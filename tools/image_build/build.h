// Building bootimage from the linked wrapper (the protected-mode part, linked
// at 0) and the real-mode setup: MZ and PE32+ headers, the four sections,
// the loader header, .compat, and the trailing CRC.
#pragma once

#include <cstdint>
#include <string>

#include "tools/common/byte_file.h"
#include "tools/common/elf_file.h"

namespace tools {

// The wrapper's link map as the builder uses it.
struct wrapper_layout {
  uint64_t payload_start = 0, payload_end = 0;
  uint64_t data_start = 0, data_end = 0;  // _data, _edata
  uint64_t image_extent = 0;
  uint64_t firmware_app_entry = 0, handover_entry32 = 0, pe32_compat_entry = 0;
  uint64_t image_info_record = 0, image_size_constants = 0;
  bytes flat;  // [0, _edata) of the wrapper
};

// Reads the symbols, checks the fixed points and flattens the loaded bytes.
wrapper_layout read_wrapper(const elf_file& wrapper);

// Decodes the payload the wrapper carries and returns the extraction
// footprint for it (see minimal_extraction_footprint).
uint32_t compute_extraction_footprint(const wrapper_layout& w);

struct build_inputs {
  const elf_file* wrapper = nullptr;
  const elf_file* setup = nullptr;
};

bytes build_image(const build_inputs& in);

}  // namespace tools
