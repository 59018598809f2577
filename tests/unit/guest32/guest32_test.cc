// The 32-bit head's encrypted-guest routines run as 32-bit code against the
// simulated hypervisor: the encryption-bit probe, the #VC table and its
// CPUID handler (fed interrupt frames), the MSR CPUID query and the
// self-test. A plain program (no test framework is built for -m32): it
// prints each failed check and exits non-zero.
#include <setjmp.h>

#include <cstdio>
#include <cstring>

#include "platform/hypervisor/sim_hypervisor.h"

// Runs the 32-bit head's routines in an ordinary process, with their privileged instructions
// served by the sim32_ functions, which read and change the registers in this frame and pass most
// requests on to the simulated hypervisor. A case calls fresh, sets the answers it wants, runs a
// routine through call_keeping, vc32_invoke or a direct call, and checks results and the
// hypervisor's log. HLT does not return: it jumps back into halts_in. Failed checks and
// wire-format violations add to one counter, which decides the exit status.
struct regs32 {
  uint32_t edi, esi, ebp, esp, ebx, edx, ecx, eax;  // as PUSHAL leaves them
};

extern "C" {
// What the routines read and write besides their own data.
uint64_t sev_status_copy;
uint64_t cbit_test_word;
// 32 gates of eight bytes, just enough to reach vector 29.
extern uint8_t idt32[256];
extern uint8_t idt32_descriptor[6];

uint32_t cbit_position_probe();
void idt32_vc_install();
void idt32_gate_write(uint32_t handler, uint32_t vector, void* table);
void vc_handler32_cpuid();
// Returns 0 when the reply is accepted and -1 when it is not.
int ghcb_msr_cpuid_query32(uint32_t index, uint32_t function);  // value in EDX
void cbit_mapping_selftest32();

// Carry flag of the last simulated RDRAND; the register frame has no place for flags.
uint32_t host32_carry;
// Registers before and after the handler, in the order EAX, EBX, ECX, EDX, then three it must
// preserve; the output adds ESP.
uint32_t vc32_in[7], vc32_out[8], vc32_exit_code, vc32_saved_esp;
uint32_t kept_ok;
void vc32_invoke();
// Returns what fn left in EAX and sets kept_ok when the registers it must preserve came back
// unchanged.
uint32_t call_keeping(void (*fn)());
}

