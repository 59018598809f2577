/* The smallest kernel proper the image can carry: entered in 64-bit mode at
 * its physical address, it writes one line to COM1 and ends QEMU through
 * the isa-debug-exit port (iobase 0xf4; status 33). Position-independent:
 * its one relocation is place-relative inside itself. EXIT_VALUE picks the
 * value it ends QEMU with (tests/build boots it with 0 and 65 as well). */
#ifndef EXIT_VALUE
#define EXIT_VALUE 0x10
#endif
	.text
	.globl hello_entry
hello_entry:
	cld
	lea	hello_text(%rip), %rsi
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
hello_text:
	.asciz "hello: a kernel proper of our own is running\r\n"

	.section .note.GNU-stack, "", @progbits
