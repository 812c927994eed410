quorvel_fuzz(charset "${CMAKE_CURRENT_SOURCE_DIR}/charset_fuzz.cpp"
  "${QUORVEL_SRC}/util/http/charset.cpp" "${QUORVEL_SRC}/util/text.cpp" "${QUORVEL_SRC}/util/utf8.cpp")
