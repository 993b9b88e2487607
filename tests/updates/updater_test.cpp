// The updater against a scripted loopback update server: endpoint order, the manifest format,
// the version decision and the platform entry; minisign signatures made by minisign itself.
#include "updates/updater.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "base/time.hpp"
#include "update_test_support.hpp"
#include "updates/minisign.hpp"
#include "updates/update_channel.hpp"

namespace orvik::updates {
namespace {

using namespace testing;
using base::testing::run;

// Checks the updater's parts from signatures up to a whole check: minisign verification, version
// order, date rendering, the walk over the endpoints, the reading of manifests and the download
// limits. The signature tests use keys and signatures made on the spot by the minisign program.
// The check tests go through `CheckRun`, which scripts a loopback peer, builds an updater for the
// given paths and returns an update, nothing or an error. Its peer records the requests, so a test
// can also prove that an endpoint was not asked.
TEST(Minisign, VerifiesBothFormsAndRefusesTampering) {
  TempDir dir;
  MinisignKey key(dir);
  MinisignKey other(dir, "other");
  const std::string data = "the package bytes";
  for (bool legacy : {false, true}) {
    const std::string sig = key.sign(data, legacy);
    EXPECT_TRUE(verify_minisign(data, key.public_key(), sig)) << legacy;
    EXPECT_FALSE(verify_minisign(data + "!", key.public_key(), sig)) << legacy;
    EXPECT_FALSE(verify_minisign(data, other.public_key(), sig)) << legacy;
  }
  // A trusted comment changed after signing breaks the global signature.
  std::string text = base::base64_decode(key.sign(data)).value();
  // The replacement has the same 11 characters and the data signature is untouched, so the error
  // must come from the second signature, which covers the trusted comment.
  text.replace(text.find("timestamp:1"), 11, "timestamp:2");
  auto forged = verify_minisign(data, key.public_key(), base::base64_encode(text));
  EXPECT_EQ(forged.error(), "the trusted comment signature does not verify");
  EXPECT_FALSE(verify_minisign(data, key.public_key(), "not base64 !"));
  EXPECT_FALSE(verify_minisign(data, "AAAA", key.sign(data)));

  // On a file, read from its start whatever its offset.
  std::string large(300000, 'x');
  spit(dir / "package", large);
  base::UniqueFd fd(::open((dir / "package").c_str(), O_RDONLY | O_CLOEXEC));
  (void)::lseek(fd.get(), 10, SEEK_SET);
  for (bool legacy : {false, true}) {
    const std::string sig = key.sign(large, legacy);
    EXPECT_TRUE(verify_minisign_file(fd.get(), large.size(), key.public_key(), sig)) << legacy;
    // The length passed in counts as part of what is verified: 299999 bytes of the same unchanged
    // file must fail.
    EXPECT_FALSE(verify_minisign_file(fd.get(), large.size() - 1, key.public_key(), sig)) << legacy;
    EXPECT_FALSE(verify_minisign_file(fd.get(), large.size(), other.public_key(), sig)) << legacy;
  }
}

TEST(VersionOrder, SemverPrecedenceThenBuild) {
  auto v = [](const char* text) { return parse_release_version(text).value(); };
  // Numeric parts compare as numbers, so beta.2 comes before beta.11 and 1.0.1 before 1.10.0.
  // Build metadata, which semver leaves out of precedence, breaks the tie here: 1.0.0 sorts below
  // 1.0.0+build.1.
  const char* ascending[] = {"1.0.0-alpha",   "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                             "1.0.0-beta.2",  "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                             "1.0.0+build.1", "1.0.1",         "1.10.0",           "10.0.0"};
  // Comparing neighbours in both directions also catches a comparison that answers the same sign
  // whichever way round it is asked.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_LT(compare_versions(v(ascending[i]), v(ascending[i + 1])), 0) << ascending[i];
    EXPECT_GT(compare_versions(v(ascending[i + 1]), v(ascending[i])), 0) << ascending[i];
  }
  // Leading lowercase v's are dropped, even two of them, while a capital V makes the version
  // invalid.
  EXPECT_EQ(compare_versions(v("vv4.3.62"), v("4.3.62")), 0);
  EXPECT_FALSE(parse_release_version("V4.3.62"));
}

TEST(PublishedAt, RenderedAtItsOffset) {
  struct Case {
    const char* text;
    const char* want;
  };
  // The hour has no leading zero, and the fraction loses its trailing zeros but keeps at least one
  // digit: .250 becomes .25 and a missing fraction becomes .0. The offset is written with seconds.
  const Case cases[] = {
      {"2025-03-04T09:05:00Z", "2025-03-04 9:05:00.0 +00:00:00"},
      {"2025-03-04T19:05:30.250+02:00", "2025-03-04 19:05:30.25 +02:00:00"},
      {"2025-12-31T23:59:59.000000001-05:30", "2025-12-31 23:59:59.000000001 -05:30:00"},
  };
  for (const Case& c : cases) {
    auto utc = base::parse_rfc3339(c.text).value();
    std::string text = c.text;
    PublishedAt date{utc, std::chrono::seconds(0)};
    // The parsed time is in UTC, so the offset is read again from the last six characters. For
    // -05:30 that gives sign -1, h 5 and m 30, hence -(18000 + 1800) = -19800 seconds.
    if (text.back() != 'Z') {
      int sign = text[text.size() - 6] == '-' ? -1 : 1;
      int h = std::stoi(text.substr(text.size() - 5, 2));
      int m = std::stoi(text.substr(text.size() - 2, 2));
      date.offset = std::chrono::seconds(sign * (h * 3600 + m * 60));
    }
    EXPECT_EQ(render_published_at(date), c.want) << c.text;
  }
}

// One check of `endpoints` (paths on the peer) by a program at `current`.
struct CheckRun {
  // Declared before `peer`, which is built with it, so the folder outlives the peer.
  TempDir dir;
  std::unique_ptr<HttpPeer> peer;

