# Installs the build and compiles every installed header alone, in a translation unit of its
# own, with nothing but the package's usage requirements.
# Arguments: BUILD, SOURCE, CXX.
include(${CMAKE_CURRENT_LIST_DIR}/installed_prefix.cmake)

pelorn_install_prefix(prefix)
file(GLOB_RECURSE headers RELATIVE ${prefix}/include ${prefix}/include/*.hpp)
list(LENGTH headers count)
if(count LESS 30)
  pelorn_fail("only ${count} headers installed: ${headers}")
endif()
string(REPLACE ";" "," headers "${headers}")
set(build ${prefix}/headers-build)
pelorn_run(${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/headers -B ${build} -DCMAKE_CXX_COMPILER=${CXX}
           -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF "-DHEADERS=${headers}")
pelorn_run(${CMAKE_COMMAND} --build ${build} -j 4 -- -k)
message("${count} installed headers compile on their own")
file(REMOVE_RECURSE ${prefix})
