# Groups of tests that need a tool from outside the build (QEMU, firmware,
# clang, ...). Without the tool a group is left out with a warning; with
# -DBOOT_REQUIRE_ALL_TESTS=ON (scripts/test.sh, CI) configuring fails instead,
# so a missing peer can never leave the suite green with a group unrun.
option(BOOT_REQUIRE_ALL_TESTS "Fail to configure when a test group lacks a tool" OFF)

# test_group_ready(var GROUP name [VARS var...] [TARGETS t...]):
# var is TRUE when every VARS variable names an existing file and every
# target is defined.
function(test_group_ready var)
  cmake_parse_arguments(G "" "GROUP" "VARS;TARGETS" ${ARGN})
  set(missing)
  foreach(p ${G_VARS})
    if(NOT ${p} OR NOT EXISTS "${${p}}")
      list(APPEND missing "${p} (${${p}})")
    endif()
  endforeach()
  foreach(t ${G_TARGETS})
    if(NOT TARGET ${t})
      list(APPEND missing "target ${t}")
    endif()
  endforeach()
  if(NOT missing)
    set(${var} TRUE PARENT_SCOPE)
    return()
  endif()
  string(JOIN ", " text ${missing})
  if(BOOT_REQUIRE_ALL_TESTS)
    message(FATAL_ERROR "test group \"${G_GROUP}\" cannot run: missing ${text}. "
                        "scripts/setup.sh installs every tool the tests need.")
  endif()
  message(WARNING "test group \"${G_GROUP}\" left out: missing ${text}")
  set(${var} FALSE PARENT_SCOPE)
endfunction()
