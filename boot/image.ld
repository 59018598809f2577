/* The protected-mode part of the image, linked at 0 = L. Fixed points:
 * 32-bit entry at 0, 64-bit entry at 0x200, payload at 0x2cc. The image
 * builder reads the symbols below to fill the headers. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(head32_entry)

/* The wrapper links with section garbage collection. Nothing in the wrapper
 * calls the firmware entries or reads the two records below: loaders and
 * firmware enter at the offsets the image builder writes, and the builder
 * fills the records in place, so each is a root of the collection here (the
 * two head entries are kept by KEEP at their fixed offsets). */
EXTERN(firmware_app_entry handover_entry32 handover_entry64 pe32_compat_entry)
EXTERN(image_info_record image_size_constants)

SECTIONS
{
  . = 0;
  _head = .;
  .head : {
    KEEP(*(.head32))
    . = 0x200;
    KEEP(*(.head64))
    . = 0x2cc;
  }
  .payload : {
    compressed_payload = .;
    KEEP(*(.payload))
    compressed_payload_end = .;
  }
  .text : {
    _text = .;
    *(.text.entry)
    *(.text .text.*)
    _etext = .;
  }
  .rodata : {
    *(.rodata .rodata.*)
    *(.srodata .srodata.*)
  }
  .got : { *(.got) *(.got.plt) }
  .rela.dyn : { *(.rela.dyn) *(.rela.*) }
  _erodata = .;

  . = ALIGN(0x1000);
  .data : {
    _data = .;
    *(.data .data.*)
    _edata = .;
  }

  . = ALIGN(0x1000);
  .bss (NOLOAD) : {
    _bss = .;
    /* Reached only through head_stack_top, which the collection does not
     * follow to the section. */
    KEEP(*(.bss.head_stack))
    head_stack_top = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(0x1000);
    _ebss = .;
  }
  .pgtable (NOLOAD) : {
    page_table_area = .;
    . += 0x20000;
    page_table_area_end = .;
    spare_table_page = .;
    . += 0x1000;
  }
  image_extent = .;

  /DISCARD/ : {
    *(.eh_frame) *(.eh_frame_hdr) *(.note.GNU-stack) *(.comment) *(.interp)
    *(.note.gnu.property) *(.note.gnu.build-id)
    /* The position-independent link's dynamic records: nothing reads them,
     * the image applies no relocations (any left still shows in .rela.dyn,
     * which the build refuses). */
    *(.dynamic) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash)
  }
}
