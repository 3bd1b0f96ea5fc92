# Runs the example on every model file the writer makes (--create-seeds,
# --inference-models and --infer-seeds into WORK_DIR). Each run must end within
# a minute with exit 0 and its outputs printed, or with a non-zero exit after
# the example's own "cannot run FILE: ..." line; never by a signal, a time-out
# or a sanitizer report. The --inference-models and --infer-seeds files are
# there to be run: each must exit 0 (most creation fixtures are refused). Some runs must also print given lines.
# -D WRITER, EXAMPLE, WORK_DIR.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/seeds ${WORK_DIR}/inference ${WORK_DIR}/infer)
foreach(mode seeds inference infer)
  set(flag --create-seeds)
  if(mode STREQUAL "inference")
    set(flag --inference-models)
  elseif(mode STREQUAL "infer")
    set(flag --infer-seeds)
  endif()
  execute_process(COMMAND ${WRITER} ${flag} ${WORK_DIR}/${mode} RESULT_VARIABLE result ERROR_VARIABLE out)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${WRITER} ${flag} failed (${result}):\n${out}")
  endif()
endforeach()

# File (under WORK_DIR), then a line its run prints; a file may have several.
set(expected
  seeds/seed6.zrb "input 0, shape (4, 4, 3): sequence axis at one step of the model's (-4, 4, 3)"
  seeds/seed10.zrb "a sequence axis of step 9223372036854775808 is larger than any array dimension"
  inference/identity.zrb "output 0, shape (4, 4, 3): -3 -2 -1 0 1 2 3 -3 ..."
  inference/kv_cache.zrb "input 0, shape (4, 4, 3): sequence axis at one step of the model's (-4, 4, 3)"
  # The cache the input was not yet written into, not the input.
  inference/kv_cache.zrb "output 0, shape (4, 4, 3): 0 0 0 0 0 0 0 0 ..."
  # A host-layer graph: the card's identity between Tile, and Slice, Gather
  # and Reshape.
  infer/seed2.zrb "output 0, shape (1, 4): 0 1 0 1")
list(LENGTH expected expected_length)
math(EXPR last_pair "${expected_length} - 2")

file(GLOB models ${WORK_DIR}/seeds/*.zrb ${WORK_DIR}/inference/*.zrb ${WORK_DIR}/infer/*.zrb)
if(NOT models)
  message(FATAL_ERROR "the writer left no model file in ${WORK_DIR}")
endif()
foreach(index RANGE 0 ${last_pair} 2)
  list(GET expected ${index} expected_file)
  if(NOT EXISTS ${WORK_DIR}/${expected_file})
    message(FATAL_ERROR "the writer did not write ${expected_file}")
  endif()
endforeach()
set(failures "")
foreach(model IN LISTS models)
  execute_process(COMMAND ${EXAMPLE} ${model} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out
    TIMEOUT 60)
  set(fault "")
  if(NOT result MATCHES "^[0-9]+$")
    set(fault "ended by: ${result}")
  elseif(out MATCHES "ERROR: [A-Za-z]*Sanitizer|runtime error:")
    set(fault "sanitizer report, exit ${result}")
  elseif(result EQUAL 0)
    string(FIND "${out}" "output 0, shape (" at)
    if(at EQUAL -1)
      set(fault "exit 0 without an output line")
    endif()
  else()
    string(FIND "${out}" "cannot run ${model}: " at)
    if(at EQUAL -1)
      set(fault "exit ${result} without a \"cannot run\" line")
    endif()
  endif()
  file(RELATIVE_PATH name ${WORK_DIR} ${model})
  if(NOT fault AND name MATCHES "^infer(ence)?/" AND NOT result EQUAL 0)
    set(fault "a model to run refused, exit ${result}")
  endif()
  foreach(index RANGE 0 ${last_pair} 2)
    list(GET expected ${index} expected_file)
    if(NOT fault AND expected_file STREQUAL name)
      math(EXPR index "${index} + 1")
      list(GET expected ${index} line)
      string(FIND "${out}" "${line}" at)
      if(at EQUAL -1)
        set(fault "no line \"${line}\"")
      endif()
    endif()
  endforeach()
  if(fault)
    string(APPEND failures "${name}: ${fault}\n${out}\n")
  else()
    message(STATUS "${name}: exit ${result}")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "The example failed on:\n${failures}")
endif()
