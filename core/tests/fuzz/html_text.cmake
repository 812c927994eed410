# The plain text of a fetched page: tag removal on whatever a web server sends.
quorvel_fuzz(html_text "${CMAKE_CURRENT_LIST_DIR}/html_text_fuzz.cpp"
  "${QUORVEL_SRC}/mcp/builtin/html_text.cpp" "${QUORVEL_SRC}/mcp/builtin/frame.cpp"
  "${QUORVEL_SRC}/util/utf8.cpp" "${QUORVEL_SRC}/util/text.cpp" "${QUORVEL_SRC}/util/json_writer.cpp"
  "${QUORVEL_SRC}/util/json_reader.cpp")
