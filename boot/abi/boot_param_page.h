// The boot parameters page and the records it carries, as loaders, the
// firmware stub and the kernel proper see them. Plain layouts, no code.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace bootabi {

// --- display_info_block (page offset 0, 64 bytes) ---------------------------
struct __attribute__((packed)) display_info_block {
  uint8_t cursor_column;        // 0x00
  uint8_t cursor_row;           // 0x01
  uint16_t legacy_memory_kib;   // 0x02
  uint16_t video_page;          // 0x04
  uint8_t video_mode;           // 0x06
  uint8_t text_columns;         // 0x07
  uint8_t display_flags;        // 0x08
  uint8_t unused_09;            // 0x09
  uint16_t ega_info;            // 0x0a
  uint8_t unused_0c[2];         // 0x0c
  uint8_t text_rows;            // 0x0e
  uint8_t display_type;         // 0x0f
  uint16_t font_height;         // 0x10
  uint16_t fb_width;            // 0x12
  uint16_t fb_height;           // 0x14
  uint16_t fb_bits_per_pixel;   // 0x16
  // Lower half of the frame buffer address; fb_base_high carries the upper half. A buffer at
  // 0x4000000000 is stored as low 0 and high 0x40, so reading this field alone would lose the
  // address.
  uint32_t fb_base_low;         // 0x18
  uint32_t fb_size;             // 0x1c
  uint8_t unused_20[4];         // 0x20
  uint16_t fb_line_length;      // 0x24
  // Each channel is a width and a position within the pixel. With blue 8 bits at shift 0, green 8
  // at 8 and red 8 at 16, the pixel 0x00ff8000 splits into red 0xff, green 0x80 and blue 0.
  uint8_t red_bits;             // 0x26
  uint8_t red_shift;            // 0x27
  uint8_t green_bits;           // 0x28
  uint8_t green_shift;          // 0x29
  uint8_t blue_bits;            // 0x2a
  uint8_t blue_shift;           // 0x2b
  uint8_t reserved_bits;        // 0x2c
  uint8_t reserved_shift;       // 0x2d
  uint16_t vbe_pm_segment;      // 0x2e
  uint16_t vbe_pm_offset;       // 0x30
  uint16_t fb_pages;            // 0x32
  uint16_t vbe_mode_attributes; // 0x34
  // Offset 0x36 is not a multiple of four, so the packed attribute is what holds this field here.
  // Natural alignment would move it to 0x38 and grow the block to 68 bytes.
  uint32_t fb_feature_bits;     // 0x36
  uint32_t fb_base_high;        // 0x3a
  uint8_t unused_3e[2];         // 0x3e
};
static_assert(sizeof(display_info_block) == 64);
static_assert(offsetof(display_info_block, video_mode) == 0x06);
static_assert(offsetof(display_info_block, text_columns) == 0x07);
static_assert(offsetof(display_info_block, ega_info) == 0x0a);
static_assert(offsetof(display_info_block, text_rows) == 0x0e);
static_assert(offsetof(display_info_block, display_type) == 0x0f);
static_assert(offsetof(display_info_block, fb_base_low) == 0x18);
static_assert(offsetof(display_info_block, fb_size) == 0x1c);
static_assert(offsetof(display_info_block, fb_line_length) == 0x24);
static_assert(offsetof(display_info_block, reserved_shift) == 0x2d);
static_assert(offsetof(display_info_block, vbe_pm_segment) == 0x2e);
static_assert(offsetof(display_info_block, fb_pages) == 0x32);
static_assert(offsetof(display_info_block, fb_feature_bits) == 0x36);
static_assert(offsetof(display_info_block, fb_base_high) == 0x3a);

enum : uint8_t {
  display_type_vga_text = 0x01,
  display_type_vesa_lfb = 0x23,
  display_type_firmware_fb = 0x70,
};
// Bit flags for fb_feature_bits, combined with OR. The second one goes with a frame buffer address
// whose upper half is nonzero.
enum : uint32_t {
  fb_feature_from_gop = 1u << 0,
  fb_feature_above_4g = 1u << 1,
};

