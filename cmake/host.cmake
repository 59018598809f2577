# Hosted build: everything that is logic also compiles into test binaries,
# with the privileged operations replaced by boot/arch/host.
add_library(host_flags INTERFACE)
target_include_directories(host_flags INTERFACE ${CMAKE_SOURCE_DIR})
target_compile_definitions(host_flags INTERFACE BOOT_HOSTED=1)
target_compile_options(host_flags INTERFACE -Wall -Wextra -Wno-unused-parameter)
if(BOOT_SANITIZE)
  target_compile_options(host_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                              -fno-sanitize-recover=undefined)
  target_link_options(host_flags INTERFACE -fsanitize=address,undefined)
endif()

# add_host_test(name SOURCES ... LIBS ...): one GoogleTest binary, one CTest entry each.
function(add_host_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE host_flags ${T_LIBS} GTest::gtest GTest::gtest_main pthread)
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
endfunction()

# add_module_test(name SOURCES ... LIBS ... [MODULES target...]): a GoogleTest
# binary that loads the build's module files, which are built first (the
# MODULES named, else all of them); labelled "modules".
function(add_module_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;MODULES" ${ARGN})
  if(NOT T_MODULES)
    set(T_MODULES kernel_modules)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE KERNEL_MODULE_DIR="${CMAKE_BINARY_DIR}/modules")
  add_dependencies(${name} ${T_MODULES})
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "modules")
endfunction()
