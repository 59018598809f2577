// Records of the image file itself: the fixed file layout, the records that
// tools and loaders read, and the sizes fixed when the image is built.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace bootabi {

// --- fixed file layout ------------------------------------------------------
inline constexpr uint32_t image_kind_magic = 0x818223CD;
// A four-byte value here ends exactly where the PE header pointer begins.
inline constexpr size_t image_kind_magic_offset = 0x38;
// Firmware reads this word of the MZ header to find the PE signature; it has to hold
// pe_header_offset.
inline constexpr size_t pe_header_pointer_offset = 0x3c;
inline constexpr uint32_t pe_header_offset = 0x40;
// Follows from the headers in front: 0x40 + 24 + 0xa0 = 0xf8. Adding a data directory moves it by
// eight bytes.
inline constexpr size_t section_table_offset = 0xf8;
// Four section headers of 40 bytes after 0xf8 end here. The filler then covers 89 bytes up to
// 0x1f1, including the byte at 0x1ef that the boot page uses as stale_page_marker.
inline constexpr size_t header_filler_begin = 0x198;  // 0xff up to the header
inline constexpr size_t real_mode_part_sectors = 0x27;
// Equals (real_mode_part_sectors + 1) x 512, so neither number can change alone.
inline constexpr size_t protected_part_file_offset = 0x5000;
inline constexpr size_t setup_section_offset = 0x1000;
inline constexpr size_t compat_section_offset = 0x4000;
inline constexpr size_t compat_hole_size = 0x20;
inline constexpr size_t entry64_offset = 0x200;   // from L
inline constexpr size_t payload_offset = 0x2cc;   // from L
inline constexpr size_t handover64_extra = 0x200; // 64-bit handover = 32-bit + this

// --- compat_entry (.compat list, 8 bytes each, kind 0 ends) -----------------
struct __attribute__((packed)) compat_entry {
  uint8_t entry_kind;
  // The entry's own length, eight for this layout.
  uint8_t entry_size;
  uint16_t entry_machine;
  uint32_t entry_offset;
};
static_assert(sizeof(compat_entry) == 8);
static_assert(offsetof(compat_entry, entry_machine) == 2);
static_assert(offsetof(compat_entry, entry_offset) == 4);
inline constexpr uint16_t pe_machine_i386 = 0x014c;
inline constexpr uint16_t pe_machine_x86_64 = 0x8664;

// --- image_info_record ("ZsKw", 16 bytes) -----------------------------------
struct __attribute__((packed)) image_info_record {
  char record_magic[4];
  // Covers the record without variable data, whereas total_size includes any that follows.
  uint32_t fixed_part_size;
  uint32_t total_size;
  uint32_t max_data_node_type;
};
static_assert(sizeof(image_info_record) == 16);
static_assert(offsetof(image_info_record, max_data_node_type) == 0xc);
// This is node_indirect | 9, so the maximum counts types with the indirect bit set.
inline constexpr uint32_t image_info_max_node_type = 0x80000009u;

// --- image_size_constants (24 bytes, read-only data) ------------------------
struct __attribute__((packed)) image_size_constants_record {
  uint64_t kernel_memory_size;
  uint64_t text_protect_size;
  // The packed and unpacked sizes are 32-bit, so each must stay below 4 GiB, unlike the two 64-bit
  // sizes above.
  uint32_t packed_size;
  uint32_t unpacked_size;
};
static_assert(sizeof(image_size_constants_record) == 24);
static_assert(offsetof(image_size_constants_record, text_protect_size) == 0x08);
static_assert(offsetof(image_size_constants_record, packed_size) == 0x10);
static_assert(offsetof(image_size_constants_record, unpacked_size) == 0x14);

