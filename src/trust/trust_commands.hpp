#pragma once
// The bodies of the proxy-settings and trusted-CA commands, on plain values. The settings folder
// is the application's own ($XDG_CONFIG_HOME/<identifier>, where proxy.json and trusted-ca.json
// live); file work blocks, so the rows run these on blocking workers.
#include <tl/expected.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/secret_store.hpp"
#include "platform/system_proxy_settings.hpp"
#include "trust/system_proxy.hpp"
#include "trust/trusted_ca.hpp"

namespace orvik::trust {

// The status of the installed bundle, from disk and SSL_CERT_FILE now.
tl::expected<TrustedCaStatus, std::string> get_trusted_ca_status(
    const std::filesystem::path& settings_dir);

// Deletes the shared bundle, the legacy bundle and the metadata, in path order; a missing file
// is no failure, any other stops the removal there.
tl::expected<void, std::string> remove_trusted_ca(const std::filesystem::path& settings_dir);

// Validates the file the user picked, writes its metadata and installs its normalised PEM text
// at the shared path. Imports and removals run one at a time, so the metadata on disk always
// describes the bundle beside it.
tl::expected<TrustedCaStatus, std::string> import_trusted_ca(
    const std::filesystem::path& settings_dir, const std::string& source_path,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Stores the choice ("manual", "direct" or "system", compared exactly) and applies it to the
// process's proxy state.
tl::expected<ProxySettingsStatus, std::string> set_proxy_settings(
    std::string_view identifier, const std::string& mode, const std::optional<std::string>& url,
    const std::optional<std::string>& no_proxy,
    platform::SystemProxySettings& system = platform::system_proxy_settings(),
    platform::SecretStore& secrets = platform::secret_store());

ProxySettingsStatus get_proxy_settings(
    std::string_view identifier,
    platform::SystemProxySettings& system = platform::system_proxy_settings(),
    platform::SecretStore& secrets = platform::secret_store());

}  // namespace orvik::trust
