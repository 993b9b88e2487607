/*
 * Runs a page's updater calls from argument checks to a single reply. The plugin's invoke spawns
 * answer_call on the shared runtime, which awaits the coroutine for the command and then resolves
 * or rejects the call. Between calls, state lives in the calling window's resource table: check
 * stores the update it found and returns its rid, download takes that rid and stores the package
 * under another, and install needs both. The combined command needs just the update's rid.
 * Failures travel up as plain text.
 */
#include "updates/updater_plugin.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/json.hpp"
#include "framework/app.hpp"
#include "framework/channel.hpp"
#include "framework/invocation.hpp"
#include "framework/plugins/plugin_args.hpp"
#include "framework/window.hpp"

namespace orvik::updates {

namespace {

using base::Json;
using framework::Invocation;
using framework::plugins::arg;
using framework::plugins::invalid_arg;
template <class T>
using Answer = tl::expected<T, std::string>;
using Headers = std::vector<std::pair<std::string, std::string>>;

// "headers": [[name, value], ...] as the page's Headers give them, or {name: value}.
Answer<Headers> headers_arg(const Invocation& inv) {
  const Json& value = arg(inv, "headers");
  Headers headers;
  if (value.is_null()) return headers;
  auto bad = [&inv] {
    return tl::unexpected(invalid_arg(inv, "headers", "expected a list of [name, value] texts"));
  };
  if (value.is_object()) {
    for (const auto& [name, text] : value.items()) {
      if (!text.is_string()) return bad();
      headers.emplace_back(name, text.get<std::string>());
    }
    return headers;
  }
  if (!value.is_array()) return bad();
  // Unlike the object form, pairs may repeat a header name, and they keep their order. One
  // malformed pair refuses the whole list.
  for (const Json& pair : value) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
      return bad();
    }
    headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  return headers;
}

Answer<std::optional<std::uint64_t>> timeout_arg(const Invocation& inv) {
  const Json& value = arg(inv, "timeout");
  if (value.is_null()) return std::nullopt;
  // Negative and fractional numbers are refused: 1500 passes, -1 and 1.5 do not. Zero passes too
  // and becomes a limit of 0 ms, not the absence of one.
  if (!value.is_number_unsigned()) {
    return tl::unexpected(invalid_arg(inv, "timeout", "expected milliseconds (a whole number)"));
  }
  return value.get<std::uint64_t>();
}

Answer<std::uint32_t> rid_arg(const Invocation& inv, std::string_view key) {
  const Json& value = arg(inv, key);
  // The range is tested on the 64-bit value before narrowing; otherwise 4294967296 would wrap to 0
  // and name a different resource. The type test comes first, so the value is read only when it is
  // an unsigned number.
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() > UINT32_MAX) {
    return tl::unexpected(invalid_arg(inv, key, "expected a resource id"));
  }
  return static_cast<std::uint32_t>(value.get<std::uint64_t>());
}

// What one download needs while it runs. The shared pointer keeps the stored update alive even if
// its rid is closed meanwhile.
struct DownloadArgs {
  std::shared_ptr<UpdateResource> update;
  framework::Channel on_event;
  PendingUpdate request;  // the update with the call's headers
  std::optional<std::chrono::milliseconds> timeout;
};

// Checks everything before any network work starts; the first bad argument decides the error text.
Answer<DownloadArgs> download_args(const Invocation& inv) {
  auto rid = rid_arg(inv, "rid");
  if (!rid) return tl::unexpected(rid.error());
  const Json& channel = arg(inv, "onEvent");
  if (!channel.is_string())
    return tl::unexpected(invalid_arg(inv, "onEvent", "expected a channel"));
  auto on_event = inv.channel(channel.get<std::string>());
  if (!on_event) return tl::unexpected(on_event.error());
  auto headers = headers_arg(inv);
  if (!headers) return tl::unexpected(headers.error());
  auto timeout = timeout_arg(inv);
  if (!timeout) return tl::unexpected(timeout.error());
  auto update = find_resource<UpdateResource>(inv.window(), *rid);
  if (!update) return tl::unexpected(update.error());
  // A copy, so this call's headers stay out of the stored update. They are appended to those
  // carried over from the check, and a second download with the same rid starts again from the
  // check's headers alone.
  PendingUpdate request = (*update)->update;
  for (auto& header : *headers) request.headers.push_back(std::move(header));
  std::optional<std::chrono::milliseconds> limit;
  // The outer level is the parse result, the inner one whether a timeout was given. Without one,
  // limit stays empty and the download has no total time limit.
  if (*timeout) limit = std::chrono::milliseconds(**timeout);
  return DownloadArgs{std::move(*update), std::move(*on_event), std::move(request), limit};
}

