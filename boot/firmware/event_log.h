// The firmware's measurement log, copied into a configuration table for the
// kernel proper before boot services are left.
#pragma once

#include <stdint.h>

extern "C" {
void copy_tpm_event_log();
// Bytes of the crypto-agile event at `event`, judged by the log header at
// `header`; 0 when its size cannot be determined.
uint64_t crypto_agile_event_size(const uint8_t* event, const uint8_t* header);
}
