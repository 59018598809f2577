// The machine side of the setup in the image: segment registers, other
// segments through GS, a few processor registers.
#include "boot/setup/setup.h"

setup_state setup_state_record __attribute__((aligned(16)));
extern "C" char setup_image_end[];

uint8_t far_read8(uint16_t seg, uint16_t off) {
  uint8_t v;
  // The offset is widened to 32 bits with a zero upper half, because the operand addresses through
  // a full register. The load comes last, so the result may share a register with an input.
  asm volatile("movw %w1, %%gs\n\tmovb %%gs:(%k2), %0" : "=q"(v) : "r"(seg), "r"(uint32_t(off)) : "memory");
  return v;
}
uint16_t far_read16(uint16_t seg, uint16_t off) {
  uint16_t v;
  asm volatile("movw %w1, %%gs\n\tmovw %%gs:(%k2), %0" : "=r"(v) : "r"(seg), "r"(uint32_t(off)) : "memory");
  return v;
}
uint32_t far_read32(uint16_t seg, uint16_t off) {
  uint32_t v;
  asm volatile("movw %w1, %%gs\n\tmovl %%gs:(%k2), %0" : "=r"(v) : "r"(seg), "r"(uint32_t(off)) : "memory");
  return v;
}
void far_write8(uint16_t seg, uint16_t off, uint8_t value) {
  asm volatile("movw %w0, %%gs\n\tmovb %2, %%gs:(%k1)" : : "r"(seg), "r"(uint32_t(off)), "q"(value) : "memory");
}
void far_write16(uint16_t seg, uint16_t off, uint16_t value) {
  asm volatile("movw %w0, %%gs\n\tmovw %w2, %%gs:(%k1)" : : "r"(seg), "r"(uint32_t(off)), "r"(value) : "memory");
}
void far_write32(uint16_t seg, uint16_t off, uint32_t value) {
  asm volatile("movw %w0, %%gs\n\tmovl %2, %%gs:(%k1)" : : "r"(seg), "r"(uint32_t(off)), "r"(value) : "memory");
}

uint16_t rm_setup_segment() {
  uint16_t v;
  asm volatile("movw %%ds, %0" : "=rm"(v));
  return v;
}
uint16_t rm_fs() {
  uint16_t v;
  asm volatile("movw %%fs, %0" : "=rm"(v));
  return v;
}
// Any far access replaces GS, so a caller that needs its earlier value must read it before the
// first one.
uint16_t rm_gs() {
  uint16_t v;
  asm volatile("movw %%gs, %0" : "=rm"(v));
  return v;
}
uint16_t rm_stack_pointer() {
  uint16_t v;
  asm volatile("movw %%sp, %0" : "=rm"(v));
  return v;
}
uint16_t rm_end_of_image() { return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(setup_image_end)); }
void* rm_ptr(uint32_t off) { return reinterpret_cast<void*>(static_cast<uintptr_t>(off)); }
uint16_t rm_off(const void* p) { return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(p)); }

uint32_t rm_eflags_read() {
  uint32_t v;
  asm volatile("pushfl\n\tpopl %0" : "=r"(v));
  return v;
}
void rm_eflags_write(uint32_t value) { asm volatile("pushl %0\n\tpopfl" : : "r"(value) : "cc", "memory"); }
uint32_t rm_cr0_read() {
  uint32_t v;
  asm volatile("movl %%cr0, %0" : "=r"(v));
  return v;
}
void rm_cr0_write(uint32_t value) { asm volatile("movl %0, %%cr0" : : "r"(value) : "memory"); }
// FNINIT and the two stores do not wait for a coprocessor. If none is present, the words keep the
// caller's preset values, and the read-write operands make the compiler store those presets first.
void rm_fpu_init_store(uint16_t* status, uint16_t* control) {
  asm volatile("fninit\n\tfnstsw %0\n\tfnstcw %1" : "+m"(*status), "+m"(*control));
}

// The operand is typed as six bytes, so the compiler knows that the whole limit and base are read
// and keeps the stores that fill them.
void rm_load_idt(const void* image6) { asm volatile("lidtl %0" : : "m"(*static_cast<const char(*)[6]>(image6))); }
void rm_load_gdt(const void* image6) { asm volatile("lgdtl %0" : : "m"(*static_cast<const char(*)[6]>(image6))); }

// The compiler may emit calls to these for struct copies and clears.
extern "C" void* memcpy(void* dst, const void* src, size_t n) {
  block_copy(dst, src, n);
  return dst;
}
extern "C" void* memset(void* dst, int c, size_t n) {
  // Volatile stops the compiler from recognising the loop as a memset and replacing it with a call
  // to this very function.
  volatile uint8_t* d = static_cast<uint8_t*>(dst);
  while (n--) *d++ = static_cast<uint8_t>(c);
  return dst;
}
