/* tdcall_register_probe(fn, leaf, record, after): calls fn(leaf, record)
 * with known values in the callee-saved registers and stores every
 * register fn left into after (the order of tdcall_registers, then RBP). */
	.text
	.globl tdcall_register_probe
	.type tdcall_register_probe, @function
tdcall_register_probe:
	pushq %rbp
	pushq %rbx
	pushq %r12
	pushq %r13
	pushq %r14
	pushq %r15
	pushq %rcx
	movq %rdi, %rax
	movq %rsi, %rdi
	movq %rdx, %rsi
	movabsq $0xb0b0b0b0b0b0b003, %rbx
	movabsq $0xb0b0b0b0b0b0b005, %rbp
	movabsq $0xb0b0b0b0b0b0b012, %r12
	movabsq $0xb0b0b0b0b0b0b013, %r13
	movabsq $0xb0b0b0b0b0b0b014, %r14
	movabsq $0xb0b0b0b0b0b0b015, %r15
	call *%rax
	pushq %rax
	movq 8(%rsp), %rax
	movq %rcx, 8(%rax)
	movq %rdx, 16(%rax)
	movq %rbx, 24(%rax)
	movq %rsi, 32(%rax)
	movq %rdi, 40(%rax)
	movq %r8, 48(%rax)
	movq %r9, 56(%rax)
	movq %r10, 64(%rax)
	movq %r11, 72(%rax)
	movq %r12, 80(%rax)
	movq %r13, 88(%rax)
	movq %r14, 96(%rax)
	movq %r15, 104(%rax)
	movq %rbp, 112(%rax)
	popq %rcx
	movq %rcx, 0(%rax)
	popq %rcx
	popq %r15
	popq %r14
	popq %r13
	popq %r12
	popq %rbx
	popq %rbp
	ret
	.size tdcall_register_probe, . - tdcall_register_probe
	.section .note.GNU-stack, "", @progbits
