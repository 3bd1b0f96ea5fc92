# Fails when an object of OBJECTS (separated by "|") holds a fused
# multiply-add instruction (vfmadd..., vfmsub..., vfnmadd..., vfnmsub...,
# FMA3 or FMA4), as OBJDUMP disassembles it.
string(REPLACE "|" ";" objects "${OBJECTS}")
set(found "")
foreach(object IN LISTS objects)
  execute_process(COMMAND "${OBJDUMP}" -d --no-show-raw-insn "${object}"
    OUTPUT_VARIABLE text RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} cannot disassemble ${object}")
  endif()
  string(REGEX MATCHALL "\tvfn?m(add|sub)[a-z0-9]*" instructions "${text}")
  list(LENGTH instructions count)
  if(count GREATER 0)
    list(APPEND found "${object}: ${count}")
  endif()
endforeach()
list(LENGTH objects checked)
if(found)
  string(REPLACE ";" "\n  " found "${found}")
  message(FATAL_ERROR "Fused multiply-add instructions in:\n  ${found}")
endif()
message(STATUS "No fused multiply-add instruction in ${checked} objects.")
