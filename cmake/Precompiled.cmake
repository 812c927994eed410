# Precompiled standard, Asio, JSON, fmt and spdlog headers (GoogleTest too for the test
# programs), shared by every C++ target of the tree: each unity batch otherwise parses them
# anew, a fifth of what a batch costs. Only the sanitizer trees use them, so the release
# build still shows a source that forgets an include.
option(QUORVEL_PCH "share one precompiled header of the library headers across all targets" OFF)

set(QUORVEL_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstdio> <cstdlib>
  <cstring> <deque> <filesystem> <fstream> <functional> <future> <map> <memory> <mutex>
  <optional> <regex> <set> <sstream> <string> <string_view> <thread> <unordered_map>
  <variant> <vector>
  <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp> <boost/asio/io_context.hpp>
  <boost/asio/ip/tcp.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/strand.hpp> <boost/asio/this_coro.hpp> <boost/asio/thread_pool.hpp>
  <boost/asio/use_awaitable.hpp> <boost/asio/use_future.hpp>
  <boost/asio/experimental/awaitable_operators.hpp> <boost/container/small_vector.hpp>
  <nlohmann/json.hpp> <fmt/format.h> <spdlog/spdlog.h>)

# Every target below `dir` (recursively) into `out`.
function(quorvel_targets_below dir out)
  get_property(found DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    quorvel_targets_below("${sub}" more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# A precompiled header's host target, with the definitions the library headers depend on.
function(quorvel_pch_host name headers)
  file(WRITE "${PROJECT_BINARY_DIR}/${name}.cpp" "// a precompiled header's host\n")
  add_library(${name} OBJECT "${PROJECT_BINARY_DIR}/${name}.cpp")
  target_link_libraries(${name} PRIVATE ${ARGN})
  target_compile_definitions(${name} PRIVATE BOOST_ASIO_SEPARATE_COMPILATION
                             BOOST_BEAST_SEPARATE_COMPILATION BOOST_ASIO_NO_DEPRECATED SPDLOG_FMT_EXTERNAL)
  # The system libraries' pkg-config flags give every other target -pthread.
  target_compile_options(${name} PRIVATE -pthread)
  target_precompile_headers(${name} PRIVATE ${headers})
endfunction()

# Called once every target exists. Two headers: the test programs' also has GoogleTest,
# whose definitions the libraries lack (gcc takes a header only with the same definitions;
# a target may define more of its own, QUORVEL_*, which no library header reads).
function(quorvel_share_precompiled_headers)
  if(NOT QUORVEL_PCH)
    return()
  endif()
  set(libs Boost::headers Boost::system nlohmann_json::nlohmann_json fmt::fmt spdlog::spdlog Threads::Threads)
  quorvel_pch_host(quorvel_pch "${QUORVEL_PCH_HEADERS}" ${libs})
  quorvel_pch_host(quorvel_test_pch "${QUORVEL_PCH_HEADERS};<gtest/gtest.h>;<gmock/gmock.h>" ${libs} GTest::gtest GTest::gmock)
  quorvel_targets_below("${PROJECT_SOURCE_DIR}" targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$" OR t MATCHES "^quorvel(_test)?_pch$")
      continue()
    endif()
    get_target_property(srcs ${t} SOURCES)
    list(FILTER srcs INCLUDE REGEX "\\.(cpp|cc|cxx)$")
    if(NOT srcs)
      continue()
    endif()
    get_target_property(linked ${t} LINK_LIBRARIES)
    if(linked MATCHES "quorvel_testsupport|GTest::")
      target_precompile_headers(${t} REUSE_FROM quorvel_test_pch)
    else()
      target_precompile_headers(${t} REUSE_FROM quorvel_pch)
    endif()
  endforeach()
endfunction()
