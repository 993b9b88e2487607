#pragma once
// The application updater: a check over an ordered list of manifest addresses, the manifest
// format the update server publishes, the download of a package with its progress (and its
// minisign signature check), and the install step. Signatures are checked after the download
// and again at install, never at check time; nothing unsigned reaches the installer.
#include <tl/expected.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include "base/json_fwd.hpp"
#include "framework/context.hpp"
#include "framework/fwd.hpp"

namespace orvik::updates {

using framework::SemanticVersion;

// Semantic-version order: numbers, then pre-release (none ranks above one) by SemVer 2.0
// precedence, then the build metadata as the last tie-break. <0, 0 or >0.
int compare_versions(const SemanticVersion& a, const SemanticVersion& b);

// Leading lower-case "v"s removed, then a Semantic Versioning 2.0 version.
tl::expected<SemanticVersion, std::string> parse_release_version(std::string_view text);

struct UpdaterError {
  enum class Kind {
    NoEndpoints,
    InsecureTransport,
    ExtractPath,
    Url,
    Http,
    Manifest,
    ReleaseNotFound,
    PlatformNotFound,
    FallbacksNotFound,
    Status,     // a download answered outside 200-299
    Signature,  // the package's signature did not verify
    Install,
  };
  Kind kind = Kind::Http;
  std::string text;  // the display text

  // "Kind(\"text\")".
  std::string debug() const;
  // The server has nothing for this platform and channel.
  bool channel_unavailable() const;
};

// A publication date as the manifest gave it: the instant and its offset from UTC.
struct PublishedAt {
  std::chrono::system_clock::time_point utc;
  std::chrono::seconds offset{0};
};

// "2025-03-04 9:05:00.0 +00:00:00": the local date and time at the offset, the fraction with
// its trailing zeros removed (one digit at least), then the offset with seconds.
std::string render_published_at(const PublishedAt& date);

struct PlatformEntry {
  std::string url;
  std::string signature;
};

struct UpdateManifest {
  SemanticVersion version;
  std::optional<std::string> notes;
  std::optional<PublishedAt> pub_date;
  std::optional<std::map<std::string, PlatformEntry>> platforms;  // the static form
  std::optional<std::string> url;                                 // the dynamic form
  std::optional<std::string> signature;
};

// The manifest document an update endpoint answered, read into its release; the reason when it
// is not one.
tl::expected<UpdateManifest, std::string> read_update_manifest(const base::Json& doc);

// What the updater settings of the configuration hold, and what download and install need.
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::string install_mode;  // "windows" / "installMode"
  // "allowInsecureTransport": endpoints other than https (absent in a release build).
  bool insecure_transport = false;
  // "linux" / "installer": a program that installs a package file; without one the package is
  // the new program and replaces the running one in its folder.
  std::optional<std::string> installer;
  std::filesystem::path executable;  // the running program

  // Missing members take their off values; members of the wrong type are refused.
  static tl::expected<UpdaterSettings, std::string> from_json(const base::Json& value);
};

struct PendingUpdate {
  std::string version;
  std::string current_version;
  std::string target;
  std::string download_url;
  std::string signature;
  std::optional<std::string> notes;
  std::optional<PublishedAt> date;
  std::string manifest_json;                // the manifest document as received, as JSON text
  std::optional<std::string> raw_pub_date;  // its "pub_date" member when that is a string
  std::vector<std::pair<std::string, std::string>> headers;
  UpdaterSettings settings;
};

// (current version, the release read from the manifest): whether it is an update.
using VersionRule = std::function<bool(const SemanticVersion&, const UpdateManifest&)>;

class Updater;

// An updater in the making: created from the application's settings, then changed, then built.
class UpdaterBuilder {
 public:
  UpdaterBuilder(UpdaterSettings settings, SemanticVersion current_version);
  // The application's settings (plugin "updater") and version; fails with the settings' error.
  static tl::expected<UpdaterBuilder, UpdaterError> from_app(const framework::AppHandle& app);

  tl::expected<void, UpdaterError> endpoints(std::vector<std::string> urls);
  void version_comparator(VersionRule rule) { rule_ = std::move(rule); }
  void timeout(std::chrono::nanoseconds timeout) { timeout_ = timeout; }
  tl::expected<Updater, UpdaterError> build() const;

 private:
  UpdaterSettings settings_;
  SemanticVersion current_;
  VersionRule rule_;
  std::optional<std::chrono::nanoseconds> timeout_;
};

class Updater {
 public:
  // No update (nullopt), an update, or the error of the check.
  boost::asio::awaitable<tl::expected<std::optional<PendingUpdate>, UpdaterError>> check() const;

 private:
  friend class UpdaterBuilder;
  UpdaterSettings settings_;
  SemanticVersion current_;
  VersionRule rule_;
  std::optional<std::chrono::nanoseconds> timeout_;
};

// (length of the chunk just received, the length the response declared).
using ChunkCallback = std::function<void(std::size_t, std::optional<std::uint64_t>)>;

// One GET of the package; every chunk reported in arrival order, `on_finish` once the body is
// complete, then the signature checked. The package bytes only when it verified.
boost::asio::awaitable<tl::expected<std::string, UpdaterError>> download_update(
    const PendingUpdate& update, ChunkCallback on_chunk, std::function<void()> on_finish);

// Checks the signature again, runs `before_handover` (unless empty), then hands the package to
// the installer of this platform.
tl::expected<void, UpdaterError> install_update_package(
    const PendingUpdate& update, const std::string& package,
    const std::function<void()>& before_handover);

}  // namespace orvik::updates
