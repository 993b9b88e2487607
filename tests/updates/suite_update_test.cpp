// The suite: membership, the installed siblings as the machine reports them, their update
// addresses, the update check of each and the install of one through the stand-in installer.
#include "updates/suite_update.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "update_test_support.hpp"

namespace orvik::updates {
namespace {

using namespace testing;
using ::testing::ElementsAre;

TEST(SuiteIdentity, MembershipSchemesAndLaunchCommands) {
  const std::string own = "com.acme.suite";
  const std::pair<const char*, bool> members[] = {
      {"com.acme.suite", false}, {"com.acme.suite.notes", true},  {"com.acme.other", false},
      {"com.acme", false},       {"COM.acme.suite.notes", false}, {"com.acme.suite..x", false},
      {"com.acme.suite.", false}};
  for (auto [other, want] : members) EXPECT_EQ(same_suite_identifier(own, other), want) << other;
  EXPECT_EQ(suite_quit_refusal_reason(own, own), "not-same-suite");
  EXPECT_EQ(suite_quit_refusal_reason(own, "com.acme.suite.notes"), "unsupported-os");

  EXPECT_TRUE(is_valid_scheme("zandrel-ferrow"));
  EXPECT_FALSE(is_valid_scheme("Zandrel"));
  EXPECT_FALSE(is_valid_scheme(std::string(65, 'a')));
  EXPECT_FALSE(is_valid_scheme("1abc"));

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
  EXPECT_EQ(identifier_vendor_part("com.acme.suite.notes"), "acme");
  EXPECT_EQ(identifier_vendor_part("single"), "single");
}

class SuiteMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    executable = dir / "Notes";
    spit(executable, "binary");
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
  EXPECT_EQ(std::get<std::string>(installed_suite_version(registry, notes())), "unknown-version");
  // A publisher that matches the vendor part wins over an earlier entry without one.
  registry.entries = {Entry{"notes", std::nullopt, "1.0.0"}, Entry{"NOTES", "ACME", "2.0.0"}};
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
  auto running = running_suite_apps(registry, {notes(), missing_file, bad_scheme});
  EXPECT_THAT(running, ElementsAre(std::pair<std::string, bool>{"notes", false},
                                   std::pair<std::string, bool>{"notes", true}));
  registry.snapshots = 0;
  EXPECT_TRUE(running_suite_apps(registry, {bad_scheme}).empty());
  EXPECT_EQ(registry.snapshots, 0);
}

TEST(SuiteEndpoints, BrandPathsBeforeTheUpdatePath) {
  const std::string path = "/update/{{target}}/{{arch}}/latest.json";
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
  EXPECT_TRUE(rewrite_suite_endpoint("https://H" + path, std::string(64, 'a')));
  for (const std::string& bad : {std::string(65, 'a'), std::string(), std::string("a.b"),
                                 std::string("a_b"), std::string("Blue")}) {
    EXPECT_EQ(rewrite_suite_endpoint("https://H" + path, bad).error(),
              fmt::format("invalid release id {:?}", bad));
  }

  const Json updater = {{"endpoints", {"https://H" + path}}};
  auto nightly = suite_updater_endpoints_from(&updater, "4.3.61", Channel::nightly, "blue", 120);
  EXPECT_EQ(nightly.value(),
            std::vector<std::string>{
                "https://h/nightly/brands/blue/update/windows/x86_64/latest.json?fresh=2"});
  const Json empty = {{"endpoints", Json::array()}};
  EXPECT_EQ(suite_updater_endpoints_from(&empty, "1.0.0", Channel::stable, "BAD", 0).error(),
            "Updater endpoints are not configured");
  const Json mixed = {{"endpoints", {"https://H" + path, 5}}};
  EXPECT_EQ(suite_updater_endpoints_from(&mixed, "1.0.0", Channel::stable, "blue", 0).error(),
            "Invalid updater endpoint");
}

// A ZIP archive made by Python's zipfile with these entries (name → content).
std::string make_zip(const TempDir& dir,
                     const std::vector<std::pair<std::string, std::string>>& entries) {
  static int counter = 0;
  fs::path out = dir / fmt::format("archive-{}.zip", counter++);
  Json list = Json::array();
  for (const auto& [name, content] : entries) list.push_back({name, content});
  fs::path spec = out.string() + ".json";
  spit(spec, list.dump());
  sh(
      fmt::format("/usr/bin/python3 -c \"import json,sys,zipfile\n"
                  "z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED)\n"
                  "[z.writestr(n,c) for n,c in json.load(open(sys.argv[2]))]\" '{}' '{}'",
                  out.string(), spec.string()));
  return slurp(out);
}

TEST(SuitePackage, OnlyATopLevelMsiNamedAfterTheProduct) {
  TempDir dir;
  struct Case {
    std::vector<std::pair<std::string, std::string>> entries;
    std::string want;  // the extracted name, or the code
  };
  const Case cases[] = {
      {{{"readme.txt", "x"}, {"EXAMPLE_2.0.0_x64_en-US.MSI", "msi"}},
       "EXAMPLE_2.0.0_x64_en-US.MSI"},
      {{{"Example_1.msi", "first"}, {"Example_2.msi", "second"}}, "Example_1.msi"},
      {{{"Other_1.0.0_x64_en-US.msi", "x"}}, "identity-mismatch"},
      {{{"bin/Example_2.0.0_x64_en-US.msi", "x"}}, "install-failed"},
      {{{"../Example_2.0.0.msi", "x"}, {"/Example_2.0.0.msi", "x"}}, "install-failed"},
      {{{"..\\Example_2.0.0.msi", "x"}}, "install-failed"},
      {{{"notes.txt", "x"}}, "install-failed"},
  };
  for (const Case& c : cases) {
    TempDir folder;
    auto got = verify_suite_package(make_zip(dir, c.entries), folder.path().string(), "Example");
    if (!got) {
      EXPECT_EQ(got.error(), c.want);
      continue;
    }
    EXPECT_EQ(fs::path(*got).filename(), c.want);
    EXPECT_EQ(fs::path(*got).parent_path(), folder.path());
  }
  TempDir folder;
  EXPECT_EQ(verify_suite_package("not a zip", folder.path().string(), "Example").error(),
            "install-failed");
  for (auto [code, want] :
       std::vector<std::pair<int, std::optional<std::string>>>{{0, std::nullopt},
                                                               {1641, std::nullopt},
                                                               {3010, std::nullopt},
                                                               {1602, "cancelled"},
                                                               {1618, "busy"},
                                                               {1603, "install-failed"},
                                                               {66, "cancelled"},
                                                               {82, "busy"},
                                                               {194, std::nullopt},
                                                               {1, "install-failed"}}) {
    EXPECT_EQ(suite_exit_code_error(code), want) << code;
  }
}

// A sibling "notes" installed at 2.1.0 whose update server offers 2.1.1.
class SuiteCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    executable = dir / "Notes";
    spit(executable, "binary");
    package = make_zip(dir, {{"Notes_2.1.1_x64_en-US.msi", "THE MSI"}});
    packages = std::make_unique<HttpPeer>(
        dir,
        Json{{"routes",
              {{{"path", "/notes.zip"}, {"replies", {reply(200, package)}}},
               {{"path", "/bad.zip"}, {"replies", {reply(200, package + "x")}}}}}},
        std::vector<std::string>{}, "packages");
    Json offer = manifest("v2.1.1", packages->url("/notes.zip"), key.sign(package),
                          {{"pub_date", "2025-03-04T09:05:00+01:00"}, {"notes", "New"}});
    Json bad = manifest("2.1.1", packages->url("/bad.zip"), key.sign(package));
    manifests = std::make_unique<HttpPeer>(
        dir,
        Json{{"routes",
              {{{"path", "/brands/notes/update/windows/x86_64/latest.json"},
                {"replies", {reply(200, offer.dump())}}},
               {{"path", "/brands/bad/update/windows/x86_64/latest.json"},
                {"replies", {reply(200, bad.dump())}}}}}},
        std::vector<std::string>{}, "manifests");
    program = std::make_unique<UpdateProgram>(loopback_updater(
        {manifests->url("/update/{{target}}/{{arch}}/latest.json")}, key.public_key(), installer));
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
  Json notes() const {
    return target("notes", "notes", "com.example.orvik-test.notes", "Notes", "orvik-notes");
  }

