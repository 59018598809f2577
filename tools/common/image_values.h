// The values the image file stores that do not follow from the link: the
// loader header's fixed fields and the build policy both the builder and the
// inspector apply.
#pragma once

#include <cstdint>
#include <cstring>

#include "boot/abi/boot_param_page.h"
#include "boot/abi/image.h"

namespace tools {

inline constexpr uint32_t protected_start = bootabi::protected_part_file_offset;  // file offset of L
inline constexpr uint32_t setup_code_offset = 0x26c;   // entry_jump lands here
inline constexpr uint32_t version_text_offset = 0x4020;  // behind the .compat hole
inline constexpr uint32_t version_text_base = 0x200;   // version_text_offset counts from here
inline constexpr const char* release_text = "6.10.10-quendo";

// Room the decoder's wide copies may run ahead of its logical output.
inline constexpr uint64_t decoder_overrun_margin = 0x10000;

// The loader header with every field that is fixed by value; the fields the
// builder computes (protected_part_paragraphs, version_text_offset,
// payload_start, payload_size, extraction_footprint, handover_entry_offset,
// image_info_offset) are left 0.
inline bootabi::loader_header stored_loader_header() {
  bootabi::loader_header h;
  std::memset(&h, 0, sizeof h);
  h.real_mode_sectors = bootabi::real_mode_part_sectors;
  h.mount_root_readonly = 1;
  h.display_mode_request = 0xffff;
  h.boot_sector_signature = bootabi::boot_sector_signature_value;
  h.entry_jump[0] = 0xeb;
  h.entry_jump[1] = setup_code_offset - 0x202;  // short jump from behind itself
  std::memcpy(h.header_magic, "HdrS", 4);
  h.protocol_revision = bootabi::protocol_revision_value;
  h.legacy_load_segment = 0x1000;
  h.load_flag_bits = bootabi::load_flag_loaded_high;
  h.setup_copy_size = 0x8000;
  h.entry32_address = 0x100000;
  h.heap_limit_offset = 0x5be0;
  h.initrd_top_limit = 0x7fffffff;
  h.load_alignment = 0x200000;
  h.can_relocate = 1;
  h.alignment_floor_log2 = 0x15;
  h.capability_bits = bootabi::capability_bits_stored;
  h.cmdline_max_length = 0x7ff;
  h.preferred_load_address = 0x1000000;
  return h;
}

// Smallest extraction_footprint for which in-place decoding is safe and the
// kernel proper, placed at the output address, stays inside it: the moved
// image occupies the top image_extent bytes; its payload starts
// payload_start bytes into it. max_write_lead: from the frame walker;
// placed_end: highest byte the unpacker writes after decoding;
// kernel_memory_size: what the kernel proper occupies with its
// uninitialised data, which it clears itself once it runs.
inline uint64_t minimal_extraction_footprint(uint64_t image_extent, uint64_t payload_start, uint64_t packed_size,
                                             int64_t max_write_lead, uint64_t placed_end,
                                             uint64_t kernel_memory_size) {
  // gap = distance from the output to the payload in the moved image
  uint64_t gap = static_cast<uint64_t>(max_write_lead > 0 ? max_write_lead : 0) + decoder_overrun_margin;
  if (placed_end > packed_size && placed_end - packed_size > gap) gap = placed_end - packed_size;
  uint64_t raw = image_extent - payload_start + gap;
  if (kernel_memory_size > raw) raw = kernel_memory_size;
  if (raw > UINT64_MAX - 0xfff) return UINT64_MAX;  // the caller refuses what does not fit 32 bits
  return (raw + 0xfff) & ~uint64_t(0xfff);
}

}  // namespace tools
