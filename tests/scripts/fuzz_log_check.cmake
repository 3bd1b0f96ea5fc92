# Runs scripts/fuzz_log_check.sh on fuzz smoke logs written here: a log with a
# compiler warning fails the check (status 1, the line shown with its number),
# one without passes, also with libFuzzer's own upper-case "WARNING:" lines, and
# a log that is not there fails (status 2); and scripts/test.sh runs the check
# on each fuzz target's log, after a smoke run of every target that builds
# what the README's fuzz command builds.
# -D SCRIPTS (the scripts folder) and WORK_DIR.
cmake_policy(VERSION 3.22)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(failures "")

# check(LOG STATUS TEXT): the check of WORK_DIR/LOG ends within a minute with
# STATUS, and its standard error holds TEXT.
function(check log status text)
  execute_process(COMMAND bash ${SCRIPTS}/fuzz_log_check.sh ${WORK_DIR}/${log} RESULT_VARIABLE result
    OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
  string(FIND "${err}" "${text}" at)
  if(NOT result STREQUAL "${status}" OR at EQUAL -1)
    set(failures "${failures}${log}: exit ${result} (not ${status}), or no \"${text}\" on standard error\nstdout:\n${out}\nstderr:\n${err}\n" PARENT_SCOPE)
  endif()
endfunction()

set(built "[1/2] Building CXX object tests/zrb/CMakeFiles/zrb_load_fuzzer.dir/fuzz/load_fuzzer.cc.o\n")
set(warning "../../tests/zrb/fuzz/load_fuzzer.cc:21:14: warning: lambda capture 'size' is not used [-Wunused-lambda-capture]")
set(ran "INFO: Seed: 1234\nWARNING: Failed to find function __sanitizer_acquire_crash_state.\n#2\tINITED cov: 12 ft: 13 corp: 1/8b\nDone 1000 runs in 5 second(s)\n")
file(WRITE ${WORK_DIR}/clean.log "${built}${ran}")
file(WRITE ${WORK_DIR}/warned.log "${built}${warning}\n${ran}")
check(clean.log 0 "")
check(warned.log 1 "2:${warning}")
check(missing.log 2 "no readable log")

# The test command checks each target's log with it, on a line of its own
# that is no comment.
file(READ ${SCRIPTS}/test.sh command)
if(NOT command MATCHES "\n[ \t]*if ! bash scripts/fuzz_log_check\\.sh \"\\$log\"; then\n")
  string(APPEND failures "scripts/test.sh does not run scripts/fuzz_log_check.sh on each fuzz log\n")
endif()

# It runs the fuzz script as the README gives it, nothing set before it, on
# every target the script takes; the script builds its own seed writer beside
# the target, so that a fault of that build fails the command as it fails a
# fresh clone's run.
if(NOT command MATCHES "\n[ \t]*if ! bash scripts/fuzz_zrb\\.sh 5 \"\\$target\" ")
  string(APPEND failures "scripts/test.sh does not run scripts/fuzz_zrb.sh as the README does\n")
endif()
file(READ ${SCRIPTS}/fuzz_zrb.sh fuzz)
if(NOT fuzz MATCHES "\ncmake --build \"\\$build\" [^\n]*--target \"\\$target\" zrb_write\n")
  string(APPEND failures "scripts/fuzz_zrb.sh does not build its seed writer with the target\n")
endif()
string(REGEX MATCH "\n[ \t]*for target in [^;\n]*; do\n" loop "${command}")
string(REGEX MATCHALL "\n  [a-z_]+\\) binary=" taken "${fuzz}")
foreach(entry IN LISTS taken)
  string(REGEX REPLACE "^\n  ([a-z_]+).*" "\\1" target "${entry}")
  if(NOT loop MATCHES " ${target}[ ;]")
    string(APPEND failures "scripts/test.sh has no smoke run of the fuzz target ${target}\n")
  endif()
endforeach()
if(NOT taken)
  string(APPEND failures "no fuzz target found in scripts/fuzz_zrb.sh\n")
endif()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
