# The lines of a response head from any web server, split as the transfer library may.
quorvel_fuzz(head "${CMAKE_CURRENT_LIST_DIR}/head_fuzz.cpp" "${QUORVEL_SRC}/util/http/head.cpp"
  "${QUORVEL_SRC}/util/http/message.cpp" "${QUORVEL_SRC}/util/secret_string.cpp"
  "${QUORVEL_SRC}/util/text.cpp")
target_link_libraries(fuzz_head PRIVATE CURL::libcurl PkgConfig::SODIUM)
