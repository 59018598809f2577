// The real-mode setup: its records, its uninitialised data and its routines.
// Everything here is built with -m16 for the image and natively for tests;
// pointers are offsets in the setup segment in the image.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "boot/abi/boot_param_page.h"
#include "boot/setup/rm_platform.h"
#include "boot/support/cpu_requirements.h"

// --- records ----------------------------------------------------------------
struct __attribute__((packed)) disk_parameter_record {
  uint8_t drive_number;
  uint8_t edd_version;
  uint16_t interface_support;
  uint16_t legacy_max_cylinder;
  uint8_t legacy_max_head;
  uint8_t legacy_sectors_per_track;
  uint8_t drive_parameters[74];
};
// The fields before drive_parameters take 1 + 1 + 2 + 2 + 1 + 1 = 8 bytes and the block takes 74,
// so a record is 82 bytes. A change of size here has to be matched in bootabi::disk_record.
static_assert(sizeof(disk_parameter_record) == sizeof(bootabi::disk_record));
static_assert(offsetof(disk_parameter_record, drive_parameters) == 8);

inline constexpr unsigned disk_records_max = 6;
inline constexpr unsigned drive_parameters_sector_size_offset = 24;

// One selectable mode. A depth of 0 marks a text mode, with width and height in characters;
// otherwise they are pixels. An entry with zero width or height is left out of the menu and
// matches only by its mode_id.
struct video_mode_entry {
  uint16_t mode_id;
  uint16_t width;
  uint16_t height;
  uint16_t depth;
};
// The scans stop adding entries once setup_heap_free() is 7 or less, which relies on this size.
static_assert(sizeof(video_mode_entry) == 8);

// A mode driver as the video code uses it: probe returns how many entries mode_list holds, and
// set_mode returns 0 on success. Numbers from range_first up to range_first + range_count - 1 go
// to set_mode even when no entry lists them.
struct video_driver_record {
  const char* driver_name;
  int (*set_mode)(video_mode_entry* mode);
  int (*probe)();
  // Matched against the argument of video_driver_scan: drivers with 0 are probed in the normal
  // video step, those with 1 after "scan" is typed in the menu.
  uint16_t unsafe;
  uint16_t range_first;
  uint16_t range_count;
  uint16_t mode_count;
  video_mode_entry* mode_list;
};
inline constexpr unsigned video_driver_count = 3;

struct saved_screen_record {
  uint16_t columns, rows, cursor_column, cursor_row;
  uint16_t text_offset;   // in the heap, 0 = none
  uint16_t text_segment;  // 0xB000 for BIOS mode 7, else 0xB800
};

struct rm_port_ops {
  uint8_t (*read_byte)(uint16_t port);
  void (*write_byte)(uint8_t value, uint16_t port);
  void (*write_word)(uint16_t value, uint16_t port);
};

// Special mode numbers of display_mode_request and the menu.
enum : uint16_t {
  // video_mode_activate turns this into 0x0F00 and the next one into 0x0F01 before it tests the
  // recalculation bit, so their own top bit has no effect.
  video_mode_normal = 0xFFFF,
  video_mode_extended = 0xFFFE,
  video_mode_ask = 0xFFFD,
  // Succeeds without touching the hardware; the menu returns it on a timeout, a space or an empty
  // entry.
  video_mode_keep = 0x0F04,
  video_mode_vga_80x25 = 0x0F00,
  video_mode_vga_8x8 = 0x0F01,
  // Removed from the number before the lookup: 0x8F01 selects 0x0F01 and then recomputes the
  // display end.
  video_mode_recalc_bit = 0x8000,
};
// With s = 28, c = 12, a = 10 and n = 23 the sum is 28 * 4096 + 12 * 256 + 10 * 16 + 23 = 117943.
// That is above 0xFFFF, so no 16-bit mode number equals it.
inline constexpr uint32_t video_menu_scan_value = 0x1CCB7;  // what "scan" reads as

// All of the setup's uninitialised data; cleared at entry.
struct setup_state {
  bootabi::boot_param_page page;
  cpu_feature_record cpu;
  uint8_t features_probed;
  uint32_t missing_feature_words[cpu_feature_word_count];
  // Offset of the next free heap byte. video_setup_run moves it back to the end of the image,
  // which drops earlier allocations.
  uint32_t setup_heap_next;
  uint32_t setup_heap_end;
  uint32_t serial_port_base;
  rm_port_ops ports;
  // video
  uint8_t adapter_class;
  // Set by vbe_mode_apply for a framebuffer mode; the text screen is then neither recorded again
  // nor restored.
  uint8_t graphics_mode_set;
  uint8_t screen_restore_wanted;
  // Indexed by the unsafe value, so each group of drivers is probed at most once.
  uint8_t driver_scan_done[2];
  uint16_t forced_columns;
  uint16_t forced_rows;
  saved_screen_record saved_screen;
  // The order decides the menu numbering and which driver wins when two would match: VGA, then
  // VESA, then BIOS.
  video_driver_record drivers[video_driver_count];
  // Filled by vbe_mode_scan and read later by vbe_mode_apply and vbe_edid_fetch, so the scan has
  // to come first.
  uint8_t vbe_info_buffer[256];
  uint8_t vbe_mode_info_buffer[256];
  uint8_t e820_buffer[20];
  disk_parameter_record disk_scratch;  // the drive being probed
  // The formatted print's buffer: the stack may be only 1 KiB deep.
  char format_buffer[1024];
};

