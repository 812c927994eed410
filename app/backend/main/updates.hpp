#pragma once
// The pages' update calls ("plugin:updater|check" and "|download_and_install"): what the
// last check offered, and one install at a time. The network work runs on the blocking
// pool; the answers and the install's progress come back to the main thread through
// `post`, which drops them once the shell is gone.
//
// Thread-safety: the members on the main thread only.
#include "lib/registry.hpp"
#include "main/updater.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorvel::app::shell {

class Updates {
 public:
  // Runs `f` on the main thread, or drops it; usable from any thread.
  using Post = std::function<void(std::function<void()>)>;
  // One progress event to the calling window's page; usable from any thread.
  using Notify = std::function<void(std::string event, std::string payload)>;

  Updates(updater::Settings settings, Post post);

  // Answers the offered update (or null) and keeps it for an install.
  void check(Reply reply);
  // Installs what the last check offered; its progress goes to the event the page names
  // in "onEvent".
  void install(const nlohmann::json& args, Notify notify, Reply reply);

 private:
  struct State {
    std::optional<updater::Update> offered;
    bool installing = false;
  };
  updater::Settings settings_;
  Post post_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace quorvel::app::shell
