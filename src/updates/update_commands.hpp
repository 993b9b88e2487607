#pragma once
// The self-update commands: the check, the one-call install with progress events, the channel
// check whose offer the page installs by resource id, the version history and the rollback.
#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json_fwd.hpp"
#include "framework/fwd.hpp"
#include "framework/resources.hpp"
#include "framework/window.hpp"
#include "platform/app_registry.hpp"
#include "updates/update_channel.hpp"
#include "updates/updater.hpp"

namespace orvik::updates {

// What the update commands take from the application shell.
//
// An install here does not end the process: the new version is put beside the running one and
// switched to, the command answers, and the next restart (restart_app) starts the new version.
struct UpdateHooks {
  std::function<bool()> airgap_active;       // the air-gap flag
  std::function<bool()> updater_registered;  // the updater plugin was registered at start
  // One trace line on standard output (a line feed is added).
  std::function<void(std::string_view)> print;
  // The installed applications of the machine, for the suite commands.
  std::shared_ptr<platform::AppRegistry> registry;
  // Where the per-user installer keeps the applications; empty: platform::default_apps_root().
  std::filesystem::path apps_root;
  // The program that runs now, never removed by an install; empty: this process's executable.
  std::filesystem::path running_program;
  // Time bound of each version-history request.
  std::chrono::milliseconds history_timeout{15000};

  void say(std::string_view line) const;
  std::filesystem::path apps_folder() const;
  std::filesystem::path running() const;
};

using Result = tl::expected<base::OrderedJson, std::string>;
template <class T>
using Task = boost::asio::awaitable<T>;

// A pending update held for the page under a resource id.
class UpdateResource : public framework::Resource {
 public:
  explicit UpdateResource(PendingUpdate update) : update(std::move(update)) {}
  std::string_view type_name() const override { return "orvik::updater::Update"; }
  const PendingUpdate update;
};

tl::expected<void, std::string> ensure_updater_available(const UpdateHooks& hooks);

// The calling webview's resource `rid` when it is a T; else the table's text.
template <class T>
tl::expected<std::shared_ptr<T>, std::string> find_resource(const framework::Window& window,
                                                            std::uint32_t rid) {
  auto table = window.resources();
  std::shared_ptr<T> resource = table ? table->get_as<T>(rid) : nullptr;
  if (!resource) return tl::unexpected("The resource id " + std::to_string(rid) + " is invalid.");
  return resource;
}

// Whether the channel offers `offered` to a program running `running`.
bool channel_offers(Channel channel, const SemanticVersion& running,
                    const SemanticVersion& offered);

// The "update-progress" payload for a running total and the declared length.
base::OrderedJson progress_payload(std::uint64_t downloaded, std::optional<std::uint64_t> total);

// The downloaded package of an update, held for the page under a resource id until it is
// installed (its file goes with the resource).
class DownloadedResource : public framework::Resource {
 public:
  explicit DownloadedResource(DownloadedPackage package) : package(std::move(package)) {}
  std::string_view type_name() const override { return "orvik::updater::DownloadedBytes"; }
  const DownloadedPackage package;
};

// Verifies the package again and installs it as this application's new version (on the
// blocking pool); the next restart starts it.
Task<tl::expected<void, UpdaterError>> install_verified(framework::AppHandle app,
                                                        const UpdateHooks& hooks,
                                                        const PendingUpdate& update,
                                                        const DownloadedPackage& package);

// {"event": "Started", ...} messages of a download on a page's channel.
ChunkCallback download_event_sender(const framework::Channel& channel);
std::function<void()> download_finished_sender(const framework::Channel& channel);

Task<Result> check_for_updates(framework::AppHandle app, const UpdateHooks& hooks);
Task<Result> install_update(framework::AppHandle app, const UpdateHooks& hooks);
Task<Result> check_update_on_channel(framework::Window window, Channel channel,
                                     std::optional<std::uint64_t> timeout_ms,
                                     const UpdateHooks& hooks);
Task<Result> install_update_keeping_app(framework::Window window, std::uint32_t rid,
                                        framework::Channel on_event, const UpdateHooks& hooks);
Task<Result> get_version_history(framework::AppHandle app, std::optional<Channel> channel,
                                 const UpdateHooks& hooks);
Task<Result> rollback_to_version(framework::AppHandle app, std::string version,
                                 std::optional<Channel> channel, const UpdateHooks& hooks);

}  // namespace orvik::updates
