/*
 * Stores lasting grants per workspace in a JSON file and decides, from the command text alone,
 * whether a bash command matches a stored prefix or a short built-in list. A save reads the file,
 * merges the new grant and replaces the file under one process-wide lock; a load takes no lock and
 * turns a read error into empty lists. Both command checks trim the text, refuse it when it holds
 * shell control characters, and then compare whole words. A false result only means that no match
 * was found here.
 */
#include "agent/engine/allowlist.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "agent/common/project_key.hpp"
#include "base/fixed_file.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace orvik::agent::engine {

namespace fs = std::filesystem;
using base::Json;

namespace {

using Failure = tl::unexpected<std::string>;

// One save at a time in this process: each one reads the file, adds its grant and replaces the
// file, so two at once would lose one of the grants.
std::mutex& save_mutex() {
  static std::mutex m;
  return m;
}

// The words of the text, split at Unicode White_Space (a U+FEFF stays inside its word).
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  // npos means that no word is open; otherwise start is the byte offset where the current word
  // began.
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    // The result is the byte length of the white space at i, or 0 for none, so a multi-byte space
    // is stepped over whole.
    if (const std::size_t n = base::white_space_at(text, i, base::WhiteSpace::UnicodeOnly)) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
      continue;
    }
    if (start == std::string_view::npos) start = i;
    ++i;
  }
  // The last word has no white space after it to close it: for "git  status" the loop pushes "git"
  // and this line pushes "status". The second space adds no empty word because start is npos by
  // then.
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

// The words of a command that may match a grant or the safe list: nothing for an empty command
// or one that could chain, redirect or substitute another command. The words point into
// `trimmed`.
std::optional<std::vector<std::string_view>> plain_command_words(const std::string& trimmed) {
  if (trimmed.empty()) return std::nullopt;
  // Quotes are not interpreted, so echo "a;b" is refused as well; the check errs towards no match.
  if (trimmed.find_first_of(";&|<>`\n") != std::string::npos) return std::nullopt;
  if (trimmed.find("$(") != std::string::npos) return std::nullopt;
  return split_words(trimmed);
}

// A missing key, a value that is not an array and items that are not non-empty strings are skipped
// without an error. A save writes back what was read here, so skipped items disappear from the
// workspace's entry at its next save.
std::vector<std::string> string_items(const Json& entry, const char* key) {
  std::vector<std::string> out;
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_array()) return out;
  for (const auto& item : *it) {
    if (item.is_string() && !item.get_ref<const std::string&>().empty()) {
      out.push_back(item.get<std::string>());
    }
  }
  return out;
}

AllowlistEntry entry_of(const Json& root, std::string_view workspace) {
  AllowlistEntry entry;
  auto it = root.find(allowlist_workspace_key(workspace));
  if (it == root.end() || !it->is_object()) return entry;
  entry.tools = string_items(*it, "tools");
  entry.bash_prefixes = string_items(*it, "bashPrefixes");
  return entry;
}

// An absent or empty value adds nothing, so a grant may carry a tool, a prefix or both. Existing
// items keep their order.
void add_unique(std::vector<std::string>& list, const std::optional<std::string>& value) {
  if (!value || value->empty()) return;
  for (const auto& v : list) {
    if (v == *value) return;
  }
  list.push_back(*value);
}

}  // namespace

// Reading and saving both find the entry through this key; a change in how it is formed would
// orphan the grants already stored.
std::string allowlist_workspace_key(std::string_view workspace) {
  return common::project_session_dir_name(workspace);
}

tl::expected<Json, std::string> read_allowlist_file(const fs::path& folder) {
  const fs::path path = folder / kAllowlistFileName;
  base::remove_stale_temporaries(path);  // of a save killed mid-write
  auto read = base::read_fixed_file(path);
  if (!read) {
    if (read.error().missing()) return Json::object();
    return Failure("cannot read " + path.string() + ": " + read.error().text());
  }
  const std::string& text = *read;
  auto parsed = base::parse_json(text);
  if (!parsed) return Failure(path.string() + " is not valid JSON: " + parsed.error());
  // Valid JSON of another type, such as [], counts as an empty file, and the next save replaces
  // it.
  if (!parsed->is_object()) return Json::object();
  return std::move(*parsed);
}

AllowlistEntry load_allowlist_entry(std::string_view workspace, const fs::path& folder) {
  auto root = read_allowlist_file(folder);
  if (!root) return {};
  return entry_of(*root, workspace);
}

tl::expected<void, std::string> save_allowlist_grant(std::string_view workspace,
                                                     const std::optional<std::string>& tool_name,
                                                     const std::optional<std::string>& bash_prefix,
                                                     const fs::path& folder) {
  std::lock_guard lock(save_mutex());
  auto root = read_allowlist_file(folder);
  if (!root) return Failure(std::move(root.error()));
  // The entry is rebuilt from these two lists and the workspace path, so other members it had are
  // dropped. Entries of other workspaces stay in root and are written back.
  AllowlistEntry entry = entry_of(*root, workspace);
  add_unique(entry.tools, tool_name);
  add_unique(entry.bash_prefixes, bash_prefix);
  (*root)[allowlist_workspace_key(workspace)] = Json{
      {"bashPrefixes", entry.bash_prefixes},
      {"cwd", std::string(workspace)},
      {"tools", entry.tools},
  };
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Failure("cannot create " + folder.string() + ": " + ec.message());
  return base::atomic_write(folder / kAllowlistFileName, base::to_pretty(*root));
}

bool match_bash_prefix_grant(std::string_view command, const std::vector<std::string>& prefixes) {
  const std::string trimmed = base::trim_text(command);
  const auto words = plain_command_words(trimmed);
  if (!words) return false;
  for (const auto& prefix : prefixes) {
    const auto pw = split_words(prefix);
    // A prefix without words would match every command, and the size test keeps std::equal from
    // reading past the command's last word.
    if (pw.empty() || pw.size() > words->size()) continue;
    // Words are compared whole: "npm run" matches "npm run build" but not "npm runner".
    if (std::equal(pw.begin(), pw.end(), words->begin())) return true;
  }
  return false;
}

bool is_read_only_command(std::string_view command) {
  const std::string trimmed = base::trim_text(command);
  const auto words = plain_command_words(trimmed);
  // Trimming and splitting are separate routines, so the word list is checked too before w[0] is
  // read.
  if (!words || words->empty()) return false;
  const auto& w = *words;
  // Case is ignored for the command name and the git subcommand only; options must match exactly,
  // so -A does not pass for -a.
  const std::string first = base::full_lower_case(w[0]);
  if (first == "pwd") return w.size() == 1;
  if (first == "npm" || first == "node") {
    return w.size() == 2 && (w[1] == "--version" || w[1] == "-v");
  }
  if (first == "git") {
    if (w.size() < 2 || base::full_lower_case(w[1]) != "branch") return false;
    constexpr std::string_view kListing[] = {"-a",    "-r",     "-v",        "-vv",
                                             "--all", "--list", "--remotes", "--show-current"};
    // Plain "git branch" has two words, skips the loop and is accepted. In "git branch topic" the
    // third word is not a listed option, so creating a branch is refused.
    for (std::size_t i = 2; i < w.size(); ++i) {
      if (std::find(std::begin(kListing), std::end(kListing), w[i]) == std::end(kListing)) {
        return false;
      }
    }
    return true;
  }
  return false;
}

}  // namespace orvik::agent::engine
