// Notion answers with any JSON: a block of any shape becomes a line without a crash,
// and a block built from the input reads as its type's marks around its text pieces.
#include "mcp/builtin/notion_blocks.hpp"
#include "util/json_reader.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using quorvel::core::util::json::Json;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Marks {
  const char* type;
  const char* before;
};

// "to_do" and "code" take their marks from fields of the block; see below.
constexpr Marks kMarks[] = {
    {"paragraph", ""}, {"heading_1", "# "},          {"heading_2", "## "},          {"heading_3", "### "},
    {"bulleted_list_item", "- "}, {"numbered_list_item", "1. "}, {"quote", "> "}, {"to_do", ""},
    {"code", ""},      {"divider", ""},            {"image", ""},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace b = quorvel::core::mcp::builtin;
  namespace json = quorvel::core::util::json;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto doc = json::parse(bytes)) (void)b::notion_block_to_text(*doc);
  if (size < 2) return 0;

  // Byte 0 picks the type, byte 1 the flags; the rest, split at NUL, are the pieces.
  const Marks& m = kMarks[data[0] % std::size(kMarks)];
  const bool ticked = data[1] & 1, pieces_as_strings = data[1] & 2;
  Json pieces = Json::array();
  std::string text;
  std::string_view rest = bytes.substr(2);
  while (true) {
    size_t nul = rest.find('\0');
    std::string piece(rest.substr(0, nul));
    // A piece whose "plain_text" is no string contributes nothing.
    pieces.push_back(pieces_as_strings ? Json{{"plain_text", piece}} : Json{{"plain_text", piece.size()}});
    if (pieces_as_strings) text += piece;
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  const std::string type = m.type;
  Json own = {{"rich_text", pieces}, {"checked", ticked}, {"language", "c++"}};
  const std::string line = b::notion_block_to_text(Json{{"type", type}, {type, own}});

  std::string expected;
  if (type == "divider") {
    expected = "---";
  } else if (type == "to_do") {
    expected = (ticked ? "[x] " : "[ ] ") + text;
  } else if (type == "code") {
    expected = "```c++\n" + text + "\n```";
  } else if (type == "image") {
    expected = "[image 블록]";
  } else {
    expected = m.before + text;
  }
  check(line == expected);
  return 0;
}
