/* Relocatable link of a module's objects: gather the compiler's sub-sections
   under the section names the loader and the module interface use. Constant
   records that hold addresses join the other constant data. */
SECTIONS {
  .text 0 : { *(.text .text.*) }
  .rodata 0 : { *(.rodata .rodata.* .data.rel.ro .data.rel.ro.*) }
  .data 0 : { *(.data .data.*) }
  .bss 0 : { *(.bss .bss.*) }
}
