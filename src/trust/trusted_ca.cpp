/*
 * Finds the CA bundle the program should trust, puts it to use and reports on the one the user
 * installed. At startup a bundle at the legacy path is first copied to the shared path, then the
 * candidates are tried in order and the first that parses becomes SSL_CERT_FILE, the process-wide
 * HTTP roots and the remembered startup bundle. That remembered bundle sits behind a mutex, and
 * clients built later read a copy of it. A separate loader adds a bundle to a single client
 * without touching process state. The rest writes and reads the import metadata and the status
 * shown to the user.
 */
#include "trust/trusted_ca.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "agent/common/cli_config.hpp"
#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "base/log.hpp"
#include "base/proxy_env.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "trust/proxy_choice.hpp"

namespace orvik::trust {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBundleName = agent::common::kTrustedCaBundleFile;
constexpr const char* kMigrationPrefix = "migrazione CA dell’assistente: ";

// Flatpak shows the host's files under /run/host, so these are the host's bundles, while the plain
// system paths below belong to the sandbox when the program runs in one.
constexpr const char* kFlatpakHostBundles[] = {
    "/run/host/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/run/host/etc/pki/tls/certs/ca-bundle.crt",
    "/run/host/etc/ssl/certs/ca-certificates.crt",
};
constexpr const char* kSystemBundles[] = {
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/certs/ca-certificates.crt",
};

std::optional<std::string> env_text(const char* name) { return base::process_env_var(name); }

// Paths compare by their components: repeated and trailing separators and "." do not count.
std::string path_key(const fs::path& path) {
  const std::string& text = path.native();
  // The leading slash is put in first, and the first component adds none, so "/a" does not become
  // "//a" and stays distinct from the relative "a".
  std::string key = text.starts_with('/') ? "/" : "";
  std::size_t start = 0;
  bool first = true;
  // The bound is <= so that the last component is handled too; at start == size the part is empty
  // and is skipped.
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    std::string_view part(text.data() + start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (!first) key += '/';
    key += part;
    first = false;
  }
  return key;
}

// Follows symbolic links, so a link to a bundle counts as a file. Missing paths, folders and
// failed lookups all give false, and the callers then pass over the path without recording an
// error.
bool regular_file(const fs::path& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  return !ec && fs::is_regular_file(status);
}

std::string display(const fs::path& path) { return path.string(); }

// Guards startup_state(); take it for each read or write of that optional. Both are function-local
// statics, made on first use, so they work whatever the order of static initialisation.
std::mutex& startup_mutex() {
  static std::mutex m;
  return m;
}

std::optional<StartupCaBundle>& startup_state() {
  static std::optional<StartupCaBundle> state;
  return state;
}

// ---- writing ----

void sync_folder(const fs::path& folder) {
  base::UniqueFd fd(
      ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

// A new file beside `target` holding `bytes`, flushed to disk; on failure nothing is left.
tl::expected<fs::path, std::string> write_temporary(const fs::path& target,
                                                    std::string_view bytes) {
  std::string name = target.filename().string();
  // A target without a usable file name still gets a readable temporary one. The result looks like
  // ".name.<uuid>.tmp", in the target's own folder, so the later rename or link stays on one file
  // system.
  if (name.empty() || !base::is_valid_utf8(name)) name = "trusted-ca";
  fs::path temp = target.parent_path() / ("." + name + "." + base::uuid_v4() + ".tmp");
  // O_EXCL refuses a name that already exists, so the clean-up below can only delete a file made
  // here. Mode 0600 applies from the moment of creation.
  base::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return tl::unexpected(base::os_error_text(errno));
  // The error number comes in as an argument, because close and unlink may overwrite errno before
  // the text is made.
  auto fail = [&](int err) -> tl::unexpected<std::string> {
    fd.close();
    ::unlink(temp.c_str());
    return tl::unexpected(base::os_error_text(err));
  };
  if (int err = base::write_all(fd.get(), bytes); err != 0) return fail(err);
  if (::fsync(fd.get()) != 0) return fail(errno);
  // Some file systems report a failed write only at close, so its result counts as well.
  if (fd.close() != 0) return fail(errno);
  return temp;
}

// Moves `temp` to `target` only when nothing is there yet.
int rename_no_replace(const fs::path& temp, const fs::path& target) {
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  // These two codes are taken to mean that the call or its flag is unsupported. Others, such as
  // EEXIST for a target already there, go straight to the caller.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without RENAME_NOREPLACE: a hard link fails the same way on an existing target.
  if (::link(temp.c_str(), target.c_str()) != 0) return errno;
  ::unlink(temp.c_str());
  return 0;
}

// Empty means there is nothing to report: either the copy was made or none was needed. The legacy
// file is only read and stays where it is.
std::optional<std::string> migration_failure(std::string_view identifier) {
  auto legacy = legacy_trusted_ca_path(identifier);
  auto shared = shared_trusted_ca_path();
  if (!legacy || !shared) return std::nullopt;
  // An installed shared bundle wins over the legacy one, so from the second start on the migration
  // ends here.
  if (regular_file(*shared)) return std::nullopt;
  if (!regular_file(*legacy)) return std::nullopt;
  auto bytes = base::read_file(*legacy);
  if (!bytes) return fmt::format("{}: {}", display(*legacy), bytes.error());
  // Trusted from now on, so it must pass what an import has to pass; and the selection and the
  // agent read PEM only.
  if (auto valid = validate_ca_bundle_file(*bytes); !valid) return valid.error();
  if (auto parsed = parse_ca_bundle_pem(*bytes); !parsed) return parsed.error();
  if (!shared->has_parent_path()) return "Percorso del bundle CA dell’assistente non valido";
  if (auto made = base::create_private_dir(shared->parent_path()); !made) {
    return "Impossibile creare la cartella CA dell’assistente: " + made.error();
  }
  auto temp = write_temporary(*shared, *bytes);
  if (!temp) return "Impossibile migrare la CA per l’assistente: " + temp.error();
  // The check for a shared bundle was made earlier, and another process may have installed one
  // since. The rename then fails with EEXIST, the newer file is kept and only the temporary copy
  // goes.
  if (int err = rename_no_replace(*temp, *shared); err != 0) {
    ::unlink(temp->c_str());
    return "Impossibile migrare la CA per l’assistente: " + base::os_error_text(err);
  }
  sync_folder(shared->parent_path());
  base::log::tagged_err(fmt::format("trusted_ca migrated legacy_path={} shared_path={}",
                                    display(*legacy), display(*shared)));
  return std::nullopt;
}

using base::join;

base::OrderedJson text_or_null(const std::optional<std::string>& value) {
  return value ? base::OrderedJson(*value) : base::OrderedJson(nullptr);
}

}  // namespace

tl::expected<fs::path, std::string> shared_trusted_ca_path() {
  auto dir = agent::common::cli_config_dir();
  if (!dir) return tl::unexpected(std::move(dir.error()));
  return *dir / kBundleName;
}

std::optional<fs::path> legacy_trusted_ca_path(std::string_view identifier) {
  auto dir = app_settings_dir(identifier);
  if (!dir) return std::nullopt;
  return *dir / kBundleName;
}

std::optional<fs::path> trusted_ca_metadata_path(std::string_view identifier) {
  auto dir = app_settings_dir(identifier);
  if (!dir) return std::nullopt;
  return *dir / "trusted-ca.json";
}

// The order is the priority: the user's installed bundle comes before the environment variables,
// and the system's bundles come last. Nothing is opened here, so paths that do not exist are
// listed too.
std::vector<fs::path> list_ca_bundle_candidates(std::string_view identifier) {
  std::vector<fs::path> all;
  if (auto shared = shared_trusted_ca_path()) all.push_back(*shared);
  if (auto legacy = legacy_trusted_ca_path(identifier)) all.push_back(*legacy);
  if (auto v = env_text("ZANDREL_CA_BUNDLE"); v && !v->empty()) all.emplace_back(*v);
  // Only the presence of FLATPAK_ID matters; its value is not used.
  if (env_text("FLATPAK_ID")) {
    for (const char* p : kFlatpakHostBundles) all.emplace_back(p);
  }
  if (auto v = env_text("SSL_CERT_FILE"); v && !v->empty()) all.emplace_back(*v);
  for (const char* p : kSystemBundles) all.emplace_back(p);

  std::vector<fs::path> out;
  std::vector<std::string> keys;
  for (auto& p : all) {
    // The first mention keeps its place. If SSL_CERT_FILE names one of the system bundles, that
    // bundle moves up to the variable's position and is not tried twice.
    std::string key = path_key(p);
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    keys.push_back(std::move(key));
    out.push_back(std::move(p));
  }
  return out;
}

void migrate_legacy_trusted_ca(std::string_view identifier,
                               std::vector<std::string>& startup_errors) {
  if (auto failure = migration_failure(identifier)) {
    startup_errors.push_back(kMigrationPrefix + *failure);
  }
}

void select_startup_ca_bundle(std::string_view identifier, std::vector<std::string>& startup_errors,
                              bool ssl_cert_file_was_set) {
  select_startup_ca_bundle(list_ca_bundle_candidates(identifier), startup_errors,
                           ssl_cert_file_was_set);
}

// Tries the candidates in order and stops at the first readable file that parses as PEM. Unusable
// files add an error and the search goes on; missing ones are passed over. It changes the
// environment and the process-wide roots, so it belongs at startup, before clients are built.
void select_startup_ca_bundle(const std::vector<fs::path>& candidates,
                              std::vector<std::string>& startup_errors,
                              bool ssl_cert_file_was_set) {
  for (const auto& candidate : candidates) {
    if (!regular_file(candidate)) continue;
    auto bytes = base::read_file(candidate);
    if (!bytes) {
      startup_errors.push_back(fmt::format("{}: {}", display(candidate), bytes.error()));
      continue;
    }
    auto certificates = parse_ca_bundle_pem(*bytes);
    if (!certificates) {
      startup_errors.push_back(fmt::format("{}: {}", display(candidate), certificates.error()));
      continue;
    }
    // Code that reads SSL_CERT_FILE, the status below included, now sees the chosen path. The text
    // must stay the candidate's own, since the status compares it character by character.
    base::set_process_env_var("SSL_CERT_FILE", display(candidate));
    // The PEM is written anew from the parsed certificates, so clients get these and not the raw
    // bytes of the file. Later changes to the file do not alter this copy.
    StartupCaBundle chosen{candidate, certificates_to_pem(*certificates), certificates->size()};
    // Every HTTP client of the program trusts it from now on.
    (void)base::set_startup_roots(base::StartupRoots{chosen.path, chosen.pem});
    {
      std::lock_guard lock(startup_mutex());
      // `chosen` is moved away here, which is why the roots are set before this and the log line
      // below reads `candidate` and `certificates` instead.
      startup_state() = std::move(chosen);
    }
    base::log::tagged_err(fmt::format("native_http tls configured ca_bundle={} ca_certificates={}",
                                      display(candidate), certificates->size()));
    // Errors from candidates tried earlier, and from the migration, are dropped once a bundle is
    // in use; only the fallback below logs them.
    startup_errors.clear();
    return;
  }
  // With no candidate usable, a value inherited in SSL_CERT_FILE is no use either. Removing it
  // lets libraries that read it go back to their defaults.
  if (ssl_cert_file_was_set) base::set_process_env_var("SSL_CERT_FILE", std::nullopt);
  (void)base::set_startup_roots(std::nullopt);
  {
    std::lock_guard lock(startup_mutex());
    startup_state().reset();
  }
  base::log::tagged_err(
      fmt::format("native_http tls using platform defaults ca_bundle=none ca_bundle_errors={}",
                  startup_errors.empty() ? "none" : join(startup_errors, " | ")));
}

void configure_startup_ca_bundle(std::string_view identifier) {
  // Must be read first, because the selection may set the variable itself. The migration also has
  // to run before the selection, so that a bundle just copied to the shared path is found in the
  // same start.
  const bool was_set = env_text("SSL_CERT_FILE").has_value();
  std::vector<std::string> errors;
  migrate_legacy_trusted_ca(identifier, errors);
  select_startup_ca_bundle(identifier, errors, was_set);
}

// Returns a copy made under the lock, so callers can use it without holding anything. It is empty
// before the selection has run and when no candidate was usable.
std::optional<StartupCaBundle> startup_ca_bundle() {
  std::lock_guard lock(startup_mutex());
  return startup_state();
}

void add_startup_ca_roots(base::HttpClientConfig& config) {
  auto bundle = startup_ca_bundle();
  if (!bundle) return;
  std::error_code ec;
  fs::path defaults = config.default_roots_file.value_or(base::default_root_bundle());
  // When the client's default roots are the very file chosen at startup, adding it would load the
  // same certificates twice. The comparison is by file, so a link to the bundle matches as well.
  // If it fails, the result is false and the bundle is added. A client that takes only extra roots
  // does not use the defaults, so it gets the bundle in any case.
  if (!config.only_extra_roots && !defaults.empty() && fs::equivalent(bundle->path, defaults, ec)) {
    return;
  }
  config.extra_root_pems.push_back(bundle->pem);
}

CaBundleLoad load_ca_bundle_for_client(base::HttpClientConfig builder,
                                       std::string_view identifier) {
  return load_ca_bundle_for_client(std::move(builder), list_ca_bundle_candidates(identifier));
}

// Adds the first usable candidate to this builder and records which one it was. If none is usable,
// the builder comes back without an added root, together with the errors collected. Neither the
// environment nor the startup state is changed.
CaBundleLoad load_ca_bundle_for_client(base::HttpClientConfig builder,
                                       const std::vector<fs::path>& candidates) {
  CaBundleLoad load{std::move(builder)};
  for (const auto& candidate : candidates) {
    if (!regular_file(candidate)) continue;
    auto bytes = base::read_file(candidate);
    if (!bytes) {
      load.ca_bundle_errors.push_back(
          fmt::format("{}: lettura non riuscita ({})", display(candidate), bytes.error()));
      continue;
    }
    std::vector<CertificatePtr> certificates;
    if (auto pem = parse_ca_bundle_pem(*bytes)) {
      certificates = std::move(*pem);
    } else if (auto der = parse_der_certificate(*bytes)) {
      // Unlike the startup selection, a client also accepts a single certificate in DER form. If
      // both readings fail, the error of the PEM reading is the one reported.
      certificates.push_back(std::move(*der));
    } else {
      load.ca_bundle_errors.push_back(fmt::format("{}: {}", display(candidate), pem.error()));
      continue;
    }
    load.builder.extra_root_pems.push_back(certificates_to_pem(certificates));
    load.ca_bundle_path = display(candidate);
    load.ca_certificates_loaded = certificates.size();
    break;
  }
  return load;
}

TrustedCaMetadata make_trusted_ca_metadata(const fs::path& source, const ValidatedCaBundle& bundle,
                                           std::chrono::system_clock::time_point now) {
  // Keeps only the last component, so the user's folders do not end up in the metadata:
  // "/tmp/ca.pem//" loses its trailing slashes and gives "ca.pem". For "/" nothing is left after
  // the slash, and the fallback name is used.
  std::string text = source.native();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  std::string name = text.substr(text.rfind('/') == std::string::npos ? 0 : text.rfind('/') + 1);
  if (name.empty() || name == ".." || name == "/" || !base::is_valid_utf8(name))
    name = "certificato-ca";
  return TrustedCaMetadata{name, bundle.certificate_count, bundle.sha256,
                           base::format_rfc3339(now, base::kAutoFraction, false)};
}

std::string to_json_text(const TrustedCaMetadata& m) {
  base::OrderedJson j;
  j["sourceFileName"] = m.source_file_name;
  j["certificateCount"] = m.certificate_count;
  j["sha256"] = m.sha256;
  j["importedAt"] = m.imported_at;
  return base::to_pretty(j);
}

// Gives nothing for text that is not JSON or does not read as the record, so callers treat damaged
// metadata like missing metadata.
std::optional<TrustedCaMetadata> parse_trusted_ca_metadata(std::string_view text) {
  auto node = base::json::parse(text);
  if (!node) return std::nullopt;
  TrustedCaMetadata m;
  auto ok = base::json::read_record(
      *node, "TrustedCaMetadata", base::json::required("sourceFileName", m.source_file_name),
      base::json::required("certificateCount", m.certificate_count),
      base::json::required("sha256", m.sha256), base::json::required("importedAt", m.imported_at));
  if (!ok) return std::nullopt;
  return m;
}

tl::expected<TrustedCaStatus, std::string> read_installed_trusted_ca(const fs::path& settings_dir,
                                                                     const fs::path& shared_path) {
  std::error_code ec;
  // A missing file gives false without an error, so `ec` stands for a real failure, such as a
  // folder that may not be searched.
  bool exists = fs::exists(shared_path, ec);
  if (ec)
    return tl::unexpected("Impossibile verificare il bundle CA: " +
                          base::os_error_text(ec.value()));
  TrustedCaStatus status;
  if (!exists) return status;

  std::optional<TrustedCaMetadata> metadata;
  // Metadata only adds detail: if it is missing or unreadable, the bundle is still reported,
  // without source name and import time.
  if (auto text = base::read_file(settings_dir / "trusted-ca.json")) {
    metadata = parse_trusted_ca_metadata(*text);
  }
  auto bytes = base::read_file(shared_path);
  if (!bytes)
    return tl::unexpected("Impossibile leggere il bundle CA installato: " + bytes.error());

  status.installed = true;
  status.path = display(shared_path);
  if (metadata) {
    status.source_file_name = metadata->source_file_name;
    status.imported_at = metadata->imported_at;
  }
  // The bundle is validated again on each call, so a file changed after the import shows up here.
  // An invalid one is still a successful result, with the reason in validation_error and, where
  // metadata exists, the hash noted at import.
  auto validated = validate_ca_bundle_file(*bytes);
  if (!validated) {
    status.valid = false;
    status.validation_error = validated.error();
    if (metadata) status.sha256 = metadata->sha256;
    return status;
  }
  status.certificate_count = validated->certificate_count;
  status.sha256 = validated->sha256;
  status.chain_warning = validated->chain_warning;
  const auto selected = env_text("SSL_CERT_FILE");
  // Active means that SSL_CERT_FILE holds exactly this path, as it does after the startup
  // selection chose it. A bundle first installed while the program runs is not active yet, hence
  // the restart flag.
  status.active = selected && shared_path.native() == *selected;
  status.restart_required = !status.active;
  return status;
}

// Every key is written in each case, with null for an absent text, so the page does not have to
// tell a missing key from an empty value.
base::OrderedJson to_json(const TrustedCaStatus& s) {
  base::OrderedJson j;
  j["installed"] = s.installed;
  j["valid"] = s.valid;
  j["active"] = s.active;
  j["restartRequired"] = s.restart_required;
  j["path"] = text_or_null(s.path);
  j["sourceFileName"] = text_or_null(s.source_file_name);
  j["certificateCount"] = s.certificate_count;
  j["sha256"] = text_or_null(s.sha256);
  j["importedAt"] = text_or_null(s.imported_at);
  j["validationError"] = text_or_null(s.validation_error);
  j["chainWarning"] = text_or_null(s.chain_warning);
  return j;
}

std::string to_json_text(const TrustedCaStatus& status) {
  return base::to_compact(to_json(status));
}

// Overwrites an existing bundle, unlike the migration, whose rename refuses a target that is
// already there.
tl::expected<void, std::string> replace_trusted_ca_file(const fs::path& target,
                                                        std::string_view bytes) {
  // The rename replaces the target in one step; when anything fails the old target is still
  // whole, so it is never deleted first.
  if (auto ok = base::atomic_write(target, bytes, {.mode = 0600}); !ok) {
    return tl::unexpected("Installazione del bundle CA non riuscita: " + ok.error());
  }
  return {};
}

}  // namespace orvik::trust
