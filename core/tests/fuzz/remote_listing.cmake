# `ls -la` output of a remote host, parsed into directory entries.
quorvel_fuzz(remote_listing "${CMAKE_CURRENT_LIST_DIR}/remote_listing_fuzz.cpp" "${QUORVEL_SRC}/ssh/remote_commands.cpp"
  "${QUORVEL_SRC}/util/text.cpp")
