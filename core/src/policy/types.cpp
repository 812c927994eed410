/*
 * Converts capabilities to and from JSON, and to and from the text form. Plain capabilities go
 * through a name table indexed by the numeric value of Kind, while a tool call carries a name and
 * takes its own branch in each direction. JSON reading is strict and reports what was wrong; the
 * loose parser takes more spellings and just returns nothing on a miss.
 */
#include "policy/types.hpp"

#include <array>
#include <utility>

namespace quorvel::core::policy::types {

namespace {

namespace j = util::json;
using Kind = Capability::Kind;

// JSON names of the plain capabilities, in Kind order.
constexpr std::array<std::string_view, 6> kNames = {"screen_capture", "file_upload",     "browser_open",
                                                     "clipboard_read", "clipboard_write", "notify_show"};
// The plain names plus "tool_call", listed in unknown-variant errors; keep it in step with kNames.
constexpr std::array<std::string_view, 7> kVariants = {"screen_capture",  "file_upload", "browser_open",
                                                       "clipboard_read",  "clipboard_write", "notify_show",
                                                       "tool_call"};

constexpr std::string_view kToolCallPrefix = "tool.call:";

struct LooseName {
  std::string_view text;
  Kind kind;
};
// Includes every name in kNames, so whatever text() produces can be parsed back by from_str_loose.
constexpr std::array<LooseName, 16> kLoose = {{
    {"screenshot", Kind::ScreenCapture},     {"screen.capture", Kind::ScreenCapture},
    {"screen_capture", Kind::ScreenCapture}, {"upload", Kind::FileUpload},
    {"file.upload", Kind::FileUpload},       {"file_upload", Kind::FileUpload},
    {"browser.open", Kind::BrowserOpen},     {"browser_open", Kind::BrowserOpen},
    {"open_browser", Kind::BrowserOpen},     {"clipboard.read", Kind::ClipboardRead},
    {"clipboard_read", Kind::ClipboardRead}, {"clipboard.write", Kind::ClipboardWrite},
    {"clipboard_write", Kind::ClipboardWrite}, {"notify", Kind::NotifyShow},
    {"notify.show", Kind::NotifyShow},       {"notify_show", Kind::NotifyShow},
}};

j::Status fail(std::string m) { return util::unexpected(std::move(m)); }

}  // namespace

std::optional<Capability> Capability::from_str_loose(std::string_view text) {
  for (const auto& n : kLoose) {
    if (n.text == text) return Capability::of(n.kind);
  }
  // "tool.call:grep" gives a tool call named "grep"; the bare prefix gives one with an empty name.
  if (text.size() >= kToolCallPrefix.size() && text.substr(0, kToolCallPrefix.size()) == kToolCallPrefix) {
    return Capability::tool_call(std::string(text.substr(kToolCallPrefix.size())));
  }
  return std::nullopt;
}

std::string Capability::text() const {
  // ToolCall has to be handled first: its value is 6, one past the last index of kNames.
  if (kind_ == Kind::ToolCall) return std::string(kToolCallPrefix) + tool_name_;
  return std::string(kNames[static_cast<std::size_t>(kind_)]);
}

// Accepts a string or an object with one key. out is assigned only once the input has passed every
// check, so a failure leaves it unchanged.
j::Status json_read(const j::Input& in, Capability& out) {
  const j::Json& v = in.value();
  if (v.is_string()) {
    const auto& name = v.get_ref<const std::string&>();
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (name == kNames[i]) {
        // The table index is the Kind value, so reordering the enum or the names alone would
        // silently change meanings.
        out = Capability::of(static_cast<Kind>(i));
        return {};
      }
    }
    // The name is known but its body is absent, so the error is about the type rather than an
    // unknown variant.
    if (name == "tool_call") return fail(j::invalid_type(v, "struct variant Capability::ToolCall"));
    return fail(j::unknown_variant(name, kVariants));
  }
  if (!v.is_object()) return fail(j::invalid_type(v, "enum Capability"));
  const auto& obj = v.get_ref<const j::Json::object_t&>();
  // Also rules out an empty object, which makes reading *obj.begin() below valid.
  if (obj.size() != 1) return fail(j::invalid_value(v, "map with a single key"));
  const auto& [name, body] = *obj.begin();
  if (name != "tool_call") {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (name == kNames[i]) {
        // A plain capability may also come as a key with a null body: {"file_upload":null} reads
        // the same as "file_upload".
        if (!body.is_null()) return fail(j::invalid_type(body, "unit variant"));
        out = Capability::of(static_cast<Kind>(i));
        return {};
      }
    }
    return fail(j::unknown_variant(name, kVariants));
  }
  if (!body.is_object()) return fail(j::invalid_type(body, "struct variant Capability::ToolCall"));
  const auto& fields = body.get_ref<const j::Json::object_t&>();
  // Other keys beside tool_name are ignored.
  auto it = fields.find("tool_name");
  if (it == fields.end()) return fail(j::missing_field("tool_name"));
  if (!it->second.is_string()) return fail(j::invalid_type(it->second, "a string"));
  out = Capability::tool_call(it->second.get<std::string>());
  return {};
}

void json_write(j::Sink& out, const Capability& c) {
  // Keeps ToolCall away from the kNames lookup, as in text(), and writes the nested object that
  // json_read expects.
  if (c.kind() != Kind::ToolCall) {
    out.string(kNames[static_cast<std::size_t>(c.kind())]);
    return;
  }
  out.begin_object();
  out.key("tool_call");
  out.begin_object();
  out.key("tool_name");
  out.string(c.tool_name());
  out.end_object();
  out.end_object();
}

}  // namespace quorvel::core::policy::types
