quorvel_fuzz(known_hosts "${CMAKE_CURRENT_LIST_DIR}/known_hosts_fuzz.cpp" "${QUORVEL_SRC}/ssh/known_hosts_format.cpp")
# scripts/test runs the harnesses from the build directory's top.
set_target_properties(fuzz_known_hosts PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}")
