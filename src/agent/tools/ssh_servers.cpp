/*
 * Finds the server list on disk, turns its entries into SshServer values and matches loosely typed
 * names against them. The paths from ssh_config_candidates go to load_ssh_servers_from, which
 * passes the entries of the first usable document through read_ssh_server and drops those it
 * refuses. The resulting vector feeds resolve_ssh_server for lookups and ssh_prompt_section for
 * the prompt text. Its order is the file's order, which decides between two servers with the same
 * name.
 */
#include "agent/tools/ssh_servers.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <system_error>

#include "agent/common/launcher_overrides.hpp"
#include "agent/common/paths.hpp"
#include "base/fixed_file.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/proxy_env.hpp"
#include "base/text.hpp"

namespace orvik::agent::tools {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFileName = "ssh.json";

// Trimming serves this test only: read_ssh_server stores the text with its outer blanks, and
// lookups trim again when comparing.
bool qualifies_as_name(const base::Json& v) {
  return v.is_string() && !base::trim_view(v.get_ref<const std::string&>()).empty();
}

// A missing key, another JSON type and "" all read as not set, so one odd optional field doesn't
// cost the whole entry. Nothing is trimmed, so a value of blanks counts as set.
std::optional<std::string> non_empty_string(const base::Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

// The port may be a JSON number or a string: 2222 and "2222" both end up as text. A numeric 0
// means not set, while the string "0" is kept as written.
std::optional<std::string> port_of(const base::Json& entry) {
  auto it = entry.find("port");
  if (it == entry.end()) return std::nullopt;
  if (it->is_number()) {
    if (*it == 0) return std::nullopt;
    return base::format_number(*it);
  }
  return non_empty_string(entry, "port");
}

// Valid Unicode environment values only; others count as not set.
std::optional<std::string> unicode_env(std::string_view name) {
  auto v = base::process_env_var(name);
  if (!v || !base::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

std::string lower_trimmed(std::string_view text) {
  return base::full_lower_case(base::trim_view(text));
}

// If ICU reports a failure, the text comes back undecomposed. Aliases of plain ASCII names stay
// the same in that case, since NFKD leaves ASCII unchanged.
std::string nfkd(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* norm = icu::Normalizer2::getNFKDInstance(status);
  if (U_FAILURE(status)) return std::string(text);
  icu::UnicodeString out = norm->normalize(
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int>(text.size()))),
      status);
  if (U_FAILURE(status)) return std::string(text);
  std::string bytes;
  out.toUTF8String(bytes);
  return bytes;
}

// Expects `alias` to be non-empty and already in ssh_server_alias form; resolve_ssh_server ensures
// both. The host must match whole, the name may match by one word or by a longer part.
bool alias_matches(std::string_view alias, const SshServer& server) {
  if (ssh_server_alias(server.host) == alias) return true;
  const std::string n = ssh_server_alias(server.name);
  std::size_t start = 0;
  while (start <= n.size()) {
    std::size_t end = n.find(' ', start);
    if (end == std::string::npos) end = n.size();
    if (std::string_view(n).substr(start, end - start) == alias) return true;
    start = end + 1;
  }
  const std::string prefix = std::string(alias) + " ";
  const std::string suffix = " " + std::string(alias);
  if (n.starts_with(prefix) || n.ends_with(suffix)) return true;
  // The minimum length keeps short queries from matching inside words: "db" doesn't find
  // "mongodb", but "mongo" does.
  return alias.size() >= 3 && n.find(alias) != std::string::npos;
}

}  // namespace

std::optional<SshServer> read_ssh_server(const base::Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto name = entry.find("name");
  auto host = entry.find("host");
  if (name == entry.end() || host == entry.end() || !qualifies_as_name(*name) ||
      !qualifies_as_name(*host)) {
    return std::nullopt;
  }
  SshServer s;
  s.name = name->get<std::string>();
  s.host = host->get<std::string>();
  s.port = port_of(entry);
  if (auto id = entry.find("id"); id != entry.end() && id->is_string())
    s.id = id->get<std::string>();
  s.user = non_empty_string(entry, "user");
  s.identity_file = non_empty_string(entry, "identityFile");
  s.password = non_empty_string(entry, "password");
  s.notes = non_empty_string(entry, "notes");
  return s;
}

// An override or environment variable yields a single path, so a missing or broken file there
// never falls back to the home folders. Launcher overrides win over the environment, and a full
// file path wins over a folder.
std::vector<fs::path> ssh_config_candidates() {
  const common::LauncherOverrides overrides = common::launcher_overrides();
  if (overrides.ssh_config_path) return {*overrides.ssh_config_path};
  if (overrides.config_dir) return {*overrides.config_dir / kFileName};
  if (auto v = unicode_env("ORVIK_SSH_CONFIG")) return {fs::path(*v)};
  if (auto v = unicode_env("ORVIK_CONFIG_DIR")) return {fs::path(*v) / kFileName};
  const fs::path home = common::agent_home_dir();
  std::vector<fs::path> out;
  // The brand folder can coincide with one of the fixed ones below; the check keeps a path from
  // being tried twice.
  auto add = [&out](fs::path p) {
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  };
  if (auto brand = common::brand_from_executable_name()) {
    add(home / ("." + *brand) / "agent" / kFileName);
  }
  add(home / ".zandrel" / "agent" / kFileName);
  add(home / ".zandrelbeta" / "agent" / kFileName);
  return out;
}

std::vector<SshServer> load_ssh_servers_from(const std::vector<fs::path>& paths) {
  for (const fs::path& path : paths) {
    std::error_code ec;
    (void)fs::status(path, ec);
    if (ec) continue;
    auto bytes = base::read_fixed_file(path);
    if (!bytes) continue;
    auto doc = base::parse_json(*bytes);
    if (!doc) continue;
    const base::Json* entries = nullptr;
    // Two layouts are accepted: a bare array of entries, or an object holding the array under
    // "servers".
    if (doc->is_array()) {
      entries = &*doc;
    } else if (doc->is_object()) {
      auto it = doc->find("servers");
      if (it != doc->end() && it->is_array()) entries = &*it;
    }
    if (!entries) continue;
    std::vector<SshServer> out;
    for (const base::Json& entry : *entries) {
      if (auto s = read_ssh_server(entry)) out.push_back(std::move(*s));
    }
    // A file with a usable array ends the search even if no entry survives, so an empty list in an
    // earlier file hides the servers of later ones.
    return out;
  }
  return {};
}

std::string ssh_server_alias(std::string_view text) {
  const std::string decomposed = nfkd(lower_trimmed(text));
  std::string out;
  bool gap = false;
  // A run of dropped characters only sets `gap`, and the space is written when the next kept
  // character arrives. Leading and trailing runs thus leave no space: "--Prod_DB-01!" becomes
  // "prod db 01". Working on bytes is enough because UTF-8 bytes outside ASCII never fall in the
  // kept ranges.
  for (char c : decomposed) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!kept) {
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out += c;
  }
  return out;
}

