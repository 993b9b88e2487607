#pragma once
// Where the trusted CA bundle lives (shared with the local agent), its metadata and status, the
// ordered candidate bundles, and what start-up and HTTP clients do with them.
//
// SSL_CERT_FILE names the bundle the start-up selected; it is set once, before any thread
// exists. The program's own HTTP clients never trust that bundle alone: its certificates are
// added on top of the system roots, for every client by base's one client set-up
// (base::set_startup_roots), and for the TLS client outside it by add_startup_ca_roots.
#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.hpp"
#include "base/json_fwd.hpp"
#include "trust/ca_bundle.hpp"

namespace orvik::trust {

// The bundle shared with the local agent: agent::common::cli_config_dir() plus
// "trusted-ca-bundle.pem", where the agent's HTTP client looks for it.
tl::expected<std::filesystem::path, std::string> shared_trusted_ca_path();
// The bundle earlier versions kept in the application's settings folder.
std::optional<std::filesystem::path> legacy_trusted_ca_path(std::string_view identifier);
// trusted-ca.json in the application's settings folder (beside proxy.json).
std::optional<std::filesystem::path> trusted_ca_metadata_path(std::string_view identifier);

// In order, without duplicates: the shared bundle, the legacy bundle, $ZANDREL_CA_BUNDLE, the
// host bundles of a Flatpak sandbox (with $FLATPAK_ID), $SSL_CERT_FILE, the system bundles.
std::vector<std::filesystem::path> list_ca_bundle_candidates(std::string_view identifier);

// Copies the legacy bundle to the shared path when there is none yet. The legacy file passes the
// same validation as an import first. At most one text goes to `startup_errors`.
void migrate_legacy_trusted_ca(std::string_view identifier,
                               std::vector<std::string>& startup_errors);

// Sets SSL_CERT_FILE to the first candidate that parses as a PEM bundle, or removes it when none
// does and it was set at start; writes one "native_http tls ..." line to standard error.
// Call before any thread exists.
void select_startup_ca_bundle(std::string_view identifier, std::vector<std::string>& startup_errors,
                              bool ssl_cert_file_was_set);
// The same over a given candidate list.
void select_startup_ca_bundle(const std::vector<std::filesystem::path>& candidates,
                              std::vector<std::string>& startup_errors, bool ssl_cert_file_was_set);

// The start-up's CA steps in their order: note whether SSL_CERT_FILE is set, migrate, select.
void configure_startup_ca_bundle(std::string_view identifier);

// The bundle select_startup_ca_bundle chose, for the program's own HTTP clients.
struct StartupCaBundle {
  std::filesystem::path path;
  std::string pem;  // its certificates
  std::size_t certificate_count = 0;
};
std::optional<StartupCaBundle> startup_ca_bundle();

// Adds the start-up bundle's certificates to a configuration's roots, on top of its default
// roots; nothing when none was chosen or it is the system bundle the client already trusts. HTTP
// clients get them by themselves; this is for the TLS client that libcurl does not carry.
void add_startup_ca_roots(base::HttpClientConfig& config);

struct CaBundleLoad {
  base::HttpClientConfig builder;
  std::optional<std::string> ca_bundle_path;
  std::size_t ca_certificates_loaded = 0;
  std::vector<std::string> ca_bundle_errors;
};

// Adds the certificates of the first usable candidate (a PEM bundle or one DER certificate) to
// the builder's extra roots, on top of its default roots. Never fails.
CaBundleLoad load_ca_bundle_for_client(base::HttpClientConfig builder, std::string_view identifier);
CaBundleLoad load_ca_bundle_for_client(base::HttpClientConfig builder,
                                       const std::vector<std::filesystem::path>& candidates);

struct TrustedCaMetadata {
  std::string source_file_name;
  std::uint64_t certificate_count = 0;
  std::string sha256;
  std::string imported_at;

  bool operator==(const TrustedCaMetadata&) const = default;
};

// The record an import writes: the file name of `source` ("certificato-ca" when it has none or
// it is not UTF-8) and the time in RFC 3339 with "+00:00".
TrustedCaMetadata make_trusted_ca_metadata(const std::filesystem::path& source,
                                           const ValidatedCaBundle& bundle,
                                           std::chrono::system_clock::time_point now);
// Pretty JSON, no line feed at the end.
std::string to_json_text(const TrustedCaMetadata& metadata);
// Any fault gives nothing.
std::optional<TrustedCaMetadata> parse_trusted_ca_metadata(std::string_view text);

struct TrustedCaStatus {
  bool installed = false;
  bool valid = true;
  bool active = false;
  bool restart_required = false;
  std::optional<std::string> path;
  std::optional<std::string> source_file_name;
  std::uint64_t certificate_count = 0;
  std::optional<std::string> sha256;
  std::optional<std::string> imported_at;
  std::optional<std::string> validation_error;
  std::optional<std::string> chain_warning;

  bool operator==(const TrustedCaStatus&) const = default;
};

// The status of the bundle at `shared_path` with the metadata in `settings_dir`; fails only when
// the bundle's existence cannot be checked or it cannot be read.
tl::expected<TrustedCaStatus, std::string> read_installed_trusted_ca(
    const std::filesystem::path& settings_dir, const std::filesystem::path& shared_path);
// Members in their fixed order; the text is compact.
base::OrderedJson to_json(const TrustedCaStatus& status);
std::string to_json_text(const TrustedCaStatus& status);

// Makes `target` hold exactly `bytes` (a private file, 0600) by renaming a flushed temporary
// sibling over it. On any failure the previous file stays as it was and the temporary file is
// gone.
tl::expected<void, std::string> replace_trusted_ca_file(const std::filesystem::path& target,
                                                        std::string_view bytes);

}  // namespace orvik::trust
