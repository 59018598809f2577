/* The protected-mode head: the 32-bit entry at L, the 64-bit entry at
 * L + 0x200, the image move and the moved copy's entry. Everything here
 * runs position-independent: the 32-bit code finds L with a call, the
 * 64-bit code reaches every symbol relative to the running instructions. */

#define PAGE_LOAD_ALIGNMENT	0x230
#define PAGE_FOOTPRINT		0x260
#define PAGE_STACK_WORD_END	0x1e8
#define PAGE_RANGE_COUNT	0x1e8
#define PAGE_RANGES		0x2d0
#define RANGES_IN_PAGE		128
#define RANGE_SIZE		20
#define RANGE_USABLE		1
#define HEAD64_OFFSET		0x200	/* head64_entry - L, fixed by the image layout */
#define KERNEL_MIN_OUTPUT	0x1000000
#define SEL_CODE32		0x08
#define SEL_CODE64		0x10
#define SEL_DATA		0x18
#define SEL_TSS			0x20
#define MSR_EFER		0xc0000080
#define EFER_LME		8
#define CR4_PAE			0x20
#define CR4_KEEP		0x1060	/* PAE, MCE, LA57 */
#define CR0_LONG		0x80050033
#define HEAD_TABLES_SIZE	0x6000
#define HEAD_TABLE_FLAGS	0x7
#define HEAD_LEAF_FLAGS		0x183

/* --- 32-bit entry ----------------------------------------------------- */
	.section .head32, "ax"
	.code32
	.globl	head32_entry
	.type	head32_entry, @function
head32_entry:
	cld
	cli
	/* The page's entry_stack_word is a one-word stack: the return address
	 * of this call tells where the image runs. */
	leal	PAGE_STACK_WORD_END(%esi), %esp
	call	1f
1:	popl	%ebp
	subl	$(1b - head32_entry), %ebp		/* ebp = L */

	/* Our descriptor table; its null slot holds the table register image. */
	leal	(wrapper_gdt - head32_entry)(%ebp), %eax
	movl	%eax, 2(%eax)
	lgdt	(%eax)
	movl	$SEL_DATA, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %fs
	movl	%eax, %gs
	movl	%eax, %ss
	leal	(head_stack_top - head32_entry)(%ebp), %esp
	pushl	$SEL_CODE32
	leal	(2f - head32_entry)(%ebp), %eax
	pushl	%eax
	lret
2:
	call	idt32_vc_install
	call	cpu_long_mode_check
	testl	%eax, %eax
	jnz	cpu_unsupported_halt

	/* edi = T, the copy target (32-bit arithmetic). On 32-bit firmware
	 * the temporary page gives T = O, and the head's tables must stay in
	 * the image's own allocation: there O is L rounded up to a page,
	 * without the 16 MiB floor (the firmware may have loaded us lower). */
	cmpb	$1, (firmware_is_64bit - head32_entry)(%ebp)
	je	2f
	leal	0xfff(%ebp), %edi
	andl	$-0x1000, %edi
	jmp	4f
2:	call	output_address32			/* eax = O */
	jc	cpu_unsupported_halt
	movl	PAGE_FOOTPRINT(%esi), %edi
	subl	$(image_extent - head32_entry), %edi
	jae	3f
	xorl	%edi, %edi			/* a footprint below the image: T = O */
3:	/* The copy and its tables must lie below 4 GiB, inside the map built
	 * here: a page asking for more could only wrap T below L. */
	addl	%eax, %edi
	jc	cpu_unsupported_halt
	movl	%edi, %ecx
	addl	$(image_extent - head32_entry - 1), %ecx
	jc	cpu_unsupported_halt
	/* And in memory: the tables go there next. */
	call	usable_cover32
	jc	cpu_unsupported_halt

4:	movl	%cr4, %eax
	orl	$CR4_PAE, %eax
	movl	%eax, %cr4

	/* edx = the encryption bit in the entries' upper half, or 0. */
	call	cbit_position_probe
	xorl	%edx, %edx
	testl	%eax, %eax
	jz	8f
	leal	-32(%eax), %ecx
	movl	$1, %edx
	shll	%cl, %edx
	movl	$1, (sev_status_copy - head32_entry)(%ebp)