  explicit CheckRun(const Json& script) { peer = std::make_unique<HttpPeer>(dir, script); }

  tl::expected<std::optional<PendingUpdate>, UpdaterError> check(std::vector<std::string> paths,
                                                                 std::string current = "4.3.61") {
    UpdaterSettings settings;
    // The peer speaks plain HTTP, which the builder refuses without this setting.
    settings.insecure_transport = true;
    settings.executable = "/opt/orvik/orvik";
    for (const std::string& p : paths) {
      // A full address, such as that of a closed port, is used as it stands; a bare path is placed
      // on the peer.
      settings.endpoints.push_back(p.starts_with("http") ? p : peer->url(p));
    }
    UpdaterBuilder builder(settings, framework::SemanticVersion::parse(current).value());
    auto updater = builder.build();
    if (!updater) return tl::unexpected(updater.error());
    return run(updater->check());
  }
  // Counts over the life of the peer, not for one check, and matches the whole request target,
  // query included.
  std::size_t hits(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : peer->records()) n += r.at("target").get<std::string>() == path;
    return n;
  }
};

TEST(UpdateCheck, EndpointOrder) {
  const Json good = manifest("4.3.62", "https://h/p.zip", "sig");
  // /a and /b, used below, have no route here, and the peer answers such paths with 404.
  CheckRun server(Json{{"routes",
                        {{{"path", "/204"}, {"replies", {reply(204)}}},
                         {{"path", "/good"}, {"replies", {reply(200, good.dump())}}},
                         {{"path", "/notjson"}, {"replies", {reply(200, "<html>")}}},
                         {{"path", "/notmanifest"}, {"replies", {reply(200, "{\"a\":1}")}}}}}});
  // 204 ends the check with no update; the next endpoint is never asked.
  auto none = server.check({"/204", "/good"});
  ASSERT_TRUE(none) << none.error().text;
  EXPECT_FALSE(*none);
  EXPECT_EQ(server.hits("/good"), 0u);
  // Every endpoint 404: release not found.
  auto missing = server.check({"/a", "/b"});
  EXPECT_EQ(missing.error().kind, UpdaterError::Kind::ReleaseNotFound);
  EXPECT_EQ(missing.error().text, "Could not fetch a valid release JSON from the remote");
  // An unreachable endpoint is forgotten once a later one answers.
  auto found = server.check({closed_port_url(), "/good"});
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->version, "4.3.62");
  // ...but stays the answer when the later one only answers 404.
  EXPECT_EQ(server.check({closed_port_url(), "/a"}).error().kind, UpdaterError::Kind::Http);
  // A manifest error is kept over a later 404; a body that is no JSON ends the check at once.
  EXPECT_EQ(server.check({"/notmanifest", "/a"}).error().kind, UpdaterError::Kind::Manifest);
  auto broken = server.check({"/notjson", "/good"});
  // A body that is no JSON counts as an Http error, whereas valid JSON of the wrong shape, like
  // {"a":1} above, is a Manifest error.
  EXPECT_EQ(broken.error().kind, UpdaterError::Kind::Http);
  // The one request came from the check with the closed port; the check that began with /notjson
  // added none.
  EXPECT_EQ(server.hits("/good"), 1u);
}

