/*
 * Looks after the other applications of this suite: tells which are running, checks each for an
 * update and installs one. A sibling is located by the handler command of its scheme, and its
 * version comes from the matching uninstall entry. A check asks this application's own updater
 * endpoints, rewritten to the sibling's release id, and puts an offer in the window's resource
 * table; the install takes that offer's rid, so a check has to come first. Lookups, process lists
 * and the package installation run on the blocking pool, and one flag keeps installs in this
 * process to one at a time.
 */
#include "updates/suite_update.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <utility>

#include "base/async/channel.hpp"
#include "base/async/runtime.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "framework/app.hpp"
#include "framework/channel.hpp"
#include "framework/context.hpp"
#include "framework/window.hpp"
#include "platform/installer.hpp"

namespace orvik::updates {

namespace {

using base::Json;
using base::OrderedJson;

constexpr std::string_view kLogTarget = "app_core::suite_update";
constexpr std::string_view kNotSameSuite = "not-same-suite";
constexpr std::string_view kUnknownVersion = "unknown-version";
constexpr std::string_view kNetwork = "network";
constexpr std::string_view kUnavailable = "update-channel-unavailable";
constexpr std::string_view kInstallFailed = "install-failed";
// The doubled braces are literal text of the configured endpoint. This string is searched for and
// not used as an fmt format, where {{ would mean a single brace.
constexpr std::string_view kUpdatePath = "/update/{{target}}/{{arch}}/";

// One sibling install at a time in this process.
std::atomic<bool> suite_install_busy{false};

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The id becomes one path segment of the endpoint, so slashes, dots, percent signs and capitals
// are refused, along with an empty id or one over 64 characters.
bool is_valid_release_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// The usual debug form of a string: quoted, with backslash escapes.
std::string quoted(std::string_view text) { return fmt::format("{:?}", text); }

// Nothing when the scheme is malformed, has no handler, or its command names no program. The
// scheme is checked before it reaches the registry.
std::optional<std::string> handler_executable(const platform::AppRegistry& registry,
                                              std::string_view scheme) {
  if (!is_valid_scheme(scheme)) return std::nullopt;
  auto command = registry.protocol_handler_command(scheme);
  if (!command) return std::nullopt;
  return launch_command_executable(*command);
}

// The resource of a sibling's offer.
class SuiteUpdate : public framework::Resource {
 public:
  SuiteUpdate(PendingUpdate update, SuiteTarget target)
      : update(std::move(update)), target(std::move(target)) {}
  std::string_view type_name() const override { return "app_core::suite_update::SuiteUpdate"; }
  // Const, because an install reads both through a shared pointer while the resource may still be
  // in the window's table. The target kept here is the one that was checked, so an install does
  // not take it from the caller again.
  const PendingUpdate update;
  const SuiteTarget target;
};

// The registry, file and process reads run on the blocking pool, never on the runtime's threads.
Task<SuiteLookup> lookup_installed(std::shared_ptr<platform::AppRegistry> registry,
                                   SuiteTarget target) {
  auto work = [registry = std::move(registry), target = std::move(target)] {
    return installed_suite_version(*registry, target);
  };
  co_return co_await base::async::run_blocking(std::move(work));
}

// One entry of the check's reply. With `installed` set and the other two empty there is nothing to
// offer; with all three empty the application is not installed.
struct SuiteAppStatus {
  std::string id;
  std::optional<SuiteInstallation> installed;
  std::optional<OrderedJson> update;
  std::optional<std::string> error;

