// Measurement of data into the TPM (or a confidential guest's measurement
// registers) as tagged events of PCR 9: the initial RAM disk and the load
// options.
#pragma once

#include <stdint.h>

#include "boot/abi/uefi.h"
#include "boot/firmware/later_steps.h"

struct tagged_event_row {
  uint32_t pcr;
  uint32_t event_id;
  uint32_t description_length;  // NUL included
  char description[52];
};
static_assert(sizeof(tagged_event_row) == 64);

inline constexpr uint32_t tagged_event_initrd = 0;
inline constexpr uint32_t tagged_event_rows = 2;

extern "C" {
extern const tagged_event_row tagged_event_table[tagged_event_rows];
}