// --- firmware_info_block (page offset 0x1c0, 32 bytes) ----------------------
struct __attribute__((packed)) firmware_info_block {
  // The four characters fill the field, so string functions would run on into system_table_low.
  // Load it as a u32 and compare it with the firmware_tag constants instead.
  char firmware_kind_tag[4];    // "EL64" / "EL32", no terminator
  uint32_t system_table_low;    // 0x04
  // Stride in bytes between descriptors in the memory map, kept because firmware may use entries
  // larger than the structure a reader was built with.
  uint32_t descriptor_size;     // 0x08
  uint32_t descriptor_version;  // 0x0c
  uint32_t memory_map_low;      // 0x10
  uint32_t memory_map_size;     // 0x14
  uint32_t system_table_high;   // 0x18
  uint32_t memory_map_high;     // 0x1c
};
static_assert(sizeof(firmware_info_block) == 32);
static_assert(offsetof(firmware_info_block, system_table_high) == 0x18);
static_assert(offsetof(firmware_info_block, memory_map_high) == 0x1c);

// The tag read as a little-endian u32.
inline constexpr uint32_t firmware_tag_el64 = 0x34364c45;  // "EL64"
// The first character lands in the lowest byte: 45 4c 33 32 in memory reads back as 0x32334c45.
inline constexpr uint32_t firmware_tag_el32 = 0x32334c45;  // "EL32"

// --- memory_range_entry (20 bytes, packed) ----------------------------------
struct __attribute__((packed)) memory_range_entry {
  // Packing drops the four tail bytes that would make this 24 bytes. In an array the second entry
  // starts 20 bytes on, so its 64-bit fields are not eight-byte aligned; access them through the
  // packed type, not through a plain uint64_t pointer.
  uint64_t range_base;
  uint64_t range_length;
  uint32_t range_type;
};
static_assert(sizeof(memory_range_entry) == 20);
static_assert(offsetof(memory_range_entry, range_length) == 0x08);
static_assert(offsetof(memory_range_entry, range_type) == 0x10);

enum : uint32_t {
  range_usable = 1,
  range_reserved = 2,
  range_acpi_reclaimable = 3,
  range_acpi_nvs = 4,
  range_unusable = 5,
  range_persistent = 7,
};

// Must agree with the literal length of memory_ranges in the page. It also fits the one-byte
// memory_range_count; ranges beyond it can travel in a node_memory_ranges node.
inline constexpr unsigned memory_ranges_in_page = 128;

// --- loader_header (file 0x1f1-0x26b, 0x7b bytes) ---------------------------
struct __attribute__((packed)) loader_header {
  uint8_t real_mode_sectors;           // 0x1f1
  // The header starts at an odd file offset, so this two-byte field sits one byte into the
  // structure. Without packing it would shift to 0x1f3 and drag the later fields with it.
  uint16_t mount_root_readonly;        // 0x1f2
  // Counted in 16-byte units: a value of 0x1000 stands for 64 KiB.
  uint32_t protected_part_paragraphs;  // 0x1f4
  uint16_t legacy_ramdisk_word;        // 0x1f8
  uint16_t display_mode_request;       // 0x1fa
  uint16_t root_device_id;             // 0x1fc
  uint16_t boot_sector_signature;      // 0x1fe
  // A short jump over the rest of the header. Its second byte is the distance from 0x202 to the
  // header's end, which is 0x6a for a header ending at 0x26c.
  uint8_t entry_jump[2];               // 0x200
  char header_magic[4];                // 0x202
  uint16_t protocol_revision;          // 0x206
  uint32_t pm_switch_hook;             // 0x208
  uint16_t legacy_load_segment;        // 0x20c
  uint16_t version_text_offset;        // 0x20e
  uint8_t loader_kind;                 // 0x210
  uint8_t load_flag_bits;              // 0x211
  uint16_t setup_copy_size;            // 0x212
  uint32_t entry32_address;            // 0x214
  // Low 32 bits; the page holds the high half in initrd_base_high, outside this header. A RAM disk
  // at 0x120000000 is split into 0x20000000 here and 1 there. The size and the command line
  // address are split the same way.
  uint32_t initrd_base_low;            // 0x218
  uint32_t initrd_size_low;            // 0x21c
  uint32_t obsolete_word_220;          // 0x220
  uint16_t heap_limit_offset;          // 0x224
  uint8_t loader_version_ext;          // 0x226
  uint8_t loader_kind_ext;             // 0x227
  uint32_t cmdline_address_low;        // 0x228
  uint32_t initrd_top_limit;           // 0x22c
  uint32_t load_alignment;             // 0x230
  uint8_t can_relocate;                // 0x234
  // An exponent rather than a byte count: 21 means 2 MiB.
  uint8_t alignment_floor_log2;        // 0x235
  uint16_t capability_bits;            // 0x236
  uint32_t cmdline_max_length;         // 0x238
  uint32_t platform_subtype;           // 0x23c
  uint64_t platform_subtype_data;      // 0x240
  uint32_t payload_start;              // 0x248
  uint32_t payload_size;               // 0x24c
  // Address of the first boot_data_node, or zero when the list is empty. It is a full 64-bit
  // value, so it needs no high half in the page.
  uint64_t boot_data_list;             // 0x250
  uint64_t preferred_load_address;     // 0x258
  uint32_t extraction_footprint;       // 0x260
  uint32_t handover_entry_offset;      // 0x264
  uint32_t image_info_offset;          // 0x268
};
inline constexpr size_t loader_header_file_offset = 0x1f1;
// 0x1f1 plus 0x7b is 0x26c, which is where the page's unused_26c begins. Growing the header means
// shrinking that padding by the same amount.
static_assert(sizeof(loader_header) == 0x7b);
// Lets the checks below use file offsets instead of structure offsets. For header_magic the
// structure offset is 0x11, and 0x11 + 0x1f1 gives 0x202.
#define BOOTABI_HDR_AT(field, off) \
  static_assert(offsetof(loader_header, field) + loader_header_file_offset == (off))
