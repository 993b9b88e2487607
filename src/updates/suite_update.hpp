#pragma once
// The sibling applications of the suite: which of them are installed and running, their update
// addresses on the update server, the update check of each, and the install of one.
#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_fwd.hpp"
#include "updates/update_commands.hpp"

namespace orvik::base::json {
class Node;
}

namespace orvik::updates {

struct SuiteTarget {
  std::string id;
  std::string release_id;
  std::string identifier;
  std::string product_name;
  std::string scheme;

  static tl::expected<SuiteTarget, std::string> from_json(const base::json::Node& node);
};

struct SuiteInstallation {
  std::string version;
  std::string executable;
  bool running = false;
};

struct NotInstalled {};
// Not installed, the code "unknown-version", or the installation.
using SuiteLookup = std::variant<NotInstalled, std::string, SuiteInstallation>;

bool is_valid_scheme(std::string_view scheme);
// The first three dot-separated parts, when there are three and no part is empty.
std::optional<std::string> suite_prefix(std::string_view identifier);
bool same_suite_identifier(std::string_view own, std::string_view other);
std::string suite_quit_refusal_reason(std::string_view own, std::string_view identifier);
std::optional<std::string> launch_command_executable(std::string_view command);
std::string identifier_vendor_part(std::string_view identifier);

SuiteLookup installed_suite_version(const platform::AppRegistry& registry,
                                    const SuiteTarget& target);
// (id, running) of every target whose scheme has a handler, in target order.
std::vector<std::pair<std::string, bool>> running_suite_apps(
    const platform::AppRegistry& registry, const std::vector<SuiteTarget>& targets);

// The endpoint with the sibling's brand path in front of "/update/{{target}}/{{arch}}/".
tl::expected<std::string, std::string> rewrite_suite_endpoint(std::string_view endpoint,
                                                              std::string_view release_id);
// The sibling's latest.json addresses from the application's updater settings (nullptr: none).
tl::expected<std::vector<std::string>, std::string> suite_updater_endpoints_from(
    const base::Json* updater, std::string_view version, Channel channel,
    std::string_view release_id, std::uint64_t now_seconds);

// Whether a sibling at `installed` is offered `release` on the channel.
bool suite_version_rule(Channel channel, const SemanticVersion& installed,
                        const SemanticVersion& release);

Task<Result> suite_apps_running(framework::AppHandle app, std::vector<SuiteTarget> apps,
                                const UpdateHooks& hooks);
Task<Result> suite_updates_check(framework::Window window, Channel channel,
                                 std::vector<SuiteTarget> apps,
                                 std::optional<std::uint64_t> timeout_ms, const UpdateHooks& hooks);
Task<Result> suite_update_install(framework::Window window, std::uint32_t rid,
                                  framework::Channel on_event, const UpdateHooks& hooks);

}  // namespace orvik::updates
