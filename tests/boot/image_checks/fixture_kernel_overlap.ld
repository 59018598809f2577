/* fixture_kernel.S with its data placed over its code in physical memory. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(fixture_entry_physical)
PHDRS { text PT_LOAD FLAGS(5); data PT_LOAD FLAGS(6); }
SECTIONS
{
  . = 0xffffffff81000000;
  .text : AT(ADDR(.text) - 0xffffffff80000000) { *(.text .text.*) } :text
  . = ALIGN(0x200000);
  .data : AT(0x1000000) { *(.data .data.*) } :data
  /DISCARD/ : { *(.bss) *(.note.GNU-stack) *(.note.gnu.property) }
}
fixture_entry_physical = ABSOLUTE(fixture_entry - 0xffffffff80000000);
