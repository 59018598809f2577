/*
 * Simulates the module that answers a trust domain's tdcalls, so guest code can run against it as
 * an ordinary program. Constructing a module hooks the host's tdcall pointer; each call then goes
 * through dispatch to serve, which picks the hypercall or page-accept handler by RAX. Handlers
 * answer by rewriting the caller's registers, while calls, port accesses and accepts are logged
 * for later inspection. Settings on the object can inject failures, refuse accepts or overwrite
 * registers.
 */
#include "platform/tdmodule/sim_tdmodule.h"

namespace simtd {

namespace {

module* current = nullptr;

// With no live module the registers come back unchanged.
void dispatch(arch::tdcall_registers* r) {
  if (current) current->serve(r);
}

constexpr uint64_t level_bytes[3] = {0x1000, 0x200000, 0x40000000};
constexpr uint64_t vmcall_mask = 0xffcc;  // RDX, RBX, RSI, RDI, R8-R15

// The registers the hypercall mask hands over, by register number.
uint64_t* masked_register(arch::tdcall_registers* r, unsigned n) {
  switch (n) {
    case 2: return &r->rdx;
    case 3: return &r->rbx;
    case 6: return &r->rsi;
    case 7: return &r->rdi;
    case 8: return &r->r8;
    case 9: return &r->r9;
    case 10: return &r->r10;
    case 11: return &r->r11;
    case 12: return &r->r12;
    case 13: return &r->r13;
    case 14: return &r->r14;
    case 15: return &r->r15;
  }
  return nullptr;
}

}  // namespace

arch::cpuid_result trust_domain_cpuid(uint32_t leaf, uint32_t subleaf) {
  arch::cpuid_result r{};
  // Only this leaf and subleaf are answered; any other pair returns zeros.
  if (leaf == 0x21 && subleaf == 0) {
    r.ebx = 0x65746e49;  // "Inte"
    r.edx = 0x5844546c;  // "lTDX"
    r.ecx = 0x20202020;
  }
  return r;
}

module::module() {
  current = this;
  arch::host().tdcall = dispatch;
}

module::~module() {
  // A newer module may have taken over the hook, in which case destroying this one must not
  // disconnect it.
  if (current == this) {
    current = nullptr;
    arch::host().tdcall = nullptr;
  }
}

void module::mark_accepted(uint64_t start, uint64_t end) {
  // Start rounds down and end rounds up, so partly covered pages count: 0x1800 to 0x2001 marks
  // pages 1 and 2.
  for (uint64_t p = start >> 12; p < (end + 0xfff) >> 12; ++p) ++accepted_pages[p];
}

void module::serve(arch::tdcall_registers* r) {
  // Copies the registers before serving, since the handlers overwrite them; out is filled in
  // afterwards.
  call c{*r, {}};
  // With after = 2 and count = 1, two calls pass, the third fails and later ones pass again. A
  // count of ~0u fails forever; an after of ~0u never starts failing.
  if (fail_tdcall_after == 0 && fail_tdcall_count > 0) {
    if (fail_tdcall_count != ~0u) --fail_tdcall_count;
    r->rax = status_operand_invalid;
  } else {
    if (fail_tdcall_after != ~0u && fail_tdcall_after > 0) --fail_tdcall_after;
    switch (r->rax) {
      case 0: serve_vmcall(r); break;
      case 6: serve_accept(r); break;
      default: r->rax = status_leaf_unknown; break;
    }
  }
  c.out = *r;
  calls.push_back(c);
}

void module::serve_vmcall(arch::tdcall_registers* r) {
  if (r->rcx != vmcall_mask) {
    r->rax = status_operand_invalid;
    return;
  }
  // RAX reports on the tdcall itself; the hypercall's own outcome goes to R10, so RAX is success
  // even for a bad port request.
  r->rax = status_success;
  uint64_t status = 0, value = 0;
  bool is_read = false;
  // R12 is the size, R13 the direction, R14 the port and R15 the value. A value must fit its size:
  // 0x1ff with size 1 leaves 1 after the shift and is rejected.
  if (r->r10 != 0 || r->r11 != 30 || (r->r12 != 1 && r->r12 != 2 && r->r12 != 4) ||
      r->r13 > 1 || r->r14 > 0xffff ||
      (r->r13 == 1 && r->r15 >> (8 * r->r12) != 0)) {
    status = vmcall_invalid_operand;
  } else if (vmcall_status != 0) {
    // A forced status touches no port and adds nothing to io.
    status = vmcall_status;
  } else {
    uint16_t port = static_cast<uint16_t>(r->r14);
    unsigned size = static_cast<unsigned>(r->r12);
    if (r->r13 == 0) {
      is_read = true;
      value = in8 ? in8(port) : 0xff;
      // The second byte comes from the next port and goes on top: 0x34 then 0x12 gives 0x1234.
      if (size > 1) value |= uint64_t{in8 ? in8(static_cast<uint16_t>(port + 1)) : 0xffu} << 8;
      io.push_back({false, size, port, static_cast<uint32_t>(value)});
    } else {
      io.push_back({true, size, port, static_cast<uint32_t>(r->r15)});
      if (size == 1 && out8) out8(static_cast<uint8_t>(r->r15), port);
      if (size == 2 && out16) out16(static_cast<uint16_t>(r->r15), port);
    }
  }
  // The hypervisor may write every register the mask handed it.
  if (clobber)
    for (unsigned n = 0; n < 16; ++n)
      if (uint64_t* reg = masked_register(r, n); reg && (vmcall_mask >> n & 1))
        *reg = clobber_pattern | n;
  // Written after the clobbering, which would otherwise destroy the results.
  r->r10 = status;
  if (is_read) r->r11 = value;
}

void module::serve_accept(arch::tdcall_registers* r) {
  // Saved first, because the clobbering below overwrites RCX.
  const uint64_t operand = r->rcx;
  uint64_t level = operand & 7;
  uint64_t address = operand & ~uint64_t{0xfff};
  if (clobber) {
    r->rcx = clobber_pattern | 1;
    r->rdx = clobber_pattern | 2;
    r->r8 = clobber_pattern | 8;
    r->r9 = clobber_pattern | 9;
    r->r10 = clobber_pattern | 10;
    r->r11 = clobber_pattern | 11;
  }
  // The level is tested first, as it indexes level_bytes. At level 1 the address must be 2 MiB
  // aligned: 0x200000 passes, 0x201000 does not.
  if (level > 2 || (address & (level_bytes[level] - 1)) || address >> 52 || (operand & 0xff8)) {
    r->rax = status_operand_invalid;
    return;
  }
  // Logs each well-formed request, even one refused below; acceptances holds only those that
  // succeed.
  accept_requests.push_back({address, static_cast<unsigned>(level)});
  if (refused_levels_.count(static_cast<unsigned>(level)) ||
      refusals_.count({static_cast<unsigned>(level), address})) {
    r->rax = status_page_size_mismatch;
    return;
  }
  uint64_t first = address >> 12, pages = level_bytes[level] >> 12;
  // All pages are checked before any is marked, so a failed accept changes nothing. Level 1 at
  // 0x200000 covers pages 0x200 to 0x3ff.
  for (uint64_t p = first; p < first + pages; ++p)
    if (accepted_pages.count(p)) {
      r->rax = status_page_already_accepted;
      return;
    }
  for (uint64_t p = first; p < first + pages; ++p) ++accepted_pages[p];
  acceptances.push_back({address, static_cast<unsigned>(level)});
  r->rax = status_success;
}

}  // namespace simtd
