# Members found in a server's message without parsing it, against a full parse.
quorvel_fuzz(member_text "${CMAKE_CURRENT_LIST_DIR}/member_text_fuzz.cpp" "${QUORVEL_SRC}/util/json_reader.cpp")
