// The GHCB protocol: MSR requests, the termination request, the page exit
// and the boot GHCB page's life cycle (prepare, register, release).
#include "boot/arch/arch.h"
#include "boot/extract/console.h"
#include "boot/extract/cpu_features.h"
#include "boot/extract/ident_map.h"
#include "boot/extract/image_layout.h"
#include "boot/guest/sev.h"
#include "boot/support/memory.h"

using namespace bootabi;

namespace {
// Reaches the hypervisor in two ways: small requests fit in the GHCB MSR itself, while larger
// exits pass their fields in a shared page whose address the MSR carries. Preparing the page makes
// current_ghcb usable, and releasing it turns the page private again and unmaps it.
constexpr uint64_t event_error_code_valid = 1ull << 11;
constexpr uint64_t event_type_exception = 3;
constexpr uint64_t vector_gp = 13, vector_ud = 6;
constexpr uint64_t frame_bits = ~0xfffull;
}  // namespace

uint64_t ghcb_msr_exchange(uint64_t request) {
  arch::msr_write(msr_ghcb, request);
  arch::vmgexit();
  return arch::msr_read(msr_ghcb);
}

extern "C" {

// The page exists whether or not a guest ever uses it.
alignas(4096) uint8_t early_ghcb_page[4096];
ghcb_page* current_ghcb = nullptr;

void ghcb_msr_request_termination(uint32_t reason_set, uint32_t reason_code) {
  // Set 1 with code 2 gives 0x21100. The halt below keeps this from returning should the guest be
  // resumed.
  arch::msr_write(msr_ghcb, ghcb_msr_termination_request | (uint64_t{reason_set & 0xf} << 12) |
                                (uint64_t{reason_code & 0xff} << 16));
  arch::vmgexit();
  arch::halt_forever();
}

// Marks just its own three exit fields valid, so the caller fills and marks the others an exit
// needs beforehand. The bitmap is not cleared here.
vc_result ghcb_hypervisor_exit_call(ghcb_page* ghcb, vc_emulation_context* context,
                                    uint64_t exit_code, uint64_t exit_info_1,
                                    uint64_t exit_info_2) {
  ghcb->ghcb_usage = 0;
  ghcb->protocol_version = ghcb_protocol_version;
  GHCB_FIELD_SET(ghcb, sw_exit_code, exit_code);
  GHCB_FIELD_SET(ghcb, sw_exit_info_1, exit_info_1);
  GHCB_FIELD_SET(ghcb, sw_exit_info_2, exit_info_2);
  arch::msr_write(msr_ghcb, reinterpret_cast<uint64_t>(ghcb));
  arch::vmgexit();

  // The hypervisor may still write the page: each field is read once.
  uint32_t result = static_cast<uint32_t>(*static_cast<volatile uint64_t*>(&ghcb->sw_exit_info_1));
  if (result == 0) return vc_ok;
  if (result != 1) return vc_hypervisor_error;
  uint64_t event = *static_cast<volatile uint64_t*>(&ghcb->sw_exit_info_2);
  uint64_t vector = event & 0xff, type = (event >> 8) & 7;
  // An event of 0x80000b0d carries vector 13, type 3 and the error code flag, so its upper half
  // becomes the fault's error code. Vectors other than #GP and #UD count as a hypervisor error.
  if (event > 0x7fffffff && type == event_type_exception &&
      (vector == vector_gp || vector == vector_ud)) {
    context->fault_vector = vector;
    if (event & event_error_code_valid) context->fault_error_code = event >> 32;
    return vc_exception;
  }
  return vc_hypervisor_error;
}

bool boot_ghcb_page_prepare() {
  uint64_t page = reinterpret_cast<uint64_t>(early_ghcb_page);
  if (page_make_unencrypted(page) != 0) return false;
  // Zeroed only after the switch, because memory written under the encrypted mapping would not
  // read back the same through the unencrypted one. This also leaves no field marked valid.
  bytes_fill(early_ghcb_page, 0, sizeof early_ghcb_page);
  // The first #VC decode follows; the directories hold this copy's addresses.
  decoder_directories_fill();
  current_ghcb = reinterpret_cast<ghcb_page*>(early_ghcb_page);
  if (sev_status_copy & sev_status_snp) {
    // Page alignment leaves the low 12 bits free for the request code, and the response must echo
    // the same frame.
    uint64_t r = ghcb_msr_exchange(ghcb_msr_register_request | (page & frame_bits));
    if ((r & ghcb_msr_code_mask) != ghcb_msr_register_response || (r & frame_bits) != (page & frame_bits))
      ghcb_msr_request_termination(reason_set_boot, reason_boot_register);
  }
  return true;
}

void boot_ghcb_page_release() {
  if (!current_ghcb) return;
  if (!cpu_feature_present(cpu_feature_rdrand))
    fatal_halt("RDRAND instruction not supported - no trusted source of randomness available\n");
  uint64_t page = reinterpret_cast<uint64_t>(early_ghcb_page);
  // Encryption is restored while the page is still mapped; the mapping goes last.
  if (page_make_encrypted(page) != 0) fatal_halt("Can't map GHCB page encrypted");
  if (page_make_not_present(page) != 0) fatal_halt("Can't unmap GHCB page");
}

bool address_in_boot_ghcb_page(uint64_t address) {
  // Compares addresses alone, so it still answers after the page is unmapped.
  return (address & frame_bits) == reinterpret_cast<uint64_t>(early_ghcb_page);
}

}  // extern "C"
