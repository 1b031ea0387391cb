# pelorn_add_fuzz_target(NAME SOURCES files... LIBS targets...)
# A libFuzzer target in tests/fuzz/NAME: a source defining LLVMFuzzerTestOneInput and a corpus/
# folder of inputs. Every build replays the corpus (a small main feeds each file to the target),
# so the normal and sanitizer builds keep it as a regression test. A fuzzing build
# (PELORN_FUZZ=ON, clang) links libFuzzer instead and also fuzzes for PELORN_FUZZ_SECONDS.
function(pelorn_add_fuzz_target name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus)
  set(target fuzz_${name})
  add_executable(${target} ${F_SOURCES})
  target_link_libraries(${target} PRIVATE ${F_LIBS} Threads::Threads)
  add_dependencies(pelorn-fuzz-targets ${target})
  if(PELORN_FUZZ)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    set(found ${CMAKE_CURRENT_BINARY_DIR}/found)
    file(MAKE_DIRECTORY ${found})
    add_test(NAME fuzz.${name}.replay COMMAND ${target} -runs=0 ${corpus})
    # New inputs go to the build tree's folder; the checked-in corpus only seeds the run.
    add_test(NAME fuzz.${name}.run
             COMMAND ${target} -max_total_time=${PELORN_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048
                     -print_final_stats=1 -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/ ${found} ${corpus})
    math(EXPR limit "${PELORN_FUZZ_SECONDS} + 120")
    set_tests_properties(fuzz.${name}.run PROPERTIES TIMEOUT ${limit} LABELS fuzz)
  else()
    target_sources(${target} PRIVATE ${PELORN_FUZZ_REPLAY_MAIN})
    add_test(NAME fuzz.${name}.replay COMMAND ${target} ${corpus})
  endif()
  set_tests_properties(fuzz.${name}.replay PROPERTIES TIMEOUT 120 LABELS fuzz)
  pelorn_test_environment(fuzz.${name}.replay)
endfunction()
