/*
 * Turns the host into a trust-domain guest by swapping the hooks the code under test reaches the
 * machine through. SetUp resets the machine, hands its port handlers to the simulated module and
 * leaves counting stubs in their place, so port I/O that bypasses the hypercalls is noticed. CPUID
 * answers come from a shared vendor buffer that tests may change before probing.
 */
#include "tests/unit/tdx/tdx_fixture.h"

#include <string.h>

#include "boot/extract/console.h"
#include "boot/extract/steps.h"
#include "boot/guest/memory_accept.h"
#include "boot/guest/tdx.h"

unsigned td_guest::cpuid_tdx_queries = 0;
unsigned td_guest::native_port_accesses = 0;

namespace {

char vendor[12];

arch::cpuid_result cpuid_hook(uint32_t leaf, uint32_t subleaf) {
  arch::cpuid_result r{};
  if (leaf == cpuid_tdx_leaf && subleaf == 0) {
    ++td_guest::cpuid_tdx_queries;
    memcpy(&r.ebx, vendor, 4);
    memcpy(&r.edx, vendor + 4, 4);
    memcpy(&r.ecx, vendor + 8, 4);
  }
  return r;
}

uint8_t native_in(uint16_t) {
  ++td_guest::native_port_accesses;
  return 0xff;
}
void native_out(uint8_t, uint16_t) { ++td_guest::native_port_accesses; }
void native_out16(uint16_t, uint16_t) { ++td_guest::native_port_accesses; }

}  // namespace

// Copies 12 bytes without stopping at a NUL, since some signatures contain them.
void td_guest::cpuid_vendor(const char* twelve) { memcpy(vendor, twelve, 12); }

void td_guest::SetUp() {
  machine_reset(&page);
  td = std::make_unique<simtd::module>();
  // The handlers must be saved before the stubs below replace them, or the module would forward
  // port I/O to the stubs.
  td->in8 = arch::host().in8;
  td->out8 = arch::host().out8;
  td->out16 = arch::host().out16;
  arch::host().in8 = native_in;
  arch::host().out8 = native_out;
  arch::host().out16 = native_out16;
  arch::host().cpuid = cpuid_hook;
  cpuid_vendor("IntelTDX    ");
  cpuid_tdx_queries = native_port_accesses = 0;
  tdx_fatal_entered = 0;
  // Clears the cached probe result; otherwise one test's vendor string would decide the next
  // test's platform.
  tdx_probe_done = tdx_guest_cached = 0;
  unaccepted_memory_table_ptr = 0;
}

void td_guest::TearDown() {
  td.reset();
  // The port table outlives the fixture and may still point at the hypercall versions, whose
  // module is gone now.
  port_access_install_native();
}

void td_guest::serial_on() {
  // Through hypercalls in a trust domain, else straight to the UART model.
  if (tdx_cpuid_evidence()) {
    tdx_guest_probe();
  } else {
    arch::host().in8 = td->in8;
    arch::host().out8 = td->out8;
    arch::host().out16 = td->out16;
  }
  // Forgets the CPUID queries made above, so that tests count just their own.
  cpuid_tdx_queries = 0;
  static const char cmdline[] = "earlyprintk=serial,ttyS0,115200";
  page_set_cmdline(&page, cmdline);
  console_setup_from_cmdline();
}
