// Memory acceptance on whichever confidential guest the image runs in, and
// the unaccepted-memory table both roads share.
#pragma once

#include <stdint.h>

#include "boot/abi/unaccepted_memory.h"

extern "C" {
// The table in use, or 0.
extern uint64_t unaccepted_memory_table_ptr;
extern uint8_t tdx_probe_done, tdx_guest_cached;

// Returns only once [start, end) is accepted; halts otherwise.
void accept_range_dispatch(uint64_t start, uint64_t end);
// The table's header can be used without reading or writing outside it:
// version 1, a power-of-two unit, an aligned base, a reach that neither
// wraps nor needs bit indexes beyond 31 bits.
bool unaccepted_table_well_formed(const bootabi::unaccepted_memory_table* table);
}
