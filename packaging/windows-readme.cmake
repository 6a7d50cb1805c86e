# The zip's README.txt, from packaging/README-Windows.txt with Windows line
# endings (Notepad opens it as any text), and demo.snd, the archive its tour
# starts from: made by tools/make_demo_snd built for the build machine, the
# same bytes as the quick start on Linux makes.
configure_file(packaging/README-Windows.txt ${PROJECT_BINARY_DIR}/README.txt @ONLY
               NEWLINE_STYLE CRLF)
install(FILES ${PROJECT_BINARY_DIR}/README.txt DESTINATION .)

find_program(HALVORN_HOST_CXX NAMES c++ g++ clang++)
if(HALVORN_HOST_CXX)
  set(demo_dir ${PROJECT_BINARY_DIR}/demo)
  add_custom_command(OUTPUT ${demo_dir}/demo.snd
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${demo_dir}
                     COMMAND ${HALVORN_HOST_CXX} -std=c++17 -O2 -o ${demo_dir}/make_demo_snd
                             ${PROJECT_SOURCE_DIR}/tools/make_demo_snd.cpp
                     COMMAND ${demo_dir}/make_demo_snd ${demo_dir}/demo.snd
                     DEPENDS ${PROJECT_SOURCE_DIR}/tools/make_demo_snd.cpp
                     COMMENT "Demo archive demo.snd" VERBATIM)
  add_custom_target(demo_archive ALL DEPENDS ${demo_dir}/demo.snd)
  install(FILES ${demo_dir}/demo.snd DESTINATION .)
else()
  message(WARNING "No C++ compiler for the build machine (c++, g++ or clang++): the zip holds no "
                  "demo.snd for its README's tour (install g++ and configure again)")
endif()
