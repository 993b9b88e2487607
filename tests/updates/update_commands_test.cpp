// The self-update commands as the page calls them, against a scripted loopback update server:
// the guards, the check, the install with its progress events and trace lines, the channel
// check whose offer is installed by resource id, the version history and the rollback.
#include "updates/update_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "update_test_support.hpp"

namespace orvik::updates {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The command count is fixed as well as the text, so adding or removing a row means changing this
// number along with the command list.
TEST(UpdateRows, EachRowIsItsLineOfTheCommandList) {
  const commands::RowSet rows = command_rows(UpdateHooks{});
  EXPECT_EQ(rows.size(), 10u);
  for (const commands::CommandRow& row : rows) {
    // The newlines on both sides make the search match a whole line; without them a row could pass
    // as a fragment of a longer one.
    const std::string line = "\n" + shell::testing::command_list_line(row) + "\n";
    EXPECT_NE(shell::testing::COMMAND_LIST.find(line), std::string_view::npos) << line;
  }
}

// A package server and a manifest server; the manifests point at the packages (this platform's
// packages of the program, version 4.3.62 and, for the rollback, 4.0.0).
class UpdateServer {
 public:
  UpdateServer()
      : key(dir),
        package(make_package(dir, "Orvik", "4.3.62")),
        old_package(make_package(dir, "Orvik", "4.0.0")) {
    // Integer division can leave a remainder, which the last piece takes: 1003 bytes go out as
    // 250, 250, 250 and 253.
    const std::size_t quarter = package.size() / 4;
    Json steps = Json::array();
    for (std::size_t i = 0; i < 4; ++i) {
      const std::size_t length = i == 3 ? package.size() - 3 * quarter : quarter;
      steps.push_back({{"data_b64", base::base64_encode(package.substr(i * quarter, length))}});
      // The pause after a piece spreads the body over time, so that the client can report progress
      // more than once instead of receiving everything in one go.
      steps.push_back({{"delay_ms", 60}});
    }
    // Both replies send the same bytes. One declares their length, the other is chunked and leaves
    // the client without a total.
    Json sized = {{"status", 200}, {"content_length", package.size()}, {"steps", steps}};
    Json unsized = {{"status", 200}, {"chunked", true}, {"steps", steps}};
    // The full length is announced but the connection closes after the first quarter, so the
    // download breaks off partway.
    Json broken = {{"status", 200},
                   {"content_length", package.size()},
                   {"steps", {steps[0], {{"delay_ms", 60}}, {{"close", true}}}}};
    // The tampered package is the good one with one byte appended, so a signature made over the
    // good bytes cannot match it. No route exists for /pkg-missing, which a later test uses as a
    // download that is not there.
    packages = std::make_unique<HttpPeer>(
        dir,
        Json{{"routes",
              {{{"path", "/pkg"}, {"replies", {sized}}},
               {{"path", "/pkg-unsized"}, {"replies", {unsized}}},
               {{"path", "/pkg-old"}, {"replies", {reply(200, old_package)}}},
               {{"path", "/pkg-tampered"}, {"replies", {reply(200, package + "!")}}},
               {{"path", "/pkg-empty"}, {"replies", {reply(200)}}},
               {{"path", "/pkg-broken"}, {"replies", {broken}}}}}},
        std::vector<std::string>{}, "packages");
  }

  // Starts the manifest server with `routes` (path → reply).
  void serve(const Json& routes) {
    // This has to run before updater() and manifest_paths(), which dereference the manifest
    // server. Offers can be built earlier, since they need just the package server and the key,
    // both ready after construction.
    Json list = Json::array();
    for (const auto& [path, answer] : routes.items()) {
      list.push_back({{"path", path}, {"replies", {answer}}});
    }
    manifests = std::make_unique<HttpPeer>(dir, Json{{"routes", list}}, std::vector<std::string>{},
                                           "manifests");
  }

  Json offer(std::string version, std::string_view package_path = "/pkg",
             Json extra = Json::object()) const {
    // The signature covers the good package whatever the path serves, except for /pkg-old, which
    // gets one over the old bytes. That is why the tampered path yields a well-formed offer that
    // fails at verification and not at the check.
    const std::string& signed_bytes = package_path == "/pkg-old" ? old_package : package;
    return reply(200, manifest(std::move(version), packages->url(package_path),
                               key.sign(signed_bytes), std::move(extra))
                          .dump());
  }

