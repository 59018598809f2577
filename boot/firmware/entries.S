/* Entries of the firmware roads. The PE entry and the 64-bit handover entry
 * clear the uninitialised data, then continue in C++ on the caller's stack.
 * The 64-bit handover entry lies 0x200 bytes after the 32-bit one. */

/* Clears [_bss, _ebss); keeps every register but rdi, rcx, rax. */
.macro clear_uninitialised_data
	leaq	_bss(%rip), %rdi
	leaq	_ebss(%rip), %rcx
	subq	%rdi, %rcx
	xorl	%eax, %eax
	cld
	rep stosb
.endm

	.text
	.code64

/* PE entry, firmware convention: image handle in RCX, system table in RDX.
 * On 32-bit firmware the image loader has zeroed the data already and the
 * 32-bit head has run, so nothing is cleared there. */
	.globl	firmware_app_entry
	.type	firmware_app_entry, @function
firmware_app_entry:
	movq	%rcx, %r8
	movq	%rdx, %r9
	cmpb	$0, firmware_is_64bit(%rip)
	je	1f
	clear_uninitialised_data
1:	movq	%r8, %rdi
	movq	%r9, %rsi
	andq	$-16, %rsp
	call	firmware_app_main
2:	cli
	hlt
	jmp	2b
	.size	firmware_app_entry, . - firmware_app_entry

	.balign	16
/* 32-bit handover entry: 32-bit firmware is not supported yet. */
	.code32
	.globl	handover_entry32, handover32_entry
	.type	handover_entry32, @function
handover_entry32:
handover32_entry:
	cli
1:	hlt
	jmp	1b

/* 64-bit handover entry: handle, system table and the loader's page in
 * RDI, RSI, RDX. */
	.org	handover_entry32 + 0x200
	.code64
	.globl	handover_entry64, handover64_entry
	.type	handover_entry64, @function
handover_entry64:
handover64_entry:
	jmp	handover64_body

	.type	handover64_body, @function
handover64_body:
	movq	%rdi, %r8
	movq	%rsi, %r9
	movq	%rdx, %r10
	clear_uninitialised_data
	movq	%r8, %rdi
	movq	%r9, %rsi
	movq	%r10, %rdx
	andq	$-16, %rsp
	call	efi_stub_entry
1:	cli
	hlt
	jmp	1b
	.size	handover64_body, . - handover64_body

/* Entry for 32-bit firmware, named by the .compat record: not supported
 * yet, it halts. */
	.code32
	.globl	pe32_compat_entry
	.type	pe32_compat_entry, @function
pe32_compat_entry:
	cli
1:	hlt
	jmp	1b
	.code64

	.section .note.GNU-stack, "", @progbits
