# The HTML manual page of a Windows command, from groff's rendering of its
# man page: the page starts by pointing at its WINDOWS NOTES, and the names
# of the other commands, as "name(1)", link to their pages in the zip.
#
#   cmake -DIN=groff.html -DOUT=halvorn.html -P packaging/windows-manual.cmake
file(READ ${IN} page)
set(pointer "<p style=\"margin-top: 1em; margin-bottom: 1em\"><b>On Windows:</b> this page \
describes the command as on Linux; <a href=\"#WINDOWS NOTES\">WINDOWS NOTES</a>, near its end, \
says what the .exe does differently. README.txt, beside this page, has a tour for Command \
Prompt and PowerShell.</p>")
string(REGEX REPLACE "(<h1 align=\"center\">[^<]*</h1>)" "\\1\n${pointer}" page "${page}")
if(NOT page MATCHES "On Windows:")
  message(FATAL_ERROR "${IN}: no <h1> heading to put the pointer to WINDOWS NOTES after")
endif()
foreach(command halvorn halvorn-pack halvorn-check)
  string(REPLACE "<b>${command}</b>(1)" "<a href=\"${command}.html\"><b>${command}</b>(1)</a>"
                 page "${page}")
endforeach()
file(WRITE ${OUT} "${page}")
