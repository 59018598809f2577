/* A stand-in protected-mode part for the image-tool tests: every symbol the
 * image builder reads, at the places the image's own link puts them, with
 * entries that only halt. Linked with boot/image.ld and a packed payload. */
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
	/* Where the real head moves the image: the inspector looks for it here. */
	std
	rep movsq
	cld

	.text
	.globl firmware_app_entry
firmware_app_entry:
	cli
1:	hlt
	jmp 1b
	.balign 16
	.globl handover_entry32
handover_entry32:
	.code32
	cli
1:	hlt
	jmp 1b
	.org handover_entry32 + 0x200
	.code64
	.globl handover_entry64
handover_entry64:
	cli
1:	hlt
	jmp 1b
	.code32
	.globl pe32_compat_entry
pe32_compat_entry:
	cli
1:	hlt
	jmp 1b
	.code64

	/* Initialised data whose size is not a multiple of 0x200. */
	.data
	.globl fixture_data
fixture_data:
	.fill 0x123, 1, 0x5a

	.section .bss.head_stack, "aw", @nobits
	.balign 16
	.skip 0x4000

	.section .note.GNU-stack, "", @progbits