  TempDir dir;
  MinisignKey key{dir};
  fs::path installer = write_stand_in_installer(dir);
  fs::path executable;
  std::string package;
  std::unique_ptr<HttpPeer> packages;
  std::unique_ptr<HttpPeer> manifests;
  std::unique_ptr<UpdateProgram> program;
};

TEST_F(SuiteCommands, OneEntryPerTargetThenInstallThroughTheInstaller) {
  auto page = program->page();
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
  EXPECT_EQ(installed.value, "v2.1.0");  // what the machine reports afterwards
  auto args = installer_args(installer);
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0], "/i");
  EXPECT_EQ(fs::path(args[1]).filename(), "Notes_2.1.1_x64_en-US.msi");
  EXPECT_THAT(fs::path(args[1]).parent_path().filename().string(),
              ::testing::StartsWith("zandrel_suite_update"));
  EXPECT_FALSE(fs::exists(fs::path(args[1]).parent_path()));
  EXPECT_EQ(args[2], "/passive");
  EXPECT_EQ(args[3], "/norestart");
  EXPECT_EQ(slurp(installer.string() + ".package"), "THE MSI");
  auto messages = page.channel_messages(events);
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages.front().at("event"), "Started");
  EXPECT_EQ(messages.back(), (Json{{"event", "Finished"}}));

  // One sibling install at a time: a second call while the installer runs is "busy" at once.
  spit(installer.string() + ".hold", "");
  auto running =
      page.start("suite_update_install", {{"rid", offered.at("update").at("rid")},
                                          {"onEvent", page.channel_argument(page.open_channel())}});
  while (installer_args(installer).size() < 8)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::uint32_t quiet = page.open_channel();
  EXPECT_EQ(page.invoke("suite_update_install", {{"rid", offered.at("update").at("rid")},
                                                 {"onEvent", page.channel_argument(quiet)}})
                .value,
            "busy");
  EXPECT_TRUE(page.channel_messages(quiet).empty());
  fs::remove(installer.string() + ".hold");
  EXPECT_TRUE(running.wait().ok);

  // The exit codes of Windows Installer, and the same resource installed again.
  for (auto [code, want] : std::vector<std::pair<int, std::string>>{
           {1602, "cancelled"}, {1618, "busy"}, {1603, "install-failed"}}) {
    spit(installer.string() + ".code", std::to_string(code));
    auto failed = page.invoke("suite_update_install",
                              {{"rid", offered.at("update").at("rid")},
                               {"onEvent", page.channel_argument(page.open_channel())}});
    EXPECT_EQ(failed.value, want);
  }
}

