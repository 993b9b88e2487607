/*
 * Finds, downloads, verifies and installs a new version of the application. UpdaterBuilder gathers
 * the settings, build() refuses incomplete ones and copies them into an Updater, and check() asks
 * the endpoints in order until one gives a readable manifest. The resulting PendingUpdate carries
 * its own copy of the settings, headers and signature, so download_update and
 * install_update_package work without the Updater. The package lives in an unnamed file held by a
 * descriptor, and its signature is checked after the download and again before the install.
 * Failures come back as UpdaterError values whose kind callers can test.
 */
#include "updates/updater.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <utility>

#include "base/async/runtime.hpp"
#include "base/http.hpp"
#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/web_url.hpp"
#include "framework/app.hpp"
#include "updates/minisign.hpp"
#include "updates/update_channel.hpp"

namespace orvik::updates {

namespace {

using Kind = UpdaterError::Kind;
using base::Json;

constexpr std::string_view kUpdaterLogTarget = "orvik::updater";
constexpr std::string_view kUserAgent = "orvik-updater/1.0";
// The package kind this program is packaged as: a tar archive of its folder.
constexpr std::string_view kPackageKind = "tar";

UpdaterError error(Kind kind, std::string text) { return UpdaterError{kind, std::move(text)}; }

// An empty identifier is not a number, so it is compared as text.
bool is_numeric(std::string_view id) {
  return !id.empty() &&
         std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Dot-separated identifiers by SemVer precedence; a shorter list that is a prefix ranks lower.
int compare_identifiers(std::string_view a, std::string_view b) {
  while (true) {
    // Two empty lists tie, which is also how the loop ends once the last identifiers matched.
    // Otherwise the empty list ranks lower; compare_versions relies on that for build data but
    // handles an empty pre-release itself.
    if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? -1 : 1);
    std::size_t da = a.find('.');
    std::size_t db = b.find('.');
    std::string_view ia = a.substr(0, da);
    std::string_view ib = b.substr(0, db);
    int order = 0;
    bool na = is_numeric(ia);
    bool nb = is_numeric(ib);
    if (na && nb) {
      // Numbers compare by digit count and then as text, so nothing is converted and a long one
      // cannot overflow: "9" against "10" is settled by size, "12" against "10" by the second
      // digit.
      order = ia.size() != ib.size() ? (ia.size() < ib.size() ? -1 : 1) : ia.compare(ib);
    } else if (na != nb) {
      // A number ranks below text, so 1.0.0-1 comes before 1.0.0-alpha.
      order = na ? -1 : 1;
    } else {
      order = ia.compare(ib);
    }
    if (order != 0) return order < 0 ? -1 : 1;
    // The last identifier needs its own case: npos + 1 wraps to 0, and substr(0) would return the
    // same identifier again without end.
    a = da == std::string_view::npos ? std::string_view() : a.substr(da + 1);
    b = db == std::string_view::npos ? std::string_view() : b.substr(db + 1);
    // "1.0.0-a" against "1.0.0-a.b": the one that ran out ranks lower.
    if (a.empty() != b.empty()) return a.empty() ? -1 : 1;
  }
}

// The names used in debug text. Several differ from their enumerator (Http gives "Network"), so
// renaming an enumerator must not change the string beside it.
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

// Integers, unsigned values and floats all fall to the default and read "number".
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

// Callers may append the field: a version of 5 gives "invalid type: number, expected a string for
// `version`".
std::string wrong_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", json_kind(value), expected);
}

// An absent member and an explicit null both give an empty optional; a value of another type is an
// error rather than being treated as absent.
tl::expected<std::optional<std::string>, std::string> optional_text(const Json* value,
                                                                    std::string_view field) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) {
    return tl::unexpected(fmt::format("{} for `{}`", wrong_type(*value, "a string"), field));
  }
  return value->get<std::string>();
}

