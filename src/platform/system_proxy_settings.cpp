/*
 * Reads the GNOME proxy settings and folds them into one InternetSettings value. Both reader
 * classes go through read_settings and differ only in the backend they pass: null for the default
 * one, or one built on a key file. Each key is looked up in its schema before it is read, because
 * GSettings aborts the process when asked for a key the schema lacks. The host and port of each
 * protocol sit in child schemas, which server_address reaches through the parent settings object.
 */
#include "platform/system_proxy_settings.hpp"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <string_view>
#include <vector>

namespace orvik::platform {

namespace {

constexpr const char* kProxySchema = "org.gnome.system.proxy";

struct ObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
// Holds one reference and drops it with g_object_unref; the object lives on while others still
// hold references.
template <class T>
using GObjectPtr = std::unique_ptr<T, ObjectUnref>;

std::string string_key(GSettings* settings, GSettingsSchema* schema, const char* key) {
  if (!g_settings_schema_has_key(schema, key)) return {};
  gchar* value = g_settings_get_string(settings, key);
  std::string out = value != nullptr ? value : "";
  g_free(value);
  return out;
}

// The fallback counts only when the schema lacks the key. A key the user never set yields the
// schema's own default.
bool bool_key(GSettings* settings, GSettingsSchema* schema, const char* key, bool fallback) {
  if (!g_settings_schema_has_key(schema, key)) return fallback;
  return g_settings_get_boolean(settings, key) != FALSE;
}

// A missing key reads as 0, which server_address takes as "no port".
int int_key(GSettings* settings, GSettingsSchema* schema, const char* key) {
  if (!g_settings_schema_has_key(schema, key)) return 0;
  return g_settings_get_int(settings, key);
}

std::vector<std::string> strv_key(GSettings* settings, GSettingsSchema* schema, const char* key) {
  std::vector<std::string> out;
  if (!g_settings_schema_has_key(schema, key)) return out;
  // The array ends with a null pointer. The strings are copied out before g_strfreev frees them
  // together with the array.
  gchar** values = g_settings_get_strv(settings, key);
  for (gchar** v = values; v != nullptr && *v != nullptr; ++v) out.emplace_back(*v);
  g_strfreev(values);
  return out;
}

// "host:port" of one of the per-scheme child schemas, "" when it names no host.
std::string server_address(GSettings* parent, std::string_view scheme) {
  std::string schema_id = std::string(kProxySchema) + "." + std::string(scheme);
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return {};
  // TRUE searches the parent schema sources too. The lookup returns a reference that must be
  // released by hand, so a new early return below needs its own unref.
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, schema_id.c_str(), TRUE);
  if (schema == nullptr) return {};
  // The child uses its parent's backend, so a key file reader stays within its file.
  GObjectPtr<GSettings> child(g_settings_get_child(parent, std::string(scheme).c_str()));
  std::string host = string_key(child.get(), schema, "host");
  int port = int_key(child.get(), schema, "port");
  g_settings_schema_unref(schema);
  if (host.empty()) return {};
  // An IPv6 literal needs brackets before a port can follow it.
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  // Host "::1" with port 3128 becomes "[::1]:3128"; port 0 leaves the host bare.
  if (port > 0) host += ":" + std::to_string(port);
  return host;
}

std::optional<InternetSettings> read_settings(GSettingsBackend* backend) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return std::nullopt;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, kProxySchema, TRUE);
  // Nullopt means the settings cannot be read, unlike a default InternetSettings, which means no
  // proxy is set.
  if (schema == nullptr) return std::nullopt;
  GObjectPtr<GSettings> settings(g_settings_new_full(schema, backend, nullptr));

  InternetSettings out;
  std::string mode = string_key(settings.get(), schema, "mode");
  std::string bypass;
  for (const auto& host : strv_key(settings.get(), schema, "ignore-hosts")) {
    if (!bypass.empty()) bypass += ";";
    bypass += host;
  }
  out.proxy_override = std::move(bypass);
  if (mode == "manual") {
    // The switch follows the mode alone: when no host is named it is still on, with an empty
    // proxy_server.
    out.proxy_enable = true;
    const std::string http = server_address(settings.get(), "http");
    std::string https = server_address(settings.get(), "https");
    // use-same-proxy (true by default) makes the HTTP proxy serve the other protocols too; an
    // HTTPS proxy of its own still wins, as the desktop's own proxy resolver has it.
    if (https.empty() && bool_key(settings.get(), schema, "use-same-proxy", true)) https = http;
    // With http at "a:80" and https falling back to it, the list becomes "http=a:80;https=a:80".
    // An empty address adds no entry.
    auto add = [&](std::string_view scheme, const std::string& address) {
      if (address.empty()) return;
      if (!out.proxy_server.empty()) out.proxy_server += ";";
      out.proxy_server.append(scheme).append("=").append(address);
    };
    add("http", http);
    add("https", https);
  } else if (mode == "auto") {
    out.auto_config_url = string_key(settings.get(), schema, "autoconfig-url");
  }
  g_settings_schema_unref(schema);
  return out;
}

class GsettingsProxySettings : public SystemProxySettings {
 public:
  std::optional<InternetSettings> read() override { return read_settings(nullptr); }
};

class KeyfileProxySettings : public SystemProxySettings {
 public:
  explicit KeyfileProxySettings(const std::filesystem::path& file)
      : backend_(g_keyfile_settings_backend_new(file.c_str(), "/", nullptr)) {}

  std::optional<InternetSettings> read() override { return read_settings(backend_.get()); }

 private:
  // Kept for the reader's lifetime; every read builds a fresh GSettings object on it.
  GObjectPtr<GSettingsBackend> backend_;
};

}  // namespace

SystemProxySettings& system_proxy_settings() {
  static GsettingsProxySettings settings;
  return settings;
}

std::unique_ptr<SystemProxySettings> gsettings_keyfile_proxy_settings(std::filesystem::path file) {
  return std::make_unique<KeyfileProxySettings>(file);
}

}  // namespace orvik::platform
