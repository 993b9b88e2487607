#include "updates/updater.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <utility>

#include "base/http.hpp"
#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/web_url.hpp"
#include "framework/app.hpp"
#include "platform/installer.hpp"
#include "updates/minisign.hpp"
#include "updates/update_channel.hpp"

namespace orvik::updates {

namespace {

using Kind = UpdaterError::Kind;
using base::Json;

constexpr std::string_view kUpdaterLogTarget = "orvik::updater";
constexpr std::string_view kUserAgent = "orvik-updater/1.0";
// The package kind this program is packaged as.
constexpr std::string_view kPackageKind = "msi";

UpdaterError error(Kind kind, std::string text) { return UpdaterError{kind, std::move(text)}; }

bool is_numeric(std::string_view id) {
  return !id.empty() &&
         std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Dot-separated identifiers by SemVer precedence; a shorter list that is a prefix ranks lower.
int compare_identifiers(std::string_view a, std::string_view b) {
  while (true) {
    if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? -1 : 1);
    std::size_t da = a.find('.');
    std::size_t db = b.find('.');
    std::string_view ia = a.substr(0, da);
    std::string_view ib = b.substr(0, db);
    int order = 0;
    bool na = is_numeric(ia);
    bool nb = is_numeric(ib);
    if (na && nb) {
      order = ia.size() != ib.size() ? (ia.size() < ib.size() ? -1 : 1) : ia.compare(ib);
    } else if (na != nb) {
      order = na ? -1 : 1;
    } else {
      order = ia.compare(ib);
    }
    if (order != 0) return order < 0 ? -1 : 1;
    a = da == std::string_view::npos ? std::string_view() : a.substr(da + 1);
    b = db == std::string_view::npos ? std::string_view() : b.substr(db + 1);
    // "1.0.0-a" against "1.0.0-a.b": the one that ran out ranks lower.
    if (a.empty() != b.empty()) return a.empty() ? -1 : 1;
  }
}

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::NoEndpoints:
      return "EmptyEndpoints";
    case Kind::InsecureTransport:
      return "InsecureTransportProtocol";
    case Kind::ExtractPath:
      return "FailedToDetermineExtractPath";
    case Kind::Url:
      return "UrlParse";
    case Kind::Http:
      return "Network";
    case Kind::Manifest:
      return "Serialization";
    case Kind::ReleaseNotFound:
      return "ReleaseNotFound";
    case Kind::PlatformNotFound:
      return "TargetNotFound";
    case Kind::FallbacksNotFound:
      return "TargetsNotFound";
    case Kind::Status:
      return "DownloadStatus";
    case Kind::Signature:
      return "Signature";
    case Kind::Install:
      return "Install";
  }
  return "Other";
}

std::string json_kind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "number";
  }
}

std::string wrong_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", json_kind(value), expected);
}

tl::expected<std::optional<std::string>, std::string> optional_text(const Json* value,
                                                                    std::string_view field) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) {
    return tl::unexpected(fmt::format("{} for `{}`", wrong_type(*value, "a string"), field));
  }
  return value->get<std::string>();
}

tl::expected<PublishedAt, std::string> parse_published_at(const std::string& text) {
  auto utc = base::parse_rfc3339(text);
  if (!utc) return tl::unexpected(utc.error());
  PublishedAt date{*utc, std::chrono::seconds(0)};
  char last = text.back();
  if (last != 'Z' && last != 'z' && text.size() >= 6) {
    std::string_view offset = std::string_view(text).substr(text.size() - 6);
    int hours = (offset[1] - '0') * 10 + (offset[2] - '0');
    int minutes = (offset[4] - '0') * 10 + (offset[5] - '0');
    std::chrono::seconds value(hours * 3600 + minutes * 60);
    date.offset = offset[0] == '-' ? -value : value;
  }
  return date;
}

