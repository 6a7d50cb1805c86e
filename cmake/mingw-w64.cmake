# Cross build of the Windows commands (64-bit, Windows 10 and later) with
# Debian's mingw-w64 g++, posix threads variant (g++-mingw-w64-x86-64-posix):
#   cmake -S . -B build-win --toolchain cmake/mingw-w64.cmake && cmake --build build-win
# then `cpack -G ZIP` in build-win for the zip. Each .exe is linked
# statically, so that it runs on a bare Windows with no runtime DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(HALVORN_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${HALVORN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${HALVORN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${HALVORN_MINGW_TRIPLE}-windres)

# Libraries and headers from the mingw-w64 tree only, programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${HALVORN_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config looks in the mingw-w64 tree, never at the host's libraries.
set(ENV{PKG_CONFIG_LIBDIR} /usr/${HALVORN_MINGW_TRIPLE}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# The C and C++ runtime and winpthread inside each .exe.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# The test suite runs on the build machine.
set(HALVORN_TESTS OFF CACHE BOOL "Build the test suite")
