#pragma once

#include <stdint.h>

namespace arch {

struct cpuid_result {
  uint32_t eax, ebx, ecx, edx;
};

inline uint8_t port_in8(uint16_t port) {
  uint8_t v;
  asm volatile("inb %w1, %b0" : "=a"(v) : "Nd"(port));
  return v;
}
inline void port_out8(uint8_t value, uint16_t port) {
  asm volatile("outb %b0, %w1" : : "a"(value), "Nd"(port));
}
inline void port_out16(uint16_t value, uint16_t port) {
  asm volatile("outw %w0, %w1" : : "a"(value), "Nd"(port));
}
inline uint64_t msr_read(uint32_t msr) {
  uint32_t lo, hi;
  asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
  return (static_cast<uint64_t>(hi) << 32) | lo;
}
inline void msr_write(uint32_t msr, uint64_t value) {
  asm volatile("wrmsr" : : "c"(msr), "a"(static_cast<uint32_t>(value)),
               "d"(static_cast<uint32_t>(value >> 32)) : "memory");
}
inline cpuid_result cpuid(uint32_t leaf, uint32_t subleaf = 0) {
  cpuid_result r;
  asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx)
               : "a"(leaf), "c"(subleaf));
  return r;
}
inline uint64_t cr3_read() {
  uint64_t v;
  asm volatile("mov %%cr3, %0" : "=r"(v));
  return v;
}
inline void cr3_write(uint64_t v) { asm volatile("mov %0, %%cr3" : : "r"(v) : "memory"); }
inline uint64_t cr4_read() {
  uint64_t v;
  asm volatile("mov %%cr4, %0" : "=r"(v));
  return v;
}
inline void cr4_write(uint64_t v) { asm volatile("mov %0, %%cr4" : : "r"(v) : "memory"); }
inline uint64_t cr2_read() {
  uint64_t v;
  asm volatile("mov %%cr2, %0" : "=r"(v));
  return v;
}
inline void cpu_pause() { asm volatile("pause"); }
inline void interrupts_off() { asm volatile("cli" : : : "memory"); }
inline void cpu_halt() { asm volatile("hlt" : : : "memory"); }
[[noreturn]] inline void halt_forever() {
  for (;;) asm volatile("hlt" : : : "memory");
}
inline uint64_t tsc_read() {
  uint32_t lo, hi;
  asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
  return (static_cast<uint64_t>(hi) << 32) | lo;
}
inline void cache_line_flush(const volatile void* p) {
  asm volatile("clflush (%0)" : : "r"(p) : "memory");
}

// --- additions for the head's roads: control state, descriptor tables,
// random numbers, physical memory, the paging-depth trampoline.
inline uint64_t cr0_read() {
  uint64_t v;
  asm volatile("mov %%cr0, %0" : "=r"(v));
  return v;
}
inline void cr0_write(uint64_t v) { asm volatile("mov %0, %%cr0" : : "r"(v) : "memory"); }
inline uint64_t eflags_read() {
  uint64_t v;
  asm volatile("pushfq; popq %0" : "=r"(v) : : "memory");
  return v;
}
inline void eflags_write(uint64_t v) {
  asm volatile("pushq %0; popfq" : : "r"(v) : "memory", "cc");
}
// FNINIT, then store the x87 status and control words (preset to all ones,
// so a missing unit leaves them so).
inline void x87_init_probe(uint16_t* status, uint16_t* control) {
  *status = 0xffff;
  *control = 0xffff;
  asm volatile("fninit; fnstsw %0; fnstcw %1" : "+m"(*status), "+m"(*control) : : "memory");
}
inline bool rdrand64(uint64_t* value) {
  bool ok;
  asm volatile("rdrand %0" : "=r"(*value), "=@ccc"(ok));
  return ok;
}
inline void memory_fence() { asm volatile("mfence" : : : "memory"); }
struct __attribute__((packed)) table_register {
  uint16_t limit;
  uint64_t base;
};
inline void idt_load(const table_register* r) { asm volatile("lidt %0" : : "m"(*r) : "memory"); }
// Physical memory is identity-mapped wherever the wrapper reads it.
inline void* physical(uint64_t address) { return reinterpret_cast<void*>(address); }
// Runs a copy of the paging-depth trampoline (entered as a function with the
// new top-level table's address).
inline void levels_trampoline_call(uint64_t code, uint64_t table) {
  reinterpret_cast<void (*)(uint64_t)>(code)(table);
}

// --- hand-over of the firmware road.
inline void gdt_load(const table_register* r) { asm volatile("lgdt %0" : : "m"(*r) : "memory"); }
// Enters the kernel proper on the current stack with the page in RSI.
[[noreturn]] inline void kernel_jump(uint64_t entry, uint64_t page) {
  asm volatile("jmp *%0" : : "r"(entry), "S"(page) : "memory");
  __builtin_unreachable();
}

// --- encrypted guests: the hypervisor exit, page validation, RMP changes,
// the extended control register, and the self-test's final halt.
inline void vmgexit() { asm volatile("rep; vmmcall" : : : "memory"); }
// PVALIDATE: the result in EAX; *carry tells that nothing changed.
inline uint32_t pvalidate(uint64_t address, uint32_t huge_page, uint32_t validate, bool* carry) {
  uint32_t result;
  asm volatile(".byte 0xf2, 0x0f, 0x01, 0xff"
               : "=a"(result), "=@ccc"(*carry)
               : "a"(address), "c"(huge_page), "d"(validate)
               : "memory");
  return result;
}
inline uint32_t rmpadjust(uint64_t address, uint64_t rcx, uint64_t rdx) {
  uint64_t result;
  asm volatile(".byte 0xf3, 0x0f, 0x01, 0xfe"
               : "=a"(result)
               : "a"(address), "c"(rcx), "d"(rdx)
               : "memory", "cc");
  return static_cast<uint32_t>(result);
}
inline uint64_t xgetbv(uint32_t index) {
  uint32_t lo, hi;
  asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(index));
  return (static_cast<uint64_t>(hi) << 32) | lo;
}
// Halts for ever on a stack at -4096, which nothing maps.
[[noreturn]] inline void halt_forever_stack_unmapped() {
  asm volatile("movq $-4096, %%rsp\n1: hlt\n jmp 1b" : : : "memory");
  __builtin_unreachable();
}

}  // namespace arch
