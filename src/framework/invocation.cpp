/*
 * Carries a page's call from its arrival to its one answer. ipc_request fills a shared state, then
 * checks the window, the caller's admission and the body in that order, and routes by command name
 * to a core plugin, a registered plugin or the application's handler. Invocation is a light handle
 * on that state, so a handler can keep a copy and answer after ipc_request has returned; the first
 * answer wins. A Channel made from a call is tied to the page that made it and refuses to send
 * once that page has been replaced or its window is gone.
 */
#include "framework/invocation.hpp"

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <exception>
#include <mutex>

#include "base/json.hpp"
#include "base/log.hpp"
#include "framework/core.hpp"

namespace orvik::framework {

namespace detail {
// Defined here, where Json is a complete type, as destroying the owned parsed body requires.
InvocationState::~InvocationState() = default;
}

namespace {

std::atomic<std::uint64_t> g_documents_built{0};

const Json& null_json() {
  static const Json value;
  return value;
}

// The exchange lets exactly one caller through, even when several threads answer at once; the
// others get false and their body is dropped. A call without a respond callback still counts as
// answered.
bool answer_text(detail::InvocationState& state, bool ok, std::string body) {
  if (state.answered.exchange(true)) return false;
  if (state.respond) state.respond(IpcResponse{ok, std::move(body)});
  return true;
}

bool answer(detail::InvocationState& state, bool ok, const Json& value) {
  // Spares serialising a value nobody will get. The exchange in answer_text still decides who
  // answers.
  if (state.answered.load()) return false;
  return answer_text(state, ok, base::to_compact(value));
}

}  // namespace

const std::string& Invocation::command() const { return state_->command; }

// Gives "listen" for "plugin:event|listen". A name without the prefix, or with the prefix but no
// bar, comes back whole.
std::string_view Invocation::plugin_command() const {
  std::string_view name = state_->command;
  if (name.rfind(PLUGIN_PREFIX, 0) != 0) return name;
  auto bar = name.find('|');
  return bar == std::string_view::npos ? name : name.substr(bar + 1);
}

bool Invocation::is_raw() const { return state_->raw; }
// Parses on first use and keeps the document, under call_once because copies of the Invocation
// share the state across threads. Nothing may call this before ipc_request has set body_text, or
// the early result would stick. The reference lives as long as the state; a raw body reads as
// null.
const Json& Invocation::json() const {
  if (state_->raw) return null_json();
  std::call_once(state_->json_once, [&state = *state_] {
    // The text passed check_json when the call came in, so this parse cannot fail.
    auto parsed = base::parse_json(state.body_text);
    state.json = std::make_unique<Json>(parsed ? std::move(*parsed) : Json());
    g_documents_built.fetch_add(1, std::memory_order_relaxed);
  });
  return *state_->json;
}

std::optional<std::string_view> Invocation::json_text() const {
  if (state_->raw) return std::nullopt;
  return std::string_view(state_->body_text);
}

// Counts first parses by json(), so the difference between two readings tells how many calls had
// their body built in between.
std::uint64_t body_documents_built() { return g_documents_built.load(std::memory_order_relaxed); }

const std::string& Invocation::raw() const { return state_->raw_body; }
const Headers& Invocation::headers() const { return state_->headers; }
const std::string* Invocation::header(std::string_view name) const {
  return find_header(state_->headers, name);
}

AppHandle Invocation::app() const { return AppHandle(state_->core); }
Window Invocation::window() const { return Window(state_->core, state_->label); }

// Unlike window(), this checks that the window exists, but only at this moment: the Window
// returned finds it by label and does not keep it open.
tl::expected<Window, std::string> Invocation::webview_window() const {
  if (!state_->core->find_window(state_->label)) {
    return tl::unexpected(std::string(NOT_A_WEBVIEW_WINDOW));
  }
  return Window(state_->core, state_->label);
}

Origin Invocation::origin() const { return state_->origin; }
const std::string& Invocation::url() const { return state_->url; }
const Admission& Invocation::admission() const { return state_->admission; }

void* Invocation::find_state(std::type_index type) const { return state_->core->find_state(type); }

std::string Invocation::missing_state_text(std::string_view parameter) const {
  return fmt::format(
      "state not managed for parameter `{}` of command `{}`: nothing of that type was handed to "
      "manage()",
      parameter, state_->command);
}

// Each call makes a new ChannelState with its own message index, so two channels made from the
// same argument number their messages separately; copy one Channel instead. The generation is the
// one noted when the call arrived, so if the page navigated meanwhile, even the first send is
// refused.
tl::expected<Channel, std::string> Invocation::channel(std::string_view argument) const {
  auto id = parse_channel_id(argument);
  if (!id) return tl::unexpected(invalid_channel_text(argument));
  auto channel = std::make_shared<detail::ChannelState>();
  channel->core = state_->core;
  channel->label = state_->label;
  channel->id = *id;
  channel->page_generation = state_->page_generation;
  return Channel(std::move(channel));
}

bool Invocation::resolve(const Json& value) const { return answer(*state_, true, value); }
bool Invocation::reject(const Json& value) const { return answer(*state_, false, value); }
bool Invocation::reject_message(std::string_view error_text) const {
  return answer(*state_, false, Json(std::string(error_text)));
}
// The text goes out as it is, so the caller must pass valid JSON.
bool Invocation::resolve_text(std::string json_text) const {
  return answer_text(*state_, true, std::move(json_text));
}
bool Invocation::answered() const { return state_->answered.load(); }

// ---- Channels -----------------------------------------------------------------------------

std::optional<std::uint32_t> parse_channel_id(std::string_view argument) {
  if (argument.rfind(CHANNEL_PREFIX, 0) != 0) return std::nullopt;
  std::string_view digits = argument.substr(CHANNEL_PREFIX.size());
  // Ten digits are enough for the largest id, 4294967295.
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  std::uint32_t id = 0;
  auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // Ten digits can still overflow: 4294967296 sets err. For "12x" the parse stops at the x, so end
  // falls short of the text's end and the value is refused.
  if (err != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

std::string invalid_channel_text(std::string_view value) {
  return fmt::format("invalid channel value `{}`, expected a string in the `{}ID` format", value,
                     CHANNEL_PREFIX);
}

std::uint32_t Channel::id() const { return state_->id; }

tl::expected<void, std::string> Channel::send(const Json& message) const {
  return send_text(base::to_compact(message));
}

tl::expected<void, std::string> Channel::send_text(std::string json_text) const {
  auto core = state_->core.lock();
  if (!core) return tl::unexpected(std::string("the application is gone"));
  // Held over both the numbering and the delivery, so that messages from several threads reach the
  // backend in index order. A refused send returns before the index moves and leaves no gap.
  std::lock_guard lock(state_->mu);
  auto entry = core->find_window(state_->label);
  if (!entry || entry->page_generation.load() != state_->page_generation) {
    return tl::unexpected(fmt::format("the page of webview `{}` that opened channel {} is gone",
                                      state_->label, state_->id));
  }
  core->backend->deliver_channel_message(state_->label, state_->id, state_->next_index++,
                                         std::move(json_text));
  return {};
}

// ---- Routing of page calls ----------------------------------------------------------------

namespace detail {

void AppCore::ipc_request(IpcRequest request) {
  auto state = std::make_shared<InvocationState>();
  state->core = shared_from_this();
  state->command = std::move(request.command);
  state->headers = std::move(request.headers);
  state->label = std::move(request.webview_label);
  state->url = std::move(request.frame_url);
  state->origin = origin_of_url(state->url);
  state->respond = std::move(request.respond);
  Invocation inv(state);

  auto entry = find_window(state->label);
  if (!entry) {
    inv.reject_message(window_not_found(state->label));
    return;
  }
  state->page_generation = entry->page_generation.load();

  CallerInfo caller{state->command, state->label, state->label, state->origin, state->url};
  // Admission comes before the body is looked at, so a refused caller gets the authority's error
  // even when its JSON is malformed.
  auto admitted = authority->admit(caller);
  if (!admitted) {
    inv.reject_message(admitted.error());
    return;
  }
  state->admission = std::move(*admitted);

  if (request.raw_body) {
    state->raw = true;
    state->raw_body = std::move(request.body);
  } else {
    // A call without a body reads as an empty object. The text is just checked here; json() builds
    // the document when it is first asked.
    state->body_text = request.body.empty() ? std::string("{}") : std::move(request.body);
    auto checked = base::check_json(state->body_text);
    if (!checked) {
      inv.reject_message(
          fmt::format("invalid JSON body of command {}: {}", state->command, checked.error()));
      return;
    }
  }

  try {
    std::string_view name = state->command;
    if (name.rfind(PLUGIN_PREFIX, 0) == 0) {
      // For "plugin:event|listen", rest is "event|listen" and the plugin name "event". Without a
      // bar no plugin is asked and the command is reported as not found.
      std::string_view rest = name.substr(PLUGIN_PREFIX.size());
      auto bar = rest.find('|');
      std::string_view plugin_name = rest.substr(0, bar);
      bool handled = false;
      if (bar != std::string_view::npos) {
        // Core plugins come first, so a registered plugin named event, app or resources would not
        // receive these calls.
        if (invoke_core_plugin(plugin_name, inv)) return;
        auto plugin = find_plugin(plugin_name);
        if (!plugin) {
          inv.reject_message(fmt::format("plugin {} not found", plugin_name));
          return;
        }
        // True means that the plugin took the call, not that it has answered; the answer may come
        // later.
        handled = plugin->invoke(inv);
      }
      if (!handled) inv.reject_message(fmt::format("Command {} not found", name));
      return;
    }
    bool handled = invoke_handler && invoke_handler(inv);
    if (!handled) inv.reject_message(fmt::format("Command {} not found", name));
  } catch (const std::exception& e) {
    // A failing command must not take the event loop down with it, nor leave the page waiting.
    base::log::error("framework", fmt::format("command {} failed: {}", state->command, e.what()));
    // Has no effect if the command answered before it threw: the page keeps that first answer.
    inv.reject_message(fmt::format("command {} failed: {}", state->command, e.what()));
  }
}

namespace {

// The member `key` of the call's body when it is a string.
const std::string* string_member(const Invocation& inv, const char* key) {
  const Json& body = inv.json();
  if (!body.is_object()) return nullptr;
  auto found = body.find(key);
  return found != body.end() && found->is_string() ? &found->get_ref<const std::string&>()
                                                   : nullptr;
}

// An event target of the page: a label, or none for every target.
std::optional<std::string> event_target(const Json& target) {
  // Both "main" and an object with the label "main" give main. An object without a string label,
  // such as {"kind": "Any"}, gives none, as does a missing target.
  if (target.is_string()) return target.get<std::string>();
  if (target.is_object()) {
    auto label = target.find("label");
    if (label != target.end() && label->is_string()) return label->get<std::string>();
  }
  return std::nullopt;
}

// A missing member reads the same as an explicit null, so callers need just one type check.
const Json& member_or_null(const Json& body, const char* key) {
  static const Json null_value;
  if (!body.is_object()) return null_value;
  auto found = body.find(key);
  return found == body.end() ? null_value : *found;
}

// Returns true because the call has been dealt with; false would send ipc_request on to the
// registered plugins.
bool not_found(const Invocation& inv) {
  inv.reject_message(fmt::format("Command {} not found", inv.command()));
  return true;
}

// Callers also use this for a field of the wrong type or out of range.
bool missing(const Invocation& inv, std::string_view field) {
  inv.reject_message(
      fmt::format("invalid args for command {}: missing field `{}`", inv.command(), field));
  return true;
}

}  // namespace

// The framework's own plugins: the page's side of events, the application's identity and the
// webview's resource table.
bool AppCore::invoke_core_plugin(std::string_view plugin, Invocation& inv) {
  std::string_view command = inv.plugin_command();
  const Json& body = inv.json();
  if (plugin == "event") {
    const std::string* event = string_member(inv, "event");
    if (command == "listen") {
      const Json& handler = member_or_null(body, "handler");
      if (!event) return missing(inv, "event");
      // The range check comes before the narrowing to 32 bits below, which would otherwise turn
      // 4294967296 into handler 0.
      if (!handler.is_number_unsigned() || handler.get<std::uint64_t>() > UINT32_MAX) {
        return missing(inv, "handler");
      }
      Listener listener;
      listener.event = *event;
      listener.target = event_target(member_or_null(body, "target"));
      // The window comes from the call, not from the body, so a page registers listeners just for
      // itself.
      listener.webview = inv.window().label();
      listener.handler = handler.get<std::uint32_t>();
      inv.resolve(Json(add_listener(std::move(listener))));
      return true;
    }
    if (command == "unlisten") {
      const Json& id = member_or_null(body, "eventId");
      if (!id.is_number_unsigned()) return missing(inv, "eventId");
      std::string label = inv.window().label();
      {
        std::lock_guard lock(listeners_mu);
        // Removes page listeners of the calling window alone. An id that belongs to another window
        // or to a native listener matches nothing, and the call still resolves with null.
        std::erase_if(listeners, [&](const Listener& l) {
          return !l.native && l.webview == label && l.id == id.get<std::uint64_t>();
        });
      }
      inv.resolve(Json());
      return true;
    }
    if (command == "emit" || command == "emit_to") {
      if (!event) return missing(inv, "event");
      // A missing payload is emitted as null. A target in the body counts for emit_to alone.
      std::string payload = base::to_compact(member_or_null(body, "payload"));
      std::optional<std::string> target;
      if (command == "emit_to") target = event_target(member_or_null(body, "target"));
      (void)emit_text(target, *event, payload);
      inv.resolve(Json());
      return true;
    }
    return not_found(inv);
  }
  if (plugin == "app") {
    Json value;
    if (command == "version") {
      value = context.package_info.version.to_string();
    } else if (command == "name") {
      value = context.package_info.name;
    } else if (command == "identifier") {
      value = context.config.identifier;
    } else {
      return not_found(inv);
    }
    inv.resolve(value);
    return true;
  }
  if (plugin == "resources") {
    if (command != "close") return not_found(inv);
    const Json& rid = member_or_null(body, "rid");
    if (!rid.is_number_unsigned() || rid.get<std::uint64_t>() > UINT32_MAX) {
      return missing(inv, "rid");
    }
    // The id is looked up in the calling window's table. No table and an unknown id give the same
    // error, so closing a resource twice should be expected to fail.
    auto table = inv.window().resources();
    if (!table || !table->close(rid.get<ResourceId>())) {
      inv.reject_message(fmt::format("resource id {} is invalid", rid.get<std::uint64_t>()));
    } else {
      inv.resolve(Json());
    }
    return true;
  }
  // Not a core plugin, so ipc_request goes on to look for a registered one.
  return false;
}

}  // namespace detail

}  // namespace orvik::framework
