# Writes the package's machine-readable copyright file from LICENSE, so that the licence text
# and its copyright line live in one place.
#   cmake -DLICENSE=path/to/LICENSE -DOUTPUT=path/to/copyright -P copyright.cmake
cmake_policy(VERSION 3.20)
file(STRINGS "${LICENSE}" lines)
list(POP_FRONT lines title)
if(NOT title STREQUAL "MIT License")
  message(FATAL_ERROR "${LICENSE} starts with \"${title}\", not \"MIT License\": "
    "give packaging/copyright.cmake the licence's name")
endif()
set(holders "")
set(text "")
foreach(line IN LISTS lines)
  if(line MATCHES "^Copyright \\(c\\) (.*)$")
    string(APPEND holders "${CMAKE_MATCH_1}")
  elseif(line STREQUAL "")
    string(APPEND text " .\n")
  else()
    string(APPEND text " ${line}\n")
  endif()
endforeach()
if(holders STREQUAL "")
  message(FATAL_ERROR "${LICENSE} has no \"Copyright (c)\" line")
endif()
# The blank lines around the copyright line become " ." lines; the text starts after them.
string(REGEX REPLACE "^( \\.\n)+" "" text "${text}")
file(WRITE "${OUTPUT}" "\
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: tallyprobe

Files: *
Copyright: ${holders}
License: Expat
${text}")
