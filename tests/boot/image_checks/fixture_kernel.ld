/* Small kernels the packer must refuse, one fault each (fixture_kernel.S). */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(fixture_entry_physical)

SECTIONS
{
  . = 0xffffffff81000000;
  .text : AT(ADDR(.text) - 0xffffffff80000000) { *(.text .text.*) }
  . = ALIGN(0x200000);
  .data : AT(ADDR(.data) - 0xffffffff80000000) { *(.data .data.*) }
  .bss (NOLOAD) : AT(ADDR(.bss) - 0xffffffff80000000) { *(.bss .bss.*) }
  /* Loaded bytes behind the uninitialised data: outside the window. */
  .late : AT(ADDR(.late) - 0xffffffff80000000) { *(.late) }
  /DISCARD/ : { *(.note.GNU-stack) *(.note.gnu.property) }
}
fixture_fixed_target = 0xffffffff80c00000;
fixture_entry_physical = ABSOLUTE(fixture_entry - 0xffffffff80000000);
