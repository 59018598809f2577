/* Entry stubs of the boot vector table: build the register frame, call the
 * handler with the frame and the error code, restore whatever the frame
 * then holds, return. Host tests enter them as well, with a frame built as
 * the processor builds it. */

.macro vector_entry name, handler, push_zero
	.globl	\name
	.type	\name, @function
\name:
	.if \push_zero
	pushq	$0			/* the NMI has no error code */
	.endif
	pushq	%rdi
	pushq	%rsi
	pushq	%rdx
	pushq	%rcx
	pushq	%rax
	pushq	%r8
	pushq	%r9
	pushq	%r10
	pushq	%r11
	pushq	%rbx
	pushq	%rbp
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	cld
	movq	%rsp, %rdi
	movq	0x78(%rsp), %rsi
	movq	%rsp, %rbx		/* the frame; rbx itself is saved in it */
	andq	$-16, %rsp
	call	\handler
	movq	%rbx, %rsp
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbp
	popq	%rbx
	popq	%r11
	popq	%r10
	popq	%r9
	popq	%r8
	popq	%rax
	popq	%rcx
	popq	%rdx
	popq	%rsi
	popq	%rdi
	addq	$8, %rsp
	iretq
	.size	\name, . - \name
.endm

	.text
	.code64
	vector_entry pf_vector_entry, page_fault_handle, 0
	vector_entry nmi_vector_entry, nmi_spurious_count, 1
	vector_entry vc_early_vector_entry, vc_cpuid_only_handler, 0
	vector_entry vc_boot_vector_entry, vc_exception_dispatch, 0

	.section .note.GNU-stack, "", @progbits
