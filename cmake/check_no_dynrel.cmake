# cmake -DELF=file [-DREADELF=program] -P check_no_dynrel.cmake
# Refuses a link that left dynamic relocations or GOT entries. A readelf that
# fails or answers nothing has proven nothing, so that refuses too.
if(NOT DEFINED READELF OR READELF STREQUAL "")
  set(READELF readelf)
endif()

function(read_elf out flag)
  execute_process(COMMAND ${READELF} ${flag} ${ELF}
                  RESULT_VARIABLE status OUTPUT_VARIABLE text ERROR_VARIABLE err)
  if(NOT status STREQUAL "0")
    message(FATAL_ERROR "${READELF} ${flag} ${ELF} failed (${status}): ${err}")
  endif()
  string(STRIP "${text}" stripped)
  if(stripped STREQUAL "")
    message(FATAL_ERROR "${READELF} ${flag} ${ELF} answered nothing")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

read_elf(rel -rW)
if(rel MATCHES "R_X86_64_(RELATIVE|GLOB_DAT|JUMP_SLOT|64|GOTPCREL)")
  message(FATAL_ERROR "dynamic relocations left in ${ELF}:\n${rel}")
endif()
read_elf(sec -SW)
if(NOT sec MATCHES "Section Headers:")
  message(FATAL_ERROR "${READELF} -SW ${ELF} printed no section table:\n${sec}")
endif()
if(sec MATCHES "\\.got[ \t]+PROGBITS[ \t]+[0-9a-f]+[ \t]+[0-9a-f]+[ \t]+0*[1-9a-f]")
  message(FATAL_ERROR "GOT entries left in ${ELF}:\n${sec}")
endif()