  // The placeholders go into the settings unfilled, so the program under test has to substitute
  // them itself. The public key belongs to the pair that signs the offers.
  Json updater() const {
    return loopback_updater({manifests->url("/update/{{target}}/{{arch}}/latest.json")},
                            key.public_key());
  }

  std::vector<std::string> manifest_paths() const {
    std::vector<std::string> paths;
    for (const auto& r : manifests->records()) {
      std::string target = r.at("target");
      // The query is cut off because channel requests carry a minute that changes between runs.
      // Without a question mark find gives npos and substr keeps the whole target.
      paths.push_back(target.substr(0, target.find('?')));
    }
    return paths;
  }

  // Declaration order matters here: the folder is created first because the key, the packages and
  // the servers use it, and it is destroyed last, after both servers are gone.
  TempDir dir;
  MinisignKey key;
  std::string package;
  std::string old_package;
  std::unique_ptr<HttpPeer> packages;
  std::unique_ptr<HttpPeer> manifests;
};

// This is the default endpoint of updater() after substitution, so the tests that rely on it
// expect a Linux x86_64 build.
constexpr std::string_view kLatest = "/update/linux/x86_64/latest.json";

// Both guards are set to refuse at first, so the air-gap answer proves which one is consulted
// first. Once the air gap is lifted, the registration answer appears. The empty trace at the end
// shows that a refused command stops before it writes its first line.
TEST(UpdateGuards, AirGapFirstThenRegistration) {
  UpdateProgram program(Json::object());
  auto page = program.page();
  program.trace->airgap = true;
  program.trace->registered = false;
  for (const char* command : {"check_for_updates", "install_update"}) {
    EXPECT_EQ(page.invoke(command).value, "Updater disabled: air-gapped build (VITE_AIRGAPPED)");
  }
  program.trace->airgap = false;
  EXPECT_EQ(page.invoke("check_update_on_channel", {{"channel", "stable"}}).value,
            "Updater unavailable in this session: restart the app");
  EXPECT_EQ(page.invoke("rollback_to_version", {{"version", "1.0.0"}}).value,
            "Updater unavailable in this session: restart the app");
  EXPECT_TRUE(program.trace->copy().empty());
}

TEST(CheckForUpdates, AnswersTheOfferAndTracesItsSteps) {
  UpdateServer server;
  server.serve({{std::string(kLatest),
                 server.offer("4.3.62", "/pkg",
                              {{"notes", "Fixes"}, {"pub_date", "2025-03-04T09:05:00Z"}})}});
  UpdateProgram program(server.updater());
  auto answer = program.page().invoke("check_for_updates");
  ASSERT_TRUE(answer.ok) << answer.value;
  // The date is not passed through as sent: 2025-03-04T09:05:00Z comes back with a space, an hour
  // without its leading zero, a fraction and a full offset.
  EXPECT_EQ(answer.value, (Json{{"available", true},
                                {"version", "4.3.62"},
                                {"body", "Fixes"},
                                {"date", "2025-03-04 9:05:00.0 +00:00:00"}}));
  auto lines = program.trace->copy();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "Checking for updates...");
  EXPECT_EQ(lines[1], "Current version: 4.3.61");
  EXPECT_EQ(lines[2], "System info: target=linux, arch=x86_64");
  EXPECT_EQ(lines[3], "Update found: 4.3.62");
  EXPECT_EQ(lines[4], "Update details: current=4.3.61, available=4.3.62");
  EXPECT_THAT(lines[5], HasSubstr("path: \"/pkg\""));
  // The configured endpoint as it stands: no channel path and no freshness query.
  auto record = server.manifests->records().at(0);
  EXPECT_EQ(record.at("target"), std::string(kLatest));
}

TEST(CheckForUpdates, SameVersionAndFailures) {
  UpdateServer server;
  server.serve({{std::string(kLatest), server.offer("4.3.61")}});
  UpdateProgram same(server.updater());
  EXPECT_EQ(same.page().invoke("check_for_updates").value, (Json{{"available", false}}));
  // Three lines are traced when the versions are equal, against six when an offer is found.
  EXPECT_EQ(same.trace->copy().size(), 3u);

  // Nothing listens on the closed port, so the check fails at the connection. The answer to the
  // page is one message, while the trace splits it into a summary and the detailed error.
  UpdateProgram unreachable(loopback_updater({closed_port_url()}, server.key.public_key()));
  auto failed = unreachable.page().invoke("check_for_updates");
  EXPECT_THAT(failed.value.get<std::string>(),
              ::testing::StartsWith("Failed to check for updates: "));
  auto lines = unreachable.trace->copy();
  EXPECT_THAT(lines.at(3), ::testing::StartsWith("Update check error: "));
  EXPECT_THAT(lines.at(4), ::testing::StartsWith("Error details: Network("));

  // Settings without endpoints make the updater itself unavailable, which is reported differently
  // from a failed request. The text is compared to the character, including its two full stops.
  UpdateProgram unconfigured(Json::object());
  EXPECT_EQ(unconfigured.page().invoke("check_for_updates").value,
            "Updater not available: Updater does not have any endpoints set.. This is normal in "
            "development builds.");
}

