/* Entries of the firmware roads. The PE entry and the 64-bit handover entry
 * clear the uninitialised data, then continue in C++ on the caller's stack.
 * The 64-bit handover entry lies 0x200 bytes after the 32-bit one. The
 * 32-bit entries, the resume point and the call thunk of 32-bit firmware
 * follow them. */

#define PAGE_LOAD_ALIGNMENT	0x230
#define PAGE_FOOTPRINT		0x260
#define SEL_CODE64		0x10
#define MSR_EFER		0xc0000080
#define EFER_LME		8
#define CR0_PG			0x80000000
#define CR4_PAE			0x20
#define EFI32_UNSUPPORTED	0x80000003

/* mixed_mode_state: the firmware's registers as the 32-bit entries found
 * them (descriptor registers in their 64-bit form, upper halves 0). */
#define MM_GDT			0
#define MM_IDT			10
#define MM_CS			20
#define MM_DS			22
#define MM_ESP			24
#define MM_HANDLE		28
#define MM_SYSTAB		32
#define MM_PAGE			36
#define MM_SIZE			40

/* Clears [_bss, _ebss); keeps every register but rdi, rcx, rax. */
.macro clear_uninitialised_data
	leaq	_bss(%rip), %rdi
	leaq	_ebss(%rip), %rcx
	subq	%rdi, %rcx
	xorl	%eax, %eax
	cld
	rep stosb
.endm

	.text
	.code64

/* PE entry, firmware convention: image handle in RCX, system table in RDX.
 * On 32-bit firmware the image loader has zeroed the data already and the
 * 32-bit head has run, so nothing is cleared there. */
	.globl	firmware_app_entry
	.type	firmware_app_entry, @function
firmware_app_entry:
	movq	%rcx, %r8
	movq	%rdx, %r9
	cmpb	$0, firmware_is_64bit(%rip)
	je	1f
	clear_uninitialised_data
1:	movq	%r8, %rdi
	movq	%r9, %rsi
	andq	$-16, %rsp
	call	firmware_app_main
2:	cli
	hlt
	jmp	2b
	.size	firmware_app_entry, . - firmware_app_entry

	.balign	16
/* 32-bit handover entry: handle, system table and the loader's page on the
 * stack above the return address, as in a 32-bit call. */
	.code32
	.globl	handover_entry32, handover32_entry
	.type	handover_entry32, @function
handover_entry32:
handover32_entry:
	call	1f
1:	popl	%ebx
	leal	(_bss - 1b)(%ebx), %edi
	leal	(_ebss - 1b)(%ebx), %ecx
	subl	%edi, %ecx
	shrl	$2, %ecx
	xorl	%eax, %eax
	cld
	rep stosl
	addl	$4, %esp			/* the return address */
	movl	0(%esp), %ecx
	movl	4(%esp), %edx
	movl	8(%esp), %eax
	movl	%eax, (mixed_mode_state + MM_PAGE - 1b)(%ebx)
	jmp	mixed_entry32_common
	.size	handover_entry32, . - handover_entry32

/* 64-bit handover entry: handle, system table and the loader's page in
 * RDI, RSI, RDX. */
	.org	handover_entry32 + 0x200
	.code64
	.globl	handover_entry64, handover64_entry
	.type	handover_entry64, @function
handover_entry64:
handover64_entry:
	jmp	handover64_body

	.type	handover64_body, @function
handover64_body:
	movq	%rdi, %r8
	movq	%rsi, %r9
	movq	%rdx, %r10
	clear_uninitialised_data
	movq	%r8, %rdi
	movq	%r9, %rsi
	movq	%r10, %rdx
	andq	$-16, %rsp
	call	efi_stub_entry
1:	cli
	hlt
	jmp	1b
	.size	handover64_body, . - handover64_body

/* Entry for 32-bit firmware, named by the .compat record; IA32 convention.
 * Returns EFI_UNSUPPORTED only when the processor cannot run 64-bit code. */
	.code32
	.globl	pe32_compat_entry
	.type	pe32_compat_entry, @function