  OrderedJson to_json() const {
    OrderedJson entry = OrderedJson::object();
    entry["id"] = id;
    if (installed) {
      entry["installed"] = {{"version", installed->version}, {"running", installed->running}};
    } else {
      entry["installed"] = nullptr;
    }
    entry["update"] = update ? *update : OrderedJson(nullptr);
    entry["error"] = error ? OrderedJson(*error) : OrderedJson(nullptr);
    return entry;
  }
};

// Failures found here become a code in the entry rather than an error, so one application's
// trouble does not end the whole check. `hooks` is a reference held across waits and must outlive
// the coroutine.
Task<SuiteAppStatus> check_suite_app_update(framework::Window window, SuiteTarget target,
                                            Channel channel,
                                            std::optional<std::uint64_t> timeout_ms,
                                            const UpdateHooks& hooks) {
  SuiteAppStatus status;
  status.id = target.id;
  framework::AppHandle app = window.app();
  if (!same_suite_identifier(app.config().identifier, target.identifier) ||
      !is_valid_release_id(target.release_id)) {
    status.error = std::string(kNotSameSuite);
    co_return status;
  }
  SuiteLookup lookup = co_await lookup_installed(hooks.registry, target);
  if (std::holds_alternative<NotInstalled>(lookup)) co_return status;
  if (auto* code = std::get_if<std::string>(&lookup)) {
    status.error = *code;
    co_return status;
  }
  status.installed = std::get<SuiteInstallation>(lookup);
  auto installed = parse_release_version(status.installed->version);
  if (!installed) {
    status.error = std::string(kUnknownVersion);
    co_return status;
  }
  auto urls = suite_updater_endpoints_from(updater_settings_of(app), app_version_text(app), channel,
                                           target.release_id, clock_seconds());
  if (!urls) {
    base::log::warn(kLogTarget,
                    fmt::format("suite update feed for {}: {}", target.id, urls.error()));
    status.error = std::string(kNetwork);
    co_return status;
  }
  // Replacing the endpoints or building failing is a "network" entry, with nothing logged.
  auto builder = UpdaterBuilder::from_app(app);
  if (!builder || !builder->endpoints(std::move(*urls))) {
    status.error = std::string(kNetwork);
    co_return status;
  }
  // The comparator's first argument is ignored; the offer is measured against the sibling's
  // installed version, captured here by value.
  builder->version_comparator(
      [channel, installed = *installed](const SemanticVersion&, const UpdateManifest& release) {
        return suite_version_rule(channel, installed, release.version);
      });
  if (timeout_ms) builder->timeout(std::chrono::milliseconds(*timeout_ms));
  auto updater = builder->build();
  if (!updater) {
    status.error = std::string(kNetwork);
    co_return status;
  }
  auto checking = updater->check();
  auto checked = co_await std::move(checking);
  if (!checked) {
    if (checked.error().channel_unavailable()) {
      status.error = std::string(kUnavailable);
    } else {
      base::log::warn(kLogTarget, fmt::format("suite update check for {}: {}", target.id,
                                              checked.error().text));
      status.error = std::string(kNetwork);
    }
    co_return status;
  }
  if (!*checked) co_return status;
  PendingUpdate& update = **checked;
  OrderedJson offer = OrderedJson::object();
  // The members keep their insertion order, so this 0 holds the first place for the rid, which is
  // known only after the texts below have been copied and the update moved into the table.
  offer["rid"] = 0;
  offer["version"] = update.version;
  offer["body"] = update.notes ? OrderedJson(*update.notes) : OrderedJson(nullptr);
  offer["date"] = update.raw_pub_date ? OrderedJson(*update.raw_pub_date) : OrderedJson(nullptr);
  auto table = window.resources();
  if (!table) {
    status.error = std::string(kNetwork);
    co_return status;
  }
  // Adding moves both `update` and `target` away, so neither may be read below this line.
  offer["rid"] = table->add(std::make_shared<SuiteUpdate>(std::move(update), std::move(target)));
  status.update = std::move(offer);
  co_return status;
}

// A failed signature check has its own code and is not logged here; every other kind is logged and
// becomes "network".
std::string suite_download_error_code(const UpdaterError& error) {
  if (error.kind == UpdaterError::Kind::Signature) return "signature";
  base::log::warn(kLogTarget, "suite update download: " + error.text);
  return std::string(kNetwork);
}

// The blocking job of an install: the verified package, put beside the sibling's installed
// versions by this platform's installer (there is no Windows Installer here), with the codes of
// the suite install.
tl::expected<void, std::string> install_suite_package_blocking(
    const DownloadedPackage& package, const std::filesystem::path& apps_root,
    const platform::InstallTarget& target, const std::string& version) {
  auto installed = platform::install_package(apps_root, package.file.get(), target, version, {});
  if (installed) return {};
  switch (installed.error().kind) {
    case platform::InstallError::Kind::Busy:
      return tl::unexpected(std::string("busy"));
    case platform::InstallError::Kind::IdentityMismatch:
      base::log::warn(kLogTarget, "suite update install: " + installed.error().text);
      return tl::unexpected(std::string("identity-mismatch"));
    // Leaves the switch for the shared log line and "install-failed" below, where a kind without a
    // case would end up too.
    case platform::InstallError::Kind::Failed:
      break;
  }
  base::log::warn(kLogTarget, "suite update install: " + installed.error().text);
  return tl::unexpected(std::string(kInstallFailed));
}

// Paths as the kernel reports a process's executable: links resolved, so that a program started
// through an install's `current` link is seen where it runs.
std::string resolved_for_compare(const std::string& path) {
  // weakly_canonical also accepts a path whose last parts do not exist; on an error the path is
  // used as given. With `current` linked to 1.4.0, /opt/mail/current/Mail becomes
  // /opt/mail/1.4.0/mail.
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ec);
  // The callers give the running paths the same sanitising and lower-casing; a change to one side
  // alone would make equal paths differ.
  return base::full_lower_case(base::sanitize_utf8(ec ? path : resolved.string()));
}

// Frees the install flag on each way out of suite_update_install, exceptions included. Create it
// only after the flag was won, or a refused call would free the flag of the install still running.
struct BusyRelease {
  ~BusyRelease() { suite_install_busy.store(false, std::memory_order_release); }
};

}  // namespace

