// Encrypted-guest steps as they behave on a machine without memory
// encryption: the checks find no SEV, so nothing is changed and no
// model-specific register is read.
#include "boot/arch/arch.h"
#include "boot/extract/image_layout.h"
#include "boot/guest/sev_calls.h"

namespace {
constexpr uint32_t cpuid_extended_max = 0x80000000u, cpuid_sev_leaf = 0x8000001fu;
constexpr uint32_t sev_supported = 1u << 1;

bool sev_cpuid_evidence() {
  if (arch::cpuid(cpuid_extended_max, 0).eax < cpuid_sev_leaf) return false;
  return (arch::cpuid(cpuid_sev_leaf, 0).eax & sev_supported) != 0;
}
}  // namespace

extern "C" {

// Written by the heads before the image moves.
BOOT_DATA_KEPT uint64_t encryption_mask = 0;
BOOT_DATA_KEPT uint64_t sev_status_copy = 0;

void sev_guest_bringup(bootabi::boot_param_page* page) {
  if (page) page->confidential_blob_address = 0;
  // Even with SEV evidence this build has nothing more to do.
  (void)sev_cpuid_evidence();
}

uint64_t sev_map_blob_and_check_cbit(uint64_t new_top_table) { return new_top_table; }
void snp_unsupported_features_check() {}
// The page exists whether or not a guest ever uses it.
alignas(4096) uint8_t early_ghcb_page[4096];
bool address_in_boot_ghcb_page(uint64_t address) {
  return (address & ~0xfffull) == reinterpret_cast<uint64_t>(early_ghcb_page);
}
void boot_ghcb_page_release() {}
void snp_page_make_shared_msr(uint64_t) {}
void snp_page_make_private_msr(uint64_t) {}

// #VC never arrives without SEV-ES; should one come, nothing can emulate it.
void vc_cpuid_only_handler(trap_register_frame*, uint64_t) { arch::halt_forever(); }
void vc_exception_dispatch(trap_register_frame*, uint64_t) { arch::halt_forever(); }

}  // extern "C"
