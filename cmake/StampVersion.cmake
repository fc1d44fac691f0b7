# Copies a shell script, writing the version and commit of this build into its
# VERSION_TEXT="..." line (what its --version prints). Included by the install
# (dist/CMakeLists.txt) with INPUT (the script), OUTPUT (the copy), PROGRAM
# (its installed name) and BUILD_INFO (corvane_build_info.cmake) set; the copy
# is rewritten only when it changes.
include(${BUILD_INFO})
file(READ ${INPUT} text)
string(REGEX REPLACE "\nVERSION_TEXT=\"[^\n]*\"\n"
       "\nVERSION_TEXT=\"${PROGRAM} ${CORVANE_VERSION} (commit ${CORVANE_COMMIT})\"\n" stamped "${text}")
if(stamped STREQUAL text)
  message(FATAL_ERROR "${INPUT} has no VERSION_TEXT=\"...\" line to stamp")
endif()
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} previous)
  if(previous STREQUAL stamped)
    return()
  endif()
endif()
file(WRITE ${OUTPUT} "${stamped}")
file(CHMOD ${OUTPUT} FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                      WORLD_READ WORLD_EXECUTE)