// "{{x}}" in the written URL (percent-encoded in a path) and in its plain form.
std::string fill_placeholders(std::string text, std::string_view version, std::string_view target,
                              std::string_view arch) {
  std::string encoded_version;
  for (unsigned char c : version) {
    if (c <= 0x1F || c == 0x7F || c == '+' || c >= 0x80) {
      encoded_version += fmt::format("%{:02X}", c);
    } else {
      encoded_version += static_cast<char>(c);
    }
  }
  auto replace = [&text](std::string_view from, std::string_view to) {
    text = replace_all(std::move(text), from, to);
  };
  replace("%7B%7Bcurrent_version%7D%7D", encoded_version);
  replace("%7B%7Btarget%7D%7D", target);
  replace("%7B%7Barch%7D%7D", arch);
  replace("%7B%7Bbundle_type%7D%7D", kPackageKind);
  replace("{{current_version}}", encoded_version);
  replace("{{target}}", target);
  replace("{{arch}}", arch);
  replace("{{bundle_type}}", kPackageKind);
  return text;
}

std::optional<std::uint64_t> declared_length(const base::HttpStream& stream) {
  const std::string* value = stream.header("Content-Length");
  if (value == nullptr || value->empty()) return std::nullopt;
  std::uint64_t length = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), length);
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return length;
}

tl::expected<void, UpdaterError> verify(const PendingUpdate& update, const std::string& package) {
  auto verified = verify_minisign(package, update.settings.pubkey, update.signature);
  if (!verified) return tl::unexpected(error(Kind::Signature, verified.error()));
  return {};
}

}  // namespace

int compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  if (a.pre_release.empty() != b.pre_release.empty()) return a.pre_release.empty() ? 1 : -1;
  if (int order = compare_identifiers(a.pre_release, b.pre_release); order != 0) return order;
  return compare_identifiers(a.build, b.build);
}

tl::expected<SemanticVersion, std::string> parse_release_version(std::string_view text) {
  while (text.starts_with('v')) text.remove_prefix(1);
  return SemanticVersion::parse(text);
}

std::string UpdaterError::debug() const { return fmt::format("{}({:?})", kind_name(kind), text); }

bool UpdaterError::channel_unavailable() const {
  return kind == Kind::ReleaseNotFound || kind == Kind::PlatformNotFound ||
         kind == Kind::FallbacksNotFound;
}

std::string render_published_at(const PublishedAt& date) {
  using namespace std::chrono;
  auto local = date.utc + date.offset;
  auto day = floor<days>(local);
  year_month_day ymd{day};
  auto in_day = local - day;
  auto h = duration_cast<hours>(in_day);
  auto m = duration_cast<minutes>(in_day - h);
  auto s = duration_cast<seconds>(in_day - h - m);
  auto ns = duration_cast<nanoseconds>(in_day - h - m - s).count();
  std::string fraction = fmt::format("{:09}", ns);
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  int y = static_cast<int>(ymd.year());
  std::string year = y < 0 ? fmt::format("-{:04}", -y) : fmt::format("{:04}", y);
  long long off = date.offset.count();
  long long abs = off < 0 ? -off : off;
  return fmt::format("{}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:{:02}", year,
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     h.count(), m.count(), s.count(), fraction, off < 0 ? '-' : '+', abs / 3600,
                     abs % 3600 / 60, abs % 60);
}

