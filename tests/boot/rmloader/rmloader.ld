OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)
SECTIONS
{
  /* Above where the protected-mode part goes, and with bit 20 of every
   * address clear, so the loader keeps running with the A20 line closed. */
  . = 0x4000000;
  .text : { *(.multiboot) *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  /* The real-mode part runs at 0x7000 and is copied there first. */
  .lowcode 0x7000 : AT(ALIGN(ADDR(.data) + SIZEOF(.data), 16)) { *(.lowcode) }
  lowcode_load = LOADADDR(.lowcode);
  lowcode_size = SIZEOF(.lowcode);
  . = LOADADDR(.lowcode) + SIZEOF(.lowcode);
  .bss : AT(ADDR(.bss)) { *(.bss .bss.*) *(COMMON) }
  /DISCARD/ : { *(.eh_frame) *(.note.gnu.property) *(.comment) }
}
