# Installs the build into PREFIX and imports both modules from another folder.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX} OUTPUT_QUIET RESULT_VARIABLE installed)
if(NOT installed EQUAL 0)
  message(FATAL_ERROR "cmake --install failed")
endif()
set(ENV{PYTHONPATH} ${PREFIX}/lib/python3.12/site-packages)
execute_process(COMMAND ${PYTHON} -c "import ostrel, pelorn_py; print(pelorn_py.__version__)"
                WORKING_DIRECTORY ${PREFIX} OUTPUT_VARIABLE version RESULT_VARIABLE imported)
if(NOT imported EQUAL 0 OR NOT version STREQUAL "1.1.15\n")
  message(FATAL_ERROR "import after install failed: ${version}")
endif()
