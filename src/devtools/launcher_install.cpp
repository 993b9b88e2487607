#include "devtools/launcher_install.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <system_error>
#include <vector>

#include "agent/common/cli_config.hpp"
#include "agent_host/agent_runtime.hpp"
#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/proxy_env.hpp"
#include "base/text.hpp"

namespace orvik::devtools {

namespace fs = std::filesystem;
using base::Json;
using base::OrderedJson;

namespace {

constexpr std::string_view kCliName = "zandrel";
constexpr std::string_view kRuntimeName = agent_host::kRuntimeExecutableName;

std::string path_text(const fs::path& path) { return base::sanitize_utf8(path.string()); }

std::string error_text(const std::error_code& ec) { return base::os_error_text(ec.value()); }

// Metadata readable, links followed.
bool exists_followed(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

tl::expected<fs::path, std::string> profile_dir() {
  fs::path home = base::home_dir();
  if (home.empty()) return tl::unexpected(std::string(agent::common::kHomeDirMissing));
  return home;
}

tl::expected<fs::path, std::string> user_bin_dir() {
  auto home = profile_dir();
  if (!home) return home;
  return *home / ".local" / "bin";
}

tl::expected<fs::path, std::string> installed_path_of(const InstallTarget& target) {
  auto dir = user_bin_dir();
  if (!dir) return dir;
  return *dir / target.executable;
}

// The comparison key of a folder: trimmed, quotes and trailing separators gone, then in lexical
// normal form (Linux paths are case-sensitive, so letters stay as they are).
std::string folder_key(std::string_view text) {
  std::string_view t = base::trim_view(text, base::WhiteSpace::UnicodeOnly);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  while (t.size() > 1 && t.back() == '/') t.remove_suffix(1);
  return base::normalize_path(t);
}

// The PATH line of each profile syntax: what stands before and after the folder, and the
// characters escaped with a backslash inside its quotes.
struct LineForm {
  std::string_view start, end, escaped;
};
// Inside double quotes a POSIX shell gives these four characters a meaning of their own; inside
// single quotes fish knows only these two escapes.
constexpr LineForm kPosixLine{"export PATH=\"", ":$PATH\"", "\"\\$`"};
constexpr LineForm kFishLine{"set -gx PATH '", "' $PATH", "'\\"};

const LineForm& line_form(ProfileSyntax syntax) {
  return syntax == ProfileSyntax::Fish ? kFishLine : kPosixLine;
}

std::string profile_line(const fs::path& folder, ProfileSyntax syntax) {
  const LineForm& form = line_form(syntax);
  std::string quoted;
  for (char c : path_text(folder)) {
    if (form.escaped.find(c) != std::string_view::npos) quoted += '\\';
    quoted += c;
  }
  return fmt::format("{}{}{}  {}", form.start, quoted, form.end, kProfileLineMarker);
}

// The folder of one of our marked lines; nullopt for any other line.
std::optional<std::string> marked_line_folder(std::string_view line, ProfileSyntax syntax) {
  const LineForm& form = line_form(syntax);
  std::string_view t = base::trim_view(line, base::WhiteSpace::UnicodeOnly);
  if (!t.starts_with(form.start) || !t.ends_with(kProfileLineMarker)) return std::nullopt;
  t.remove_prefix(form.start.size());
  t.remove_suffix(kProfileLineMarker.size());
  t = base::trim_end_view(t, base::WhiteSpace::UnicodeOnly);
  if (!t.ends_with(form.end)) return std::nullopt;
  t.remove_suffix(form.end.size());
  std::string folder;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\\' && i + 1 < t.size()) ++i;
    folder += t[i];
  }
  return folder;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Another launcher still installed in the same bin folder keeps the folder's profile line.
bool other_launcher_installed(const InstallTarget& target) {
  for (const InstallTarget* other : {&cli_target(), &orvik_target()}) {
    if (other->executable == target.executable) continue;
    auto path = installed_path_of(*other);
    if (path && exists_followed(*path)) return true;
  }
  return false;
}

// The file the profile's name stands for: a profile kept elsewhere and linked in (as dotfile
// managers do) is edited where it lies, so that the link stays.
fs::path profile_write_target(const fs::path& profile) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(profile, ec))) return profile;
  fs::path real = fs::canonical(profile, ec);
  return ec ? profile : real;
}

