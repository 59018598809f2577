// The wrapper's 32-gate vector table, the register frame its entry stubs
// build, the page-fault and NMI handlers, and the teardown.
#pragma once

#include <stdint.h>

extern "C" {

// Fields run from the lowest address up, so the stubs must store r15 last and at the bottom. The
// processor itself pushes rip to ss on an exception. It pushes no error code for an NMI, so that
// stub has to fill the slot to keep this layout.
struct trap_register_frame {
  uint64_t r15, r14, r13, r12, rbp, rbx, r11, r10, r9, r8;
  uint64_t rax, rcx, rdx, rsi, rdi;
  uint64_t error_code;
  uint64_t rip, cs, rflags, rsp, ss;
};
// These offsets tie the struct to the stubs: fifteen 8-byte registers end at 0x78, where
// error_code begins.
static_assert(__builtin_offsetof(trap_register_frame, rax) == 0x50);
static_assert(__builtin_offsetof(trap_register_frame, rdi) == 0x70);
static_assert(__builtin_offsetof(trap_register_frame, error_code) == 0x78);
static_assert(__builtin_offsetof(trap_register_frame, rip) == 0x80);
static_assert(__builtin_offsetof(trap_register_frame, ss) == 0xa0);

// The handler address is split over three fields: 0x01234567 gives offset_low 0x4567,
// offset_middle 0x0123 and offset_high 0.
struct __attribute__((packed)) interrupt_gate {
  uint16_t offset_low;
  uint16_t selector;
  uint8_t stack_index;
  uint8_t type_attributes;
  uint16_t offset_middle;
  uint32_t offset_high;
  uint32_t reserved;
};
static_assert(sizeof(interrupt_gate) == 16);

// Packed, because the processor expects base right after the two limit bytes.
struct __attribute__((packed)) vector_descriptor {
  uint16_t limit;
  uint64_t base;
};

inline constexpr unsigned vector_count = 32;
inline constexpr uint16_t gate_code_selector = 0x10;
inline constexpr uint8_t gate_trap_present = 0x8f;
enum : unsigned { vector_nmi = 2, vector_page_fault = 14, vector_vc = 29 };

extern interrupt_gate vector_table[vector_count];
extern vector_descriptor vector_table_descriptor;
extern uint32_t ignored_nmi_count;

// Entry stubs (asm; host tests run them too).
void pf_vector_entry();
void nmi_vector_entry();
void vc_early_vector_entry();
void vc_boot_vector_entry();

void early_vector_table_install();
void boot_vector_table_install();
void vector_table_teardown();

void page_fault_handle(trap_register_frame* frame, uint64_t error_code);
[[noreturn]] void page_fault_report_halt(const char* message, uint64_t error_code,
                                         uint64_t address, uint64_t rip);
void nmi_spurious_count(trap_register_frame* frame, uint64_t error_code);
}
