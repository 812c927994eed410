// The page's saved connections: SSH profiles, local-shell profiles and gateways, and the
// passwords and key passphrases of SSH profiles and gateways in the keychain.
//
// Keychain calls block for a D-Bus round trip (and for as long as a locked keyring
// waits for the user), so they run on the blocking pool and never while AppState is
// held: a slow keychain must not stall every other command.
#include "commands/commands.hpp"

#include "credential/credential_store.hpp"
#include "session/profiles.hpp"
#include "session/profiles_json.hpp"
#include "util/blocking.hpp"
#include "util/json_record.hpp"
#include "util/log.hpp"
#include "util/secret_string.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::app::commands {

namespace {

namespace cred = core::credential;
namespace session = core::session;
using core::util::Expected;
using core::util::SecretString;
using core::util::unexpected;

constexpr const char* kUnknownKind = "알 수 없는 자격증명 종류: ";

auto& profiles_logger() { return core::util::log::Logger::get("quorvel_app_lib::commands::profile"); }

Expected<cred::CredentialKind> parse_kind(const std::string& kind) {
  if (kind == "password") return cred::CredentialKind::password;
  if (kind == "passphrase") return cred::CredentialKind::passphrase;
  return unexpected(kUnknownKind + kind);
}

std::string gateway_credential_id(const std::string& gateway_id) { return "gateway_" + gateway_id; }

CommandResult null_or(const Expected<void>& r) {
  if (!r) return unexpected(r.error());
  return RawJson::null();
}

// The credential store, copied under AppState and used after releasing it (the store is
// immutable and thread-safe).
boost::asio::awaitable<cred::CredentialStore> credential_store(AppState state) {
  auto op = state.core->lock();
  auto core = co_await std::move(op);
  cred::CredentialStore store = core->credential_store;
  co_return store;
}

// Records in the store's list order, written in field order with absent values as null.
template <class Record>
RawJson records_json(const std::vector<Record>& records) {
  return RawJson{core::util::json::write(records)};
}

template <class Record>
std::vector<Record> copy_all(const std::vector<const Record*>& list) {
  std::vector<Record> out;
  out.reserve(list.size());
  for (const Record* r : list) out.push_back(*r);
  return out;
}

// The keychain entries of a removed record go too; the answer does not depend on it, but
// a failure is worth a line (without the credential id).
boost::asio::awaitable<void> drop_credentials(cred::CredentialStore store, std::string credential_id,
                                              const char* what) {
  auto op = store.delete_all_credentials(std::move(credential_id));
  Expected<void> r = co_await std::move(op);
  if (!r) profiles_logger().warn("자격증명 삭제 실패", {{"record", what}, {"error", r.error()}});
}

struct ProfileArgs {
  session::SessionProfile profile;
};
struct LocalProfileArgs {
  session::LocalProfile profile;
};
struct GatewayArgs {
  session::GatewayProfile gateway;
};
struct ProfileIdArgs {
  std::string profileId;
};
struct GatewayIdArgs {
  std::string gatewayId;
};
struct ProfileKindArgs {
  std::string profileId;
  std::string kind;
};
struct GatewayKindArgs {
  std::string gatewayId;
  std::string kind;
};
struct ProfileSecretArgs {
  std::string profileId;
  std::string kind;
  std::string secret;
};
struct GatewaySecretArgs {
  std::string gatewayId;
  std::string kind;
  std::string secret;
};

// --- records -------------------------------------------------------------------------

boost::asio::awaitable<CommandResult> save_profile(CommandContext ctx, ProfileArgs a) {
  auto op = ctx.state.core->lock();
  auto core = co_await std::move(op);
  co_return null_or(core->save_profile(std::move(a.profile)));
}

boost::asio::awaitable<CommandResult> list_profiles(CommandContext ctx, NoArgs) {
  auto op = ctx.state.core->lock();
  auto core = co_await std::move(op);
  std::vector<session::SessionProfile> records = copy_all(core->profile_store.list());
  core.unlock();
  co_return records_json(records);
}

boost::asio::awaitable<CommandResult> delete_profile(CommandContext ctx, ProfileIdArgs a) {
  auto op = ctx.state.core->lock();
  auto core = co_await std::move(op);
  Expected<void> saved = core->remove_profile(a.profileId);
  cred::CredentialStore store = core->credential_store;
  core.unlock();
  auto drop = drop_credentials(std::move(store), a.profileId, "profile");
  co_await std::move(drop);
  co_return null_or(saved);
}

boost::asio::awaitable<CommandResult> save_local_profile(CommandContext ctx, LocalProfileArgs a) {
  auto op = ctx.state.core->lock();
  auto core = co_await std::move(op);
  co_return null_or(core->save_local_profile(std::move(a.profile)));
}

boost::asio::awaitable<CommandResult> list_local_profiles(CommandContext ctx, NoArgs) {
  auto op = ctx.state.core->lock();
  auto core = co_await std::move(op);
  std::vector<session::LocalProfile> records = copy_all(core->local_profile_store.list());
  core.unlock();
  co_return records_json(records);
}

boost::asio::awaitable<CommandResult> delete_local_profile(CommandContext ctx, ProfileIdArgs a) {
  auto op = ctx.state.core->lock();
  auto core = co_await std::move(op);
  co_return null_or(core->remove_local_profile(a.profileId));
}

boost::asio::awaitable<CommandResult> save_gateway(CommandContext ctx, GatewayArgs a) {
  auto op = ctx.state.core->lock();
  auto core = co_await std::move(op);
  co_return null_or(core->save_gateway(std::move(a.gateway)));
}

boost::asio::awaitable<CommandResult> list_gateways(CommandContext ctx, NoArgs) {
  auto op = ctx.state.core->lock();
  auto core = co_await std::move(op);
  std::vector<session::GatewayProfile> records = copy_all(core->gateway_store.list());
  core.unlock();
  co_return records_json(records);
}

boost::asio::awaitable<CommandResult> delete_gateway(CommandContext ctx, GatewayIdArgs a) {
  auto op = ctx.state.core->lock();
  auto core = co_await std::move(op);
  Expected<void> saved = core->remove_gateway(a.gatewayId);
  cred::CredentialStore store = core->credential_store;
  core.unlock();
  auto drop = drop_credentials(std::move(store), gateway_credential_id(a.gatewayId), "gateway");
  co_await std::move(drop);
  co_return null_or(saved);
}

// --- credentials ---------------------------------------------------------------------

boost::asio::awaitable<CommandResult> store_secret(AppState state, std::string credential_id,
                                                   cred::CredentialKind kind, SecretString secret) {
  auto store_op = credential_store(std::move(state));
  cred::CredentialStore store = co_await std::move(store_op);
  auto op = store.store_credential(std::move(credential_id), kind, std::move(secret));
  Expected<void> r = co_await std::move(op);
  co_return null_or(r);
}

boost::asio::awaitable<CommandResult> get_secret(AppState state, std::string credential_id,
                                                 cred::CredentialKind kind) {
  auto store_op = credential_store(std::move(state));
  cred::CredentialStore store = co_await std::move(store_op);
  auto op = store.get_credential(std::move(credential_id), kind);
  Expected<std::optional<SecretString>> r = co_await std::move(op);
  if (!r) co_return unexpected(r.error());
  if (!r->has_value()) co_return RawJson::null();
  co_return RawJson::of(nlohmann::json((*r)->expose()));
}

boost::asio::awaitable<CommandResult> store_profile_credential(CommandContext ctx, ProfileSecretArgs a) {
  auto kind = parse_kind(a.kind);
  if (!kind) co_return unexpected(kind.error());
  SecretString secret(std::move(a.secret));
  auto op = store_secret(std::move(ctx.state), std::move(a.profileId), *kind, std::move(secret));
  co_return co_await std::move(op);
}

boost::asio::awaitable<CommandResult> store_gateway_credential(CommandContext ctx, GatewaySecretArgs a) {
  auto kind = parse_kind(a.kind);
  if (!kind) co_return unexpected(kind.error());
  SecretString secret(std::move(a.secret));
  auto op = store_secret(std::move(ctx.state), gateway_credential_id(a.gatewayId), *kind, std::move(secret));
  co_return co_await std::move(op);
}

boost::asio::awaitable<CommandResult> get_profile_credential(CommandContext ctx, ProfileKindArgs a) {
  auto kind = parse_kind(a.kind);
  if (!kind) co_return unexpected(kind.error());
  auto op = get_secret(std::move(ctx.state), std::move(a.profileId), *kind);
  co_return co_await std::move(op);
}

boost::asio::awaitable<CommandResult> get_gateway_credential(CommandContext ctx, GatewayKindArgs a) {
  auto kind = parse_kind(a.kind);
  if (!kind) co_return unexpected(kind.error());
  auto op = get_secret(std::move(ctx.state), gateway_credential_id(a.gatewayId), *kind);
  co_return co_await std::move(op);
}

boost::asio::awaitable<CommandResult> delete_profile_credential(CommandContext ctx, ProfileIdArgs a) {
  auto store_op = credential_store(std::move(ctx.state));
  cred::CredentialStore store = co_await std::move(store_op);
  auto op = store.delete_all_credentials(std::move(a.profileId));
  Expected<void> r = co_await std::move(op);
  co_return null_or(r);
}

}  // namespace