tl::expected<void, std::string> remove_legacy_runtime_copy(const fs::path& installed) {
  auto dir = cli_bin_dir();
  if (!dir) return {};
  const fs::path legacy = *dir / kRuntimeName;
  if (base::normalize_path(legacy.string()) == base::normalize_path(installed.string())) {
    return {};
  }
  if (exists_followed(legacy)) {
    std::error_code ec;
    fs::remove(legacy, ec);
  }
  return {};
}

void remove_app_selector() {
  auto home = profile_dir();
  if (!home) return;
  std::error_code ec;
  fs::remove(*home / ".orvik" / "active.json", ec);
}

// The program's own file, for the app selector.
std::optional<std::string> running_executable() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path_text(self);
}

tl::expected<void, std::string> write_app_selector(const fs::path& config_dir) {
  auto home = profile_dir();
  if (!home) return tl::unexpected(std::move(home.error()));
  const fs::path state = *home / ".orvik";
  std::error_code ec;
  fs::create_directories(state, ec);
  if (ec) return tl::unexpected("Cannot create the Orvik state directory: " + error_text(ec));
  if (auto written =
          agent::common::write_json_config_file(state / "active.json", app_selector(config_dir));
      !written) {
    return tl::unexpected("Cannot write the Orvik app selector: " + written.error());
  }
  return {};
}

InstallResult result_for(std::string_view command, const fs::path& installed,
                         const fs::path& config_dir, std::string message) {
  InstallResult out;
  out.command = command;
  out.installed_path = path_text(installed);
  out.config_dir = path_text(config_dir);
  out.message = std::move(message);
  return out;
}

bool missing_login(std::string_view address, std::string_view token) {
  return base::trim_view(address, base::WhiteSpace::UnicodeOnly).empty() ||
         base::trim_view(token, base::WhiteSpace::UnicodeOnly).empty();
}

// What one launcher's install does besides the common steps.
struct LauncherInstall {
  const InstallTarget& target;
  std::function<tl::expected<fs::path, std::string>()> find_source;
  // After the copy, with the configuration folder; its failure takes the copy back.
  tl::expected<void, std::string> (*after_copy)(const fs::path& config_dir) = nullptr;
  std::string_view message;
  // When the user's shell reads no file the line could go to: {0} the profile the line went
  // to, {1} the shell, {2} the bin folder.
  fmt::format_string<std::string, std::string, std::string> off_path_message;
};

// The login check, the packaged executable, the provider configuration, the copy, the step of
// the launcher, and the profile line when the bin folder is not on PATH, stopping at the first
// failure. Nothing done before a failure is undone, except the copy when after_copy fails.
tl::expected<InstallResult, std::string> run_launcher_install(
    const LauncherInstall& install, std::string_view appliance_address, std::string_view token,
    const std::optional<std::string>& organization) {
  // The token only has to be there: it is never written anywhere.
  if (missing_login(appliance_address, token)) {
    return tl::unexpected(std::string(kInstallNeedsLogin));
  }
  auto source = install.find_source();
  if (!source) return tl::unexpected(std::move(source.error()));
  auto config_dir = agent::common::write_cli_provider_config(appliance_address, organization);
  if (!config_dir) return tl::unexpected(std::move(config_dir.error()));
  auto installed = install_launcher_executable(install.target, *source);
  if (!installed) return tl::unexpected(std::move(installed.error()));
  if (install.after_copy) {
    if (auto done = install.after_copy(*config_dir); !done) {
      std::error_code ignored;
      fs::remove(installed->path, ignored);
      return tl::unexpected(std::move(done.error()));
    }
  }
  std::string message(install.message);
  bool on_path = installed->on_path;
  if (!on_path) {
    const fs::path folder = installed->path.parent_path();
    if (auto edited = update_user_path(folder, PathChange::Add); !edited) {
      return tl::unexpected(std::move(edited.error()));
    }
    auto profile = shell_profile();
    on_path = profile && profile->read_by_shell;
    if (!on_path && profile) {
      message = fmt::format(install.off_path_message, path_text(profile->file),
                            base::sanitize_utf8(profile->shell), path_text(folder));
    }
  }
  InstallResult out =
      result_for(install.target.executable, installed->path, *config_dir, std::move(message));
  out.on_path = on_path;
  return out;
}

}  // namespace