tl::expected<SuiteTarget, std::string> SuiteTarget::from_json(const base::json::Node& node) {
  SuiteTarget target;
  auto ok = base::json::read_record(node, "SuiteTarget", base::json::required("id", target.id),
                                    base::json::required("releaseId", target.release_id),
                                    base::json::required("identifier", target.identifier),
                                    base::json::required("productName", target.product_name),
                                    base::json::required("scheme", target.scheme));
  if (!ok) return tl::unexpected(std::move(ok.error()));
  return target;
}

// Stricter than the URI rule, which allows capitals: "web+mail" passes, "Mail" and "1mail" do not.
bool is_valid_scheme(std::string_view scheme) {
  if (scheme.empty() || scheme.size() > 64 || !(scheme[0] >= 'a' && scheme[0] <= 'z')) {
    return false;
  }
  for (char c : scheme) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// The first three dot-separated parts: "org.example.suite.mail" gives "org.example.suite". Fewer
// than three parts, or an empty part anywhere, gives nothing, so "org.example.suite." fails as
// well.
std::optional<std::string> suite_prefix(std::string_view identifier) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (true) {
    std::size_t dot = identifier.find('.', at);
    parts.push_back(identifier.substr(at, dot == std::string_view::npos ? dot : dot - at));
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  if (parts.size() < 3) return std::nullopt;
  for (std::string_view part : parts) {
    if (part.empty()) return std::nullopt;
  }
  return fmt::format("{}.{}.{}", parts[0], parts[1], parts[2]);
}

// An application is not its own sibling, and an identifier without a valid prefix has none. The
// comparison minds case. A bare "org.example.suite" and "org.example.suite.mail" do count as
// siblings.
bool same_suite_identifier(std::string_view own, std::string_view other) {
  if (own == other) return false;
  auto mine = suite_prefix(own);
  if (!mine) return false;
  auto theirs = suite_prefix(other);
  return theirs && *mine == *theirs;
}

// Both answers are refusals: even a real sibling gets "unsupported-os".
std::string suite_quit_refusal_reason(std::string_view own, std::string_view identifier) {
  return same_suite_identifier(own, identifier) ? "unsupported-os" : std::string(kNotSameSuite);
}

// Takes the program from a handler command: a quoted one up to the next quote, else up to the
// first white space. From "/opt/My Mail/mail" %u it gives /opt/My Mail/mail; without the quotes it
// would stop at /opt/My. Backslash escapes are not interpreted.
std::optional<std::string> launch_command_executable(std::string_view command) {
  std::string_view text = base::trim_view(command, base::WhiteSpace::UnicodeOnly);
  if (text.starts_with('"')) {
    std::size_t close = text.find('"', 1);
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    return std::string(text.substr(1, close - 1));
  }
  if (text.empty()) return std::nullopt;
  std::size_t end = 0;
  while (end < text.size() && base::white_space_at(text, end, base::WhiteSpace::UnicodeOnly) == 0) {
    ++end;
  }
  return std::string(text.substr(0, end));
}

// The second part: "org.example.mail" gives "example", and a text without dots is returned whole.
// installed_suite_version compares it with an entry's publisher.
std::string identifier_vendor_part(std::string_view identifier) {
  std::size_t dot = identifier.find('.');
  if (dot == std::string_view::npos) return std::string(identifier);
  std::string_view rest = identifier.substr(dot + 1);
  return std::string(rest.substr(0, rest.find('.')));
}

// Three outcomes: NotInstalled without a handler or its file, the code "unknown-version" when no
// uninstall entry fits, else the version, path and running state.
SuiteLookup installed_suite_version(const platform::AppRegistry& registry,
                                    const SuiteTarget& target) {
  auto executable = handler_executable(registry, target.scheme);
  if (!executable) return NotInstalled{};
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*executable, ec)) return NotInstalled{};
  const std::vector<platform::UninstallEntry> entries = registry.uninstall_entries();
  const std::string vendor = identifier_vendor_part(target.identifier);
  const platform::UninstallEntry* chosen = nullptr;
  // An entry with the right publisher wins wherever it stands in the list; entries without a
  // version are passed over.
  for (const auto& entry : entries) {
    if (ascii_equal_ignoring_case(entry.display_name, target.product_name) &&
        entry.display_version && entry.publisher &&
        ascii_equal_ignoring_case(*entry.publisher, vendor)) {
      chosen = &entry;
      break;
    }
  }
  if (chosen == nullptr) {
    // Second choice: the same name with no publisher recorded. An entry naming a different
    // publisher is not taken in either pass.
    for (const auto& entry : entries) {
      if (ascii_equal_ignoring_case(entry.display_name, target.product_name) &&
          entry.display_version && !entry.publisher) {
        chosen = &entry;
        break;
      }
    }
  }
  if (chosen == nullptr) return std::string(kUnknownVersion);
  const std::string wanted = resolved_for_compare(*executable);
  bool running = false;
  for (const std::string& path : registry.running_executables()) {
    if (base::full_lower_case(base::sanitize_utf8(path)) == wanted) {
      running = true;
      break;
    }
  }
  return SuiteInstallation{*chosen->display_version, *executable, running};
}

