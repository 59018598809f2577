/* A kernel proper that reports one line and ends QEMU with exit value 0,
 * the first value a kernel of one's own writes to the exit device: QEMU then
 * exits with status 1, the same status as when it cannot start at all. */
	.text
	.globl zero_exit_entry
zero_exit_entry:
	cld
	lea	zero_exit_text(%rip), %rsi
	mov	$0x3f8, %dx
1:	lodsb
	test	%al, %al
	jz	2f
	outb	%al, %dx
	jmp	1b
2:	xor	%eax, %eax
	outb	%al, $0xf4
3:	hlt
	jmp	3b

	.section .rodata
zero_exit_text:
	.asciz "zero_exit: running, ending with exit value 0\r\n"

	.section .note.GNU-stack, "", @progbits
