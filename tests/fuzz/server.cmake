# The server's query-string, address and proxy header parsing (included by CMakeLists.txt).
if(TARGET corvane_server_parsing)
  target_compile_options(corvane_server_parsing PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
  corvane_add_fuzzer(server_parsing_fuzz server_parsing_fuzz.cpp corvane_server_parsing)
  # A few seeds, so the run starts from the shapes the server sees.
  foreach(seed "/getip?ip=8.8.8.8&key=cvk_x" "/getip?ip=1.2.3,01.2.3.4,%3A%3Affff%3A1.2.3.4&key="
               "/getip?ip=2001:db8::1,fe80::1%25eth0&key=a+b" "/key")
    string(MD5 name "${seed}")
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/server_parsing_fuzz-corpus/seed-${name} "${seed}")
  endforeach()
  corvane_add_fuzzer(proxy_headers_fuzz proxy_headers_fuzz.cpp corvane_server_parsing)
  foreach(seed "PROXY TCP4 192.0.2.7 198.51.100.1 56324 443\r\nGET / HTTP/1.1\r\n" "PROXY UNKNOWN\r\n"
               "198.51.100.1, 203.0.113.7, 10.0.0.2\nfor=\"[2001:db8::7]:4711\";proto=https, for=10.0.0.2")
    string(MD5 name "${seed}")
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/proxy_headers_fuzz-corpus/seed-${name} "${seed}")
  endforeach()
endif()
