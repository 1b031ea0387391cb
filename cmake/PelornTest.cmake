# pelorn_add_test(NAME SOURCES files... LIBS targets...)
# A GoogleTest executable whose tests CTest runs one process each, in parallel. Each test is
# labelled with its folder under tests/ (`ctest -L realtime`).
function(pelorn_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 180 LABELS ${folder})
  pelorn_discovered_test_environment(${name})
endfunction()

# pelorn_discovered_test_environment(TARGET)
# Gives the tests that gtest_discover_tests finds in TARGET the PELORN_TEST_ENVIRONMENT. Their
# names are known only once CTest reads the tree, and a list does not pass through the PROPERTIES
# of gtest_discover_tests, so a script that CTest includes after the discovered tests sets them.
function(pelorn_discovered_test_environment target)
  if(NOT PELORN_TEST_ENVIRONMENT)
    return()
  endif()
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_environment.cmake)
  file(WRITE ${script}
       "foreach(test IN LISTS ${target}_TESTS)\n"
       "  set_tests_properties(\"\${test}\" PROPERTIES ENVIRONMENT \"${PELORN_TEST_ENVIRONMENT}\")\n"
       "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# pelorn_test_environment(TESTS...)
# The same for tests added with add_test.
function(pelorn_test_environment)
  if(PELORN_TEST_ENVIRONMENT)
    set_property(TEST ${ARGN} APPEND PROPERTY ENVIRONMENT ${PELORN_TEST_ENVIRONMENT})
  endif()
endfunction()

# pelorn_add_benchmark(NAME SOURCES files... LIBS targets...)
function(pelorn_add_benchmark name)
  if(NOT PELORN_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} Threads::Threads)
endfunction()
