# add_kernel_module(target NAME name FILE file SOURCES ... [SYMVERS f...] [EXPORTS])
# Compiles the sources freestanding with the module flags and completes the
# module file ${KERNEL_MODULE_DIR}/<file>.ko with modfinish. With EXPORTS the
# module's export checksums go to <file>.symvers for modules that import them.
set(KERNEL_MODULE_DIR ${CMAKE_BINARY_DIR}/modules CACHE INTERNAL "")
file(MAKE_DIRECTORY ${KERNEL_MODULE_DIR})

# -mcmodel=small -fpie with the hidden-visibility kernel API gives exactly
# 64-bit absolute relocations in data and 32-bit place-relative ones in code.
# -fno-jump-tables keeps place-relative entries out of constant data;
# -fno-toplevel-reorder keeps .modinfo records and exports in source order;
# -g0 overrides the build type's -g (debug sections carry 32-bit relocations).
set(KERNEL_MODULE_FLAGS
  -std=gnu++20 -ffreestanding -nostdinc -nostdinc++ -fno-exceptions -fno-rtti
  -fno-threadsafe-statics -fno-stack-protector -fno-asynchronous-unwind-tables
  -fno-unwind-tables -mno-red-zone -mgeneral-regs-only -mcmodel=small -fpie
  -fvisibility=hidden -fno-common -fno-toplevel-reorder -fno-jump-tables
  -fno-tree-loop-distribute-patterns -fno-plt -O2 -g0
  -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)

function(add_kernel_module target)
  cmake_parse_arguments(M "EXPORTS" "NAME;FILE" "SOURCES;SYMVERS" ${ARGN})
  add_library(${target}_objects OBJECT ${M_SOURCES})
  target_include_directories(${target}_objects PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${target}_objects PRIVATE ${KERNEL_MODULE_FLAGS})
  set_target_properties(${target}_objects PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  set(out ${KERNEL_MODULE_DIR}/${M_FILE}.ko)
  set(symvers_args)
  foreach(s ${M_SYMVERS})
    list(APPEND symvers_args --symvers ${s})
  endforeach()
  set(outputs ${out})
  if(M_EXPORTS)
    list(APPEND symvers_args --out-symvers ${KERNEL_MODULE_DIR}/${M_FILE}.symvers)
    list(APPEND outputs ${KERNEL_MODULE_DIR}/${M_FILE}.symvers)
  endif()
  add_custom_command(OUTPUT ${outputs}
    COMMAND modfinish --name ${M_NAME} --out ${out} ${symvers_args}
            $<TARGET_OBJECTS:${target}_objects>
    DEPENDS modfinish ${target}_objects $<TARGET_OBJECTS:${target}_objects> ${M_SYMVERS}
            ${MODFINISH_LDS}
    COMMAND_EXPAND_LISTS
    COMMENT "completing module ${M_FILE}.ko")
  add_custom_target(${target} ALL DEPENDS ${outputs})
  set_property(GLOBAL APPEND PROPERTY KERNEL_MODULE_TARGETS ${target})
endfunction()