OrderedJson InstallResult::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["ok"] = ok;
  out["command"] = command;
  out["installedPath"] = installed_path;
  out["configDir"] = config_dir;
  out["onPath"] = on_path;
  out["message"] = message;
  return out;
}

OrderedJson InstallStatus::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["command"] = command;
  out["available"] = available;
  out["installed"] = installed;
  out["installedPath"] = installed_path ? OrderedJson(*installed_path) : OrderedJson();
  out["configExists"] = config_exists;
  return out;
}

const InstallTarget& cli_target() {
  static const InstallTarget target{"the CLI", kCliName, nullptr, nullptr};
  return target;
}

const InstallTarget& orvik_target() {
  static const InstallTarget target{"orvik", kRuntimeName, &remove_legacy_runtime_copy,
                                    &remove_app_selector};
  return target;
}

tl::expected<fs::path, std::string> cli_bin_dir() { return user_bin_dir(); }
tl::expected<fs::path, std::string> orvik_bin_dir() { return user_bin_dir(); }
tl::expected<fs::path, std::string> cli_installed_exe_path() {
  return installed_path_of(cli_target());
}
tl::expected<fs::path, std::string> orvik_installed_exe_path() {
  return installed_path_of(orvik_target());
}

tl::expected<fs::path, std::string> resolve_resource_cli(const ResourceDir& resources) {
  if (!resources) {
    return tl::unexpected("Cannot resolve the app resource directory: " + resources.error());
  }
  const fs::path name(kCliName);
  for (const fs::path& candidate :
       {*resources / "resources" / "cli" / name, *resources / "cli" / name, *resources / name}) {
    // The application never installs itself as the terminal command (file identity: a hard
    // link or a bind mount is the same program under another path).
    if (!exists_followed(candidate) || base::is_running_program(candidate)) continue;
    return candidate;
  }
  return tl::unexpected(
      fmt::format("The terminal command is not included in this build (looked for `{}` in the app "
                  "resources).",
                  kCliName));
}

bool folder_on_process_path(const fs::path& folder) {
  const auto path = base::process_env_var("PATH");
  if (!path) return false;
  const std::string want = folder_key(folder.string());
  std::size_t start = 0;
  while (start <= path->size()) {
    std::size_t end = path->find(':', start);
    if (end == std::string::npos) end = path->size();
    const std::string_view entry(path->data() + start, end - start);
    // An empty entry is the current folder, not the bin folder.
    if (!entry.empty() && folder_key(entry) == want) return true;
    start = end + 1;
  }
  return false;
}

tl::expected<InstalledExecutable, std::string> install_launcher_executable(
    const InstallTarget& target, const fs::path& source) {
  auto dir = user_bin_dir();
  if (!dir) return tl::unexpected(std::move(dir.error()));
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec)
    return tl::unexpected(fmt::format("Cannot create {}: {}", path_text(*dir), error_text(ec)));
  auto dest = installed_path_of(target);
  if (!dest) return tl::unexpected(std::move(dest.error()));
  // A copy beside it renamed over the old one: a launcher running from there keeps its file,
  // and no one ever runs a half-copied one.
  const fs::path partial =
      *dir / fmt::format(".{}.{}.partial", target.executable, base::random_hex(8));
  fs::copy_file(source, partial, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(partial, *dest, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(partial, ignored);
    return tl::unexpected(
        fmt::format("Cannot copy {} executable: {}", target.label, error_text(ec)));
  }
  if (target.post_install) {
    if (auto done = target.post_install(*dest); !done) return tl::unexpected(done.error());
  }
  return InstalledExecutable{*dest, folder_on_process_path(*dir)};
}

