#include "agent/engine/risk.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "agent/common/paths.hpp"
#include "agent/common/regex.hpp"
#include "agent/common/shown_names.hpp"
#include "agent/engine/display_names.hpp"
#include "agent/engine/shell_words.hpp"
#include "agent/engine/tool.hpp"
#include "base/http_url.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/web_url.hpp"

namespace orvik::agent::engine {

namespace {

using common::FixedPattern;
using common::PermissionCategory;
using common::PermissionRequest;
using common::RiskLevel;
using Json = base::Json;

// A pattern that could not finish its search counts as matching: every rule here guards
// something, so it fails closed (blocked, or the highest class).
bool matches(FixedPattern id, std::string_view text) {
  return common::fixed_regex(id).is_match(text);
}

const Json* argument(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

std::optional<std::string> string_argument(const Json& args, std::string_view key) {
  const Json* v = argument(args, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

bool is_cloud_assistant(std::string_view name) {
  constexpr std::string_view kName = "kelvo_assistant";
  return name == kName || (name.size() > kName.size() && name.substr(0, kName.size()) == kName &&
                           name[kName.size()] == ':');
}

// The display name in place of "{}"; the name may itself hold braces, so no format string.
std::string with_assistant_name(std::string_view text) {
  std::string out(text);
  if (auto at = out.find("{}"); at != std::string::npos) {
    out.replace(at, 2, assistant_display_name());
  }
  return out;
}

// The destructive rule: a destructive command anywhere, or one rm invocation that carries both
// the recursive and the force option.
bool is_destructive(std::string_view command) {
  if (matches(FixedPattern::DestructiveCommand, command)) return true;
  const auto& rm = common::fixed_regex(FixedPattern::RmCommand);
  for (std::size_t from = 0; from <= command.size();) {
    auto found = rm.find(command, from);
    if (!found) return true;  // could not search: fail closed
    const auto& m = *found;
    if (!m) break;
    const std::string_view args = m->text(command, 1);
    if (matches(FixedPattern::RecursiveFlag, args) && matches(FixedPattern::ForceFlag, args)) {
      return true;
    }
    // Non-overlapping: the next search starts where this match ended (one further after an
    // empty match, which the rm pattern cannot produce).
    from = m->end() > m->start() ? m->end() : m->end() + 1;
  }
  return false;
}

PermissionRequest assess_bash(const Json& args, std::string_view cwd) {
  PermissionRequest r;
  const std::string command = base::trim_text(argument_text(args, "command"));
  // The classes match the command's words as the shell reads them, not its text.
  const auto reading = read_shell_command(command);
  const std::string_view words = reading->words;
  r.destructive = is_destructive(words);
  const bool publish = matches(FixedPattern::PublishCommand, words);
  r.data_leaves_device = publish || matches(FixedPattern::UploadCommand, words);
  r.requires_elevation = check_elevation_block(command).has_value();
  const bool network = matches(FixedPattern::NetworkCommand, words);
  r.uses_network = network || publish;
  if (r.destructive || r.requires_elevation || r.data_leaves_device) {
    r.risk = RiskLevel::Critical;
  } else {
    r.risk = network ? RiskLevel::High : RiskLevel::Medium;
    r.can_grant_session = r.can_grant_permanent = true;
  }
  // A standing grant for bash must never cover code the reading cannot see: code fetched from
  // the network, given inline to an interpreter, or behind an expansion in command position.
  if (reading->unresolved) {
    r.risk = RiskLevel::Critical;
    r.can_grant_session = r.can_grant_permanent = false;
  }
  if (reading->runs_downloaded_code) r.uses_network = true;
  r.network_hosts = command_network_hosts(command);
  r.category = PermissionCategory::Command;
  r.cwd = std::string(cwd);
  r.command = command;
  r.changes_files = true;
  r.reversible = !r.destructive;
  return r;
}

// Absolute form of a file tool's path: an absolute path in its display form, a relative one
// joined to the working directory (itself taken against the process's folder when relative).
std::string absolute_target(std::string_view path, std::string_view cwd) {
  if (!path.empty() && path.front() == '/') return base::display_path(path);
  std::string joined = cwd.empty() ? std::string(path) : fmt::format("{}/{}", cwd, path);
  return common::resolve_against_cwd(joined);
}

}  // namespace

bool is_git_control_path(std::string_view path) {
  std::vector<std::string> parts;
  for (std::size_t i = 0; i <= path.size();) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    // Letter case too: a repository on a file system that ignores it answers to .GIT/HOOKS.
    if (end > i) parts.push_back(base::full_lower_case(path.substr(i, end - i)));
    i = end + 1;
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] != ".git" && !parts[i].ends_with(".git")) continue;
    // The .git entry itself: a file there names the folder git takes as the repository.
    if (i + 1 == parts.size()) return parts[i] == ".git";
    for (std::size_t k = i + 1; k < parts.size(); ++k) {
      if (parts[k] == "hooks") return true;
    }
    const std::string& name = parts.back();
    if (name == "config" || name == "config.worktree") return true;
  }
  return false;
}

std::vector<std::string> command_network_hosts(std::string_view command) {
  std::vector<std::string> hosts;
  auto add = [&](std::string entry) {
    if (std::find(hosts.begin(), hosts.end(), entry) == hosts.end()) {
      hosts.push_back(std::move(entry));
    }
  };
  // The hosts are shown, not judged: a search that cannot finish lists none. The text as
  // written comes first (its order is the order of appearance), then what only its words show
  // (a URL put together from quoted pieces).
  const auto reading = read_shell_command(command);
  for (std::string_view text : {command, std::string_view(reading->words)}) {
    auto urls = common::fixed_regex(FixedPattern::UrlInCommand).find_all(text);
    if (!urls) continue;
    for (const auto& m : *urls) {
      const std::string_view url_text = m.text(text);
      auto url = base::parse_web_url(url_text);
      if (url && url->host && !url->host->empty()) {
        add(url->port ? fmt::format("{}:{}", *url->host, *url->port) : *url->host);
      }
      // The command's own tools may read the URL otherwise (libcurl does not end the authority
      // at a backslash, and takes an xn-- label our IDNA refuses as written): the user is shown
      // that host too.
      if (auto contacted = base::curl_url_host(url_text)) add(std::move(*contacted));
    }
  }
  return hosts;
}

PermissionRequest assess_tool_call(std::string_view tool_name, const Json& args,
                                   std::string_view cwd) {
  if (tool_name == "bash") return assess_bash(args, cwd);

  PermissionRequest r;
  r.cwd = std::string(cwd);
  if (tool_name == "ssh_run") {
    auto server = string_argument(args, "server");
    if (!server) server = string_argument(args, "server_id");
    if (server) {
      r.targets = {*server};
      r.network_hosts = {*server};
    }
    r.category = PermissionCategory::Remote;
    r.risk = RiskLevel::Critical;
    r.command = argument_text(args, "command");
    r.changes_files = r.uses_network = r.data_leaves_device = r.destructive = true;
    return r;
  }
  if (tool_name == "edit_file" || tool_name == "write_file") {
    // The tool may take a quoted name as the listings show it for the name it stands for; both
    // readings are judged.
    std::vector<std::string> meant;
    if (auto path = string_argument(args, "path"); path && !base::trim_text(*path).empty()) {
      r.targets = {absolute_target(*path, cwd)};
      meant.push_back(r.targets.front());
      if (auto decoded = common::read_shown_path(base::trim_text(*path))) {
        meant.push_back(absolute_target(*decoded, cwd));
      }
    }
    r.category = PermissionCategory::Files;
    r.risk = RiskLevel::Medium;
    r.changes_files = r.reversible = r.can_grant_session = r.can_grant_permanent = true;
    // Code placed in a repository's hooks or configuration runs on the user's next git command:
    // such a write is asked every time, whatever was granted. Where the target really is counts
    // too, for a link that leads into a .git folder.
    for (const std::string& target : meant) {
      if (is_git_control_path(target) || is_git_control_path(common::real_or_nearest(target))) {
        r.risk = RiskLevel::High;
        r.can_grant_session = r.can_grant_permanent = false;
      }
    }
    return r;
  }
  if (is_cloud_assistant(tool_name)) {
    r.category = PermissionCategory::Cloud;
    r.risk = RiskLevel::Critical;
    r.uses_network = r.data_leaves_device = r.destructive = true;
    return r;
  }
  r.category = PermissionCategory::Other;
  r.risk = RiskLevel::High;
  r.can_grant_session = true;
  return r;
}

std::optional<std::string> session_grant_key(std::string_view tool_name, const Json& args,
                                             std::string_view cwd,
                                             const PermissionRequest& request) {
  if (!request.can_grant_session) return std::nullopt;
  std::string detail;
  if (tool_name == "bash") {
    detail = base::trim_text(argument_text(args, "command"));
  } else if (tool_name == "edit_file" || tool_name == "write_file") {
    detail = request.targets.empty() ? argument_text(args, "path") : request.targets.front();
  } else {
    detail = base::to_compact(args.is_object() ? args : Json::object());
  }
  std::string key(tool_name);
  key += '\0';
  key += cwd;
  key += '\0';
  key += detail;
  return key;
}

std::optional<std::string> check_elevation_block(std::string_view command) {
  const std::string c = base::trim_text(read_shell_command(command)->words);
  if (matches(FixedPattern::ElevationCommand, c)) {
    return with_assistant_name(
        "{} non esegue comandi come amministratore. Completa questa operazione tramite un flusso "
        "di sistema dedicato.");
  }
  if (matches(FixedPattern::PowershellRunas, c)) {
    return with_assistant_name("{} non può avviare PowerShell con privilegi di amministratore.");
  }
  if (matches(FixedPattern::ApplescriptAdmin, c)) {
    return with_assistant_name(
        "{} non può richiedere privilegi di amministratore tramite AppleScript.");
  }
  return std::nullopt;
}

namespace {

// The credential folders as a path component anywhere in a command (/home/ann/.aws,
// "${HOME}"/.ssh, .gnupg after a cd): the fixed location rule only knows them after ~, $HOME
// or %USERPROFILE%. The file tools refuse the same components.
const common::Regex& credential_folder_regex() {
  static const common::Regex re = [] {
    auto compiled =
        common::Regex::compile(R"((?i)(?:^|[\s'"=:\\/])\.(?:ssh|aws|azure|gnupg)(?:$|[^\w.-]))");
    if (!compiled) std::abort();
    return std::move(*compiled);
  }();
  return re;
}

}  // namespace

std::optional<std::string> check_sensitive_access_block(std::string_view command) {
  const auto reading = read_shell_command(command);
  const std::string_view words = reading->words;
  if (matches(FixedPattern::SensitiveLocation, words) ||
      credential_folder_regex().is_match(words)) {
    return with_assistant_name("{} ha bloccato l’accesso diretto a credenziali o chiavi private.");
  }
  if (matches(FixedPattern::EnvFileRead, words)) {
    return with_assistant_name("{} ha bloccato la lettura diretta di un file .env.");
  }
  return std::nullopt;
}

}  // namespace orvik::agent::engine
