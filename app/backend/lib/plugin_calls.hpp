#pragma once
// The platform calls the desktop shell answers ("plugin:<family>|<op>"): each one's name,
// the argument keys it reads and the shape of its answer, described here without GTK so
// the test host can list them with the commands and the page's types for these calls are
// made from the same list. The shell binds its handlers by these names; a call described
// here without a handler there, or a handler without a description, is a fault its tests
// report.
#include <nlohmann/json.hpp>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/shape.hpp"

namespace quorvel::app {

struct PluginArg {
  std::string key;
  bool required;
  shape::Shape shape;  // as the shell reads it
};

struct PluginCallSpec {
  std::string name;
  std::vector<PluginArg> args;
  shape::Shape result;  // shape::null() for nothing
};

// Every described call, sorted by name.
std::span<const PluginCallSpec> plugin_calls();
// The description of a call; null for a name not described.
const PluginCallSpec* find_plugin_call(std::string_view name);
// [{"name":..., "args":[{"key":..., "required":..., "shape":...}], "result": <shape>}]
nlohmann::ordered_json describe_plugin_calls();

}  // namespace quorvel::app
