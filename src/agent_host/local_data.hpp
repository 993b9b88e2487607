#pragma once
// The host's commands on one profile's hub and local data: stopping the hub, a new login key,
// the saved sessions listed and deleted, the permanent grants revoked, the security summary,
// and clearing everything the profile keeps.
#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "agent_host/hub_registry.hpp"
#include "base/json_fwd.hpp"

namespace orvik::agent_host {

inline constexpr std::string_view kMissingWorkFolderText = "Cartella di lavoro mancante.";
inline constexpr std::size_t kDefaultRecentSessions = 30;
inline constexpr std::size_t kMaxRecentSessions = 200;

std::size_t clamp_recent_limit(std::optional<std::size_t> limit);

boost::asio::awaitable<tl::expected<bool, std::string>> agent_host_stop(HubRegistry& registry,
                                                                        std::string profile_key);
tl::expected<void, std::string> agent_set_auth(HubRegistry& registry, std::string_view profile_key,
                                               std::string_view api_key);

boost::asio::awaitable<tl::expected<base::Json, std::string>> agent_list_sessions(
    std::string cwd, std::string profile_key);
boost::asio::awaitable<tl::expected<base::Json, std::string>> agent_list_recent_sessions(
    std::string profile_key, std::optional<std::size_t> limit);
boost::asio::awaitable<tl::expected<bool, std::string>> agent_delete_session(
    std::string cwd, std::string session_id, std::string profile_key);

boost::asio::awaitable<tl::expected<bool, std::string>> agent_revoke_permanent_permissions(
    std::string profile_key);
boost::asio::awaitable<tl::expected<base::Json, std::string>> agent_security_status(
    std::string profile_key);
// Stops the profile's hub and its server process, then deletes its per-profile directory: true
// when it was deleted, false when there was none.
boost::asio::awaitable<tl::expected<bool, std::string>> agent_clear_local_data(
    HubRegistry& registry, std::string profile_key);

}  // namespace orvik::agent_host
