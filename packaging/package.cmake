# The Debian package: `cpack -G DEB` in the build directory. Besides the
# commands, their man pages and bash completions, it carries the licence in the
# machine-readable copyright format and the changelog, both under
# share/doc/halvorn, which `cmake --install` installs too.

set(HALVORN_MAINTAINER "halvorn maintainers <maintainers@halvorn.invalid>"
    CACHE STRING "Maintainer of the Debian package, as \"name <address>\"")

# The copyright file: the licence's text as a paragraph of its own, each line
# indented by one space and an empty line written as " .".
file(READ ${PROJECT_SOURCE_DIR}/LICENSE HALVORN_LICENSE)
string(REGEX REPLACE "^.*\n(Permission )" "\\1" HALVORN_LICENSE_TERMS "${HALVORN_LICENSE}")
string(STRIP "${HALVORN_LICENSE_TERMS}" HALVORN_LICENSE_TERMS)
string(REPLACE "\n" "\n " HALVORN_LICENSE_TERMS " ${HALVORN_LICENSE_TERMS}")
string(REPLACE "\n \n" "\n .\n" HALVORN_LICENSE_TERMS "${HALVORN_LICENSE_TERMS}")
file(WRITE ${PROJECT_BINARY_DIR}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: halvorn

Files: *
Copyright: 2026 the halvorn authors
License: Expat

License: Expat
${HALVORN_LICENSE_TERMS}
")
install(FILES ${PROJECT_BINARY_DIR}/copyright packaging/changelog
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME halvorn)
set(CPACK_PACKAGE_VENDOR "the halvorn authors")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${HALVORN_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "extract, rebuild and check Mugen SND sound archives")
# Wrapped for the package's control file: lines of at most 79 columns, an
# empty line between paragraphs.
file(READ ${PROJECT_SOURCE_DIR}/packaging/description CPACK_PACKAGE_DESCRIPTION)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The dependencies come from the libraries the commands load: dpkg-shlibdeps
# derives the packages and their versions from the binaries when it is there.
# Otherwise the C and C++ runtime are named directly, and the package of each
# library that sound conversion and the level meter link is asked of dpkg-query (configure with
# -DHALVORN_DPKG_SHLIBDEPS=OFF to have it so where dpkg-shlibdeps is there).
find_program(HALVORN_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(HALVORN_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(halvorn_depends libc6 libgcc-s1 libstdc++6)
  set(halvorn_libraries "")
  if(HALVORN_WITH_CONVERT)
    list(APPEND halvorn_libraries ${HALVORN_AUDIO_LINK_LIBRARIES})
  endif()
  if(HALVORN_WITH_LEVELS)
    list(APPEND halvorn_libraries ${HALVORN_EBUR128_LINK_LIBRARIES})
  endif()
  if(halvorn_libraries)
    find_program(HALVORN_DPKG_QUERY dpkg-query)
    foreach(library IN LISTS halvorn_libraries)
      file(REAL_PATH "${library}" library_file)
      set(owner "")
      if(HALVORN_DPKG_QUERY)
        execute_process(COMMAND ${HALVORN_DPKG_QUERY} -S "${library_file}"
                        OUTPUT_VARIABLE owner ERROR_QUIET)
      endif()
      # "libsndfile1:amd64: /usr/lib/.../libsndfile.so.1.0.35"
      if(owner MATCHES "^([a-z0-9][a-z0-9+.-]*)(:[a-z0-9-]+)?: ")
        list(APPEND halvorn_depends ${CMAKE_MATCH_1})
      else()
        message(WARNING "No Debian package found for ${library_file}: the .deb will not "
                        "depend on it (install dpkg-dev for dpkg-shlibdeps)")
      endif()
    endforeach()
  endif()
  list(REMOVE_DUPLICATES halvorn_depends)
  list(JOIN halvorn_depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
endif()
# Debian ships man pages and changelogs gzip-compressed: compress them in the
# staging tree after the install step and before the package is built.
set(HALVORN_GZIP_SCRIPT ${PROJECT_BINARY_DIR}/cpack_gzip_docs.cmake)
file(WRITE ${HALVORN_GZIP_SCRIPT} [=[
file(GLOB_RECURSE files "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
list(FILTER files INCLUDE REGEX "/share/man/man[1-9]/[^/]+\\.[1-9]$|/share/doc/[^/]+/changelog$")
foreach(file IN LISTS files)
  execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${file}")
  endif()
endforeach()
]=])
set(CPACK_PRE_BUILD_SCRIPTS ${HALVORN_GZIP_SCRIPT})
include(CPack)
