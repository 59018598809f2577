// Where the running image lies: its start (_head), its extent, the
// page-table area and the spare page. In the image these are link symbols
// reached relative to the running code, so they name the running copy.
#pragma once

#include <stdint.h>

// Globals written before the image moves and read after it: initialised
// data is copied by the move, uninitialised data is cleared after it.
#define BOOT_DATA_KEPT __attribute__((section(".data.kept")))

inline constexpr uint64_t page_table_area_size = 0x20000;
inline constexpr uint64_t table_page_size = 0x1000;

#if defined(BOOT_HOSTED)
// Tests place the image where they like.
extern "C" uint64_t host_image_start;
extern "C" uint64_t host_image_extent;
extern "C" uint64_t host_page_table_area;
inline uint64_t running_image_start() { return host_image_start; }
inline uint64_t running_image_extent() { return host_image_extent; }
inline uint64_t page_table_area_start() { return host_page_table_area; }
#else
extern "C" uint8_t _head[];
extern "C" uint8_t image_extent[];
extern "C" uint8_t page_table_area[];
inline uint64_t running_image_start() { return reinterpret_cast<uint64_t>(_head); }
inline uint64_t running_image_extent() {
  return reinterpret_cast<uint64_t>(image_extent) - reinterpret_cast<uint64_t>(_head);
}
inline uint64_t page_table_area_start() { return reinterpret_cast<uint64_t>(page_table_area); }
#endif
