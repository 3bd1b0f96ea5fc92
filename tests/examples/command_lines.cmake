# Runs one of the programs a reader starts by hand as the README says, with
# the arguments a newcomer gets wrong: --help, none, an unknown option, a file
# that cannot be read or is no model file, a folder, a named pipe or a device
# in a model file's place, a folder the demo cannot write. Each run must end
# within a minute with the exit status and the text given.
# -D KIND (demo, run_model or first_model), PROGRAM, WORK_DIR, and MODEL (a
# model file of the demo's) for run_model and first_model; WRITER (zrb_write)
# for run_model. first_model takes
# no PROGRAM: the program is the README's own text, built here with -D README,
# CXX_COMPILER, CXX_FLAGS, INCLUDE_DIR and LIBRARY_DIR.
cmake_policy(VERSION 3.22)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(failures "")

# expect(STATUS STREAM TEXT ARGS...): the program run on ARGS in WORK_DIR exits
# with STATUS and STREAM holds TEXT: stdout, stderr, stderr-only (standard
# output empty), stderr-line (standard error is TEXT alone, standard output
# empty) or stderr-alone (standard error is TEXT alone, standard output has
# the runtime's lines but none of the program's own, "input N, ..." or
# "output N, ...").
function(expect status stream text)
  execute_process(COMMAND ${PROGRAM} ${ARGN} WORKING_DIRECTORY ${WORK_DIR} RESULT_VARIABLE result
    OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
  set(fault "")
  set(at 0)
  if(NOT result STREQUAL "${status}")
    set(fault "exit ${result}, not ${status}")
  elseif(stream STREQUAL "stdout")
    string(FIND "${out}" "${text}" at)
  elseif(stream STREQUAL "stderr-alone")
    string(REGEX MATCH "(^|\n)(in|out)put [0-9]+, " own "${out}")
    if(own)
      set(fault "standard output has the program's own lines")
    elseif(NOT err STREQUAL "${text}")
      set(fault "standard error is not the one line \"${text}\"")
    endif()
  elseif(NOT stream STREQUAL "stderr" AND NOT out STREQUAL "")
    set(fault "standard output not empty")
  elseif(stream STREQUAL "stderr-line" AND NOT err STREQUAL "${text}")
    set(fault "standard error is not the one line \"${text}\"")
  else()
    string(FIND "${err}" "${text}" at)
  endif()
  if(NOT fault AND at EQUAL -1)
    set(fault "no \"${text}\" on ${stream}")
  endif()
  if(fault)
    set(failures "${failures}${KIND} ${ARGN}: ${fault}\nstdout:\n${out}\nstderr:\n${err}\n" PARENT_SCOPE)
  endif()
endfunction()

file(WRITE ${WORK_DIR}/notes.txt "my notes\n")
file(MAKE_DIRECTORY ${WORK_DIR}/folder)
set(missing ${WORK_DIR}/missing.zrb)
if(NOT KIND STREQUAL "demo")
  execute_process(COMMAND mkfifo ${WORK_DIR}/pipe.zrb RESULT_VARIABLE made)
  if(NOT made EQUAL 0)
    string(APPEND failures "${KIND}: mkfifo ${WORK_DIR}/pipe.zrb failed\n")
  endif()
endif()

if(KIND STREQUAL "demo")
  set(usage "usage: vyruntime_demo [MODEL_FILE]")
  expect(0 stdout "${usage}" --help)
  expect(0 stdout "${usage}" -h)
  expect(2 stderr-only "unknown option --model\n${usage}" --model)
  expect(2 stderr-only "${usage}" a.zrb b.zrb)
  expect(1 stderr-only "not writing ${WORK_DIR}/notes.txt: it exists and is not a model file" ${WORK_DIR}/notes.txt)
  expect(1 stderr-only "is not a regular file" ${WORK_DIR}/folder)
  # Where it cannot write: the reason on standard error, as the system gives it.
  expect(1 stderr-line "vyruntime_demo: cannot write ${WORK_DIR}/no/such/new.zrb: No such file or directory\n"
    ${WORK_DIR}/no/such/new.zrb)
  # A folder of its own made read-only, or, as root, who writes there all the
  # same, sysfs, where no one makes files; touch says why it cannot either.
  execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(read_only ${WORK_DIR}/read_only)
  if(uid STREQUAL "0")
    set(read_only /sys)
  else()
    file(MAKE_DIRECTORY ${read_only})
    file(CHMOD ${read_only} DIRECTORY_PERMISSIONS OWNER_READ OWNER_EXECUTE)
  endif()
  execute_process(COMMAND touch ${read_only}/new.zrb RESULT_VARIABLE touched ERROR_VARIABLE reason
    OUTPUT_QUIET ERROR_STRIP_TRAILING_WHITESPACE)
  if(touched EQUAL 0)
    string(APPEND failures "demo: ${read_only} is writable, so it shows no refusal\n")
    file(REMOVE ${read_only}/new.zrb)
  else()
    string(REGEX REPLACE ".*: " "" reason "${reason}")
    expect(1 stderr-line "vyruntime_demo: cannot write ${read_only}/new.zrb: ${reason}\n" ${read_only}/new.zrb)
  endif()
  # Its own file, written where nothing was, then written again; an empty
  # file (one mktemp made) holds nothing to lose.
  expect(0 stdout "Model file written: ${WORK_DIR}/new.zrb" ${WORK_DIR}/new.zrb)
  expect(0 stdout "Model disposed, card closed." ${WORK_DIR}/new.zrb)
  file(WRITE ${WORK_DIR}/empty.zrb "")
  expect(0 stdout "Model file written: ${WORK_DIR}/empty.zrb" ${WORK_DIR}/empty.zrb)
  file(READ ${WORK_DIR}/notes.txt notes)
  if(NOT notes STREQUAL "my notes\n")
    string(APPEND failures "demo: notes.txt changed: ${notes}\n")
  endif()
  file(GLOB left RELATIVE ${WORK_DIR} ${WORK_DIR}/-*)
  if(left)
    string(APPEND failures "demo: files named by options left behind: ${left}\n")
  endif()
elseif(KIND STREQUAL "run_model" OR KIND STREQUAL "first_model")
  if(KIND STREQUAL "first_model")
    # The program between the README's `cat > /tmp/first_model.cc <<'EOF'` and
    # its EOF, indented by four spaces there.
    file(READ ${README} readme)
    string(FIND "${readme}" "cat > /tmp/first_model.cc <<'EOF'\n" begin)
    if(begin EQUAL -1)
      message(FATAL_ERROR "${README} has no first_model.cc")
    endif()
    string(SUBSTRING "${readme}" ${begin} -1 readme)
    string(FIND "${readme}" "\n" first_line_end)
    math(EXPR begin "${first_line_end} + 1")
    string(FIND "${readme}" "\n    EOF\n" end)
    math(EXPR length "${end} - ${begin} + 1")
    string(SUBSTRING "${readme}" ${begin} ${length} source)
    string(REPLACE "\n    " "\n" source "\n${source}")
    string(SUBSTRING "${source}" 1 -1 source)
    file(WRITE ${WORK_DIR}/first_model.cc "${source}")
    separate_arguments(flags UNIX_COMMAND "${CXX_FLAGS}")
    set(PROGRAM ${WORK_DIR}/first_model)
    execute_process(COMMAND ${CXX_COMPILER} -std=c++20 ${flags} -I${INCLUDE_DIR} ${WORK_DIR}/first_model.cc
      -o ${PROGRAM} -L${LIBRARY_DIR} -lvyruntime -Wl,-rpath,${LIBRARY_DIR}
      RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "the README's first_model.cc does not build (${result}):\n${out}")
    endif()
    set(usage "usage: ${PROGRAM} MODEL.zrb")
    expect(1 stderr-line "cannot read ${missing}\n" ${missing})
    # A folder opens as a file would, a named pipe waits for a writer: each
    # refused by the program's own check, the runtime not asked.
    foreach(not_a_file ${WORK_DIR}/folder ${WORK_DIR}/pipe.zrb /dev/zero)
      expect(1 stderr-line "cannot read ${not_a_file}\n" ${not_a_file})
    endforeach()
    expect(0 stdout "output 0: 48 values, the first 2" ${MODEL})
  else()
    set(usage "usage: vyruntime_run_model MODEL.zrb")
    expect(2 stderr-only "unknown option --model\n${usage}" --model)
    expect(1 stderr-line "cannot run ${missing}: cannot read it: No such file or directory\n" ${missing})
    # A folder, a named pipe (which must not be waited on for a writer) and a
    # device: refused as the file the program cannot read, the runtime not asked.
    expect(1 stderr-line "cannot run ${WORK_DIR}/folder: cannot read it: Is a directory\n" ${WORK_DIR}/folder)
    expect(1 stderr-line "cannot run ${WORK_DIR}/pipe.zrb: cannot read it: not a regular file\n" ${WORK_DIR}/pipe.zrb)
    expect(1 stderr-line "cannot run /dev/zero: cannot read it: not a regular file\n" /dev/zero)
    expect(1 stderr "cannot run ${WORK_DIR}/notes.txt: loading failed: Model_FailedToLoadZRB" ${WORK_DIR}/notes.txt)
    expect(0 stdout "output 0, shape (" ${MODEL})
    # A model whose input has the dimension -2^63 (seed10 of the writer's
    # creation fixtures): no step to take, so no array to make, in one line.
    execute_process(COMMAND ${WRITER} --create-seeds ${WORK_DIR}/seeds RESULT_VARIABLE written)
    if(NOT written EQUAL 0)
      string(APPEND failures "run_model: ${WRITER} --create-seeds failed (${written})\n")
    endif()
    set(seed ${WORK_DIR}/seeds/seed10.zrb)
    expect(1 stderr-alone "cannot run ${seed}: input 0, shape (-9223372036854775808, 4, 3): a sequence axis of \
step 9223372036854775808 is larger than any array dimension\n" ${seed})
  endif()
  expect(0 stdout "${usage}" --help)
  expect(2 stderr-only "${usage}")
  expect(2 stderr-only "${usage}" ${MODEL} ${MODEL})
else()
  message(FATAL_ERROR "KIND ${KIND} is none of demo, run_model, first_model")
endif()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
