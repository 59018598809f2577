// What the real-mode setup needs from the machine beyond plain memory in its
// own segment: BIOS interrupts, other segments, a few processor registers and
// the hand-over. The image implements these in rm_platform_image.cc and
// entry.S; the host tests get simulated ones from platform/bios.
#pragma once

#include <stdint.h>

// Register image of one BIOS call (44 bytes). AL/AH are the low bytes of eax,
// and so on.
struct __attribute__((packed)) bios_call_registers {
  uint32_t edi, esi, ebp, esp_slot, ebx, edx, ecx, eax;
  uint16_t gs, fs, es, ds;
  uint32_t eflags;
};
static_assert(sizeof(bios_call_registers) == 44);

enum : uint32_t {
  eflags_carry = 1u << 0,
  eflags_zero = 1u << 6,
  eflags_ac = 1u << 18,
  eflags_id = 1u << 21,
};

extern "C" {
void bios_int_trampoline(uint8_t vector, const bios_call_registers* in, bios_call_registers* out);
}

// Bytes outside the setup segment (BIOS data area, text screen, command line).
uint8_t far_read8(uint16_t seg, uint16_t off);
uint16_t far_read16(uint16_t seg, uint16_t off);
uint32_t far_read32(uint16_t seg, uint16_t off);
void far_write8(uint16_t seg, uint16_t off, uint8_t value);
void far_write16(uint16_t seg, uint16_t off, uint16_t value);
void far_write32(uint16_t seg, uint16_t off, uint32_t value);

// The setup segment and translation between its offsets and pointers.
uint16_t rm_setup_segment();
uint16_t rm_fs();
uint16_t rm_gs();
uint16_t rm_stack_pointer();
uint16_t rm_end_of_image();
void* rm_ptr(uint32_t off);
uint16_t rm_off(const void* p);

// Processor state the CPU check reads.
uint32_t rm_eflags_read();
void rm_eflags_write(uint32_t value);
uint32_t rm_cr0_read();
void rm_cr0_write(uint32_t value);
// FNINIT, then FNSTSW/FNSTCW into the two words (preset by the caller).
void rm_fpu_init_store(uint16_t* status, uint16_t* control);

// The end of real mode.
extern "C" void rm_far_call(uint32_t far_pointer);
void rm_load_idt(const void* image6);
void rm_load_gdt(const void* image6);
extern "C" [[noreturn]] void pm_far_jump(uint32_t entry, uint32_t page_linear);
