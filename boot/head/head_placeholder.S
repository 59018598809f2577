/* Entry points at their fixed offsets; they halt until the head is built. */
	.section .head32, "ax"
	.code32
	.globl head32_entry
head32_entry:
	cli
1:	hlt
	jmp 1b

	.section .head64, "ax"
	.code64
	.globl head64_entry
head64_entry:
	cli
1:	hlt
	jmp 1b

	/* The boot stack sits at the start of the uninitialised data. */
	.section .bss.head_stack, "aw", @nobits
	.globl head_stack_area
	.balign 16
head_stack_area:
	.skip 0x4000
	.section .note.GNU-stack, "", @progbits
