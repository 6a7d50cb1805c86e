# The relink kit of the Windows zip, for the relinking the LGPL promises:
#   KIT/objects/  halvorn-pack's own object files and libraries
#   KIT/lib/      every library halvorn-pack links, as it was built
#   KIT/sources/  their Debian source packages, and the build that made them
#   KIT/README.txt, with the command that links halvorn-pack.exe again.
# The command is run here on the kit alone, so that the kit is known to
# link, then the kit is zipped as KIT.zip.
#   cmake -DKIT=... -DPREFIX=... -DMAIN_OBJECTS=... -DLIBRARIES=... -DLDFLAGS=...
#         -DCXX=... -DEXE=... -DNOTICE=... -DSOURCE=... -P relink-kit.cmake
cmake_minimum_required(VERSION 3.25)
foreach(list MAIN_OBJECTS LIBRARIES LDFLAGS)
  string(REPLACE "|" ";" ${list} "${${list}}")
endforeach()
get_filename_component(kit_name ${KIT} NAME)
get_filename_component(kit_parent ${KIT} DIRECTORY)
file(REMOVE_RECURSE ${KIT} ${KIT}.zip)
file(MAKE_DIRECTORY ${KIT}/objects ${KIT}/lib ${KIT}/sources/halvorn-build)

set(inputs "")
foreach(file IN LISTS MAIN_OBJECTS LIBRARIES)
  get_filename_component(name ${file} NAME)
  file(COPY ${file} DESTINATION ${KIT}/objects)
  string(APPEND inputs " objects/${name}")
endforeach()
file(GLOB libraries ${PREFIX}/lib/*.a)
file(COPY ${libraries} DESTINATION ${KIT}/lib)
file(GLOB packages ${PREFIX}/sources/*)
file(COPY ${packages} DESTINATION ${KIT}/sources)
file(COPY ${SOURCE}/cmake/windows-libs ${SOURCE}/cmake/mingw-w64.cmake
     DESTINATION ${KIT}/sources/halvorn-build)
file(COPY ${NOTICE} DESTINATION ${KIT})

# The libraries' flags with the prefix's directory as the kit's lib/.
set(flags "")
foreach(flag IN LISTS LDFLAGS)
  if(flag MATCHES "^-L")
    continue()
  endif()
  string(APPEND flags " ${flag}")
endforeach()
get_filename_component(compiler ${CXX} NAME)
set(command "${compiler} -static -o halvorn-pack.exe${inputs} -Llib${flags}")

file(WRITE ${KIT}/README.txt "\
Relinking halvorn-pack.exe
==========================

halvorn-pack.exe links libsndfile, libsoxr, libmpg123 and libmp3lame
(GNU Lesser General Public License) and libogg, libvorbis, libFLAC and
libopus (BSD), statically; THIRD-PARTY.txt names each with its version and
licence. This kit lets you link it again with your own version of any of
them:

  objects/   halvorn-pack's own object files and libraries (MIT licence)
  lib/       every library as it was built for this halvorn-pack
  sources/   the complete sources of each, as Debian's source packages
             (the upstream tarball and Debian's changes, whose
             debian/patches were applied in the order of
             debian/patches/series); sources/halvorn-build/ is the CMake
             build that made lib/ from them with mingw-w64

Build your changed library as a static mingw-w64 library (x86-64), put it
in lib/ in place of the one there, and run, in this folder, with
mingw-w64's g++ (on Debian g++-mingw-w64-x86-64-posix; on Windows, MSYS2's
mingw-w64-x86_64-gcc, whose command is g++):

  ${command}
")

# The kit links as it says.
set(scratch ${KIT}.check)
file(REMOVE_RECURSE ${scratch})
file(COPY ${KIT}/objects ${KIT}/lib DESTINATION ${scratch})
separate_arguments(args UNIX_COMMAND "${command}")
list(POP_FRONT args)
execute_process(COMMAND ${CXX} ${args} WORKING_DIRECTORY ${scratch} RESULT_VARIABLE failed
                ERROR_VARIABLE errors)
if(failed OR NOT EXISTS ${scratch}/halvorn-pack.exe)
  message(FATAL_ERROR "The relink kit's command fails:\n  ${command}\n${errors}")
endif()
file(REMOVE_RECURSE ${scratch})

execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${KIT}.zip --format=zip ${kit_name}
                WORKING_DIRECTORY ${kit_parent} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "Could not zip ${KIT}")
endif()
message(STATUS "Relink kit: ${KIT}.zip")
