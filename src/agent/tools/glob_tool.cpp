#include "agent/tools/glob_tool.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <exception>
#include <memory>
#include <utility>

#include "agent/common/shown_names.hpp"
#include "agent/tools/blocking_work.hpp"
#include "agent/tools/tool_conventions.hpp"
#include "agent/tools/workspace.hpp"
#include "base/async/runtime.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace orvik::agent::tools {

namespace {

using base::Json;
using engine::ToolContext;
using engine::ToolOutcome;

constexpr std::size_t kShownMatches = 200;
constexpr std::size_t kCollectLimit = 800;
constexpr int kMaxDepth = 15;

constexpr std::array<std::string_view, 8> kSkippedFolders = {
    ".git", "dist", "build", ".next", ".venv", "target", "__pycache__", "node_modules"};

// The relative path of an entry, built from its folder's, as bytes: the same names as
// relative_slash_path of the searched folder and the entry, without splitting the path again
// for every entry.
std::string relative_child(std::string_view folder_rel, std::string_view raw_name) {
  std::string out(folder_rel);
  if (!out.empty()) out += '/';
  out += raw_name;
  return out;
}

double mtime_millis(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return 0;
  return static_cast<double>(st.st_mtim.tv_sec) * 1000.0 +
         static_cast<double>(st.st_mtim.tv_nsec) / 1e6;
}

class GlobTool final : public engine::Tool {
 public:
  std::string name() const override { return std::string(kGlobName); }
  std::string description() const override {
    return "Find files by glob pattern (e.g. \"**/*.ts\", \"src/**/config.*\"). Results are "
           "sorted by modification time (most recent first). Common build/dependency directories "
           "are skipped.";
  }
  std::shared_ptr<const Json> parameters() const override {
    static const auto schema = std::make_shared<const Json>(
        Json{{"properties",
              {{"pattern",
                {{"description", "Glob pattern to match against relative file paths."},
                 {"type", "string"}}},
               {"path",
                {{"description", "Directory to search in (default: current working directory)."},
                 {"type", "string"}}}}},
             {"required", Json::array({"pattern"})},
             {"type", "object"}});
    return schema;
  }
  bool is_read_only() const override { return true; }
  tl::expected<std::string, std::string> label(const Json& args) const override {
    return pattern_label(args);
  }
  boost::asio::awaitable<ToolOutcome> execute(const Json& args, ToolContext& ctx) const override {
    auto work = [args = args, cwd = ctx.cwd, root = ctx.workspace_root]() -> ToolOutcome {
      auto resolved = resolve_workspace_path(text_argument(args, "path"), cwd, root, {".", false});
      if (!resolved) return tl::unexpected(resolved.error());
      const std::vector<GlobMatch> matches = glob_files(*resolved, text_argument(args, "pattern"));
      if (matches.empty()) return std::string("No files matched.");
      std::string out;
      const std::size_t shown = std::min(matches.size(), kShownMatches);
      for (std::size_t i = 0; i < shown; ++i) {
        if (i > 0) out += '\n';
        out += matches[i].path;
      }
      if (matches.size() > kShownMatches) {
        out += fmt::format("\n[{} more matches not shown]", matches.size() - kShownMatches);
      }
      return out;
    };
    co_return co_await run_tool_work(std::move(work));
  }
};

}  // namespace

bool is_skipped_folder_name(std::string_view name) {
  return std::find(kSkippedFolders.begin(), kSkippedFolders.end(), name) != kSkippedFolders.end();
}

std::string pattern_label(const Json& args) { return text_argument(args, "pattern"); }

common::Regex glob_pattern_to_regex(std::string_view pattern) {
  std::string glob(pattern);
  if (glob.find('/') == std::string::npos) glob = "**/" + glob;
  // "**" spans every name, one holding a line feed too.
  std::string re = "(?s)^";
  for (std::size_t i = 0; i < glob.size(); ++i) {
    const char c = glob[i];
    if (c == '*' && i + 1 < glob.size() && glob[i + 1] == '*') {
      if (i + 2 < glob.size() && glob[i + 2] == '/') {
        re += "(?:.*/)?";
        i += 2;
      } else {
        re += ".*";
        i += 1;
      }
    } else if (c == '*') {
      re += "[^/]*";
    } else if (c == '?') {
      re += "[^/]";
    } else if (std::string_view(".+^${}()|[]\\").find(c) != std::string_view::npos) {
      re += '\\';
      re += c;
    } else {
      re += c;
    }
  }
  re += '$';
  if (auto compiled = common::Regex::compile(re)) return std::move(*compiled);
  using namespace std::string_view_literals;
  return common::Regex::compile("^\0impossible$"sv).value();
}

std::vector<GlobMatch> glob_files(const std::string& folder, std::string_view pattern) {
  const common::Regex regex = glob_pattern_to_regex(pattern);
  std::vector<GlobMatch> matches;
  struct Pending {
    std::string path;
    // Components below `folder` joined with "/", as bytes.
    std::string rel;
    int depth;
  };
  std::deque<Pending> queue;
  queue.push_back({folder, {}, 0});
  while (!queue.empty()) {
    auto [dir_path, dir_rel, depth] = std::move(queue.front());
    queue.pop_front();
    if (matches.size() >= kCollectLimit) break;
    if (depth >= kMaxDepth) continue;
    DIR* dir = ::opendir(dir_path.c_str());
    if (dir == nullptr) continue;
    const int fd = ::dirfd(dir);
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view raw = e->d_name;
      if (raw == "." || raw == "..") continue;
      const std::string path = join_path(dir_path, raw);
      if (is_credential_path(base::sanitize_utf8(path))) continue;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
      if (type == DT_DIR) {
        if (!is_skipped_folder_name(raw)) {
          queue.push_back({path, relative_child(dir_rel, raw), depth + 1});
        }
        continue;
      }
      const std::string rel = relative_child(dir_rel, raw);
      // The pattern is matched against the text of the path (U+FFFD for bytes that are not
      // UTF-8); the path is listed as the tools show names.
      if (!regex.test(base::sanitize_utf8(rel)).value_or(false)) continue;
      matches.push_back({common::shown_path(rel), mtime_millis(path)});
    }
    ::closedir(dir);
  }
  std::stable_sort(matches.begin(), matches.end(),
                   [](const GlobMatch& a, const GlobMatch& b) { return a.mtime_ms > b.mtime_ms; });
  return matches;
}

engine::ToolPtr make_glob_tool() { return std::make_shared<const GlobTool>(); }

}  // namespace orvik::agent::tools
