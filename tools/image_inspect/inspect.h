// Reading a built bootimage back: its headers and records, and the
// relations between them that the image's starters rely on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "boot/abi/boot_param_page.h"
#include "boot/abi/image.h"
#include "tools/common/byte_file.h"
#include "tools/common/elf_file.h"

namespace tools {

struct image_view {
  bytes file;
  bootabi::pe_coff_header coff{};
  bootabi::pe32plus_optional_header opt{};
  bootabi::pe_section_header sections[4]{};
  bootabi::loader_header header{};
  bootabi::compat_entry compat{};
  bootabi::image_info_record info{};
  bool info_in_file = false;
  bootabi::image_size_constants_record constants{};
  int64_t constants_offset = -1;  // from L; -1 when not found
  // The wrapper's code and read-only data without the payload, from its
  // symbols; -1 without a wrapper.
  int64_t code_rodata_size = -1;
};

// Why the file is not a boot image at all (an ELF file, no MZ/PE/HdrS
// headers, shorter than its header says); empty for a boot image, whose
// relations check_image then judges.
std::string not_a_boot_image(const bytes& file);

// Reads the fixed-position records; a file too short for them is an error.
// With a wrapper the size constants are found by symbol, otherwise by
// their relation to the payload.
image_view read_image(bytes file, const elf_file* wrapper);

// Human-readable dump of every header and record.
std::string describe_image(const image_view& v);

// Every broken relation, one message each; empty when all hold.
std::vector<std::string> check_image(const image_view& v, const elf_file* wrapper);

// Where the image move runs (part of check_image): its downward copy
// (std; rep movsq) must lie in the 64-bit entry, below the payload, and
// nowhere behind it, where the copy to T overwrites it whenever T - L is
// smaller than its offset.
std::vector<std::string> check_image_move(const image_view& v);

}  // namespace tools
