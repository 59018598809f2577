/* The encrypted-guest calls of the 32-bit head, on a machine without
 * memory encryption: no #VC table is needed, no encryption bit is found
 * (and no MSR read), and there is no mapping to test. Each body decodes
 * the same in 32-bit and 64-bit mode. */
	.text
	.globl idt32_vc_install
idt32_vc_install:
	ret

	.globl cbit_position_probe
cbit_position_probe:
	xorl %eax, %eax
	ret

	.globl cbit_mapping_selftest32
cbit_mapping_selftest32:
	ret
	.section .note.GNU-stack, "", @progbits