TEST(InstallUpdate, ProgressEventsThenTheNewVersionStartsAtTheRestart) {
  UpdateServer server;
  server.serve({{std::string(kLatest), server.offer("4.3.62")}});
  UpdateProgram program(server.updater());
  auto page = program.page();
  // Both listeners are registered before the install starts, so that no event of this download
  // comes before them.
  page.listen("update-progress");
  page.listen("update-download-finished");
  auto answer = page.invoke("install_update");
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_TRUE(answer.value.is_null());
  // Waiting for the finished event first gives the progress events sent ahead of it time to arrive
  // before they are read.
  ASSERT_TRUE(page.wait_events("update-download-finished", 1));
  auto progress = page.events("update-progress");
  ASSERT_FALSE(progress.empty());
  const std::uint64_t size = server.package.size();
  // The downloaded member is a running total and not a chunk size, so it must grow strictly from
  // one event to the next and end at the package size. With 1000 bytes, 250 downloaded must report
  // 25.0.
  std::uint64_t last = 0;
  for (const Json& event : progress) {
    EXPECT_EQ(event.at("total"), size);
    EXPECT_GT(event.at("downloaded").get<std::uint64_t>(), last);
    last = event.at("downloaded");
    EXPECT_DOUBLE_EQ(event.at("progress").get<double>(),
                     static_cast<double>(last) / static_cast<double>(size) * 100.0);
  }
  EXPECT_EQ(last, size);
  // The new version is in place of its own and the restart starts it.
  const fs::path started = program.app().restart_program();
  EXPECT_EQ(started, program.app_dir() / "current" / "orvik");
  // Running the started program proves that the new package's contents are in place, which the
  // path by itself would not show.
  EXPECT_EQ(run_output(started), "4.3.62\n");

  auto lines = program.trace->copy();
  // Seven is the least possible: four opening lines, at least one download line and two closing
  // lines. The number of download lines depends on how the body arrives, so the tail is indexed
  // from the end.
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(lines[0], "install_update: Starting update installation process");
  EXPECT_EQ(lines[1], "install_update: Checking for updates before install");
  EXPECT_EQ(lines[2], "install_update: Update found - version 4.3.62");
  EXPECT_THAT(lines[3], ::testing::StartsWith("install_update: Download URL: Url {"));
  EXPECT_EQ(lines[lines.size() - 3], fmt::format("downloaded {0} of Some({0}) (100.0%)", size));
  EXPECT_EQ(lines[lines.size() - 2], "download finished");
  EXPECT_EQ(lines.back(), "install_update: Update installed successfully");
}

