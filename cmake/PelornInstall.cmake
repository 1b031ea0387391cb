# cmake --install for C++ applications: libpelorn and libostrel-motion in lib/ with versioned
# SONAMEs, the public headers in include/ by the folders the code includes them by, the
# emulator library and program, and the CMake package pelorn (find_package(pelorn 1.1)).
include(CMakePackageConfigHelpers)

set(PELORN_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/pelorn)

set_target_properties(pelorn ostrel-motion PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
set_target_properties(ostrel-motion PROPERTIES EXPORT_NAME motion)
set_target_properties(arvenn-emulator-core PROPERTIES EXPORT_NAME emulator)
set_target_properties(arvenn-emulator PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")

# The public headers and every header of this tree that they include, found by following their
# quoted includes, so that each installed header finds what it includes.
function(pelorn_header_closure out)
  set(pending ${ARGN})
  set(found "")
  while(pending)
    list(POP_FRONT pending header)
    if(header IN_LIST found OR NOT EXISTS ${PROJECT_SOURCE_DIR}/${header})
      continue()
    endif()
    list(APPEND found ${header})
    # A changed include list configures again.
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                 ${PROJECT_SOURCE_DIR}/${header})
    file(STRINGS ${PROJECT_SOURCE_DIR}/${header} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" included "${line}")
      list(APPEND pending ${included})
    endforeach()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

pelorn_header_closure(pelorn_public_headers
  driver/driver.hpp driver/log.hpp driver/realtime.hpp arvenn/arvenn_driver.hpp controller/flat_interface.hpp)
foreach(header ${pelorn_public_headers})
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${folder})
endforeach()
# python_types.hpp stays behind: it serves the two extension modules built here.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/motion/include/ostrel DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.hpp" PATTERN "python_types.hpp" EXCLUDE)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/emulator/include/arvenn DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.hpp")

install(TARGETS ostrel-motion EXPORT ostrel-motion-targets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS pelorn EXPORT pelorn-targets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS arvenn-emulator-core EXPORT arvenn-emulator-targets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS arvenn-emulator RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(EXPORT ostrel-motion-targets NAMESPACE ostrel:: DESTINATION ${PELORN_PACKAGE_DIR})
install(EXPORT pelorn-targets NAMESPACE pelorn:: DESTINATION ${PELORN_PACKAGE_DIR})
install(EXPORT arvenn-emulator-targets NAMESPACE arvenn:: DESTINATION ${PELORN_PACKAGE_DIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/pelornConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/pelornConfig.cmake
                              INSTALL_DESTINATION ${PELORN_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/pelornConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/pelornConfig.cmake ${PROJECT_BINARY_DIR}/pelornConfigVersion.cmake
        DESTINATION ${PELORN_PACKAGE_DIR})
