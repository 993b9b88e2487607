#include "shell/webview_policy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/web_url.hpp"
#include "framework/app.hpp"
#include "framework/paths.hpp"
#include "framework/services.hpp"

namespace orvik::shell {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view LOG_TARGET = "app_core";
constexpr std::string_view FALLBACK_NAME = "download";

// The destinations of the downloads in flight, by the download's identity, so that each end is
// paired with its own start even when one address is downloaded twice at once.
struct PendingDownloads {
  std::mutex mu;
  std::map<std::uint64_t, fs::path> destinations;

  static PendingDownloads& get() {
    static PendingDownloads pending;
    return pending;
  }
};

bool taken(const fs::path& path, const std::map<std::uint64_t, fs::path>& pending) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(path, ec))) return true;
  for (const auto& [id, destination] : pending) {
    if (destination == path) return true;
  }
  return false;
}

// The first of "name.ext", "name (1).ext", "name (2).ext", ... that is neither a file nor the
// destination of another download in flight.
fs::path free_destination(const fs::path& wanted,
                          const std::map<std::uint64_t, fs::path>& pending) {
  if (!taken(wanted, pending)) return wanted;
  const fs::path folder = wanted.parent_path();
  const std::string stem = wanted.stem().string();
  const std::string extension = wanted.extension().string();
  for (unsigned n = 1;; ++n) {
    fs::path candidate = folder / fmt::format("{} ({}){}", stem, n, extension);
    if (!taken(candidate, pending)) return candidate;
  }
}

// `name` cut to at most `limit` bytes at a character boundary, keeping its extension (a dot and
// at most 32 bytes after it) whole, so that a long suggested name still makes a file.
std::string shortened_to(std::string name, std::size_t limit) {
  if (name.size() <= limit) return name;
  std::string extension;
  if (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0 && name.size() - dot <= 33) {
    extension = name.substr(dot);
    name.resize(dot);
  }
  std::size_t keep = limit > extension.size() ? limit - extension.size() : 0;
  // Back to the first byte of a character.
  while (keep > 0 && keep < name.size() &&
         (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) {
    --keep;
  }
  name.resize(std::min(keep, name.size()));
  return name + extension;
}

std::string file_name_of(const fs::path& proposed) {
  std::string name = proposed.filename().string();
  if (name.empty() || name == "." || name == "..") return std::string(FALLBACK_NAME);
  return name;
}

// The destination with its file name within the file system's limit, leaving room for the
// " (n)" that keeps it from replacing another file and for the suffix of the web engine's file
// while it downloads (".wkdownload").
fs::path within_name_limit(const fs::path& destination) {
  constexpr std::size_t SUFFIX_ROOM = 32;
  std::string name = destination.filename().string();
  if (name.size() <= NAME_MAX - SUFFIX_ROOM) return destination;
  return destination.parent_path() / shortened_to(std::move(name), NAME_MAX - SUFFIX_ROOM);
}

bool download_started(framework::Window& window, framework::DownloadEvent& event) {
  fs::path destination = event.destination;
  if (!destination.is_absolute()) {
    auto downloads = window.app().path().download_dir();
    if (!downloads) {
      base::log::warn(LOG_TARGET, fmt::format("refused a download of {}: no Downloads folder",
                                              loggable_url(event.url)));
      return false;
    }
    // A user without a Downloads folder yet gets one, as a browser does.
    std::error_code ec;
    fs::create_directories(*downloads, ec);
    if (ec) {
      base::log::warn(LOG_TARGET, fmt::format("refused a download of {}: cannot create {}: {}",
                                              loggable_url(event.url), downloads->string(),
                                              base::os_error_text(ec.value())));
      return false;
    }
    destination = *downloads / file_name_of(destination);
  }
  destination = within_name_limit(destination);
  PendingDownloads& pending = PendingDownloads::get();
  std::lock_guard lock(pending.mu);
  event.destination = free_destination(destination, pending.destinations);
  pending.destinations[event.id] = event.destination;
  return true;
}

void download_finished(framework::Window& window, const framework::DownloadEvent& event) {
  std::optional<fs::path> recorded;
  {
    PendingDownloads& pending = PendingDownloads::get();
    std::lock_guard lock(pending.mu);
    if (auto found = pending.destinations.find(event.id); found != pending.destinations.end()) {
      recorded = std::move(found->second);
      pending.destinations.erase(found);
    }
  }
  std::optional<fs::path> path = event.path ? event.path : recorded;
  if (!event.success) {
    base::log::warn(LOG_TARGET, fmt::format("download of {} failed", loggable_url(event.url)));
  }
  base::Json payload = base::Json::object();
  payload["path"] = path ? base::Json(path->string()) : base::Json();
  payload["success"] = event.success;
  (void)window.app().emit_to(window.label(), DOWNLOAD_FINISHED_EVENT, payload);
}

}  // namespace

std::string loggable_url(std::string_view url) {
  auto parsed = base::parse_web_url(url);
  if (!parsed) return "(an address that does not parse)";
  // A data address carries the document itself (an exported table, say): only its type is shown.
  if (parsed->scheme == "data") {
    const std::string_view body = parsed->rest;
    return "data:" + std::string(body.substr(0, std::min(body.find(','), body.size()))) + ",***";
  }
  const bool credentials = !parsed->username.empty() || !parsed->password.empty();
  parsed->username.clear();
  parsed->password.clear();
  std::string text = base::serialize_web_url(*parsed);
  if (credentials) {
    if (auto authority = text.find("://"); authority != std::string::npos) {
      text.insert(authority + 3, "***@");
    }
  }
  // The serialized path holds no bare "?": the first one starts the query.
  if (auto query = text.find('?'); query != std::string::npos) {
    auto fragment = text.find('#', query);
    text.replace(query + 1, (fragment == std::string::npos ? text.size() : fragment) - query - 1,
                 "***");
  }
  return text;
}

bool on_webview_download(framework::Window& window, framework::DownloadEvent& event) {
  if (event.kind == framework::DownloadEvent::Kind::Requested) {
    return download_started(window, event);
  }
  download_finished(window, event);
  return true;
}

bool open_new_window_in_browser(framework::Window& window, std::string_view url) {
  auto parsed = base::parse_web_url(url);
  const bool plain_web_address = parsed &&
                                 (parsed->scheme == "http" || parsed->scheme == "https") &&
                                 parsed->username.empty() && parsed->password.empty();
  if (!plain_web_address) {
    base::log::warn(LOG_TARGET, fmt::format("refused a new window for {}: not a plain web address",
                                            loggable_url(url)));
    return false;
  }
  // The browser gets the address as the check read it.
  if (auto opened = window.app().opener().open_url(base::serialize_web_url(*parsed), std::nullopt);
      !opened) {
    base::log::warn(LOG_TARGET, fmt::format("could not open {} in the browser: {}",
                                            loggable_url(url), opened.error()));
  }
  return false;
}

framework::WindowHandlers webview_policy_handlers() {
  framework::WindowHandlers handlers;
  handlers.on_download = on_webview_download;
  handlers.on_new_window = open_new_window_in_browser;
  return handlers;
}

}  // namespace orvik::shell