TEST_F(SuiteCommands, ServerFailuresBecomeEntryCodes) {
  std::vector<std::string> warnings;
  std::mutex mu;
  auto capture = [&](std::string_view line) {
    std::lock_guard lock(mu);
    if (line.find("app_core::suite_update") != std::string_view::npos) warnings.emplace_back(line);
  };
  base::log::set_sink_for_tests(capture);
  // No release of this brand on the server: every address answers 404.
  auto page = program->page();
  const Json other =
      target("other", "other", "com.example.orvik-test.notes", "Notes", "orvik-notes");
  auto answer = page.invoke("suite_updates_check", {{"channel", "nightly"}, {"apps", {other}}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value[0].at("error"), "update-channel-unavailable");
  EXPECT_EQ(answer.value[0].at("installed").at("version"), "v2.1.0");
  // The server unreachable: "network", with one warning.
  UpdateProgram offline(loopback_updater(
      {closed_port_url("/update/{{target}}/{{arch}}/latest.json")}, key.public_key(), installer));
  offline.registry->change([&](platform::FakeAppRegistry& r) {
    r.handlers["orvik-notes"] = executable.string();
    r.entries = {{"Notes", std::nullopt, "2.1"}, {"Notes", std::nullopt, "2.1.0"}};
  });
  auto network = offline.page().invoke(
      "suite_updates_check", {{"channel", "stable"}, {"apps", {notes()}}, {"timeoutMs", 20000}});
  base::log::set_sink_for_tests({});
  EXPECT_EQ(network.value[0].at("error"), "unknown-version");  // "2.1" is the first entry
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
  program->registry->change(
      [&](platform::FakeAppRegistry& r) { r.processes = {executable.string()}; });
  EXPECT_EQ(install(answer.value[0].at("update").at("rid")), "running");
  EXPECT_TRUE(installer_args(installer).empty());

  auto running = page.invoke(
      "suite_apps_running",
      {{"apps", {notes(), target("self", "default", "com.example.orvik-test", "Orvik", "orvik")}}});
  EXPECT_EQ(running.value, (Json::array({{{"id", "notes"}, {"running", true}}})));

  program->trace->airgap = true;
  EXPECT_EQ(
      page.invoke("suite_updates_check", {{"channel", "stable"}, {"apps", Json::array()}}).value,
      "Updater disabled: air-gapped build (VITE_AIRGAPPED)");
  EXPECT_FALSE(
      page.invoke("suite_updates_check", {{"channel", "Stable"}, {"apps", Json::array()}}).ok);
}

}  // namespace
}  // namespace orvik::updates