8:
	/* Six pages at T + the page-table area: top, third level, 4 x 512
	 * 2 MiB leaves covering 4 GiB. */
	addl	$(page_table_area - head32_entry), %edi	/* edi = tables */
	movl	%edx, %ebx
	pushl	%edi
	xorl	%eax, %eax
	movl	$(HEAD_TABLES_SIZE / 4), %ecx
	rep stosl
	popl	%edi

	leal	(0x1000 + HEAD_TABLE_FLAGS)(%edi), %eax
	movl	%eax, 0(%edi)
	movl	%ebx, 4(%edi)

	leal	(0x2000 + HEAD_TABLE_FLAGS)(%edi), %eax
	xorl	%ecx, %ecx
5:	movl	%eax, 0x1000(%edi, %ecx, 8)
	movl	%ebx, 0x1004(%edi, %ecx, 8)
	addl	$0x1000, %eax
	incl	%ecx
	cmpl	$4, %ecx
	jb	5b

	movl	$HEAD_LEAF_FLAGS, %eax
	xorl	%ecx, %ecx
6:	movl	%eax, 0x2000(%edi, %ecx, 8)
	movl	%ebx, 0x2004(%edi, %ecx, 8)
	addl	$0x200000, %eax
	incl	%ecx
	cmpl	$2048, %ecx
	jb	6b

	movl	%edi, %cr3
	movl	$MSR_EFER, %ecx
	rdmsr
	btsl	$EFER_LME, %eax
	wrmsr

	xorl	%eax, %eax
	lldt	%ax
	movl	$SEL_TSS, %eax
	ltr	%ax

	call	cbit_mapping_selftest32

	pushl	$SEL_CODE64
	leal	(head64_entry - head32_entry)(%ebp), %eax
	cmpb	$1, (firmware_is_64bit - head32_entry)(%ebp)
	je	7f
	leal	(mixed_entry64_resume - head32_entry)(%ebp), %eax
7:	pushl	%eax
	movl	$CR0_LONG, %eax
	movl	%eax, %cr0
	lret
	.size	head32_entry, . - head32_entry

/* eax = O = max(L rounded up to the page's load_alignment, 16 MiB), from
 * ebp = L and esi = the page; CF set when O does not fit in 32 bits. An
 * alignment that is no power of two (0 among them) rounds nothing, as in the
 * 64-bit entry: the mask arithmetic would give 0 or wrap, putting O and T
 * below L. */
	.type	output_address32, @function
output_address32:
	movl	PAGE_LOAD_ALIGNMENT(%esi), %ecx
	leal	-1(%ecx), %eax
	testl	%eax, %ecx
	jnz	1f
	testl	%ecx, %ecx
	jnz	2f
1:	movl	$1, %ecx
2:	leal	-1(%ecx), %eax
	addl	%ebp, %eax
	jc	4f
	negl	%ecx
	andl	%ecx, %eax
	cmpl	$KERNEL_MIN_OUTPUT, %eax
	jae	3f
	movl	$KERNEL_MIN_OUTPUT, %eax
	clc
3:
4:	ret
	.size	output_address32, . - output_address32

/* --- 64-bit entry ----------------------------------------------------- */
/* The image move runs here, below the payload, in two parts split at K
 * (.Lmove_split, a multiple of 8). T - L may be anything from 0 up: a
 * loader's page can put T a few bytes above L. The first part copies
 * [L + K, L + content) to T + K, highest word first; it writes nothing below
 * L + K, so its own instructions below K stay intact. It then jumps into the
 * copy at T + K, where the second part already stands whole, and that copies
 * [L, L + K) to [T, T + K): below its own code, from a source the first part
 * never wrote. Code behind the payload would lie inside the destination
 * whenever T - L is smaller than its offset. */
	.section .head64, "ax"
	.code64
	.globl	head64_entry
	.type	head64_entry, @function
