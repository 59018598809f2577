/*
 * Answers a guest's MSR accesses, exits and page-validation instructions from tables and knobs
 * held in one object, and records what the guest asked for. install() routes the processor hooks
 * to that object. A write to the GHCB MSR is only stored; the next vmgexit() reads it and takes
 * either the MSR protocol or a GHCB page. Both paths change page ownership through
 * page_state_set(), and pvalidate() works on the same rmp map. Protocol breaches go to violations
 * while the exit often carries on, so that list has to be checked separately.
 */
#include "platform/hypervisor/sim_hypervisor.h"

#include <cstdio>
#include <cstring>

using bootabi::ghcb_page;

namespace simhv {
namespace {
// Null until install() runs, and current() dereferences it unchecked, so install() comes before
// any hook or call to current().
hypervisor* active = nullptr;

constexpr uint32_t msr_ghcb = 0xc0010130u, msr_sev_status = 0xc0010131u;
constexpr uint64_t frame_bits = ~0xfffull;
constexpr uint64_t two_mib = 0x200000;
// The page-state structure's entries as far as the shared buffer holds them.
constexpr unsigned psc_entries_in_buffer = (bootabi::ghcb_shared_buffer_size - 8) / 8;

std::string hex(uint64_t v) {
  char b[32];
  std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(v));
  return b;
}

#define OFF(field) __builtin_offsetof(ghcb_page, field)

bool valid(const ghcb_page* g, size_t offset) {
  unsigned bit = bootabi::ghcb_valid_bit(offset);
  return (g->valid_bitmap[bit / 64] >> (bit % 64)) & 1;
}
}  // namespace

hypervisor& current() { return *active; }

// The hooks capture nothing and look up the active object at each call, so installing a second
// hypervisor redirects all of them at once. The installed object has to outlive their use.
void hypervisor::install() {
  active = this;
  auto& m = arch::host();
  m.rdmsr = [](uint32_t msr) { return current().rdmsr(msr); };
  m.wrmsr = [](uint32_t msr, uint64_t v) { current().wrmsr(msr, v); };
  m.cpuid = [](uint32_t l, uint32_t s) { return current().cpuid(l, s); };
  m.vmgexit = [] { current().vmgexit(); };
  m.pvalidate = [](uint64_t a, uint32_t h, uint32_t v, bool* c) { return current().pvalidate(a, h, v, c); };
  m.rmpadjust = [](uint64_t a, uint64_t c, uint64_t d) { return current().rmpadjust(a, c, d); };
}

// Matches bare text, with numbers logged in hex without padding: the prefix "msr 1" counts "msr
// 12", "msr 14" and "msr 100" alike.
size_t hypervisor::count(const std::string& prefix) const {
  size_t n = 0;
  for (const auto& l : log) n += l.compare(0, prefix.size(), prefix) == 0;
  return n;
}
bool hypervisor::validated(uint64_t address) const {
  auto it = rmp.find(address >> 12);
  return it != rmp.end() && it->second.validated;
}
bool hypervisor::assigned(uint64_t address) const {
  auto it = rmp.find(address >> 12);
  return it != rmp.end() && it->second.assigned;
}

uint64_t hypervisor::rdmsr(uint32_t msr) {
  log.push_back("rdmsr " + hex(msr));
  if (msr == msr_sev_status) return sev_status;
  if (msr == msr_ghcb) return ghcb_msr;
  return 0;
}

void hypervisor::wrmsr(uint32_t msr, uint64_t value) {
  log.push_back("wrmsr " + hex(msr) + " " + hex(value));
  if (msr == msr_ghcb) ghcb_msr = value;
}

arch::cpuid_result hypervisor::cpuid(uint32_t leaf, uint32_t subleaf) {
  log.push_back("cpuid " + hex(leaf) + " " + hex(subleaf));
  auto it = processor_cpuid.find({leaf, subleaf});
  // A leaf given only for ECX 0 answers whatever ECX holds.
  if (it == processor_cpuid.end()) it = processor_cpuid.find({leaf, 0});
  return it == processor_cpuid.end() ? arch::cpuid_result{0, 0, 0, 0} : it->second;
}

