// Neutral bodies of the steps that later components provide: each behaves as
// on a machine that offers none of what it looks for. Delete a body here
// when its component lands.
#include "boot/firmware/later_steps.h"

using namespace uefi;

extern "C" {

// No initial RAM disk is offered.
efi_status load_initial_ramdisk(efi_loaded_image_protocol*, uint64_t, uint64_t,
                                initrd_table_record** record) {
  if (record) *record = nullptr;
  return EFI_SUCCESS;
}
// No TPM to measure into.
efi_status tpm_measure_tagged_data(uint64_t, uint64_t, uint32_t) { return EFI_UNSUPPORTED; }
// Secure Boot state unknown.
uint8_t detect_secure_boot_state() { return bootabi::secure_boot_unknown; }
efi_status gather_boot_seed() { return EFI_NOT_FOUND; }
void copy_tpm_event_log() {}
// No display found: the block stays clear.
void display_setup_step(bootabi::boot_param_page* page) {
  for (auto& b : reinterpret_cast<uint8_t(&)[64]>(page->display_info)) b = 0;
}
void option_roms_step(bootabi::boot_param_page*) {}
void device_properties_step(bootabi::boot_param_page*) {}
void parse_efifb_video_option(const char*) {}
// No unaccepted memory.
efi_status unaccepted_table_setup(uint32_t, memory_map_record*) { return EFI_SUCCESS; }
void unaccepted_range_record(uint64_t, uint64_t) {}
void quiesce_pci_bridges() {}
// Not an encrypted guest: no MSR is read without the processor's word.
uint64_t sev_status_msr_read() { return 0; }
uint64_t snp_unsupported_features(uint64_t status) {
  return (status & 4) ? status & 0xfffffffffffdbc78ull : 0;
}

}  // extern "C"
