/* Enters one of the image's #VC entry stubs the way the processor does: a
 * frame of SS, RSP, RFLAGS, CS, RIP and the exit code as error code, with
 * RIP on an instruction placed right after the jump. The registers come
 * from a vc_entry_registers record and go back into it after the stub's
 * IRETQ, which resumes wherever the handler left RIP: only past the
 * instruction does the call return.
 *
 * record: rax 0, rbx 8, rcx 16, rdx 24, rsi 32, rdi 40, r8 48,
 *         direction flag 56 (non-zero sets it in the frame's RFLAGS) */

.macro vc_entry_call name, entry, insn:vararg
	.text
	.globl	\name
	.type	\name, @function
\name:
	pushq	%rbx
	pushq	%rbp
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	movq	%rsi, vc_entry_record(%rip)
	movq	%rsp, %rax
	xorl	%ecx, %ecx
	movw	%ss, %cx
	pushq	%rcx
	pushq	%rax
	pushfq
	cmpq	$0, 56(%rsi)
	je	2f
	orq	$0x400, (%rsp)
2:	movw	%cs, %cx
	pushq	%rcx
	leaq	1f(%rip), %rcx
	pushq	%rcx
	pushq	%rdi
	movq	0(%rsi), %rax
	movq	8(%rsi), %rbx
	movq	16(%rsi), %rcx
	movq	24(%rsi), %rdx
	movq	40(%rsi), %rdi
	movq	48(%rsi), %r8
	movq	32(%rsi), %rsi
	jmp	\entry
1:	\insn
	cld
	pushq	%rax
	movq	vc_entry_record(%rip), %rax
	movq	%rbx, 8(%rax)
	movq	%rcx, 16(%rax)
	movq	%rdx, 24(%rax)
	movq	%rsi, 32(%rax)
	movq	%rdi, 40(%rax)
	movq	%r8, 48(%rax)
	popq	%rcx
	movq	%rcx, 0(%rax)
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbp
	popq	%rbx
	ret
	.size	\name, . - \name
.endm

	vc_entry_call vc_boot_entry_in_dx_al, vc_boot_vector_entry, inb %dx, %al
	vc_entry_call vc_boot_entry_rep_outsb, vc_boot_vector_entry, rep outsb
	vc_entry_call vc_boot_entry_rdtscp, vc_boot_vector_entry, rdtscp
	vc_entry_call vc_early_entry_cpuid, vc_early_vector_entry, cpuid

	.bss
	.balign	8
vc_entry_record:
	.quad	0
	.section .note.GNU-stack, "", @progbits
