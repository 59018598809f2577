// Trust-domain guest: the early console's port I/O as hypercalls, and page
// acceptance in the largest page sizes that fit.
#include "boot/guest/tdx.h"

#include "boot/arch/arch.h"
#include "boot/extract/console.h"
#include "boot/extract/cpu_features.h"
#include "boot/extract/image_layout.h"
#include "boot/extract/steps.h"

namespace {

constexpr uint64_t level_bytes[3] = {0x1000, 0x200000, 0x40000000};

uint64_t port_hypercall(tdx_args_record* r, uint64_t size, uint64_t direction, uint16_t port,
                        uint64_t value) {
  r->r11 = vmcall_instruction_io;
  r->r12 = size;
  r->r13 = direction;
  r->r14 = port;
  r->r15 = value;
  return tdx_vmcall_checked(r);
}

bool accept_page(uint64_t address, uint64_t level) {
  tdx_args_record r = {};
  r.rcx = address | level;
  return tdx_tdcall(tdcall_mem_page_accept, &r) == 0;
}

}  // namespace

extern "C" {

BOOT_DATA_KEPT uint8_t tdx_fatal_entered = 0;

bool tdx_cpuid_evidence() {
  uint32_t eax, ebx, ecx, edx;
  cpuid_query(cpuid_tdx_leaf, 0, &eax, &ebx, &ecx, &edx);
  // "Inte" "lTDX" "    " as little-endian words.
  return ebx == 0x65746e49u && edx == 0x5844546cu && ecx == 0x20202020u;
}

void tdx_guest_probe() {
  if (!tdx_cpuid_evidence()) return;
  port_access_table.read_byte = tdx_port_read_byte;
  port_access_table.write_byte = tdx_port_write_byte;
  port_access_table.write_word = tdx_port_write_word;
}

void tdx_hypercall_fatal() {
  // The message itself goes out through hypercalls: a second failure halts
  // at once instead of recursing.
  if (tdx_fatal_entered) arch::halt_forever();
  tdx_fatal_entered = 1;
  fatal_halt("TDVMCALL failed. TDX module bug?");
}

uint64_t tdx_vmcall_checked(tdx_args_record* record) {
  record->rcx = vmcall_register_mask;
  if (tdx_tdcall_all_regs(tdcall_vp_vmcall, record) != 0) tdx_hypercall_fatal();
  return record->r10;
}

uint8_t tdx_port_read_byte(uint16_t port) {
  tdx_args_record r = {};
  if (port_hypercall(&r, 1, vmcall_io_read, port, 0) != 0) return 0xff;
  return static_cast<uint8_t>(r.r11);
}

void tdx_port_write_byte(uint8_t value, uint16_t port) {
  tdx_args_record r = {};
  port_hypercall(&r, 1, vmcall_io_write, port, value);
}

void tdx_port_write_word(uint16_t value, uint16_t port) {
  tdx_args_record r = {};
  port_hypercall(&r, 2, vmcall_io_write, port, value);
}

bool tdx_accept_range(uint64_t start, uint64_t end) {
  while (start < end) {
    uint64_t remaining = end - start;
    int level = 2;
    while (level >= 0 && ((start & (level_bytes[level] - 1)) || remaining < level_bytes[level]))
      --level;
    if (level < 0) return false;
    // A refused level is retried one size smaller at the same address.
    while (!accept_page(start, static_cast<uint64_t>(level)))
      if (--level < 0) return false;
    start += level_bytes[level];
  }
  return true;
}

}  // extern "C"