TEST(UpdateCheck, ManifestFormsAndPlatformEntries) {
  struct Case {
    Json doc;
    std::string want;  // the download address, "none", or the start of the error text
  };
  // The names stand in the order they are tried, the package-specific entry before the general
  // one, which is why `two_entries` below yields the tar address.
  const std::string fallbacks =
      "None of the fallback platforms `[\"linux-x86_64-tar\", \"linux-x86_64\"]` were found "
      "in the response `platforms` object";
  Json two_entries = manifest("4.3.62", "https://h/generic", "s");
  two_entries["platforms"]["linux-x86_64-tar"] = {{"url", "https://h/tar"}, {"signature", "s"}};
  Json windows_only = {
      {"version", "4.3.62"},
      {"platforms", {{"windows-x86_64", {{"url", "https://h/p"}, {"signature", "s"}}}}}};
  // Without `platforms`, the address and signature are taken from the top level; with it, the
  // platform's entry wins over a top-level `url`. Platform names are case-sensitive, so
  // Linux-x86_64 is not found. The version is decided before the entry is looked up: 4.3.60 with
  // an empty `platforms` gives no update rather than an error. In the array form the fields go by
  // position, with the version at 0, the address at 4 and the signature at 5.
  const Case cases[] = {
      {manifest("v4.3.62", "https://h/p", "s"), "https://h/p"},
      {Json{{"name", "4.3.62"}, {"url", "https://h/dyn"}, {"signature", "s"}}, "https://h/dyn"},
      {Json{{"version", "4.3.62"}, {"url", "https://h/dyn"}},
       "the `signature` field was not set on the updater response"},
      {Json{{"version", "4.3.62"}}, "the `url` field was not set on the updater response"},
      {two_entries, "https://h/tar"},
      {windows_only, fallbacks},
      {manifest("4.3.62", "https://h/p", "s", {{"url", "https://h/top"}}), "https://h/p"},
      {Json{{"version", "4.3.62"},
            {"platforms", {{"Linux-x86_64", {{"url", "https://h/p"}, {"signature", "s"}}}}}},
       fallbacks},
      {Json{{"version", "4.3.60"}, {"platforms", Json::object()}}, "none"},
      {manifest("4.3.62", "https://h/p", "s", {{"pub_date", "2025-03-04"}}), "invalid `pub_date`"},
      {manifest("V4.3.62", "https://h/p", "s"), "invalid version"},
      {Json::array({"4.3.62", nullptr, nullptr, nullptr, "https://h/arr", "s"}), "https://h/arr"},
  };
  // Case i is served at /m<i>, so one peer covers them all and the index in a failure message
  // names the case.
  Json routes = Json::array();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    routes.push_back(
        {{"path", fmt::format("/m{}", i)}, {"replies", {reply(200, cases[i].doc.dump())}}});
  }
  CheckRun server(Json{{"routes", routes}});
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto checked = server.check({fmt::format("/m{}", i)});
    std::string got = !checked   ? checked.error().text
                      : *checked ? (*checked)->download_url
                                 : std::string("none");
    // A prefix is enough, because the errors for a bad date or version go on after the wanted
    // words.
    EXPECT_TRUE(got.starts_with(cases[i].want)) << i << ": " << got;
  }
}

TEST(UpdateCheck, AddressPlaceholdersAndTransportRule) {
  // With no routes the check can only fail, so its result is dropped; the test looks at the
  // request the peer recorded.
  CheckRun server(Json{{"routes", Json::array()}});
  (void)server.check({"/update/{{target}}/{{arch}}/latest.json?v={{current_version}}"},
                     "1.0.0+build.5");
  auto records = server.peer->records();
  ASSERT_EQ(records.size(), 1u);
  // The plus sign of the build metadata must be escaped as %2B, since a bare + in a query is often
  // read as a space.
  EXPECT_EQ(records[0].at("target"), "/update/linux/x86_64/latest.json?v=1.0.0%2Bbuild.5");
  EXPECT_EQ(HttpPeer::header_of(records[0], "Accept"), "application/json");

  UpdaterBuilder strict(UpdaterSettings{}, framework::SemanticVersion{1, 0, 0, {}, {}});
  auto refused = strict.endpoints({"http://h/latest.json"});
  EXPECT_EQ(refused.error().text,
            "The configured updater endpoint must use a secure protocol like `https`.");
  // The refused address was not kept, so the builder still has no endpoints.
  EXPECT_EQ(strict.build().error().text, "Updater does not have any endpoints set.");
}

TEST(UpdaterSettings, DownloadLimits) {
  auto plain = UpdaterSettings::from_json(Json::object()).value();
  EXPECT_EQ(plain.download_stall, std::chrono::seconds(60));
  // 1 << 30 is 1073741824 bytes, or 1 GiB.
  EXPECT_EQ(plain.download_max_bytes, std::uint64_t{1} << 30);
  auto set = UpdaterSettings::from_json(
      Json{{"download", Json{{"stallTimeoutMs", 500}, {"maxBytes", 1000}}}});
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(set->download_stall, std::chrono::milliseconds(500));
  EXPECT_EQ(set->download_max_bytes, 1000u);
  // Zero is an error, not a way to turn the stall limit off.
  EXPECT_EQ(UpdaterSettings::from_json(Json{{"download", Json{{"stallTimeoutMs", 0}}}}).error(),
            "the updater setting `stallTimeoutMs` is out of range");
  EXPECT_EQ(UpdaterSettings::from_json(Json{{"download", Json{{"maxBytes", "1 GB"}}}}).error(),
            "the updater setting `maxBytes` is not a whole number");
}

}  // namespace
}  // namespace orvik::updates
