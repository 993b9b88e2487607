/*
 * Keeps secrets in the desktop's secret service through libsecret, each found again by its target
 * string. Every operation first asks the session bus whether the service runs or can be started,
 * and calls libsecret only after a yes. GLib errors are turned into plain text and freed on the
 * way out, so callers never handle GLib memory. All calls block.
 */
#include "platform/secret_store.hpp"

#include <fmt/format.h>
#include <libsecret/secret.h>

namespace orvik::platform {

namespace {

constexpr const char* kSecretsName = "org.freedesktop.secrets";
// The limit holds for one bus call; the check for a running service can make two in a row, so it
// may wait about 10 seconds for replies.
constexpr int kBusTimeoutMs = 5000;

// With SECRET_SCHEMA_NONE the schema's name takes part in matching, so renaming it would hide the
// secrets already stored. The null entry ends the attribute list, and the schema is static because
// callers get a pointer to it.
const SecretSchema* credential_schema() {
  static const SecretSchema schema = {
      "org.orvik.GenericCredential",
      SECRET_SCHEMA_NONE,
      {{"target", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  return &schema;
}

// Takes ownership of `error` and frees it, so the text is copied out first and the caller must not
// use the pointer afterwards. Null is accepted.
std::string take_message(GError* error) {
  std::string text =
      error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// False means either that the bus said no or that the call failed; only the latter sets `error`,
// so callers must look at both.
bool bus_answers_true(GDBusConnection* bus, const char* method, GError** error) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
      g_variant_new("(s)", kSecretsName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      kBusTimeoutMs, nullptr, error);
  if (reply == nullptr) return false;
  gboolean value = FALSE;
  g_variant_get(reply, "(b)", &value);
  g_variant_unref(reply);
  return value != FALSE;
}

bool activatable(GDBusConnection* bus, GError** error) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
      kBusTimeoutMs, nullptr, error);
  if (reply == nullptr) return false;
  GVariantIter* names = nullptr;
  g_variant_get(reply, "(as)", &names);
  bool found = false;
  const gchar* name = nullptr;
  // "&s" lends a pointer into the reply instead of copying, so `name` needs no free but is valid
  // only until the reply is released.
  while (!found && g_variant_iter_next(names, "&s", &name)) {
    found = g_strcmp0(name, kSecretsName) == 0;
  }
  g_variant_iter_free(names);
  g_variant_unref(reply);
  return found;
}

// Asked first, so that a missing service gives one clear text instead of whatever the D-Bus
// activation attempt reports.
tl::expected<void, std::string> service_running() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    return tl::unexpected(
        fmt::format("no secret service is running: no session bus ({})", take_message(error)));
  }
  // The shared session connection would otherwise end the whole process when the bus goes.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  bool up = bus_answers_true(bus, "NameHasOwner", &error);
  // A service that is not running yet still counts if the bus can start it on demand. This is
  // asked only after a clean no, because GLib needs `error` to be null when a new call begins.
  if (!up && error == nullptr) up = activatable(bus, &error);
  g_object_unref(bus);
  if (error != nullptr) {
    return tl::unexpected(fmt::format("no secret service is running: {}", take_message(error)));
  }
  if (!up) {
    return tl::unexpected(
        fmt::format("no secret service is running: {} is not on the session bus", kSecretsName));
  }
  return {};
}

class LibsecretStore : public SecretStore {
 public:
  tl::expected<void, std::string> store(std::string_view target, std::string_view label,
                                        std::string_view secret) override {
    if (auto up = service_running(); !up) return up;
    // The views need not end in a zero byte, which the C functions require, hence the copies.
    const std::string t(target), l(label), s(secret);
    GError* error = nullptr;
    if (!secret_password_store_sync(credential_schema(), SECRET_COLLECTION_DEFAULT, l.c_str(),
                                    s.c_str(), nullptr, &error, "target", t.c_str(), nullptr)) {
      return tl::unexpected("secret service: " + take_message(error));
    }
    return {};
  }

  tl::expected<std::optional<std::string>, std::string> lookup(std::string_view target) override {
    if (auto up = service_running(); !up) return tl::unexpected(std::move(up.error()));
    const std::string t(target);
    GError* error = nullptr;
    gchar* value = secret_password_lookup_sync(credential_schema(), nullptr, &error, "target",
                                               t.c_str(), nullptr);
    // A null value alone does not tell failure from absence, so the error is tested first; null
    // without an error means no secret has this target, and gives an empty optional.
    if (error != nullptr) return tl::unexpected("secret service: " + take_message(error));
    if (value == nullptr) return std::optional<std::string>();
    std::optional<std::string> out(value);
    secret_password_free(value);
    return out;
  }

  tl::expected<void, std::string> remove(std::string_view target) override {
    // Here a failed service check counts as success, unlike in the other two operations.
    if (!service_running()) return {};
    const std::string t(target);
    GError* error = nullptr;
    secret_password_clear_sync(credential_schema(), nullptr, &error, "target", t.c_str(), nullptr);
    // The return value is ignored because it is also false when nothing matched; removing an
    // absent target therefore succeeds.
    if (error != nullptr) return tl::unexpected("secret service: " + take_message(error));
    return {};
  }
};

}  // namespace

SecretStore& secret_store() {
  static LibsecretStore store;
  return store;
}

}  // namespace orvik::platform
