/* A kernel proper whose boot fails before it reports anything: with an
 * empty interrupt table its first exception resets the machine (a triple
 * fault), which QEMU -no-reboot turns into exit status 0. */
	.text
	.globl reset_entry
reset_entry:
	lidt	empty_idt(%rip)
	ud2

	.section .rodata
empty_idt:
	.word 0
	.quad 0

	.section .note.GNU-stack, "", @progbits
