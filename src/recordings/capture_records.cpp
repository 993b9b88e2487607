/*
 * Reads the screen-share target, writes one slice of captured sound as JSON, and registers the
 * capture commands. Each handler ends in refuse, so the page gets an error text and no capture
 * state is kept between calls.
 */
#include "recordings/capture_records.hpp"

#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "commands/command_rows.hpp"

namespace orvik::recordings {

namespace {
constexpr std::string_view kNoSystemAudio = "system audio capture not supported on this platform";
constexpr std::string_view kNoScreenShare = "native screen share is not supported on this platform";
// Largest maxSamples the read command accepts: 160000 passes the window check, 160001 does not.
constexpr std::uint32_t kMaxLiveSamples = 160000;

tl::expected<void, std::string> refuse(std::string_view text) {
  return tl::unexpected(std::string(text));
}
}  // namespace

// kind is taken as free text and not compared with known kinds here; read_record's error goes to
// the caller unchanged.
tl::expected<ShareTarget, std::string> ShareTarget::from_json(const base::json::Node& node) {
  namespace json = base::json;
  ShareTarget t;
  auto ok =
      json::read_record(node, "ShareTarget", json::required("kind", t.kind),
                        json::required("id", t.id), json::optional("fps", t.fps),
                        json::optional("maxWidth", t.max_width), json::optional("audio", t.audio));
  if (!ok) return tl::unexpected(std::move(ok.error()));
  return t;
}

// Takes sound that is already base64 text; nothing is encoded here. The keys are set in the order
// the text shows them.
std::string system_audio_chunk_json(std::string_view pcm_base64, std::uint64_t next_frame) {
  base::OrderedJson chunk = base::OrderedJson::object();
  chunk["pcmBase64"] = pcm_base64;
  chunk["nextFrame"] = next_frame;
  return base::to_compact(chunk);
}

commands::RowSet capture_rows() {
  using namespace commands;
  RowSet rows;
  rows.push_back(
      async_command("start_system_audio_capture", args(app(), key<PathText>("filePath")),
                    [](framework::AppHandle, std::string) -> Task<tl::expected<void, std::string>> {
                      co_return refuse(kNoSystemAudio);
                    }));
  rows.push_back(async_command(
      "stop_system_audio_capture", args(),
      []() -> Task<tl::expected<void, std::string>> { co_return refuse(kNoSystemAudio); }));
  rows.push_back(
      async_command("read_system_audio_capture_pcm",
                    args(opt<std::uint64_t>("fromFrame"), key<std::uint32_t>("maxSamples")),
                    [](std::optional<std::uint64_t>,
                       std::uint32_t max_samples) -> Task<tl::expected<void, std::string>> {
                      // The window is judged before the capture state, so 0 samples gives "invalid
                      // live audio window" while 4000 gives "not running". The start frame plays
                      // no part in either answer.
                      if (max_samples == 0 || max_samples > kMaxLiveSamples) {
                        co_return refuse("invalid live audio window");
                      }
                      co_return refuse("system audio capture is not running");
                    }));
  rows.push_back(async_command(
      "start_native_screen_share",
      args(app(), record<ShareTarget>("target", "ShareTarget"), channel("onFrame")),
      [](framework::AppHandle, ShareTarget, framework::Channel)
          -> Task<tl::expected<void, std::string>> { co_return refuse(kNoScreenShare); }));
  // Answers with an error and not an empty list, so the page can tell "not supported" from
  // "nothing to share".
  rows.push_back(async_command("list_native_share_sources", args(app()),
                               [](framework::AppHandle) -> Task<tl::expected<void, std::string>> {
                                 co_return refuse(kNoScreenShare);
                               }));
  return rows;
}

}  // namespace orvik::recordings