tl::expected<ShellProfile, std::string> shell_profile() {
  auto home = profile_dir();
  if (!home) return tl::unexpected(std::move(home.error()));
  ShellProfile out;
  out.shell = fs::path(base::process_env_var("SHELL").value_or("")).filename().string();
  if (out.shell == "bash") {
    out.file = *home / ".bashrc";
  } else if (out.shell == "zsh") {
    const auto zdotdir = base::process_env_var("ZDOTDIR");
    out.file = (zdotdir && !zdotdir->empty() ? fs::path(*zdotdir) : *home) / ".zshrc";
  } else if (out.shell == "fish") {
    // fish reads no POSIX profile; every file of its conf.d folder is run at its start.
    out.file = base::config_home() / "fish" / "conf.d" / "zandrel.fish";
    out.syntax = ProfileSyntax::Fish;
  } else {
    out.file = *home / ".profile";
    // The shells of the sh family read it; any other (csh, nushell, ...) does not, and the line
    // there only reaches what a login session starts.
    static constexpr std::string_view kProfileReaders[] = {"",      "sh",   "dash",  "ash", "ksh",
                                                           "ksh93", "mksh", "pdksh", "posh"};
    out.read_by_shell = std::find(std::begin(kProfileReaders), std::end(kProfileReaders),
                                  out.shell) != std::end(kProfileReaders);
  }
  return out;
}

tl::expected<bool, std::string> update_user_path(const fs::path& folder, PathChange change) {
  auto profile = shell_profile();
  if (!profile) return tl::unexpected(std::move(profile.error()));
  const ProfileSyntax syntax = profile->syntax;
  const fs::path target = profile_write_target(profile->file);
  std::string text;
  if (auto read = base::read_file(target)) {
    text = std::move(*read);
  } else {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(target, ec))) {
      return tl::unexpected("Cannot open the user PATH: " + read.error());
    }
  }
  const std::string key = folder_key(folder.string());
  auto is_ours = [&](const std::string& line) {
    auto named = marked_line_folder(line, syntax);
    return named && folder_key(*named) == key;
  };
  std::string updated;
  if (change == PathChange::Add) {
    for (const std::string& line : split_lines(text)) {
      if (is_ours(line)) return false;
    }
    updated = text;
    if (!updated.empty() && updated.back() != '\n') updated += '\n';
    updated += profile_line(folder, syntax) + "\n";
  } else {
    bool dropped = false;
    for (const std::string& line : split_lines(text)) {
      if (is_ours(line)) {
        dropped = true;
        continue;
      }
      updated += line + "\n";
    }
    if (!dropped) return false;
    if (!text.empty() && text.back() != '\n' && !updated.empty()) updated.pop_back();
  }
  if (syntax == ProfileSyntax::Fish && updated.empty()) {
    // The file is ours alone: nothing left in it, it goes.
    std::error_code ec;
    fs::remove(target, ec);
    if (ec) return tl::unexpected("Cannot update the user PATH: " + error_text(ec));
    return true;
  }
  std::error_code made;
  fs::create_directories(target.parent_path(), made);
  // The profile's own permission bits stay; a new profile gets the usual ones.
  if (auto written = base::atomic_write(target, updated); !written) {
    return tl::unexpected("Cannot update the user PATH: " + written.error());
  }
  return true;
}