// Keeps the instant in UTC and the written offset apart, so render_published_at can show the time
// as the publisher wrote it.
tl::expected<PublishedAt, std::string> parse_published_at(const std::string& text) {
  auto utc = base::parse_rfc3339(text);
  if (!utc) return tl::unexpected(utc.error());
  PublishedAt date{*utc, std::chrono::seconds(0)};
  char last = text.back();
  // The text has already parsed as RFC 3339, so without a trailing Z its last six characters are
  // the offset. "+05:30" gives 5 * 3600 + 30 * 60 = 19800 seconds, and "-05:30" the negative of
  // that.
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
  // Control characters, '+' and bytes from 0x7F up are escaped, so the build part of a version
  // survives in a query, where '+' can be read as a space: 1.2.0+5 becomes 1.2.0%2B5.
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
  // The encoded spelling is needed because an address that went through URL serialization has its
  // braces escaped. Both spellings get the same values.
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

// A missing or unreadable length is no error: the caller then has no total to report and relies on
// the running size check.
std::optional<std::uint64_t> declared_length(const base::HttpStream& stream) {
  const std::string* value = stream.header("Content-Length");
  if (value == nullptr || value->empty()) return std::nullopt;
  std::uint64_t length = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), length);
  // The whole value must be digits; "120abc" stops early and counts as undeclared, as does a
  // number too large for 64 bits.
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return length;
}

// The signature comes from the manifest but the public key from the application's settings, so a
// manifest cannot bring its own key. The package is read through its descriptor, not through a
// path.
tl::expected<void, UpdaterError> verify(const PendingUpdate& update,
                                        const DownloadedPackage& package) {
  auto verified = verify_minisign_file(package.file.get(), package.size, update.settings.pubkey,
                                       update.signature);
  if (!verified) return tl::unexpected(error(Kind::Signature, verified.error()));
  return {};
}

// An address that does not parse counts as not https.
bool is_https(std::string_view url) {
  auto parsed = base::parse_web_url(url);
  return parsed && parsed->scheme == "https";
}

// "60 s", "1.5 s" or "300 ms".
std::string duration_text(std::chrono::milliseconds ms) {
  if (ms.count() % 1000 == 0) return fmt::format("{} s", ms.count() / 1000);
  // Exactly 1000 ms was handled above as "1 s", so this branch sees fractions such as 1500, giving
  // "1.5 s".
  if (ms.count() > 1000) return fmt::format("{:.1f} s", static_cast<double>(ms.count()) / 1000);
  return fmt::format("{} ms", ms.count());
}

// A private file without a name under `parent`: made in a new 0700 folder, which is removed at
// once, so that nothing of it outlives its descriptor.
tl::expected<base::UniqueFd, std::string> private_unnamed_file(
    const std::filesystem::path& parent) {
  std::error_code ec;
  // The error is not looked at here: if the folder could not be made, mkdtemp fails next and
  // reports it.
  std::filesystem::create_directories(parent, ec);
  std::string pattern = (parent / "orvik-update-XXXXXX").string();
  // mkdtemp writes the chosen name into the pattern, which must therefore be a modifiable string
  // of its own.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return tl::unexpected(fmt::format("{}: {}", pattern, base::os_error_text(errno)));
  }
  const std::filesystem::path folder = pattern;
  // O_TMPFILE takes a folder, not a file name, and the result has no directory entry to clean up.
  base::UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!fd.ok()) {
    // A file system without unnamed files: a named one, unlinked at once.
    const std::filesystem::path file = folder / "package";
    // O_EXCL and O_NOFOLLOW make the open fail if something, even a symbolic link, already has
    // that name.
    fd = base::UniqueFd(
        ::open(file.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.ok()) ::unlink(file.c_str());
  }
  // Saved before rmdir, which may overwrite errno and so hide why the open failed.
  const int err = errno;
  ::rmdir(folder.c_str());
  if (!fd.ok())
    return tl::unexpected(fmt::format("{}: {}", folder.string(), base::os_error_text(err)));
  return fd;
}

