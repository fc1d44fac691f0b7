# The release package for Windows users (windows preset):
#   cpack --preset windows
# makes build/packages/corvane-<version>-win64.zip (`--target package`: in
# build/windows), holding the stripped corvane.exe and a short read-me in
# Chinese and English, in one folder. Two builds of one commit give the same
# zip, byte for byte (reproducible_zip.py), and SHA256SUMS beside it lists it.
install(TARGETS corvane RUNTIME DESTINATION .)

# The read-me names the server and key page this build was configured with.
# UTF-8 with a byte-order mark and CR LF line ends, so Notepad shows it right.
configure_file(${CMAKE_CURRENT_LIST_DIR}/readme-windows.txt.in ${CMAKE_BINARY_DIR}/package/README.txt
               @ONLY NEWLINE_STYLE CRLF)
install(FILES ${CMAKE_BINARY_DIR}/package/README.txt DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VENDOR Corvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME corvane-${PROJECT_VERSION}-win64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
# The zip is dated by the commit: read it whenever corvane.exe is built.
add_dependencies(corvane corvane_build_info_files)
set(CPACK_CORVANE_BUILD_INFO ${CORVANE_GENERATED_DIR}/corvane_build_info.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/ReproducibleZip.cmake ${CMAKE_CURRENT_LIST_DIR}/PackageChecksums.cmake)
include(CPack)
