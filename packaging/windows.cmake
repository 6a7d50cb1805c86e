# The Windows zip: `cpack -G ZIP` in a build made with cmake/mingw-w64.cmake.
# It holds one folder with the three .exe, the README, the licence, each
# command's manual page as HTML (made with groff, from doc/NAME.1) and the
# licences of the libraries in the .exe files.

install(TARGETS ${HALVORN_COMMANDS} RUNTIME DESTINATION .)
include(packaging/windows-readme.cmake)
install(FILES LICENSE DESTINATION . RENAME LICENSE.txt)
include(packaging/windows-third-party.cmake)

find_program(HALVORN_GROFF groff)
if(HALVORN_GROFF)
  set(manual_pages)
  foreach(command IN LISTS HALVORN_COMMANDS)
    set(page ${PROJECT_BINARY_DIR}/manual/${command}.html)
    add_custom_command(OUTPUT ${page}
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/manual
                       COMMAND ${HALVORN_GROFF} -man -Thtml ${PROJECT_SOURCE_DIR}/doc/${command}.1
                               > ${page}.groff
                       COMMAND ${CMAKE_COMMAND} -DIN=${page}.groff -DOUT=${page}
                               -P ${PROJECT_SOURCE_DIR}/packaging/windows-manual.cmake
                       DEPENDS ${PROJECT_SOURCE_DIR}/doc/${command}.1
                               ${PROJECT_SOURCE_DIR}/packaging/windows-manual.cmake
                       COMMENT "Manual page ${command}.html" VERBATIM)
    list(APPEND manual_pages ${page})
  endforeach()
  add_custom_target(manual ALL DEPENDS ${manual_pages})
  install(FILES ${manual_pages} DESTINATION .)
else()
  message(WARNING "groff not found: the zip holds no manual pages (install groff and configure "
                  "again)")
endif()

set(CPACK_PACKAGE_NAME halvorn)
set(CPACK_PACKAGE_VENDOR "the halvorn authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "extract, rebuild and check Mugen SND sound archives")
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME halvorn-${PROJECT_VERSION}-windows-x64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
