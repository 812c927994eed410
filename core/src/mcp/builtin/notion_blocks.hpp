#pragma once
// One Notion block as a line of plain text with light Markdown marks ("# ", "- ",
// "[x] ", code fences); blocks of other types are named as "[image 블록]".
//
// Pure function, safe from any thread; accepts any JSON value and never fails.
#include "util/json_record.hpp"

#include <string>

namespace quorvel::core::mcp::builtin {

std::string notion_block_to_text(const util::json::Json& block);

}  // namespace quorvel::core::mcp::builtin