tl::expected<bool, std::string> uninstall_launcher(const InstallTarget& target) {
  auto installed = installed_path_of(target);
  if (!installed) return tl::unexpected(std::move(installed.error()));
  struct stat st {};
  if (::lstat(installed->c_str(), &st) != 0) return false;
  std::error_code ec;
  fs::remove(*installed, ec);
  if (ec) {
    return tl::unexpected(
        fmt::format("Cannot remove {}: {}", path_text(*installed), error_text(ec)));
  }
  if (target.cleanup) target.cleanup();
  auto dir = user_bin_dir();
  if (!dir) return tl::unexpected(std::move(dir.error()));
  if (!other_launcher_installed(target)) {
    if (auto edited = update_user_path(*dir, PathChange::Remove); !edited) {
      return tl::unexpected(std::move(edited.error()));
    }
  }
  return true;
}

InstallStatus launcher_install_status(const InstallTarget& target, std::string_view command,
                                      bool available) {
  agent::common::scrub_cli_models_api_key();
  InstallStatus out;
  out.command = command;
  out.available = available;
  if (auto installed = installed_path_of(target)) {
    out.installed_path = path_text(*installed);
    out.installed = exists_followed(*installed);
  }
  if (auto dir = agent::common::cli_config_dir()) {
    out.config_exists = exists_followed(*dir / "models.json");
  }
  return out;
}

tl::expected<InstallResult, std::string> install_cli(
    const ResourceDir& resources, std::string_view appliance_address, std::string_view token,
    const std::optional<std::string>& organization) {
  const LauncherInstall install{
      cli_target(), [&] { return resolve_resource_cli(resources); }, nullptr,
      "Done. Open a new terminal and run `zandrel`.",
      "Done. The PATH line went to {0}, which {1} does not read: add {2} to its PATH, then open "
      "a new terminal and run `zandrel`."};
  return run_launcher_install(install, appliance_address, token, organization);
}

InstallStatus cli_install_status(const ResourceDir& resources) {
  return launcher_install_status(cli_target(), kCliName,
                                 resolve_resource_cli(resources).has_value());
}

Json app_selector(const fs::path& config_dir) {
  Json out = Json::object();
  const auto flatpak = base::process_env_var("FLATPAK_ID");
  const bool in_flatpak = flatpak && base::is_valid_utf8(*flatpak) &&
                          !base::trim_view(*flatpak, base::WhiteSpace::UnicodeOnly).empty();
  out["flatpakAppId"] = in_flatpak ? Json(*flatpak) : Json();
  if (in_flatpak) {
    out["appExecutable"] = nullptr;
  } else if (auto appimage = base::process_env_var("APPIMAGE")) {
    out["appExecutable"] = base::sanitize_utf8(*appimage);
  } else if (auto self = running_executable()) {
    out["appExecutable"] = *self;
  } else {
    out["appExecutable"] = nullptr;
  }
  out["appName"] = "Zandrel";
  out["appUrl"] = "zandrel://cli-login";
  out["configDir"] = path_text(config_dir);
  out["version"] = 1;
  return out;
}

tl::expected<InstallResult, std::string> install_orvik_launcher(
    const ResourceDir& resources, std::string_view appliance_address, std::string_view token,
    const std::optional<std::string>& organization) {
  const LauncherInstall install{
      orvik_target(), [&] { return agent_host::resolve_local_agent_binary(resources); },
      &write_app_selector, "Fatto. Apri un nuovo terminale, esegui `orvik login`, poi `orvik`.",
      "Fatto. La riga del PATH è in {0}, che {1} non legge: aggiungi {2} al suo PATH, poi apri "
      "un nuovo terminale, esegui `orvik login`, poi `orvik`."};
  return run_launcher_install(install, appliance_address, token, organization);
}

InstallStatus orvik_install_status(const ResourceDir& resources) {
  return launcher_install_status(orvik_target(), kRuntimeName,
                                 agent_host::resolve_local_agent_binary(resources).has_value());
}

}  // namespace orvik::devtools