// The low 12 bits of the MSR choose the path. A page address has them clear, so 0x5000 is a GHCB
// at frame 5, while 0x5012 is request 0x012 with frame 5 as its data.
void hypervisor::vmgexit() {
  if (terminated) {
    violations.push_back("exit after termination");
    return;
  }
  if ((ghcb_msr & 0xfff) != 0) return msr_protocol(ghcb_msr);
  // A page address: a GHCB exit.
  if (sev_status & 4) {
    if (!registered_frame || *registered_frame != (ghcb_msr >> 12))
      violations.push_back("exit through an unregistered GHCB");
  }
  ghcb_exit(reinterpret_cast<ghcb_page*>(static_cast<uintptr_t>(ghcb_msr)));
}

// Replies replace the request in ghcb_msr, where the guest reads them back. Termination and
// unknown codes return early and leave the request there unanswered.
void hypervisor::msr_protocol(uint64_t request) {
  uint64_t code = request & 0xfff;
  uint64_t reply = 0;
  log.push_back("msr " + hex(code));
  switch (code) {
    case 0x002:
      // With the default range 1 to 2 the reply is 0x0002000100000001. The version later expected
      // in each GHCB is the highest offered, capped at 2.
      reply = 0x001 | (uint64_t{version_max} << 48) | (uint64_t{version_min} << 32);
      version_negotiated = version_max < 2 ? version_max : 2;
      break;
    case 0x004: {
      // One register is returned per request: 0x8000001f40000004 asks for leaf 0x8000001f and
      // index 1, so EBX comes back in bits 32 to 63. The request carries no subleaf, so only
      // entries for subleaf 0 are found.
      unsigned index = (request >> 30) & 3;
      uint32_t function = static_cast<uint32_t>(request >> 32);
      if (request & 0x3ffff000) violations.push_back("CPUID request with bits 12-29 set");
      auto it = hypervisor_cpuid.find({function, 0});
      arch::cpuid_result r = it == hypervisor_cpuid.end() ? arch::cpuid_result{0, 0, 0, 0} : it->second;
      uint32_t regs[4] = {r.eax, r.ebx, r.ecx, r.edx};
      reply = 0x005 | (uint64_t{regs[index]} << 32);
      break;
    }
    case 0x012:
      registered_frame = request >> 12;
      reply = 0x013 | (request & frame_bits);
      break;
    case 0x014: {
      // For example, 0x0010000012345014 gives frame 0x12345 and operation 1, which makes the page
      // private; operation 2 makes it shared.
      uint64_t frame = (request >> 12) & 0xffffffffffull;
      unsigned op = (request >> 52) & 0xf;
      psc_log.push_back({frame, op, false});
      if (op == 1 || op == 2) {
        page_state_set(frame, op == 1);
      } else {
        violations.push_back("page-state request with operation " + std::to_string(op));
      }
      reply = 0x015 | (fault.psc_refuse_msr ? (uint64_t{1} << 32) : 0);
      break;
    }
    case 0x080:
      reply = 0x081 | (snp_feature ? uint64_t{1} << 12 : 0);
      break;
    case 0x100:
      terminated = termination{static_cast<uint32_t>((request >> 12) & 0xf),
                               static_cast<uint32_t>((request >> 16) & 0xff)};
      if (request >> 24) violations.push_back("termination request with bits above 23");
      return;
    default:
      violations.push_back("unknown MSR request " + hex(code));
      return;
  }
  // The override is applied after the request took effect, so a replaced reply does not undo a
  // registration or a page-state change.
  auto k = fault.msr_reply.find(code);
  ghcb_msr = k == fault.msr_reply.end() ? reply : k->second;
}

bool hypervisor::need_valid(const ghcb_page* g, size_t offset, const char* what) {
  if (valid(g, offset)) return true;
  violations.push_back(std::string("field not marked valid: ") + what);
  return false;
}

