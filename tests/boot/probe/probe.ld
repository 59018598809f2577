/* The probe kernel: linked like a kernel proper, at virtual 0xffffffff81000000
 * and physical 0x1000000, each segment 2 MiB aligned, entered at the
 * physical address of probe_entry. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)

KERNEL_VIRTUAL = 0xffffffff81000000;
VIRTUAL_MINUS_PHYSICAL = 0xffffffff80000000;

ENTRY(probe_entry_physical)

PHDRS
{
  text PT_LOAD FLAGS(5);
  rodata PT_LOAD FLAGS(4);
  data PT_LOAD FLAGS(6);
  bss PT_LOAD FLAGS(6);
  note PT_NOTE FLAGS(4);
}

SECTIONS
{
  . = KERNEL_VIRTUAL;
  .text : AT(ADDR(.text) - VIRTUAL_MINUS_PHYSICAL) {
    probe_kernel_start = .;
    KEEP(*(.text.entry))
    *(.text .text.*)
  } :text

  . = ALIGN(0x200000);
  .rodata : AT(ADDR(.rodata) - VIRTUAL_MINUS_PHYSICAL) {
    *(.rodata .rodata.*)
  } :rodata
  .notes : AT(ADDR(.notes) - VIRTUAL_MINUS_PHYSICAL) {
    KEEP(*(.note.probe))
  } :rodata :note

  . = ALIGN(0x200000);
  .data : AT(ADDR(.data) - VIRTUAL_MINUS_PHYSICAL) {
    *(.data .data.*)
  } :data

  . = ALIGN(0x200000);
  .bss (NOLOAD) : AT(ADDR(.bss) - VIRTUAL_MINUS_PHYSICAL) {
    *(.bss .bss.*)
    *(COMMON)
    *(.large_bss)
    . = ALIGN(0x1000);
  } :bss
  probe_kernel_end = .;

  /DISCARD/ : {
    *(.eh_frame) *(.eh_frame_hdr) *(.comment) *(.note.GNU-stack)
    *(.note.gnu.property) *(.note.gnu.build-id) *(.interp) *(.dynamic)
  }
}

/* A fixed (absolute) target: place-relative references to it from the
 * kernel must shrink when the kernel moves. */
probe_fixed_target = 0xffffffff80c00000;
probe_entry_physical = ABSOLUTE(probe_entry - VIRTUAL_MINUS_PHYSICAL);
