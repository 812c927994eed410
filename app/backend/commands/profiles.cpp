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

#include <concepts>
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

// One kind of saved record as its commands reach it: the supervisor's store of them and
// its write-through calls. The kinds that keep secrets also say under which keychain id
// a record's secrets are, and how a failed drop of them names the record in the log.
using Supervisor = core::app::CoreSupervisor;

template <class R, auto Store, auto Save, auto Remove>
struct RecordKind {
  using Record = R;
  static constexpr auto store = Store;
  static constexpr auto save = Save;
  static constexpr auto remove = Remove;
};

struct Profiles : RecordKind<session::SessionProfile, &Supervisor::profile_store, &Supervisor::save_profile,
                             &Supervisor::remove_profile> {
  static constexpr const char* kWhat = "profile";
  static std::string credential_id(std::string id) { return id; }
};

using LocalProfiles = RecordKind<session::LocalProfile, &Supervisor::local_profile_store,
                                 &Supervisor::save_local_profile, &Supervisor::remove_local_profile>;

struct Gateways : RecordKind<session::GatewayProfile, &Supervisor::gateway_store, &Supervisor::save_gateway,
                             &Supervisor::remove_gateway> {
  static constexpr const char* kWhat = "gateway";
  static std::string credential_id(std::string id) { return gateway_credential_id(id); }
};

template <class Kind>
concept KeepsSecrets = requires(std::string id) {
  { Kind::credential_id(id) } -> std::same_as<std::string>;
};

template <class Kind>
struct RecordArgs {
  typename Kind::Record record;
};
struct IdArgs {
  std::string id;
};
struct KindArgs {
  std::string id;
  std::string kind;
};
struct SecretArgs {
  std::string id;
  std::string kind;
  std::string secret;
};

// --- records -------------------------------------------------------------------------

template <class Kind>
boost::asio::awaitable<CommandResult> save_record(CommandContext ctx, RecordArgs<Kind> a) {
  auto op = ctx.state.core->lock();
  auto core = co_await std::move(op);
  co_return null_or(((*core).*Kind::save)(std::move(a.record)));
}

template <class Kind>
boost::asio::awaitable<CommandResult> list_records(CommandContext ctx, NoArgs) {
  auto op = ctx.state.core->lock();
  auto core = co_await std::move(op);
  std::vector<typename Kind::Record> records = copy_all(((*core).*Kind::store).list());
  core.unlock();
  co_return records_json(records);
}

// A record that keeps secrets takes its keychain entries with it, after AppState is released.
template <class Kind>
boost::asio::awaitable<CommandResult> delete_record(CommandContext ctx, IdArgs a) {
  auto op = ctx.state.core->lock();
  auto core = co_await std::move(op);
  Expected<void> saved = ((*core).*Kind::remove)(a.id);
  if constexpr (KeepsSecrets<Kind>) {
    cred::CredentialStore store = core->credential_store;
    core.unlock();
    auto drop = drop_credentials(std::move(store), Kind::credential_id(a.id), Kind::kWhat);
    co_await std::move(drop);
  }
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

template <KeepsSecrets Kind>
boost::asio::awaitable<CommandResult> store_record_credential(CommandContext ctx, SecretArgs a) {
  auto kind = parse_kind(a.kind);
  if (!kind) co_return unexpected(kind.error());
  SecretString secret(std::move(a.secret));
  auto op = store_secret(std::move(ctx.state), Kind::credential_id(std::move(a.id)), *kind, std::move(secret));
  co_return co_await std::move(op);
}

template <KeepsSecrets Kind>
boost::asio::awaitable<CommandResult> get_record_credential(CommandContext ctx, KindArgs a) {
  auto kind = parse_kind(a.kind);
  if (!kind) co_return unexpected(kind.error());
  auto op = get_secret(std::move(ctx.state), Kind::credential_id(std::move(a.id)), *kind);
  co_return co_await std::move(op);
}

boost::asio::awaitable<CommandResult> delete_profile_credential(CommandContext ctx, IdArgs a) {
  auto store_op = credential_store(std::move(ctx.state));
  cred::CredentialStore store = co_await std::move(store_op);
  auto op = store.delete_all_credentials(std::move(a.id));
  Expected<void> r = co_await std::move(op);
  co_return null_or(r);
}

// The names a kind's commands and their arguments have on the wire.
struct RecordNames {
  const char* save;
  const char* list;
  const char* remove;
  const char* record_key;
  const char* id_key;
};

template <class Kind>
void add_record_commands(Registry& registry, RecordNames n) {
  using RA = RecordArgs<Kind>;
  registry.add_task<RA>(n.save, {arg<RA>(n.record_key, &RA::record)}, &save_record<Kind>, shape::null());
  registry.add_task<NoArgs>(n.list, {}, &list_records<Kind>, shape::of<std::vector<typename Kind::Record>>());
  registry.add_task<IdArgs>(n.remove, {arg<IdArgs>(n.id_key, &IdArgs::id)}, &delete_record<Kind>, shape::null());
}

template <KeepsSecrets Kind>
void add_store_credential(Registry& registry, const char* name, const char* id_key) {
  using S = SecretArgs;
  registry.add_task<S>(name, {arg<S>(id_key, &S::id), arg<S>("kind", &S::kind), arg<S>("secret", &S::secret)},
                       &store_record_credential<Kind>, shape::null());
}

template <KeepsSecrets Kind>
void add_get_credential(Registry& registry, const char* name, const char* id_key) {
  using K = KindArgs;
  registry.add_task<K>(name, {arg<K>(id_key, &K::id), arg<K>("kind", &K::kind)}, &get_record_credential<Kind>,
                       shape::nullable(shape::string()));
}

}  // namespace

void register_profile_commands(Registry& registry) {
  add_record_commands<Profiles>(registry, {"save_profile", "list_profiles", "delete_profile", "profile", "profileId"});
  add_record_commands<LocalProfiles>(
      registry, {"save_local_profile", "list_local_profiles", "delete_local_profile", "profile", "profileId"});
  add_record_commands<Gateways>(registry, {"save_gateway", "list_gateways", "delete_gateway", "gateway", "gatewayId"});
  add_store_credential<Profiles>(registry, "store_profile_credential", "profileId");
  add_store_credential<Gateways>(registry, "store_gateway_credential", "gatewayId");
  add_get_credential<Profiles>(registry, "get_profile_credential", "profileId");
  add_get_credential<Gateways>(registry, "get_gateway_credential", "gatewayId");
  registry.add_task<IdArgs>("delete_profile_credential", {arg<IdArgs>("profileId", &IdArgs::id)},
                            &delete_profile_credential, shape::null());
}

}  // namespace quorvel::app::commands
