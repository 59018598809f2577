/* Real-mode entry of the setup, the BIOS interrupt trampoline, the loader's
 * hook call and the switch to 32-bit protected mode. */
	.code16
	.section .entry, "ax"
	.globl	rm_entry_stack_setup
rm_entry_stack_setup:
	movw	%ds, %ax
	movw	%ax, %es
	cld
	/* Nothing here may depend on CS until the far return below. */
	movw	%ss, %dx
	cmpw	%ax, %dx
	movw	%sp, %dx
	je	2f
	movw	$setup_image_end, %dx
	testb	$0x80, 0x211		/* load_flag_bits: heap may be used */
	jz	1f
	movw	0x224, %dx		/* heap_limit_offset */
1:	addw	$1024, %dx
	jnc	2f
	xorw	%dx, %dx
2:	andw	$~3, %dx
	jnz	3f
	movw	$0xfffc, %dx
3:	movw	%ax, %ss
	movzwl	%dx, %esp
	sti
	pushw	%ds
	pushw	$rm_entry_check_signature
	lretw

	.globl	rm_entry_check_signature
rm_entry_check_signature:
	cmpl	$0x5a5aaa55, setup_signature
	jne	no_signature
	movw	$__bss_start, %di
	movw	$setup_image_end, %cx
	subw	%di, %cx
	shrw	$2, %cx
	xorl	%eax, %eax
	rep stosl
	calll	setup_sequence
	jmp	rm_halt_loop

	/* The data may not have been loaded: the message lives here, and only
	 * the BIOS teletype prints it. */
no_signature:
	movw	$no_signature_text, %si
1:	lodsb
	testb	%al, %al
	jz	rm_halt_loop
	movb	$0x0e, %ah
	movw	$7, %bx
	movw	$1, %cx
	int	$0x10
	jmp	1b
rm_halt_loop:
	hlt
	jmp	rm_halt_loop
no_signature_text:
	.asciz	"\aNo setup signature found...\r\n"

	.text
/* void bios_int_trampoline(uint8_t vector, const bios_call_registers* in,
 *                          bios_call_registers* out) */
	.globl	bios_int_trampoline
bios_int_trampoline:
	movb	4(%esp), %al
	cmpb	%al, int_vector
	je	1f
	movb	%al, int_vector
	jmp	1f			/* drop the prefetched old byte */
1:	pushfl
	pushw	%fs
	pushw	%gs
	pushal
	movl	48(%esp), %esi		/* in */
	subl	$44, %esp
	movl	%esp, %edi
	movl	$11, %ecx
	rep movsl
	popal
	popw	%gs
	popw	%fs
	popw	%es
	popw	%ds
	popfl
	.byte	0xcd			/* int imm8 */
int_vector:
	.byte	0
	pushfl
	pushw	%ds
	pushw	%es
	pushw	%fs
	pushw	%gs
	pushal
	movw	%cs, %ax
	movw	%ax, %ds
	movw	%ax, %es
	cld
	movzwl	%sp, %esp
	movl	96(%esp), %edi		/* out */
	testl	%edi, %edi
	jz	2f
	movl	%esp, %esi
	movl	$11, %ecx
	rep movsl
2:	addl	$44, %esp
	popal
	popw	%gs
	popw	%fs
	popfl
	retl

/* void rm_far_call(uint32_t far_pointer): the loader's hook, which returns
 * with a far return and may change any register. */
	.globl	rm_far_call
rm_far_call:
	movl	4(%esp), %eax
	movl	%eax, hook_pointer
	pushal
	pushw	%ds
	pushw	%es
	pushw	%fs
	pushw	%gs
	lcallw	*hook_pointer
	popw	%gs
	popw	%fs
	popw	%es
	popw	%ds
	popal
	retl

/* void pm_far_jump(uint32_t entry, uint32_t page_linear) */
	.globl	pm_far_jump
pm_far_jump:
	movl	4(%esp), %eax		/* entry, kept through the switch */
	movl	8(%esp), %esi		/* page */
	xorl	%ebx, %ebx
	movw	%cs, %bx
	shll	$4, %ebx
	addl	%ebx, pm_jump_offset
	jmp	1f			/* fetch the changed jump afresh */
1:	movw	$0x18, %cx
	movw	$0x20, %di
	movl	%cr0, %edx
	orb	$1, %dl
	movl	%edx, %cr0
	.byte	0x66, 0xea		/* ljmpl $0x10, $pm32_landing + base */
pm_jump_offset:
	.long	pm32_landing
	.word	0x10

	.code32
	.globl	pm32_landing
pm32_landing:
	movw	%cx, %ds
	movw	%cx, %es
	movw	%cx, %fs
	movw	%cx, %gs
	movw	%cx, %ss
	addl	%ebx, %esp
	ltr	%di
	xorl	%ecx, %ecx
	lldt	%cx
	xorl	%edx, %edx
	xorl	%ebx, %ebx
	xorl	%ebp, %ebp
	xorl	%edi, %edi
	jmpl	*%eax

	.data
hook_pointer:
	.long	0

	.section .note.GNU-stack, "", @progbits
