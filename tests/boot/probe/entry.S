/* Entry of the probe kernel and its relocated fields. Called at its physical
 * address on an identity map, RSI = the boot parameters page. */

	.section .text.entry, "ax"
	.code64
	.globl probe_entry
	.hidden probe_entry
	.type probe_entry, @function
probe_entry:
	/* Our own stack first: nothing says the caller's is usable. */
	leaq probe_stack_top(%rip), %rsp
	pushfq
	popq %rdi			/* RFLAGS as found on entry */
	cli
	call probe_main
1:	cli
	hlt
	jmp 1b

	/* The immediate is an absolute 32-bit field in code. */
	.globl probe_code_field
	.hidden probe_code_field
	.type probe_code_field, @function
probe_code_field:
	movq $probe_entry, %rax		/* R_X86_64_32S */
	ret

/* absolute64, fixed64, absolute32s, inverse32, anchor_offset, unused */
.macro reloc_sample name, anchor
	.balign 8
	.globl \name
	.hidden \name
	.type \name, @object
	.size \name, 32
\name:
	.quad \anchor
	.quad probe_fixed_target
	.reloc ., R_X86_64_32S, \anchor
	.long 0
	.long probe_fixed_target - .
	.long \anchor - .
	.long 0
.endm

	reloc_sample reloc_sample_text, probe_anchor_data

	.section .rodata.reloc, "a"
	reloc_sample reloc_sample_rodata, probe_entry
probe_anchor_rodata:
	.quad 0

	.section .data.reloc, "aw"
	reloc_sample reloc_sample_data, probe_anchor_rodata
probe_anchor_data:
	.quad 0
	reloc_sample reloc_sample_bss, probe_stack_top

	.section .note.probe, "a"
	.balign 4
	.long 2f - 1f			/* name size */
	.long 4f - 3f			/* descriptor size */
	.long 1				/* type */
1:	.asciz "probe"
2:	.balign 4
3:	.ascii "prb1"
4:

	.section .bss.stack, "aw", @nobits
	.balign 16
probe_stack:
	.skip 0x4000
probe_stack_top:

#ifdef PROBE_LARGE_BSS
	/* Behind every other uninitialised byte (probe.ld). */
	.section .large_bss, "aw", @nobits
	.balign 4096
	.globl large_bss
	.hidden large_bss
large_bss:
	.skip PROBE_LARGE_BSS
#endif

#ifdef PROBE_NOISE_FILE
	/* Incompressible read-only bytes, generated at build time. */
	.section .rodata.noise, "a"
	.balign 4096
	.globl probe_noise
	.hidden probe_noise
probe_noise:
	.incbin PROBE_NOISE_FILE
	.globl probe_noise_end
	.hidden probe_noise_end
probe_noise_end:
#endif

	.section .note.GNU-stack, "", @progbits
