// Readers of the firmware tables a firmware boot recorded in the page:
// the firmware width, the system table and its configuration tables.
#pragma once

#include <stdint.h>

#include "boot/abi/boot_param_page.h"

enum : int {
  boot_firmware_el64 = 0,
  boot_firmware_el32 = 1,
  boot_firmware_none = 2,
};

extern "C" {
int boot_firmware_kind(const bootabi::boot_param_page* page);
uint64_t boot_firmware_systab_address(const bootabi::boot_param_page* page);
// 0, or -22 when the page names no usable system table.
int boot_firmware_config_tables(const bootabi::boot_param_page* page, uint64_t* array,
                                uint32_t* count);
// The table address of the first entry with the GUID, or 0.
uint64_t boot_firmware_config_table_find(const bootabi::boot_param_page* page, uint64_t array,
                                         uint32_t count, uint64_t guid_low, uint64_t guid_high);
}