BOOTABI_HDR_AT(real_mode_sectors, 0x1f1);
BOOTABI_HDR_AT(mount_root_readonly, 0x1f2);
BOOTABI_HDR_AT(protected_part_paragraphs, 0x1f4);
BOOTABI_HDR_AT(display_mode_request, 0x1fa);
BOOTABI_HDR_AT(boot_sector_signature, 0x1fe);
BOOTABI_HDR_AT(entry_jump, 0x200);
BOOTABI_HDR_AT(header_magic, 0x202);
BOOTABI_HDR_AT(protocol_revision, 0x206);
BOOTABI_HDR_AT(pm_switch_hook, 0x208);
BOOTABI_HDR_AT(version_text_offset, 0x20e);
BOOTABI_HDR_AT(loader_kind, 0x210);
BOOTABI_HDR_AT(load_flag_bits, 0x211);
BOOTABI_HDR_AT(setup_copy_size, 0x212);
BOOTABI_HDR_AT(entry32_address, 0x214);
BOOTABI_HDR_AT(initrd_base_low, 0x218);
BOOTABI_HDR_AT(initrd_size_low, 0x21c);
BOOTABI_HDR_AT(heap_limit_offset, 0x224);
BOOTABI_HDR_AT(loader_kind_ext, 0x227);
BOOTABI_HDR_AT(cmdline_address_low, 0x228);
BOOTABI_HDR_AT(initrd_top_limit, 0x22c);
BOOTABI_HDR_AT(load_alignment, 0x230);
BOOTABI_HDR_AT(can_relocate, 0x234);
BOOTABI_HDR_AT(alignment_floor_log2, 0x235);
BOOTABI_HDR_AT(capability_bits, 0x236);
BOOTABI_HDR_AT(cmdline_max_length, 0x238);
BOOTABI_HDR_AT(platform_subtype, 0x23c);
BOOTABI_HDR_AT(platform_subtype_data, 0x240);
BOOTABI_HDR_AT(payload_start, 0x248);
BOOTABI_HDR_AT(payload_size, 0x24c);
BOOTABI_HDR_AT(boot_data_list, 0x250);
BOOTABI_HDR_AT(preferred_load_address, 0x258);
BOOTABI_HDR_AT(extraction_footprint, 0x260);
BOOTABI_HDR_AT(handover_entry_offset, 0x264);
BOOTABI_HDR_AT(image_info_offset, 0x268);
#undef BOOTABI_HDR_AT

inline constexpr uint32_t header_magic_hdrs = 0x53726448;  // "HdrS"
// Major number in the high byte, minor in the low one: 0x020f is 2.15.
inline constexpr uint16_t protocol_revision_value = 0x020f;
// Stored little-endian, so the last two bytes of the first 512-byte sector are 55 and then aa.
inline constexpr uint16_t boot_sector_signature_value = 0xAA55;

