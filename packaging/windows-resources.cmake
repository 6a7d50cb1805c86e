# The resources linked into each Windows command: an application manifest
# (packaging/windows.manifest) and a version resource (packaging/windows.rc),
# compiled with mingw-w64's windres.
enable_language(RC)

# "0.1" as the four numbers of a version resource: 0,1,0,0.
set(HALVORN_RESOURCE_NUMBERS ${PROJECT_VERSION_MAJOR})
foreach(part IN ITEMS MINOR PATCH TWEAK)
  if("${PROJECT_VERSION_${part}}" STREQUAL "")
    string(APPEND HALVORN_RESOURCE_NUMBERS ",0")
  else()
    string(APPEND HALVORN_RESOURCE_NUMBERS ",${PROJECT_VERSION_${part}}")
  endif()
endforeach()
string(REPLACE "," "." HALVORN_RESOURCE_VERSION ${HALVORN_RESOURCE_NUMBERS})
# The licence's copyright line, and the licence by its name in the zip.
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE halvorn_copyright REGEX "^Copyright" LIMIT_COUNT 1)
set(HALVORN_RESOURCE_COPYRIGHT "${halvorn_copyright}; MIT licence (LICENSE.txt)")

set(HALVORN_RESOURCE_DESCRIPTION_halvorn "halvorn: extracts the sounds of an SND archive")
set(HALVORN_RESOURCE_DESCRIPTION_halvorn-pack
    "halvorn-pack: builds an SND archive from a listing and its sounds")
set(HALVORN_RESOURCE_DESCRIPTION_halvorn-check
    "halvorn-check: tells which sounds of SND archives the engines will not play")
foreach(command IN LISTS HALVORN_COMMANDS)
  set(HALVORN_RESOURCE_COMMAND ${command})
  set(HALVORN_RESOURCE_DESCRIPTION "${HALVORN_RESOURCE_DESCRIPTION_${command}}")
  set(HALVORN_RESOURCE_MANIFEST ${PROJECT_BINARY_DIR}/resources/${command}.manifest)
  configure_file(packaging/windows.manifest ${HALVORN_RESOURCE_MANIFEST} @ONLY)
  configure_file(packaging/windows.rc ${PROJECT_BINARY_DIR}/resources/${command}.rc @ONLY)
  target_sources(${command} PRIVATE ${PROJECT_BINARY_DIR}/resources/${command}.rc)
  # The manifest is read by windres, which CMake does not know.
  set_property(SOURCE ${PROJECT_BINARY_DIR}/resources/${command}.rc APPEND PROPERTY
               OBJECT_DEPENDS ${HALVORN_RESOURCE_MANIFEST})
endforeach()