head64_entry:
	cld
	cli
	xorl	%eax, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	movl	%eax, %fs
	movl	%eax, %gs

	leaq	_head(%rip), %rbp			/* L */
	/* rbx = O; an alignment that is no power of two rounds nothing, as
	 * in the 32-bit entry. In 64 bits neither sum wraps, so O >= L and
	 * T >= L. */
	movl	PAGE_LOAD_ALIGNMENT(%rsi), %ecx
	leal	-1(%rcx), %eax
	testl	%eax, %ecx
	jnz	3f
	testl	%ecx, %ecx
	jnz	4f
3:	xorl	%ecx, %ecx
	incl	%ecx
4:	leaq	-1(%rbp, %rcx), %rbx
	negq	%rcx
	andq	%rcx, %rbx
	cmpq	$KERNEL_MIN_OUTPUT, %rbx
	jae	1f
	movl	$KERNEL_MIN_OUTPUT, %ebx
1:	/* r12 = T */
	movl	PAGE_FOOTPRINT(%rsi), %eax
	subl	$(image_extent - head64_entry + HEAD64_OFFSET), %eax
	jae	2f
	xorl	%eax, %eax			/* a footprint below the image: T = O */
2:	leaq	(%rbx, %rax), %r12
	movq	%rsi, %r13				/* the page */
	movq	%r12, %r14
	subq	%rbp, %r14				/* T - L */

	/* The boot stack lies in the future copy, which the move does not reach. */
	leaq	head_stack_top(%rip), %rsp
	addq	%r14, %rsp
	andq	$-16, %rsp

	call	head64_prepare

	pushq	$0
	popfq

	/* First part: [L + K, L + content) to T + K, highest word first (T >= L:
	 * every source word is copied before it is overwritten). */
	leaq	_bss(%rip), %rcx
	leaq	-8(%rcx), %rsi
	leaq	-8(%rcx, %r14), %rdi
	leaq	.Lmove_split(%rip), %rax	/* L + K */
	subq	%rax, %rcx
	shrq	$3, %rcx
	std
	rep movsq
	addq	%r14, %rax
	jmp	*%rax				/* T + K, in the copy */

	.balign	8
.Lmove_split:
	/* Second part, in the copy: [L, L + K) to [T, T + K); rsi and rdi
	 * stand on the word below each K. */
	movl	$((.Lmove_split - head64_entry + HEAD64_OFFSET) / 8), %ecx
	std
	rep movsq
	cld

	/* The copy's descriptor table; the stack slot dies with the copy's
	 * cleared uninitialised data. */
	leaq	wrapper_gdt(%rip), %rax
	pushq	%rax
	pushw	$0x2f
	lgdt	(%rsp)
	addq	$10, %rsp

	movq	%rbx, %rdi
	movq	%r13, %rsi
	movq	%r12, %rdx
	jmp	relocated_image_entry		/* the copy's: the jump is relative */
	.size	head64_entry, . - head64_entry

/* What the 64-bit entry does between setting its stack and the move; it
 * returns before anything is moved. rbp = L, r12 = T, r13 = the page,
 * r14 = T - L, all kept. */
	.text
	.code64
	.type	head64_prepare, @function
head64_prepare:
	/* Nothing but the call here has used the boot stack at T yet: when the
	 * page's map has no usable memory over [O, T + image_extent), halt
	 * (silently: no console before the move) instead of running on a
	 * stack that is not there. Without a map there is nothing to go by. */
	movzbl	PAGE_RANGE_COUNT(%r13), %ecx
	testl	%ecx, %ecx
	jz	.Lmap_covers
	cmpl	$RANGES_IN_PAGE, %ecx
	jbe	1f
	movl	$RANGES_IN_PAGE, %ecx
1:	imull	$RANGE_SIZE, %ecx, %ecx
	leaq	PAGE_RANGES(%r13, %rcx), %r8		/* end of the entries */
	leaq	image_extent(%rip), %rdx
	subq	%rbp, %rdx
	addq	%r12, %rdx				/* T + image_extent */
	/* rax = how far usable memory reaches from O; each pass that moves
	 * it takes at least one more entry (any order, touching, overlapping). */
	movq	%rbx, %rax
