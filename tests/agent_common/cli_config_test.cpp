// The CLI configuration folder's files: merge_json_values, the provider record and the settings
// members the desktop sets, the reader that never fails, and the file form (atomic, owner-only).
#include "agent/common/cli_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "../support/scoped_env.hpp"
#include "../support/stale_temporary.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"

namespace orvik::agent::common {
namespace {

namespace fs = std::filesystem;
using base::Json;

// Points HOME at a private temporary folder, so the provider writer, which takes no folder
// argument, resolves the configuration folder inside it and leaves the real one alone.
class CliConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = base::make_private_temp_dir("orvik-cli-config-").value();
    env_.set("HOME", (root_ / "home").string());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path dir() const { return root_ / "home" / ".zandrel" / "agent"; }
  static std::string read(const fs::path& p) { return base::read_file(p).value_or("<none>"); }
  // Binary mode keeps bytes such as a byte-order mark as given. The stream is a temporary, closed
  // at the end of the statement, so the file is complete before the code under test reads it.
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }

  fs::path root_;
  test_support::ScopedEnv env_;
};

// A null in the patch removes the key, objects merge member by member, and anything else replaces
// the target's value whole, arrays included. A patch object with no object to merge into is copied
// as it stands, nulls too: {} with {"x":{"y":null}} keeps y, where JSON Merge Patch would drop it.
// A target that is no object, like [1] in the last row, gives way to the patch.
TEST(MergeJsonValues, Table) {
  struct Case {
    const char* target;
    const char* patch;
    const char* merged;
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", R"({"a":null})", R"({"b":2})"},
      {R"({})", R"({"x":{"y":null}})", R"({"x":{"y":null}})"},
      {R"({"x":{"y":1,"z":2}})", R"({"x":{"y":null}})", R"({"x":{"z":2}})"},
      {R"({"ui":{"a":1,"b":2}})", R"({"ui":{"b":null,"c":3}})", R"({"ui":{"a":1,"c":3}})"},
      {R"({"ui":"text"})", R"({"ui":{"b":null}})", R"({"ui":{"b":null}})"},
      {R"({"a":[1,2]})", R"({"a":[3]})", R"({"a":[3]})"},
      {R"({"a":1})", R"([1,2])", R"([1,2])"},
      {R"({"a":1})", R"("s")", R"("s")"},
      {R"({"a":1})", R"(null)", R"(null)"},
      {R"({"a":1})", R"({})", R"({"a":1})"},
      {R"({"a":1})", R"({"gone":null})", R"({"a":1})"},
      {R"([1])", R"({"b":1,"a":{"n":null}})", R"({"a":{"n":null},"b":1})"},
  };
  for (const Case& c : cases) {
    Json target = Json::parse(c.target);
    merge_json_values(target, Json::parse(c.patch));
    EXPECT_EQ(base::to_compact(target), c.merged) << c.target << " + " << c.patch;
  }
}

