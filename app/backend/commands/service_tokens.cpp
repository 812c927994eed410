// The page's service-token commands: the token files of GitHub, Jira, Notion and Slack
// and the check of a set of credentials against the service's API.
#include "commands/commands.hpp"
#include "commands/service_endpoints.hpp"

#include "credential/service_tokens.hpp"

#include <boost/asio/awaitable.hpp>

#include <map>
#include <mutex>
#include <string>

namespace quorvel::app::commands {

namespace {

namespace cred = core::credential;

// Guards the object behind endpoints_slot: the setter writes it and a check reads it, possibly on
// different threads, and ServiceEndpoints is copied and moved as a whole, so an unlocked read
// could see it half replaced.
std::mutex endpoints_mutex;
// The object is built on the first call, so it exists whenever the setter or a command first needs
// it. It hands out a plain reference, so callers hold endpoints_mutex for as long as they use it.
cred::ServiceEndpoints& endpoints_slot() {
  static cred::ServiceEndpoints endpoints;
  return endpoints;
}

// Returns a copy made under the lock. The caller can then suspend on the network without holding a
// mutex across co_await.
cred::ServiceEndpoints current_endpoints() {
  std::lock_guard lock(endpoints_mutex);
  return endpoints_slot();
}

struct ServiceArgs {
  std::string serviceId;
};

struct ServiceFieldsArgs {
  std::string serviceId;
  std::map<std::string, std::string> fields;
};

// A default-constructed json value is null, so success answers null, which matches the
// shape::null() registered for save and delete.
CommandResult null_or(core::util::Expected<void> r) {
  if (!r) return core::util::unexpected(std::move(r).error());
  return RawJson::of(nlohmann::json());
}

CommandResult json_or(core::util::Expected<nlohmann::json> r) {
  if (!r) return core::util::unexpected(std::move(r).error());
  return RawJson::of(*r);
}

boost::asio::awaitable<CommandResult> save_service_token(CommandContext, ServiceFieldsArgs a) {
  co_return null_or(cred::save_service_token(a.serviceId, a.fields));
}

boost::asio::awaitable<CommandResult> load_service_token(CommandContext, ServiceArgs a) {
  co_return json_or(cred::load_service_token(a.serviceId));
}

boost::asio::awaitable<CommandResult> delete_service_token(CommandContext, ServiceArgs a) {
  co_return null_or(cred::delete_service_token(a.serviceId));
}

// The endpoints are copied once at the start, so a later set_service_endpoints call affects the
// next check and not this one.
boost::asio::awaitable<CommandResult> verify_service_token(CommandContext, ServiceFieldsArgs a) {
  cred::ServiceEndpoints endpoints = current_endpoints();
  auto op = cred::verify_service_token(std::move(a.serviceId), std::move(a.fields), std::move(endpoints));
  auto r = co_await std::move(op);
  co_return json_or(std::move(r));
}

}  // namespace

// Replaces the whole set at once; checks already running keep the copy they took.
void set_service_endpoints(core::credential::ServiceEndpoints endpoints) {
  std::lock_guard lock(endpoints_mutex);
  endpoints_slot() = std::move(endpoints);
}

void register_service_token_commands(Registry& registry) {
  using SA = ServiceArgs;
  using SF = ServiceFieldsArgs;
  registry.add_task<SF>("save_service_token", {arg<SF>("serviceId", &SF::serviceId), arg<SF>("fields", &SF::fields)},
                        &save_service_token, shape::null());
  // The argument names given here must match the keys the page sends, while the member pointers
  // say where each value lands. Only "exists" is a plain field of the answer; the other three are
  // declared with maybe.
  registry.add_task<SA>(
      "load_service_token", {arg<SA>("serviceId", &SA::serviceId)}, &load_service_token,
      shape::record({shape::field("exists", shape::boolean()), shape::maybe("token_masked", shape::string()),
                     shape::maybe("email", shape::string()), shape::maybe("url", shape::string())}));
  registry.add_task<SA>("delete_service_token", {arg<SA>("serviceId", &SA::serviceId)}, &delete_service_token,
                        shape::null());
  registry.add_task<SF>("verify_service_token", {arg<SF>("serviceId", &SF::serviceId), arg<SF>("fields", &SF::fields)},
                        &verify_service_token,
                        shape::record({shape::field("valid", shape::boolean()), shape::maybe("status", shape::number()),
                                       shape::maybe("error", shape::string())}));
}

}  // namespace quorvel::app::commands
