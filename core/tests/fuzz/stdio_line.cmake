# A stdio MCP server's output lines, whatever the server writes.
quorvel_fuzz(stdio_line "${CMAKE_CURRENT_LIST_DIR}/stdio_line_fuzz.cpp" "${QUORVEL_SRC}/mcp/transport/stdio_line.cpp"
  "${QUORVEL_SRC}/util/text.cpp" "${QUORVEL_SRC}/util/json_reader.cpp" "${QUORVEL_SRC}/util/json_writer.cpp"
  "${QUORVEL_SRC}/util/json_record.cpp" "${QUORVEL_SRC}/util/utf8.cpp" "${QUORVEL_SRC}/mcp/types/jsonrpc.cpp")
