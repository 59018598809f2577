/* A multiboot (version 1) program that QEMU -kernel starts: it loads the
 * bootimage module like a boot loader and enters the 32-bit or the 64-bit
 * protected-mode entry. The multiboot header and the entry to loader_main
 * are in tests/boot/common/multiboot_start.S. */
	.text
	.code32

/* enter32(entry, page): flat segments of our own table, ESI = page. */
	.globl	enter32
enter32:
	movl	4(%esp), %eax
	movl	8(%esp), %esi
	lgdt	loader_gdt_register
	movl	$0x10, %ecx
	movl	%ecx, %ds
	movl	%ecx, %es
	movl	%ecx, %ss
	movl	%ecx, %fs
	movl	%ecx, %gs
	ljmp	$0x08, $1f
1:	jmp	*%eax

/* enter64(entry, page, cr3, cr4): long mode on the given tables, then
 * RSI = page and a jump to the entry. */
	.globl	enter64
enter64:
	movl	4(%esp), %edi
	movl	8(%esp), %esi
	movl	12(%esp), %edx
	movl	16(%esp), %ecx
	lgdt	loader_gdt_register
	movl	%ecx, %cr4
	movl	%edx, %cr3
	movl	$0xc0000080, %ecx
	rdmsr
	btsl	$8, %eax
	wrmsr
	movl	%cr0, %eax
	orl	$0x80000001, %eax
	movl	%eax, %cr0
	ljmp	$0x18, $2f
	.code64
2:	movl	%esi, %esi
	movl	%edi, %edi
	xorl	%eax, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	jmp	*%rdi
	.code32

	.data
	.balign	8
loader_gdt:
	.quad	0
	.quad	0x00cf9a000000ffff	/* 0x08: 32-bit code */
	.quad	0x00cf92000000ffff	/* 0x10: data */
	.quad	0x00af9a000000ffff	/* 0x18: 64-bit code */
loader_gdt_register:
	.word	. - loader_gdt - 1
	.long	loader_gdt

	.section .note.GNU-stack, "", @progbits