// A target without a handler is left out of the result rather than listed as not running; the
// others keep their order. Unlike installed_suite_version, this does not ask whether the file
// exists.
std::vector<std::pair<std::string, bool>> running_suite_apps(
    const platform::AppRegistry& registry, const std::vector<SuiteTarget>& targets) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const SuiteTarget& target : targets) {
    if (auto executable = handler_executable(registry, target.scheme)) {
      entries.emplace_back(target.id, resolved_for_compare(*executable));
    }
  }
  std::vector<std::pair<std::string, bool>> result;
  if (entries.empty()) return result;
  std::set<std::string> running;
  for (const std::string& path : registry.running_executables()) {
    running.insert(base::full_lower_case(base::sanitize_utf8(path)));
  }
  for (auto& [id, path] : entries) result.emplace_back(std::move(id), running.contains(path));
  return result;
}

// Points an endpoint at another release. For the id "red", a head ending in host/brands/blue
// becomes host/brands/red, and a head without brands gains /brands/red; the id "default" drops the
// brands part. The path from /update/ on is kept as it is.
tl::expected<std::string, std::string> rewrite_suite_endpoint(std::string_view endpoint,
                                                              std::string_view release_id) {
  if (!is_valid_release_id(release_id))
    return tl::unexpected("invalid release id " + quoted(release_id));
  std::size_t update_at = endpoint.find(kUpdatePath);
  if (update_at == std::string_view::npos) {
    return tl::unexpected(
        std::string("the updater endpoint has no /update/{{target}}/{{arch}}/ path"));
  }
  std::string_view head = endpoint.substr(0, update_at);
  std::string_view tail = endpoint.substr(update_at);
  std::size_t scheme_end = head.find("://");
  if (scheme_end == std::string_view::npos) {
    return tl::unexpected(std::string("the updater endpoint has no scheme"));
  }
  const std::size_t host_start = scheme_end + 3;
  std::size_t brands = head.rfind("/brands/");
  if (brands != std::string_view::npos && brands >= host_start &&
      head.substr(brands + 8).find('/') == std::string_view::npos) {
    head = head.substr(0, brands);
  }
  if (head.size() <= host_start)
    return tl::unexpected(std::string("the updater endpoint has no host"));
  if (release_id == "default") return std::string(head) + std::string(tail);
  return fmt::format("{}/brands/{}{}", head, release_id, tail);
}