// The value is stored even when drop_valid suppresses its valid bit, which shows whether the guest
// checks the bitmap before using a field.
void hypervisor::answer(ghcb_page* g, size_t offset, uint64_t value) {
  std::memcpy(reinterpret_cast<uint8_t*>(g) + offset, &value, 8);
  unsigned bit = bootabi::ghcb_valid_bit(offset);
  if (!fault.drop_valid.count(bit)) g->valid_bitmap[bit / 64] |= 1ull << (bit % 64);
}

// Runs after the need_valid() checks and before the first answer(): it clears the bits those
// checks read, and it would wipe bits that answers had set.
void hypervisor::answer_begin(ghcb_page* g) {
  if (!fault.keep_valid_bitmap) g->valid_bitmap[0] = g->valid_bitmap[1] = 0;
}

void hypervisor::ghcb_exit(ghcb_page* g) {
  if (g->ghcb_usage != 0) violations.push_back("GHCB usage " + hex(g->ghcb_usage));
  if (g->protocol_version < version_min || g->protocol_version > version_max ||
      (version_negotiated && g->protocol_version != version_negotiated))
    violations.push_back("GHCB version " + hex(g->protocol_version));
  need_valid(g, OFF(sw_exit_code), "SW_EXITCODE");
  need_valid(g, OFF(sw_exit_info_1), "SW_EXITINFO1");
  need_valid(g, OFF(sw_exit_info_2), "SW_EXITINFO2");
  uint64_t code = g->sw_exit_code;
  log.push_back("exit " + hex(code) + " " + hex(g->sw_exit_info_1) + " " + hex(g->sw_exit_info_2));

  switch (code) {
    case 0x8000fffe:
      terminated = termination{static_cast<uint32_t>(g->sw_exit_info_1 & 0xf),
                               static_cast<uint32_t>((g->sw_exit_info_1 >> 4) & 0xff)};
      termination_info = g->sw_exit_info_2;
      return;
    case 0x72:
      exit_cpuid(g);
      break;
    case 0x6e:
    case 0x87:
      answer_begin(g);
      answer(g, OFF(rax), tsc & 0xffffffff);
      answer(g, OFF(rdx), tsc >> 32);
      if (code == 0x87) answer(g, OFF(rcx), tsc_aux);
      break;
    case 0x7b:
      exit_ioio(g);
      break;
    case 0x80000010:
      exit_psc(g);
      break;
    default:
      violations.push_back("unknown exit " + hex(code));
  }
  g->sw_exit_info_1 = fault.exit_info_1;
  g->sw_exit_info_2 = code == 0x80000010 && fault.psc_fault == knobs::psc_error ? 1 : fault.exit_info_2;
}

void hypervisor::exit_cpuid(ghcb_page* g) {
  need_valid(g, OFF(rax), "RAX");
  need_valid(g, OFF(rcx), "RCX");
  need_valid(g, OFF(xcr0), "XCR0");
  auto key = cpuid_key{static_cast<uint32_t>(g->rax), static_cast<uint32_t>(g->rcx)};
  auto it = hypervisor_cpuid.find(key);
  arch::cpuid_result r = it == hypervisor_cpuid.end() ? arch::cpuid_result{0, 0, 0, 0} : it->second;
  answer_begin(g);
  answer(g, OFF(rax), r.eax);
  answer(g, OFF(rbx), r.ebx);
  answer(g, OFF(rcx), r.ecx);
  answer(g, OFF(rdx), r.edx);
}

