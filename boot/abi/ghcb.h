// The records an encrypted guest shares with its hypervisor and secure
// processor: the GHCB page, the page-state-change request, the SNP CPUID
// page and the confidential-computing blob. Plain layouts, no code.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace bootabi {

// --- GHCB page (4096 bytes, shared with the hypervisor) ---------------------
inline constexpr uint32_t ghcb_shared_buffer_size = 2032;

struct alignas(4096) ghcb_page {
  uint8_t unused_000[0x1f8];
  uint64_t rax;                                  // 0x1f8
  uint8_t unused_200[0x308 - 0x200];
  uint64_t rcx;                                  // 0x308
  uint64_t rdx;                                  // 0x310
  uint64_t rbx;                                  // 0x318
  uint8_t unused_320[0x390 - 0x320];
  uint64_t sw_exit_code;                         // 0x390
  uint64_t sw_exit_info_1;                       // 0x398
  uint64_t sw_exit_info_2;                       // 0x3a0
  uint64_t sw_scratch;                           // 0x3a8
  uint8_t unused_3b0[0x3e8 - 0x3b0];
  uint64_t xcr0;                                 // 0x3e8
  uint64_t valid_bitmap[2];                      // 0x3f0
  uint8_t unused_400[0x800 - 0x400];
  uint8_t shared_buffer[ghcb_shared_buffer_size];  // 0x800
  uint8_t unused_ff0[0xffa - 0xff0];
  uint16_t protocol_version;                     // 0xffa
  uint32_t ghcb_usage;                           // 0xffc
};
static_assert(sizeof(ghcb_page) == 4096);
static_assert(offsetof(ghcb_page, rax) == 0x1f8);
static_assert(offsetof(ghcb_page, rbx) == 0x318);
static_assert(offsetof(ghcb_page, sw_exit_code) == 0x390);
static_assert(offsetof(ghcb_page, sw_scratch) == 0x3a8);
static_assert(offsetof(ghcb_page, xcr0) == 0x3e8);
static_assert(offsetof(ghcb_page, valid_bitmap) == 0x3f0);
static_assert(offsetof(ghcb_page, shared_buffer) == 0x800);
static_assert(offsetof(ghcb_page, protocol_version) == 0xffa);
static_assert(offsetof(ghcb_page, ghcb_usage) == 0xffc);

// Bit n of the valid bitmap marks the u64 at offset 8 x n.
inline constexpr unsigned ghcb_valid_bit(size_t field_offset) {
  return static_cast<unsigned>(field_offset / 8);
}

// --- page-state-change request (in the shared buffer) ------------------------
inline constexpr unsigned psc_entries_max = 64;
struct alignas(8) psc_request {
  uint16_t cur_entry;
  uint16_t end_entry;
  uint32_t reserved;
  uint64_t entry[psc_entries_max];
};
static_assert(sizeof(psc_request) == 520);
inline constexpr uint64_t psc_entry_frame_mask = 0x000ffffffffff000ull;  // bits 12-51
inline constexpr unsigned psc_entry_operation_shift = 52;
inline constexpr uint64_t psc_entry_huge = 1ull << 56;
enum : uint64_t { psc_op_private = 1, psc_op_shared = 2 };

// --- SNP CPUID page ----------------------------------------------------------
inline constexpr unsigned snp_cpuid_entries_max = 64;
struct __attribute__((packed)) snp_cpuid_entry {
  uint32_t function;
  uint32_t subfunction;
  uint64_t xcr0_in;
  uint64_t xss_in;
  uint32_t eax, ebx, ecx, edx;
  uint64_t reserved;
};
static_assert(sizeof(snp_cpuid_entry) == 48);
struct __attribute__((packed)) snp_cpuid_table {
  uint32_t count;
  uint32_t reserved_04;
  uint64_t reserved_08;
  snp_cpuid_entry entry[snp_cpuid_entries_max];
};
static_assert(sizeof(snp_cpuid_table) == 0xc10);

// --- confidential-computing blob (40 bytes) -----------------------------------
inline constexpr uint32_t confidential_blob_magic = 0x45444d41;  // "AMDE"
struct __attribute__((packed)) confidential_blob {
  uint32_t magic;                // 0x00
  uint8_t unused_04[20];         // 0x04
  uint64_t cpuid_page_address;   // 0x18
  uint32_t cpuid_page_length;    // 0x20
  uint32_t unused_24;            // 0x24
};
static_assert(sizeof(confidential_blob) == 0x28);
static_assert(offsetof(confidential_blob, cpuid_page_address) == 0x18);

}  // namespace bootabi