TEST_F(CliConfigTest, ProviderRecordAndSettings) {
  write(dir() / "settings.json",
        R"({"theme":"dark","enabledModels":["a/b","c/d"],"defaultModel":7})");
  // Both trailing slashes go before /api/v1 is added. An organization of two spaces is not empty,
  // so it is still written as the header's value.
  auto written = write_cli_provider_config("https://kelvo.local//", std::string("  "));
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, dir());
  const std::string models = read(dir() / "models.json");
  EXPECT_EQ(models, R"({
  "providers": {
    "zlx": {
      "api": "openai-completions",
      "apiKey": "ORVIK_API_KEY",
      "apiKeyEnv": "ORVIK_API_KEY",
      "baseUrl": "https://kelvo.local/api/v1",
      "compat": {
        "supportsDeveloperRole": false,
        "supportsReasoningEffort": false
      },
      "models": [
        {
          "contextWindow": 200000,
          "headers": {
            "x-organization-id": "  "
          },
          "id": "default",
          "input": [
            "text",
            "image"
          ],
          "maxTokens": 32768,
          "name": "Zandrel",
          "reasoning": true
        }
      ]
    }
  }
})");
  EXPECT_EQ(read(dir() / "settings.json"), R"({
  "defaultModel": "default",
  "defaultProvider": "zlx",
  "enabledModels": [
    "zlx/default"
  ],
  "theme": "dark"
})");
  // Secrets and settings are the owner's alone, in a folder only the owner enters.
  EXPECT_EQ(mode(dir() / "models.json"), 0600u);
  // This file existed before the call, with the mode the umask gave it, so the write must set the
  // mode rather than keep the old one.
  EXPECT_EQ(mode(dir() / "settings.json"), 0600u);
  EXPECT_EQ(mode(dir()), 0700u);

  // The same arguments give the same bytes; an empty or absent organization gives no headers.
  ASSERT_TRUE(write_cli_provider_config("https://kelvo.local//", std::string("  ")));
  EXPECT_EQ(read(dir() / "models.json"), models);
  for (const auto& organization : {std::optional<std::string>(), std::optional<std::string>("")}) {
    // Only slashes are trimmed from the end: the backslash and the space here stay, ahead of
    // /api/v1.
    ASSERT_TRUE(write_cli_provider_config("http://h:1\\ ", organization));
    const Json doc = Json::parse(read(dir() / "models.json"));
    const Json& model = doc["providers"]["zlx"]["models"][0];
    EXPECT_FALSE(model.contains("headers"));
    EXPECT_EQ(doc["providers"]["zlx"]["baseUrl"], "http://h:1\\ /api/v1");
  }
  // A settings file that is no object of JSON is replaced by the three members.
  for (const char* broken : {"\xEF\xBB\xBF{\"theme\":1}", "{oops", "[1,2]"}) {
    // Even the first text, a good object after a byte-order mark, counts as unreadable, so its
    // theme is lost.
    write(dir() / "settings.json", broken);
    ASSERT_TRUE(write_cli_provider_config("h", std::nullopt));
    EXPECT_EQ(Json::parse(read(dir() / "settings.json")),
              Json::parse(R"({"defaultModel":"default","defaultProvider":"zlx",
                              "enabledModels":["zlx/default"]})"));
  }
}

TEST_F(CliConfigTest, WritesReplaceTheFileInOneStep) {
  // A link in the file's place is replaced, not written through.
  fs::create_directories(dir());
  // Opening the link for writing would follow it and overwrite this file; its unchanged text shows
  // that the path itself was replaced.
  write(root_ / "elsewhere", "keep");
  fs::create_symlink(root_ / "elsewhere", dir() / "models.json");
  ASSERT_TRUE(write_cli_provider_config("h", std::nullopt));
  EXPECT_EQ(read(root_ / "elsewhere"), "keep");
  EXPECT_FALSE(fs::is_symlink(dir() / "models.json"));

  // Concurrent patches of one file all land, and a reader never sees a cut file.
  const fs::path file = dir() / "settings.json";
  // Eight threads add 20 keys each, all different. An update reads, changes and writes the whole
  // file, so two overlapping ones without mutual exclusion would drop keys.
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      for (int j = 0; j < 20; ++j) {
        (void)update_json_config_file(file, [&](Json& v) {
          // The long values grow the file past 80,000 bytes, which gives the reading loop a real
          // chance to meet a half-written file if writes were made in place.
          v["k" + std::to_string(i) + "_" + std::to_string(j)] = std::string(500, 'x');
          return true;
        });
      }
    });
  }
  int cut = 0;
  for (int n = 0; n < 200; ++n) {
    auto text = base::read_file(file);
    if (text && !base::parse_json(*text)) ++cut;
  }
  // The count below needs every update to be finished, and destroying a thread that is still
  // joinable would end the process.
  for (auto& w : writers) w.join();
  EXPECT_EQ(cut, 0);
  // The provider write above left 3 members and the threads add 160, so 163.
  EXPECT_EQ(read_json_config_file(file).size(), 3u + 8u * 20u);
}

TEST_F(CliConfigTest, ReaderNeverFails) {
  // A valid value that is no object is treated like broken text, and so is an object with more
  // text after it.
  for (const char* text : {"", "{oops", "[1]", "\"s\"", "null", "\xEF\xBB\xBF{}", "{} x"}) {
    write(root_ / "f.json", text);
    EXPECT_EQ(read_json_config_file(root_ / "f.json"), Json::object()) << text;
  }
  EXPECT_EQ(read_json_config_file(root_ / "absent.json"), Json::object());
  EXPECT_EQ(read_json_config_file(root_), Json::object());
  // What a write killed half-way left is gone once the file is read again.
  const auto left = test_support::plant_stale_temporary(root_ / "f.json");
  // f.json still holds the loop's last text, {} x, so the result is the empty object again; what
  // changes is that the planted file goes.
  EXPECT_EQ(read_json_config_file(root_ / "f.json"), Json::object());
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_EQ(*ssh_servers_path(), dir() / "ssh.json");
}

}  // namespace
}  // namespace orvik::agent::common