// The update of the configured endpoints, as the program's own check finds it.
Task<Answer<Json>> check(Invocation inv) {
  auto headers = headers_arg(inv);
  if (!headers) co_return tl::unexpected(headers.error());
  auto timeout = timeout_arg(inv);
  if (!timeout) co_return tl::unexpected(timeout.error());
  // Every client of the program takes the user's proxy choice; a page does not pick another.
  if (!arg(inv, "proxy").is_null()) {
    co_return tl::unexpected(
        invalid_arg(inv, "proxy", "the updater goes through the program's proxy setting"));
  }
  const Json& target = arg(inv, "target");
  if (!target.is_null() && !target.is_string()) {
    co_return tl::unexpected(invalid_arg(inv, "target", "expected a string"));
  }
  const Json& downgrades = arg(inv, "allowDowngrades");
  if (!downgrades.is_null() && !downgrades.is_boolean()) {
    co_return tl::unexpected(invalid_arg(inv, "allowDowngrades", "expected a boolean"));
  }
  framework::AppHandle app = inv.app();
  auto builder = UpdaterBuilder::from_app(app);
  if (!builder) co_return tl::unexpected(std::move(builder.error().text));
  for (auto& [name, value] : *headers) builder->header(std::move(name), std::move(value));
  if (*timeout) builder->timeout(std::chrono::milliseconds(**timeout));
  if (target.is_string()) builder->target(target.get<std::string>());
  // Only an explicit true replaces the version rule; false and null leave the builder's own. With
  // it, any difference counts as an update: with 1.4.0 running, a published 1.3.0 is offered, and
  // another 1.4.0 is not.
  if (downgrades.is_boolean() && downgrades.get<bool>()) {
    builder->version_comparator([](const SemanticVersion& current, const UpdateManifest& release) {
      return compare_versions(release.version, current) != 0;
    });
  }
  auto updater = builder->build();
  if (!updater) co_return tl::unexpected(std::move(updater.error().text));
  auto checking = updater->check();
  auto checked = co_await std::move(checking);
  if (!checked) co_return tl::unexpected(std::move(checked.error().text));
  // No update is a successful answer of null, not an error.
  if (!*checked) co_return Json(nullptr);
  PendingUpdate& update = **checked;
  // Built before the update is moved into the resource table below, since it reads the update's
  // fields.
  Json metadata = {
      {"currentVersion", update.current_version},
      {"version", update.version},
      {"date", update.date ? Json(render_published_at(*update.date)) : Json(nullptr)},
      {"body", update.notes ? Json(*update.notes) : Json(nullptr)},
      {"rawJson", Json::parse(update.manifest_json)},
  };
  auto table = inv.window().resources();
  if (!table) co_return tl::unexpected(std::string("the calling webview has no resource table"));
  metadata["rid"] = table->add(std::make_shared<UpdateResource>(std::move(update)));
  co_return metadata;
}

// Holds args by reference, so the caller must keep them alive until this ends; both callers keep
// them in their own coroutine frame while they wait.
Task<Answer<DownloadedPackage>> fetch(const DownloadArgs& args) {
  auto downloading = download_update(args.request, download_event_sender(args.on_event),
                                     download_finished_sender(args.on_event), args.timeout);
  auto package = co_await std::move(downloading);
  if (!package) co_return tl::unexpected(std::move(package.error().text));
  co_return std::move(*package);
}

Task<Answer<Json>> download(Invocation inv) {
  auto args = download_args(inv);
  if (!args) co_return tl::unexpected(args.error());
  auto fetching = fetch(*args);
  auto package = co_await std::move(fetching);
  if (!package) co_return tl::unexpected(package.error());
  auto table = inv.window().resources();
  if (!table) co_return tl::unexpected(std::string("the calling webview has no resource table"));
  // The page receives only the rid; the package itself stays in the table for a later install.
  co_return Json(table->add(std::make_shared<DownloadedResource>(std::move(*package))));
}

