/* Linked like a kernel proper (tests/boot/hello/hello.ld). */
OUTPUT_FORMAT("elf64-x86-64")
ENTRY(exit_value_entry_physical)
VIRTUAL_MINUS_PHYSICAL = 0xffffffff80000000;
PHDRS { text PT_LOAD FLAGS(5); }
SECTIONS
{
  . = 0xffffffff81000000;
  .text : AT(ADDR(.text) - VIRTUAL_MINUS_PHYSICAL) { *(.text .text.*) *(.rodata .rodata.*) } :text
  /DISCARD/ : { *(.comment) *(.note.gnu.property) *(.note.gnu.build-id) *(.eh_frame) }
}
exit_value_entry_physical = exit_value_entry - VIRTUAL_MINUS_PHYSICAL;
