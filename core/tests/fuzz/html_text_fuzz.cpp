// A fetched page is arbitrary bytes, decoded to UTF-8 (invalid bytes replaced) before it
// is stripped, as the fetch tool does: stripping never crashes and leaves no tag, no run
// of three line feeds and no white space at either end; it is idempotent, never longer
// than the page, and cutting the text keeps the character count it reports.
#include "mcp/builtin/html_text.hpp"
#include "util/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// A '<' followed by at least one character other than '>' and then a '>'.
bool has_tag(std::string_view t) {
  for (size_t lt = t.find('<'); lt != std::string_view::npos; lt = t.find('<', lt + 1)) {
    size_t gt = t.find('>', lt + 1);
    if (gt == std::string_view::npos) return false;
    if (gt > lt + 1) return true;
  }
  return false;
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace b = quorvel::core::mcp::builtin;
  const std::string page = quorvel::core::util::lossy_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string text = b::strip_html_tags(page);
  check(text.size() <= page.size());
  check(!has_tag(text));
  check(text.find("\n\n\n") == std::string::npos);
  check(text.empty() || (!ascii_space(text.front()) && !ascii_space(text.back())));
  check(b::strip_html_tags(text) == text);

  // The first byte picks the cut; the note names the whole count.
  const size_t max_chars = size ? data[0] : 0;
  const std::string cut = b::truncate_text(text, max_chars);
  const size_t total = b::count_chars(text);
  if (total <= max_chars) {
    check(cut == text);
  } else {
    const std::string note = "\n\n... (이하 생략, 총 " + std::to_string(total) + "자)";
    check(cut.ends_with(note));
    const std::string_view kept = std::string_view(cut).substr(0, cut.size() - note.size());
    check(text.starts_with(kept) && b::count_chars(kept) == max_chars);
  }
  return 0;
}
