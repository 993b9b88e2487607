// The page's updater plugin (plugin:updater|check, download, install, download_and_install) on
// the program's updater and guards, against the scripted update server.
#include "updates/updater_plugin.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "update_test_support.hpp"

namespace orvik::updates {
namespace {

using namespace testing;
using ::testing::StartsWith;

// Drives the page's updater commands through a headless program at 4.3.61 and a loopback server
// holding two signed releases, 4.3.62 under the usual path and 4.3.60 under /old. Resource ids
// carry the state between calls: a check returns the id of the update, a download takes it and
// returns the id of the bytes, and an install takes both. The first test follows that chain to an
// installed program, and the second covers the check's options and the guards that answer before a
// command runs.
class UpdaterPlugin : public ::testing::Test {
 protected:
  UpdaterPlugin() : key(dir), tree(dir, key) {
    package = make_package(dir, "Orvik", "4.3.62");
    tree.publish("4.3.62", package, {"--notes", "Fixes", "--pub-date", "2025-03-04T09:05:00Z"});
    // The path puts this release under the prefix /old, so a program pointed at
    // `tree.endpoint("/old")` finds 4.3.60 and never sees 4.3.62.
    tree.publish("4.3.60", make_package(dir, "Orvik", "4.3.60"),
                 {"--path", "old/update/linux/x86_64"});
  }

  // The order of these members matters: the key writes its files into `dir` and the tree keeps a
  // reference to `key`, so both must be built first and outlive the tree.
  TempDir dir;
  MinisignKey key;
  UpdateTree tree;
  std::string package;
};

TEST_F(UpdaterPlugin, CheckDownloadThenInstallAsTheFrameworksPluginAnswers) {
  UpdateProgram program(loopback_updater({tree.endpoint()}, key.public_key()));
  auto page = program.page();
  auto checked = page.invoke("plugin:updater|check", {{"headers", {{"X-Client", "page"}}}});
  ASSERT_TRUE(checked.ok) << checked.value;
  EXPECT_EQ(checked.value.at("currentVersion"), "4.3.61");
  EXPECT_EQ(checked.value.at("version"), "4.3.62");
  EXPECT_EQ(checked.value.at("date"), "2025-03-04 9:05:00.0 +00:00:00");
  EXPECT_EQ(checked.value.at("body"), "Fixes");
  EXPECT_EQ(checked.value.at("rawJson").at("platforms").at("linux-x86_64").at("url"),
            tree.url("/packages/Orvik_4.3.62_x86_64.tar.gz"));
  const Json rid = checked.value.at("rid");

  const std::uint32_t events = page.open_channel();
  auto downloaded =
      page.invoke("plugin:updater|download",
                  {{"rid", rid}, {"onEvent", page.channel_argument(events)}, {"timeout", 20000}});
  ASSERT_TRUE(downloaded.ok) << downloaded.value;
  ASSERT_TRUE(downloaded.value.is_number_unsigned());
  auto messages = page.channel_messages(events);
  // Started, at least one message in between, and Finished make three at the least.
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages.front(),
            (Json{{"event", "Started"}, {"data", {{"contentLength", package.size()}}}}));
  EXPECT_EQ(messages.back(), (Json{{"event", "Finished"}}));
  EXPECT_TRUE(program.app().restart_program().empty());  // downloaded, not installed

  auto installed =
      page.invoke("plugin:updater|install", {{"updateRid", rid}, {"bytesRid", downloaded.value}});
  ASSERT_TRUE(installed.ok) << installed.value;
  EXPECT_TRUE(installed.value.is_null());
  EXPECT_EQ(run_output(program.app().restart_program()), "4.3.62\n");
  // The first install used up the bytes, so the same id is now refused. The update's own id stays
  // valid, and the call below uses it again.
  EXPECT_EQ(
      page.invoke("plugin:updater|install", {{"updateRid", rid}, {"bytesRid", downloaded.value}})
          .value,
      fmt::format("The resource id {} is invalid.", downloaded.value.get<std::uint32_t>()));

  auto both = page.invoke("plugin:updater|download_and_install",
                          {{"rid", rid}, {"onEvent", page.channel_argument(page.open_channel())}});
  ASSERT_TRUE(both.ok) << both.value;
  EXPECT_TRUE(both.value.is_null());
  EXPECT_EQ(version_folders(program.app_dir()).size(), 2u);  // current and previous
}

TEST_F(UpdaterPlugin, CheckOptionsAndGuards) {
  UpdateProgram program(loopback_updater({tree.endpoint("/old")}, key.public_key()));
  auto page = program.page();
  // 4.3.60 is older than the running 4.3.61, so the check answers null until downgrades are
  // allowed.
  EXPECT_TRUE(page.invoke("plugin:updater|check").value.is_null());
  auto downgrade = page.invoke("plugin:updater|check", {{"allowDowngrades", true}});
  EXPECT_EQ(downgrade.value.at("version"), "4.3.60") << downgrade.value;
  EXPECT_EQ(
      page.invoke("plugin:updater|check", {{"allowDowngrades", true}, {"target", "windows-x86_64"}})
          .value,
      "the platform `windows-x86_64` was not found in the response `platforms` object");
  EXPECT_FALSE(page.invoke("plugin:updater|check", {{"proxy", "http://elsewhere:3128"}}).ok);
  EXPECT_EQ(page.invoke("plugin:updater|download",
                        {{"rid", 99}, {"onEvent", page.channel_argument(page.open_channel())}})
                .value,
            "The resource id 99 is invalid.");
  EXPECT_THAT(page.invoke("plugin:updater|check", {{"timeout", "soon"}}).value.get<std::string>(),
              StartsWith("invalid args `timeout` for command `check`"));

  // The hooks read these flags at each call, so a change reaches the program that is already
  // running.
  program.trace->registered = false;
  EXPECT_EQ(page.invoke("plugin:updater|check").value,
            "Updater unavailable in this session: restart the app");
  // `registered` is still false here, so this answer also shows that the air gap is tested first.
  // The commands carry no arguments, so the guard must also come before they are parsed.
  program.trace->airgap = true;
  for (const char* command : {"check", "download", "install", "download_and_install"}) {
    EXPECT_EQ(page.invoke(std::string("plugin:updater|") + command).value,
              "Updater disabled: air-gapped build (VITE_AIRGAPPED)")
        << command;
  }
}

}  // namespace
}  // namespace orvik::updates
