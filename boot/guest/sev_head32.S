/* The 32-bit head's encrypted-guest pieces: the encryption-bit probe, the
 * one-gate #VC table with its CPUID handler over the GHCB MSR protocol, and
 * the self-test of the new tables before paging is enabled. They run before
 * long mode at whatever address the image was loaded: data is reached
 * relative to the running code. cbit_position_probe decodes the same in
 * 32-bit and 64-bit mode.
 *
 * A host test build (GUEST32_HOSTED) turns each privileged instruction into
 * a call to the test's simulated machine; such a call keeps every register
 * the instruction does not write. */

#define MSR_GHCB		0xc0010130
#define MSR_SEV_STATUS		0xc0010131
#define VECTOR_VC		29
#define EXIT_CPUID		0x72
#define SEL_CODE32		0x08
#define GATE_INTERRUPT32	0x8e00

#if defined(GUEST32_HOSTED)
#define RDMSR		call host32_rdmsr
#define WRMSR		call host32_wrmsr
#define CPUID		call host32_cpuid
#define VMGEXIT		call host32_vmgexit
#define HLT		call host32_hlt
#define LIDT_EAX	call host32_lidt	/* eax = the descriptor */
#define CR0_TO_EAX	call host32_cr0_read
#define EAX_TO_CR0	call host32_cr0_write
#define RDRAND_EAX	call host32_rdrand
#else
#define RDMSR		rdmsr
#define WRMSR		wrmsr
#define CPUID		cpuid
#define VMGEXIT		rep; vmmcall
#define HLT		hlt
#define LIDT_EAX	lidt (%eax)
#define CR0_TO_EAX	movl %cr0, %eax
#define EAX_TO_CR0	movl %eax, %cr0
#define RDRAND_EAX	rdrand %eax
#endif

	.text
	.code32

/* eax = the encryption-bit position, or 0 when memory is not encrypted. */
	.globl	cbit_position_probe
	.type	cbit_position_probe, @function
cbit_position_probe:
	pushl	%ebx
	movl	$0x80000000, %eax
	CPUID
	cmpl	$0x8000001f, %eax
	jb	1f
	movl	$0x8000001f, %eax
	CPUID
	btl	$1, %eax
	jnc	1f
	movl	%ebx, %edx			/* keep EBX across RDMSR */
	pushl	%edx
	movl	$MSR_SEV_STATUS, %ecx
	RDMSR
	popl	%edx
	btl	$0, %eax
	jnc	1f
	movl	%edx, %eax
	andl	$0x3f, %eax
	popl	%ebx
	ret
1:	xorl	%eax, %eax
	popl	%ebx
	ret
	.size	cbit_position_probe, . - cbit_position_probe

/* idt32_gate_write(handler, vector, table), cdecl. */
	.globl	idt32_gate_write
	.type	idt32_gate_write, @function
idt32_gate_write:
	movl	4(%esp), %eax			/* handler */
	movl	8(%esp), %ecx			/* vector */
	movl	12(%esp), %edx			/* table */
	leal	(%edx, %ecx, 8), %edx
	movl	%eax, %ecx
	andl	$0xffff, %ecx
	orl	$(SEL_CODE32 << 16), %ecx
	movl	%ecx, (%edx)
	andl	$0xffff0000, %eax
	orl	$GATE_INTERRUPT32, %eax
	movl	%eax, 4(%edx)
	ret
	.size	idt32_gate_write, . - idt32_gate_write

/* Gate 29 -> vc_handler32_cpuid, then LIDT. Keeps ebx, esi, edi, ebp. */
	.globl	idt32_vc_install
	.type	idt32_vc_install, @function
idt32_vc_install:
	call	1f
1:	popl	%edx
	leal	(idt32 - 1b)(%edx), %eax
	pushl	%edx
	pushl	%eax				/* table */
	pushl	$VECTOR_VC
	leal	(vc_handler32_cpuid - 1b)(%edx), %ecx
	pushl	%ecx
	call	idt32_gate_write
	addl	$12, %esp
	popl	%edx
	leal	(idt32 - 1b)(%edx), %ecx
	leal	(idt32_descriptor - 1b)(%edx), %eax
	movl	%ecx, 2(%eax)
	LIDT_EAX
	ret
	.size	idt32_vc_install, . - idt32_vc_install

/* ghcb_msr_cpuid_query32(index, function), cdecl: eax = 0 and edx = the
 * value, or eax = -1. */
	.globl	ghcb_msr_cpuid_query32
	.type	ghcb_msr_cpuid_query32, @function
