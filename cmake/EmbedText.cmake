# Writes a text file into a C++ header as a byte array, at build time:
#   cmake -DINPUT=<file> -DOUTPUT=<header> -DNAME=<identifier> -DNAMESPACE=<ns> -P EmbedText.cmake
# The header defines `inline constexpr std::string_view <NAME>` holding the file's bytes.
foreach(v INPUT OUTPUT NAME NAMESPACE)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "EmbedText.cmake needs -D${v}=")
  endif()
endforeach()
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
# A line of the header for each line of the file.
string(REPLACE "'\\x0a'," "'\\x0a',\n  " bytes "${bytes}")
cmake_path(GET INPUT FILENAME source)
file(WRITE "${OUTPUT}.tmp" "// Made from ${source} by EmbedText.cmake; not edited by hand.
#pragma once
#include <string_view>

namespace ${NAMESPACE} {

inline constexpr char ${NAME}_bytes[] = {
  ${bytes}'\\0'};
inline constexpr std::string_view ${NAME}{${NAME}_bytes, sizeof ${NAME}_bytes - 1};

}  // namespace ${NAMESPACE}
")
# Rewritten only when it changed, so its users are not rebuilt for nothing.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
