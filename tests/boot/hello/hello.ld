/* Linked like a kernel proper: virtual 0xffffffff81000000, physical
 * 0x1000000, entered at the physical address of hello_entry. */
OUTPUT_FORMAT("elf64-x86-64")
ENTRY(hello_entry_physical)
VIRTUAL_MINUS_PHYSICAL = 0xffffffff80000000;
PHDRS { text PT_LOAD FLAGS(5); }
SECTIONS
{
  . = 0xffffffff81000000;
  .text : AT(ADDR(.text) - VIRTUAL_MINUS_PHYSICAL) { *(.text .text.*) *(.rodata .rodata.*) } :text
  /DISCARD/ : { *(.comment) *(.note.gnu.property) *(.note.gnu.build-id) *(.eh_frame) }
}
hello_entry_physical = hello_entry - VIRTUAL_MINUS_PHYSICAL;
