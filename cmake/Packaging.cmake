# The release package for Windows users (windows preset):
#   cpack --preset windows      (or: cmake --build --preset windows --target package)
# makes build/windows/corvane-<version>-win64.zip, holding the stripped
# corvane.exe and a short read-me in Chinese and English, in one folder.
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
include(CPack)
