# Jira's document format: any JSON an issue may carry, and any text written into one.
quorvel_fuzz(adf "${CMAKE_CURRENT_LIST_DIR}/adf_fuzz.cpp" "${QUORVEL_SRC}/mcp/builtin/adf.cpp"
  "${QUORVEL_SRC}/util/json_reader.cpp" "${QUORVEL_SRC}/util/json_record.cpp" "${QUORVEL_SRC}/util/json_writer.cpp"
  "${QUORVEL_SRC}/util/utf8.cpp")