// The temporary folder is the fallback when no cache folder is known.
std::filesystem::path download_parent() {
  std::filesystem::path cache = base::cache_home();
  return cache.empty() ? base::temp_dir() : cache;
}

// A non-negative JSON integer member of `object`, or its default.
tl::expected<std::uint64_t, std::string> unsigned_member(const Json& object, std::string_view key,
                                                         std::uint64_t fallback) {
  // Absent and null both mean the default; a negative number, a fraction or a string is an error,
  // so a mistyped limit is not silently replaced.
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return fallback;
  if (!found->is_number_integer() || found->get<std::int64_t>() < 0) {
    return tl::unexpected(fmt::format("the updater setting `{}` is not a whole number", key));
  }
  return found->get<std::uint64_t>();
}

}  // namespace

// Returns -1, 0 or 1. The order is major, minor, patch, pre-release and then build.
int compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A release outranks its own pre-releases: 1.0.0 is above 1.0.0-rc.1. This must come before the
  // identifier comparison, which ranks an empty list lowest.
  if (a.pre_release.empty() != b.pre_release.empty()) return a.pre_release.empty() ? 1 : -1;
  if (int order = compare_identifiers(a.pre_release, b.pre_release); order != 0) return order;
  // Goes beyond SemVer precedence, which ignores build data: 1.0.0+2 ranks above 1.0.0+1 here, so
  // check() can offer a rebuild of the same version.
  return compare_identifiers(a.build, b.build);
}

// Removes each leading 'v', so a tag such as "v1.2.0" parses as 1.2.0.
tl::expected<SemanticVersion, std::string> parse_release_version(std::string_view text) {
  while (text.starts_with('v')) text.remove_prefix(1);
  return SemanticVersion::parse(text);
}

// The text is quoted and escaped by the {:?} format, giving for example Network("connection
// refused").
std::string UpdaterError::debug() const { return fmt::format("{}({:?})", kind_name(kind), text); }

// Groups the kinds that mean nothing suitable is published, as opposed to a network, format or
// signature failure. Kind::ReleaseNotFound arises when the endpoints answered with unsuccessful
// statuses and no other error was recorded.
bool UpdaterError::channel_unavailable() const {
  return kind == Kind::ReleaseNotFound || kind == Kind::PlatformNotFound ||
         kind == Kind::FallbacksNotFound;
}

// Shows the local time of the written offset. 23:30 UTC on 2024-03-01 with an offset of +02:00
// gives "2024-03-02 1:30:00.0 +02:00:00": the day moves, the hour is not padded, and the offset
// includes seconds.
std::string render_published_at(const PublishedAt& date) {
  using namespace std::chrono;
  auto local = date.utc + date.offset;
  // floor rounds towards the past, so the time within the day stays non-negative for dates before
  // 1970 too.
  auto day = floor<days>(local);
  year_month_day ymd{day};
  auto in_day = local - day;
  auto h = duration_cast<hours>(in_day);
  auto m = duration_cast<minutes>(in_day - h);
  auto s = duration_cast<seconds>(in_day - h - m);
  auto ns = duration_cast<nanoseconds>(in_day - h - m - s).count();
  // Nine digits with the trailing zeros cut and at least one kept: half a second gives "5", a
  // whole second "0". The leading zeros must stay, since 50 ms is "05".
  std::string fraction = fmt::format("{:09}", ns);
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  int y = static_cast<int>(ymd.year());
  // The sign is written apart because {:04} counts it in the width: year -5 gives "-0005", not
  // "-005".
  std::string year = y < 0 ? fmt::format("-{:04}", -y) : fmt::format("{:04}", y);
  // Split into sign and magnitude first, or division and remainder of a negative offset would put
  // a minus in each part.
  long long off = date.offset.count();
  long long abs = off < 0 ? -off : off;
  return fmt::format("{}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:{:02}", year,
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     h.count(), m.count(), s.count(), fraction, off < 0 ? '-' : '+', abs / 3600,
                     abs % 3600 / 60, abs % 60);
}

