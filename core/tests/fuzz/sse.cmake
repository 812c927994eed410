# The events of a text/event-stream body, as an MCP server over HTTP sends them.
quorvel_fuzz(sse "${CMAKE_CURRENT_LIST_DIR}/sse_fuzz.cpp" "${QUORVEL_SRC}/mcp/transport/sse.cpp")
