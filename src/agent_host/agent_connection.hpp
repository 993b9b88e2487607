#pragma once
// agent_connect: attaches a webview to the in-process agent of one profile. It checks the
// credentials and the folder, keeps exactly one hub per profile built for the right appliance
// and organization (creating it with the model's limits, the session store and the agent
// factory when needed), pushes the login token into it and subscribes the webview's channel.
#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/engine/model_settings.hpp"
#include "agent/hub/session_hub.hpp"
#include "agent_host/hub_registry.hpp"
#include "base/async/mutex.hpp"

namespace orvik::agent::engine {
class ToolProvider;
}

namespace orvik::agent_host {

inline constexpr std::string_view kMissingCredentialsText =
    "Indirizzo del kelvo o token mancanti. Accedi prima all'app.";
inline constexpr std::string_view kAddressSchemeText =
    "L'indirizzo del kelvo deve iniziare con http:// o https://.";
inline constexpr std::string_view kAddressInvalidText =
    "L'indirizzo del kelvo non è un indirizzo web valido.";
inline constexpr std::string_view kAddressCredentialsText =
    "L'indirizzo del kelvo non può contenere nome utente o password.";
inline constexpr std::string_view kAddressQueryText =
    "L'indirizzo del kelvo non può contenere ? o #.";
inline constexpr std::string_view kMissingFolderText =
    "La cartella di lavoro selezionata non esiste.";
inline constexpr std::string_view kAgentUnavailableText = "L'agente locale non è disponibile.";

inline constexpr double kDefaultMaxTokens = 32768;
inline constexpr double kDefaultContextWindow = 200000;

// Asks the model server about the settings' model (the hub's /models lookup by default).
using ModelInfoLookup =
    std::function<boost::asio::awaitable<agent::engine::ModelInfo>(agent::engine::ModelSettings)>;

// The process's agent host: the registry, the lock that serialises whole connects, and what
// each new hub is built with.
class AgentHost {
 public:
  // `tools`: where the sessions' tools come from (the local tools when null); `lookup`: the
  // model-limits lookup (the hub's when empty).
  explicit AgentHost(HubRegistry& registry,
                     std::shared_ptr<const agent::engine::ToolProvider> tools = nullptr,
                     ModelInfoLookup lookup = {});

  // Over HubRegistry::shared(), with the local tools; kept until the process ends.
  static AgentHost& shared();

  HubRegistry& registry() const { return registry_; }
  base::async::AsyncMutex& connect_lock() { return connect_lock_; }
  const std::shared_ptr<const agent::engine::ToolProvider>& tools() const { return tools_; }
  const ModelInfoLookup& lookup() const { return lookup_; }

 private:
  HubRegistry& registry_;
  base::async::AsyncMutex connect_lock_;
  std::shared_ptr<const agent::engine::ToolProvider> tools_;
  ModelInfoLookup lookup_;
};

struct ConnectRequest {
  std::string kelvo_address;
  std::string token;
  std::optional<std::string> organization_id;
  std::string cwd;
  std::string profile_key;
  std::string webview_label;
};

// What the connect takes from the application.
struct ConnectEnvironment {
  tl::expected<std::filesystem::path, std::string> resource_dir;  // for the launcher overrides
  std::string package_version;                                    // "1.4.0"
};

// Where the appliance serves its OpenAI-compatible model API.
inline constexpr std::string_view kModelApiPath = "/api/v1";

// The address without every trailing "/".
std::string_view strip_trailing_slashes(std::string_view address);
// The appliance's address: without trailing "/", and without a final "/api/v1", so that an
// address typed with the model API's path names the same server.
std::string_view appliance_base(std::string_view address);
// appliance_base(address), NUL, the organization id (empty when none).
std::string make_hub_key(std::string_view address, const std::optional<std::string>& organization);
// The model server settings of a new hub, before the model's limits.
agent::engine::ModelSettings appliance_model_settings(
    std::string_view address, const std::string& token,
    const std::optional<std::string>& organization);

// The checks before any hub work, in order: credentials, the address, then the folder.
tl::expected<void, std::string> check_connect_arguments(const ConnectRequest& request);

// Builds each new session's agent: the session tool set, the standard prompt with its SSH
// section, grants kept in the per-profile directory.
agent::hub::AgentFactory make_agent_factory(
    std::filesystem::path profile_dir, std::shared_ptr<const agent::engine::ToolProvider> tools);

// The whole connect; the sink is subscribed to the profile's hub and has received "ready" when
// it succeeds.
boost::asio::awaitable<tl::expected<void, std::string>> agent_connect(
    AgentHost& host, ConnectEnvironment environment, ConnectRequest request,
    std::shared_ptr<const HubEventSink> sink);

}  // namespace orvik::agent_host
