/* A multiboot (version 1) program that QEMU -kernel starts: it loads the
 * bootimage module the way an old real-mode boot loader does and enters the
 * setup in real mode, under conditions QEMU's own loader never produces.
 * The multiboot header and the entry to loader_main are in
 * tests/boot/common/multiboot_start.S. */
	.text
	.code32

/* enter_setup(): the parameters are in rm_params (filled by the caller). */
	.globl	enter_setup
enter_setup:
	lgdt	loader_gdt_register
	ljmp	$0x18, $pm16

	.section .lowcode, "ax"
	.code16
pm16:
	movw	$0x20, %ax
	movw	%ax, %ds
	movw	%ax, %es
	movw	%ax, %fs
	movw	%ax, %gs
	movw	%ax, %ss
	movl	%cr0, %eax
	andl	$~1, %eax
	movl	%eax, %cr0
	ljmpw	$0, $real
real:
	xorw	%ax, %ax
	movw	%ax, %ds
	movw	%ax, %es
	movw	%ax, %ss
	movw	$0x7000, %sp
	lidtl	rm_idt_register

	/* Interrupt controllers back at the BIOS vectors, masks kept. */
	inb	$0x21, %al
	movb	%al, %bl
	inb	$0xa1, %al
	movb	%al, %bh
	movb	$0x11, %al
	outb	%al, $0x20
	outb	%al, $0xa0
	movb	$0x08, %al
	outb	%al, $0x21
	movb	$0x70, %al
	outb	%al, $0xa1
	movb	$0x04, %al
	outb	%al, $0x21
	movb	$0x02, %al
	outb	%al, $0xa1
	movb	$0x01, %al
	outb	%al, $0x21
	outb	%al, $0xa1
	movb	%bl, %al
	outb	%al, $0x21
	movb	%bh, %al
	outb	%al, $0xa1

	/* The odd conditions: DS the setup segment, SS:SP as asked. */
	movw	rm_params + 0, %ax	/* setup segment */
	movw	rm_params + 2, %bx	/* stack segment */
	movw	rm_params + 4, %cx	/* stack pointer */
	addw	$0x20, %ax
	movw	%ax, entry_segment
	subw	$0x20, %ax
	movw	%bx, %ss
	movw	%cx, %sp
	movw	%ax, %ds
	movw	%ax, %es
	movw	%ax, %fs
	movw	%ax, %gs
	sti
	.byte	0xea			/* ljmp entry_segment:0 */
	.word	0
entry_segment:
	.word	0

/* The loader's hook, called by the setup instead of its own CLI and NMI
 * masking: it says on COM1 that it ran and whether interrupts were still on
 * when it was called, then turns them and NMI off. */
	.globl	rm_hook
rm_hook:
	pushfw
	cli
	pushal
	pushw	%ds
	xorw	%ax, %ax
	movw	%ax, %ds
	movb	$0x80, %al
	outb	%al, $0x70
	movw	%sp, %bp
	movw	$hook_text_if0, %si
	testw	$0x200, %ss:34(%bp)	/* the flags pushed first */
	jz	1f
	movw	$hook_text_if1, %si
1:	lodsb
	testb	%al, %al
	jz	3f
	movb	%al, %ah
	movw	$0x3fd, %dx
	movw	$0xffff, %cx
2:	inb	%dx, %al
	testb	$0x20, %al
	loopz	2b
	movb	%ah, %al
	movw	$0x3f8, %dx
	outb	%al, %dx
	jmp	1b
3:	popw	%ds
	popal
	popw	%ax			/* the flags: interrupts stay off */
	lretw
hook_text_if0:
	.asciz	"rmloader_hook=called,if=0\n"
hook_text_if1:
	.asciz	"rmloader_hook=called,if=1\n"

	.balign	4
	.globl	rm_params
rm_params:
	.word	0, 0, 0, 0
rm_idt_register:
	.word	0x3ff
	.long	0

	.data
	.balign	8
loader_gdt:
	.quad	0
	.quad	0x00cf9a000000ffff	/* 0x08: 32-bit code */
	.quad	0x00cf92000000ffff	/* 0x10: 32-bit data */
	.quad	0x00009a000000ffff	/* 0x18: 16-bit code, 64 KiB */
	.quad	0x000092000000ffff	/* 0x20: 16-bit data, 64 KiB */
loader_gdt_register:
	.word	. - loader_gdt - 1
	.long	loader_gdt

	.section .note.GNU-stack, "", @progbits
