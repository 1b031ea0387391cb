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

# Headers an application reaches from arvenn/arvenn_driver.hpp, controller/flat_interface.hpp
# and the motion layer, each with what it includes.
set(pelorn_public_headers
  driver/driver.hpp driver/driver_command.hpp driver/log.hpp driver/realtime.hpp driver/result.hpp
  driver/robot_state.hpp driver/task_queue.hpp driver/text.hpp driver/time_scaler.hpp driver/trigger.hpp
  arvenn/arvenn_driver.hpp arvenn/pi_mutex.hpp arvenn/robot_link.hpp
  controller/flat_interface.hpp controller/flat_connection.hpp controller/flat_control.hpp
  controller/flat_io.hpp controller/flat_realtime.hpp controller/process_state.hpp
  controller/command_records.hpp controller/realtime_records.hpp)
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
