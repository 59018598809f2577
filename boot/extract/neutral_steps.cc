// Steps of the main sequence whose components are not built yet, with the
// behaviour of a machine that needs none of them.
#include "boot/extract/steps.h"

extern "C" {

// Not a trust-domain guest: the native port operations stay.
void tdx_guest_probe() {}

// No unaccepted memory.
bool unaccepted_table_locate() { return false; }
void accept_pending_range(uint64_t, uint64_t) {}

}  // extern "C"