enum : uint8_t {
  load_flag_loaded_high = 1u << 0,
  load_flag_address_randomised = 1u << 1,
  load_flag_can_use_heap = 1u << 7,
};
// The mask covers bits 0 to 6 and leaves out bit 7, so memory encryption has to be added to it
// separately; both together give 0xff.
enum : uint16_t {
  capability_bits_stored = 0x7f,
  capability_mem_encrypt = 1u << 7,
};

// --- boot_param_page (4096 bytes) -------------------------------------------
struct disk_record {  // BIOS enhanced-disk-drive parameter record, 82 bytes
  // Kept as raw bytes, which gives the record an alignment of one. Six of them take 492 bytes
  // (0x1ec) and end exactly at 0xeec.
  uint8_t bytes[82];
};
static_assert(sizeof(disk_record) == 82);

struct __attribute__((packed)) boot_param_page {
  display_info_block display_info;       // 0x000
  uint8_t loader_area_040[20];           // 0x040
  uint8_t unused_054[4];                 // 0x054
  uint8_t loader_area_058[8];            // 0x058
  uint32_t cpu_speed_bios_info[4];       // 0x060
  uint64_t acpi_root_address;            // 0x070
  uint8_t unused_078[8];                 // 0x078
  uint8_t loader_area_080[4][16];        // 0x080
  uint32_t initrd_base_high;             // 0x0c0
  uint32_t initrd_size_high;             // 0x0c4
  uint32_t cmdline_address_high;         // 0x0c8
  // Padding lengths are written as next offset minus own offset, here 0x70 bytes. When a field is
  // carved out of a gap, both numbers must be adjusted so that the later fields stay put.
  uint8_t unused_0cc[0x13c - 0xcc];      // 0x0cc
  // Only 32 bits wide with no high half, so the blob has to lie below 4 GiB.
  uint32_t confidential_blob_address;    // 0x13c
  uint8_t display_edid[128];             // 0x140
  firmware_info_block firmware_info;     // 0x1c0
  uint32_t extended_memory_kib;          // 0x1e0
  uint32_t entry_stack_word;             // 0x1e4
  uint8_t memory_range_count;            // 0x1e8
  uint8_t disk_record_count;             // 0x1e9
  uint8_t disk_signature_count;          // 0x1ea
  uint8_t keyboard_shift_state;          // 0x1eb
  uint8_t secure_boot_state;             // 0x1ec
  uint8_t unused_1ed[2];                 // 0x1ed
  // Lies just before header_copy and outside it. A loader that clears the page and copies just the
  // header leaves this zero, while one that copies extra bytes of the image can leave a nonzero
  // value here.
  uint8_t stale_page_marker;             // 0x1ef
  uint8_t unused_1f0;                    // 0x1f0
  // Sits at the same offset as in the image file, so a loader can copy the header from file offset
  // 0x1f1 to page offset 0x1f1.
  loader_header header_copy;             // 0x1f1
  uint8_t unused_26c[0x290 - 0x26c];     // 0x26c
  uint32_t disk_signatures[16];          // 0x290
  // 128 entries of 20 bytes take 0xa00 bytes, from 0x2d0 up to 0xcd0. Entries past
  // memory_range_count hold no ranges.
  memory_range_entry memory_ranges[128]; // 0x2d0
  uint8_t unused_cd0[0xd00 - 0xcd0];     // 0xcd0
  disk_record disk_records[6];           // 0xd00
  uint8_t unused_eec[0x1000 - 0xeec];    // 0xeec
};
static_assert(sizeof(boot_param_page) == 4096);
static_assert(offsetof(boot_param_page, loader_area_040) == 0x040);
static_assert(offsetof(boot_param_page, loader_area_058) == 0x058);
static_assert(offsetof(boot_param_page, cpu_speed_bios_info) == 0x060);
static_assert(offsetof(boot_param_page, acpi_root_address) == 0x070);
static_assert(offsetof(boot_param_page, loader_area_080) == 0x080);
static_assert(offsetof(boot_param_page, initrd_base_high) == 0x0c0);
static_assert(offsetof(boot_param_page, initrd_size_high) == 0x0c4);
static_assert(offsetof(boot_param_page, cmdline_address_high) == 0x0c8);
static_assert(offsetof(boot_param_page, confidential_blob_address) == 0x13c);
static_assert(offsetof(boot_param_page, display_edid) == 0x140);
static_assert(offsetof(boot_param_page, firmware_info) == 0x1c0);
static_assert(offsetof(boot_param_page, extended_memory_kib) == 0x1e0);
static_assert(offsetof(boot_param_page, entry_stack_word) == 0x1e4);
static_assert(offsetof(boot_param_page, memory_range_count) == 0x1e8);
static_assert(offsetof(boot_param_page, disk_record_count) == 0x1e9);
static_assert(offsetof(boot_param_page, disk_signature_count) == 0x1ea);
static_assert(offsetof(boot_param_page, keyboard_shift_state) == 0x1eb);
static_assert(offsetof(boot_param_page, secure_boot_state) == 0x1ec);
static_assert(offsetof(boot_param_page, stale_page_marker) == 0x1ef);
static_assert(offsetof(boot_param_page, header_copy) == 0x1f1);
static_assert(offsetof(boot_param_page, disk_signatures) == 0x290);
static_assert(offsetof(boot_param_page, memory_ranges) == 0x2d0);
static_assert(offsetof(boot_param_page, disk_records) == 0xd00);

