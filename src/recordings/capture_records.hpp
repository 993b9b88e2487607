#pragma once
// The records of the capture commands: the screen-share target the page asks for, and one slice
// of captured system sound as the audio read answers it.
#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command_table.hpp"

namespace orvik::base::json {
class Node;
}

namespace orvik::recordings {

struct ShareTarget {
  std::string kind;
  std::uint32_t id = 0;
  std::optional<std::uint32_t> fps;
  std::optional<std::uint32_t> max_width;
  std::optional<bool> audio;

  // An object with camelCase keys, or an array of exactly the five values in this order.
  static tl::expected<ShareTarget, std::string> from_json(const base::json::Node& node);
};

// {"pcmBase64":"…","nextFrame":N}, compact.
std::string system_audio_chunk_json(std::string_view pcm_base64, std::uint64_t next_frame);

// The capture commands, which this build has no capture engines for: each decodes its arguments
// and refuses with a fixed text.
commands::RowSet capture_rows();

}  // namespace orvik::recordings
