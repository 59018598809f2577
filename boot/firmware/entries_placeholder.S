/* Firmware entry points; they halt until the stub is built. The 64-bit
 * handover entry lies 0x200 bytes after the 32-bit one. */
	.text
	.code64
	.globl firmware_app_entry
firmware_app_entry:
	cli
1:	hlt
	jmp 1b

	.balign 16
	.code32
	.globl handover_entry32
handover_entry32:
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
	.section .note.GNU-stack, "", @progbits
