/*
 * Carries out the commands that import, remove and report a custom CA bundle, and those that
 * store, apply and report the proxy choice. An import reads and validates the chosen file before
 * anything on disk changes, then replaces the shared bundle and its record under one mutex, and
 * answers by reading the installed files back. Removal takes the same mutex. A proxy change is
 * validated, then saved, and only then applied to the process, so a refused address or a failed
 * save leaves the running proxy as it was.
 */
#include "trust/trust_commands.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/path_text.hpp"
#include "trust/ca_bundle.hpp"
#include "trust/proxy_choice.hpp"

namespace orvik::trust {

namespace fs = std::filesystem;

namespace {

using Failure = tl::unexpected<std::string>;

constexpr const char* kReadFailure = "Impossibile leggere il file selezionato: ";

// Imports and removals, one at a time: each one's metadata and bundle reach disk together.
std::mutex& trusted_ca_writer() {
  // Created on first use and shared by the whole process; it does not hold off another process
  // working on the same files.
  static std::mutex m;
  return m;
}

// The file the user picked, checked and read through one descriptor.
tl::expected<std::string, std::string> read_selected_file(const std::string& source) {
  if (!base::is_path_text(source))
    return Failure(kReadFailure + std::string(base::kNulInPathReason));
  // Non-blocking, so that a FIFO is refused below rather than waited on.
  base::UniqueFd fd(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) {
    // errno is kept before stat can overwrite it. The stat only picks a clearer message for a
    // directory that could not be opened; a directory that does open is refused by the S_ISREG
    // test below.
    const int err = errno;
    struct stat st {};
    if (::stat(source.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return Failure("Seleziona un file di certificato, non una cartella");
    }
    return Failure(kReadFailure + base::os_error_text(err));
  }
  // fstat examines the file already opened, so a path that is replaced in the meantime cannot
  // change what the checks apply to.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Failure(kReadFailure + base::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return Failure("Seleziona un file di certificato, non una cartella");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxCaBundleBytes) {
    return Failure("Il bundle CA supera il limite di 2 MB");
  }
  std::string bytes;
  char buf[65536];
  for (;;) {
    // A read may return fewer bytes than asked for, so only 0 marks the end of the file. One
    // interrupted by a signal is simply repeated.
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failure(kReadFailure + base::os_error_text(errno));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    // A file that grew after the check is held to the same limit.
    if (bytes.size() > kMaxCaBundleBytes) return Failure("Il bundle CA supera il limite di 2 MB");
  }
  return bytes;
}

// Keeps a chain warning of several lines within a single log entry.
std::string single_line(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

}  // namespace

tl::expected<TrustedCaStatus, std::string> get_trusted_ca_status(const fs::path& settings_dir) {
  auto shared = shared_trusted_ca_path();
  if (!shared) return Failure(std::move(shared.error()));
  return read_installed_trusted_ca(settings_dir, *shared);
}

tl::expected<void, std::string> remove_trusted_ca(const fs::path& settings_dir) {
  auto shared = shared_trusted_ca_path();
  if (!shared) return Failure(std::move(shared.error()));
  std::vector<fs::path> files = {*shared, settings_dir / "trusted-ca-bundle.pem",
                                 settings_dir / "trusted-ca.json"};
  // path's ordering compares component by component.
  std::sort(files.begin(), files.end());
  // std::unique drops only neighbouring duplicates, which is why the list is sorted first. It
  // matters when the shared path is itself one of the two files in the settings folder.
  files.erase(std::unique(files.begin(), files.end()), files.end());
  std::lock_guard lock(trusted_ca_writer());
  for (const fs::path& file : files) {
    // A file that is already missing counts as removed, so the command can be repeated. Any other
    // error stops the loop with the earlier files gone; another run then deals with the rest.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
      return Failure(
          fmt::format("Impossibile rimuovere {}: {}", file.string(), base::os_error_text(errno)));
    }
  }
  base::log::tagged_err("trusted_ca removed");
  return {};
}

tl::expected<TrustedCaStatus, std::string> import_trusted_ca(
    const fs::path& settings_dir, const std::string& source_path,
    std::chrono::system_clock::time_point now) {
  // Reading and validating are done before the mutex is taken, so a slow source file does not hold
  // up another import or a removal.
  auto bytes = read_selected_file(source_path);
  if (!bytes) return Failure(std::move(bytes.error()));
  auto bundle = validate_ca_bundle_file(*bytes);
  if (!bundle) return Failure(std::move(bundle.error()));

  // Both folders private, as the settings and the trust they hold are.
  if (auto made = base::create_private_dir(settings_dir); !made) {
    return Failure("Impossibile creare la cartella dell'app: " + made.error());
  }
  auto shared = shared_trusted_ca_path();
  if (!shared) return Failure(std::move(shared.error()));
  // A bare file name has no parent, which would leave no folder to create below.
  if (!shared->has_parent_path())
    return Failure("Percorso del bundle CA dell’assistente non valido");
  if (auto made = base::create_private_dir(shared->parent_path()); !made) {
    return Failure("Impossibile creare la cartella CA dell’assistente: " + made.error());
  }
  const TrustedCaMetadata metadata = make_trusted_ca_metadata(source_path, *bundle, now);
  const std::string record = to_json_text(metadata);
  {
    std::lock_guard lock(trusted_ca_writer());
    // The bundle first, then its record; when the record cannot be written the previous bundle
    // is put back, so that a failed import leaves both files as they were.
    const auto previous = base::read_file(*shared);
    if (auto ok = replace_trusted_ca_file(*shared, bundle->pem); !ok) {
      return Failure(std::move(ok.error()));
    }
    if (auto ok = replace_trusted_ca_file(settings_dir / "trusted-ca.json", record); !ok) {
      // After a first import there is no earlier bundle to put back, so removing the new one
      // returns to the starting state. The caller gets the error from writing the record, whatever
      // comes of the restoring.
      if (previous) {
        (void)replace_trusted_ca_file(*shared, *previous);
      } else {
        ::unlink(shared->c_str());
      }
      return Failure(std::move(ok.error()));
    }
  }
  base::log::tagged_err(fmt::format(
      "trusted_ca imported source={} certificates={} sha256={} chain_warning={}",
      metadata.source_file_name, bundle->certificate_count, bundle->sha256,
      bundle->chain_warning ? single_line(*bundle->chain_warning) : std::string("none")));
  return read_installed_trusted_ca(settings_dir, *shared);
}

tl::expected<ProxySettingsStatus, std::string> set_proxy_settings(
    std::string_view identifier, const std::string& mode, const std::optional<std::string>& url,
    const std::optional<std::string>& no_proxy, platform::SystemProxySettings& system,
    platform::SecretStore& secrets) {
  // The address and the exclusion list start empty and are filled only in manual mode. Choosing
  // "direct" or "system" therefore saves them empty, even when the caller passes values.
  ProxyOverride choice{mode, "", ""};
  if (mode == "manual") {
    auto normalized = validate_proxy_settings(url.value_or(""));
    if (!normalized) return Failure(std::move(normalized.error()));
    // The page shows the stored address with its password masked; sent back so, it keeps it.
    choice.url = keep_masked_password(identifier, *normalized, secrets);
    choice.no_proxy = no_proxy.value_or("");
  } else if (mode != "direct" && mode != "system") {
    return Failure("Modalità proxy sconosciuta: " + mode);
  }
  if (auto saved = save_proxy_override(identifier, choice, secrets); !saved) {
    return Failure(std::move(saved.error()));
  }
  const EffectiveProxy effective = apply_proxy_environment(choice, system);
  base::log::tagged_err(fmt::format("native_http proxy updated mode={} http={} no_proxy={}",
                                    choice.mode, redact_proxy_url(effective.http),
                                    effective.no_proxy));
  // Read after the choice is applied, so the effective fields already show its result.
  return read_system_proxy_state(choice, system);
}

// Changes nothing. The effective values can differ from what the stored choice alone suggests: in
// system mode resolve_system_proxy may since have set the proxy that a script named.
ProxySettingsStatus get_proxy_settings(std::string_view identifier,
                                       platform::SystemProxySettings& system,
                                       platform::SecretStore& secrets) {
  return read_system_proxy_state(load_proxy_override(identifier, secrets), system);
}

}  // namespace orvik::trust
