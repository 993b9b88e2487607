#pragma once
// The application updater: a check over an ordered list of manifest addresses, the manifest
// format the update server publishes, the download of a package with its progress (and its
// minisign signature check), and the install step. Signatures are checked after the download
// and again at install, never at check time; nothing unsigned reaches the installer.
//
// On this platform the manifest's entry is "linux-x86_64" (or "linux-x86_64-tar"), its package a
// tar archive of the program's folder, installed beside the running version by the per-user
// installer (platform/installer.hpp). A download goes to a private file as it arrives, never
// into memory, with a stall limit and a size limit.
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
#include "base/fs.hpp"
#include "base/json_fwd.hpp"
#include "framework/context.hpp"
#include "framework/fwd.hpp"
#include "platform/installer.hpp"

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
  // "download" / "stallTimeoutMs": a download that receives nothing for this long ends.
  std::chrono::milliseconds download_stall{60000};
  // "download" / "maxBytes": a package larger than this is refused (a real one is some tens of
  // megabytes).
  std::uint64_t download_max_bytes = std::uint64_t{1} << 30;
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
  // The manifest came from an https endpoint: the package must come over https too.
  bool https_only = false;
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
  void version_comparator(VersionRule rule) { parts_.rule = std::move(rule); }
  void timeout(std::chrono::nanoseconds timeout) { parts_.timeout = timeout; }
  // A request header of the check, carried on to the download.
  void header(std::string name, std::string value) {
    parts_.headers.emplace_back(std::move(name), std::move(value));
  }
  // Only this key of the manifest's platforms is looked up.
  void target(std::string key) { parts_.target = std::move(key); }
  tl::expected<Updater, UpdaterError> build() const;

  struct Parts {
    UpdaterSettings settings;
    SemanticVersion current;
    VersionRule rule;
    std::optional<std::chrono::nanoseconds> timeout;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> target;
  };

 private:
  Parts parts_;
};

class Updater {
 public:
  // No update (nullopt), an update, or the error of the check.
  boost::asio::awaitable<tl::expected<std::optional<PendingUpdate>, UpdaterError>> check() const;

 private:
  friend class UpdaterBuilder;
  UpdaterBuilder::Parts parts_;
};

// (length of the chunk just received, the length the response declared).
using ChunkCallback = std::function<void(std::size_t, std::optional<std::uint64_t>)>;

// A downloaded package: a private file without a name (0600, made in a 0700 folder that is gone
// again), so that it is gone with the last descriptor, whatever ends the process.
struct DownloadedPackage {
  base::UniqueFd file;
  std::uint64_t size = 0;

  // The same file through a descriptor of its own (invalid when none is left), for work that
  // may outlive the caller's wait.
  DownloadedPackage share() const;
};

// One GET of the package into a private file as it arrives; every chunk reported in arrival
// order, `on_finish` once the body is complete, then the signature checked on the file. The
// package only when it verified. A stall (nothing for the settings' stall limit), a body over
// the size limit, or `total_timeout` passing end it; nothing is left of a failed download.
boost::asio::awaitable<tl::expected<DownloadedPackage, UpdaterError>> download_update(
    const PendingUpdate& update, ChunkCallback on_chunk, std::function<void()> on_finish,
    std::optional<std::chrono::milliseconds> total_timeout = std::nullopt);

// Where and as what a verified package is installed.
struct InstallPlan {
  std::filesystem::path apps_root;
  platform::InstallTarget target;
  std::filesystem::path running_program;  // kept whatever happens
};

// Checks the signature again, on the file, then installs it as the update's version beside the
// installed ones and switches to it. Blocking.
tl::expected<platform::Installed, UpdaterError> install_update_package(
    const PendingUpdate& update, const DownloadedPackage& package, const InstallPlan& plan);

}  // namespace orvik::updates