// Zero means nobody has filled in secure_boot_state, so a cleared page reads as unset rather than
// as disabled.
enum : uint8_t {
  secure_boot_unset = 0,
  secure_boot_unknown = 1,
  secure_boot_disabled = 2,
  secure_boot_enabled = 3,
};

// --- boot_data_node ---------------------------------------------------------
struct __attribute__((packed)) boot_data_node {
  // Physical address of the following node; zero ends the list.
  uint64_t next_node;
  uint32_t node_type;
  // Counts the bytes after this 16-byte header, not the header itself. A node with data_length 32
  // takes 48 bytes in memory.
  uint32_t data_length;
  uint8_t data[];
};
static_assert(sizeof(boot_data_node) == 16);
static_assert(offsetof(boot_data_node, node_type) == 0x08);
static_assert(offsetof(boot_data_node, data_length) == 0x0c);

enum : uint32_t {
  node_memory_ranges = 1,
  node_pci_rom = 3,
  node_firmware_data = 4,
  node_apple_properties = 5,
  node_confidential_blob = 7,
  // Top bit of the type word, clear of the small type numbers. Such a node carries an
  // indirect_data_descriptor, which points to the real data elsewhere.
  node_indirect = 0x80000000u,
};

// Node data of a node_pci_rom; offsets are from the node start.
struct __attribute__((packed)) pci_rom_node {
  // The first 16 bytes repeat boot_data_node, so a list walker can read the link, type and length
  // before it knows the node holds a ROM.
  uint64_t next_node;      // 0x00, as in boot_data_node
  uint32_t node_type;      // 0x08
  uint32_t data_length;    // 0x0c
  uint16_t vendor;         // 0x10
  uint16_t devid;          // 0x12
  uint32_t reserved_14;    // 0x14
  // Length of rom_data alone. The node's data_length also counts the 0x30 bytes from vendor up to
  // rom_data, so a 0x8000-byte ROM gives 0x8030 there.
  uint64_t rom_length;     // 0x18
  uint64_t pci_segment;    // 0x20
  uint64_t pci_bus;        // 0x28
  uint64_t pci_device;     // 0x30
  uint64_t pci_function;   // 0x38
  uint8_t rom_data[];      // 0x40
};
static_assert(offsetof(pci_rom_node, vendor) == 0x10);
static_assert(offsetof(pci_rom_node, devid) == 0x12);
static_assert(offsetof(pci_rom_node, rom_length) == 0x18);
static_assert(offsetof(pci_rom_node, pci_function) == 0x38);
static_assert(offsetof(pci_rom_node, rom_data) == 0x40);

// Node data of a node_firmware_data: the configuration-table array address.
inline constexpr size_t firmware_data_config_tables_offset = 0x10;

// --- indirect_data_descriptor (24 bytes) ------------------------------------
struct __attribute__((packed)) indirect_data_descriptor {
  // The type of the data pointed to, since the enclosing node's own type word just says that it is
  // indirect.
  uint32_t data_type;
  uint32_t reserved;
  uint64_t data_length;
  uint64_t data_address;
};
static_assert(sizeof(indirect_data_descriptor) == 24);
static_assert(offsetof(indirect_data_descriptor, data_length) == 0x08);
static_assert(offsetof(indirect_data_descriptor, data_address) == 0x10);

}  // namespace bootabi
