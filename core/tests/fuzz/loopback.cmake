# The relay front's Host and Origin checks on the values a local web page may send.
quorvel_fuzz(loopback "${CMAKE_CURRENT_LIST_DIR}/loopback_fuzz.cpp" "${QUORVEL_SRC}/mcp/relay/loopback.cpp"
  "${QUORVEL_SRC}/util/text.cpp")