TEST(InstallUpdate, UnsizedBodyAndTamperedPackage) {
  UpdateServer server;
  // One manifest server holds three offers, and the tests below choose among them by changing the
  // endpoint. 4.3.60 is just below the running 4.3.61.
  server.serve({{std::string(kLatest), server.offer("4.3.62", "/pkg-unsized")},
                {"/tampered/latest.json", server.offer("4.3.62", "/pkg-tampered")},
                {"/old/latest.json", server.offer("4.3.60")}});
  UpdateProgram unsized(server.updater());
  auto page = unsized.page();
  page.listen("update-progress");
  ASSERT_TRUE(page.invoke("install_update").ok);
  // With no declared length there is no total to divide by, so total is null and the percentage
  // stays at 0.0 through the whole download.
  for (const Json& event : page.events("update-progress")) {
    EXPECT_TRUE(event.at("total").is_null());
    EXPECT_EQ(event.at("progress"), 0.0);
  }
  auto lines = unsized.trace->copy();
  // The line is searched for instead of indexed, because its position depends on how many chunks
  // came before it.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      fmt::format("downloaded {} of None (0.0%)", server.package.size())),
            lines.end());

  Json tampered_settings = server.updater();
  tampered_settings["endpoints"] = {server.manifests->url("/tampered/latest.json")};
  UpdateProgram tampered(tampered_settings);
  auto tampered_page = tampered.page();
  tampered_page.listen("update-download-finished");
  auto refused = tampered_page.invoke("install_update");
  EXPECT_EQ(refused.value, "Failed to install update: the signature does not verify");
  // The finished event still comes although the install is refused, so it means that the bytes
  // have arrived and not that they were accepted.
  EXPECT_TRUE(tampered_page.wait_events("update-download-finished", 1));
  // A refused package must leave nothing behind: no version folder, and an empty path from the
  // restart because there is no new program to start.
  EXPECT_TRUE(version_folders(tampered.app_dir()).empty());
  EXPECT_TRUE(tampered.app().restart_program().empty());
  EXPECT_THAT(tampered.trace->copy().back(),
              ::testing::StartsWith("install_update: Download/install error - Signature("));

  // Never an older version through the plain install.
  Json old_settings = server.updater();
  old_settings["endpoints"] = {server.manifests->url("/old/latest.json")};
  UpdateProgram old(old_settings);
  EXPECT_EQ(old.page().invoke("install_update").value, "No update available");
  EXPECT_EQ(old.trace->copy().back(), "install_update: No update available");
  EXPECT_TRUE(version_folders(old.app_dir()).empty());
}

TEST(ChannelCheck, OfferHeldByResourceIdAndInstalledWithChannelMessages) {
  UpdateServer server;
  // The manifest is kept as a value so that it can be compared whole with the rawJson member of
  // the offer. The signature is over the package, which the unsized route serves unchanged.
  Json raw = manifest("4.3.62", server.packages->url("/pkg-unsized"),
                      server.key.sign(server.package), {{"pub_date", "2025-03-04T09:05:00+01:00"}});
  // Nightly has a manifest and stable answers 404, so a check that asked the wrong channel would
  // give the wrong result in either direction.
  server.serve({{"/nightly/update/linux/x86_64/latest.json", reply(200, raw.dump())},
                {std::string(kLatest), reply(404)}});
  UpdateProgram program(server.updater());
  auto page = program.page();
  auto first =
      page.invoke("check_update_on_channel", {{"channel", "nightly"}, {"timeoutMs", 20000}});
  ASSERT_TRUE(first.ok) << first.value;
  // The channel may be given as a name or as an object with a null value, and the timeout may be
  // left out. Checking again yields a second offer with its own id, so the first stays usable and
  // is the one installed below.
  auto second = page.invoke("check_update_on_channel", {{"channel", {{"nightly", nullptr}}}});
  ASSERT_TRUE(second.ok) << second.value;
  EXPECT_NE(first.value.at("rid"), second.value.at("rid"));
  EXPECT_EQ(first.value.at("currentVersion"), "4.3.61");
  EXPECT_EQ(first.value.at("version"), "4.3.62");
  // Here the date is returned exactly as the manifest wrote it, offset included, unlike the
  // reformatted date that check_for_updates gives.
  EXPECT_EQ(first.value.at("date"), "2025-03-04T09:05:00+01:00");
  EXPECT_TRUE(first.value.at("body").is_null());
  EXPECT_EQ(first.value.at("rawJson"), raw);
  // A missing channel manifest gives this fixed word instead of a sentence with the HTTP status.
  EXPECT_EQ(page.invoke("check_update_on_channel", {{"channel", "stable"}}).value,
            "update-channel-unavailable");
  EXPECT_THAT(server.manifest_paths(),
              ElementsAre("/nightly/update/linux/x86_64/latest.json",
                          "/nightly/update/linux/x86_64/latest.json", std::string(kLatest)));

  const std::uint32_t events = page.open_channel();
  auto installed =
      page.invoke("install_update_keeping_app",
                  {{"rid", first.value.at("rid")}, {"onEvent", page.channel_argument(events)}});
  ASSERT_TRUE(installed.ok) << installed.value;
  auto messages = page.channel_messages(events);
  ASSERT_GE(messages.size(), 3u);
  // The content length is null because the package is sent in chunks without a declared size.
  EXPECT_EQ(messages.front(), (Json{{"event", "Started"}, {"data", {{"contentLength", nullptr}}}}));
  EXPECT_EQ(messages.back(), (Json{{"event", "Finished"}}));
  std::uint64_t sum = 0;
  // The loop leaves out the first and last messages, Started and Finished. Unlike the
  // update-progress event, chunkLength is the size of one chunk, so the values are added up to
  // reach the package size.
  for (std::size_t i = 1; i + 1 < messages.size(); ++i) {
    EXPECT_EQ(messages[i].at("event"), "Progress");
    sum += messages[i].at("data").at("chunkLength").get<std::uint64_t>();
  }
  EXPECT_EQ(sum, server.package.size());
  EXPECT_EQ(run_output(program.app().restart_program()), "4.3.62\n");

  // No offer is held under id 7, and the answer names the id that was passed in.
  auto invalid = page.invoke("install_update_keeping_app",
                             {{"rid", 7}, {"onEvent", page.channel_argument(page.open_channel())}});
  EXPECT_EQ(invalid.value, "The resource id 7 is invalid.");
}

