/*
 * Bridges page calls to the blocking updater: each request is handed to the pool, and its outcome
 * is posted back, where the shared State is changed and the page answered. State is read and
 * written only in the members and the posted functions, never in the pool part of a job, so it
 * needs no lock. An install depends on an earlier check having stored an offer.
 */
#include "main/updates.hpp"

#include "util/blocking.hpp"
#include "util/log.hpp"

#include <utility>

namespace quorvel::app::shell {

namespace {

using Json = nlohmann::json;

core::util::log::Logger& updates_log() { return core::util::log::Logger::get("quorvel_app::shell"); }

// The page names the event its install progress goes to; only names under this prefix,
// so a page cannot raise another event (a window notification) through it.
constexpr std::string_view kUpdaterChannelPrefix = "updater://progress/";

// Moves the callable into a heap-allocated job that the pool owns, so it must not refer to the
// caller's locals.
template <class F>
void on_pool(F f) {
  struct Job final : core::util::BlockingPool::Job {
    explicit Job(F f) : f(std::move(f)) {}
    F f;
    void run() override { f(); }
  };
  core::util::BlockingPool::instance().submit(std::make_unique<Job>(std::move(f)));
}

}  // namespace

Updates::Updates(updater::Settings settings, Post post) : settings_(std::move(settings)), post_(std::move(post)) {}

void Updates::check(Reply reply) {
  // Everything is captured by value or shared pointer and never through `this`, so the job can
  // outlive the Updates object.
  on_pool([settings = settings_, post = post_, state = state_, reply = std::move(reply)] {
    auto offered = updater::check(settings);
    post([state, reply, offered = std::move(offered)] {
      if (!offered) {
        updates_log().warn("업데이트 확인 실패", {{"error", offered.error()}});
        return reply(core::util::unexpected(offered.error()));
      }
      // Also clears an older offer when nothing newer was found. A failed check returns above and
      // leaves the earlier offer in place.
      state->offered = *offered;
      if (!*offered) return reply(RawJson::null());
      const auto& u = **offered;
      Json answer = {{"version", u.version}, {"currentVersion", u.current_version},
                     {"body", u.notes ? Json(*u.notes) : Json()}, {"date", u.pub_date ? Json(*u.pub_date) : Json()}};
      reply(RawJson::of(answer));
    });
  });
}

void Updates::install(const Json& args, Notify notify, Reply reply) {
  const auto on_event = args.find("onEvent");
  // A missing or non-string onEvent becomes an empty name, which the prefix test then refuses.
  std::string channel = on_event != args.end() && on_event->is_string() ? on_event->get<std::string>() : "";
  if (channel.rfind(kUpdaterChannelPrefix, 0) != 0 || channel.size() > 200) {
    return reply(core::util::unexpected(std::string("invalid progress channel")));
  }
  if (!state_->offered) return reply(core::util::unexpected(std::string("설치할 업데이트가 없습니다")));
  if (state_->installing) return reply(core::util::unexpected(std::string("업데이트를 이미 설치하고 있습니다")));
  // Set before the job is queued, so a second call is refused even while the first still waits for
  // a pool thread.
  state_->installing = true;
  // The offer is copied, so a check that finishes meanwhile cannot change what is being installed.
  on_pool([settings = settings_, post = post_, state = state_, update = *state_->offered, channel = std::move(channel),
           notify = std::move(notify), reply = std::move(reply)] {
    auto installed = updater::download_and_install(settings, update, [&](const Json& event) {
      notify(channel, event.dump());
    });
    post([state, reply, installed = std::move(installed), version = update.version] {
      // Cleared on success and failure alike, before the reply, so a failed install can be tried
      // again.
      state->installing = false;
      if (!installed) {
        updates_log().warn("업데이트 설치 실패", {{"error", installed.error()}});
        return reply(core::util::unexpected(installed.error()));
      }
      updates_log().info("업데이트 설치됨", {{"version", version}});
      reply(RawJson::null());
    });
  });
}

}  // namespace quorvel::app::shell