// The manifest as a Json value: an object, or the six members in order as an array.
namespace {

// Both shapes are first reduced to one pointer per member, so the checks below are written once. A
// null pointer means the member is absent, which the array form cannot express except by a JSON
// null.
tl::expected<UpdateManifest, std::string> read_manifest(const Json& doc) {
  const Json* version = nullptr;
  const Json* notes = nullptr;
  const Json* pub_date = nullptr;
  const Json* platforms = nullptr;
  const Json* url = nullptr;
  const Json* signature = nullptr;
  if (doc.is_array()) {
    // Positions carry the meaning here, so a shorter or longer array is refused rather than partly
    // read.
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
    // "name" is a stand-by for "version" in the object form and is ignored when both are present.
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
  // The outer result says whether the member was well formed, the inner optional whether it was
  // there. An unreadable date refuses the whole manifest, a missing one does not.
  if (*date_text) {
    auto date = parse_published_at(**date_text);
    if (!date) return tl::unexpected(fmt::format("invalid `pub_date`: {}", date.error()));
    manifest.pub_date = *date;
  }
  // Two layouts are possible: a map with one package per platform, or a single package at the top
  // level. When the map is present the top-level `url` and `signature` are not looked at.
  if (platforms != nullptr && !platforms->is_null()) {
    if (!platforms->is_object()) {
      return tl::unexpected(fmt::format("{} for `platforms`", wrong_type(*platforms, "a map")));
    }
    std::map<std::string, PlatformEntry> entries;
    // All entries are checked, also those for other platforms, so one malformed entry refuses the
    // manifest.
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
      // The address must parse here; whether its scheme is acceptable is decided in check(), which
      // knows how the manifest arrived.
      if (!entry_url->is_string() || !base::parse_web_url(entry_url->get<std::string>())) {
        return tl::unexpected(std::string("invalid `url` in a platform entry"));
      }
      if (!entry_signature->is_string()) {
        return tl::unexpected(wrong_type(*entry_signature, "a string"));
      }
      entries[key] =
          PlatformEntry{entry_url->get<std::string>(), entry_signature->get<std::string>()};
    }
    // An empty map is still stored, and check() then finds no platform in it, which differs from
    // having no map.
    manifest.platforms = std::move(entries);
    return manifest;
  }
  // Without a map both members are required. check() dereferences them unchecked in that case, so
  // these two tests must stay.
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

// A value that is not an object gives the defaults. A wrongly typed `endpoints`, `pubkey` or
// `installMode` is skipped, whereas a non-string endpoint or a bad download limit is an error.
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
  if (auto download = value.find("download"); download != value.end() && download->is_object()) {
    // The current value is the fallback, so a `download` object with just `maxBytes` keeps the
    // default stall time.
    auto stall = unsigned_member(*download, "stallTimeoutMs",
                                 static_cast<std::uint64_t>(settings.download_stall.count()));
    if (!stall) return tl::unexpected(stall.error());
    auto limit = unsigned_member(*download, "maxBytes", settings.download_max_bytes);
    if (!limit) return tl::unexpected(limit.error());
    // Accepted values run from 1 to 86,400,000 ms, which is 24 hours. Zero would leave no time for
    // data to arrive.
    if (*stall == 0 || *stall > 86'400'000) {
      return tl::unexpected(std::string("the updater setting `stallTimeoutMs` is out of range"));
    }
    settings.download_stall = std::chrono::milliseconds(*stall);
    settings.download_max_bytes = *limit;
  }
  return settings;
}

UpdaterBuilder::UpdaterBuilder(UpdaterSettings settings, SemanticVersion current_version) {
  parts_.settings = std::move(settings);
  parts_.current = std::move(current_version);
}

// Takes settings and version from the running application. Each refused setting is reported as
// Kind::Url, whichever one it was.
tl::expected<UpdaterBuilder, UpdaterError> UpdaterBuilder::from_app(
    const framework::AppHandle& app) {
  const Json* value = updater_settings_of(app);
  auto settings = UpdaterSettings::from_json(value ? *value : Json());
  if (!settings) return tl::unexpected(error(Kind::Url, settings.error()));
  std::error_code ec;
  // On failure the path stays empty, and build() turns that into Kind::ExtractPath, so the error
  // code needs no test here.
  settings->executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  return UpdaterBuilder(std::move(*settings), app.package_info().version);
}

// Replaces the configured list. The check runs over the whole new list before the assignment, so a
// refused list leaves the old one in place. With insecure transport allowed, the addresses are not
// even parsed here; check() does that.
tl::expected<void, UpdaterError> UpdaterBuilder::endpoints(std::vector<std::string> urls) {
  if (!parts_.settings.insecure_transport) {
    for (const std::string& url : urls) {
      auto parsed = base::parse_web_url(url);
      if (!parsed || parsed->scheme != "https") {
        return tl::unexpected(
            error(Kind::InsecureTransport,
                  "The configured updater endpoint must use a secure protocol like `https`."));
      }
    }
  }
  parts_.settings.endpoints = std::move(urls);
  return {};
}

// Copies the parts, so the builder can be changed and built again without affecting an Updater
// already made. An endpoint and an executable path with a parent folder are the preconditions
// check() starts from.
tl::expected<Updater, UpdaterError> UpdaterBuilder::build() const {
  if (parts_.settings.endpoints.empty()) {
    return tl::unexpected(error(Kind::NoEndpoints, "Updater does not have any endpoints set."));
  }
  const std::filesystem::path& executable = parts_.settings.executable;
  if (executable.empty() || !executable.has_parent_path()) {
    return tl::unexpected(
        error(Kind::ExtractPath, "Failed to determine updater package extract path."));
  }
  Updater updater;
  updater.parts_ = parts_;
  return updater;
}

// An empty optional means that there is nothing to offer. Endpoints are tried one after another,
// and the first readable manifest ends the search, even if it turns out to hold no newer version.
boost::asio::awaitable<tl::expected<std::optional<PendingUpdate>, UpdaterError>> Updater::check()
    const {
  using Result = tl::expected<std::optional<PendingUpdate>, UpdaterError>;
  const UpdaterSettings& settings = parts_.settings;
  const std::string current_text = parts_.current.to_string();
  std::optional<UpdaterError> last_error;
  std::optional<std::pair<UpdateManifest, Json>> read;
  bool read_over_https = false;
  // Header names are case-insensitive, so a caller's "accept" also suppresses the default.
  const bool has_accept =
      std::any_of(parts_.headers.begin(), parts_.headers.end(),
                  [](const auto& h) { return ::strcasecmp(h.first.c_str(), "Accept") == 0; });
  for (const std::string& endpoint : settings.endpoints) {
    std::string address = fill_placeholders(endpoint, current_text, UPDATE_TARGET, UPDATE_ARCH);
    auto url = base::parse_web_url(address);
    // An address that does not parse ends the check at once, without trying the endpoints after
    // it.
    if (!url) co_return Result(tl::unexpect, error(Kind::Url, url.error()));
    base::HttpClientConfig config;
    config.user_agent = std::string(kUserAgent);
    auto client = base::HttpClient::build(config);
    if (!client) co_return Result(tl::unexpect, error(Kind::Http, client.error()));
    base::HttpRequest request("GET", base::serialize_web_url(*url));
    for (const auto& [name, value] : parts_.headers) request.headers.push_back({name, value});
    if (!has_accept) request.headers.push_back({"Accept", "application/json"});
    // The timeout applies to each request, so with three endpoints the check may take up to about
    // three times as long.
    if (parts_.timeout) {
      request.total_timeout =
          std::chrono::duration_cast<std::chrono::milliseconds>(*parts_.timeout);
    }
    auto sending = client->send(std::move(request));
    auto response = co_await std::move(sending);
    // A transport failure is remembered and the next endpoint tried; it is reported if no later
    // one succeeds.
    if (!response) {
      last_error = error(Kind::Http, response.error().text());
      base::log::error(kUpdaterLogTarget, "failed to check for updates: " + last_error->text);
      continue;
    }
    // 204 is the server's answer that there is no update, so the remaining endpoints are not
    // asked.
    if (response->status == 204) co_return Result(std::nullopt);
    // Logged but not stored in last_error. If the first endpoint cannot be reached and the second
    // answers 404, the caller sees the network error; if both answer 404, Kind::ReleaseNotFound.
    if (response->status < 200 || response->status > 299) {
      base::log::error(kUpdaterLogTarget,
                       "update endpoint did not respond with a successful status code");
      continue;
    }
    auto doc = base::parse_json(response->body);
    // A body that is not JSON ends the check, unlike JSON of the wrong shape, which moves on to
    // the next endpoint.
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
    // Remembers how this manifest arrived; the package address is held to the same standard here
    // and in download_update.
    read_over_https = url->scheme == "https";
    // A success clears what earlier endpoints left behind, or the test after the loop would report
    // a failure already overcome.
    last_error.reset();
    break;
  }
  if (last_error) co_return Result(tl::unexpect, std::move(*last_error));
  if (!read) {
    co_return Result(tl::unexpect, error(Kind::ReleaseNotFound,
                                         "Could not fetch a valid release JSON from the remote"));
  }
  const UpdateManifest& manifest = read->first;
  // A rule, when set, decides alone and may accept a version that is not newer. Without one, 1.2.0
  // is offered to 1.1.9 but not to 1.2.0 itself.
  bool offered = parts_.rule ? parts_.rule(parts_.current, manifest)
                             : compare_versions(manifest.version, parts_.current) > 0;
  if (!offered) co_return Result(std::nullopt);

  // The most specific key comes first, target-arch-tar before target-arch, so a manifest listing
  // several package kinds yields the tar. A target set by the caller is the sole key tried.
  std::vector<std::string> keys;
  if (parts_.target) {
    keys.push_back(*parts_.target);
  } else {
    keys = {fmt::format("{}-{}-{}", UPDATE_TARGET, UPDATE_ARCH, kPackageKind),
            fmt::format("{}-{}", UPDATE_TARGET, UPDATE_ARCH)};
  }
  std::optional<PlatformEntry> chosen;
  for (const std::string& key : keys) {
    base::log::debug(kUpdaterLogTarget,
                     fmt::format("Searching for updater target '{}' in release data", key));
    if (!manifest.platforms) {
      // A manifest without a platform map describes one package for everybody, so the first key
      // takes it without a comparison. read_manifest guarantees that both values are set.
      chosen = PlatformEntry{*manifest.url, *manifest.signature};
      break;
    }
    if (auto found = manifest.platforms->find(key); found != manifest.platforms->end()) {
      chosen = found->second;
      break;
    }
  }
  if (!chosen && parts_.target) {
    co_return Result(
        tl::unexpect,
        error(Kind::PlatformNotFound, fmt::format("the platform `{}` was not found in the response "
                                                  "`platforms` object",
                                                  keys[0])));
  }
  // Reached with the two default keys, so keys[1] exists; the case with one key returned above.
  if (!chosen) {
    co_return Result(
        tl::unexpect,
        error(Kind::FallbacksNotFound,
              fmt::format("None of the fallback platforms `[\"{}\", \"{}\"]` were found in the "
                          "response `platforms` object",
                          keys[0], keys[1])));
  }
  // A package offered over https comes over https: a plain address would undo what the
  // endpoint's TLS gave (which server offers which file).
  if (read_over_https && !is_https(chosen->url)) {
    co_return Result(
        tl::unexpect,
        error(Kind::InsecureTransport,
              fmt::format("the update's package address is not https: {}", chosen->url)));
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
  // The date as written is kept beside the parsed one. It is taken by member name, so a manifest
  // in array form leaves it unset.
  if (doc.is_object()) {
    if (auto date = doc.find("pub_date"); date != doc.end() && date->is_string()) {
      update.raw_pub_date = date->get<std::string>();
    }
  }
  update.manifest_json = base::to_compact(doc);
  // The same headers go with the package request, so credentials needed for the manifest also
  // reach the download.
  update.headers = parts_.headers;
  update.https_only = read_over_https;
  // The key, the stall time and the size limit are fixed at the moment of the check; later changes
  // to the settings do not affect this update.
  update.settings = settings;
  co_return Result(std::move(update));
}

// Streams the package to an unnamed file and returns it after its signature was verified. On
// failure the descriptor closes and the data goes with it. The update is taken by reference and
// used across suspensions, so the caller must keep it alive until this finishes.
boost::asio::awaitable<tl::expected<DownloadedPackage, UpdaterError>> download_update(
    const PendingUpdate& update, ChunkCallback on_chunk, std::function<void()> on_finish,
    std::optional<std::chrono::milliseconds> total_timeout) {
  using Result = tl::expected<DownloadedPackage, UpdaterError>;
  const UpdaterSettings& settings = update.settings;
  auto url = base::parse_web_url(update.download_url);
  if (!url) co_return Result(tl::unexpect, error(Kind::Url, url.error()));
  // Repeated although check() tested it, because the PendingUpdate is a plain value that reaches
  // this function on its own.
  if (update.https_only && url->scheme != "https") {
    co_return Result(tl::unexpect,
                     error(Kind::InsecureTransport,
                           "the update's package address is not https: " + update.download_url));
  }
  // A package is tens of megabytes: the bulk lane, not the shared runtime's hand-offs.
  base::HttpClientConfig config;
  config.user_agent = std::string(kUserAgent);
  config.bulk = true;
  auto client = base::HttpClient::build(config);
  if (!client) co_return Result(tl::unexpect, error(Kind::Http, client.error()));
  base::HttpRequest request("GET", base::serialize_web_url(*url));
  for (const auto& [name, value] : update.headers) request.headers.push_back({name, value});
  request.headers.push_back({"Accept", "application/octet-stream"});
  // Two separate bounds: the idle one covers silence between pieces of data, the total one, if
  // given, the whole transfer. A slow but steady download passes the first.
  request.idle_timeout = settings.download_stall;
  request.total_timeout = total_timeout;
  const std::string stalled =
      "the download stalled: nothing arrived for " + duration_text(settings.download_stall);
  const std::string too_large =
      fmt::format("the package is larger than the limit of {} bytes", settings.download_max_bytes);
  const auto started = std::chrono::steady_clock::now();
  // Both bounds surface as the same Timeout kind, so elapsed time tells them apart. With a total
  // of 60 s and a stall time of 15 s, a timeout after 20 s is reported as a stall, one after 60 s
  // with the client's own text.
  auto http_error = [&](const base::HttpError& e) {
    const bool total_passed =
        total_timeout && std::chrono::steady_clock::now() - started >= *total_timeout;
    if (e.kind == base::HttpErrorKind::Timeout && !total_passed) return error(Kind::Http, stalled);
    return error(Kind::Http, e.text());
  };
  auto opening = client->open(std::move(request));
  auto stream = co_await std::move(opening);
  if (!stream) co_return Result(tl::unexpect, http_error(stream.error()));
  if (stream->status() < 200 || stream->status() > 299) {
    co_return Result(tl::unexpect,
                     error(Kind::Status, fmt::format("Download request failed with status: {}",
                                                     stream->status())));
  }
  // The address reported by the opened stream is tested too, before the body is read, since the
  // earlier test covered just the address asked for.
  if (update.https_only && !is_https(stream->url())) {
    co_return Result(tl::unexpect,
                     error(Kind::InsecureTransport,
                           "the update's package address is not https: " + stream->url()));
  }
  const std::optional<std::uint64_t> total = declared_length(*stream);
  // Refuses early when the server declares too much. An undeclared or understated length is caught
  // by the running check below.
  if (total && *total > settings.download_max_bytes) {
    co_return Result(tl::unexpect, error(Kind::Http, too_large));
  }
  auto file = private_unnamed_file(download_parent());
  if (!file) {
    co_return Result(tl::unexpect, error(Kind::Http, "cannot keep the download: " + file.error()));
  }
  // The size starts at 0 and grows with each write, so it matches what the file holds.
  DownloadedPackage package{std::move(*file), 0};
  // Written as it arrives, on the client's thread, straight from its receive buffer.
  std::optional<std::string> refused;
  auto drained = co_await stream->drain([&](std::string_view data) {
    // Written as a subtraction because adding the sizes could overflow; package.size stays at or
    // below the limit, so it cannot wrap. With a limit of 100 and 90 held, a piece of 10 is taken
    // and one of 11 refused.
    if (data.size() > settings.download_max_bytes - package.size) {
      refused = too_large;
      return false;
    }
    if (int err = base::write_all(package.file.get(), data); err != 0) {
      refused = "cannot keep the download: " + base::os_error_text(err);
      return false;
    }
    package.size += data.size();
    // Called after the write, with the size of this piece rather than the running total. It runs
    // on the client's thread, so it must not block for long.
    if (on_chunk && !data.empty()) on_chunk(data.size(), total);
    return true;
  });
  // Tested before the drain result: when the callback stopped the transfer, its own reason is the
  // one to report.
  if (refused) co_return Result(tl::unexpect, error(Kind::Http, std::move(*refused)));
  if (!drained) co_return Result(tl::unexpect, http_error(drained.error()));
  // Signals the end of the transfer, not a good signature; the verification below can still fail
  // after it.
  if (on_finish) on_finish();
  // The file is read through once more for the signature: work for the blocking pool.
  auto checking = [update, shared = package.share()] { return verify(update, shared); };
  // The closure owns a copy of the update and a duplicate descriptor, so it does not depend on
  // this frame while it runs on another thread.
  auto verified = co_await base::async::run_blocking(std::move(checking));
  if (!verified) co_return Result(tl::unexpect, std::move(verified.error()));
  co_return Result(std::move(package));
}

// The duplicate refers to the same open file, so no data is copied and both share one file
// position. The unnamed file lives until the last descriptor closes. Close-on-exec is set anew
// because a plain dup would drop it and let child programs inherit the file.
DownloadedPackage DownloadedPackage::share() const {
  return DownloadedPackage{base::UniqueFd(::fcntl(file.get(), F_DUPFD_CLOEXEC, 0)), size};
}

// Runs synchronously and reads the whole package, so it belongs on a thread that may block.
tl::expected<platform::Installed, UpdaterError> install_update_package(
    const PendingUpdate& update, const DownloadedPackage& package, const InstallPlan& plan) {
  // Checked again because the package may have been held for a while since its download. On a
  // mismatch the function returns before the installer is called.
  if (auto verified = verify(update, package); !verified) {
    return tl::unexpected(std::move(verified.error()));
  }
  // The installer gets the descriptor that was just verified, not a path that could lead to
  // another file by now.
  auto installed = platform::install_package(plan.apps_root, package.file.get(), plan.target,
                                             update.version, plan.running_program);
  if (!installed) return tl::unexpected(error(Kind::Install, std::move(installed.error().text)));
  return std::move(*installed);
}

}  // namespace orvik::updates
