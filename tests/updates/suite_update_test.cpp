// The suite: membership, the installed siblings as the machine reports them, their update
// addresses, the update check of each and the install of one through this platform's installer,
// and a sibling that the installer put on the machine, found and updated.
#include "updates/suite_update.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>

#include "base/log.hpp"
#include "platform/installer.hpp"
#include "update_test_support.hpp"

namespace orvik::updates {
namespace {

using namespace testing;
using ::testing::ElementsAre;

TEST(SuiteIdentity, MembershipSchemesAndLaunchCommands) {
  const std::string own = "com.acme.suite";
  // A member is the own identifier, a dot and at least one more non-empty label, compared with
  // letter case. So com.acme.suite.notes belongs, while the identifier itself, its parent
  // com.acme, the empty label in ..x and the bare trailing dot do not.
  const std::pair<const char*, bool> members[] = {
      {"com.acme.suite", false}, {"com.acme.suite.notes", true},  {"com.acme.other", false},
      {"com.acme", false},       {"COM.acme.suite.notes", false}, {"com.acme.suite..x", false},
      {"com.acme.suite.", false}};
  for (auto [other, want] : members) EXPECT_EQ(same_suite_identifier(own, other), want) << other;
  // Membership is decided first: a non-member gets not-same-suite, and a true member gets as far
  // as the platform answer.
  EXPECT_EQ(suite_quit_refusal_reason(own, own), "not-same-suite");
  EXPECT_EQ(suite_quit_refusal_reason(own, "com.acme.suite.notes"), "unsupported-os");

  EXPECT_TRUE(is_valid_scheme("zandrel-ferrow"));
  EXPECT_FALSE(is_valid_scheme("Zandrel"));
  EXPECT_FALSE(is_valid_scheme(std::string(65, 'a')));
  EXPECT_FALSE(is_valid_scheme("1abc"));

  // A quoted command ends at its closing quote, so spaces stay in the path; an unquoted one ends
  // at the first space, which cuts /opt/My Notes/notes to /opt/My. An unclosed quote, empty quotes
  // and blanks give no path.
  const std::pair<const char*, std::optional<std::string>> commands[] = {
      {"  \"/opt/My Notes/notes\" \"%u\"", "/opt/My Notes/notes"},
      {"/opt/notes/notes --url %u", "/opt/notes/notes"},
      {"/opt/My Notes/notes %u", "/opt/My"},
      {"\"/opt/notes", std::nullopt},
      {"\"\"", std::nullopt},
      {"   ", std::nullopt}};
  for (const auto& [command, want] : commands) {
    EXPECT_EQ(launch_command_executable(command), want) << command;
  }
  // The second label is the vendor part, and an identifier without dots is returned whole.
  // installed_suite_version matches this part with an entry's publisher.
  EXPECT_EQ(identifier_vendor_part("com.acme.suite.notes"), "acme");
  EXPECT_EQ(identifier_vendor_part("single"), "single");
}

class SuiteMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    executable = dir / "Notes";
    spit(executable, "binary");
    // The handler is how a sibling is found: its command leads to the executable, whose existence
    // then decides whether the sibling counts as installed.
    registry.handlers["acme-notes"] = "\"" + executable.string() + "\" \"%u\"";
  }
  SuiteTarget notes() const {
    return SuiteTarget{"notes", "notes", "com.acme.suite.notes", "Notes", "acme-notes"};
  }

  TempDir dir;
  fs::path executable;
  platform::FakeAppRegistry registry;
};

