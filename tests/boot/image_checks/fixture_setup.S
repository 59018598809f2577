/* A stand-in real-mode setup (ELF32 linked at 0) for the builder tests:
 * code from 0x26c, data from 0x4020, nothing in the holes; with
 * FAULT_HOLE_HEADER / FAULT_HOLE_COMPAT / FAULT_TOO_LARGE it breaks one rule. */
	.code16
	.section .setup_code, "ax"
	.globl setup_start
setup_start:
	cli
1:	hlt
	jmp 1b
	.section .setup_body, "a"
	.globl kernel_version
kernel_version:
	.asciz "6.10.10-quendo (fixture) #7 Mon Jan  5 00:00:00 UTC 2026"
#if defined(FAULT_HOLE_HEADER)
	.section .stray_header, "a"
	.byte 0x55
#elif defined(FAULT_HOLE_COMPAT)
	.section .stray_compat, "a"
	.byte 0x55
#elif defined(FAULT_TOO_LARGE)
	.section .stray_high, "a"
	.fill 0x20, 1, 0x55
#endif
	.section .note.GNU-stack, "", @progbits
