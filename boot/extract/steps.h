// Steps of the main sequence that other components provide: randomisation
// (kaslr.cc), the ACPI root (acpi.cc), the exception table (exceptions.cc),
// the trust-domain probe (guest/tdx_guest.cc) and memory acceptance
// (guest/memory_accept.cc).
#pragma once

#include <stdint.h>

extern "C" {
// Randomised load address; may change *output and *virtual_base.
void load_address_randomize(const uint8_t* payload, uint64_t* output, uint64_t needed,
                            uint64_t* virtual_base);
uint64_t acpi_root_pointer_locate();
void vector_table_teardown();
extern uint32_t ignored_nmi_count;
// Trust-domain guest probe; may replace the port operations.
void tdx_guest_probe();
// Unaccepted memory: true when the firmware left a table of pending memory.
bool unaccepted_table_locate();
void accept_pending_range(uint64_t start, uint64_t end);
}