// The manifest as a Json value: an object, or the six members in order as an array.
namespace {

tl::expected<UpdateManifest, std::string> read_manifest(const Json& doc) {
  const Json* version = nullptr;
  const Json* notes = nullptr;
  const Json* pub_date = nullptr;
  const Json* platforms = nullptr;
  const Json* url = nullptr;
  const Json* signature = nullptr;
  if (doc.is_array()) {
    if (doc.size() != 6) {
      return tl::unexpected(fmt::format(
          "invalid length {}, expected struct RemoteRelease with 6 elements", doc.size()));
    }
    version = &doc[0], notes = &doc[1], pub_date = &doc[2], platforms = &doc[3], url = &doc[4],
    signature = &doc[5];
  } else if (doc.is_object()) {
    auto member = [&doc](std::string_view key) -> const Json* {
      auto found = doc.find(key);
      return found == doc.end() ? nullptr : &*found;
    };
    version = member("version");
    if (version == nullptr) version = member("name");
    notes = member("notes");
    pub_date = member("pub_date");
    platforms = member("platforms");
    url = member("url");
    signature = member("signature");
  } else {
    return tl::unexpected(wrong_type(doc, "struct RemoteRelease"));
  }
  UpdateManifest manifest;
  if (version == nullptr) return tl::unexpected(std::string("missing field `version`"));
  if (!version->is_string()) {
    return tl::unexpected(fmt::format("{} for `version`", wrong_type(*version, "a string")));
  }
  auto parsed = parse_release_version(version->get<std::string>());
  if (!parsed) return tl::unexpected(fmt::format("invalid version: {}", parsed.error()));
  manifest.version = std::move(*parsed);
  auto note_text = optional_text(notes, "notes");
  if (!note_text) return tl::unexpected(note_text.error());
  manifest.notes = std::move(*note_text);
  auto date_text = optional_text(pub_date, "pub_date");
  if (!date_text) return tl::unexpected(date_text.error());
  if (*date_text) {
    auto date = parse_published_at(**date_text);
    if (!date) return tl::unexpected(fmt::format("invalid `pub_date`: {}", date.error()));
    manifest.pub_date = *date;
  }
  if (platforms != nullptr && !platforms->is_null()) {
    if (!platforms->is_object()) {
      return tl::unexpected(fmt::format("{} for `platforms`", wrong_type(*platforms, "a map")));
    }
    std::map<std::string, PlatformEntry> entries;
    for (const auto& [key, entry] : platforms->items()) {
      if (!entry.is_object()) {
        return tl::unexpected(wrong_type(entry, "struct ReleaseManifestPlatform"));
      }
      auto entry_url = entry.find("url");
      auto entry_signature = entry.find("signature");
      if (entry_url == entry.end()) return tl::unexpected(std::string("missing field `url`"));
      if (entry_signature == entry.end()) {
        return tl::unexpected(std::string("missing field `signature`"));
      }
      if (!entry_url->is_string() || !base::parse_web_url(entry_url->get<std::string>())) {
        return tl::unexpected(std::string("invalid `url` in a platform entry"));
      }
      if (!entry_signature->is_string()) {
        return tl::unexpected(wrong_type(*entry_signature, "a string"));
      }
      entries[key] =
          PlatformEntry{entry_url->get<std::string>(), entry_signature->get<std::string>()};
    }
    manifest.platforms = std::move(entries);
    return manifest;
  }
  auto url_text = optional_text(url, "url");
  if (!url_text) return tl::unexpected(url_text.error());
  if (!*url_text) {
    return tl::unexpected(std::string("the `url` field was not set on the updater response"));
  }
  if (!base::parse_web_url(**url_text)) return tl::unexpected(std::string("invalid `url`"));
  auto signature_text = optional_text(signature, "signature");
  if (!signature_text) return tl::unexpected(signature_text.error());
  if (!*signature_text) {
    return tl::unexpected(std::string("the `signature` field was not set on the updater response"));
  }
  manifest.url = std::move(*url_text);
  manifest.signature = std::move(*signature_text);
  return manifest;
}

}  // namespace

tl::expected<UpdateManifest, std::string> read_update_manifest(const Json& doc) {
  return read_manifest(doc);
}

tl::expected<UpdaterSettings, std::string> UpdaterSettings::from_json(const Json& value) {
  UpdaterSettings settings;
  if (!value.is_object()) return settings;
  auto endpoints = value.find("endpoints");
  if (endpoints != value.end() && endpoints->is_array()) {
    for (const Json& entry : *endpoints) {
      if (!entry.is_string()) return tl::unexpected(std::string("Invalid updater endpoint"));
      settings.endpoints.push_back(entry.get<std::string>());
    }
  }
  if (auto key = value.find("pubkey"); key != value.end() && key->is_string()) {
    settings.pubkey = key->get<std::string>();
  }
  if (auto windows = value.find("windows"); windows != value.end() && windows->is_object()) {
    if (auto mode = windows->find("installMode"); mode != windows->end() && mode->is_string()) {
      settings.install_mode = mode->get<std::string>();
    }
  }
  if (auto insecure = value.find("allowInsecureTransport");
      insecure != value.end() && insecure->is_boolean()) {
    settings.insecure_transport = insecure->get<bool>();
  }
  if (auto linux = value.find("linux"); linux != value.end() && linux->is_object()) {
    if (auto program = linux->find("installer"); program != linux->end() && program->is_string()) {
      settings.installer = program->get<std::string>();
    }
  }
  return settings;
}