void register_profile_commands(Registry& registry) {
  using PI = ProfileIdArgs;
  using GI = GatewayIdArgs;
  using PK = ProfileKindArgs;
  using GK = GatewayKindArgs;
  using PS = ProfileSecretArgs;
  using GS = GatewaySecretArgs;
  registry.add_task<ProfileArgs>("save_profile", {arg<ProfileArgs>("profile", &ProfileArgs::profile)}, &save_profile,
                                 shape::null());
  registry.add_task<NoArgs>("list_profiles", {}, &list_profiles, shape::of<std::vector<session::SessionProfile>>());
  registry.add_task<PI>("delete_profile", {arg<PI>("profileId", &PI::profileId)}, &delete_profile, shape::null());
  registry.add_task<LocalProfileArgs>("save_local_profile",
                                      {arg<LocalProfileArgs>("profile", &LocalProfileArgs::profile)},
                                      &save_local_profile, shape::null());
  registry.add_task<NoArgs>("list_local_profiles", {}, &list_local_profiles,
                            shape::of<std::vector<session::LocalProfile>>());
  registry.add_task<PI>("delete_local_profile", {arg<PI>("profileId", &PI::profileId)}, &delete_local_profile,
                        shape::null());
  registry.add_task<GatewayArgs>("save_gateway", {arg<GatewayArgs>("gateway", &GatewayArgs::gateway)}, &save_gateway,
                                 shape::null());
  registry.add_task<NoArgs>("list_gateways", {}, &list_gateways, shape::of<std::vector<session::GatewayProfile>>());
  registry.add_task<GI>("delete_gateway", {arg<GI>("gatewayId", &GI::gatewayId)}, &delete_gateway, shape::null());
  registry.add_task<PS>(
      "store_profile_credential",
      {arg<PS>("profileId", &PS::profileId), arg<PS>("kind", &PS::kind), arg<PS>("secret", &PS::secret)},
      &store_profile_credential, shape::null());
  registry.add_task<GS>(
      "store_gateway_credential",
      {arg<GS>("gatewayId", &GS::gatewayId), arg<GS>("kind", &GS::kind), arg<GS>("secret", &GS::secret)},
      &store_gateway_credential, shape::null());
  registry.add_task<PK>("get_profile_credential", {arg<PK>("profileId", &PK::profileId), arg<PK>("kind", &PK::kind)},
                        &get_profile_credential, shape::nullable(shape::string()));
  registry.add_task<GK>("get_gateway_credential", {arg<GK>("gatewayId", &GK::gatewayId), arg<GK>("kind", &GK::kind)},
                        &get_gateway_credential, shape::nullable(shape::string()));
  registry.add_task<PI>("delete_profile_credential", {arg<PI>("profileId", &PI::profileId)}, &delete_profile_credential,
                        shape::null());
}

}  // namespace quorvel::app::commands
