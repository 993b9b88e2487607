/*
 * Carries out the update commands: checking, installing, rolling back and reading the version
 * history. An install runs from an updater's check to a PendingUpdate, through download_update to
 * a package, and ends in install_verified, which also sets the program for the next restart.
 * check_update_on_channel stores its find in the window's resource table, and
 * install_update_keeping_app later takes it up by that rid, so the check has to come first. The
 * commands hold the hooks by reference across their waits, so the hooks must outlive the returned
 * task. Failures reach the page as text, while fuller details go to the log line of some commands.
 */
#include "updates/update_commands.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <utility>

#include "base/async/runtime.hpp"
#include "base/http.hpp"
#include "base/json.hpp"
#include "base/web_url.hpp"
#include "framework/app.hpp"
#include "framework/channel.hpp"
#include "framework/window.hpp"
#include "updates/suite_update.hpp"

namespace orvik::updates {

namespace {

using base::Json;
using base::OrderedJson;

// The address in a structured form that lists its parts.
std::string url_debug(std::string_view text) {
  auto url = base::parse_web_url(text);
  if (!url) return fmt::format("{:?}", text);
  std::string_view rest = url->rest;
  std::size_t fragment_at = rest.find('#');
  std::string_view fragment =
      fragment_at == std::string_view::npos ? std::string_view() : rest.substr(fragment_at + 1);
  // The fragment goes first because a '?' after the '#' belongs to it and must not start a query.
  // Without a '#', substr up to npos leaves the text whole.
  rest = rest.substr(0, fragment_at);
  std::size_t query_at = rest.find('?');
  std::string_view query =
      query_at == std::string_view::npos ? std::string_view() : rest.substr(query_at + 1);
  auto optional = [](bool present, std::string_view value) {
    return present ? fmt::format("Some({:?})", value) : std::string("None");
  };
  return fmt::format(
      "Url {{ scheme: {:?}, username: {:?}, password: {}, host: {}, port: {}, path: {:?}, "
      "query: {}, fragment: {} }}",
      url->scheme, url->username, optional(!url->password.empty(), url->password),
      optional(url->host.has_value(), url->host.value_or("")),
      url->port ? fmt::format("Some({})", *url->port) : std::string("None"),
      rest.substr(0, query_at), optional(query_at != std::string_view::npos, query),
      optional(fragment_at != std::string_view::npos, fragment));
}

std::string optional_number(std::optional<std::uint64_t> value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

std::string percent_text(double progress) {
  // A total of 0 makes these cases possible: 0 of 0 is NaN and a larger count of 0 is infinite.
  // The words are fixed here instead of leaving them to the formatter.
  if (std::isnan(progress)) return "NaN";
  if (std::isinf(progress)) return progress < 0 ? "-inf" : "inf";
  return fmt::format("{:.1f}", progress);
}

OrderedJson text_or_null(const std::optional<std::string>& text) {
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

// The manifest's own "pub_date" text, never the parsed date.
OrderedJson raw_date(const PendingUpdate& update) { return text_or_null(update.raw_pub_date); }

// The per-chunk and end-of-body callbacks of install_update and rollback_to_version: window
// events, and with `trace` a line per chunk.
struct ProgressEvents {
  framework::AppHandle app;
  // A plain pointer that is copied into the chunk callback, so the hooks must live as long as that
  // callback.
  const UpdateHooks* hooks;
  bool trace;
  // Shared, so that copies of the callback add to one running sum instead of each starting at 0.
  std::shared_ptr<std::atomic<std::uint64_t>> downloaded =
      std::make_shared<std::atomic<std::uint64_t>>(0);

  ChunkCallback on_chunk() const {
    return [app = app, hooks = hooks, trace = trace, downloaded = downloaded](
               std::size_t length, std::optional<std::uint64_t> total) {
      // fetch_add returns the sum before this chunk, so the length is added once more: after 100
      // bytes, a chunk of 200 gives 300. The ordered payload is then written as text and parsed
      // again to get the plain Json that is emitted.
      std::uint64_t sum = downloaded->fetch_add(length) + length;
      OrderedJson payload = progress_payload(sum, total);
      (void)app.emit("update-progress", Json::parse(base::to_compact(payload)));
      if (trace) {
        // An unknown total is traced as 0.0, as in "downloaded 100 of None (0.0%)"; 50 of 200
        // bytes reads "downloaded 50 of Some(200) (25.0%)".
        double progress =
            total ? static_cast<double>(sum) / static_cast<double>(*total) * 100.0 : 0.0;
        hooks->say(fmt::format("downloaded {} of {} ({}%)", sum, optional_number(total),
                               percent_text(progress)));
      }
    };
  }
};

Task<tl::expected<void, UpdaterError>> download_and_install(framework::AppHandle app,
                                                            const UpdateHooks& hooks,
                                                            const PendingUpdate& update,
                                                            ChunkCallback on_chunk,
                                                            std::function<void()> on_finish) {
  auto downloading = download_update(update, std::move(on_chunk), std::move(on_finish));
  auto package = co_await std::move(downloading);
  if (!package) co_return tl::unexpected(std::move(package.error()));
  // install_verified takes the package by reference, so `package` has to stay in this frame until
  // the install has been awaited.
  auto installing = install_verified(std::move(app), hooks, update, *package);
  co_return co_await std::move(installing);
}

// The first URL scheme of the deep-link settings ({"desktop": {"schemes": [...]}}), or "".
std::string own_scheme(const framework::AppHandle& app) {
  const auto& plugins = app.config().plugins;
  auto found = plugins.find("deep-link");
  if (found == plugins.end() || !found->second.is_object()) return {};
  const Json* desktop = &found->second;
  auto inner = desktop->find("desktop");
  if (inner == desktop->end()) return {};
  // "desktop" may be one object or a list of them, and of a list the first entry counts. An empty
  // list is kept as it is and fails the object test below, which gives "".
  desktop = inner->is_array() && !inner->empty() ? &inner->front() : &*inner;
  if (!desktop->is_object()) return {};
  auto schemes = desktop->find("schemes");
  if (schemes == desktop->end() || !schemes->is_array() || schemes->empty() ||
      !schemes->front().is_string()) {
    return {};
  }
  return schemes->front().get<std::string>();
}

}  // namespace

// A set `print` replaces standard output completely and receives the line without a newline.
void UpdateHooks::say(std::string_view line) const {
  if (print) {
    print(line);
    return;
  }
  std::string text(line);
  text += '\n';
  // The line and its newline go out in one write, so output from another thread cannot come
  // between them. The flush makes the line visible at once when the output is a pipe.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

tl::expected<void, std::string> ensure_updater_available(const UpdateHooks& hooks) {
  // An unset airgap_active counts as not air-gapped, whereas an unset updater_registered below
  // counts as unavailable. The air-gap test comes first, so its message wins when both apply.
  if (hooks.airgap_active && hooks.airgap_active()) {
    return tl::unexpected(std::string("Updater disabled: air-gapped build (VITE_AIRGAPPED)"));
  }
  if (!hooks.updater_registered || !hooks.updater_registered()) {
    return tl::unexpected(std::string("Updater unavailable in this session: restart the app"));
  }
  return {};
}

// A newer version is offered on either channel. Stable also offers an older full release to a
// running pre-release: 4.3.9 is offered to 4.4.0-beta.1, so a pre-release build can return to
// stable. On nightly that step down is not offered, and an equal version is offered on neither.
bool channel_offers(Channel channel, const SemanticVersion& running,
                    const SemanticVersion& offered) {
  if (compare_versions(offered, running) > 0) return true;
  return channel == Channel::stable && offered.pre_release.empty() && !running.pre_release.empty();
}

OrderedJson progress_payload(std::uint64_t downloaded, std::optional<std::uint64_t> total) {
  OrderedJson payload = OrderedJson::object();
  payload["downloaded"] = downloaded;
  if (total) {
    double progress = static_cast<double>(downloaded) / static_cast<double>(*total) * 100.0;
    // 50 of 200 bytes gives 25.0. A total of 0 divides to NaN or infinity, which JSON cannot hold,
    // so null is sent instead.
    payload["progress"] = std::isfinite(progress) ? OrderedJson(progress) : OrderedJson(nullptr);
    payload["total"] = *total;
  } else {
    // With an unknown total the progress stays 0.0 throughout; a listener can tell this from a
    // real start by the null total.
    payload["progress"] = 0.0;
    payload["total"] = nullptr;
  }
  return payload;
}

std::filesystem::path UpdateHooks::apps_folder() const {
  return apps_root.empty() ? platform::default_apps_root() : apps_root;
}

std::filesystem::path UpdateHooks::running() const {
  // A path set in the hooks takes precedence over the real program.
  if (!running_program.empty()) return running_program;
  std::error_code ec;
  // The link names the file of the running process. If it cannot be read, the error code is
  // dropped and the path comes back empty, without an exception.
  return std::filesystem::read_symlink("/proc/self/exe", ec);
}

// Builds the install plan from the hooks and the application's settings, runs the package install
// on a blocking worker, and changes the restart program last.
Task<tl::expected<void, UpdaterError>> install_verified(framework::AppHandle app,
                                                        const UpdateHooks& hooks,
                                                        const PendingUpdate& update,
                                                        const DownloadedPackage& package) {
  InstallPlan plan;
  plan.apps_root = hooks.apps_folder();
  plan.running_program = hooks.running();
  const framework::ApplicationConfig& config = app.config();
  plan.target = platform::InstallTarget{config.identifier, config.product_name,
                                        identifier_vendor_part(config.identifier), own_scheme(app),
                                        plan.running_program.filename().string()};
  // The work owns copies of the update and the plan and a share of the package, so the worker
  // thread does not depend on references into this coroutine.
  auto work = [update, shared = package.share(), plan] {
    return install_update_package(update, shared, plan);
  };
  auto installed = co_await base::async::run_blocking(std::move(work));
  // Returning here leaves the restart program untouched, so after a failed install a restart still
  // uses the earlier setting.
  if (!installed) co_return tl::unexpected(std::move(installed.error()));
  // The running version goes on as it is; a restart starts the new one.
  app.set_restart_program(installed->program);
  co_return tl::expected<void, UpdaterError>{};
}

// Sends "Started" once, just before the first "Progress", with the total known at that chunk or
// null. If no chunk arrives, "Started" is not sent. "Progress" carries the length of the single
// chunk, unlike the "update-progress" window event, which carries the sum.
ChunkCallback download_event_sender(const framework::Channel& channel) {
  // The flag must last from one call to the next and be common to copies of the callback, hence
  // the shared pointer.
  auto started = std::make_shared<bool>(false);
  return [channel, started](std::size_t length, std::optional<std::uint64_t> total) {
    if (!*started) {
      *started = true;
      Json data = {{"contentLength", total ? Json(*total) : Json(nullptr)}};
      (void)channel.send(Json{{"event", "Started"}, {"data", data}});
    }
    (void)channel.send(Json{{"event", "Progress"}, {"data", {{"chunkLength", length}}}});
  };
}

// "Finished" speaks of the download alone. Whether the install worked is told by the result of the
// command.
std::function<void()> download_finished_sender(const framework::Channel& channel) {
  return [channel] { (void)channel.send(Json{{"event", "Finished"}}); };
}

Task<Result> check_for_updates(framework::AppHandle app, const UpdateHooks& hooks) {
  if (auto ok = ensure_updater_available(hooks); !ok) co_return tl::unexpected(ok.error());
  auto builder = UpdaterBuilder::from_app(app);
  // A failure to read the settings and a failure to build end up in the same value, so one branch
  // below reports both.
  tl::expected<Updater, UpdaterError> updater =
      builder ? builder->build() : tl::unexpected(builder.error());
  if (!updater) {
    co_return tl::unexpected(fmt::format(
        "Updater not available: {}. This is normal in development builds.", updater.error().text));
  }
  const std::string current = app_version_text(app);
  hooks.say("Checking for updates...");
  hooks.say("Current version: " + current);
  hooks.say(fmt::format("System info: target={}, arch={}", UPDATE_TARGET, UPDATE_ARCH));
  auto checking = updater->check();
  auto checked = co_await std::move(checking);
  if (!checked) {
    hooks.say("Update check error: " + checked.error().text);
    hooks.say("Error details: " + checked.error().debug());
    co_return tl::unexpected("Failed to check for updates: " + checked.error().text);
  }
  OrderedJson answer = OrderedJson::object();
  // A check that succeeds without a find is an empty optional, not an error; the answer then holds
  // "available" and nothing else.
  if (!*checked) {
    answer["available"] = false;
    co_return answer;
  }
  const PendingUpdate& update = **checked;
  hooks.say("Update found: " + update.version);
  hooks.say(fmt::format("Update details: current={}, available={}", current, update.version));
  hooks.say("Download URL: " + url_debug(update.download_url));
  answer["available"] = true;
  answer["version"] = update.version;
  // Missing notes and a missing date become "" in this answer, and the date is the parsed one
  // rendered again. check_update_on_channel instead gives null for both and passes on the
  // manifest's own date text.
  answer["body"] = update.notes.value_or("");
  answer["date"] = update.date ? render_published_at(*update.date) : std::string();
  co_return answer;
}

// Runs its own check and does not use the result of check_for_updates, so what gets installed is
// what the server offers at this moment, even if the page showed another version before.
Task<Result> install_update(framework::AppHandle app, const UpdateHooks& hooks) {
  if (auto ok = ensure_updater_available(hooks); !ok) co_return tl::unexpected(ok.error());
  hooks.say("install_update: Starting update installation process");
  auto builder = UpdaterBuilder::from_app(app);
  tl::expected<Updater, UpdaterError> updater =
      builder ? builder->build() : tl::unexpected(builder.error());
  if (!updater) {
    hooks.say("install_update: Failed to get updater - " + updater.error().text);
    co_return tl::unexpected("Failed to get updater: " + updater.error().text);
  }
  hooks.say("install_update: Checking for updates before install");
  auto checking = updater->check();
  auto checked = co_await std::move(checking);
  if (!checked) {
    hooks.say("install_update: Check for updates failed - " + checked.error().debug());
    co_return tl::unexpected("Failed to check for updates: " + checked.error().text);
  }
  // Finding nothing is a plain answer in check_for_updates but an error here, because there is
  // nothing to install.
  if (!*checked) {
    hooks.say("install_update: No update available");
    co_return tl::unexpected(std::string("No update available"));
  }
  // This refers into `checked`, which must therefore stay in scope until the download and the
  // install have been awaited.
  const PendingUpdate& update = **checked;
  hooks.say("install_update: Update found - version " + update.version);
  hooks.say("install_update: Download URL: " + url_debug(update.download_url));
  ProgressEvents events{app, &hooks, true};
  auto on_finish = [app, &hooks] {
    (void)app.emit("update-download-finished", Json(nullptr));
    hooks.say("download finished");
  };
  auto installing = download_and_install(app, hooks, update, events.on_chunk(), on_finish);
  auto installed = co_await std::move(installing);
  if (!installed) {
    hooks.say("install_update: Download/install error - " + installed.error().debug());
    co_return tl::unexpected("Failed to install update: " + installed.error().text);
  }
  hooks.say("install_update: Update installed successfully");
  co_return OrderedJson(nullptr);
}

// Checks the addresses of the chosen channel and answers null when there is nothing to offer. A
// find is described in the answer and kept in the window's resource table for
// install_update_keeping_app.
Task<Result> check_update_on_channel(framework::Window window, Channel channel,
                                     std::optional<std::uint64_t> timeout_ms,
                                     const UpdateHooks& hooks) {
  if (auto ok = ensure_updater_available(hooks); !ok) co_return tl::unexpected(ok.error());
  framework::AppHandle app = window.app();
  auto urls = resolve_channel_endpoints(app, channel, "latest.json");
  if (!urls) co_return tl::unexpected(std::move(urls.error()));
  auto builder = UpdaterBuilder::from_app(app);
  if (!builder) co_return tl::unexpected("Failed to set endpoints: " + builder.error().text);
  if (auto set = builder->endpoints(std::move(*urls)); !set) {
    co_return tl::unexpected("Failed to set endpoints: " + set.error().text);
  }
  // The running version comes first and the release second; swapped, channel_offers would offer
  // downgrades.
  builder->version_comparator(
      [channel](const SemanticVersion& running, const UpdateManifest& release) {
        return channel_offers(channel, running, release.version);
      });
  // Without an argument the builder keeps whatever timeout it already has.
  if (timeout_ms) builder->timeout(std::chrono::milliseconds(*timeout_ms));
  auto updater = builder->build();
  if (!updater) co_return tl::unexpected("Failed to build updater: " + updater.error().text);
  auto checking = updater->check();
  auto checked = co_await std::move(checking);
  if (!checked) {
    // This case becomes a fixed code that the page can compare with; other failures pass on their
    // own text.
    if (checked.error().channel_unavailable()) {
      co_return tl::unexpected(std::string("update-channel-unavailable"));
    }
    co_return tl::unexpected(std::move(checked.error().text));
  }
  if (!*checked) co_return OrderedJson(nullptr);
  PendingUpdate& update = **checked;
  OrderedJson answer = OrderedJson::object();
  // Set first to give the key its place at the front of the ordered answer; the real number is
  // filled in at the end.
  answer["rid"] = 0;
  answer["currentVersion"] = update.current_version;
  answer["version"] = update.version;
  answer["date"] = raw_date(update);
  answer["body"] = text_or_null(update.notes);
  answer["rawJson"] = OrderedJson::parse(update.manifest_json);
  auto table = window.resources();
  if (!table) co_return tl::unexpected(std::string("the calling webview has no resource table"));
  // Moving the update empties it, so the answer's fields have to be read from it before this line.
  answer["rid"] = table->add(std::make_shared<UpdateResource>(std::move(update)));
  co_return answer;
}

Task<Result> install_update_keeping_app(framework::Window window, std::uint32_t rid,
                                        framework::Channel on_event, const UpdateHooks& hooks) {
  if (auto ok = ensure_updater_available(hooks); !ok) co_return tl::unexpected(ok.error());
  auto resource = find_resource<UpdateResource>(window, rid);
  if (!resource) co_return tl::unexpected(std::move(resource.error()));
  // `update` lives in the object held by `resource`, which must stay in scope across both waits.
  const PendingUpdate& update = (*resource)->update;
  auto downloading =
      download_update(update, download_event_sender(on_event), download_finished_sender(on_event));
  auto package = co_await std::move(downloading);
  if (!package) co_return tl::unexpected("Failed to download the update: " + package.error().text);
  // Download and install are awaited separately here, so that each failure gets its own message.
  auto installing = install_verified(window.app(), hooks, update, *package);
  if (auto installed = co_await std::move(installing); !installed) {
    co_return tl::unexpected("Failed to install update: " + installed.error().text);
  }
  co_return OrderedJson(nullptr);
}

// Asks the endpoints in order and returns the first usable history. It does not call
// ensure_updater_available, so the history can still be read when the updater is not registered.
Task<Result> get_version_history(framework::AppHandle app, std::optional<Channel> channel_arg,
                                 const UpdateHooks& hooks) {
  const Channel channel = channel_arg.value_or(Channel::stable);
  const std::string running = app_version_text(app);
  auto empty_history = [&running] {
    OrderedJson history = OrderedJson::object();
    history["current_version"] = running;
    history["versions"] = OrderedJson::array();
    return history;
  };
  // An air-gapped build gets an empty list instead of an error, before an address is resolved or a
  // request is sent.
  if (hooks.airgap_active && hooks.airgap_active()) co_return empty_history();
  auto urls = resolve_channel_endpoints(app, channel, "versions.json");
  if (!urls) co_return tl::unexpected(std::move(urls.error()));
  auto client = base::HttpClient::build(base::HttpClientConfig{});
  if (!client) co_return tl::unexpected("Failed to build HTTP client: " + client.error());
  std::string last_error;
  for (const std::string& url : *urls) {
    base::HttpRequest request("GET", url);
    // The limit applies to each request, so with three silent endpoints the wait can reach three
    // times this value.
    request.total_timeout = hooks.history_timeout;
    auto sending = client->send(std::move(request));
    auto response = co_await std::move(sending);
    if (!response) {
      last_error = response.error().text();
      continue;
    }
    // On nightly a 404 means there is no history yet and ends the search, even if more endpoints
    // follow. On stable it counts as a failure and the next endpoint is tried.
    if (channel == Channel::nightly && response->status == 404) co_return empty_history();
    // Statuses outside 400 to 599 go on to the body checks below, which decide whether the answer
    // is usable.
    if (response->status >= 400 && response->status <= 599) {
      last_error = fmt::format("HTTP status {} for url ({})", response->status, url);
      continue;
    }
    auto doc = base::parse_json(response->body);
    if (!doc) {
      last_error = "error decoding response body: " + doc.error();
      continue;
    }
    // The body must be an object with a "versions" array; the entries of that array are not
    // examined.
    auto versions = doc->is_object() ? doc->find("versions") : doc->end();
    if (!doc->is_object() || versions == doc->end() || !versions->is_array()) {
      last_error = "Invalid version history response";
      continue;
    }
    (*doc)["current_version"] = running;
    // By now the running version has replaced any "current_version" the server wrote, while the
    // other fields pass through unchanged.
    co_return OrderedJson::parse(base::to_compact(*doc));
  }
  // Each failure overwrites the one before, so the message tells of the last endpoint tried.
  co_return tl::unexpected("Failed to fetch version history: " + last_error);
}

// Installs the version the page names, using its manifest in the rollback folder in place of
// latest.json. From there the steps are those of a normal update: check, download, install.
Task<Result> rollback_to_version(framework::AppHandle app, std::string version,
                                 std::optional<Channel> channel, const UpdateHooks& hooks) {
  if (auto ok = ensure_updater_available(hooks); !ok) co_return tl::unexpected(ok.error());
  hooks.say("rollback_to_version: Starting rollback to version " + version);
  // The version is checked before it becomes part of an address; "4.3.60" gives
  // "rollback/4.3.60.json", while "a/b" ends the command here.
  auto path = rollback_manifest_path(version);
  if (!path) co_return tl::unexpected(std::move(path.error()));
  // Without a channel the stable folder is searched, so a nightly version has to be asked for
  // together with its channel.
  auto urls = resolve_channel_endpoints(app, channel.value_or(Channel::stable), *path);
  if (!urls) co_return tl::unexpected(std::move(urls.error()));
  auto builder = UpdaterBuilder::from_app(app);
  if (!builder) co_return tl::unexpected("Failed to set endpoints: " + builder.error().text);
  if (auto set = builder->endpoints(std::move(*urls)); !set) {
    co_return tl::unexpected("Failed to set endpoints: " + set.error().text);
  }
  // The one path that may install an older version: the page asked for this one by name.
  builder->version_comparator([](const SemanticVersion&, const UpdateManifest&) { return true; });
  auto updater = builder->build();
  if (!updater) co_return tl::unexpected("Failed to build updater: " + updater.error().text);
  auto checking = updater->check();
  auto checked = co_await std::move(checking);
  if (!checked) {
    hooks.say("rollback_to_version: Error checking version - " + checked.error().debug());
    co_return tl::unexpected(
        fmt::format("Failed to fetch version {}: {}", version, checked.error().text));
  }
  // Accepting any version does not guarantee a find: the check can still succeed with nothing to
  // offer.
  if (!*checked) {
    hooks.say(fmt::format("rollback_to_version: Version {} not found", version));
    co_return tl::unexpected(fmt::format("Version {} is not available for rollback", version));
  }
  const PendingUpdate& update = **checked;
  hooks.say(fmt::format("rollback_to_version: Found version {} for rollback", update.version));
  // Tracing is off: the window gets the same "update-progress" events as in install_update, but no
  // line is printed per chunk.
  ProgressEvents events{app, &hooks, false};
  auto on_finish = [app, &hooks] {
    (void)app.emit("update-download-finished", Json(nullptr));
    hooks.say("rollback_to_version: Download finished");
  };
  auto downloading = download_update(update, events.on_chunk(), on_finish);
  auto package = co_await std::move(downloading);
  if (!package) {
    co_return tl::unexpected(
        fmt::format("Failed to download version {}: {}", version, package.error().text));
  }
  // Reached after a complete download, so a failed download leaves the installed program and the
  // restart setting as they were.
  auto installing = install_verified(app, hooks, update, *package);
  if (auto installed = co_await std::move(installing); !installed) {
    co_return tl::unexpected(
        fmt::format("Failed to install version {}: {}", version, installed.error().text));
  }
  hooks.say("rollback_to_version: Successfully rolled back to " + version);
  co_return OrderedJson(nullptr);
}

}  // namespace orvik::updates