// Port I/O, decoded from exit information 1 on its own.
void hypervisor::exit_ioio(ghcb_page* g) {
  // For example, 0x03f80210 is a one-byte OUT to port 0x3f8: bit 0 clear for OUT, bit 2 clear for
  // no string, bit 4 for the operand size, bit 9 for the address size and the port in bits 16 to
  // 31.
  uint64_t info = g->sw_exit_info_1;
  bool in = info & 1, string = info & 4;
  uint16_t port = static_cast<uint16_t>(info >> 16);
  unsigned size = (info & 0x10) ? 1 : (info & 0x20) ? 2 : (info & 0x40) ? 4 : 0;
  unsigned sizes = ((info >> 4) & 1) + ((info >> 5) & 1) + ((info >> 6) & 1);
  unsigned addrs = ((info >> 7) & 1) + ((info >> 8) & 1) + ((info >> 9) & 1);
  if (sizes != 1 || addrs != 1) {
    violations.push_back("IOIO operand or address size " + hex(info));
    size = size ? size : 1;
  }
  unsigned segment = (info >> 10) & 7;
  if (segment != (string && !in ? 3u : 0u)) violations.push_back("IOIO segment " + hex(info));
  auto read_port = [&](uint16_t p) -> uint32_t {
    // Answered ahead of the queue so that polling this port does not use up input bytes.
    if (p == 0x3fd) return 0x60;  // transmitter empty
    if (!input_bytes.empty()) {
      uint32_t v = input_bytes.front();
      input_bytes.pop_front();
      return v;
    }
    auto it = port_in.find(p);
    return it == port_in.end() ? 0xffffffffu : it->second;
  };
  auto write_port = [&](uint16_t p, uint32_t v) {
    port_writes.push_back({p, v});
    if (p == 0x3f8) uart_out.push_back(static_cast<char>(v));
  };
  uint32_t mask = size == 4 ? 0xffffffffu : (1u << (8 * size)) - 1;
  if (!string) {
    need_valid(g, OFF(rax), "RAX");
    uint64_t rax = g->rax;
    answer_begin(g);
    if (in) {
      // The forced value goes out unmasked and the port is not read, so no queued input byte is
      // consumed.
      answer(g, OFF(rax), fault.in_rax ? *fault.in_rax : read_port(port) & mask);
    } else {
      if (rax & ~uint64_t{mask}) violations.push_back("OUT value wider than its size " + hex(rax));
      write_port(port, static_cast<uint32_t>(rax) & mask);
    }
    return;
  }
  need_valid(g, OFF(sw_scratch), "SW_SCRATCH");
  uint64_t count = g->sw_exit_info_2;
  uint64_t buffer = reinterpret_cast<uint64_t>(g->shared_buffer);
  if (g->sw_scratch != buffer) violations.push_back("IOIO scratch outside the shared buffer");
  if (count * size > bootabi::ghcb_shared_buffer_size) {
    violations.push_back("IOIO count beyond the shared buffer " + hex(count));
    return;
  }
  log.push_back("ioio string " + std::string(in ? "in " : "out ") + hex(port) + " " +
                std::to_string(size) + " x " + std::to_string(count));
  for (uint64_t i = 0; i < count; ++i) {
    uint32_t v = 0;
    if (in) {
      v = read_port(port) & mask;
      std::memcpy(g->shared_buffer + i * size, &v, size);
    } else {
      std::memcpy(&v, g->shared_buffer + i * size, size);
      write_port(port, v);
    }
  }
}

void hypervisor::exit_psc(ghcb_page* g) {
  ++psc_exits;
  need_valid(g, OFF(sw_scratch), "SW_SCRATCH");
  if (g->sw_scratch != reinterpret_cast<uint64_t>(g->shared_buffer))
    violations.push_back("page-state scratch outside the shared buffer");
  auto* req = reinterpret_cast<bootabi::psc_request*>(g->shared_buffer);
  if (req->reserved != 0) violations.push_back("page-state reserved word set");
  if (req->end_entry >= psc_entries_in_buffer) {
    violations.push_back("page-state end_entry " + std::to_string(req->end_entry));
    return;
  }
  // A batch the guest wrote (not one this hypervisor raised) holds 64 at most.
  if (req->end_entry != psc_end_left && req->end_entry >= bootabi::psc_entries_max)
    violations.push_back("page-state batch of " + std::to_string(req->end_entry + 1) + " entries");
  unsigned done = 0;
  unsigned per_exit = fault.psc_fault == knobs::psc_stall ? 0 : fault.psc_entries_per_exit;
  // Progress is kept in cur_entry in the shared buffer, so the guest exits again until it passes
  // end_entry. Ten entries at four per exit take three exits, leaving cur_entry at 4, 8 and 10.
  while (req->cur_entry <= req->end_entry && done < per_exit) {
    // Entries past the guest's 64 lie further in the shared buffer.
    uint64_t e;
    std::memcpy(&e, g->shared_buffer + 8 + 8 * size_t{req->cur_entry}, 8);
    // For example, 0x0110000000200000 is frame 0x200, operation 1, huge, so frames 0x200 to 0x3ff
    // become private.
    uint64_t frame = (e >> 12) & 0xffffffffffull;
    unsigned op = (e >> 52) & 0xf;
    bool huge = (e >> 56) & 1;
    if (e & 0xfff) violations.push_back("page-state entry with cur_page set");
    psc_log.push_back({frame, op, huge});
    for (uint64_t f = frame; f < frame + (huge ? 512 : 1); ++f) page_state_set(f, op == 1);
    ++req->cur_entry;
    ++done;
  }
  switch (fault.psc_fault) {
    case knobs::psc_raise_end:
      if (req->end_entry + 1u < psc_entries_in_buffer) ++req->end_entry;
      break;
    case knobs::psc_lower_cur:
      req->cur_entry = 0;
      break;
    case knobs::psc_reserved:
      req->reserved = 1;
      break;
    default:
      break;
  }
  // Taken after the misbehaviour above, so an end_entry raised here is not reported against the
  // guest at the next exit.
  psc_end_left = req->end_entry;
}

