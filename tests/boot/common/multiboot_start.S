/* The start of a multiboot (version 1) test loader: the header QEMU -kernel
 * looks for, and an entry that calls loader_main(magic, info) on a stack of
 * its own. The linker script puts .multiboot first. */
#define MB_MAGIC 0x1badb002
#define MB_FLAGS 0x3		/* modules page aligned, memory information */

	.section .multiboot, "a"
	.balign	4
	.long	MB_MAGIC, MB_FLAGS, -(MB_MAGIC + MB_FLAGS)

	.text
	.code32
	.globl	_start
_start:
	cli
	cld
	movl	$loader_stack_top, %esp
	pushl	%ebx			/* multiboot information */
	pushl	%eax			/* multiboot magic */
	call	loader_main
1:	hlt
	jmp	1b

	.bss
	.balign	16
	.skip	0x8000
loader_stack_top:
	.section .note.GNU-stack, "", @progbits