Task<Answer<Json>> install(Invocation inv, const UpdateHooks& hooks) {
  auto update_rid = rid_arg(inv, "updateRid");
  if (!update_rid) co_return tl::unexpected(update_rid.error());
  auto bytes_rid = rid_arg(inv, "bytesRid");
  if (!bytes_rid) co_return tl::unexpected(bytes_rid.error());
  auto update = find_resource<UpdateResource>(inv.window(), *update_rid);
  if (!update) co_return tl::unexpected(update.error());
  auto bytes = find_resource<DownloadedResource>(inv.window(), *bytes_rid);
  if (!bytes) co_return tl::unexpected(bytes.error());
  // Installs from the stored update, not from the copy the download call made. Both shared
  // pointers stay in this frame, so closing either rid during the install does not free what it is
  // using.
  auto installing = install_verified(inv.app(), hooks, (*update)->update, (*bytes)->package);
  auto installed = co_await std::move(installing);
  if (!installed) co_return tl::unexpected(std::move(installed.error().text));
  // Installed: the downloaded file is of no further use.
  if (auto table = inv.window().resources()) table->close(*bytes_rid);
  co_return Json(nullptr);
}

// The package never enters the resource table. It belongs to this coroutine's frame and is
// released when the call ends, whether or not the install worked.
Task<Answer<Json>> download_and_install(Invocation inv, const UpdateHooks& hooks) {
  auto args = download_args(inv);
  if (!args) co_return tl::unexpected(args.error());
  auto fetching = fetch(*args);
  auto package = co_await std::move(fetching);
  if (!package) co_return tl::unexpected(package.error());
  auto installing = install_verified(inv.app(), hooks, args->request, *package);
  auto installed = co_await std::move(installing);
  if (!installed) co_return tl::unexpected(std::move(installed.error().text));
  co_return Json(nullptr);
}

// One page call, answered when it ends. Its parts are parameters, kept in the coroutine's frame.
Task<void> answer_call(Invocation inv, std::string command,
                       std::shared_ptr<const UpdateHooks> hooks) {
  // Starts as an error with empty text; each branch below overwrites it.
  Answer<Json> answer = tl::unexpected(std::string());
  // Asked for every command, before its arguments are read, so an unavailable updater refuses an
  // install as well as a check.
  if (auto available = ensure_updater_available(*hooks); !available) {
    answer = tl::unexpected(available.error());
  } else if (command == "check") {
    auto running = check(inv);
    answer = co_await std::move(running);
  } else if (command == "download") {
    auto running = download(inv);
    answer = co_await std::move(running);
  } else if (command == "install") {
    // The hooks go by reference; the shared pointer in this frame keeps them valid until the
    // awaited install returns.
    auto running = install(inv, *hooks);
    answer = co_await std::move(running);
  } else {
    // Must be download_and_install, because invoke lets through only the four known names.
    auto running = download_and_install(inv, *hooks);
    answer = co_await std::move(running);
  }
  if (answer) {
    inv.resolve(*answer);
  } else {
    inv.reject_message(answer.error());
  }
}

class UpdaterPlugin final : public framework::Plugin {
 public:
  explicit UpdaterPlugin(UpdateHooks hooks)
      : hooks_(std::make_shared<const UpdateHooks>(std::move(hooks))) {}

  std::string_view name() const override { return "updater"; }

  bool invoke(Invocation& inv) override {
    const std::string_view command = inv.plugin_command();
    if (command != "check" && command != "download" && command != "install" &&
        command != "download_and_install") {
      return false;
    }
    // The call outlives this function, so it gets its own copy of the invocation, of the command
    // text and of the pointer to the hooks. An exception leaving answer_call skips its reply and
    // goes to the completion handler instead.
    boost::asio::co_spawn(base::async::Runtime::shared().executor(),
                          answer_call(inv, std::string(command), hooks_),
                          framework::plugins::reject_on_exception(inv));
    // True means the command was taken on, not that it succeeded; the outcome reaches the page
    // later.
    return true;
  }

 private:
  // Shared with each running call, so the hooks last until the final one ends even if the plugin
  // is destroyed first; const because calls may overlap.
  std::shared_ptr<const UpdateHooks> hooks_;
};

}  // namespace

std::unique_ptr<framework::Plugin> updater_plugin(UpdateHooks hooks) {
  return std::make_unique<UpdaterPlugin>(std::move(hooks));
}

}  // namespace orvik::updates
