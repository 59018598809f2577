/* Stand-in for the 32-bit entry: keeps the registers the setup handed over
 * and reports them. Loaded at 0x100000. */
	.code32
	.section .text.entry, "ax"
	.globl	stub_entry
stub_entry:
	movl	%eax, regs + 0
	movl	%ebx, regs + 4
	movl	%ecx, regs + 8
	movl	%edx, regs + 12
	movl	%esi, regs + 16
	movl	%edi, regs + 20
	movl	%ebp, regs + 24
	movl	%esp, regs + 28
	movw	%cs, regs + 32
	movw	%ds, regs + 34
	movw	%ss, regs + 36
	movw	%es, regs + 38
	pushfl
	popl	regs + 40
	movl	%cr0, %eax
	movl	%eax, regs + 44
	sidt	regs + 48
	str	regs + 56
	movl	$stack_top, %esp
	pushl	$regs
	call	stub_report
1:	hlt
	jmp	1b

	.bss
	.globl	regs
	.balign	16
regs:	.skip	64
	.balign	16
	.skip	8192
stack_top:
	.section .note.GNU-stack, "", @progbits
