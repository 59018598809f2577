// A simulated hypervisor and secure processor for an encrypted guest, from
// the GHCB wire formats: the MSR protocol, GHCB page exits checked field by
// field, an RMP with PVALIDATE and RMPADJUST, port I/O into a UART model,
// a call log and knobs that misbehave on purpose. It reaches the image's
// code only through boot/arch/host's doubles.
#pragma once

#include <stdint.h>

#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "boot/abi/ghcb.h"
#include "boot/arch/arch.h"

namespace simhv {

using cpuid_key = std::pair<uint32_t, uint32_t>;

struct termination {
  uint32_t reason_set, reason_code;
  bool operator==(const termination&) const = default;
};

// One per 4 KiB guest frame.
struct rmp_entry {
  bool assigned = false;   // private to the guest
  bool validated = false;
};

struct psc_record {  // one page-state entry as the hypervisor met it
  uint64_t frame;
  unsigned operation;
  bool huge;
};

struct knobs {
  // MSR protocol: replace the answer to a request code.
  std::map<uint64_t, uint64_t> msr_reply;
  // GHCB exits: what SW_EXITINFO1/2 say back (0/0 is success).
  uint64_t exit_info_1 = 0, exit_info_2 = 0;
  // Valid bits (by bit number) left out of every answer.
  std::set<unsigned> drop_valid;
  // Answer on top of the valid bitmap as the guest left it instead of
  // clearing it first: stale bits stay set unless the guest clears them.
  bool keep_valid_bitmap = false;
  // Page-state exits: entries done per exit, and one way to misbehave
  // (psc_raise_end raises end_entry after every exit, as far as the shared
  // buffer holds entries).
  unsigned psc_entries_per_exit = 64;
  enum { psc_fine, psc_raise_end, psc_lower_cur, psc_stall, psc_error, psc_reserved } psc_fault = psc_fine;
  bool psc_refuse_msr = false;
  // A plain IN answers this raw RAX instead of the port's value.
  std::optional<uint64_t> in_rax;
  bool vmpl0 = true;  // RMPADJUST succeeds only at VMPL 0
  // 2 MiB blocks (by address) that the hypervisor backs with 4 KiB pages.
  std::set<uint64_t> small_backed;
  // 4 KiB pages whose PVALIDATE answers size mismatch all the same.
  std::set<uint64_t> small_mismatch;
  // PVALIDATE of this address fails with this result.
  std::map<uint64_t, uint32_t> pvalidate_result;
  // PVALIDATE of this address reports no change (carry set).
  std::set<uint64_t> pvalidate_carry;
};

class hypervisor {
 public:
  // Installs the hooks into boot/arch/host (one simulated machine at a time).
  void install();

  // --- processor ---
  uint64_t sev_status = 0;
  std::map<cpuid_key, arch::cpuid_result> processor_cpuid;  // the CPUID instruction
  std::map<cpuid_key, arch::cpuid_result> hypervisor_cpuid; // CPUID requests
  uint64_t tsc = 0x1122334455667788ull, tsc_aux = 0x5a;
  uint64_t ghcb_msr = 0;

  // --- protocol ---
  uint16_t version_min = 1, version_max = 2;
  bool snp_feature = true;
  std::optional<uint64_t> registered_frame;
  std::optional<termination> terminated;
  uint64_t termination_info = 0;  // SW_EXITINFO2 of a GHCB termination exit

  // --- RMP ---
  std::map<uint64_t, rmp_entry> rmp;  // by frame number
  // Frames whose bytes the test's memory holds at their own address: when
  // one turns private or shared its bytes scramble, as the guest then reads
  // them through the other key.
  std::set<uint64_t> memory_frames;
  std::vector<psc_record> psc_log;
  unsigned psc_exits = 0;

  // --- UART and other ports (IOIO) ---
  std::string uart_out;                  // bytes written to 0x3f8
  std::map<uint16_t, uint32_t> port_in;  // what a read of a port answers
  std::vector<std::pair<uint16_t, uint32_t>> port_writes;  // (port, value) per element
  std::deque<uint8_t> input_bytes;       // INS source for any port

  // Every request, exit and instruction, in order.
  std::vector<std::string> log;
  // Anything the guest did against the wire formats.
  std::vector<std::string> violations;

  knobs fault;

  // Count of log lines starting with the prefix.
  size_t count(const std::string& prefix) const;
  bool validated(uint64_t address) const;
  bool assigned(uint64_t address) const;

  // --- what the hooks do ---
  uint64_t rdmsr(uint32_t msr);
  void wrmsr(uint32_t msr, uint64_t value);
  arch::cpuid_result cpuid(uint32_t leaf, uint32_t subleaf);
  void vmgexit();
  uint32_t pvalidate(uint64_t address, uint32_t huge, uint32_t validate, bool* carry);
  uint32_t rmpadjust(uint64_t address, uint64_t rcx, uint64_t rdx);

 private:
  void msr_protocol(uint64_t request);
  void ghcb_exit(bootabi::ghcb_page* g);
  void exit_cpuid(bootabi::ghcb_page* g);
  void exit_ioio(bootabi::ghcb_page* g);
  void exit_psc(bootabi::ghcb_page* g);
  void page_state_set(uint64_t frame, bool assigned);
  bool need_valid(const bootabi::ghcb_page* g, size_t offset, const char* what);
  void answer(bootabi::ghcb_page* g, size_t offset, uint64_t value);
  void answer_begin(bootabi::ghcb_page* g);
  uint16_t version_negotiated = 0;
  uint32_t psc_end_left = ~0u;  // end_entry as the last page-state exit left it
  uint64_t scrambles = 0;
};

hypervisor& current();

}  // namespace simhv
