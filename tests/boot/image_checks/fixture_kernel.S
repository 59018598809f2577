/* One source for the packer's refusal fixtures: FAULT_* picks the fault. */
	.text
	.globl fixture_entry
fixture_entry:
	hlt
	jmp fixture_entry

	.data
fixture_anchor:
#if defined(FAULT_NO_RELOCS)
	.quad 0				/* nothing to relocate at all */
#else
	.quad fixture_anchor		/* an ordinary R_X86_64_64 */
#endif
#if defined(FAULT_PC64_FIXED)
	.quad fixture_fixed_target - .	/* R_X86_64_PC64 to a fixed target */
#elif defined(FAULT_GOTPCREL)
	.reloc ., R_X86_64_GOTPCREL, fixture_anchor
	.long 0
#endif

	.bss
#if defined(FAULT_HUGE_BSS)
	.skip 0x3f000000		/* with the rest, more than the mapping holds */
#else
	.skip 0x100
#endif

#if defined(FAULT_FIELD_OUTSIDE_WINDOW)
	.section .late, "aw"
	.quad fixture_anchor
#endif
	.section .note.GNU-stack, "", @progbits