TEST_F(SuiteMachine, InstalledVersionFromTheEntries) {
  using Entry = platform::UninstallEntry;
  // Nothing qualifies: the executable exists, so the version is unknown.
  registry.entries = {Entry{"Notes", "acme", std::nullopt}, Entry{"Notes", "Acme GmbH", "9.9.9"}};
  // The first entry has no version; the second has one, but its publisher Acme GmbH is not the
  // vendor part acme as a whole, so its 9.9.9 must not be used.
  EXPECT_EQ(std::get<std::string>(installed_suite_version(registry, notes())), "unknown-version");
  // A publisher that matches the vendor part wins over an earlier entry without one.
  registry.entries = {Entry{"notes", std::nullopt, "1.0.0"}, Entry{"NOTES", "ACME", "2.0.0"}};
  // Product name and publisher both match without regard to letter case: NOTES and ACME fit Notes
  // and acme. std::get throws if the answer holds another alternative, which fails the test.
  auto found = std::get<SuiteInstallation>(installed_suite_version(registry, notes()));
  EXPECT_EQ(found.version, "2.0.0");
  EXPECT_EQ(found.executable, executable.string());
  EXPECT_FALSE(found.running);
  registry.entries = {Entry{"Notes", std::nullopt, "1.0.0"}};
  EXPECT_EQ(std::get<SuiteInstallation>(installed_suite_version(registry, notes())).version,
            "1.0.0");
  // Running: the same path, letter case aside.
  std::string upper = executable.string();
  upper.replace(upper.size() - 5, 5, "NOTES");
  registry.processes = {"/usr/bin/other", upper};
  EXPECT_TRUE(std::get<SuiteInstallation>(installed_suite_version(registry, notes())).running);

  // This target has a handler whose file was never created, which means not installed here; the
  // listing further down treats the same target differently.
  SuiteTarget missing_file = notes();
  registry.handlers["acme-gone"] = (dir / "gone").string();
  missing_file.scheme = "acme-gone";
  EXPECT_TRUE(
      std::holds_alternative<NotInstalled>(installed_suite_version(registry, missing_file)));
  SuiteTarget bad_scheme = notes();
  bad_scheme.scheme = "Acme-Notes";
  EXPECT_TRUE(std::holds_alternative<NotInstalled>(installed_suite_version(registry, bad_scheme)));

  // The listing keeps a target with a handler even when its file is gone; a bad scheme is left out.
  registry.processes = {(dir / "gone").string()};
  // Only the scheme was changed in the copies, so both rows have the id notes. The second is the
  // target whose file is gone, and it counts as running because the process list still names that
  // path.
  auto running = running_suite_apps(registry, {notes(), missing_file, bad_scheme});
  EXPECT_THAT(running, ElementsAre(std::pair<std::string, bool>{"notes", false},
                                   std::pair<std::string, bool>{"notes", true}));
  // Counts the process listings taken: with no valid target left, the registry must not be asked
  // for one.
  registry.snapshots = 0;
  EXPECT_TRUE(running_suite_apps(registry, {bad_scheme}).empty());
  EXPECT_EQ(registry.snapshots, 0);
}

TEST(SuiteEndpoints, BrandPathsBeforeTheUpdatePath) {
  const std::string path = "/update/{{target}}/{{arch}}/latest.json";
  // The brand goes directly before the update path. A single brand segment already there is
  // replaced, so green becomes blue, but green/x is not such a segment and stays, with brands/blue
  // after it. With the path twice in the address, the first occurrence is the one that counts.
  const std::pair<std::string, std::string> cases[] = {
      {"https://H" + path, "https://H/brands/blue" + path},
      {"https://H/brands/green" + path, "https://H/brands/blue" + path},
      {"https://H/brands/green/x" + path, "https://H/brands/green/x/brands/blue" + path},
      {"https://H/brands/green" + path + path, "https://H/brands/blue" + path + path},
      {"H" + path, "the updater endpoint has no scheme"},
      {"https://" + path, "the updater endpoint has no host"},
      {"https:///brands/green" + path, "the updater endpoint has no host"},
      {"https://H/latest.json", "the updater endpoint has no /update/{{target}}/{{arch}}/ path"},
  };
  for (const auto& [endpoint, want] : cases) {
    auto got = rewrite_suite_endpoint(endpoint, "blue");
    EXPECT_EQ(got ? *got : got.error(), want) << endpoint;
  }
  EXPECT_EQ(rewrite_suite_endpoint("https://H" + path, "default").value(), "https://H" + path);
  // 64 characters is the longest release id accepted; 65, the empty id, a dot, an underscore and
  // an upper-case letter are refused below.
  EXPECT_TRUE(rewrite_suite_endpoint("https://H" + path, std::string(64, 'a')));
  for (const std::string& bad : {std::string(65, 'a'), std::string(), std::string("a.b"),
                                 std::string("a_b"), std::string("Blue")}) {
    EXPECT_EQ(rewrite_suite_endpoint("https://H" + path, bad).error(),
              fmt::format("invalid release id {:?}", bad));
  }

  const Json updater = {{"endpoints", {"https://H" + path}}};
  // Traced: the host H is lower-cased, nightly goes in front of the brand path, {{target}} and
  // {{arch}} become linux and x86_64, and 120 appears as fresh=2.
  auto nightly = suite_updater_endpoints_from(&updater, "4.3.61", Channel::nightly, "blue", 120);
  EXPECT_EQ(nightly.value(),
            std::vector<std::string>{
                "https://h/nightly/brands/blue/update/linux/x86_64/latest.json?fresh=2"});
  const Json empty = {{"endpoints", Json::array()}};
  // BAD would be refused as a release id, so this also fixes the order: missing endpoints are
  // reported first.
  EXPECT_EQ(suite_updater_endpoints_from(&empty, "1.0.0", Channel::stable, "BAD", 0).error(),
            "Updater endpoints are not configured");
  const Json mixed = {{"endpoints", {"https://H" + path, 5}}};
  EXPECT_EQ(suite_updater_endpoints_from(&mixed, "1.0.0", Channel::stable, "blue", 0).error(),
            "Invalid updater endpoint");
}

