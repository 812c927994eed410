#include "session_host.hpp"

namespace quorvel::test::sesscmds {

SessionHost::SessionHost(std::map<std::string, std::string> env, std::vector<std::string> args) {
  env["HOME"] = home_.path().string();
  args.insert(args.begin(), QUORVEL_TESTHOST_PATH);
  child_ = std::make_unique<LineChild>(std::move(args), std::move(env),
                                       (home_.path() / "stderr.log").string());
}

bool SessionHost::read_more(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  auto line = child_->read_line(left);
  if (!line) return false;
  // Answers start {"id":<n>,...}; everything else is an event.
  constexpr std::string_view kAnswer = R"({"id":)";
  if (line->starts_with(kAnswer)) {
    answers_[std::stol(line->substr(kAnswer.size()))] = std::move(*line);
    return true;
  }
  json r = json::parse(*line);
  events_.push_back(Event{r["event"].get<std::string>(), r["payload"]});
  return true;
}

std::string SessionHost::call_raw(const std::string& cmd, const json& args, std::chrono::seconds limit) {
  const long id = next_id_++;
  if (!child_->send_line(json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump())) {
    ADD_FAILURE() << "write to the host failed";
    return {};
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto it = answers_.find(id); it != answers_.end()) {
      std::string r = std::move(it->second);
      answers_.erase(it);
      return r;
    }
    if (!read_more(deadline)) break;
  }
  ADD_FAILURE() << "no answer to " << cmd << "; host stderr:\n" << stderr_text();
  return {};
}

json SessionHost::call(const std::string& cmd, const json& args, std::chrono::seconds limit) {
  std::string raw = call_raw(cmd, args, limit);
  return raw.empty() ? json() : json::parse(raw);
}

json SessionHost::value(const std::string& cmd, const json& args) {
  json r = call(cmd, args);
  if (r.is_null()) return json();
  if (r["ok"] != true) {
    ADD_FAILURE() << cmd << " failed: " << r.dump();
    return json();
  }
  return r["value"];
}

std::string SessionHost::error(const std::string& cmd, const json& args) {
  json r = call(cmd, args);
  if (r.is_null()) return {};
  if (r["ok"] != false || !r["error"].is_string()) {
    ADD_FAILURE() << cmd << " did not fail: " << r.dump().substr(0, 500);
    return {};
  }
  return r["error"].get<std::string>();
}

std::optional<Event> SessionHost::wait_event(const std::function<bool(const Event&)>& pred,
                                             std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t checked = 0;
  for (;;) {
    for (; checked < events_.size(); ++checked) {
      if (pred(events_[checked])) return events_[checked];
    }
    if (!read_more(deadline)) return std::nullopt;
  }
}

bool SessionHost::wait_output(const std::string& session_id, const std::string& needle, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (output(session_id).find(needle) != std::string::npos) return true;
    if (!read_more(deadline)) return false;
  }
}

std::optional<Event> SessionHost::wait_status(const std::string& session_id, const std::string& status,
                                              std::chrono::seconds limit) {
  return wait_event(
      [&](const Event& e) {
        return e.name == "session:status" && e.payload["session_id"] == session_id && e.payload["status"] == status;
      },
      limit);
}

std::vector<Event> SessionHost::events_named(const std::string& name) const {
  std::vector<Event> out;
  for (const auto& e : events_) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

std::string SessionHost::output(const std::string& session_id) const {
  std::string out;
  for (const auto& e : events_) {
    if (e.name == "session:output" && e.payload["session_id"] == session_id) out += text_of(e.payload["data"]);
  }
  return out;
}

std::string SessionHost::stderr_text() const { return read_text(home_.path() / "stderr.log"); }

json bytes_of(const std::string& text) {
  json out = json::array();
  for (unsigned char c : text) out.push_back(c);
  return out;
}

std::string text_of(const json& bytes) {
  std::string out;
  for (const auto& b : bytes) out.push_back(static_cast<char>(b.get<int>()));
  return out;
}

}  // namespace quorvel::test::sesscmds
