# libFuzzer targets are built with clang-14 outside the main toolchain, since
# the main build uses g++. Each target is a custom command over its sources.
find_program(CLANGXX_FUZZ NAMES clang++-14 clang++)
test_group_ready(FUZZ_READY GROUP "fuzz targets" VARS CLANGXX_FUZZ)
set(FUZZ_TARGETS "" CACHE INTERNAL "")
# The custom commands see no header dependencies of their own: rebuild every
# target when any header it could include changes.
file(GLOB_RECURSE FUZZ_HEADERS CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/boot/*.h ${CMAKE_SOURCE_DIR}/tests/*.h
     ${CMAKE_SOURCE_DIR}/platform/*.h ${CMAKE_SOURCE_DIR}/modules/*.h)

function(add_fuzz_target name)
  cmake_parse_arguments(F "" "" "SOURCES;DEFINES;DEPENDS;LIBS" ${ARGN})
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
  # Short run in CI, from a fixed seed so a run repeats what an earlier one
  # tried; scripts/fuzz-long.sh runs them for longer from random seeds.
  add_test(NAME fuzz_${name}
    COMMAND ${out} -seed=1 -max_total_time=5 -rss_limit_mb=2048 -print_final_stats=0
            ${CMAKE_BINARY_DIR}/fuzz/corpus_${name})
  set_tests_properties(fuzz_${name} PROPERTIES LABELS fuzz TIMEOUT 120)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz/corpus_${name})
endfunction()
