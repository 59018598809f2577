// Test doubles for the privileged operations: ports and MSRs go to hooks a
// test installs; halting throws so a test can observe the fatal path.
#pragma once

#include <stdint.h>

namespace arch {

struct cpuid_result {
  uint32_t eax, ebx, ecx, edx;
};

// Every general register as TDCALL sees and leaves it.
struct tdcall_registers {
  uint64_t rax, rcx, rdx, rbx, rsi, rdi, r8, r9, r10, r11, r12, r13, r14, r15;
};

struct host_machine {
  uint8_t (*in8)(uint16_t port) = nullptr;
  void (*out8)(uint8_t value, uint16_t port) = nullptr;
  void (*out16)(uint16_t value, uint16_t port) = nullptr;
  uint64_t (*rdmsr)(uint32_t msr) = nullptr;
  void (*wrmsr)(uint32_t msr, uint64_t value) = nullptr;
  cpuid_result (*cpuid)(uint32_t leaf, uint32_t subleaf) = nullptr;
  uint64_t cr2 = 0, cr3 = 0, cr4 = 0, tsc = 0;
  unsigned pauses = 0;
  unsigned halts = 0;
  // The trust-domain module behind TDCALL; without one TDCALL fails.
  void (*tdcall)(tdcall_registers* regs) = nullptr;
  unsigned tdcalls = 0;
  // Control state of the head's roads.
  uint64_t cr0 = 0;
  uint64_t eflags = 0x2;
  uint64_t eflags_toggleable = 0;  // bits a write can change (AC, ID, ...)
  uint16_t x87_status = 0xffff, x87_control = 0xffff;  // after FNINIT
  bool (*rdrand)(uint64_t* value) = nullptr;
  unsigned fences = 0, cache_flushes = 0;
  uint16_t idt_limit = 0;
  uint64_t idt_base = 0;
  unsigned idt_loads = 0;
  // Physical addresses below low_memory_size land in this buffer, those in
  // [window_base, window_base + window_size) in the window's; all others are
  // host addresses.
  uint8_t* low_memory = nullptr;
  uint64_t low_memory_size = 0;
  uint8_t* window = nullptr;
  uint64_t window_base = 0, window_size = 0;
  // Paging-depth trampoline runs: the last table, and a hook to look at
  // memory while the copy is in place.
  unsigned trampoline_calls = 0;
  uint64_t trampoline_code = 0, trampoline_table = 0;
  void (*on_trampoline)(uint64_t code, uint64_t table) = nullptr;
  // Hand-over of the firmware road: interrupt flag, descriptor-table loads.
  bool interrupts_enabled = true;
  uint16_t gdt_limit = 0;
  uint64_t gdt_base = 0;
  unsigned gdt_loads = 0;
  bool gdt_loaded_with_interrupts = false;
  // Encrypted guests: the hypervisor exit, PVALIDATE, RMPADJUST, XCR0, and
  // a look at memory whenever CR3 is loaded (the self-tests read through it).
  void (*vmgexit)() = nullptr;
  uint32_t (*pvalidate)(uint64_t address, uint32_t huge_page, uint32_t validate,
                        bool* carry) = nullptr;
  uint32_t (*rmpadjust)(uint64_t address, uint64_t rcx, uint64_t rdx) = nullptr;
  uint64_t xcr0 = 1;
  unsigned vmgexits = 0;
  void (*on_cr3_write)(uint64_t value) = nullptr;
  bool stack_unmapped_halt = false;
  // 32-bit firmware: the thunk's double hands the function address and the
  // eight argument values, as the stub passed them, to the simulated firmware.
  uint32_t (*firmware32_call)(uint32_t function, const uint64_t (&args)[8]) = nullptr;
};

// The one simulated machine the hosted build talks to; tests reset it.
host_machine& host();
void host_reset();

// Thrown by halt_forever so tests can see that the fatal path stopped.
struct halted {};

inline uint8_t port_in8(uint16_t port) { return host().in8 ? host().in8(port) : 0xff; }
inline void port_out8(uint8_t value, uint16_t port) {
  if (host().out8) host().out8(value, port);
}
inline void port_out16(uint16_t value, uint16_t port) {
  if (host().out16) host().out16(value, port);
}
inline uint64_t msr_read(uint32_t msr) { return host().rdmsr ? host().rdmsr(msr) : 0; }
inline void msr_write(uint32_t msr, uint64_t value) {
  if (host().wrmsr) host().wrmsr(msr, value);
}
inline cpuid_result cpuid(uint32_t leaf, uint32_t subleaf = 0) {
  return host().cpuid ? host().cpuid(leaf, subleaf) : cpuid_result{0, 0, 0, 0};
}
inline uint64_t cr3_read() { return host().cr3; }
inline void cr3_write(uint64_t v) {
  host().cr3 = v;
  if (host().on_cr3_write) host().on_cr3_write(v);
}
inline uint64_t cr4_read() { return host().cr4; }
inline void cr4_write(uint64_t v) { host().cr4 = v; }
inline uint64_t cr2_read() { return host().cr2; }
inline void cpu_pause() { ++host().pauses; }
inline void interrupts_off() { host().interrupts_enabled = false; }
inline void cpu_halt() { ++host().halts; }
[[noreturn]] inline void halt_forever() {
  ++host().halts;
  throw halted{};
}
inline uint64_t tsc_read() { return host().tsc; }
inline void cache_line_flush(const volatile void*) { ++host().cache_flushes; }

inline uint64_t cr0_read() { return host().cr0; }
inline void cr0_write(uint64_t v) { host().cr0 = v; }
inline uint64_t eflags_read() { return host().eflags; }
inline void eflags_write(uint64_t v) {
  uint64_t t = host().eflags_toggleable;
  host().eflags = (host().eflags & ~t) | (v & t);
}
inline void x87_init_probe(uint16_t* status, uint16_t* control) {
  *status = host().x87_status;
  *control = host().x87_control;
}
inline bool rdrand64(uint64_t* value) { return host().rdrand ? host().rdrand(value) : false; }
inline void memory_fence() { ++host().fences; }
struct __attribute__((packed)) table_register {
  uint16_t limit;
  uint64_t base;
};
inline void idt_load(const table_register* r) {
  host().idt_limit = r->limit;
  host().idt_base = r->base;
  ++host().idt_loads;
}
inline void* physical(uint64_t address) {
  if (host().low_memory && address < host().low_memory_size) return host().low_memory + address;
  if (host().window && address - host().window_base < host().window_size)
    return host().window + (address - host().window_base);
  return reinterpret_cast<void*>(address);
}
// The trampoline switches depth: the new table becomes CR3, LA57 toggles.
inline void levels_trampoline_call(uint64_t code, uint64_t table) {
  ++host().trampoline_calls;
  host().trampoline_code = code;
  host().trampoline_table = table;
  if (host().on_trampoline) host().on_trampoline(code, table);
  host().cr3 = table & 0xffffffffu;
  host().cr4 ^= 1u << 12;
}

// --- hand-over of the firmware road.
inline void gdt_load(const table_register* r) {
  host().gdt_limit = r->limit;
  host().gdt_base = r->base;
  ++host().gdt_loads;
  if (host().interrupts_enabled) host().gdt_loaded_with_interrupts = true;
}
// Thrown by kernel_jump so a test sees where the kernel proper was entered.
struct kernel_entered {
  uint64_t entry;
  uint64_t page;
};
[[noreturn]] inline void kernel_jump(uint64_t entry, uint64_t page) {
  throw kernel_entered{entry, page};
}

// --- encrypted guests.
inline void vmgexit() {
  ++host().vmgexits;
  if (host().vmgexit) host().vmgexit();
}
inline uint32_t pvalidate(uint64_t address, uint32_t huge_page, uint32_t validate, bool* carry) {
  *carry = false;
  return host().pvalidate ? host().pvalidate(address, huge_page, validate, carry) : 0;
}
inline uint32_t rmpadjust(uint64_t address, uint64_t rcx, uint64_t rdx) {
  return host().rmpadjust ? host().rmpadjust(address, rcx, rdx) : 0;
}
inline uint64_t xgetbv(uint32_t) { return host().xcr0; }
[[noreturn]] inline void halt_forever_stack_unmapped() {
  host().stack_unmapped_halt = true;
  halt_forever();
}

}  // namespace arch