// Any request drops validation, even one that leaves the ownership unchanged, so the guest has to
// run PVALIDATE again. An unseen frame starts out shared, so a first request for shared is no
// change and scrambles nothing.
void hypervisor::page_state_set(uint64_t frame, bool assigned) {
  rmp_entry& e = rmp[frame];
  bool changed = e.assigned != assigned;
  e.assigned = assigned;
  e.validated = false;
  if (!changed || !memory_frames.count(frame)) return;
  auto* bytes = static_cast<uint8_t*>(arch::physical(frame << 12));
  // The running counter varies the seed, so turning a page private and back does not reproduce
  // earlier bytes.
  uint64_t x = frame * 0x9e3779b97f4a7c15ull + ++scrambles;
  for (size_t i = 0; i < 4096; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    bytes[i] = static_cast<uint8_t>(x) | 1;  // never a zero byte
  }
}

// Forced results come first and skip the checks below. A return of 0 with carry set means nothing
// changed, so callers need both values.
uint32_t hypervisor::pvalidate(uint64_t address, uint32_t huge, uint32_t validate, bool* carry) {
  log.push_back("pvalidate " + hex(address) + " " + std::to_string(huge) + " " + std::to_string(validate));
  *carry = false;
  auto f = fault.pvalidate_result.find(address);
  if (f != fault.pvalidate_result.end()) return f->second;
  if (fault.pvalidate_carry.count(address)) {
    *carry = true;
    return 0;
  }
  uint64_t size = huge ? two_mib : 0x1000;
  if (huge > 1 || validate > 1 || (address & (size - 1))) return 1;  // bad input
  if (huge && fault.small_backed.count(address)) return 6;          // size mismatch
  if (!huge && fault.small_mismatch.count(address)) return 6;
  uint64_t first = address >> 12, n = size >> 12;
  bool changes = false;
  // All frames are checked before any is changed, so a failure halfway leaves the map untouched.
  // Carry is set only if every frame already has the wanted state; one differing page in a 2 MiB
  // block is enough for a change.
  for (uint64_t i = 0; i < n; ++i) {
    auto it = rmp.find(first + i);
    if (it == rmp.end() || !it->second.assigned) return 2;  // not the guest's page
    if (it->second.validated != (validate == 1)) changes = true;
  }
  if (!changes) {
    *carry = true;  // already in that state
    return 0;
  }
  for (uint64_t i = 0; i < n; ++i) rmp[first + i].validated = validate == 1;
  return 0;
}

uint32_t hypervisor::rmpadjust(uint64_t address, uint64_t rcx, uint64_t rdx) {
  log.push_back("rmpadjust " + hex(address) + " " + hex(rcx) + " " + hex(rdx));
  return fault.vmpl0 ? 0 : 2;
}

}  // namespace simhv
