// What the boot-loader roads call of the encrypted-guest support: its state
// and the steps the head, the page tables and the exceptions take.
#pragma once

#include <stdint.h>

#include "boot/abi/boot_param_page.h"

struct trap_register_frame;

extern "C" {
extern uint64_t encryption_mask;  // the encryption bit of page-table entries, or 0
extern uint64_t sev_status_copy;  // the SEV status as last recorded
extern uint8_t early_ghcb_page[4096];

void sev_guest_bringup(bootabi::boot_param_page* page);
uint64_t sev_map_blob_and_check_cbit(uint64_t new_top_table);
void snp_unsupported_features_check();
bool address_in_boot_ghcb_page(uint64_t address);
void boot_ghcb_page_release();
void snp_page_make_shared_msr(uint64_t address);
void snp_page_make_private_msr(uint64_t address);
void vc_cpuid_only_handler(trap_register_frame* frame, uint64_t exit_code);
void vc_exception_dispatch(trap_register_frame* frame, uint64_t exit_code);
// Memory acceptance on an SNP guest.
bool snp_is_active();
void snp_validate_range_via_ghcb(uint64_t start, uint64_t end);
void snp_validate_range_via_msr(uint64_t start, uint64_t end);
}
