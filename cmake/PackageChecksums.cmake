# CPack post-build script of both packages: writes each package's SHA-256 into
# SHA256SUMS in the folder the package goes to (sha256sum's format), keeping
# the lines of the other packages there, so that the Windows zip and the
# Debian package made into one folder are listed together:
#   cd build/packages && sha256sum -c SHA256SUMS
set(sums_file "${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS")
set(sums "")
if(EXISTS "${sums_file}")
  file(STRINGS "${sums_file}" sums)
endif()
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${package}" NAME)
  file(SHA256 "${package}" sum)
  string(REPLACE "." "\\." name_pattern "${name}")
  list(FILTER sums EXCLUDE REGEX "^[0-9a-f]+  ${name_pattern}$")
  list(APPEND sums "${sum}  ${name}")
  message(STATUS "SHA-256 of ${name}: ${sum}")
endforeach()
# Ordered by file name.
list(TRANSFORM sums REPLACE "^([0-9a-f]+)  (.*)$" "\\2\t\\1")
list(SORT sums)
list(TRANSFORM sums REPLACE "^(.*)\t([0-9a-f]+)$" "\\2  \\1")
list(JOIN sums "\n" text)
file(WRITE "${sums_file}" "${text}\n")
