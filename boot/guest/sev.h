// Encrypted-guest support inside the image: its state, the GHCB protocol
// (MSR requests, page exits, termination), protected CPUID, page-state
// changes and the self-tests. sev_calls.h is the part the roads call.
#pragma once

#include <stdint.h>

#include "boot/abi/boot_param_page.h"
#include "boot/abi/ghcb.h"
#include "boot/guest/decoder.h"
#include "boot/guest/sev_calls.h"

// Model-specific registers and the SEV status bits.
inline constexpr uint32_t msr_ghcb = 0xc0010130u, msr_sev_status = 0xc0010131u;
inline constexpr uint32_t msr_ia32_xss = 0xda0u;
inline constexpr uint64_t sev_status_sev = 1u << 0, sev_status_es = 1u << 1,
                          sev_status_snp = 1u << 2;
inline constexpr uint64_t snp_features_refused = 0xfffffffffffdbc78ull;

// CPUID evidence of SEV support.
inline constexpr uint32_t cpuid_extended_max = 0x80000000u, cpuid_sev_leaf = 0x8000001fu;
inline constexpr uint32_t cpuid_sev_supported = 1u << 1;

// GHCB MSR protocol codes (bits 0-11).
enum : uint64_t {
  ghcb_msr_version_response = 0x001,
  ghcb_msr_version_request = 0x002,
  ghcb_msr_cpuid_request = 0x004,
  ghcb_msr_cpuid_response = 0x005,
  ghcb_msr_register_request = 0x012,
  ghcb_msr_register_response = 0x013,
  ghcb_msr_psc_request = 0x014,
  ghcb_msr_psc_response = 0x015,
  ghcb_msr_features_request = 0x080,
  ghcb_msr_features_response = 0x081,
  ghcb_msr_termination_request = 0x100,
};
inline constexpr uint64_t ghcb_msr_code_mask = 0xfff;
inline constexpr uint16_t ghcb_version_min = 1, ghcb_version_max = 2;

// Termination reasons: (set, code).
enum : uint32_t { reason_set_general = 0, reason_set_boot = 1 };
enum : uint32_t {
  reason_general_vc = 0,
  reason_general_protocol = 1,
  reason_general_snp = 2,
};
enum : uint32_t {
  reason_boot_register = 0,
  reason_boot_psc = 1,
  reason_boot_pvalidate = 2,
  reason_boot_rmpadjust = 3,
  reason_boot_cpuid_table = 4,
  reason_boot_cpuid_hv = 5,
};

// GHCB exit codes.
enum : uint64_t {
  exit_rdtsc = 0x6e,
  exit_cpuid = 0x72,
  exit_ioio = 0x7b,
  exit_rdtscp = 0x87,
  exit_psc = 0x80000010ull,
  exit_termination = 0x8000fffeull,
};

enum vc_result : int { vc_ok = 0, vc_hypervisor_error = 2, vc_exception = 4 };

struct trap_register_frame;

// One per #VC invocation; the exit call fills in the event to inject.
struct vc_emulation_context {
  trap_register_frame* frame;
  decoded_instruction instruction;  // the faulting one, decoded as 64-bit code
  uint64_t fault_vector;
  uint64_t fault_error_code;
};

struct cpuid_leaf_record {
  uint32_t function, subfunction;
  uint32_t eax, ebx, ecx, edx;
};

extern "C" {
extern uint16_t ghcb_protocol_version;
extern bootabi::ghcb_page* current_ghcb;
extern bootabi::snp_cpuid_table snp_cpuid_table_local;
extern uint32_t cpuid_std_max_leaf, cpuid_hyp_max_leaf, cpuid_ext_max_leaf;
extern uint64_t cbit_test_word;

// 32-bit pieces (asm).
uint32_t cbit_position_probe();
void idt32_vc_install();
void cbit_mapping_selftest32();

uint64_t sev_status_msr_read();
uint64_t snp_unsupported_features(uint64_t status);
uint64_t cbit_mapping_selftest(uint64_t new_top_table);
[[noreturn]] void ghcb_msr_request_termination(uint32_t reason_set, uint32_t reason_code);
vc_result ghcb_hypervisor_exit_call(bootabi::ghcb_page* ghcb, vc_emulation_context* context,
                                    uint64_t exit_code, uint64_t exit_info_1,
                                    uint64_t exit_info_2);
bool boot_ghcb_page_prepare();

// Page-state changes and validation.
bool snp_is_active();
void snp_validate_range_via_ghcb(uint64_t start, uint64_t end);
// Page by page through the MSR protocol: needs no GHCB page.
void snp_validate_range_via_msr(uint64_t start, uint64_t end);

// Protected CPUID.
int cpuid_table_lookup_and_fixup(bootabi::ghcb_page* ghcb, vc_emulation_context* context,
                                 cpuid_leaf_record* leaf);
void cpuid_via_hypervisor(bootabi::ghcb_page* ghcb, vc_emulation_context* context,
                          cpuid_leaf_record* leaf);
int cpuid_via_ghcb_msr(cpuid_leaf_record* leaf);
}

// Exit information 1 of a port access, from its decoded instruction and the
// saved RDX (the port of the DX forms).
uint64_t ioio_exit_info(const decoded_instruction* insn, uint64_t rdx);

// XCR0 when the OS has enabled XSAVE (CR4.OSXSAVE), else 1 (x87 only).
uint64_t enabled_xfeatures();

// One GHCB MSR request: write, exit, read back.
uint64_t ghcb_msr_exchange(uint64_t request);

// The valid bit of the GHCB field at that offset.
inline void ghcb_mark_valid(bootabi::ghcb_page* g, size_t offset) {
  unsigned bit = bootabi::ghcb_valid_bit(offset);
  g->valid_bitmap[bit / 64] |= 1ull << (bit % 64);
}
inline bool ghcb_is_valid(const bootabi::ghcb_page* g, size_t offset) {
  unsigned bit = bootabi::ghcb_valid_bit(offset);
  return (reinterpret_cast<const volatile uint64_t*>(g->valid_bitmap)[bit / 64] >> (bit % 64)) & 1;
}
#define GHCB_FIELD_SET(g, field, value)                      \
  do {                                                       \
    (g)->field = (value);                                    \
    ghcb_mark_valid((g), __builtin_offsetof(bootabi::ghcb_page, field)); \
  } while (0)
#define GHCB_FIELD_VALID(g, field) ghcb_is_valid((g), __builtin_offsetof(bootabi::ghcb_page, field))
