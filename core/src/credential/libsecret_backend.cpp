#include "credential/credential_store.hpp"

#include <libsecret/secret.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace quorvel::core::credential {
namespace {

using Result = util::Expected<void, BackendFailure>;

const SecretSchema* schema() {
  // DONT_MATCH_NAME: items are found by service and account alone, whoever stored them.
  static const SecretSchema s = {
      "org.quorvel.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

BackendFailure failure(BackendFailure::Stage stage, GError* error) {
  BackendFailure f{stage, error && error->message ? error->message : "unknown error"};
  if (error) g_error_free(error);
  return f;
}

// GDBus would autolaunch a private bus (via dbus-launch) when none is configured;
// a keychain on such a bus is empty and may block, so no known bus is a failure.
bool session_bus_known() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return true;
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r) {
    const std::string bus = std::string(r) + "/bus";
    return access(bus.c_str(), F_OK) == 0;
  }
  return false;
}

// Opens (or reuses) the connection to the Secret Service.
util::Expected<SecretService*, BackendFailure> open_service() {
  if (!session_bus_known()) {
    return util::unexpected(BackendFailure{BackendFailure::Stage::open, "no D-Bus session bus"});
  }
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (!service) return util::unexpected(failure(BackendFailure::Stage::open, error));
  return service;
}

}  // namespace

util::Expected<std::optional<util::SecretString>, BackendFailure> LibsecretBackend::lookup(const std::string& service,
                                                                                           const std::string& account) {
  auto svc = open_service();
  if (!svc) return util::unexpected(svc.error());
  GError* error = nullptr;
  // The binary form keeps a secret with an embedded NUL whole.
  SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", service.c_str(),
                                                          "account", account.c_str(), nullptr);
  g_object_unref(*svc);
  if (error) return util::unexpected(failure(BackendFailure::Stage::operation, error));
  if (!value) return std::optional<util::SecretString>();
  gsize len = 0;
  const gchar* data = secret_value_get(value, &len);
  util::SecretString out{std::string_view(data, len)};
  secret_value_unref(value);  // libsecret keeps secrets in memory it clears on release
  return std::optional<util::SecretString>(std::move(out));
}

Result LibsecretBackend::store(const std::string& service, const std::string& account,
                               const util::SecretString& secret) {
  auto svc = open_service();
  if (!svc) return util::unexpected(svc.error());
  const std::string label = "Quorvel " + account;
  GError* error = nullptr;
  SecretValue* value = secret_value_new(secret.expose().data(), static_cast<gssize>(secret.size()), "text/plain");
  const gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                        nullptr, &error, "service", service.c_str(), "account",
                                                        account.c_str(), nullptr);
  secret_value_unref(value);
  g_object_unref(*svc);
  if (!ok) return util::unexpected(failure(BackendFailure::Stage::operation, error));
  return {};
}

Result LibsecretBackend::clear(const std::string& service, const std::string& account) {
  auto svc = open_service();
  if (!svc) return util::unexpected(svc.error());
  GError* error = nullptr;
  // FALSE without an error means there was nothing to remove.
  secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account", account.c_str(),
                             nullptr);
  g_object_unref(*svc);
  if (error) return util::unexpected(failure(BackendFailure::Stage::operation, error));
  return {};
}

}  // namespace quorvel::core::credential