UpdaterBuilder::UpdaterBuilder(UpdaterSettings settings, SemanticVersion current_version)
    : settings_(std::move(settings)), current_(std::move(current_version)) {}

tl::expected<UpdaterBuilder, UpdaterError> UpdaterBuilder::from_app(
    const framework::AppHandle& app) {
  const Json* value = updater_settings_of(app);
  auto settings = UpdaterSettings::from_json(value ? *value : Json());
  if (!settings) return tl::unexpected(error(Kind::Url, settings.error()));
  std::error_code ec;
  settings->executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  return UpdaterBuilder(std::move(*settings), app.package_info().version);
}

tl::expected<void, UpdaterError> UpdaterBuilder::endpoints(std::vector<std::string> urls) {
  if (!settings_.insecure_transport) {
    for (const std::string& url : urls) {
      auto parsed = base::parse_web_url(url);
      if (!parsed || parsed->scheme != "https") {
        return tl::unexpected(
            error(Kind::InsecureTransport,
                  "The configured updater endpoint must use a secure protocol like `https`."));
      }
    }
  }
  settings_.endpoints = std::move(urls);
  return {};
}

tl::expected<Updater, UpdaterError> UpdaterBuilder::build() const {
  if (settings_.endpoints.empty()) {
    return tl::unexpected(error(Kind::NoEndpoints, "Updater does not have any endpoints set."));
  }
  if (settings_.executable.empty() || !settings_.executable.has_parent_path()) {
    return tl::unexpected(
        error(Kind::ExtractPath, "Failed to determine updater package extract path."));
  }
  Updater updater;
  updater.settings_ = settings_;
  updater.current_ = current_;
  updater.rule_ = rule_;
  updater.timeout_ = timeout_;
  return updater;
}

boost::asio::awaitable<tl::expected<std::optional<PendingUpdate>, UpdaterError>> Updater::check()
    const {
  using Result = tl::expected<std::optional<PendingUpdate>, UpdaterError>;
  const std::string current_text = current_.to_string();
  std::optional<UpdaterError> last_error;
  std::optional<std::pair<UpdateManifest, Json>> read;
  for (const std::string& endpoint : settings_.endpoints) {
    std::string address = fill_placeholders(endpoint, current_text, UPDATE_TARGET, UPDATE_ARCH);
    auto url = base::parse_web_url(address);
    if (!url) co_return Result(tl::unexpect, error(Kind::Url, url.error()));
    base::HttpClientConfig config;
    config.user_agent = std::string(kUserAgent);
    auto client = base::HttpClient::build(config);
    if (!client) co_return Result(tl::unexpect, error(Kind::Http, client.error()));
    base::HttpRequest request("GET", base::serialize_web_url(*url));
    request.headers.push_back({"Accept", "application/json"});
    if (timeout_) {
      request.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(*timeout_);
    }
    auto sending = client->send(std::move(request));
    auto response = co_await std::move(sending);
    if (!response) {
      last_error = error(Kind::Http, response.error().text());
      base::log::error(kUpdaterLogTarget, "failed to check for updates: " + last_error->text);
      continue;
    }
    if (response->status == 204) co_return Result(std::nullopt);
    if (response->status < 200 || response->status > 299) {
      base::log::error(kUpdaterLogTarget,
                       "update endpoint did not respond with a successful status code");
      continue;
    }
    auto doc = base::parse_json(response->body);
    if (!doc) {
      co_return Result(tl::unexpect,
                       error(Kind::Http, "error decoding response body: " + doc.error()));
    }
    auto manifest = read_update_manifest(*doc);
    if (!manifest) {
      last_error = error(Kind::Manifest, manifest.error());
      base::log::error(kUpdaterLogTarget,
                       "failed to deserialize update response: " + manifest.error());
      continue;
    }
    read.emplace(std::move(*manifest), std::move(*doc));
    last_error.reset();
    break;
  }
  if (last_error) co_return Result(tl::unexpect, std::move(*last_error));
  if (!read) {
    co_return Result(tl::unexpect, error(Kind::ReleaseNotFound,
                                         "Could not fetch a valid release JSON from the remote"));
  }
  const UpdateManifest& manifest = read->first;
  bool offered =
      rule_ ? rule_(current_, manifest) : compare_versions(manifest.version, current_) > 0;
  if (!offered) co_return Result(std::nullopt);

  const std::string keys[] = {fmt::format("{}-{}-{}", UPDATE_TARGET, UPDATE_ARCH, kPackageKind),
                              fmt::format("{}-{}", UPDATE_TARGET, UPDATE_ARCH)};
  std::optional<PlatformEntry> chosen;
  for (const std::string& key : keys) {
    base::log::debug(kUpdaterLogTarget,
                     fmt::format("Searching for updater target '{}' in release data", key));
    if (!manifest.platforms) {
      chosen = PlatformEntry{*manifest.url, *manifest.signature};
      break;
    }
    if (auto found = manifest.platforms->find(key); found != manifest.platforms->end()) {
      chosen = found->second;
      break;
    }
  }
  if (!chosen) {
    co_return Result(
        tl::unexpect,
        error(Kind::FallbacksNotFound,
              fmt::format("None of the fallback platforms `[\"{}\", \"{}\"]` were found in the "
                          "response `platforms` object",
                          keys[0], keys[1])));
  }
  PendingUpdate update;
  update.version = manifest.version.to_string();
  update.current_version = current_text;
  update.target = std::string(UPDATE_TARGET);
  update.download_url = std::move(chosen->url);
  update.signature = std::move(chosen->signature);
  update.notes = manifest.notes;
  update.date = manifest.pub_date;
  const Json& doc = read->second;
  if (doc.is_object()) {
    if (auto date = doc.find("pub_date"); date != doc.end() && date->is_string()) {
      update.raw_pub_date = date->get<std::string>();
    }
  }
  update.manifest_json = base::to_compact(doc);
  update.settings = settings_;
  co_return Result(std::move(update));
}