pe32_compat_entry:
	pushl	%ebp
	movl	%esp, %ebp
	pushl	%ebx
	call	cpu_long_mode_check
	testl	%eax, %eax
	jz	1f
	movl	$EFI32_UNSUPPORTED, %eax
	popl	%ebx
	popl	%ebp
	ret
1:	movl	8(%ebp), %ecx
	movl	12(%ebp), %edx
	jmp	mixed_entry32_common
	.size	pe32_compat_entry, . - pe32_compat_entry

/* Both 32-bit entries: ecx = image handle, edx = system table. Saves the
 * firmware's state, gives the head a temporary page on the firmware's
 * stack and enters it with paging off. */
	.globl	mixed_entry32_common
	.type	mixed_entry32_common, @function
mixed_entry32_common:
	call	1f
1:	popl	%ebx
	leal	(mixed_mode_state - 1b)(%ebx), %edi
	sgdt	MM_GDT(%edi)
	movw	%cs, MM_CS(%edi)
	movw	%ds, MM_DS(%edi)
	sidt	MM_IDT(%edi)
	movl	%esp, MM_ESP(%edi)
	movl	%ecx, MM_HANDLE(%edi)
	movl	%edx, MM_SYSTAB(%edi)
	movb	$0, (firmware_is_64bit - 1b)(%ebx)

	/* The temporary page: only the two fields the head reads. */
	subl	$4096, %esp
	movl	%esp, %esi
	movl	$0x1000, PAGE_LOAD_ALIGNMENT(%esi)
	leal	(image_extent - 1b)(%ebx), %eax
	leal	(head32_entry - 1b)(%ebx), %edx
	subl	%edx, %eax
	movl	%eax, PAGE_FOOTPRINT(%esi)

	movl	%cr0, %eax
	andl	$~CR0_PG, %eax
	movl	%eax, %cr0
	jmp	*%edx
	.size	mixed_entry32_common, . - mixed_entry32_common

/* Reached from the 32-bit head in 64-bit mode. The stub runs on the
 * firmware's stack, below 4 GiB. */
	.code64
	.globl	mixed_entry64_resume
	.type	mixed_entry64_resume, @function
mixed_entry64_resume:
	leaq	mixed_mode_state(%rip), %rax
	movl	MM_HANDLE(%rax), %ecx
	movl	MM_SYSTAB(%rax), %edx
	movl	MM_PAGE(%rax), %r8d
	movl	MM_ESP(%rax), %esp
	andq	$-8, %rsp
	testl	%r8d, %r8d
	jz	mixed_mode_pe_entry_adapter
	movl	%ecx, %edi
	movl	%edx, %esi
	movl	%r8d, %edx
	andq	$-16, %rsp
	call	efi_stub_entry
1:	cli
	hlt
	jmp	1b
	.size	mixed_entry64_resume, . - mixed_entry64_resume

/* The PE entry as 64-bit firmware calls it: RCX, RDX and the 32-byte
 * reserve above the return address. */
	.type	mixed_mode_pe_entry_adapter, @function
mixed_mode_pe_entry_adapter:
	andq	$-16, %rsp
	subq	$32, %rsp
	call	firmware_app_entry
1:	cli
	hlt
	jmp	1b
	.size	mixed_mode_pe_entry_adapter, . - mixed_mode_pe_entry_adapter

/* uint32_t firmware32_call_thunk(uint32_t function, uint64_t a0 .. a7):
 * calls a 32-bit firmware function with the eight values, truncated to 32
 * bits, as its stack arguments, in 32-bit protected mode without paging on
 * the firmware's descriptor tables, and comes back with interrupts off on
 * the image's tables, CR3 and CR4. */
#define TF_ARGS		0
#define TF_GDT		32
#define TF_IDT		48
#define TF_CR3		64
#define TF_CR4		72
#define TF_DS		80
#define TF_ES		84
#define TF_SS		88
#define TF_SIZE		96
	.globl	firmware32_call_thunk
	.type	firmware32_call_thunk, @function
