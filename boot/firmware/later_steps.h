// Steps of the main sequence that live in their own files: initial RAM
// disk and measurement, Secure Boot state, seed, measurement log, display,
// option ROMs and device properties, PCI bus masters, unaccepted memory,
// and the encrypted-guest checks (boot/guest).
#pragma once

#include <stdint.h>

#include "boot/abi/boot_param_page.h"
#include "boot/abi/uefi.h"

struct initrd_table_record {
  uint64_t base;
  uint64_t size;
};

extern "C" {
uefi::efi_status load_initial_ramdisk(uefi::efi_loaded_image_protocol* image,
                                      uint64_t soft_limit, uint64_t hard_limit,
                                      initrd_table_record** record);
uefi::efi_status tpm_measure_tagged_data(uint64_t address, uint64_t size, uint32_t row);
uint8_t detect_secure_boot_state();
uefi::efi_status gather_boot_seed();
void copy_tpm_event_log();
void display_setup_step(bootabi::boot_param_page* page);
void option_roms_step(bootabi::boot_param_page* page);
void device_properties_step(bootabi::boot_param_page* page);
void parse_efifb_video_option(const char* text);
uefi::efi_status unaccepted_table_setup(uint32_t descriptor_count, uefi::memory_map_record* map);
void unaccepted_range_record(uint64_t start, uint64_t end);
void quiesce_pci_bridges();
uint64_t sev_status_msr_read();
uint64_t snp_unsupported_features(uint64_t status);
}

inline constexpr uint32_t tagged_event_load_options = 1;