SshServerLookup resolve_ssh_server(const std::vector<SshServer>& servers, std::string_view name) {
  const std::string q = lower_trimmed(name);
  // The exact pass covers the whole list before any alias is tried, so a server named "web" is
  // found even when "web east" also exists. The first exact hit wins.
  for (const SshServer& s : servers) {
    if (lower_trimmed(s.name) == q || (s.id && base::full_lower_case(*s.id) == q)) {
      return {s, {}};
    }
  }
  const std::string alias = ssh_server_alias(name);
  // A query without any a-z or 0-9 after decomposition, such as one in Cyrillic, can be found by
  // the exact pass only.
  if (alias.empty()) return {};
  std::vector<SshServer> matches;
  for (const SshServer& s : servers) {
    if (alias_matches(alias, s)) matches.push_back(s);
  }
  if (matches.size() == 1) return {std::move(matches.front()), {}};
  if (matches.empty()) return {};
  // Several alias matches are returned rather than guessed between: with "web east" and "web
  // west", the query "web" gives both as candidates.
  return {std::nullopt, std::move(matches)};
}

std::string describe_ssh_server(const SshServer& server) {
  std::string out = server.name + " (";
  if (server.user) out += *server.user + "@";
  out += server.host;
  if (server.port) out += ":" + *server.port;
  return out + ")";
}

// Builds the text from name, user, host, port and notes; the password and identity file stay out
// of the prompt.
std::string ssh_prompt_section(const std::vector<SshServer>& servers) {
  if (servers.empty()) return {};
  std::string out =
      "# Remote servers (SSH)\nThe user configured these servers; run commands on them with the "
      "ssh_run tool (authentication is handled locally and non-interactively). Display names "
      "may contain spaces or hyphens and are valid tool values; pass them verbatim:";
  for (const SshServer& s : servers) {
    out += "\n- " + describe_ssh_server(s);
    if (s.notes) out += " \u2014 " + *s.notes;
  }
  return out;
}

}  // namespace orvik::agent::tools
