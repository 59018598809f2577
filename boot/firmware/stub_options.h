// Options the stub itself obeys, and the command line built from the UTF-16
// load options of the PE road.
#pragma once

#include <stdint.h>

#include "boot/abi/uefi.h"

extern "C" {
extern uint8_t opt_nokaslr;
extern uint8_t opt_noinitrd;
extern uint8_t opt_no5lvl;
extern uint8_t opt_nochunk;
extern uint8_t opt_disable_early_pci_dma;
extern int32_t mem_encrypt_request;  // 1 on, -1 off, 0 not given
extern uint8_t load_option_warned[2];

uefi::efi_status parse_stub_options(const char* cmdline);
char* load_options_to_cmdline(uefi::efi_loaded_image_protocol* image, uint32_t* size);
void unwrap_load_option_payload(const void** options, uint32_t* size);
// The UTF-8 length of the load options under the 2047-byte rule.
uint32_t load_options_cmdline_length(const uint16_t* units, uint32_t count);
}

inline constexpr uint32_t stub_cmdline_max = 2047;
