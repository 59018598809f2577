# Helpers of the boot tests (tests/boot/): the small freestanding 32-bit
# programs QEMU starts, and the CTest cases each QEMU runner reads from its
# cases file.
find_program(QEMU_X86 qemu-system-x86_64)
# QEMU's own BIOS (SeaBIOS), which every -kernel boot without OVMF runs.
find_file(SEABIOS_BIOS bios-256k.bin PATHS /usr/share/seabios /usr/share/qemu NO_DEFAULT_PATH)
find_package(Python3 COMPONENTS Interpreter)

set(BOOT_TEST_COMMON_DIR ${CMAKE_SOURCE_DIR}/tests/boot/common)

set(BOOT_TEST_32_FLAGS -m32 -march=i686)
set(BOOT_TEST_32_CXX_FLAGS
  -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -fno-stack-protector -fno-asynchronous-unwind-tables -fno-pic -fno-pie -mgeneral-regs-only
  -fno-builtin -O2 -Wall -Wextra)

# add_test_program_32(name SOURCES ... LINKER_SCRIPT file [OUTPUT_NAME file]):
# a static 32-bit program with no run-time, laid out by its own linker script.
function(add_test_program_32 name)
  cmake_parse_arguments(P "" "LINKER_SCRIPT;OUTPUT_NAME" "SOURCES" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${BOOT_TEST_32_FLAGS}
    $<$<COMPILE_LANGUAGE:CXX>:${BOOT_TEST_32_CXX_FLAGS}>)
  set_target_properties(${name} PROPERTIES LINK_DEPENDS ${P_LINKER_SCRIPT})
  if(P_OUTPUT_NAME)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME ${P_OUTPUT_NAME})
  endif()
  target_link_options(${name} PRIVATE -m32 -nostdlib -static -no-pie -Wl,-T,${P_LINKER_SCRIPT}
    -Wl,-z,noexecstack -Wl,--no-warn-rwx-segments -Wl,--build-id=none)
endfunction()

# boot_case_names(var cases_file): the names of the case("name", ...) calls
# at the start of a line in a runner's cases file; a change to the file
# reconfigures.
function(boot_case_names var cases)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${cases})
  execute_process(COMMAND ${Python3_EXECUTABLE} -c
    "import re,sys;print(';'.join(re.findall(r'^case\\(\"([a-z0-9_]+)\"', open(sys.argv[1]).read(), re.M)))" ${cases}
    OUTPUT_VARIABLE names OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(${var} ${names} PARENT_SCOPE)
endfunction()

# add_qemu_cases(PREFIX p RUNNER script CASES file TIMEOUT seconds ARGS ...):
# one test p_<case> (label boot) per case of the file, each running
# `python3 script ARGS... --cases file --case <case>`.
function(add_qemu_cases)
  cmake_parse_arguments(Q "" "PREFIX;RUNNER;CASES;TIMEOUT" "ARGS" ${ARGN})
  boot_case_names(names ${Q_CASES})
  foreach(name ${names})
    add_test(NAME ${Q_PREFIX}_${name}
      COMMAND ${Python3_EXECUTABLE} ${Q_RUNNER} ${Q_ARGS} --cases ${Q_CASES} --case ${name})
    set_tests_properties(${Q_PREFIX}_${name} PROPERTIES LABELS boot TIMEOUT ${Q_TIMEOUT})
  endforeach()
endfunction()
