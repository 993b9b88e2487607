#pragma once
// A message channel to the page that opened it. Messages arrive in the order they were sent
// (each carries an ascending index); send never waits for the event loop and fails once the
// page is gone (its webview destroyed, or a new page loaded). Copies share one channel.
#include <tl/expected.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/fwd.hpp"

namespace orvik::framework {

namespace detail {
struct ChannelState;
}

class Channel {
 public:
  explicit Channel(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}

  std::uint32_t id() const;
  tl::expected<void, std::string> send(const Json& message) const;
  // The message as JSON text already serialised.
  tl::expected<void, std::string> send_text(std::string json_text) const;

 private:
  std::shared_ptr<detail::ChannelState> state_;
};

// The id of a "__CHANNEL__:<id>" argument (decimal, 32 bits), or nothing.
std::optional<std::uint32_t> parse_channel_id(std::string_view argument);

// "invalid channel value `{}`, expected a string in the `__CHANNEL__:ID` format".
std::string invalid_channel_text(std::string_view value);

}  // namespace orvik::framework