TEST(ChannelCheck, DownloadFailuresKeepTheOfferInstallable) {
  UpdateServer server;
  server.serve({{"/broken/latest.json", server.offer("4.3.62", "/pkg-broken")},
                {"/missing/latest.json", server.offer("4.3.62", "/pkg-missing")},
                {"/empty/latest.json", server.offer("4.3.62", "/pkg-empty")}});
  struct Case {
    std::string path;
    std::vector<std::string> events;  // the "event" members on the channel
  };
  // A broken body starts and progresses but does not finish. A missing package gives an error
  // status and no message at all. An empty body delivers no chunk, so Finished arrives without a
  // Started before it.
  const Case cases[] = {
      {"/broken", {"Started", "Progress"}}, {"/missing", {}}, {"/empty", {"Finished"}}};
  for (const Case& c : cases) {
    Json settings = server.updater();
    settings["endpoints"] = {server.manifests->url(c.path + "/latest.json")};
    UpdateProgram program(settings);
    auto page = program.page();
    auto offer = page.invoke("check_update_on_channel", {{"channel", "stable"}});
    ASSERT_TRUE(offer.ok) << offer.value;
    // The second attempt uses the same resource id: a failed download must not use up the offer,
    // or this round would answer that the id is invalid. Opening a new channel per attempt keeps
    // the two sets of events apart.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const std::uint32_t channel = page.open_channel();
      auto failed = page.invoke(
          "install_update_keeping_app",
          {{"rid", offer.value.at("rid")}, {"onEvent", page.channel_argument(channel)}});
      EXPECT_THAT(failed.value.get<std::string>(),
                  ::testing::StartsWith("Failed to download the update: "))
          << c.path;
      std::vector<std::string> events;
      for (const Json& m : page.channel_messages(channel)) events.push_back(m.at("event"));
      EXPECT_EQ(events, c.events) << c.path;
    }
    EXPECT_TRUE(version_folders(program.app_dir()).empty());
  }
}

TEST(ChannelCheck, StableOffersTheReleaseToAPreReleaseBuild) {
  const auto v = [](const char* text) { return framework::SemanticVersion::parse(text).value(); };
  // 4.3.61 sorts below 4.4.0-nightly.3, yet stable offers it, so that someone leaving a
  // pre-release can get back to a release. Nightly, in the next line, keeps to newer versions.
  EXPECT_TRUE(channel_offers(Channel::stable, v("4.4.0-nightly.3"), v("4.3.61")));
  EXPECT_FALSE(channel_offers(Channel::nightly, v("4.4.0-nightly.3"), v("4.3.61")));
  EXPECT_FALSE(channel_offers(Channel::stable, v("4.3.61"), v("4.3.61")));
  EXPECT_TRUE(channel_offers(Channel::nightly, v("4.3.61"), v("4.3.62")));
  // Being on stable is not enough: the offered version is itself a pre-release, and it is lower
  // because beta sorts before nightly.
  EXPECT_FALSE(channel_offers(Channel::stable, v("2.2.0-nightly.4"), v("2.2.0-beta.1")));
}