.Lmap_pass:
	movq	%rax, %rsi
	leaq	PAGE_RANGES(%r13), %rdi
2:	cmpl	$RANGE_USABLE, 16(%rdi)
	jne	3f
	movq	(%rdi), %r9
	cmpq	%rax, %r9
	ja	3f					/* starts beyond the reach */
	addq	8(%rdi), %r9
	jc	.Lmap_covers				/* runs past the top */
	cmpq	%rax, %r9
	jbe	3f
	movq	%r9, %rax
	cmpq	%rdx, %rax
	jae	.Lmap_covers
3:	addq	$RANGE_SIZE, %rdi
	cmpq	%r8, %rdi
	jb	2b
	cmpq	%rsi, %rax
	jne	.Lmap_pass
	jmp	cpu_unsupported_halt
.Lmap_covers:
	subq	$8, %rsp				/* calls below see an aligned stack */
	leaq	wrapper_gdt_descriptor(%rip), %rax
	addq	%rax, 2(%rax)
	lgdt	(%rax)
	pushq	$SEL_CODE64
	leaq	1f(%rip), %rax
	pushq	%rax
	lretq
1:
	call	early_vector_table_install
	movq	%r13, %rdi
	call	sev_guest_bringup

	movq	%cr4, %rax
	andl	$CR4_KEEP, %eax
	movq	%rax, %cr4

	movq	%r13, %rdi
	leaq	spare_table_page(%rip), %rsi
	addq	%r14, %rsi
	call	paging_levels_switch
	addq	$8, %rsp
	ret
	.size	head64_prepare, . - head64_prepare

/* The moved copy: rdi = O, rsi = the page, rdx = T. */
	.globl	relocated_image_entry
	.type	relocated_image_entry, @function
relocated_image_entry:
	movq	%rdi, %rbx
	movq	%rsi, %r13
	movq	%rdx, %r12
	/* Clear the copy's uninitialised data; the boot stack in it is empty. */
	leaq	_bss(%rip), %rdi
	leaq	_ebss(%rip), %rcx
	subq	%rdi, %rcx
	shrq	$3, %rcx
	xorl	%eax, %eax
	rep stosq
	leaq	head_stack_top(%rip), %rsp

	call	boot_vector_table_install
	movq	%r13, %rdi
	call	boot_page_tables_build
	movq	%r13, %rdi
	movq	%rbx, %rsi
	call	decompressor_main
	movq	%r13, %rsi
	jmp	*%rax
	.size	relocated_image_entry, . - relocated_image_entry

/* --- 32-bit processor check -------------------------------------------- */
/* eax = 0 when the processor can run the kernel proper, 1 when not.
 * EFLAGS are preserved. */
	.code32
	.globl	cpu_long_mode_check
	.type	cpu_long_mode_check, @function
cpu_long_mode_check:
	pushfl
	pushl	%ebx
	pushl	$0
	popfl

	xorl	%eax, %eax
	cpuid
	cmpl	$1, %eax
	jb	.Lcheck_fail

	/* Intel family 6 model 0xd and later: make sure execute-disable is
	 * not disabled. */
	cmpl	$0x756e6547, %ebx		/* "Genu" */
	jne	.Lcheck_features
	cmpl	$0x49656e69, %edx		/* "ineI" */
	jne	.Lcheck_features
	cmpl	$0x6c65746e, %ecx		/* "ntel" */
	jne	.Lcheck_features
	movl	$1, %eax
	cpuid
	movl	%eax, %ecx
	andl	$0x0ff00f00, %eax
	shrl	$8, %eax			/* family */
	andl	$0x000f00f0, %ecx
	shrl	$4, %ecx			/* model */
	cmpl	$6, %eax
	ja	.Lcheck_xd
	jb	.Lcheck_features
	cmpl	$0xd, %ecx
	jb	.Lcheck_features
.Lcheck_xd:
	movl	$0x1a0, %ecx
	rdmsr
	btrl	$2, %edx			/* bit 34: execute-disable disable */
	jnc	.Lcheck_features
	wrmsr