tl::expected<std::vector<std::string>, std::string> suite_updater_endpoints_from(
    const Json* updater, std::string_view version, Channel channel, std::string_view release_id,
    std::uint64_t now_seconds) {
  constexpr std::string_view kNoEndpoints = "Updater endpoints are not configured";
  if (updater == nullptr || !updater->is_object()) return tl::unexpected(std::string(kNoEndpoints));
  auto endpoints = updater->find("endpoints");
  if (endpoints == updater->end() || !endpoints->is_array()) {
    return tl::unexpected(std::string(kNoEndpoints));
  }
  Json rewritten = Json::array();
  for (const Json& entry : *endpoints) {
    // One bad entry fails the whole list; no endpoint is dropped silently.
    if (!entry.is_string()) return tl::unexpected(std::string("Invalid updater endpoint"));
    auto text = rewrite_suite_endpoint(entry.get<std::string>(), release_id);
    if (!text) return tl::unexpected(std::move(text.error()));
    rewritten.push_back(std::move(*text));
  }
  auto urls = channel_updater_endpoints(Json{{"endpoints", rewritten}}, UPDATE_TARGET, UPDATE_ARCH,
                                        version, channel, "latest.json");
  if (!urls) return urls;
  append_fresh_query(*urls, "latest.json", now_seconds);
  return urls;
}

bool suite_version_rule(Channel channel, const SemanticVersion& installed,
                        const SemanticVersion& release) {
  return channel_offers(channel, installed, release);
}

// Targets outside the suite are dropped without an error, so the reply can be shorter than the
// request.
Task<Result> suite_apps_running(framework::AppHandle app, std::vector<SuiteTarget> apps,
                                const UpdateHooks& hooks) {
  std::vector<SuiteTarget> kept;
  for (SuiteTarget& target : apps) {
    if (same_suite_identifier(app.config().identifier, target.identifier)) {
      kept.push_back(std::move(target));
    }
  }
  auto registry = hooks.registry;
  auto work = [registry, kept = std::move(kept)] { return running_suite_apps(*registry, kept); };
  std::vector<std::pair<std::string, bool>> running;
  try {
    running = co_await base::async::run_blocking(std::move(work));
  } catch (const std::exception& e) {
    co_return tl::unexpected(std::string(e.what()));
  }
  OrderedJson list = OrderedJson::array();
  for (auto& [id, flag] : running) list.push_back({{"id", id}, {"running", flag}});
  co_return list;
}

Task<Result> suite_updates_check(framework::Window window, Channel channel,
                                 std::vector<SuiteTarget> apps,
                                 std::optional<std::uint64_t> timeout_ms,
                                 const UpdateHooks& hooks) {
  if (auto ok = ensure_updater_available(hooks); !ok) co_return tl::unexpected(ok.error());
  // Every check on one strand: they interleave at their waits, never run side by side.
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  // One receiver per target in request order, so the reply keeps that order whichever check
  // finishes first.
  std::vector<base::async::OneshotReceiver<SuiteAppStatus>> results;
  for (SuiteTarget& target : apps) {
    auto [sender, receiver] = base::async::oneshot<SuiteAppStatus>();
    results.push_back(std::move(receiver));
    // A coroutine lambda's captures live in the lambda object, which is gone at the end of this
    // loop turn. Passing everything as parameters puts it in the coroutine's own frame. `hooks`
    // stays a reference and must outlive the checks.
    auto check = [](framework::Window window, SuiteTarget target, Channel channel,
                    std::optional<std::uint64_t> timeout_ms, const UpdateHooks& hooks,
                    base::async::OneshotSender<SuiteAppStatus> sender) -> Task<void> {
      // Copied before `target` is moved away, so an entry made after an exception still carries
      // its id.
      std::string id = target.id;
      SuiteAppStatus status;
      try {
        auto checking = check_suite_app_update(std::move(window), std::move(target), channel,
                                               timeout_ms, hooks);
        status = co_await std::move(checking);
      } catch (const std::exception&) {
        status.id = std::move(id);
        status.error = std::string(kNetwork);
      }
      sender.send(std::move(status));
    };
    boost::asio::co_spawn(
        strand, check(window, std::move(target), channel, timeout_ms, hooks, std::move(sender)),
        boost::asio::detached);
  }
  OrderedJson list = OrderedJson::array();
  for (auto& receiver : results) {
    auto status = co_await receiver.recv();
    if (status) list.push_back(status->to_json());
  }
  co_return list;
}

