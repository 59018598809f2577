# libFuzzer targets are built with clang-14 outside the main toolchain, since
# the main build uses g++. Each target is a custom command over its sources.
find_program(CLANGXX_FUZZ NAMES clang++-14 clang++)
test_group_ready(FUZZ_READY GROUP "fuzz targets" VARS CLANGXX_FUZZ)
set(FUZZ_TARGETS "" CACHE INTERNAL "")
# Fixed address layout for the CI runs, where this machine lets a process
# turn randomisation off (some containers refuse).
set(FUZZ_FIXED_LAYOUT)
find_program(SETARCH_PROGRAM setarch)
if(SETARCH_PROGRAM)
  execute_process(COMMAND ${SETARCH_PROGRAM} ${CMAKE_SYSTEM_PROCESSOR} -R true
                  RESULT_VARIABLE setarch_result OUTPUT_QUIET ERROR_QUIET)
  if(setarch_result EQUAL 0)
    set(FUZZ_FIXED_LAYOUT ${SETARCH_PROGRAM} ${CMAKE_SYSTEM_PROCESSOR} -R)
  endif()
endif()
# The custom commands see no header dependencies of their own: rebuild every
# target when any header it could include changes.
file(GLOB_RECURSE FUZZ_HEADERS CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/boot/*.h ${CMAKE_SOURCE_DIR}/tests/*.h
     ${CMAKE_SOURCE_DIR}/platform/*.h ${CMAKE_SOURCE_DIR}/modules/*.h)

function(add_fuzz_target name)
  cmake_parse_arguments(F "" "RUNS;SEEDS" "SOURCES;DEFINES;DEPENDS;LIBS" ${ARGN})
  if(NOT FUZZ_READY)
    return()
  endif()
  set(out ${CMAKE_BINARY_DIR}/fuzz/${name})
  set(srcs)
  foreach(s ${F_SOURCES})
    if(IS_ABSOLUTE ${s})
      list(APPEND srcs ${s})
    else()
      list(APPEND srcs ${CMAKE_SOURCE_DIR}/${s})
    endif()
  endforeach()
  set(defs)
  foreach(d ${F_DEFINES})
    list(APPEND defs -D${d})
  endforeach()
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/fuzz
    COMMAND ${CLANGXX_FUZZ} -std=c++20 -g -O1 -DBOOT_HOSTED=1 -I${CMAKE_SOURCE_DIR}
            -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined ${defs}
            ${srcs} -llz4 ${F_LIBS} -o ${out}
    DEPENDS ${srcs} ${F_DEPENDS} ${FUZZ_HEADERS}
    COMMENT "fuzz target ${name}")
  add_custom_target(fuzz_${name} ALL DEPENDS ${out})
  set(FUZZ_TARGETS ${FUZZ_TARGETS} ${name} CACHE INTERNAL "")
  # The CI run repeats itself: a fixed seed, a fixed number of runs and a
  # corpus kept in memory only, started from the checked-in seeds (read, never
  # written). Address-space randomisation is off where the machine allows, since
  # libFuzzer also mutates from compared values, addresses among them.
  # scripts/fuzz-long.sh runs the targets for longer from random seeds.
  if(NOT F_RUNS)
    set(F_RUNS 50000)
  endif()
  set(seeds)
  if(F_SEEDS)
    file(GLOB seed_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${F_SEEDS}/*)
    list(SORT seed_files)
    string(REPLACE ";" "," seed_list "${seed_files}")
    set(seeds -seed_inputs=${seed_list})
  endif()
  add_test(NAME fuzz_${name}
    COMMAND ${FUZZ_FIXED_LAYOUT} ${out} -seed=1 -runs=${F_RUNS} -rss_limit_mb=2048
            -print_final_stats=0 -artifact_prefix=${CMAKE_BINARY_DIR}/fuzz/${name}- ${seeds})
  set_tests_properties(fuzz_${name} PROPERTIES LABELS fuzz TIMEOUT 120)
endfunction()
