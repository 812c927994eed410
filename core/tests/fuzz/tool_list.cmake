# A server's tool list read element by element, against a full parse.
quorvel_fuzz(tool_list "${CMAKE_CURRENT_LIST_DIR}/tool_list_fuzz.cpp" "${QUORVEL_SRC}/util/json_reader.cpp")
