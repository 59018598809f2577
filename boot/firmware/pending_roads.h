// What the stub takes from the boot-loader roads: the boot random number
// and the paging-depth trampoline.
#pragma once

#include <stdint.h>

extern "C" {
uint64_t boot_random_u64();
// The trampoline's code, directly followed by its u16 fix-up offset.
extern const uint8_t levels_switch_trampoline[];
}
