# The strict JSON reader and the MCP record readers on arbitrary bytes.
quorvel_fuzz(json_reader
  "${CMAKE_CURRENT_LIST_DIR}/json_reader_fuzz.cpp"
  "${QUORVEL_SRC}/util/json_reader.cpp"
  "${QUORVEL_SRC}/util/json_writer.cpp"
  "${QUORVEL_SRC}/util/json_record.cpp"
  "${QUORVEL_SRC}/util/utf8.cpp"
  "${QUORVEL_SRC}/mcp/types/jsonrpc.cpp"
  "${QUORVEL_SRC}/mcp/types/server.cpp")