firmware32_call_thunk:
	pushq	%rbp
	movq	%rsp, %rbp
	pushq	%rbx
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	subq	$TF_SIZE, %rsp
	andq	$-16, %rsp
	movq	%rsp, %rbx

	movl	%ds, %eax
	movl	%eax, TF_DS(%rbx)
	movl	%es, %eax
	movl	%eax, TF_ES(%rbx)
	movl	%ss, %eax
	movl	%eax, TF_SS(%rbx)
	movl	%esi, TF_ARGS + 0(%rbx)
	movl	%edx, TF_ARGS + 4(%rbx)
	movl	%ecx, TF_ARGS + 8(%rbx)
	movl	%r8d, TF_ARGS + 12(%rbx)
	movl	%r9d, TF_ARGS + 16(%rbx)
	movl	16(%rbp), %eax
	movl	%eax, TF_ARGS + 20(%rbx)
	movl	24(%rbp), %eax
	movl	%eax, TF_ARGS + 24(%rbx)
	movl	32(%rbp), %eax
	movl	%eax, TF_ARGS + 28(%rbx)
	sgdt	TF_GDT(%rbx)
	sidt	TF_IDT(%rbx)
	movq	%cr3, %rax
	movq	%rax, TF_CR3(%rbx)
	movq	%cr4, %rax
	movq	%rax, TF_CR4(%rbx)
	movl	%edi, %esi			/* the function */

	leaq	mixed_mode_state(%rip), %rax
	lidt	MM_IDT(%rax)
	lgdt	MM_GDT(%rax)
	movzwl	MM_DS(%rax), %edx
	movzwl	MM_CS(%rax), %ecx
	pushq	%rcx
	leaq	1f(%rip), %rcx
	pushq	%rcx
	lretq

	.code32
1:	movl	%edx, %ds
	movl	%edx, %es
	movl	%edx, %fs
	movl	%edx, %gs
	movl	%edx, %ss
	movl	%ebx, %esp			/* the argument words */
	movl	%cr3, %eax
	movl	%eax, %cr3
	movl	%cr0, %eax
	andl	$~CR0_PG, %eax
	movl	%eax, %cr0
	movl	$MSR_EFER, %ecx
	rdmsr
	btrl	$EFER_LME, %eax
	wrmsr

	call	*%esi
	cli
	movl	%eax, %esi			/* the status */

	lidt	TF_IDT(%ebx)
	lgdt	TF_GDT(%ebx)
	movl	TF_CR4(%ebx), %eax
	orl	$CR4_PAE, %eax
	movl	%eax, %cr4
	movl	TF_CR3(%ebx), %eax
	movl	%eax, %cr3
	movl	$MSR_EFER, %ecx
	rdmsr
	btsl	$EFER_LME, %eax
	wrmsr
	xorl	%eax, %eax
	lldt	%ax
	movl	%cr0, %eax
	orl	$CR0_PG, %eax
	movl	%eax, %cr0
	pushl	$SEL_CODE64
	call	2f
2:	addl	$(3f - 2b), (%esp)
	lret

	.code64
3:	movl	%ebx, %ebx			/* upper halves are not kept in 32-bit mode */
	movl	%ebp, %ebp
	movl	TF_SS(%rbx), %eax
	movl	%eax, %ss
	movl	TF_ES(%rbx), %eax
	movl	%eax, %es
	movl	TF_DS(%rbx), %eax
	movl	%eax, %ds
	xorl	%eax, %eax
	movl	%eax, %fs
	movl	%eax, %gs
	movl	%esi, %eax
	leaq	-40(%rbp), %rsp
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbx
	popq	%rbp
	ret
	.size	firmware32_call_thunk, . - firmware32_call_thunk

	.data
	.balign	16
	.globl	mixed_mode_state
	.type	mixed_mode_state, @object
mixed_mode_state:
	.fill	MM_SIZE, 1, 0
	.size	mixed_mode_state, MM_SIZE

	.section .note.GNU-stack, "", @progbits
