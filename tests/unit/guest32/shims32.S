/* The privileged instructions of the 32-bit routines, as calls: each saves
 * every register, hands them to a C++ function of the test as one record,
 * and puts back what that function left there (CF from host32_carry).
 * Also the way in to the #VC handler: an interrupt frame as the processor
 * builds it for a #VC raised by a CPUID. */
	.text
	.code32

.macro shim name, target
	.globl	\name
\name:
	pushal
	movl	%esp, %ebx
	andl	$-16, %esp
	subl	$12, %esp
	pushl	%ebx
	call	\target
	movl	%ebx, %esp
	popal
	btl	$0, host32_carry
	ret
.endm

	shim	host32_rdmsr, sim32_rdmsr
	shim	host32_wrmsr, sim32_wrmsr
	shim	host32_cpuid, sim32_cpuid
	shim	host32_vmgexit, sim32_vmgexit
	shim	host32_hlt, sim32_hlt
	shim	host32_lidt, sim32_lidt
	shim	host32_cr0_read, sim32_cr0_read
	shim	host32_cr0_write, sim32_cr0_write
	shim	host32_rdrand, sim32_rdrand

/* vc32_invoke(): loads vc32_in's EAX-EDX and the callee-saved patterns,
 * enters the handler with exit code vc32_exit_code, and stores what the
 * handler's IRET returns with into vc32_out. */
	.globl	vc32_invoke
vc32_invoke:
	pushal
	movl	%esp, vc32_saved_esp
	pushfl
	pushl	%cs
	pushl	$vc32_cpuid
	pushl	vc32_exit_code
	movl	vc32_in + 0, %eax
	movl	vc32_in + 4, %ebx
	movl	vc32_in + 8, %ecx
	movl	vc32_in + 12, %edx
	movl	vc32_in + 16, %esi
	movl	vc32_in + 20, %edi
	movl	vc32_in + 24, %ebp
	jmp	vc_handler32_cpuid
vc32_cpuid:
	cpuid				/* never executed: the handler steps over it */
	movl	%eax, vc32_out + 0
	movl	%ebx, vc32_out + 4
	movl	%ecx, vc32_out + 8
	movl	%edx, vc32_out + 12
	movl	%esi, vc32_out + 16
	movl	%edi, vc32_out + 20
	movl	%ebp, vc32_out + 24
	movl	%esp, vc32_out + 28
	movl	vc32_saved_esp, %esp
	popal
	ret

/* call_keeping(fn): calls fn with patterns in ebx, esi, edi, ebp; returns
 * eax, and records in kept_ok whether the four came back unchanged. */
	.globl	call_keeping
call_keeping:
	pushl	%ebp
	pushl	%ebx
	pushl	%esi
	pushl	%edi
	movl	20(%esp), %eax
	movl	$0x11111111, %ebx
	movl	$0x22222222, %esi
	movl	$0x33333333, %edi
	movl	$0x44444444, %ebp
	call	*%eax
	movl	$1, kept_ok
	cmpl	$0x11111111, %ebx
	jne	1f
	cmpl	$0x22222222, %esi
	jne	1f
	cmpl	$0x33333333, %edi
	jne	1f
	cmpl	$0x44444444, %ebp
	je	2f
1:	movl	$0, kept_ok
2:	popl	%edi
	popl	%esi
	popl	%ebx
	popl	%ebp
	ret

	.section .note.GNU-stack, "", @progbits