TEST(VersionHistory, ChannelsStatusesAndShapes) {
  UpdateServer server;
  // The served history claims version 0.0.1 and has an extra channel member. The first must be
  // replaced by the running version, the second passed on unchanged. The bad route has an object
  // where a list belongs, and the redirect leads to the good one.
  server.serve(
      {{"/update/linux/x86_64/versions.json",
        reply(200, R"({"versions": [{"a": 1}], "current_version": "0.0.1", "channel": "x"})")},
       {"/bad/versions.json", reply(200, R"({"versions": {}})")},
       {"/redirect/versions.json",
        reply(302, "",
              Json::array({Json::array({"Location", "/update/linux/x86_64/versions.json"})}))}});
  // Every call builds a new program around the given endpoint, whose latest.json is swapped for
  // versions.json when the history is fetched.
  auto history = [&](const std::string& endpoint, const Json& args) {
    Json settings = server.updater();
    settings["endpoints"] = {server.manifests->url(endpoint)};
    UpdateProgram program(settings);
    return program.page().invoke("get_version_history", args).value;
  };
  const Json passed = {{"versions", {{{"a", 1}}}}, {"current_version", "4.3.61"}, {"channel", "x"}};
  EXPECT_EQ(history("/update/{{target}}/{{arch}}/latest.json", Json::object()), passed);
  // An explicit null channel behaves like a missing one, and the redirect is followed to the same
  // history.
  EXPECT_EQ(history("/redirect/latest.json", {{"channel", nullptr}}), passed);
  // The server has no nightly history. On that channel this counts as an empty list, whereas the
  // 404 without a channel argument below is reported as an error.
  EXPECT_EQ(history("/update/{{target}}/{{arch}}/latest.json", {{"channel", "nightly"}}),
            (Json{{"current_version", "4.3.61"}, {"versions", Json::array()}}));
  EXPECT_THAT(history("/nothing/latest.json", Json::object()).get<std::string>(),
              ::testing::StartsWith("Failed to fetch version history: HTTP status 404"));
  EXPECT_EQ(history("/bad/latest.json", Json::object()),
            "Failed to fetch version history: Invalid version history response");

  UpdateProgram airgapped(server.updater());
  airgapped.trace->airgap = true;
  // The request count is taken before and after, which shows that the air-gapped program answers
  // with an empty history without contacting the server. The check and install commands refuse
  // with an error instead.
  const std::size_t before = server.manifests->records().size();
  EXPECT_EQ(airgapped.page().invoke("get_version_history").value,
            (Json{{"current_version", "4.3.61"}, {"versions", Json::array()}}));
  EXPECT_EQ(server.manifests->records().size(), before);
  // Null settings mean that there is no updater configuration at all, which has its own message,
  // distinct from the one for settings that lack endpoints.
  UpdateProgram unconfigured(Json(nullptr));
  EXPECT_EQ(unconfigured.page().invoke("get_version_history").value, "Updater is not configured");
}

TEST(Rollback, InstallsTheNamedOlderVersion) {
  UpdateServer server;
  // Just the rollback address is served, so the command cannot succeed through latest.json.
  // Version 4.0.0 is below the running 4.3.61, and a plain install would not offer it.
  server.serve({{"/update/linux/x86_64/rollback/4.0.0.json", server.offer("4.0.0", "/pkg-old")}});
  UpdateProgram program(server.updater());
  auto page = program.page();
  page.listen("update-progress");
  auto answer = page.invoke("rollback_to_version", {{"version", "4.0.0"}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_FALSE(page.events("update-progress").empty());
  // The whole trace is compared: the download reports its progress to the page through events but
  // adds no line per chunk here, unlike install_update.
  EXPECT_THAT(program.trace->copy(),
              ElementsAre("rollback_to_version: Starting rollback to version 4.0.0",
                          "rollback_to_version: Found version 4.0.0 for rollback",
                          "rollback_to_version: Download finished",
                          "rollback_to_version: Successfully rolled back to 4.0.0"));
  EXPECT_EQ(run_output(program.app().restart_program()), "4.0.0\n");

  // The version becomes part of a file name in the request, so one that would climb out of the
  // rollback folder is refused.
  auto invalid = page.invoke("rollback_to_version", {{"version", "../x"}});
  EXPECT_EQ(invalid.value, "Invalid rollback version");
  auto missing = page.invoke("rollback_to_version", {{"version", "3.0.0"}, {"channel", "nightly"}});
  EXPECT_THAT(missing.value.get<std::string>(),
              ::testing::StartsWith("Failed to fetch version 3.0.0: "));
  // The last request shows that the nightly segment stands in front of the whole path for rollback
  // manifests too, and that the version was placed in the file name.
  EXPECT_EQ(server.manifest_paths().back(), "/nightly/update/linux/x86_64/rollback/3.0.0.json");
}

}  // namespace
}  // namespace orvik::updates