boost::asio::awaitable<tl::expected<std::string, UpdaterError>> download_update(
    const PendingUpdate& update, ChunkCallback on_chunk, std::function<void()> on_finish) {
  using Result = tl::expected<std::string, UpdaterError>;
  base::HttpClientConfig config;
  config.user_agent = std::string(kUserAgent);
  auto client = base::HttpClient::build(config);
  if (!client) co_return Result(tl::unexpect, error(Kind::Http, client.error()));
  auto url = base::parse_web_url(update.download_url);
  if (!url) co_return Result(tl::unexpect, error(Kind::Url, url.error()));
  base::HttpRequest request("GET", base::serialize_web_url(*url));
  for (const auto& [name, value] : update.headers) request.headers.push_back({name, value});
  request.headers.push_back({"Accept", "application/octet-stream"});
  auto opening = client->open(std::move(request));
  auto stream = co_await std::move(opening);
  if (!stream) co_return Result(tl::unexpect, error(Kind::Http, stream.error().text()));
  if (stream->status() < 200 || stream->status() > 299) {
    co_return Result(tl::unexpect,
                     error(Kind::Status, fmt::format("Download request failed with status: {}",
                                                     stream->status())));
  }
  const std::optional<std::uint64_t> total = declared_length(*stream);
  std::string package;
  std::string piece;
  while (true) {
    auto reading = stream->next(piece);
    auto more = co_await std::move(reading);
    if (!more) co_return Result(tl::unexpect, error(Kind::Http, more.error().text()));
    if (!*more) break;
    if (piece.empty()) continue;
    package += piece;
    if (on_chunk) on_chunk(piece.size(), total);
  }
  if (on_finish) on_finish();
  if (auto verified = verify(update, package); !verified) {
    co_return Result(tl::unexpect, std::move(verified.error()));
  }
  co_return Result(std::move(package));
}

tl::expected<void, UpdaterError> install_update_package(
    const PendingUpdate& update, const std::string& package,
    const std::function<void()>& before_handover) {
  if (auto verified = verify(update, package); !verified) return verified;
  if (before_handover) before_handover();
  auto installed = update.settings.installer
                       ? platform::run_package_installer(*update.settings.installer, package)
                       : platform::replace_program(update.settings.executable, package);
  if (!installed) return tl::unexpected(error(Kind::Install, installed.error()));
  return {};
}

}  // namespace orvik::updates
