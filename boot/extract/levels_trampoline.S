/* The paging-depth trampoline: position-independent code that a caller
 * copies below 4 GiB and calls with the new top-level table's address.
 * It drops to 32-bit compatibility mode, turns paging off, loads the
 * table, toggles five-level paging and comes back. Selector 0x08 must be
 * 32-bit code and 0x10 64-bit code in the loaded descriptor table.
 * After the code lies a u16: the offset of the far jump's 32-bit target,
 * which each copy must increase by its own address. */

	.section .rodata.levels_trampoline, "a"
	.balign	16
	.globl	levels_switch_trampoline
	.code64
levels_switch_trampoline:
	pushq	%r15
	pushq	%r14
	pushq	%r13
	pushq	%r12
	pushq	%rbp
	pushq	%rbx
	movq	%rsp, %rbx
	shrq	$32, %rbx		/* ebx survives compatibility mode */
	leaq	.Lcompat(%rip), %rax
	pushq	$0x08
	pushq	%rax
	lretq

.Lback:
	shlq	$32, %rbx
	movl	%esp, %esp
	orq	%rbx, %rsp
	popq	%rbx
	popq	%rbp
	popq	%r12
	popq	%r13
	popq	%r14
	popq	%r15
	ret

	.code32
.Lcompat:
	movl	%cr0, %eax
	btrl	$31, %eax
	movl	%eax, %cr0		/* paging off: long mode inactive */
	movl	%edi, %cr3
	movl	$0xc0000080, %ecx
	rdmsr
	btsl	$8, %eax
	jc	1f
	wrmsr
1:	movl	%cr4, %eax
	btcl	$12, %eax
	movl	%eax, %cr4
	movl	%cr0, %eax
	btsl	$31, %eax
	movl	%eax, %cr0		/* paging on: long mode active again */
	.byte	0xea			/* ljmp $0x10, copy + .Lback */
.Lfar_target:
	.long	.Lback - levels_switch_trampoline
	.word	0x10
	.globl	levels_switch_trampoline_fixup
levels_switch_trampoline_fixup:
	.word	.Lfar_target - levels_switch_trampoline
	.code64

	.section .note.GNU-stack, "", @progbits