#if defined(BOOT_HOSTED)
setup_state& rm_state();
#else
extern setup_state setup_state_record;
inline setup_state& rm_state() { return setup_state_record; }
#endif
inline bootabi::boot_param_page& rm_page() { return rm_state().page; }
inline bootabi::loader_header& rm_header() { return rm_state().page.header_copy; }

// --- BIOS calls -------------------------------------------------------------
void bios_regblock_reset(bios_call_registers* r);
// For eax = 0x4F15 this gives 0x4F and reg_al gives 0x15; the upper half of the register is
// ignored.
inline uint8_t reg_ah(uint32_t r) { return static_cast<uint8_t>(r >> 8); }
inline uint8_t reg_al(uint32_t r) { return static_cast<uint8_t>(r); }
inline uint16_t reg_x(uint32_t r) { return static_cast<uint16_t>(r); }

// --- ports ------------------------------------------------------------------
uint8_t rm_port_read_byte(uint16_t port);
void rm_port_write_byte(uint8_t value, uint16_t port);
void rm_port_write_word(uint16_t value, uint16_t port);
void rm_port_ops_install();
uint8_t port_in(uint16_t port);
void port_out(uint8_t value, uint16_t port);
void io_delay();

// --- strings, numbers, copies ------------------------------------------------
int rm_string_compare(const char* a, const char* b);
int rm_string_compare_n(const char* a, const char* b, size_t n);
size_t rm_string_length_bounded(const char* s, size_t max);
uint64_t parse_uint64(const char* s, char** end, unsigned base);
void block_copy(void* dst, const void* src, size_t n);
void fs_segment_read_copy(uint16_t fs, void* dst, uint16_t src_off, size_t n);
void fs_segment_write_copy(uint16_t fs, uint16_t dst_off, const void* src, size_t n);

// --- console and formatted print ------------------------------------------------
void console_put_char(char c);
void console_put_text(const char* s);
int console_format_print(const char* format, ...);
int rm_format_to_buffer(char* buffer, const char* format, ...);
int format_engine(char* buffer, const char* format, va_list args);
char* format_number(char* dst, uint32_t value, int base, int width, int precision, int flags);
void serial_uart_program(uint32_t port, int32_t baud);
void serial_console_configure();
[[noreturn]] void rm_halt();

// --- command line ------------------------------------------------------------
int cmdline_option_value(uint32_t cmdline, const char* option, char* buffer, int size);
int cmdline_option_present(uint32_t cmdline, const char* flag);
uint32_t setup_cmdline_address();
bool cmdline_flag_counts(const char* flag);

// --- processor check ---------------------------------------------------------
bool rm_eflags_bit_toggles(uint32_t mask);
void rm_cpuid_query(uint32_t leaf, uint32_t subleaf, uint32_t* a, uint32_t* b, uint32_t* c,
                    uint32_t* d);
void cpu_flags_collect();
uint32_t cpu_flags_missing_mask();
int cpu_level_and_features(int* level, int* required_level, uint32_t** missing);
int cpu_fitness_report();
int cpu_quirk_stub();

// --- main sequence and probes --------------------------------------------------
extern "C" [[noreturn]] void setup_sequence();
void setup_heap_prepare();
uint32_t setup_heap_free();
void* setup_heap_alloc(uint32_t size);
void memory_size_collect();
void kernel_memory_check();
void disk_params_collect();

// --- video -------------------------------------------------------------------
void video_setup_run();
int video_mode_activate(uint16_t mode);
void video_driver_scan(int unsafe);
bool video_mode_listed(uint16_t mode);
void video_record_state();
void video_record_cursor();
void vbe_edid_fetch();
void video_drivers_install();
uint16_t video_menu_select();
bool kbd_key_ready();
uint8_t kbd_read_key();
void kbd_discard_keys();
uint8_t rtc_seconds();
uint8_t kbd_wait_key_30s();
uint8_t vga_read_indexed(uint16_t port, uint8_t index);
void vga_write_indexed(uint16_t port, uint8_t index, uint8_t value);
uint16_t crtc_port_select();
int vga_mode_apply(video_mode_entry* mode);
int vga_detect();
int vbe_mode_apply(video_mode_entry* mode);
int vbe_mode_scan();
int bios_mode_apply(video_mode_entry* mode);
int bios_mode_scan();
int bios_mode_switch(uint8_t mode);

// --- protected-mode transition -----------------------------------------------------
[[noreturn]] void pm_transition();
int a20_gate_open();
int a20_probe(uint32_t passes);
int kbc_drain();
