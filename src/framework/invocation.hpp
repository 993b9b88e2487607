#pragma once
// One call of a command by a page: its name, body, headers and caller, and the one-shot answer.
// Copies share the call; the first answer wins and later ones are ignored (they return false).
// An invocation that is never answered leaves the page waiting.
#include <tl/expected.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>

#include "framework/channel.hpp"
#include "framework/fwd.hpp"
#include "framework/types.hpp"
#include "framework/window.hpp"

namespace orvik::framework {

namespace detail {
struct InvocationState;
}

class Invocation {
 public:
  explicit Invocation(std::shared_ptr<detail::InvocationState> state) : state_(std::move(state)) {}

  const std::string& command() const;
  // For "plugin:<name>|<command>" the part after "|"; otherwise the whole name.
  std::string_view plugin_command() const;

  // The body is either a JSON value or raw bytes (a page that sent binary data).
  bool is_raw() const;
  // The body's document, built on the first call (from any thread, once); null for a raw body.
  const Json& json() const;
  // The JSON body as the page sent it ("{}" for an empty one), already checked to be one valid
  // document; nothing for a raw body.
  std::optional<std::string_view> json_text() const;
  const std::string& raw() const;  // empty for a JSON body
  const Headers& headers() const;
  const std::string* header(std::string_view name) const;

  AppHandle app() const;
  Window window() const;  // the calling window
  // The calling webview as a webview window; fails once that webview is gone.
  tl::expected<Window, std::string> webview_window() const;
  Origin origin() const;
  const std::string& url() const;  // of the calling frame
  const Admission& admission() const;

  // Managed state of type T for the command parameter `parameter`, or the fixed error text that
  // names the parameter and the command.
  template <class T>
  tl::expected<T*, std::string> state(std::string_view parameter) const {
    if (void* value = find_state(typeid(T))) return static_cast<T*>(value);
    return tl::unexpected(missing_state_text(parameter));
  }

  // The channel named by a "__CHANNEL__:<id>" argument, or invalid_channel_text(argument).
  tl::expected<Channel, std::string> channel(std::string_view argument) const;

  bool resolve(const Json& value) const;
  bool reject(const Json& value) const;
  bool reject_message(std::string_view error_text) const;  // failure with a JSON string
  // Success with a value already written as JSON text (keeps the member order of the writer).
  bool resolve_text(std::string json_text) const;
  bool answered() const;

 private:
  void* find_state(std::type_index type) const;
  std::string missing_state_text(std::string_view parameter) const;

  std::shared_ptr<detail::InvocationState> state_;
};

// How many call bodies have been made into documents (by json()) since the process started, so
// that tests can see a command read its arguments from the text alone.
std::uint64_t body_documents_built();

// The fixed text for a calling webview that is not (or no longer) a webview window.
inline constexpr std::string_view NOT_A_WEBVIEW_WINDOW =
    "the calling webview is not a webview window";

}  // namespace orvik::framework