.Lcheck_features:
	movl	$1, %eax
	cpuid
	andl	$0x07008161, %edx
	cmpl	$0x07008161, %edx
	jne	.Lcheck_fail
	movl	$0x80000000, %eax
	cpuid
	cmpl	$0x80000001, %eax
	jb	.Lcheck_fail
	movl	$0x80000001, %eax
	cpuid
	btl	$29, %edx
	jnc	.Lcheck_fail
	xorl	%eax, %eax
	jmp	.Lcheck_done
.Lcheck_fail:
	movl	$1, %eax
.Lcheck_done:
	popl	%ebx
	popfl
	ret
	.size	cpu_long_mode_check, . - cpu_long_mode_check

/* CF set when the page has a memory map whose usable entries (in any
 * order, touching or overlapping) do not cover [eax, ecx], eax <= ecx; esi =
 * the page. Without a map there is nothing to go by. eax is lost. */
	.type	usable_cover32, @function
usable_cover32:
	pushl	%ebx
	pushl	%edx
	pushl	%edi
	pushl	%ebp
	movzbl	PAGE_RANGE_COUNT(%esi), %edx
	testl	%edx, %edx
	jz	.Lcovered
	cmpl	$RANGES_IN_PAGE, %edx
	jbe	1f
	movl	$RANGES_IN_PAGE, %edx
1:	imull	$RANGE_SIZE, %edx, %ebp
	leal	PAGE_RANGES(%esi, %ebp), %ebp		/* end of the entries */
	/* eax = how far usable memory reaches from the start; each pass that
	 * moves it takes at least one more entry. */
.Lcover_pass:
	movl	%eax, %edx
	leal	PAGE_RANGES(%esi), %ebx
2:	cmpl	$RANGE_USABLE, 16(%ebx)
	jne	3f
	cmpl	$0, 4(%ebx)
	jne	3f				/* starts at 4 GiB or above */
	cmpl	%eax, (%ebx)
	ja	3f				/* starts beyond the reach */
	cmpl	$0, 12(%ebx)
	jne	.Lcovered			/* ends at 4 GiB or above */
	movl	(%ebx), %edi
	addl	8(%ebx), %edi
	jc	.Lcovered
	cmpl	%eax, %edi
	jbe	3f
	movl	%edi, %eax
	cmpl	%ecx, %eax
	ja	.Lcovered
3:	addl	$RANGE_SIZE, %ebx
	cmpl	%ebp, %ebx
	jb	2b
	cmpl	%edx, %eax
	jne	.Lcover_pass
	stc
	jmp	4f
.Lcovered:
	clc
4:	popl	%ebp
	popl	%edi
	popl	%edx
	popl	%ebx
	ret
	.size	usable_cover32, . - usable_cover32

	.globl	cpu_unsupported_halt
	.type	cpu_unsupported_halt, @function
cpu_unsupported_halt:
1:	hlt
	jmp	1b
	.size	cpu_unsupported_halt, . - cpu_unsupported_halt

/* --- descriptor tables -------------------------------------------------- */
	.data
	.balign	16
	.globl	wrapper_gdt_descriptor
wrapper_gdt_descriptor:
	.word	0x2f
	.quad	wrapper_gdt - wrapper_gdt_descriptor	/* the run-time address is added */
	.balign	16
	.globl	wrapper_gdt
wrapper_gdt:
	.word	0x2f			/* null slot: the 32-bit entry's register image */
	.long	0
	.word	0
	.quad	0x00cf9a000000ffff	/* 0x08: 32-bit code */
	.quad	0x00af9a000000ffff	/* 0x10: 64-bit code */
	.quad	0x00cf92000000ffff	/* 0x18: data */
	.quad	0x0080890000000000	/* 0x20: task state, 16 bytes */
	.quad	0

	/* The boot stack sits at the start of the uninitialised data. */
	.section .bss.head_stack, "aw", @nobits
	.globl	head_stack_area
	.balign	16
head_stack_area:
	.skip	0x4000

	.section .note.GNU-stack, "", @progbits