namespace {
simhv::hypervisor* hv;
// Valid only while halts_in is running, so a routine that may halt has to be started through it.
jmp_buf halt_jump;
unsigned halts, failures;
uint32_t cr0 = 0x11;
uint32_t lidt_limit, lidt_base;
unsigned lidts;
std::vector<uint32_t> cr0_writes;
// Carry flag and value of each coming RDRAND, used from the front.
std::deque<std::pair<bool, uint32_t>> rdrand_answers;
uint64_t corrupt_on_paging;  // bits of the word that read back flipped

#define CHECK(cond)                                                  \
  do {                                                               \
    if (!(cond)) {                                                   \
      std::printf("%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                    \
    }                                                                \
  } while (0)

// The routines broke no wire format in the case that ran on this machine.
void no_violations(const simhv::hypervisor* h) {
  if (!h) return;
  for (const std::string& v : h->violations) {
    std::printf("violation seen by the hypervisor: %s\n", v.c_str());
    ++failures;
  }
}

void fresh() {
  static simhv::hypervisor* last = nullptr;
  // The previous case's violations are reported before its hypervisor is deleted; the first call
  // has none.
  no_violations(last);
  delete last;
  arch::host_reset();
  hv = last = new simhv::hypervisor;
  hv->install();
  // The default processor offers the SEV leaf and puts the encryption bit at 0x2f, bit 47.
  hv->processor_cpuid[{0x80000000u, 0}] = {0x8000001fu, 0, 0, 0};
  hv->processor_cpuid[{0x8000001fu, 0}] = {0x1b, 0x2f, 0, 0};
  hv->sev_status = 0x3;
  halts = 0;
  cr0 = 0x11;
  cr0_writes.clear();
  lidts = 0;
  rdrand_answers.clear();
  corrupt_on_paging = 0;
  sev_status_copy = 0;
  cbit_test_word = 0;
}
}  // namespace

extern "C" {
void sim32_rdmsr(regs32* r) {
  uint64_t v = arch::msr_read(r->ecx);
  r->eax = static_cast<uint32_t>(v);
  r->edx = static_cast<uint32_t>(v >> 32);
}
void sim32_wrmsr(regs32* r) { arch::msr_write(r->ecx, (uint64_t{r->edx} << 32) | r->eax); }
void sim32_cpuid(regs32* r) {
  arch::cpuid_result c = arch::cpuid(r->eax, r->ecx);
  r->eax = c.eax, r->ebx = c.ebx, r->ecx = c.ecx, r->edx = c.edx;
}
void sim32_vmgexit(regs32*) { arch::vmgexit(); }
void sim32_hlt(regs32*) {
  ++halts;
  longjmp(halt_jump, 1);
}
void sim32_lidt(regs32* r) {
  const auto* d = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(r->eax));
  std::memcpy(&lidt_limit, d, 2);
  // Only two bytes were copied, so the upper half may still hold old data.
  lidt_limit &= 0xffff;
  std::memcpy(&lidt_base, d + 2, 4);
  ++lidts;
}
void sim32_cr0_read(regs32* r) { r->eax = cr0; }
void sim32_cr0_write(regs32* r) {
  cr0 = r->eax;
  cr0_writes.push_back(cr0);
  // Paging on with the wrong encryption bit: the word reads back as noise.
  if (cr0 & 0x80000000u) cbit_test_word ^= corrupt_on_paging;
}
// An empty queue leaves carry clear and EAX alone, as if no number were ready; a routine that
// retries needs a successful answer queued.
void sim32_rdrand(regs32* r) {
  host32_carry = 0;
  if (rdrand_answers.empty()) return;
  auto a = rdrand_answers.front();
  rdrand_answers.pop_front();
  host32_carry = a.first;
  r->eax = a.second;
}
}

namespace {

// Runs f; true when it ended in the HLT loop.
template <typename F>
bool halts_in(F f) {
  // Returns a second time, with 1, when sim32_hlt jumps here; the routine's own frames are simply
  // dropped.
  if (setjmp(halt_jump) == 0) {
    f();
    return false;
  }
  return true;
}

void probe_cases() {
  // The first two rows fail on CPUID (leaf out of range, bit 1 of EAX clear) and must not touch
  // the MSR, which a processor without SEV lacks. The third reads it and finds bit 0 clear.
  const struct {
    uint32_t ext_max, sev_eax;
    uint64_t status;
    uint32_t want;
    bool msr_read;
  } cases[] = {
      {0x8000001e, 0x1b, 0x1, 0, false}, {0x8000001f, 0x1, 0x1, 0, false},
      {0x8000001f, 0x1b, 0x6, 0, true},   {0x8000001f, 0x1b, 0x1, 0x2f, true},
      {0x8000001f, 0x2, 0x7, 0x2f, true},
  };
  for (const auto& c : cases) {
    fresh();
    hv->processor_cpuid[{0x80000000u, 0}] = {c.ext_max, 0, 0, 0};
    // The bits above the low six are set as noise, so 0x2f comes out only if the probe masks EBX.
    hv->processor_cpuid[{0x8000001fu, 0}] = {c.sev_eax, 0xffffffc0u | 0x2f, 0, 0};
    hv->sev_status = c.status;
    uint32_t got = call_keeping(reinterpret_cast<void (*)()>(cbit_position_probe));
    CHECK(got == c.want);
    CHECK(kept_ok);
    CHECK((hv->count("rdmsr c0010131") == 1) == c.msr_read);
  }
}

void gate_cases() {
  fresh();
  uint32_t table[64] = {};
  idt32_gate_write(0x12345678, 3, table);
  // Vector 3 starts at byte 24, words 6 and 7. The handler address is split: 0x5678 goes below
  // selector 8, 0x1234 above the gate type 0x8e00. The neighbouring words must stay zero.
  CHECK(table[6] == 0x00085678u);
  CHECK(table[7] == 0x12348e00u);
  CHECK(table[5] == 0 && table[8] == 0);

  std::memset(idt32, 0, sizeof idt32);
  call_keeping(idt32_vc_install);
  CHECK(kept_ok);
  uint32_t handler = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&vc_handler32_cpuid));
  uint32_t lo, hi;
  std::memcpy(&lo, idt32 + 29 * 8, 4);
  std::memcpy(&hi, idt32 + 29 * 8 + 4, 4);
  CHECK(lo == ((handler & 0xffff) | 0x80000));
  CHECK(hi == ((handler & 0xffff0000u) | 0x8e00));
  // Bytes 232 to 239 are gate 29, the #VC vector; all others must stay untouched.
  for (unsigned i = 0; i < 256; ++i) CHECK(i / 8 == 29 || idt32[i] == 0);
  CHECK(lidts == 1);
  // The limit is the table size less one: 256 - 1.
  CHECK(lidt_limit == 0xff);
  CHECK(lidt_base == static_cast<uint32_t>(reinterpret_cast<uintptr_t>(idt32)));
}

void query_cases() {
  // A reply counts as good when bits 0 to 29 are exactly 5. The first row leaves the reply to the
  // simulated hypervisor.
  const struct {
    bool override;
    uint64_t reply;
    int want;
  } cases[] = {
      {false, 0, 0},
      {true, 0x1234567800000005ull, 0},
      {true, 0x1234567800001005ull, -1},  // bits 12-29 set
      {true, 0x1234567840000005ull, 0},   // bits 30-31 are not checked
      {true, 0x1234567800000006ull, -1},
  };
  for (const auto& c : cases) {
    fresh();
    hv->hypervisor_cpuid[{0x8000001fu, 0}] = {0x1b, 0x2f, 0xc, 0xd};
    if (c.override) hv->fault.msr_reply[0x004] = c.reply;
    int r = ghcb_msr_cpuid_query32(1, 0x8000001fu);
    CHECK(r == c.want);
    // The function fills the high half, the register index 1 sits in bits 30-31 as 0x40000000, and
    // the low bits hold request code 4.
    CHECK(hv->count("wrmsr c0010130 8000001f40000004") == 1);
  }
}

void handler_cases() {
  // Exit code 0x72 is CPUID; others terminate. Two answers are also judged: leaf 0x80000000 must
  // report at least 0x8000001f, and the SEV leaf must have bit 1 set, which 0x1b has and 0x19
  // lacks.
  const struct {
    const char* name;
    uint32_t exit_code, function, answer_eax;
    bool refuse;
    bool terminates;
  } cases[] = {
      {"plain leaf", 0x72, 0x1, 0x00a00f11, false, false},
      {"extended max", 0x72, 0x80000000u, 0x80000021u, false, false},
      {"extended max just enough", 0x72, 0x80000000u, 0x8000001fu, false, false},
      {"extended max too low", 0x72, 0x80000000u, 0x8000001eu, false, true},
      {"the leaf below the SEV leaf answers anything", 0x72, 0x8000001eu, 0x0, false, false},
      {"the leaf above the SEV leaf answers anything", 0x72, 0x80000020u, 0x0, false, false},
      {"SEV leaf", 0x72, 0x8000001fu, 0x1b, false, false},
      {"SEV leaf without SEV", 0x72, 0x8000001fu, 0x19, false, true},
      {"not CPUID", 0x7b, 0x1, 0x1, false, true},
      {"MSR answer refused", 0x72, 0x1, 0x1, true, true},
  };
  for (const auto& c : cases) {
    fresh();
    hv->hypervisor_cpuid[{c.function, 0}] = {c.answer_eax, 0xb0b, 0xc0c, 0xd0d};
    if (c.refuse) hv->fault.msr_reply[0x004] = 0x6;
    // ECX asks for subleaf 5, yet the answer is stored under subleaf 0: the MSR request has no
    // room for a subleaf.
    uint32_t in[7] = {c.function, 0xaaaa, 0x5, 0xbbbb, 0x51, 0xd1, 0xb9};
    std::memcpy(vc32_in, in, sizeof in);
    std::memset(vc32_out, 0, sizeof vc32_out);
    vc32_exit_code = c.exit_code;
    bool halted = halts_in([] { vc32_invoke(); });
    if (halted != c.terminates) std::printf("case: %s\n", c.name);
    CHECK(halted == c.terminates);
    if (c.terminates) {
      // Terminating sends request 0x100 with reason set and code both zero, and must happen before
      // the halt.
      CHECK(hv->terminated && hv->terminated->reason_set == 0 && hv->terminated->reason_code == 0);
      CHECK(hv->count("wrmsr c0010130 100") >= 1);
      continue;
    }
    CHECK(vc32_out[0] == c.answer_eax);
    CHECK(vc32_out[1] == 0xb0b && vc32_out[2] == 0xc0c && vc32_out[3] == 0xd0d);
    CHECK(vc32_out[4] == 0x51 && vc32_out[5] == 0xd1 && vc32_out[6] == 0xb9);
    CHECK(vc32_out[7] == vc32_saved_esp);  // error code dropped, frame gone
    // One MSR query for each of the four result registers.
    CHECK(hv->count("msr 4") == 4);
    CHECK(!hv->terminated);
  }
}

void selftest_cases() {
  // Not an encrypted guest: nothing is touched.
  fresh();
  rdrand_answers = {{true, 1}, {true, 2}};
  CHECK(!halts_in([] { call_keeping(cbit_mapping_selftest32); }));
  CHECK(kept_ok);
  // sev_status_copy is zero after fresh, so the self-test must return before drawing a random
  // number or writing CR0.
  CHECK(rdrand_answers.size() == 2 && cr0_writes.empty());

  // Either half read back wrong halts.
  for (uint64_t flipped : {0ull, 0x00ff00ff00ff00ffull, 0x1ull, 0x100000000ull}) {
    bool wrong = flipped != 0;
    fresh();
    sev_status_copy = 1;
    corrupt_on_paging = flipped;
    // Failed draws come before each good one, so both halves need the retry: 0xcafe becomes the
    // low half, 0xf00d the high.
    rdrand_answers = {{false, 0}, {true, 0xcafe}, {false, 0}, {false, 0}, {true, 0xf00d}};
    bool halted = halts_in([] { call_keeping(cbit_mapping_selftest32); });
    CHECK(halted == wrong);
    CHECK(rdrand_answers.empty());
    // A good run writes CR0 twice, to turn paging on and to restore it; a bad one halts in
    // between, leaving 0x80000001.
    CHECK(cr0_writes.size() == (wrong ? 1u : 2u));
    CHECK(cr0_writes[0] == 0x80000001u);
    if (!wrong) {
      CHECK(kept_ok);
      CHECK(cbit_test_word == 0x0000f00d0000cafeull);
      CHECK(cr0 == 0x11);
    } else {
      CHECK(cr0 == 0x80000001u);
    }
  }
}

}  // namespace

int main() {
  probe_cases();
  gate_cases();
  query_cases();
  handler_cases();
  selftest_cases();
  // fresh reports only on the hypervisor before it, so the last case's is checked here.
  no_violations(hv);
  std::printf("%s: %u failed checks\n", failures ? "FAIL" : "PASS", failures);
  return failures ? 1 : 0;
}