// A sibling "notes" installed at 2.1.0 whose update server offers 2.1.1, under several release
// ids: "notes" (its package), "slow" (the same, sent slowly), "bad" (a body that does not match
// its signature), "other" (another product's package) and "damaged" (a cut archive).
class SuiteCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    executable = dir / "Notes";
    spit(executable, "binary");
    package = make_package(dir, "Notes", "2.1.1", "Notes");
    const std::string other = make_package(dir, "Other", "2.1.1", "Notes");
    const std::string damaged = package.substr(0, package.size() / 2);
    const std::size_t half = package.size() / 2;
    // Announces the full length, sends one half, waits 1500 ms and sends the rest. The pause keeps
    // an install in progress long enough for a second call to meet it.
    Json slow = {{"status", 200},
                 {"content_length", package.size()},
                 {"steps",
                  {{{"data_b64", base::base64_encode(package.substr(0, half))}},
                   {{"delay_ms", 1500}},
                   {{"data_b64", base::base64_encode(package.substr(half))}}}}};
    // This server has to exist before the manifests are written, because they contain its
    // addresses. The reply for /bad.tar.gz has one byte more than the package that was signed.
    packages = std::make_unique<HttpPeer>(
        dir,
        Json{{"routes",
              {{{"path", "/notes.tar.gz"}, {"replies", {reply(200, package)}}},
               {{"path", "/slow.tar.gz"}, {"replies", {slow}}},
               {{"path", "/bad.tar.gz"}, {"replies", {reply(200, package + "x")}}},
               {{"path", "/other.tar.gz"}, {"replies", {reply(200, other)}}},
               {{"path", "/damaged.tar.gz"}, {"replies", {reply(200, damaged)}}}}}},
        std::vector<std::string>{}, "packages");
    Json routes = Json::array();
    auto offer = [&](const std::string& release, const Json& doc) {
      routes.push_back({{"path", "/brands/" + release + "/update/linux/x86_64/latest.json"},
                        {"replies", {reply(200, doc.dump())}}});
    };
    offer("notes", manifest("v2.1.1", packages->url("/notes.tar.gz"), key.sign(package),
                            {{"pub_date", "2025-03-04T09:05:00+01:00"}, {"notes", "New"}}));
    offer("slow", manifest("2.1.1", packages->url("/slow.tar.gz"), key.sign(package)));
    offer("bad", manifest("2.1.1", packages->url("/bad.tar.gz"), key.sign(package)));
    // Signed over its own bytes, like the damaged one below, so both pass the signature and the
    // installer is what refuses them.
    offer("other", manifest("2.1.1", packages->url("/other.tar.gz"), key.sign(other)));
    offer("damaged", manifest("2.1.1", packages->url("/damaged.tar.gz"), key.sign(damaged)));
    manifests = std::make_unique<HttpPeer>(dir, Json{{"routes", routes}},
                                           std::vector<std::string>{}, "manifests");
    program = std::make_unique<UpdateProgram>(loopback_updater(
        {manifests->url("/update/{{target}}/{{arch}}/latest.json")}, key.public_key()));
    // Both siblings lead to the same executable. The record's version has a leading v, which the
    // check must accept and report unchanged, and Bad has no publisher, so it is matched by name
    // alone.
    program->registry->change([&](platform::FakeAppRegistry& r) {
      r.handlers["orvik-notes"] = "\"" + executable.string() + "\" \"%u\"";
      r.handlers["orvik-bad"] = executable.string();
      r.entries = {{"Notes", "example", "v2.1.0"}, {"Bad", std::nullopt, "2.1.0"}};
    });
  }

  static Json target(std::string id, std::string release, std::string identifier,
                     std::string product, std::string scheme) {
    return {{"id", id},
            {"releaseId", release},
            {"identifier", identifier},
            {"productName", product},
            {"scheme", scheme}};
  }
  Json notes(std::string release = "notes") const {
    return target("notes", release, "com.example.orvik-test.notes", "Notes", "orvik-notes");
  }
  // The offer's resource id for the sibling under `release`.
  Json offered(framework::headless::TestClient& page, std::string release) const {
    // Makes a fresh check for each call, so the returned resource id belongs to a new offer. at()
    // throws when the check gave no update, which fails the test.
    auto answer = page.invoke("suite_updates_check",
                              {{"channel", "stable"}, {"apps", {notes(std::move(release))}}});
    return answer.value.at(0).at("update").at("rid");
  }
  fs::path sibling_dir() const { return program->app_dir("com.example.orvik-test.notes"); }

  // The folder comes first because the key and the servers are built in it, and the program last,
  // so it is destroyed before the servers it talks to.
  TempDir dir;
  MinisignKey key{dir};
  fs::path executable;
  std::string package;
  std::unique_ptr<HttpPeer> packages;
  std::unique_ptr<HttpPeer> manifests;
  std::unique_ptr<UpdateProgram> program;
};

