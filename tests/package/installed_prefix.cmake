# Shared by the package checks (cmake -P): installs the build tree BUILD into a temporary prefix
# of its own, outside the source and build trees, so that a consumer can be shown to use nothing
# else.
#   pelorn_install_prefix(VAR)   sets VAR to the prefix
#   pelorn_run(command...)       runs a command; its output lands in `output`; failure ends the check
#   pelorn_fail(message)         removes the temporary folders and fails
cmake_minimum_required(VERSION 3.22)

set(pelorn_temporary "")

macro(pelorn_fail message)
  if(pelorn_temporary)
    file(REMOVE_RECURSE ${pelorn_temporary})
  endif()
  message(FATAL_ERROR "${message}")
endmacro()

macro(pelorn_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE pelorn_code OUTPUT_VARIABLE output ERROR_VARIABLE output
                  TIMEOUT 500)
  if(NOT pelorn_code EQUAL 0)
    string(REPLACE ";" " " pelorn_command "${ARGN}")
    pelorn_fail("${pelorn_command}: ${pelorn_code}\n${output}")
  endif()
endmacro()

function(pelorn_install_prefix var)
  if(DEFINED ENV{TMPDIR} AND IS_DIRECTORY "$ENV{TMPDIR}")
    set(base $ENV{TMPDIR})
  else()
    set(base /tmp)
  endif()
  string(RANDOM LENGTH 10 suffix)
  set(prefix ${base}/pelorn-package-${suffix})
  set(pelorn_temporary ${prefix} PARENT_SCOPE)
  set(pelorn_temporary ${prefix})
  pelorn_run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})
  set(${var} ${prefix} PARENT_SCOPE)
endfunction()