// --- MZ / PE32+ headers -----------------------------------------------------
struct __attribute__((packed)) pe_coff_header {
  uint32_t signature;  // "PE\0\0"
  uint16_t machine;
  uint16_t number_of_sections;
  uint32_t time_date_stamp;
  uint32_t pointer_to_symbol_table;
  uint32_t number_of_symbols;
  // Readers add this to the end of the COFF header to find the section table; here it must be
  // 0xa0.
  uint16_t size_of_optional_header;
  uint16_t characteristics;
};
static_assert(sizeof(pe_coff_header) == 24);

struct __attribute__((packed)) pe_data_directory {
  uint32_t virtual_address;
  uint32_t size;
};

// The PE32+ form has an eight-byte image_base and no base-of-data field. Six directories complete
// it: 0x70 + 6 x 8 = 0xa0.
struct __attribute__((packed)) pe32plus_optional_header {
  uint16_t magic;  // 0x20b
  uint8_t major_linker_version;
  uint8_t minor_linker_version;
  uint32_t size_of_code;
  uint32_t size_of_initialized_data;
  uint32_t size_of_uninitialized_data;
  uint32_t address_of_entry_point;
  uint32_t base_of_code;
  uint64_t image_base;
  uint32_t section_alignment;
  uint32_t file_alignment;
  uint16_t major_os_version;
  uint16_t minor_os_version;
  uint16_t major_image_version;
  uint16_t minor_image_version;
  uint16_t major_subsystem_version;
  uint16_t minor_subsystem_version;
  uint32_t win32_version_value;
  uint32_t size_of_image;
  uint32_t size_of_headers;
  uint32_t checksum;
  uint16_t subsystem;
  uint16_t dll_characteristics;
  uint64_t size_of_stack_reserve;
  uint64_t size_of_stack_commit;
  uint64_t size_of_heap_reserve;
  uint64_t size_of_heap_commit;
  uint32_t loader_flags;
  // Number of directory entries present, six for this record.
  uint32_t number_of_rva_and_sizes;
  pe_data_directory directories[6];
};
static_assert(sizeof(pe32plus_optional_header) == 0xa0);
static_assert(offsetof(pe32plus_optional_header, address_of_entry_point) == 0x10);
static_assert(offsetof(pe32plus_optional_header, size_of_image) == 0x38);
static_assert(offsetof(pe32plus_optional_header, number_of_rva_and_sizes) == 0x6c);
static_assert(pe_header_offset + sizeof(pe_coff_header) + sizeof(pe32plus_optional_header) ==
              section_table_offset);

struct __attribute__((packed)) pe_section_header {
  // Padded with zeros; a name of all eight characters has no terminator.
  char name[8];
  // When this exceeds size_of_raw_data, the loader fills the rest of the section with zeros.
  uint32_t virtual_size;
  uint32_t virtual_address;
  uint32_t size_of_raw_data;
  uint32_t pointer_to_raw_data;
  uint32_t pointer_to_relocations;
  uint32_t pointer_to_line_numbers;
  uint16_t number_of_relocations;
  uint16_t number_of_line_numbers;
  uint32_t characteristics;
};
static_assert(sizeof(pe_section_header) == 40);
// Ties the section count to the file layout: a fifth header would run into the filler and fail
// here.
static_assert(section_table_offset + 4 * sizeof(pe_section_header) == header_filler_begin);

inline constexpr uint32_t pe_signature = 0x00004550;
inline constexpr uint16_t pe_characteristics = 0x206;
inline constexpr uint16_t pe32plus_magic = 0x20b;
inline constexpr uint16_t pe_subsystem_efi_application = 10;
inline constexpr uint16_t pe_dll_nx_compat = 0x100;
inline constexpr uint32_t section_data_discardable_readable = 0x42000040;
// Carries execute but not write, while the data flags below carry write but not execute, so no
// section is both, in keeping with pe_dll_nx_compat.
inline constexpr uint32_t section_code_exec_read = 0x60000020;
inline constexpr uint32_t section_data_read_write = 0xc0000040;
inline constexpr uint32_t pe_section_alignment = 0x1000;
inline constexpr uint32_t pe_file_alignment = 0x200;

}  // namespace bootabi
