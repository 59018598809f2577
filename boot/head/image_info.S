/* The record boot loaders find through image_info_offset: what kinds of
 * boot_data_node this image accepts. */
	.section .rodata.image_info, "a"
	.balign 8
	.globl image_info_record
	.hidden image_info_record
	.type image_info_record, @object
	.size image_info_record, 16
image_info_record:
	.ascii "ZsKw"		/* record_magic */
	.long 16		/* fixed_part_size */
	.long 16		/* total_size */
	.long 0x80000009	/* max_data_node_type: up to type 9, and indirect nodes */

	.section .note.GNU-stack, "", @progbits
