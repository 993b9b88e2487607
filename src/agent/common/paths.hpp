#pragma once
// Where the agent finds its configuration and its persistent grants, and two small path and
// environment helpers shared by the engine, the tools and the hub. Every call reads the
// environment, the launcher overrides and the files afresh; nothing here fails.
#include <tl/expected.hpp>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace orvik::agent::common {

// The app selector file written by the terminal launcher installer. A member counts only when
// it is a string that is not blank; it is kept trimmed. config_dir is made absolute against the
// current folder, and counts only when it holds no U+0000.
struct AppSelector {
  std::optional<std::string> config_dir;
  std::optional<std::string> app_url;
  std::optional<std::string> app_name;

  bool operator==(const AppSelector&) const = default;
};

// The candidate agent configuration folders, most preferred first, never empty: the launcher
// overrides' folder alone, else $ORVIK_CONFIG_DIR alone (unchanged, also when empty), else the
// selector's configDir alone, else the brand folders under the home folder.
std::vector<std::filesystem::path> agent_config_dir();

// The brand fallback: home/.<brand>/agent when there is a brand, then home/.zandrel/agent,
// .zandrelbeta, .greyfinch, .tolvane and .vesk, leaving out exact duplicates.
std::vector<std::filesystem::path> brand_config_dirs(const std::filesystem::path& home,
                                                     const std::optional<std::string>& brand);

// $ORVIK_HOME/active.json (made absolute) or ~/.orvik/active.json; absent when it cannot be read
// or is not a JSON object.
std::optional<AppSelector> read_active_profile();

// The brand named by the program's file name (argv[0] without its extension), absent for the
// generic runtime names "bun", "node" and "orvik" in any letter case.
std::optional<std::string> brand_from_executable_name();
std::optional<std::string> brand_from_program_path(std::string_view program);

// $ORVIK_HOME unchanged when set and not empty, else ~/.zandrel/harness.
std::filesystem::path agent_harness_dir();

// The home folder, or "." when it is unknown.
std::filesystem::path agent_home_dir();

// The path made absolute against the current folder (left relative when that cannot be read)
// and put into lexical normal form.
std::string resolve_against_cwd(std::string_view path);

// True when `path` is `folder` or lies below it, component by component, exact bytes (Linux
// paths are case-sensitive). Both are made absolute and normalized first, without looking at
// the file system.
bool path_is_within(std::string_view folder, std::string_view path);

// The canonical path of an existing file or folder, or the errno of the failure.
tl::expected<std::string, int> real_path(std::string_view path);

// The path made absolute and normalized, then in its real form: the real path of its nearest
// existing ancestor followed by the rest, so that a path that does not exist yet still names
// where it would be.
std::string real_or_nearest(std::string_view path);

// The one containment test of the agent, for the engine and the tools alike: the real forms of
// both sides compared, so that a workspace opened through a symbolic link contains the paths
// that name it by its real location (a shell that ran `cd "$(pwd -P)"`), and a link inside it
// that leads out does not.
bool is_within_workspace_real(std::string_view workspace_root, std::string_view path);

// The target relative to the base: ".." for each base component after the shared ones, then
// the target's remaining components, joined with "/". Equal paths give "".
std::string relative_slash_path(const std::filesystem::path& base,
                                const std::filesystem::path& target);

// The trimmed value of the first variable in `names` that is set, valid UTF-8 and not blank;
// `names` is advanced past it, so repeated calls yield every usable value in order.
std::optional<std::string> first_set_env_var(std::span<const std::string_view>& names);

}  // namespace orvik::agent::common
