# No program of the build tree BUILD holds the library twice: one that loads libpelorn defines
# none of the symbols that the static pelorn_internal (ARCHIVE) defines, so that the process has
# one copy of the library's globals (the logger, the real-time channel flag).
cmake_minimum_required(VERSION 3.22)

# The strong global definitions of FILE, one list entry each.
function(strong_definitions file out)
  execute_process(COMMAND nm --defined-only -g ${file} OUTPUT_VARIABLE listing RESULT_VARIABLE code)
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "nm failed on ${file}")
  endif()
  string(REGEX MATCHALL "[0-9a-f]+ [TDBR] [^\n]+" lines "${listing}")
  list(TRANSFORM lines REPLACE "^[0-9a-f]+ [TDBR] " "")
  set(${out} ${lines} PARENT_SCOPE)
endfunction()

strong_definitions(${ARCHIVE} internal)
file(GLOB programs ${BUILD}/bin/*)
set(failures "")
foreach(program ${programs})
  execute_process(COMMAND readelf -d ${program} OUTPUT_VARIABLE dynamic RESULT_VARIABLE code)
  if(NOT code EQUAL 0 OR NOT dynamic MATCHES "NEEDED[^\n]*\\[libpelorn\\.so")
    continue()
  endif()
  strong_definitions(${program} defined)
  # Variables of libpelorn that the program refers to are copied into it at load (copy
  # relocations): those are the library's one copy.
  execute_process(COMMAND readelf -rW ${program} OUTPUT_VARIABLE relocations)
  string(REGEX MATCHALL "R_X86_64_COPY +[0-9a-f]+ +[^ @\n]+" copied "${relocations}")
  list(TRANSFORM copied REPLACE "^R_X86_64_COPY +[0-9a-f]+ +" "")
  if(copied)
    list(REMOVE_ITEM defined ${copied})
  endif()
  # Those also in the archive: the program's own, less those that are not in the archive.
  set(own ${defined})
  list(REMOVE_ITEM own ${internal})
  set(twice ${defined})
  if(own)
    list(REMOVE_ITEM twice ${own})
  endif()
  if(twice)
    list(SUBLIST twice 0 5 some)
    string(APPEND failures "  ${program} loads libpelorn and defines ${some}\n")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "programs with two copies of the library:\n${failures}")
endif()
