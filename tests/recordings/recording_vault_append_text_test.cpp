// An append as the page sends it, through the command layer: its arguments are read from the
// body's text, and no document of the body is built.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "../support/command_harness.hpp"
#include "base/json.hpp"
#include "commands/command_table.hpp"
#include "framework/headless/test_client.hpp"
#include "framework/invocation.hpp"
#include "recordings/recording_vault_rows.hpp"
#include "vault_fixture.hpp"

namespace orvik::recordings {
namespace {

namespace fs = std::filesystem;
using base::Json;
using framework::headless::Answer;
using framework::headless::Harness;
using testing::read_bytes;

// Puts the append command behind a command harness on top of the vault fixture, so a test sees the
// same argument reading and error texts as the page.
class AppendTextTest : public testing::VaultTest {
 protected:
  void SetUp() override {
    // The base fixture is set up first, before vault_ is used below.
    VaultTest::SetUp();
    auto table = std::make_shared<commands::CommandTable>();
    table->add(command_rows());
    auto harness = test_support::start_command_harness(table);
    ASSERT_TRUE(harness) << harness.error();
    harness_ = std::move(*harness);
    fs::create_directories(vault_);
  }

  Answer call(const Json& body) {
    return harness_->client().invoke("recording_vault_append", body);
  }

  std::string in_vault(const std::string& name) const { return (vault_ / name).string(); }

  std::unique_ptr<Harness> harness_;
};

TEST_F(AppendTextTest, AppendsWithoutBuildingTheBodysDocument) {
  // The fixed seed gives the same 65536 bytes on each run.
  std::mt19937 random(5);
  std::string bytes(1 << 16, '\0');
  for (char& b : bytes) b = static_cast<char>(random() & 0xff);
  // A vector of bytes becomes a JSON array of numbers, the form in which the command expects its
  // content.
  const Json content(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));

  // The counter is compared with its value from before the calls, so documents built earlier do
  // not disturb the test.
  const std::uint64_t before = framework::body_documents_built();
  Answer first = call(Json{{"filePath", in_vault("take.webm")}, {"content", content}});
  // The same body with its keys swapped: the content now comes before the path it belongs to, and
  // the reader must cope with that without falling back to a document.
  Answer second = call(Json{{"content", content}, {"filePath", in_vault("take.webm")}});
  EXPECT_EQ(framework::body_documents_built(), before);

  ASSERT_TRUE(first.ok) << first.value.dump();
  ASSERT_TRUE(second.ok) << second.value.dump();
  // The answer is the size of the file after the append, not the number of bytes added: 65536
  // first, then 131072.
  EXPECT_EQ(first.value, bytes.size());
  EXPECT_EQ(second.value, 2 * bytes.size());
  // Compared inside EXPECT_TRUE so that a failure does not print 128 KiB of binary data.
  EXPECT_TRUE(read_bytes(vault_ / "take.webm") == bytes + bytes);
}

TEST_F(AppendTextTest, ArgumentErrorsAreTheOnesOfTheDocument) {
  const std::string file = in_vault("bad.webm");
  const std::string prefix = "invalid args `content` for command `recording_vault_append`: ";
  // The cases cover each argument absent and of the wrong type, and last an element out of range:
  // 256 is one more than a byte can hold.
  const struct {
    Json body;
    std::string error;
  } cases[] = {
      {Json{{"content", {1}}},
       "invalid args `filePath` for command `recording_vault_append`: command "
       "recording_vault_append missing required key filePath"},
      {Json{{"filePath", 5}, {"content", {1}}},
       "invalid args `filePath` for command `recording_vault_append`: invalid type: integer "
       "`5`, expected a string"},
      {Json{{"filePath", file}},
       prefix + "command recording_vault_append missing required key content"},
      {Json{{"filePath", file}, {"content", "AAE="}},
       // Read from the text, the content's faults read as when read from the parsed body.
       prefix + "invalid type: string \"AAE=\", expected a sequence"},
      {Json{{"filePath", file}, {"content", {1, 256}}},
       prefix + "invalid value: integer `256`, expected u8"},
  };
  const std::uint64_t before = framework::body_documents_built();
  for (const auto& c : cases) {
    Answer answer = call(c.body);
    ASSERT_FALSE(answer.ok) << c.body.dump();
    EXPECT_EQ(answer.value, c.error);
  }
  // Failing calls must not build a document either, not even to word their errors.
  EXPECT_EQ(framework::body_documents_built(), before);
  // The last case has a valid 1 in front of the 256. That no file exists afterwards shows that the
  // whole content is checked before anything is written.
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace orvik::recordings