// The suite test and the flag come first, then the installed state, the download, a second look at
// the state and the installation. `rid` is the one suite_updates_check put in the offer.
Task<Result> suite_update_install(framework::Window window, std::uint32_t rid,
                                  framework::Channel on_event, const UpdateHooks& hooks) {
  if (auto ok = ensure_updater_available(hooks); !ok) co_return tl::unexpected(ok.error());
  auto found = find_resource<SuiteUpdate>(window, rid);
  if (!found) co_return tl::unexpected(std::move(found.error()));
  std::shared_ptr<SuiteUpdate> resource = std::move(*found);
  framework::AppHandle app = window.app();
  const SuiteTarget& target = resource->target;
  if (!same_suite_identifier(app.config().identifier, target.identifier)) {
    co_return tl::unexpected(std::string(kNotSameSuite));
  }
  bool expected = false;
  // Test and set in one step, so of two calls arriving together one gets "busy".
  if (!suite_install_busy.compare_exchange_strong(expected, true)) {
    co_return tl::unexpected(std::string("busy"));
  }
  BusyRelease release;
  SuiteLookup before = co_await lookup_installed(hooks.registry, target);
  if (auto* code = std::get_if<std::string>(&before)) co_return tl::unexpected(*code);
  if (std::holds_alternative<NotInstalled>(before)) {
    co_return tl::unexpected(std::string("not-installed"));
  }
  if (std::get<SuiteInstallation>(before).running) co_return tl::unexpected(std::string("running"));

  auto downloading = download_update(resource->update, download_event_sender(on_event),
                                     download_finished_sender(on_event));
  auto package = co_await std::move(downloading);
  if (!package) co_return tl::unexpected(suite_download_error_code(package.error()));

  // The sibling may have been started during the download, so its state is read again just before
  // installing.
  SuiteLookup again = co_await lookup_installed(hooks.registry, target);
  if (auto* found = std::get_if<SuiteInstallation>(&again); found && found->running) {
    co_return tl::unexpected(std::string("running"));
  }
  // The last field is the bare file name of the handler's program, so /opt/mail/bin/mail gives
  // "mail"; it comes from the lookup made before the download.
  const platform::InstallTarget as{
      target.identifier, target.product_name, identifier_vendor_part(target.identifier),
      target.scheme,
      std::filesystem::path(std::get<SuiteInstallation>(before).executable).filename().string()};
  // The package moves into the job, so it lives until the installer is done with its file.
  auto job = [package = std::move(*package), apps_root = hooks.apps_folder(), as,
              version = resource->update.version] {
    return install_suite_package_blocking(package, apps_root, as, version);
  };
  // A default tl::expected<void> would mean success, so it starts as a failure.
  tl::expected<void, std::string> installed = tl::unexpected(std::string(kInstallFailed));
  try {
    installed = co_await base::async::run_blocking(std::move(job));
  } catch (const std::exception&) {
    installed = tl::unexpected(std::string(kInstallFailed));
  }
  if (!installed) co_return tl::unexpected(std::move(installed.error()));
  // The reply is the version the registry now reports; if this lookup finds none, the offered
  // version is given instead. The install counts as done either way.
  SuiteLookup after = co_await lookup_installed(hooks.registry, target);
  if (auto* found = std::get_if<SuiteInstallation>(&after)) co_return OrderedJson(found->version);
  co_return OrderedJson(resource->update.version);
}

}  // namespace orvik::updates