TEST_F(SuiteCommands, OneEntryPerTargetThenInstallThroughTheInstaller) {
  auto page = program->page();
  // Rows must come back in request order, one per target. notes is listed twice to show that
  // duplicates are answered separately, each with a resource id of its own.
  const Json apps = {notes(), target("self", "default", "com.example.orvik-test", "Orvik", "orvik"),
                     target("gone", "gone", "com.example.orvik-test.gone", "Gone", "orvik-gone"),
                     target("bad", "bad", "com.example.orvik-test.bad", "Bad", "orvik-bad"),
                     notes()};
  auto answer = page.invoke("suite_updates_check", {{"channel", "stable"}, {"apps", apps}});
  ASSERT_TRUE(answer.ok) << answer.value;
  ASSERT_EQ(answer.value.size(), 5u);
  const Json& offered = answer.value[0];
  EXPECT_EQ(offered.at("installed"), (Json{{"version", "v2.1.0"}, {"running", false}}));
  EXPECT_EQ(offered.at("update").at("version"), "2.1.1");
  EXPECT_EQ(offered.at("update").at("body"), "New");
  EXPECT_EQ(offered.at("update").at("date"), "2025-03-04T09:05:00+01:00");
  EXPECT_TRUE(offered.at("error").is_null());
  EXPECT_EQ(answer.value[1], (Json{{"id", "self"},
                                   {"installed", nullptr},
                                   {"update", nullptr},
                                   {"error", "not-same-suite"}}));
  EXPECT_EQ(
      answer.value[2],
      (Json{{"id", "gone"}, {"installed", nullptr}, {"update", nullptr}, {"error", nullptr}}));
  EXPECT_NE(answer.value[4].at("update").at("rid"), offered.at("update").at("rid"));

  const std::uint32_t events = page.open_channel();
  auto installed = page.invoke(
      "suite_update_install",
      {{"rid", offered.at("update").at("rid")}, {"onEvent", page.channel_argument(events)}});
  ASSERT_TRUE(installed.ok) << installed.value;
  // The fake registry's entries do not change with an install, so the new answer is still v2.1.0
  // even though 2.1.1 is now under current.
  EXPECT_EQ(installed.value, "v2.1.0");  // what the machine reports afterwards
  EXPECT_EQ(run_output(sibling_dir() / "current" / "Notes"), "2.1.1\n");
  auto messages = page.channel_messages(events);
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages.front().at("event"), "Started");
  EXPECT_EQ(messages.back(), (Json{{"event", "Finished"}}));

  // One sibling install at a time: a second call while one downloads is "busy" at once.
  auto slow =
      page.start("suite_update_install", {{"rid", this->offered(page, "slow")},
                                          {"onEvent", page.channel_argument(page.open_channel())}});
  // Waits until the server has seen the slow download's request. Without this the second call
  // could come before the first one holds the install, and would then go ahead instead of being
  // busy.
  ASSERT_TRUE(base::testing::eventually([&] {
    for (const Json& r : packages->records()) {
      if (r.at("target") == "/slow.tar.gz") return true;
    }
    return false;
  }));
  const std::uint32_t quiet = page.open_channel();
  EXPECT_EQ(page.invoke("suite_update_install", {{"rid", offered.at("update").at("rid")},
                                                 {"onEvent", page.channel_argument(quiet)}})
                .value,
            "busy");
  EXPECT_TRUE(page.channel_messages(quiet).empty());
  // The slow install has to end before the next ones, or they would be refused as busy.
  EXPECT_TRUE(slow.wait().ok);

  // The installer's refusals, each leaving the installed versions as they were.
  const auto folders = version_folders(sibling_dir());
  for (auto [release, want] : std::vector<std::pair<std::string, std::string>>{
           {"other", "identity-mismatch"}, {"damaged", "install-failed"}}) {
    auto failed = page.invoke("suite_update_install",
                              {{"rid", this->offered(page, release)},
                               {"onEvent", page.channel_argument(page.open_channel())}});
    EXPECT_EQ(failed.value, want) << release;
  }
  // Stands for an installer in another process. The lock file is there from the installs above,
  // and the installer's Busy gives the same code as the program's own one-at-a-time rule.
  base::UniqueFd lock(::open((sibling_dir() / ".install.lock").c_str(), O_RDWR));
  ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);
  EXPECT_EQ(
      page.invoke("suite_update_install", {{"rid", offered.at("update").at("rid")},
                                           {"onEvent", page.channel_argument(page.open_channel())}})
          .value,
      "busy");
  EXPECT_EQ(version_folders(sibling_dir()), folders);
}

