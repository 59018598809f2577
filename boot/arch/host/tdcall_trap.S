/* Stands in for TDCALL in host builds: stores every register into a
 * tdcall_registers frame, lets the installed module serve it, and loads
 * the frame back, so the caller sees what the instruction would leave. */
	.text
	.globl arch_host_tdcall
	.type arch_host_tdcall, @function
arch_host_tdcall:
	pushq %rbp
	movq %rsp, %rbp
	subq $128, %rsp
	andq $-16, %rsp
	movq %rax, 0(%rsp)
	movq %rcx, 8(%rsp)
	movq %rdx, 16(%rsp)
	movq %rbx, 24(%rsp)
	movq %rsi, 32(%rsp)
	movq %rdi, 40(%rsp)
	movq %r8, 48(%rsp)
	movq %r9, 56(%rsp)
	movq %r10, 64(%rsp)
	movq %r11, 72(%rsp)
	movq %r12, 80(%rsp)
	movq %r13, 88(%rsp)
	movq %r14, 96(%rsp)
	movq %r15, 104(%rsp)
	movq %rsp, %rdi
	call arch_host_tdcall_serve
	movq 0(%rsp), %rax
	movq 8(%rsp), %rcx
	movq 16(%rsp), %rdx
	movq 24(%rsp), %rbx
	movq 32(%rsp), %rsi
	movq 40(%rsp), %rdi
	movq 48(%rsp), %r8
	movq 56(%rsp), %r9
	movq 64(%rsp), %r10
	movq 72(%rsp), %r11
	movq 80(%rsp), %r12
	movq 88(%rsp), %r13
	movq 96(%rsp), %r14
	movq 104(%rsp), %r15
	movq %rbp, %rsp
	popq %rbp
	ret
	.size arch_host_tdcall, . - arch_host_tdcall
	.section .note.GNU-stack, "", @progbits
