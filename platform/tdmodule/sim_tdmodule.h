// A simulated trust-domain module and the hypervisor behind it, written
// from the published module-call and guest-hypervisor interfaces: leaf and
// operand checks, an accepted-page set at 4 KiB granularity with refusals
// per level and address, port I/O hypercalls decoded into port handlers,
// and knobs that make hypercalls or the module call itself fail. While one
// exists it serves every TDCALL of the hosted build.
#pragma once

#include <stdint.h>

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "boot/arch/host/arch_host.h"

namespace simtd {

// Status values of the interfaces (any non-zero one is a failure).
inline constexpr uint64_t status_success = 0;
inline constexpr uint64_t status_operand_invalid = 0xc000010000000000ull;
inline constexpr uint64_t status_page_already_accepted = 0x00000b0a00000000ull;
inline constexpr uint64_t status_page_size_mismatch = 0xc0000b0b00000000ull;
inline constexpr uint64_t status_leaf_unknown = 0x8000000000000000ull;
inline constexpr uint64_t vmcall_invalid_operand = 0x8000000000000000ull;

// Values the module leaves in registers it may change, to show that
// callers keep nothing there.
inline constexpr uint64_t clobber_pattern = 0x5a5a000000000000ull;

struct call {
  arch::tdcall_registers in;   // registers at TDCALL
  arch::tdcall_registers out;  // registers after it
};

struct io_access {
  bool write;
  unsigned size;
  uint16_t port;
  uint32_t value;
};

// A processor whose CPUID leaf 0x21 names the module, for arch::host().cpuid.
arch::cpuid_result trust_domain_cpuid(uint32_t leaf, uint32_t subleaf);

class module {
 public:
  module();
  ~module();
  module(const module&) = delete;
  module& operator=(const module&) = delete;

  // Port handlers the hypervisor forwards I/O hypercalls to.
  uint8_t (*in8)(uint16_t port) = nullptr;
  void (*out8)(uint8_t value, uint16_t port) = nullptr;
  void (*out16)(uint16_t value, uint16_t port) = nullptr;

  // Knobs.
  void refuse(unsigned level, uint64_t address) { refusals_.insert({level, address}); }
  void refuse_level(unsigned level) { refused_levels_.insert(level); }
  void mark_accepted(uint64_t start, uint64_t end);
  uint64_t vmcall_status = 0;          // non-zero: every hypercall reports it
  // After fail_tdcall_after module calls, the next fail_tdcall_count fail
  // themselves (~0u: all of them).
  unsigned fail_tdcall_after = ~0u;
  unsigned fail_tdcall_count = ~0u;
  bool clobber = true;

  // What happened.
  std::vector<call> calls;
  std::vector<io_access> io;
  // Acceptances by 4 KiB page, with how often each page was accepted.
  std::map<uint64_t, unsigned> accepted_pages;
  // Successful acceptances as (address, level), in order.
  std::vector<std::pair<uint64_t, unsigned>> acceptances;
  // Every acceptance request, refused or not.
  std::vector<std::pair<uint64_t, unsigned>> accept_requests;
  bool accepted(uint64_t address) const { return accepted_pages.count(address >> 12) != 0; }

  void serve(arch::tdcall_registers* r);

 private:
  void serve_vmcall(arch::tdcall_registers* r);
  void serve_accept(arch::tdcall_registers* r);
  std::set<std::pair<unsigned, uint64_t>> refusals_;
  std::set<unsigned> refused_levels_;
};

}  // namespace simtd
