# Freestanding build of the boot wrapper: the flags that keep the image safe to
# run before any run-time exists (no red zone, no SSE, no unwind tables, PIE).
set(BOOT_FREESTANDING_CXX_ONLY -fno-exceptions -fno-rtti -fno-threadsafe-statics)
set(BOOT_FREESTANDING_FLAGS
  -ffreestanding -fno-stack-protector -fno-asynchronous-unwind-tables -fno-unwind-tables
  -mno-red-zone -mgeneral-regs-only -fPIE -fvisibility=hidden
  -fno-builtin -fno-common -ffunction-sections -fdata-sections
  -O2 -g -Wall -Wextra -Wno-unused-parameter)

add_library(freestanding_flags INTERFACE)
target_include_directories(freestanding_flags INTERFACE ${CMAKE_SOURCE_DIR})
target_compile_options(freestanding_flags INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:${BOOT_FREESTANDING_FLAGS} ${BOOT_FREESTANDING_CXX_ONLY}>
  $<$<COMPILE_LANGUAGE:C>:-std=gnu11 ${BOOT_FREESTANDING_FLAGS}>
  $<$<COMPILE_LANGUAGE:ASM>:-fPIE>)

# add_boot_objects(name SOURCES ...): an object library compiled for the image.
function(add_boot_objects name)
  cmake_parse_arguments(B "" "" "SOURCES" ${ARGN})
  add_library(${name} OBJECT ${B_SOURCES})
  target_link_libraries(${name} PRIVATE freestanding_flags)
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()