ghcb_msr_cpuid_query32:
	movl	4(%esp), %eax
	shll	$30, %eax
	orl	$0x004, %eax
	movl	8(%esp), %edx
	movl	$MSR_GHCB, %ecx
	WRMSR
	VMGEXIT
	RDMSR
	testl	$0x3ffff000, %eax		/* bits 12-29 must be clear */
	jnz	1f
	andl	$0xfff, %eax
	cmpl	$0x005, %eax
	jne	1f
	xorl	%eax, %eax
	ret
1:	movl	$-1, %eax
	ret
	.size	ghcb_msr_cpuid_query32, . - ghcb_msr_cpuid_query32

/* #VC entry: [esp] = the exit code, then eip, cs, eflags. */
	.globl	vc_handler32_cpuid
	.type	vc_handler32_cpuid, @function
vc_handler32_cpuid:
	pushl	%eax				/* 12(%esp) */
	pushl	%ebx				/*  8(%esp) */
	pushl	%ecx				/*  4(%esp) */
	pushl	%edx				/*  0(%esp) */
	cmpl	$EXIT_CPUID, 16(%esp)
	jne	vc32_terminate
	/* Saved slots of EAX, EBX, ECX, EDX by index 0-3: 12, 8, 4, 0. */
	movl	12(%esp), %ebx			/* the function */
	pushl	%esi
	pushl	%edi
	xorl	%edi, %edi			/* index */
2:	pushl	%ebx
	pushl	%edi
	call	ghcb_msr_cpuid_query32
	addl	$8, %esp
	testl	%eax, %eax
	jnz	vc32_terminate
	/* slot = 8 (esi, edi pushed) + 12 - 4 x index */
	movl	$3, %ecx
	subl	%edi, %ecx
	movl	%edx, 8(%esp, %ecx, 4)
	incl	%edi
	cmpl	$4, %edi
	jb	2b
	popl	%edi
	popl	%esi
	movl	12(%esp), %eax			/* the new EAX */
	cmpl	$0x80000000, %ebx
	jne	3f
	cmpl	$0x8000001f, %eax
	jb	vc32_terminate
3:	cmpl	$0x8000001f, %ebx
	jne	4f
	btl	$1, %eax
	jnc	vc32_terminate
4:	popl	%edx
	popl	%ecx
	popl	%ebx
	popl	%eax
	addl	$4, %esp			/* the exit code */
	addl	$2, (%esp)			/* past CPUID */
	iret
	.size	vc_handler32_cpuid, . - vc_handler32_cpuid

/* Termination request (reason set 0, code 0), for ever. */
	.type	vc32_terminate, @function
vc32_terminate:
	movl	$MSR_GHCB, %ecx
	movl	$0x100, %eax
	xorl	%edx, %edx
	WRMSR
	VMGEXIT
	HLT
	jmp	vc32_terminate
	.size	vc32_terminate, . - vc32_terminate

/* Called with the new tables in CR3, paging still off. Keeps ebx, esi,
 * edi, ebp. */
	.globl	cbit_mapping_selftest32
	.type	cbit_mapping_selftest32, @function
cbit_mapping_selftest32:
	pushl	%ebx
	pushl	%esi
	call	1f
1:	popl	%ebx
	cmpl	$0, (sev_status_copy - 1b)(%ebx)
	je	9f
2:	RDRAND_EAX
	jnc	2b
	movl	%eax, %esi
3:	RDRAND_EAX
	jnc	3b
	movl	%eax, %edx
	movl	%esi, (cbit_test_word - 1b)(%ebx)
	movl	%edx, (cbit_test_word + 4 - 1b)(%ebx)
	CR0_TO_EAX
	movl	%eax, %ecx
	movl	$0x80000001, %eax
	EAX_TO_CR0
	cmpl	%esi, (cbit_test_word - 1b)(%ebx)
	jne	8f
	cmpl	%edx, (cbit_test_word + 4 - 1b)(%ebx)
	jne	8f
	movl	%ecx, %eax
	EAX_TO_CR0
9:	popl	%esi
	popl	%ebx
	ret
8:	HLT
	jmp	8b
	.size	cbit_mapping_selftest32, . - cbit_mapping_selftest32

	.data
	.balign	8
	.globl	idt32
idt32:
	.fill	32, 8, 0
	.globl	idt32_descriptor
idt32_descriptor:
	.word	0xff
	.long	0

	.section .note.GNU-stack, "", @progbits
