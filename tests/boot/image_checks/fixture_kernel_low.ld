/* fixture_kernel.S linked where a kernel proper is not: virtual = physical. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(fixture_entry)
SECTIONS
{
  . = 0x1000000;
  .text : { *(.text .text.*) }
  . = ALIGN(0x200000);
  .data : { *(.data .data.*) }
  .bss (NOLOAD) : { *(.bss .bss.*) }
  /DISCARD/ : { *(.late) *(.note.GNU-stack) *(.note.gnu.property) }
}
