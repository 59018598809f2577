// Steps of the main sequence whose components are not built yet, with the
// behaviour of a machine that needs none of them.
#include "boot/extract/steps.h"

extern "C" {

// No randomisation: output and virtual base stay as the head computed them.
void load_address_randomize(const uint8_t*, uint64_t*, uint64_t, uint64_t*) {}

// No ACPI root pointer known.
uint64_t acpi_root_pointer_locate() { return 0; }

uint32_t ignored_nmi_count;
void vector_table_teardown() {}

// Not a trust-domain guest: the native port operations stay.
void tdx_guest_probe() {}

// No unaccepted memory.
bool unaccepted_table_locate() { return false; }
void accept_pending_range(uint64_t, uint64_t) {}

}  // extern "C"
