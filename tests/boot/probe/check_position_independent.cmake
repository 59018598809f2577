# Fails when the probe's compiled C++ holds an absolute relocation or a GOT
# reference in loaded code or data: it would point at the link address, not
# where the probe runs. Debug sections do not count.
foreach(o ${OBJ})
  if(NOT o MATCHES "(probe|memory)\\.cc\\.o$")
    continue()
  endif()
  execute_process(COMMAND readelf -rW ${o} OUTPUT_VARIABLE rel)
  string(REPLACE "\n" ";" lines "${rel}")
  set(section "")
  set(bad "")
  foreach(l IN LISTS lines)
    if(l MATCHES "^Relocation section '([^']*)'")
      set(section ${CMAKE_MATCH_1})
    elseif(NOT section MATCHES "^\\.rela\\.debug" AND
           l MATCHES "R_X86_64_(64|32|32S|GOTPCREL|GOTPCRELX|REX_GOTPCRELX|GOT64|GOTOFF64) ")
      string(APPEND bad "${section}: ${l}\n")
    endif()
  endforeach()
  if(bad)
    message(FATAL_ERROR "probe C++ takes absolute addresses:\n${bad}")
  endif()
endforeach()
