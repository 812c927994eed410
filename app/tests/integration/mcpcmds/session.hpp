#pragma once
// A test host driven as the page drives it: a call's answer with the events that came
// before it.
#include "../../support/test_host.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quorvel::test::mcpcmds {

using nlohmann::json;
using Host = TestHost;

struct Answer {
  json reply;
  std::vector<HostEvent> events;

  bool ok() const { return reply.value("ok", false); }
  json value() const {
    EXPECT_TRUE(ok()) << reply.dump();
    return reply.value("value", json());
  }
  std::string error() const {
    EXPECT_FALSE(ok()) << reply.dump();
    return reply.value("error", std::string());
  }
  // The events of that name, in the order they came.
  std::vector<HostEvent> named(const std::string& name) const {
    std::vector<HostEvent> out;
    for (const auto& e : events)
      if (e.name == name) out.push_back(e);
    return out;
  }
};

class Page {
 public:
  explicit Page(Host& host) : host_(host) {}

  // Sends without waiting; the answer is collected by wait().
  long send(const std::string& cmd, const json& args = json::object()) { return host_.post(cmd, args); }
  // Events are given to the first answer read after them.
  Answer wait(long id) {
    TestHost::Reply r = host_.reply(id, "request " + std::to_string(id), std::chrono::seconds(90));
    return Answer{r.line.empty() ? json() : json::parse(r.line), std::move(r.events)};
  }
  Answer call(const std::string& cmd, const json& args = json::object()) { return wait(send(cmd, args)); }

 private:
  Host& host_;
};

inline std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline const std::string kNodeModules = std::string(QUORVEL_FIXTURES_DIR) + "/node/node_modules/";

inline json everything_config(const std::string& id) {
  return json{{"id", id},
              {"name", "Everything " + id},
              {"transport", {{"type", "stdio"}}},
              {"command", "node"},
              {"args", {kNodeModules + "@modelcontextprotocol/server-everything/dist/index.js", "stdio"}}};
}

}  // namespace quorvel::test::mcpcmds
