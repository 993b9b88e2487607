#pragma once
// The command-line agent as a local server process: started for an appliance, organization,
// working folder and profile (or the running one reused), handed its credentials on standard
// input, waited for until it listens on its loopback port, and stopped again. At most one such
// process is registered in the whole application.
//
// The server's process group is ours alone: stopping it ends the group, and the server gets
// SIGKILL when the program ends (however it ends). Before the server counts as ready, the
// listener on its port must belong to that group, so a foreign process that took the port never
// gets the frontend's connection or the serve token.
#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvik::agent_host {

inline constexpr std::string_view kServeLogFileName = "orvik-serve.log";
inline constexpr std::uintmax_t kServeLogKeepBytes = 2u << 20;
inline constexpr std::string_view kServeOtherProfileText =
    "L'agente locale è stato avviato nel frattempo per un altro profilo. Riprova.";

struct ServeInfo {
  std::uint16_t port = 0;
  std::string token;
  std::string cwd;
  std::uint32_t pid = 0;
};

struct ServeStatus {
  bool available = false;
  std::optional<ServeInfo> running;
};

struct ServeStartRequest {
  std::string kelvo_address;
  std::string token;
  std::optional<std::string> organization_id;
  std::string cwd;
  std::string profile_key;
};

// What the start takes from the application, and its waits (shorter in tests).
struct ServeEnvironment {
  tl::expected<std::filesystem::path, std::string> resource_dir;
  tl::expected<std::filesystem::path, std::string> log_dir;
  std::chrono::milliseconds ready_limit{15000};
  std::chrono::milliseconds connect_timeout{200};
  std::chrono::milliseconds poll_interval{100};
  // The server's port; allocate_local_port when empty.
  std::function<tl::expected<std::uint16_t, std::string>()> allocate_port;
};

// The address without trailing "/", a NUL, the organization id (empty when none), a NUL, the
// profile digest.
std::string serve_connection_key(std::string_view address,
                                 const std::optional<std::string>& organization,
                                 std::string_view digest);

// The compact object written to the server's standard input.
std::string serve_credentials_json(std::string_view address, const std::string& token,
                                   const std::optional<std::string>& organization,
                                   const std::string& serve_token);

// The last six lines of the log text joined by "\n".
std::string last_log_lines(std::string_view text);

// True when a listener that a connection to 127.0.0.1:port can reach exists and every such
// listener is a socket of a process in the process group `group`.
bool loopback_listener_owned_by_group(std::uint16_t port, int group);

boost::asio::awaitable<tl::expected<ServeInfo, std::string>> start_serve_sidecar(
    ServeEnvironment environment, ServeStartRequest request);

// Ends the registered server's process group and empties the slot; nothing when none.
void stop_serve_sidecar();
// The same, only when the server belongs to the profile `digest` (any with none); true when
// one was stopped.
bool stop_serve_sidecar_for_profile(const std::optional<std::string>& digest);

ServeStatus serve_status(const tl::expected<std::filesystem::path, std::string>& resource_dir);

}  // namespace orvik::agent_host
