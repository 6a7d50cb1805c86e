# What the Windows zip holds of the libraries linked into the .exe files:
# each one's licence and notices under licenses/NAME/, and THIRD-PARTY.txt,
# which names them and says what the LGPL gives the user. Every library is
# linked statically; for the relinking the LGPL promises, target relink_kit
# makes a second zip (halvorn-VERSION-windows-x64-relink.zip) with
# halvorn-pack's own object files, the libraries as built, their Debian
# source packages and the command that links them again.

set(third_party ${PROJECT_BINARY_DIR}/third-party)
set(notice ${third_party}/THIRD-PARTY.txt)
set(kit_name halvorn-${PROJECT_VERSION}-windows-x64-relink)
file(REMOVE_RECURSE ${third_party})
file(MAKE_DIRECTORY ${third_party}/licenses)

# mingw-w64's C runtime and winpthreads, and GCC's runtime, are in every .exe.
set(runtime_licences "")
foreach(package mingw-w64-x86-64-dev gcc-mingw-w64-base)
  if(EXISTS /usr/share/doc/${package}/copyright)
    configure_file(/usr/share/doc/${package}/copyright
                   ${third_party}/licenses/${package}/copyright.txt COPYONLY)
    string(APPEND runtime_licences "  licenses/${package}/copyright.txt\n")
  endif()
endforeach()

set(libraries "")
if(HALVORN_WINDOWS_LIBS)
  file(GLOB notices ${HALVORN_WINDOWS_LIBS}/licenses/*/notice.txt)
  list(SORT notices)
  foreach(library_notice IN LISTS notices)
    get_filename_component(directory ${library_notice} DIRECTORY)
    get_filename_component(name ${directory} NAME)
    # Only the libraries this build links: libebur128 for the level meter,
    # the others for the conversion.
    if(name STREQUAL "ebur128" AND NOT HALVORN_WITH_LEVELS)
      continue()
    elseif(NOT name STREQUAL "ebur128" AND NOT HALVORN_WITH_CONVERT)
      continue()
    endif()
    file(READ ${library_notice} text)
    file(GLOB files RELATIVE ${directory} ${directory}/*.txt)
    list(REMOVE_ITEM files notice.txt)
    list(SORT files)
    list(TRANSFORM files PREPEND "  licenses/${name}/")
    list(JOIN files "\n" files)
    string(APPEND libraries "${text}Its licence and notices:\n${files}\n\n")
    file(COPY ${directory} DESTINATION ${third_party}/licenses PATTERN notice.txt EXCLUDE)
  endforeach()
endif()

set(lgpl "")
if(HALVORN_WITH_CONVERT)
  set(lgpl "\
halvorn-pack.exe links libsndfile, libsoxr, libmpg123 and libmp3lame, which
are under the GNU Lesser General Public License, statically. What that
licence gives you:
- You may use, copy and change these libraries under its terms (the text
  is in licenses/sndfile/COPYING.txt and licenses/lame/COPYING.txt).
- You may link halvorn-pack again with your own changed version of any of
  them. For that, ${kit_name}.zip, published beside this zip, holds
  halvorn-pack's own object files, every library as it was built, the
  complete sources of each (Debian's source packages named above, with
  their patches) and the one command that links halvorn-pack.exe again.
  The halvorn authors offer it, for at least three years from the release
  of this zip, to anyone who has this zip; halvorn's own sources are under
  the MIT licence (LICENSE.txt).
")
endif()

file(WRITE ${notice} "\
Third-party software in halvorn for Windows
===========================================

halvorn itself is under the MIT licence (LICENSE.txt). Its .exe files also
contain the following libraries, each under its own licence; each one's
licence and copyright notices are in the folder named below it.

The C and C++ runtime (mingw-w64's C runtime and winpthreads, GCC's
libstdc++ and libgcc, under the GCC Runtime Library Exception), in every
.exe:
${runtime_licences}
${libraries}${lgpl}
The source packages stay on Debian's archive, and on
https://snapshot.debian.org/ once Debian has replaced them.
")
install(FILES ${notice} DESTINATION .)
install(DIRECTORY ${third_party}/licenses DESTINATION .)

if(HALVORN_WITH_CONVERT)
  set(kit ${PROJECT_BINARY_DIR}/${kit_name})
  # halvorn-pack's libraries in the order they link in.
  set(own_libraries $<TARGET_FILE:halvorn_pack>)
  set(library_flags ${HALVORN_AUDIO_STATIC_LDFLAGS})
  if(HALVORN_WITH_LEVELS)
    list(APPEND own_libraries $<TARGET_FILE:halvorn_levels>)
    list(APPEND library_flags ${HALVORN_EBUR128_STATIC_LDFLAGS})
  endif()
  list(APPEND own_libraries $<TARGET_FILE:halvorn_modules>)
  # The system libraries the modules link, if any (none may be left: the
  # property is then NOTFOUND, which is no library).
  get_target_property(module_libraries halvorn_modules INTERFACE_LINK_LIBRARIES)
  if(NOT module_libraries)
    set(module_libraries "")
  endif()
  foreach(library IN LISTS module_libraries)
    if(NOT TARGET ${library})
      list(APPEND library_flags -l${library})
    endif()
  endforeach()
  add_custom_target(relink_kit
    COMMAND ${CMAKE_COMMAND} -DKIT=${kit} -DPREFIX=${HALVORN_WINDOWS_LIBS}
            # Lists with | between their items, which the command keeps.
            "-DMAIN_OBJECTS=$<JOIN:$<TARGET_OBJECTS:halvorn-pack>,|>"
            "-DLIBRARIES=$<JOIN:${own_libraries},|>" "-DLDFLAGS=$<JOIN:${library_flags},|>"
            -DCXX=${CMAKE_CXX_COMPILER} -DEXE=$<TARGET_FILE:halvorn-pack>
            -DNOTICE=${notice} -DSOURCE=${PROJECT_SOURCE_DIR}
            -P ${PROJECT_SOURCE_DIR}/packaging/relink-kit.cmake
    DEPENDS halvorn-pack
    COMMENT "Relink kit ${kit_name}.zip" VERBATIM)
else()
  add_custom_target(relink_kit COMMAND ${CMAKE_COMMAND} -E echo
                    "No relink kit: this halvorn-pack links no LGPL library" VERBATIM)
endif()