TEST_F(SuiteCommands, ServerFailuresBecomeEntryCodes) {
  std::vector<std::string> warnings;
  std::mutex mu;
  // Log lines may come from other threads, hence the mutex; the filter keeps unrelated lines out
  // of the count.
  auto capture = [&](std::string_view line) {
    std::lock_guard lock(mu);
    if (line.find("app_core::suite_update") != std::string_view::npos) warnings.emplace_back(line);
  };
  base::log::set_sink_for_tests(capture);
  // No release of this brand on the server: every address answers 404.
  auto page = program->page();
  // A manifest for the release other exists at /brands/other/, but the nightly channel asks under
  // /nightly/brands/other/, where no route is set.
  const Json other =
      target("other", "other", "com.example.orvik-test.notes", "Notes", "orvik-notes");
  auto answer = page.invoke("suite_updates_check", {{"channel", "nightly"}, {"apps", {other}}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value[0].at("error"), "update-channel-unavailable");
  EXPECT_EQ(answer.value[0].at("installed").at("version"), "v2.1.0");
  // The server unreachable: "network", with one warning.
  UpdateProgram offline(loopback_updater(
      {closed_port_url("/update/{{target}}/{{arch}}/latest.json")}, key.public_key()));
  offline.registry->change([&](platform::FakeAppRegistry& r) {
    r.handlers["orvik-notes"] = executable.string();
    // The name matches twice. 2.1 is not a full three-part version, and the search does not go on
    // to the usable 2.1.0 behind it.
    r.entries = {{"Notes", std::nullopt, "2.1"}, {"Notes", std::nullopt, "2.1.0"}};
  });
  auto network = offline.page().invoke(
      "suite_updates_check", {{"channel", "stable"}, {"apps", {notes()}}, {"timeoutMs", 20000}});
  base::log::set_sink_for_tests({});
  EXPECT_EQ(network.value[0].at("error"), "unknown-version");  // "2.1" is the first entry
  // An unknown version ends the check before the unreachable server matters, so no warning is
  // logged; the 404 answer above leaves none either.
  EXPECT_TRUE(warnings.empty());
  offline.registry->change(
      [&](platform::FakeAppRegistry& r) { r.entries.erase(r.entries.begin()); });
  base::log::set_sink_for_tests(capture);
  network = offline.page().invoke(
      "suite_updates_check", {{"channel", "stable"}, {"apps", {notes()}}, {"timeoutMs", 20000}});
  base::log::set_sink_for_tests({});
  EXPECT_EQ(network.value[0].at("error"), "network");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("suite update check for notes: "), std::string::npos);
}

