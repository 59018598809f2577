/* The real-mode part, linked at 0: a segment offset is a file offset. The
 * image builder writes the headers over [0, 0x26c) and the .compat record
 * over [0x4000, 0x4020); both must stay empty here. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(rm_entry_stack_setup)

SECTIONS
{
  . = 0x26c;
  .entry : { KEEP(*(.entry)) }
  /* Code that does not fit below the hole goes behind it (see .text_high). */
  .text : { *(EXCLUDE_FILE(*video_menu.cc.o *memory_probe.cc.o *memory_reach.cc.o) .text
              EXCLUDE_FILE(*video_menu.cc.o *memory_probe.cc.o *memory_reach.cc.o) .text.*) }
  ASSERT(. <= 0x4000, "setup code runs into the .compat record at 0x4000")

  . = 0x4020;
  .rodata : { KEEP(*(.rodata.kernel_version)) *(.rodata .rodata.*) }
  .text_high : { *(.text .text.*) }
  .data : {
    *(.data .data.*)
    . = ALIGN(4);
    setup_signature = .;
    LONG(0x5A5AAA55)
  }
  setup_loaded_end = .;
  ASSERT(. <= 0x5000, "setup data runs past the 0x27 sectors of the real-mode part")

  .bss (NOLOAD) : {
    . = ALIGN(16);
    __bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(16);
  }
  setup_image_end = .;
  ASSERT(setup_image_end <= 0x8000, "setup image too large for its heap and stack")

  /DISCARD/ : { *(.note.*) *(.comment) *(.eh_frame) *(.eh_frame_hdr) *(.init_array*) *(.ctors*) }
}
