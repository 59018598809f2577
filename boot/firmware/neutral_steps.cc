// Neutral bodies of the steps that later components provide: each behaves as
// on a machine that offers none of what it looks for. Delete a body here
// when its component lands.
#include "boot/firmware/later_steps.h"

using namespace uefi;

extern "C" {

// No unaccepted memory.
efi_status unaccepted_table_setup(uint32_t, memory_map_record*) { return EFI_SUCCESS; }
void unaccepted_range_record(uint64_t, uint64_t) {}

}  // extern "C"
