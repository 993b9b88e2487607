// The screen-share target and the audio chunk records, and the capture commands' refusals as the
// page receives them.
#include "recordings/capture_records.hpp"

#include <gtest/gtest.h>

#include "../support/command_harness.hpp"
#include "base/json_reader.hpp"
#include "commands/command_table.hpp"
#include "framework/headless/test_client.hpp"

namespace orvik::recordings {
namespace {

using base::Json;

// The object form may leave out its optional fields or set them to null, and unknown keys are
// ignored. The array form goes by position and needs exactly five elements, nulls included.
TEST(CaptureRecordsTest, ShareTargetShapes) {
  // The ids mark the range of an unsigned 32-bit integer: 4294967295 is accepted, one more is
  // refused, and so is 2.0 although its value is whole.
  const std::pair<const char*, bool> cases[] = {
      {R"({"kind":"display","id":1})", true},
      {R"({"kind":"display","id":0,"fps":null,"maxWidth":null,"audio":null,"other":[1]})", true},
      {R"({"kind":"display","id":4294967295,"fps":30,"maxWidth":1280,"audio":true})", true},
      {R"({"kind":"display","id":-1})", false},
      {R"({"kind":"display","id":4294967296})", false},
      {R"({"kind":"display","id":2.0})", false},
      {R"({"kind":"display","id":"1"})", false},
      {R"({"kind":"display","id":1,"audio":1})", false},
      {R"({"kind":"display","id":1,"audio":"true"})", false},
      {R"({"id":1})", false},
      {R"({"kind":"display"})", false},
      {R"({"kind":null,"id":1})", false},
      {R"(["window",3,24,null,false])", true},
      {R"(["window",3,24,null])", false},
      {R"(["window",3,24,null,false,1])", false},
      {R"("display")", false},
      {"1", false},
      {"null", false},
  };
  for (const auto& [text, ok] : cases) {
    auto read = base::json::read_document<ShareTarget>(text);
    // `error()` is read only when decoding failed, as there is no error to read beside a value.
    EXPECT_EQ(static_cast<bool>(read), ok) << text << (read ? "" : ": " + read.error());
  }
  auto array = base::json::read_document<ShareTarget>(R"(["window",3,24,null,false])");
  EXPECT_EQ(array->fps, 24u);  // fps comes before maxWidth
  EXPECT_FALSE(array->max_width);
  // Only the first 22 characters are compared, enough to name the missing field and leave the rest
  // of the message free.
  EXPECT_EQ(base::json::read_document<ShareTarget>(R"({"id":1})").error().substr(0, 22),
            "missing field `kind` a");

  EXPECT_EQ(system_audio_chunk_json("", 0), R"({"pcmBase64":"","nextFrame":0})");
  // The largest 64-bit frame number must be written digit for digit; passing through a double
  // would round it up to 18446744073709551616.
  EXPECT_EQ(system_audio_chunk_json("AAE=", 18446744073709551615u),
            R"({"pcmBase64":"AAE=","nextFrame":18446744073709551615})");
}

// Each command goes through the harness as a page would send it, and each case must be refused.
TEST(CaptureRecordsTest, TheCommandsDecodeTheirArgumentsAndRefuse) {
  auto table = std::make_shared<commands::CommandTable>();
  table->add(capture_rows());
  auto harness = test_support::start_command_harness(table);
  ASSERT_TRUE(harness) << harness.error();
  auto page = (*harness)->client();
  // A real channel makes `onFrame` valid, so the screen-share cases can fail only on the target or
  // the platform.
  const std::uint32_t channel = page.open_channel();
  const std::string frames = framework::headless::TestClient::channel_argument(channel);
  struct Case {
    const char* command;
    Json args;
    const char* error;  // the whole text, or the start of an argument error
  };
  // The cases fix the order of the checks. -1 and 4294967296 fail while the arguments are decoded,
  // 0 and 160001 decode but fall outside the window, and 1 and 160000 pass both and reach the
  // running check. Leaving out `fromFrame`, sending null or sending 5 makes no difference there.
  const Case cases[] = {
      {"start_system_audio_capture",
       {{"filePath", "/nonexistent/x.wav"}},
       "system audio capture not supported on this platform"},
      {"stop_system_audio_capture", Json::object(),
       "system audio capture not supported on this platform"},
      {"read_system_audio_capture_pcm", {{"maxSamples", 0}}, "invalid live audio window"},
      {"read_system_audio_capture_pcm", {{"maxSamples", 160001}}, "invalid live audio window"},
      {"read_system_audio_capture_pcm", {{"maxSamples", 1}}, "system audio capture is not running"},
      {"read_system_audio_capture_pcm",
       {{"maxSamples", 160000}, {"fromFrame", 5}},
       "system audio capture is not running"},
      {"read_system_audio_capture_pcm",
       {{"maxSamples", 1}, {"fromFrame", nullptr}},
       "system audio capture is not running"},
      {"read_system_audio_capture_pcm", {{"maxSamples", -1}}, "invalid args `maxSamples`"},
      {"read_system_audio_capture_pcm", {{"maxSamples", 4294967296}}, "invalid args `maxSamples`"},
      {"read_system_audio_capture_pcm", Json::object(), "invalid args `maxSamples`"},
      {"start_native_screen_share",
       {{"target", {{"kind", "display"}, {"id", 1}}}, {"onFrame", frames}},
       "native screen share is not supported on this platform"},
      {"start_native_screen_share",
       {{"target", {{"kind", "display"}}}, {"onFrame", frames}},
       "invalid args `target`"},
      {"list_native_share_sources", Json::object(),
       "native screen share is not supported on this platform"},
  };
  for (const auto& c : cases) {
    auto answer = page.invoke(c.command, c.args);
    // Stops at the first success, since the next line reads the answer as an error string.
    ASSERT_FALSE(answer.ok) << c.command << " " << c.args.dump();
    EXPECT_TRUE(answer.value.get<std::string>().starts_with(c.error))
        << c.command << " " << c.args.dump() << ": " << answer.value.dump();
  }
  // The refused screen shares must not have sent anything on the channel they were given.
  EXPECT_TRUE(page.channel_messages(channel).empty());
  // The refused capture must not have created its output file either.
  EXPECT_FALSE(std::filesystem::exists("/nonexistent/x.wav"));
}

}  // namespace
}  // namespace orvik::recordings
