#pragma once
// A test host driven as the page drives it: a call's answer with the events that came
// before it.
#include "../testhost/host_process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quorvel::test::mcpcmds {

using nlohmann::json;
using testhost::Host;

struct Answer {
  json reply;
  std::vector<json> events;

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
  std::vector<json> named(const std::string& name) const {
    std::vector<json> out;
    for (const auto& e : events)
      if (e.value("event", "") == name) out.push_back(e);
    return out;
  }
};

class Page {
 public:
  explicit Page(Host& host) : host_(host) {}

  // Sends without waiting; the answer is collected by wait().
  int send(const std::string& cmd, const json& args = json::object()) {
    int id = ++next_id_;
    host_.send_line(json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
    return id;
  }
  // Events are given to the first answer read after them.
  Answer wait(int id) {
    Answer a;
    for (auto it = early_.begin(); it != early_.end(); ++it) {
      if (it->reply.value("id", -1) == id) {
        a = std::move(*it);
        early_.erase(it);
        return a;
      }
    }
    for (;;) {
      auto line = host_.read_line(std::chrono::seconds(90));
      if (!line) {
        ADD_FAILURE() << "no answer for request " << id;
        return a;
      }
      json j = json::parse(*line);
      if (j.contains("event")) {
        a.events.push_back(std::move(j));
        continue;
      }
      if (j.value("id", -1) == id) {
        a.reply = std::move(j);
        return a;
      }
      early_.push_back(Answer{std::move(j), std::move(a.events)});
      a.events.clear();
    }
  }
  Answer call(const std::string& cmd, const json& args = json::object()) { return wait(send(cmd, args)); }

 private:
  Host& host_;
  int next_id_ = 1000;
  std::vector<Answer> early_;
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
