OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(setup_start)
SECTIONS
{
  .stray_header 0x210 : { *(.stray_header) }
  . = 0x26c;
  .setup_code : { *(.setup_code) }
  .stray_compat 0x4008 : { *(.stray_compat) }
  . = 0x4020;
  .setup_body : { *(.setup_body) }
  .stray_high 0x4ff0 : { *(.stray_high) }
  /DISCARD/ : { *(.note.GNU-stack) *(.note.gnu.property) }
}
