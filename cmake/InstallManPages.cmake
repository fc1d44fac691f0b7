# Run by `cmake --install` (and CPack) after the programs are installed: writes
# a manual page for every corvane-* program in the installed bin folder, made
# from its --help and --version, so a program joins with its install() rule
# alone. Pages are gzip'ed without a name or time stamp, dated by the build's
# CORVANE_SOURCE_DATE_EPOCH.
#
# Expects CORVANE_BUILD_INFO (corvane_build_info.cmake), CORVANE_INSTALL_BINDIR
# and CORVANE_INSTALL_MANDIR (relative to the prefix) to be set.
include(${CORVANE_BUILD_INFO})

set(previous_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} ${CORVANE_SOURCE_DATE_EPOCH})
string(TIMESTAMP page_date "%Y-%m-%d" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${previous_epoch}")

# Text made safe for roff: backslashes, hyphens (so options copy as typed) and
# a leading "." or "'", which roff would take for a request.
function(roff_escape out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(bin_dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${CORVANE_INSTALL_BINDIR}")
set(man_dir "${CMAKE_INSTALL_PREFIX}/${CORVANE_INSTALL_MANDIR}/man1")
file(GLOB programs LIST_DIRECTORIES false "${bin_dir}/corvane-*")
foreach(program IN LISTS programs)
  get_filename_component(name ${program} NAME)
  execute_process(COMMAND ${program} --help OUTPUT_VARIABLE help RESULT_VARIABLE help_status)
  execute_process(COMMAND ${program} --version OUTPUT_VARIABLE version RESULT_VARIABLE version_status
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT help_status EQUAL 0)
    message(FATAL_ERROR "${name} --help failed: no manual page can be made from it")
  endif()
  if(NOT version_status EQUAL 0)
    set(version "Corvane ${CORVANE_VERSION}")
  endif()

  # The help's convention: "Usage: NAME ARGS" on the first line, what the
  # program does on the next one that is not blank, the details after.
  set(synopsis "[OPTION]...")
  set(summary "part of Corvane")
  if(help MATCHES "^[Uu]sage: ${name} ([^\n]*)\n\n?([^\n]+)\n(.*)$")
    set(synopsis "${CMAKE_MATCH_1}")
    set(summary "${CMAKE_MATCH_2}")
    set(help "${CMAKE_MATCH_3}")
    string(REGEX REPLACE "[.:]$" "" summary "${summary}")
  endif()
  string(REGEX REPLACE "^\n+" "" help "${help}")
  string(REGEX REPLACE "\n+$" "" help "${help}")
  string(TOUPPER "${name}" title)
  set(command "${name}")
  foreach(part title command synopsis summary help version)
    roff_escape(${part} "${${part}}")
  endforeach()

  set(page "${man_dir}/${name}.1")
  message(STATUS "Installing: ${page}.gz")
  file(WRITE "$ENV{DESTDIR}${page}"
".TH ${title} 1 ${page_date} \"Corvane ${CORVANE_VERSION}\" \"Corvane\"
.SH NAME
${command} \\- ${summary}
.SH SYNOPSIS
.B ${command}
${synopsis}
.SH DESCRIPTION
.nf
${help}
.fi
.SH VERSION
${version}
")
  execute_process(COMMAND gzip -9nf "$ENV{DESTDIR}${page}" COMMAND_ERROR_IS_FATAL ANY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${page}.gz")
endforeach()
