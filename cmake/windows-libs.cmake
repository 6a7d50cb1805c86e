# The sound conversion's libraries in a Windows cross build: built once by
# the superbuild in cmake/windows-libs/ into a cache directory outside the
# build tree, one prefix per set of pins (the superbuild's files, the
# toolchain and the compiler's version), and found there by pkg-config.
# HALVORN_WINDOWS_LIBS_DIR (a CMake or environment variable) names the
# cache; the default is ~/.cache/halvorn/windows-libs (or under
# $XDG_CACHE_HOME). Sets HALVORN_WINDOWS_LIBS to the prefix, or leaves it
# empty when the libraries could not be built.
include_guard(GLOBAL)

if(DEFINED ENV{HALVORN_WINDOWS_LIBS_DIR} AND NOT "$ENV{HALVORN_WINDOWS_LIBS_DIR}" STREQUAL "")
  set(halvorn_libs_default $ENV{HALVORN_WINDOWS_LIBS_DIR})
elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(halvorn_libs_default $ENV{XDG_CACHE_HOME}/halvorn/windows-libs)
elseif(DEFINED ENV{HOME} AND NOT "$ENV{HOME}" STREQUAL "")
  set(halvorn_libs_default $ENV{HOME}/.cache/halvorn/windows-libs)
else()
  set(halvorn_libs_default ${CMAKE_BINARY_DIR}/windows-libs)
endif()
set(HALVORN_WINDOWS_LIBS_DIR ${halvorn_libs_default}
    CACHE PATH "Where the Windows build keeps the conversion's libraries it builds")

set(halvorn_libs_source ${PROJECT_SOURCE_DIR}/cmake/windows-libs)
set(halvorn_libs_pins "")
foreach(file ${halvorn_libs_source}/CMakeLists.txt ${halvorn_libs_source}/fetch.cmake
             ${PROJECT_SOURCE_DIR}/cmake/mingw-w64.cmake)
  file(SHA256 ${file} sum)
  string(APPEND halvorn_libs_pins "${sum}\n")
endforeach()
execute_process(COMMAND ${CMAKE_CXX_COMPILER} --version OUTPUT_VARIABLE compiler_version
                ERROR_QUIET)
string(APPEND halvorn_libs_pins "${compiler_version}")
string(SHA256 halvorn_libs_key "${halvorn_libs_pins}")
string(SUBSTRING ${halvorn_libs_key} 0 16 halvorn_libs_key)
set(halvorn_libs_prefix ${HALVORN_WINDOWS_LIBS_DIR}/${halvorn_libs_key})

# A complete prefix is used as it is (it may be another user's, read-only);
# otherwise it is built under a lock, so that two builds at once build it once.
set(HALVORN_WINDOWS_LIBS "")
if(NOT EXISTS ${halvorn_libs_prefix}/complete)
  message(STATUS "Building the conversion's libraries for Windows into ${halvorn_libs_prefix} "
                 "(once; sources from Debian)")
  file(MAKE_DIRECTORY ${HALVORN_WINDOWS_LIBS_DIR})
  file(LOCK ${HALVORN_WINDOWS_LIBS_DIR}/${halvorn_libs_key}.lock GUARD FILE TIMEOUT 1800
       RESULT_VARIABLE locked)
  if(NOT EXISTS ${halvorn_libs_prefix}/complete)
    set(work ${HALVORN_WINDOWS_LIBS_DIR}/${halvorn_libs_key}-build)
    file(REMOVE_RECURSE ${work} ${halvorn_libs_prefix})
    if(DEFINED ENV{CMAKE_BUILD_PARALLEL_LEVEL} AND NOT "$ENV{CMAKE_BUILD_PARALLEL_LEVEL}" STREQUAL "")
      set(cores $ENV{CMAKE_BUILD_PARALLEL_LEVEL})
    else()
      cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -S ${halvorn_libs_source} -B ${work}
                            -DHALVORN_LIBS_PREFIX=${halvorn_libs_prefix}
                            -DHALVORN_LIBS_DOWNLOADS=${HALVORN_WINDOWS_LIBS_DIR}/downloads
                    COMMAND_ECHO NONE OUTPUT_FILE ${work}.log ERROR_FILE ${work}.log
                    RESULT_VARIABLE failed)
    if(NOT failed)
      execute_process(COMMAND ${CMAKE_COMMAND} --build ${work} --parallel ${cores}
                      OUTPUT_FILE ${work}.log ERROR_FILE ${work}.log RESULT_VARIABLE failed)
    endif()
    if(failed)
      message(WARNING "The libraries for Windows did not build (see ${work}.log; their sources "
                      "come from deb.debian.org): pkg-config finds no libsndfile, libsoxr or "
                      "libebur128 for Windows below")
    else()
      file(WRITE ${halvorn_libs_prefix}/complete "${halvorn_libs_pins}")
      file(REMOVE_RECURSE ${work})
      file(REMOVE ${work}.log)
    endif()
  endif()
  file(LOCK ${HALVORN_WINDOWS_LIBS_DIR}/${halvorn_libs_key}.lock RELEASE)
endif()
# pkg-config's answers are cached: asked again when the prefix changes.
if(NOT "${HALVORN_WINDOWS_LIBS_SEEN}" STREQUAL "${halvorn_libs_prefix}")
  get_cmake_property(cached CACHE_VARIABLES)
  foreach(variable IN LISTS cached)
    if(variable MATCHES "^(__pkg_config_checked_|pkgcfg_lib_)HALVORN_(AUDIO|EBUR128)")
      unset(${variable} CACHE)
    endif()
  endforeach()
  set(HALVORN_WINDOWS_LIBS_SEEN ${halvorn_libs_prefix} CACHE INTERNAL "")
endif()
if(EXISTS ${halvorn_libs_prefix}/complete)
  set(HALVORN_WINDOWS_LIBS ${halvorn_libs_prefix})
  list(APPEND CMAKE_FIND_ROOT_PATH ${halvorn_libs_prefix})
  set(ENV{PKG_CONFIG_LIBDIR} "${halvorn_libs_prefix}/lib/pkgconfig:$ENV{PKG_CONFIG_LIBDIR}")
endif()
