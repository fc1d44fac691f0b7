# CPack post-build script of the Windows package: rewrites each zip made so
# that two builds of one commit give the same bytes (see reproducible_zip.py),
# dated by the build's CORVANE_SOURCE_DATE_EPOCH.
include(${CPACK_CORVANE_BUILD_INFO})
find_program(python3 python3 REQUIRED)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(package MATCHES "\\.zip$")
    execute_process(COMMAND ${python3} ${CMAKE_CURRENT_LIST_DIR}/reproducible_zip.py ${package}
                            ${CORVANE_SOURCE_DATE_EPOCH}
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()
