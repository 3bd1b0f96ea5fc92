# The eight-character revision reported by getVyRuntimeGitVersion, read at configure time.
set(VY_GIT_VERSION "00000000")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(
    COMMAND ${GIT_EXECUTABLE} rev-parse --short=8 HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE vy_git_rev OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE vy_git_rc ERROR_QUIET)
  string(LENGTH "${vy_git_rev}" vy_git_len)
  if(vy_git_rc EQUAL 0 AND vy_git_len EQUAL 8)
    set(VY_GIT_VERSION "${vy_git_rev}")
  endif()
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/git_version.h.in
  ${PROJECT_BINARY_DIR}/generated/vyruntime/git_version.h @ONLY)
