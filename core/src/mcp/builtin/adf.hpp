#pragma once
// Plain text to and from the Atlassian Document Format that Jira uses for descriptions
// and comments. Only as much of the format as the Jira server needs: one paragraph for
// writing, two levels of "content" for reading.
//
// Pure functions, safe from any thread.
#include "util/json_record.hpp"

#include <string>
#include <string_view>

namespace quorvel::core::mcp::builtin {

// {"content":[{"content":[{"text":<text>,"type":"text"}],"type":"paragraph"}],"type":"doc","version":1};
// the text is never split, line breaks included.
util::json::Json text_to_adf(std::string_view text);

// The string "text" of each grandchild of the document, in order, joined with "\n".
// Anything deeper, and any value that is not a document, contributes nothing.
std::string extract_adf_text(const util::json::Json& document);

}  // namespace quorvel::core::mcp::builtin
