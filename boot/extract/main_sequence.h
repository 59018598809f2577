#pragma once

#include <stdint.h>

#include "boot/abi/boot_param_page.h"

extern "C" {
// Runs on the moved image; returns the kernel proper's entry address.
uint64_t decompressor_main(bootabi::boot_param_page* page, uint64_t output);

extern uint8_t page_sanitise_scratch[4096];

struct keep_range {
  uint32_t offset;
  uint32_t length;
};
extern const keep_range keep_ranges_table[20];
void boot_page_sanitise(bootabi::boot_param_page* page);
}