TEST_F(SuiteCommands, RefusalsBeforeAnyInstall) {
  auto page = program->page();
  const Json apps = {notes(),
                     target("bad", "bad", "com.example.orvik-test.bad", "Bad", "orvik-bad")};
  auto answer = page.invoke("suite_updates_check", {{"channel", "stable"}, {"apps", apps}});
  ASSERT_TRUE(answer.ok) << answer.value;
  auto install = [&](const Json& rid) {
    return page
        .invoke("suite_update_install",
                {{"rid", rid}, {"onEvent", page.channel_argument(page.open_channel())}})
        .value;
  };
  // The package does not match its signature: never written, never installed.
  EXPECT_EQ(install(answer.value[1].at("update").at("rid")), "signature");
  EXPECT_EQ(install(7), "The resource id 7 is invalid.");
  // Running is looked up again at install time: nothing was running when the check made its offer,
  // and the offer is refused all the same once the process appears.
  program->registry->change(
      [&](platform::FakeAppRegistry& r) { r.processes = {executable.string()}; });
  EXPECT_EQ(install(answer.value[0].at("update").at("rid")), "running");
  EXPECT_TRUE(version_folders(sibling_dir()).empty());

  // The program's own identifier is no sibling, so its row is left out here, whereas
  // suite_updates_check answers it with an error entry.
  auto running = page.invoke(
      "suite_apps_running",
      {{"apps", {notes(), target("self", "default", "com.example.orvik-test", "Orvik", "orvik")}}});
  EXPECT_EQ(running.value, (Json::array({{{"id", "notes"}, {"running", true}}})));

  // Set on a program that has already answered calls, so the switch is read when a call arrives.
  // The list of apps is empty and the call is still refused.
  program->trace->airgap = true;
  EXPECT_EQ(
      page.invoke("suite_updates_check", {{"channel", "stable"}, {"apps", Json::array()}}).value,
      "Updater disabled: air-gapped build (VITE_AIRGAPPED)");
  EXPECT_FALSE(
      page.invoke("suite_updates_check", {{"channel", "Stable"}, {"apps", Json::array()}}).ok);
}

// A sibling that this platform's installer put on the machine: found through its record and its
// scheme's handler, with its version, checked at its brand's addresses and updated in place.
TEST(SuiteOnThisMachine, SiblingInstalledThroughTheInstallerIsFoundAndChecked) {
  TempDir dir;
  MinisignKey key(dir);
  UpdateTree tree(dir, key);
  // Published under the brand path, which the check derives from the plain endpoint and the
  // release id notes.
  tree.publish("2.1.1", make_package(dir, "Notes", "2.1.1", "notes"),
               {"--path", "brands/notes/update/linux/x86_64"});
  const fs::path apps = dir / "apps";
  // The real registry over the same apps folder takes the place of the fake one, so the
  // installer's records feed the checks.
  UpdateProgram program(loopback_updater({tree.endpoint()}, key.public_key()),
                        "com.example.orvik-test", "4.3.61", InstallPlace{apps, {}},
                        platform::linux_app_registry(apps));
  const fs::path file = dir / "notes-2.1.0.tar.gz";
  spit(file, make_package(dir, "Notes", "2.1.0", "notes"));
  base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(platform::install_package(
      apps, fd.get(), {"com.example.orvik-test.notes", "Notes", "example", "orvik-notes", "notes"},
      "2.1.0", {}));

  auto page = program.page();
  const Json notes = {{"id", "notes"},
                      {"releaseId", "notes"},
                      {"identifier", "com.example.orvik-test.notes"},
                      {"productName", "Notes"},
                      {"scheme", "orvik-notes"}};
  auto checked = page.invoke("suite_updates_check", {{"channel", "stable"}, {"apps", {notes}}});
  ASSERT_TRUE(checked.ok) << checked.value;
  EXPECT_EQ(checked.value[0].at("installed"), (Json{{"version", "2.1.0"}, {"running", false}}));
  EXPECT_EQ(checked.value[0].at("update").at("version"), "2.1.1");
  auto installed = page.invoke("suite_update_install",
                               {{"rid", checked.value[0].at("update").at("rid")},
                                {"onEvent", page.channel_argument(page.open_channel())}});
  // Unlike with the fake registry, the new record is read back here, so the answer is the new
  // version.
  EXPECT_EQ(installed.value, "2.1.1");
  const fs::path sibling = apps / "com.example.orvik-test.notes";
  EXPECT_EQ(run_output(sibling / "current" / "notes"), "2.1.1\n");
  EXPECT_EQ(run_output(sibling / "previous" / "notes"), "2.1.0\n");
  auto again = page.invoke("suite_updates_check", {{"channel", "stable"}, {"apps", {notes}}});
  EXPECT_EQ(again.value[0].at("installed").at("version"), "2.1.1");
  // The server still offers 2.1.1, which now equals the installed version, so there is no update.
  EXPECT_TRUE(again.value[0].at("update").is_null());
}

}  // namespace
}  // namespace orvik::updates
