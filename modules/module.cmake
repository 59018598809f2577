# add_kernel_module(target NAME name FILE file SOURCES ... [IMPORTS_FROM f...] [EXPORTS] [DIR dir])
# Compiles the sources freestanding with the module flags and completes the
# module file ${KERNEL_MODULE_DIR}/<file>.module with modfinish. With EXPORTS
# the module's export checksums go to the export list <file>.exports, for
# modules that import from it (IMPORTS_FROM). DIR: a test fixture's module,
# written to dir and kept out of the module files of the build.
set(KERNEL_MODULE_DIR ${CMAKE_BINARY_DIR}/modules CACHE INTERNAL "")
file(MAKE_DIRECTORY ${KERNEL_MODULE_DIR})

# -mcmodel=small -fpie with the hidden-visibility kernel API gives exactly
# 64-bit absolute relocations in data and 32-bit place-relative ones in code.
# -fno-jump-tables keeps place-relative entries out of constant data;
# -fno-toplevel-reorder keeps .modinfo records and exports in source order;
# -g0 overrides the build type's -g (debug sections carry 32-bit relocations).
# Indirect branches and returns go through the kernel proper's thunks
# (ordinary imports), which is what the records' retpoline "Y" states.
# Every function starts with a call of the entry hook, listed in
# __mcount_loc (the compiler makes that call through the GOT when building
# position-independent code; modfinish turns it into a direct call).
# The compiler's call-frame information becomes the module's unwind table
# (modfinish), and is not kept itself.
set(KERNEL_MODULE_FLAGS
  -std=gnu++20 -ffreestanding -nostdinc -nostdinc++ -fno-exceptions -fno-rtti
  -fno-threadsafe-statics -fno-stack-protector -fasynchronous-unwind-tables
  -mno-red-zone -mgeneral-regs-only -mcmodel=small -fpie
  -fvisibility=hidden -fno-common -fno-toplevel-reorder -fno-jump-tables
  -fno-tree-loop-distribute-patterns -fno-plt -O2 -g0
  -mindirect-branch=thunk-extern -mindirect-branch-register -mfunction-return=thunk-extern
  -pg -mfentry -mrecord-mcount
  -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)

function(add_kernel_module target)
  cmake_parse_arguments(M "EXPORTS" "NAME;FILE;DIR" "SOURCES;IMPORTS_FROM" ${ARGN})
  set(dir ${KERNEL_MODULE_DIR})
  if(M_DIR)
    set(dir ${M_DIR})
  endif()
  add_library(${target}_objects OBJECT ${M_SOURCES})
  target_include_directories(${target}_objects PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${target}_objects PRIVATE ${KERNEL_MODULE_FLAGS})
  set_target_properties(${target}_objects PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  set(out ${dir}/${M_FILE}.module)
  set(list_args)
  foreach(s ${M_IMPORTS_FROM})
    list(APPEND list_args --imports-from ${s})
  endforeach()
  set(outputs ${out})
  if(M_EXPORTS)
    list(APPEND list_args --exports-out ${dir}/${M_FILE}.exports)
    list(APPEND outputs ${dir}/${M_FILE}.exports)
  endif()
  add_custom_command(OUTPUT ${outputs}
    COMMAND modfinish --name ${M_NAME} --out ${out} ${list_args}
            $<TARGET_OBJECTS:${target}_objects>
    DEPENDS modfinish ${target}_objects $<TARGET_OBJECTS:${target}_objects> ${M_IMPORTS_FROM}
            ${MODFINISH_LDS}
    COMMAND_EXPAND_LISTS
    COMMENT "completing module ${M_FILE}.module")
  add_custom_target(${target} ALL DEPENDS ${outputs})
  if(NOT M_DIR)
    set_property(GLOBAL APPEND PROPERTY KERNEL_MODULE_TARGETS ${target})
  endif()
endfunction()
