/*
 * Holds the values exchanged when prompts are listed and fetched, each paired with a json_schema
 * overload that drives both its reading and its writing. A listing carries definitions with the
 * arguments they accept; a fetch sends a name with argument values and gets back messages. Message
 * content is the ContentItem of tool results, so both share one set of content kinds.
 */
#pragma once
// Prompts: listed, fetched with their arguments, returned as messages.
//
// Record rules: see initialize.hpp. An absent "arguments" of a PromptDefinition and a
// present empty list are different values (no key, and "arguments":[]). A prompt's
// arguments are strings only, unlike a tool call's.
//
// Plain values; safe to copy and hand between threads.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mcp/types/tools.hpp"
#include "util/json_record.hpp"

namespace quorvel::core::mcp::types {

struct PromptArgument {
  std::string name;
  std::optional<std::string> description;
  // A missing key reads as false, so an argument is optional unless the server says otherwise.
  bool required = false;
  friend bool operator==(const PromptArgument&, const PromptArgument&) = default;
};

struct PromptDefinition {
  std::string name;
  std::optional<std::string> description;
  // Optional around the vector, so that no list and an empty list stay distinct through a read and
  // a write.
  std::optional<std::vector<PromptArgument>> arguments;
  friend bool operator==(const PromptDefinition&, const PromptDefinition&) = default;
};

struct PromptsListResult {
  std::vector<PromptDefinition> prompts;
  // Passed back to the server to ask for the next page; absent on the last one.
  std::optional<std::string> nextCursor;
  friend bool operator==(const PromptsListResult&, const PromptsListResult&) = default;
};

struct PromptGetParams {
  std::string name;
  // A map, so keys are written in ascending order whatever order they were added in.
  std::map<std::string, std::string> arguments;
  friend bool operator==(const PromptGetParams&, const PromptGetParams&) = default;
};

// "role" is kept as given; "content" is one item, not a list.
struct PromptMessage {
  std::string role;
  // A "type" outside the four known kinds fails the read of the whole PromptGetResult, not just of
  // this message.
  ContentItem content;
  friend bool operator==(const PromptMessage&, const PromptMessage&) = default;
};

struct PromptGetResult {
  std::optional<std::string> description;
  std::vector<PromptMessage> messages;
  friend bool operator==(const PromptGetResult&, const PromptGetResult&) = default;
};

inline auto json_schema(util::json::Tag<PromptArgument>) {
  namespace j = util::json;
  // Members are written in the order listed here, so reordering them changes the JSON text.
  return j::record<PromptArgument>("PromptArgument", j::required("name", &PromptArgument::name),
                                   j::optional("description", &PromptArgument::description),
                                   j::defaulted("required", &PromptArgument::required));
}
inline auto json_schema(util::json::Tag<PromptDefinition>) {
  namespace j = util::json;
  return j::record<PromptDefinition>("PromptDefinition", j::required("name", &PromptDefinition::name),
                                     j::optional("description", &PromptDefinition::description),
                                     j::optional("arguments", &PromptDefinition::arguments));
}
inline auto json_schema(util::json::Tag<PromptsListResult>) {
  namespace j = util::json;
  return j::record<PromptsListResult>("PromptsListResult", j::required("prompts", &PromptsListResult::prompts),
                                      j::optional("nextCursor", &PromptsListResult::nextCursor));
}
inline auto json_schema(util::json::Tag<PromptGetParams>) {
  namespace j = util::json;
  // Defaulted, not optional: a missing "arguments" reads as an empty map, so callers can't tell
  // the two apart, unlike in PromptDefinition.
  return j::record<PromptGetParams>("PromptGetParams", j::required("name", &PromptGetParams::name),
                                    j::defaulted("arguments", &PromptGetParams::arguments));
}
inline auto json_schema(util::json::Tag<PromptMessage>) {
  namespace j = util::json;
  return j::record<PromptMessage>("PromptMessage", j::required("role", &PromptMessage::role),
                                  j::required("content", &PromptMessage::content));
}
inline auto json_schema(util::json::Tag<PromptGetResult>) {
  namespace j = util::json;
  // An empty "messages" list is accepted, but a missing key fails the read.
  return j::record<PromptGetResult>("PromptGetResult", j::optional("description", &PromptGetResult::description),
                                    j::required("messages", &PromptGetResult::messages));
}

}  // namespace quorvel::core::mcp::types
