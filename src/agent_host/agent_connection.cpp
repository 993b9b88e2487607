/*
 * Connects a webview to the agent hub of its profile, building the hub when none fits.
 * agent_connect checks the request, waits for the host's connect lock, then compares the registry
 * entry for the profile's digest with the wanted hub key. On a mismatch it stops the old hub,
 * looks up model limits and registers a new one. It then sets the login token and subscribes the
 * webview. The registry mutex guards entries and subscriptions and is held only in short scopes,
 * not across a co_await, while the connect lock covers the whole sequence.
 */
#include "agent_host/agent_connection.hpp"

#include <sys/stat.h>

#include <cctype>
#include <utility>
#include <vector>

#include "agent/common/cli_config.hpp"
#include "agent/engine/tool_set.hpp"
#include "agent/hub/session_agent.hpp"
#include "agent/tools/kelvo_assistant.hpp"
#include "agent/tools/tool_provider.hpp"
#include "agent/tools/workspace.hpp"
#include "agent_host/launcher_setup.hpp"
#include "agent_host/profile_paths.hpp"
#include "base/path_text.hpp"
#include "base/text.hpp"
#include "base/web_url.hpp"

namespace orvik::agent_host {

namespace fs = std::filesystem;
namespace engine = agent::engine;
namespace hub = agent::hub;

namespace {

// The login token goes to the model server under the appliance address, so an address that is
// not plainly an http(s) origin (with an optional path) is refused, saying what is wrong with it.
bool begins_with_web_scheme(std::string_view address) {
  const std::string text = base::trim_text(address);
  auto begins = [&](std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
  };
  return begins("http://") || begins("https://");
}

std::optional<std::string> address_fault(std::string_view address) {
  auto url = base::parse_web_url(appliance_base(address));
  if (!url || (url->scheme != "http" && url->scheme != "https")) {
    // "127.0.0.1:18771" and "kelvo.local" lack the scheme; "http://" has nothing after it.
    return std::string(begins_with_web_scheme(address) ? kAddressInvalidText : kAddressSchemeText);
  }
  if (!url->host || url->host->empty()) return std::string(kAddressInvalidText);
  if (!url->username.empty() || !url->password.empty()) {
    return std::string(kAddressCredentialsText);
  }
  if (url->rest.find_first_of("?#") != std::string::npos) return std::string(kAddressQueryText);
  return std::nullopt;
}

// stat follows links, so a link to a folder counts as a folder.
bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Removes the webview's subscription from the entry; the caller holds the registry mutex.
void drop_subscription(HubEntry& entry, const std::string& label) {
  auto it = entry.subscriptions.find(label);
  if (it == entry.subscriptions.end()) return;
  // The hub is told first, since erasing the entry destroys the subscription id this call needs.
  hub::unsubscribe_client(entry.hub, it->second.subscription_id);
  entry.subscriptions.erase(it);
}

}  // namespace

// Null tools and an empty lookup are replaced by the local tools and hub::fetch_model_info, so
// agent_connect uses both without checking.
AgentHost::AgentHost(HubRegistry& registry, std::shared_ptr<const engine::ToolProvider> tools,
                     ModelInfoLookup lookup)
    : registry_(registry), tools_(std::move(tools)), lookup_(std::move(lookup)) {
  if (!tools_) tools_ = std::make_shared<const agent::tools::LocalToolProvider>();
  if (!lookup_) {
    lookup_ = [](engine::ModelSettings settings) {
      return hub::fetch_model_info(std::move(settings));
    };
  }
}

AgentHost& AgentHost::shared() {
  // Never destroyed: connects still running at exit may reach it.
  static AgentHost* host = new AgentHost(HubRegistry::shared());
  return *host;
}

// The result is a view into the caller's text and is valid only as long as that text. An address
// of slashes alone becomes empty.
std::string_view strip_trailing_slashes(std::string_view address) {
  while (address.ends_with('/')) address.remove_suffix(1);
  return address;
}

// Slashes are stripped on both sides of the API path, so an address with or without that path, and
// with or without trailing slashes, gives the same base. This too is a view into the argument.
std::string_view appliance_base(std::string_view address) {
  address = strip_trailing_slashes(address);
  if (address.ends_with(kModelApiPath)) {
    address = strip_trailing_slashes(address.substr(0, address.size() - kModelApiPath.size()));
  }
  return address;
}

std::string make_hub_key(std::string_view address, const std::optional<std::string>& organization) {
  std::string key(appliance_base(address));
  // The NUL keeps the two parts apart: "ab" with "c" and "a" with "bc" give different keys. An
  // absent and an empty organization give the same key, matching appliance_model_settings, which
  // sends the header for neither.
  key += '\0';
  if (organization) key += *organization;
  return key;
}

engine::ModelSettings appliance_model_settings(std::string_view address, const std::string& token,
                                               const std::optional<std::string>& organization) {
  engine::ModelSettings settings;
  // The base has the API path removed before it is added, so an address that already ends in it
  // does not get it twice.
  settings.base_url = std::string(appliance_base(address)) + std::string(kModelApiPath);
  settings.api_key = token;
  settings.model = "default";
  settings.max_tokens = kDefaultMaxTokens;
  settings.context_window = kDefaultContextWindow;
  if (organization && !organization->empty()) {
    settings.extra_headers["x-organization-id"] = *organization;
  }
  return settings;
}

// Checks run from cheap text tests to the file system, and the first failure is returned. Nothing
// is changed here, so a refused request leaves the running hub alone.
tl::expected<void, std::string> check_connect_arguments(const ConnectRequest& request) {
  if (is_white_space_only(request.kelvo_address) || is_white_space_only(request.token)) {
    return tl::unexpected(std::string(kMissingCredentialsText));
  }
  if (auto fault = address_fault(request.kelvo_address)) return tl::unexpected(std::move(*fault));
  // The folder is looked at by the text before a NUL, the sessions would work in the whole.
  if (auto usable = base::check_path_text(request.cwd, "cwd"); !usable) return usable;
  if (is_white_space_only(request.cwd) || !is_directory(request.cwd)) {
    return tl::unexpected(std::string(kMissingFolderText));
  }
  return {};
}

// The returned function owns the folder and shares the tool provider, so it can outlive this call.
// It copies the folder and builds a new tool set on each run, so one factory serves many sessions.
hub::AgentFactory make_agent_factory(fs::path profile_dir,
                                     std::shared_ptr<const engine::ToolProvider> tools) {
  return [profile_dir = std::move(profile_dir),
          tools = std::move(tools)](hub::AgentRequest request) {
    // Must come before the settings are moved into the config below, since the tools are built
    // from them.
    engine::ToolSet set = engine::build_session_tools(request.settings, *tools);
    hub::AgentConfig config;
    config.settings = std::move(request.settings);
    config.cwd = std::move(request.cwd);
    config.tools = std::move(set.tools);
    config.prompt_section = std::move(set.ssh_section);
    config.allowlist_dir = profile_dir;
    config.permission_callback = std::move(request.permission_callback);
    config.persistent_grants = true;
    config.permission_mode = request.permission_mode;
    config.edit_path_guard = [](std::string_view path, std::string_view cwd,
                                std::string_view root) {
      agent::tools::PathGuardOptions options;
      // An edit may create its file, so a target that does not exist yet is accepted; the other
      // path checks still apply.
      options.allow_missing = true;
      return agent::tools::resolve_workspace_path(path, cwd, root, options);
    };
    // Null when the set has no assistant tool or one of another type; the token hook then stays
    // unset. Otherwise the hook's copy of the pointer keeps the tool alive.
    auto assistant = std::dynamic_pointer_cast<agent::tools::KelvoAssistantTool>(set.kelvo_tool);
    hub::SessionAgent agent = hub::create_agent_state(std::move(config));
    // The hub hands later login tokens to the session's assistant tool through this.
    if (assistant) {
      agent.assistant_tool = [assistant](const std::string& token) {
        agent::tools::set_kelvo_assistant_token(*assistant, token);
      };
    }
    return agent;
  };
}

// The requests are taken by value because the coroutine uses them after it suspends. The host is a
// reference and must outlive the connect.
boost::asio::awaitable<tl::expected<void, std::string>> agent_connect(
    AgentHost& host, ConnectEnvironment environment, ConnectRequest request,
    std::shared_ptr<const HubEventSink> sink) {
  agent::common::scrub_cli_models_api_key();
  if (auto checked = check_connect_arguments(request); !checked) {
    co_return tl::unexpected(std::move(checked.error()));
  }
  auto digest = profile_key_digest(request.profile_key);
  if (!digest) co_return tl::unexpected(std::move(digest.error()));
  const std::string hub_key = make_hub_key(request.kelvo_address, request.organization_id);
  const std::string label = request.webview_label;
  configure_agent_launcher(environment.resource_dir);

  HubRegistry& registry = host.registry();
  // Held to the end of the coroutine. Without it two connects for one profile could both find no
  // matching hub and each build one.
  auto locking = host.connect_lock().lock();
  auto connect_guard = co_await std::move(locking);

  bool reuse = false;
  {
    std::lock_guard lock(registry.mutex);
    auto it = registry.entries.find(*digest);
    // Reuse needs the same address and organization. The token is not part of the key, so a new
    // login alone keeps the hub and its sessions.
    reuse = it != registry.entries.end() && it->second.hub_key == hub_key;
  }
  if (!reuse) {
    auto stopping = stop_profile_hub(registry, *digest);
    co_await std::move(stopping);

    engine::ModelSettings built =
        appliance_model_settings(request.kelvo_address, request.token, request.organization_id);
    // The lookup gets a copy, because the settings are needed again for the limits and as the
    // hub's base settings, where they are finally moved.
    auto asking = host.lookup()(built);
    const engine::ModelInfo info = co_await std::move(asking);
    engine::ModelSettings effective = engine::apply_model_limits(built, info);

    auto profile_dir = local_agent_profile_dir(request.profile_key);
    if (!profile_dir) co_return tl::unexpected(std::move(profile_dir.error()));

    hub::HubSettings settings;
    settings.model_settings = std::move(effective);
    settings.base_model_settings = std::move(built);
    settings.cwd = request.cwd;
    settings.client_value = "orvik-app/" + environment.package_version;
    settings.store = std::make_shared<hub::FileSessionStore>(*profile_dir);
    settings.agent_factory =
        std::make_shared<const hub::AgentFactory>(make_agent_factory(*profile_dir, host.tools()));
    HubRef created = hub::create_hub(std::move(settings));

    std::lock_guard lock(registry.mutex);
    registry.entries.insert_or_assign(*digest, HubEntry{hub_key, std::move(created), {}});
  }

  HubRef target;
  {
    std::lock_guard lock(registry.mutex);
    // A webview listens to one hub at a time: its label is removed from the other profiles'
    // entries here and from this one below, so reconnecting does not deliver events twice.
    for (auto& [other, entry] : registry.entries) {
      if (other != *digest) drop_subscription(entry, label);
    }
    // Looked up again because the mutex was released in between and the entry may be gone.
    auto it = registry.entries.find(*digest);
    if (it == registry.entries.end()) co_return tl::unexpected(std::string(kAgentUnavailableText));
    drop_subscription(it->second, label);
    // Also needed for a reused hub, which was built with the token of an earlier connect.
    hub::set_api_key(it->second.hub, request.token);
    target = it->second.hub;
  }

  // The page answers the hub's "ready" at once (open_session), so the subscription is in the
  // registry before "ready" goes out: agent_send looks it up there.
  hub::subscribe_client(target, hub_sink_function(sink), [&](std::uint64_t id) {
    // This callback locks the registry mutex itself, so subscribe_client is called after the scope
    // above has released it.
    std::lock_guard lock(registry.mutex);
    auto it = registry.entries.find(*digest);
    // The id belongs to this hub. If the entry now holds another one, storing it would later
    // unsubscribe the wrong client there.
    if (it != registry.entries.end() && it->second.hub == target) {
      it->second.subscriptions.insert_or_assign(label, HubSubscription{id, sink});
    }
  });
  co_return tl::expected<void, std::string>{};
}

}  // namespace orvik::agent_host
