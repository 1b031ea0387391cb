# Installs the build, checks the installed libraries' SONAMEs, builds examples/consumer against
# the installed prefix alone and runs it against its own emulator on this run's loopback net.
# Arguments: BUILD, SOURCE, VERSION (the project's), LIBDIR (below the prefix), CXX, FLAGS (the
# build's sanitizer flags).
include(${CMAKE_CURRENT_LIST_DIR}/installed_prefix.cmake)

pelorn_install_prefix(prefix)
set(lib ${prefix}/${LIBDIR})
string(REGEX MATCH "^[0-9]+" major ${VERSION})

foreach(name pelorn ostrel-motion)
  if(NOT EXISTS ${lib}/lib${name}.so.${VERSION} OR NOT IS_SYMLINK ${lib}/lib${name}.so)
    pelorn_fail("lib${name}.so.${VERSION} and its development link are not in ${lib}")
  endif()
  pelorn_run(readelf -d ${lib}/lib${name}.so.${VERSION})
  if(NOT output MATCHES "Library soname: \\[lib${name}\\.so\\.${major}\\]")
    pelorn_fail("lib${name} has no SONAME lib${name}.so.${major}:\n${output}")
  endif()
endforeach()
if(NOT EXISTS ${prefix}/bin/arvenn-emulator OR NOT EXISTS ${lib}/cmake/pelorn/pelornConfig.cmake)
  pelorn_fail("the emulator program or the CMake package is missing from ${prefix}")
endif()

set(build ${prefix}/consumer-build)
pelorn_run(${CMAKE_COMMAND} -S ${SOURCE}/examples/consumer -B ${build} -DCMAKE_BUILD_TYPE=Release
           -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}"
           -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)
file(STRINGS ${build}/CMakeCache.txt found REGEX "^pelorn_DIR:")
if(NOT found STREQUAL "pelorn_DIR:PATH=${lib}/cmake/pelorn")
  pelorn_fail("find_package(pelorn) found another package: ${found}")
endif()
pelorn_run(${CMAKE_COMMAND} --build ${build} -j 4)

# Compiled and linked from the prefix alone: the trees of this build appear nowhere.
file(READ ${build}/compile_commands.json commands)
file(GLOB_RECURSE link_lines ${build}/CMakeFiles/*/link.txt)
foreach(file ${link_lines})
  file(READ ${file} line)
  string(APPEND commands "${line}")
endforeach()
string(REPLACE "${SOURCE}/examples/consumer" "" commands "${commands}")
foreach(tree ${SOURCE} ${BUILD})
  string(FIND "${commands}" "${tree}" at)
  if(NOT at EQUAL -1)
    pelorn_fail("the consumer's build reaches into ${tree}:\n${commands}")
  endif()
endforeach()

# The emulator's address: 127.<run>.190.1, the run's net as the other tests take it.
if(DEFINED ENV{PELORN_TEST_NET} AND NOT "$ENV{PELORN_TEST_NET}" STREQUAL "")
  set(net $ENV{PELORN_TEST_NET})
else()
  string(RANDOM LENGTH 2 ALPHABET 0123456789 digits)
  math(EXPR net "1 + ${digits} % 254")
endif()
pelorn_run(${build}/pelorn-consumer 127.${net}.190.1)
message("${output}")
if(NOT output MATCHES "move_to: 1 Finished successfully\\.")
  pelorn_fail("the consumer's motion did not succeed")
endif()
file(REMOVE_RECURSE ${prefix})
