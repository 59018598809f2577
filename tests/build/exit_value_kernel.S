/* A kernel proper that reports one line and ends QEMU through the exit
 * device with EXIT_VALUE: 0, the first value a kernel of one's own writes
 * (QEMU's status 1, also its status when it cannot start), or one of 64 and
 * more (status 129 and more, also the status of a process ended by a signal). */
#ifndef EXIT_VALUE
#define EXIT_VALUE 0
#endif
	.text
	.globl exit_value_entry
exit_value_entry:
	cld
	lea	exit_value_text(%rip), %rsi
	mov	$0x3f8, %dx
1:	lodsb
	test	%al, %al
	jz	2f
	outb	%al, %dx
	jmp	1b
2:	mov	$EXIT_VALUE, %al
	outb	%al, $0xf4
3:	hlt
	jmp	3b

	.section .rodata
exit_value_text:
	.asciz "exit_value: running, ending through the exit device\r\n"

	.section .note.GNU-stack, "", @progbits
