quorvel_fuzz(known_hosts "${CMAKE_CURRENT_LIST_DIR}/known_hosts_fuzz.cpp" "${QUORVEL_SRC}/ssh/known_hosts_format.cpp")
