/* Module calls of a trust-domain guest. Both take (leaf, record) with the
 * record's register images in the order of tdx_args_record. */
#include "boot/arch/tdcall_insn.h"

	.text
	.globl tdx_tdcall
	.type tdx_tdcall, @function
/* Passes RCX, RDX, R8-R11; none of them is callee-saved. */
tdx_tdcall:
	movq %rdi, %rax
	movq 0(%rsi), %rcx
	movq 8(%rsi), %rdx
	movq 16(%rsi), %r8
	movq 24(%rsi), %r9
	movq 32(%rsi), %r10
	movq 40(%rsi), %r11
	TDCALL_INSN
	ret
	.size tdx_tdcall, . - tdx_tdcall

	.globl tdx_tdcall_all_regs
	.type tdx_tdcall_all_regs, @function
/* Passes and returns all 13 registers. The hypervisor may write any of
 * them, so the callee-saved ones are restored and the others cleared. */
tdx_tdcall_all_regs:
	pushq %rbx
	pushq %r12
	pushq %r13
	pushq %r14
	pushq %r15
	pushq %rsi
	movq %rdi, %rax
	movq 0(%rsi), %rcx
	movq 8(%rsi), %rdx
	movq 16(%rsi), %r8
	movq 24(%rsi), %r9
	movq 32(%rsi), %r10
	movq 40(%rsi), %r11
	movq 48(%rsi), %r12
	movq 56(%rsi), %r13
	movq 64(%rsi), %r14
	movq 72(%rsi), %r15
	movq 80(%rsi), %rbx
	movq 88(%rsi), %rdi
	movq 96(%rsi), %rsi
	TDCALL_INSN
	xchgq %rsi, (%rsp)
	movq %rcx, 0(%rsi)
	movq %rdx, 8(%rsi)
	movq %r8, 16(%rsi)
	movq %r9, 24(%rsi)
	movq %r10, 32(%rsi)
	movq %r11, 40(%rsi)
	movq %r12, 48(%rsi)
	movq %r13, 56(%rsi)
	movq %r14, 64(%rsi)
	movq %r15, 72(%rsi)
	movq %rbx, 80(%rsi)
	movq %rdi, 88(%rsi)
	popq %rcx
	movq %rcx, 96(%rsi)
	xorl %ecx, %ecx
	xorl %edx, %edx
	xorl %r8d, %r8d
	xorl %r9d, %r9d
	xorl %r10d, %r10d
	xorl %r11d, %r11d
	xorl %edi, %edi
	popq %r15
	popq %r14
	popq %r13
	popq %r12
	popq %rbx
	ret
	.size tdx_tdcall_all_regs, . - tdx_tdcall_all_regs
	.section .note.GNU-stack, "", @progbits
