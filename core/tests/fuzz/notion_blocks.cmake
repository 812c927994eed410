# Notion's blocks as lines of text: any JSON the API may answer with.
quorvel_fuzz(notion_blocks "${CMAKE_CURRENT_LIST_DIR}/notion_blocks_fuzz.cpp" "${QUORVEL_SRC}/mcp/builtin/notion_blocks.cpp"
  "${QUORVEL_SRC}/util/json_reader.cpp" "${QUORVEL_SRC}/util/json_record.cpp" "${QUORVEL_SRC}/util/json_writer.cpp"
  "${QUORVEL_SRC}/util/utf8.cpp")
