// Trust-domain guest support: the module-call wrappers (tdcall_dual.S), the
// hypercall port routines and page acceptance.
#pragma once

#include <stdint.h>

extern "C" {

// Register images in the order the wrappers load and store them.
struct tdx_args_record {
  uint64_t rcx, rdx, r8, r9, r10, r11, r12, r13, r14, r15, rbx, rdi, rsi;
};
static_assert(sizeof(tdx_args_record) == 13 * 8);
static_assert(__builtin_offsetof(tdx_args_record, r10) == 32);
static_assert(__builtin_offsetof(tdx_args_record, rbx) == 80);
static_assert(__builtin_offsetof(tdx_args_record, rsi) == 96);

uint64_t tdx_tdcall(uint64_t leaf, tdx_args_record* record);
uint64_t tdx_tdcall_all_regs(uint64_t leaf, tdx_args_record* record);
uint64_t tdx_vmcall_checked(tdx_args_record* record);
[[noreturn]] void tdx_hypercall_fatal();

uint8_t tdx_port_read_byte(uint16_t port);
void tdx_port_write_byte(uint8_t value, uint16_t port);
void tdx_port_write_word(uint16_t value, uint16_t port);

bool tdx_accept_range(uint64_t start, uint64_t end);
// CPUID leaf 0x21 names the trust-domain module.
bool tdx_cpuid_evidence();

// Set once the fatal path of a failed module call was entered.
extern uint8_t tdx_fatal_entered;
}

// Module-call leaves and the hypercall interface's values.
inline constexpr uint64_t tdcall_vp_vmcall = 0, tdcall_mem_page_accept = 6;
inline constexpr uint64_t vmcall_register_mask = 0xffcc;
inline constexpr uint64_t vmcall_instruction_io = 30;
inline constexpr uint64_t vmcall_io_read = 0, vmcall_io_write = 1;
inline constexpr uint32_t cpuid_tdx_leaf = 0x21;
