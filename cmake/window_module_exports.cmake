# Writes the linker options that make an executable export what the window module calls of the
# program, and nothing else of it:
#   cmake -DNM=nm -DMODULE=vantrel-window.so -DLIBRARIES="libvantrel_core.a;..." -DOUTPUT=file
#         -P window_module_exports.cmake
# The module links none of the program's code; it finds what it calls (the bridge log, the
# termination requests, the application handle's base...) in the executable that loads it. That
# set is the module's undefined symbols that the program's libraries define, read from the
# binaries of this build, so it follows the build type: at -O0 the module calls functions that an
# optimised build inlines. Each is exported (--export-dynamic-symbol) and taken from the libraries
# even if the executable itself never calls it (--undefined). Passed to the link as -Wl,@OUTPUT.
foreach(var NM MODULE LIBRARIES OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "window_module_exports.cmake needs -D${var}=...")
  endif()
endforeach()

function(symbols_of out)
  execute_process(COMMAND ${NM} ${ARGN} --format=just-symbols
    OUTPUT_VARIABLE listed ERROR_VARIABLE failure RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} ${ARGN} failed: ${failure}")
  endif()
  set(${out} "${listed}" PARENT_SCOPE)
endfunction()

symbols_of(undefined -D --undefined-only ${MODULE})
symbols_of(defined --defined-only --extern-only ${LIBRARIES})
# One symbol a line; searched as "\n<symbol>\n" (the archive members' headers end in ':').
set(defined "\n${defined}\n")

string(REPLACE "\n" ";" undefined "${undefined}")
set(options "")
foreach(symbol IN LISTS undefined)
  if(symbol STREQUAL "")
    continue()
  endif()
  string(FIND "${defined}" "\n${symbol}\n" at)
  if(at GREATER -1)
    string(APPEND options "--undefined=${symbol}\n--export-dynamic-symbol=${symbol}\n")
  endif()
endforeach()

file(WRITE "${OUTPUT}.tmp" "${options}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
