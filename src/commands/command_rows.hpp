#pragma once
// Writing rows of the command table. A row is the command's name, its parameters in the order
// they are read, and its body, which gets the parameters' values in that order:
//
//   rows.push_back(sync_command("set_airgap_cached", args(app(), key<bool>("enabled")),
//                               [](framework::AppHandle app, bool enabled) {
//                                 return persist_airgap_flag(app, enabled);
//                               }));
//   rows.push_back(async_command("lan_discover_kelvos", args(opt<std::uint64_t>("timeoutMs")),
//                                [](std::optional<std::uint64_t> timeout) -> Task<Result> {
//                                  co_return co_await discover(timeout);
//                                }));
//
// Keyed parameters (members of the body):
//   key<T>(k), opt<T>(k) (missing or null: nothing) for T = std::string, bool, std::uint8_t,
//   std::uint16_t, std::uint32_t, std::uint64_t, double (any number), Json (any value, as is),
//   std::vector<std::string>, std::map<std::string, std::string>, ByteArray (an array of 0..255,
//   given to the body as a std::string of raw bytes), Usize (a std::size_t), PathText (a string
//   that names a file, given to the body as a std::string; one holding U+0000 is refused with
//   base's path rule before the body runs, so every path from the page passes it), and records with
//   a static from_json (base/json_reader.hpp); record<T>(k, name) and enumeration<T>(k, name) name
//   them in the table (with the case of the record's keys, camelCase unless given), and
//   record_array<T>(k, name) reads an array of them as std::vector<T>; channel(k) gives a
//   framework::Channel.
//   text_key<T>(k, reader) and opt_text_key<T>(k, reader) are key<T>/opt<T> for large values
//   that the row reads faster from their text: `reader` gets the member's text (ArgumentText)
//   and no document is made of it. It must give what key<T> would give.
// Injected parameters: app(), calling_window(), webview_window(), state<T>(name) (gives T&),
// raw_request().
//
// with_result_keys(row, case) records how the keys of the record the command answers are cased.
//
// A body returns its success value (anything written as JSON: Json, OrderedJson, strings,
// numbers, flags, std::optional for null, containers), nothing (answered null), or a
// tl::expected of either with the error text; an asynchronous body returns a Task of that.
//
// The first parameter that cannot be had answers the call with its error text; the body and the
// later parameters are then not looked at. A keyed parameter's text is "invalid args `{key}` for
// command `{name}`: {reason}"; an injected one's is the framework's own. secret(param) marks a
// keyed parameter that carries a secret (a pass phrase, a PIN, a login token): its reason names
// only the type it must have, since the reader's own text quotes the value.
#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "commands/argument_text.hpp"
#include "commands/command_table.hpp"
#include "framework/app.hpp"
#include "framework/channel.hpp"
#include "framework/invocation.hpp"
#include "framework/window.hpp"

namespace orvik::commands {

using base::Json;
using base::OrderedJson;
using base::async::Task;

// The usual result of a body: one JSON value (members in the writer's order) or the error text.
using CommandResult = tl::expected<OrderedJson, std::string>;

// Tags for key<T>/opt<T> whose value type differs from the tag.
struct ByteArray {};  // the body gets std::string holding the bytes
struct Usize {};      // the body gets std::size_t
struct PathText {};   // the body gets std::string, which names a file (no U+0000)

// The body and headers of the call, for commands that read the request itself.
class RawRequest {
 public:
  explicit RawRequest(framework::Invocation inv) : inv_(std::move(inv)) {}
  bool is_raw() const { return inv_.is_raw(); }
  const std::string& bytes() const { return inv_.raw(); }  // empty for a JSON body
  const Json& json() const { return inv_.json(); }         // null for a raw body
  const framework::Headers& headers() const { return inv_.headers(); }
  const std::string* header(std::string_view name) const { return inv_.header(name); }

 private:
  framework::Invocation inv_;
};

namespace detail {

// "invalid args `{key}` for command `{command}`: {reason}".
std::string argument_error(std::string_view key, std::string_view command, std::string_view reason);
// "command {command} missing required key {key}".
std::string missing_key_reason(std::string_view command, std::string_view key);
// The reason of a value that cannot be read: the reader's, or for a secret parameter
// "invalid value, expected {type} (the value is not shown)".
std::string unreadable_reason(const ParamInfo& param, std::string reader_reason);
// "command {command} expected a value for key {key} but the IPC call used a bytes payload".
std::string bytes_payload_reason(std::string_view command, std::string_view key);

// One member of the body: missing, or a value read from the member's own text.
class ArgumentValue {
 public:
  ArgumentValue() = default;  // missing
  explicit ArgumentValue(Json own) : own_(std::move(own)) {}
  // nullptr when missing.
  const Json* get() const { return own_ ? &*own_ : nullptr; }

 private:
  std::optional<Json> own_;
};

// The member `key` of the body; for a raw body the whole error text. Only that member's text is
// read, and the body's document is not built.
tl::expected<ArgumentValue, std::string> find_argument(const framework::Invocation& inv,
                                                       std::string_view key);

// Readers of one member's value; the error is the reader's description of the mismatch.
tl::expected<std::string, std::string> read_byte_array(const Json& value);
tl::expected<std::size_t, std::string> read_usize(const Json& value);
// A string that names a file: refused when it holds U+0000 (base/path_text.hpp).
tl::expected<std::string, std::string> read_path_text(const Json& value);
tl::expected<framework::Channel, std::string> read_channel(const framework::Invocation& inv,
                                                           const Json& value);

// on_blocking_pool with the work type-erased, so that the pool's hand-off is compiled once
// (arguments.cpp) rather than for every row's work.
Task<CommandResult> run_on_blocking_pool(std::string_view failure_prefix,
                                         std::function<CommandResult()> work);

template <class T>
struct ValueOf {
  using type = T;
};
template <>
struct ValueOf<ByteArray> {
  using type = std::string;
};
template <>
struct ValueOf<Usize> {
  using type = std::size_t;
};
template <>
struct ValueOf<PathText> {
  using type = std::string;
};

template <class T>
constexpr ParamType param_type_of() {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, PathText>) {
    return ParamType::String;
  } else if constexpr (std::is_same_v<T, bool>) {
    return ParamType::Boolean;
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    return ParamType::U8;
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    return ParamType::U16;
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return ParamType::U32;
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return ParamType::U64;
  } else if constexpr (std::is_same_v<T, Usize>) {
    return ParamType::Usize;
  } else if constexpr (std::is_same_v<T, double>) {
    return ParamType::Number;
  } else if constexpr (std::is_same_v<T, ByteArray>) {
    return ParamType::ByteArray;
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return ParamType::StringArray;
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    return ParamType::StringMap;
  } else if constexpr (std::is_same_v<T, Json>) {
    return ParamType::Json;
  } else {
    static_assert(base::json::detail::Record<T>,
                  "no argument reader for this type: use a listed type or give it from_json");
    return ParamType::Record;
  }
}

template <class T>
tl::expected<typename ValueOf<T>::type, std::string> read_value(const Json& value) {
  if constexpr (std::is_same_v<T, Json>) {
    return value;
  } else if constexpr (std::is_same_v<T, ByteArray>) {
    return read_byte_array(value);
  } else if constexpr (std::is_same_v<T, Usize>) {
    return read_usize(value);
  } else if constexpr (std::is_same_v<T, PathText>) {
    return read_path_text(value);
  } else {
    return base::json::read_as<T>(base::json::to_node(value));
  }
}

// A keyed parameter; Optional: a missing member and null both give nothing.
template <class T, bool Optional>
struct Keyed {
  using value_type = std::conditional_t<Optional, std::optional<typename ValueOf<T>::type>,
                                        typename ValueOf<T>::type>;
  ParamInfo param;

  ParamInfo info() const { return param; }
  tl::expected<value_type, std::string> extract(const framework::Invocation& inv) const {
    auto member = find_argument(inv, param.key);
    if (!member) return tl::unexpected(std::move(member.error()));
    const Json* value = member->get();
    if constexpr (Optional) {
      if (value == nullptr || value->is_null()) return value_type();
    } else if (value == nullptr) {
      return tl::unexpected(
          argument_error(param.key, inv.command(), missing_key_reason(inv.command(), param.key)));
    }
    auto read = read_value<T>(*value);
    if (!read) {
      return tl::unexpected(argument_error(param.key, inv.command(),
                                           unreadable_reason(param, std::move(read.error()))));
    }
    return value_type(std::move(*read));
  }
};

// A keyed parameter that `reader` takes from the member's text.
template <class T, bool Optional>
struct TextKeyed {
  using value_type = typename Keyed<T, Optional>::value_type;
  using Reader = tl::expected<typename ValueOf<T>::type, std::string> (*)(const ArgumentText&);
  Keyed<T, Optional> keyed;
  Reader reader;

  ParamInfo info() const { return keyed.info(); }
  tl::expected<value_type, std::string> extract(const framework::Invocation& inv) const {
    if (inv.is_raw()) return keyed.extract(inv);  // refused with the bytes-payload text
    return extract_from_text(*inv.json_text(), inv.command());
  }
  // The same rules as Keyed, on the text of a JSON body.
  tl::expected<value_type, std::string> extract_from_text(std::string_view body,
                                                          std::string_view command) const {
    const std::string& key = keyed.param.key;
    std::optional<ArgumentText> member = find_member_text(body, key);
    if constexpr (Optional) {
      if (!member || member->text == "null") return value_type();
    } else if (!member) {
      return tl::unexpected(argument_error(key, command, missing_key_reason(command, key)));
    }
    auto read = reader(*member);
    if (!read) {
      return tl::unexpected(
          argument_error(key, command, unreadable_reason(keyed.param, std::move(read.error()))));
    }
    return value_type(std::move(*read));
  }
};

struct ChannelParam {
  using value_type = framework::Channel;
  ParamInfo param;

  ParamInfo info() const { return param; }
  tl::expected<value_type, std::string> extract(const framework::Invocation& inv) const {
    auto member = find_argument(inv, param.key);
    if (!member) return tl::unexpected(std::move(member.error()));
    if (member->get() == nullptr) {
      return tl::unexpected(
          argument_error(param.key, inv.command(), missing_key_reason(inv.command(), param.key)));
    }
    auto channel = read_channel(inv, *member->get());
    if (!channel) return tl::unexpected(argument_error(param.key, inv.command(), channel.error()));
    return std::move(*channel);
  }
};

struct AppParam {
  using value_type = framework::AppHandle;
  ParamInfo info() const { return {"", ParamType::AppHandle, false, ""}; }
  tl::expected<value_type, std::string> extract(const framework::Invocation& inv) const {
    return inv.app();
  }
};

struct CallingWindowParam {
  using value_type = framework::Window;
  ParamInfo info() const { return {"", ParamType::CallingWindow, false, ""}; }
  tl::expected<value_type, std::string> extract(const framework::Invocation& inv) const {
    return inv.window();
  }
};

struct WebviewWindowParam {
  using value_type = framework::Window;
  ParamInfo info() const { return {"", ParamType::WebviewWindow, false, ""}; }
  tl::expected<value_type, std::string> extract(const framework::Invocation& inv) const {
    return inv.webview_window();
  }
};

template <class T>
struct StateParam {
  using value_type = std::reference_wrapper<T>;
  std::string name;
  ParamInfo info() const { return {name, ParamType::ManagedState, false, ""}; }
  tl::expected<value_type, std::string> extract(const framework::Invocation& inv) const {
    auto found = inv.state<T>(name);
    if (!found) return tl::unexpected(std::move(found.error()));
    return std::ref(**found);
  }
};

struct RawRequestParam {
  using value_type = RawRequest;
  ParamInfo info() const { return {"", ParamType::RawRequest, false, ""}; }
  tl::expected<value_type, std::string> extract(const framework::Invocation& inv) const {
    return RawRequest(inv);
  }
};

// ---- Answers ----

template <class T>
struct IsExpected : std::false_type {};
template <class U>
struct IsExpected<tl::expected<U, std::string>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type {};

template <class T>
std::string to_json_text(const T& value) {
  if constexpr (std::is_same_v<T, Json> || std::is_same_v<T, OrderedJson>) {
    return base::to_compact(value);
  } else if constexpr (IsOptional<T>::value) {
    return value ? to_json_text(*value) : std::string("null");
  } else {
    return base::to_compact(Json(value));
  }
}

template <class R>
void answer(const framework::Invocation& inv, R& result) {
  if constexpr (IsExpected<R>::value) {
    if (!result) {
      inv.reject_message(result.error());
    } else if constexpr (std::is_void_v<typename R::value_type>) {
      inv.resolve_text("null");
    } else {
      inv.resolve_text(to_json_text(*result));
    }
  } else {
    inv.resolve_text(to_json_text(result));
  }
}
// The usual result, answered by code compiled once (arguments.cpp).
void answer(const framework::Invocation& inv, CommandResult& result);

// ---- Running a row ----
//
// What is compiled for each row is kept small: the parameters are read one by one through
// functions compiled once per parameter type, the row's own code only calls its body with their
// values, and an asynchronous row's task is one coroutine for all rows (arguments.cpp) that
// awaits the body through one coroutine per result type.

// The value of each parameter once it has been read.
template <class... P>
using Slots = std::tuple<std::optional<typename P::value_type>...>;

// One parameter and where its value goes, with the reader of its type.
struct Extraction {
  const void* param;
  void* slot;
  bool (*fill)(const framework::Invocation& inv, const void* param, void* slot, std::string& error);
};

template <class P>
bool fill_slot(const framework::Invocation& inv, const void* param, void* slot,
               std::string& error) {
  auto value = static_cast<const P*>(param)->extract(inv);
  if (!value) {
    error = std::move(value.error());
    return false;
  }
  static_cast<std::optional<typename P::value_type>*>(slot)->emplace(std::move(*value));
  return true;
}

// Reads the parameters in order; the first that cannot be had answers the call with its error
// text, and false is returned.
bool extract_each(const framework::Invocation& inv, std::initializer_list<Extraction> each);

template <class... P, std::size_t... I>
bool fill_slots(const framework::Invocation& inv, const std::tuple<P...>& params,
                Slots<P...>& slots, std::index_sequence<I...>) {
  return extract_each(inv,
                      {Extraction{&std::get<I>(params), &std::get<I>(slots), &fill_slot<P>}...});
}

template <class F, class Values, std::size_t... I>
decltype(auto) call_body(const F& body, Values& slots, std::index_sequence<I...>) {
  return body(std::move(*std::get<I>(slots))...);
}

template <class F, class... P>
struct RowBody {
  std::tuple<P...> params;
  F body;
};

// The run of a synchronous row: the row and the code that runs it.
struct SyncRun {
  std::shared_ptr<const void> row;
  void (*run)(framework::Invocation& inv, const void* row);
  void operator()(framework::Invocation& inv) const { run(inv, row.get()); }
};

template <class F, class... P>
void run_sync(framework::Invocation& inv, const void* erased) {
  const auto& row = *static_cast<const RowBody<F, P...>*>(erased);
  constexpr auto order = std::index_sequence_for<P...>{};
  Slots<P...> slots;
  if (!fill_slots(inv, row.params, slots, order)) return;
  using R = decltype(call_body(row.body, slots, order));
  if constexpr (std::is_void_v<R>) {
    call_body(row.body, slots, order);
    inv.resolve_text("null");
  } else {
    R result = call_body(row.body, slots, order);
    answer(inv, result);
  }
}

template <class T>
struct TaskValue;
template <class T>
struct TaskValue<Task<T>> {
  using type = T;
};

// Awaits the body's task and answers with its result; `values` (the body's arguments) outlive
// the task, which may hold references to them.
template <class R>
Task<void> answer_when_done(framework::Invocation inv, Task<R> task,
                            [[maybe_unused]] std::shared_ptr<const void> values) {
  R result = co_await std::move(task);
  answer(inv, result);
}
Task<void> answer_when_done(framework::Invocation inv, Task<void> task,
                            std::shared_ptr<const void> values);
Task<void> answer_when_done(framework::Invocation inv, Task<CommandResult> task,
                            std::shared_ptr<const void> values);

// Reads the arguments of an asynchronous row and calls its body: the task that answers the call,
// or nothing when a parameter could not be had (the call is answered then).
using AsyncStart = std::optional<Task<void>> (*)(framework::Invocation& inv, const void* row);

template <class F, class... P>
std::optional<Task<void>> start_async(framework::Invocation& inv, const void* erased) {
  const auto& row = *static_cast<const RowBody<F, P...>*>(erased);
  constexpr auto order = std::index_sequence_for<P...>{};
  auto slots = std::make_shared<Slots<P...>>();
  if (!fill_slots(inv, row.params, *slots, order)) return std::nullopt;
  using Awaited = decltype(call_body(row.body, *slots, order));
  using R = typename TaskValue<Awaited>::type;
  Task<R> task = call_body(row.body, *slots, order);
  return answer_when_done(inv, std::move(task), std::move(slots));
}

// The run of an asynchronous row: starts a detached task (arguments.cpp) that holds the row,
// reads the arguments and awaits the body, so the delivering thread returns at once.
struct AsyncRun {
  std::shared_ptr<const void> row;
  AsyncStart start;
  void operator()(framework::Invocation& inv) const;
};

// The run of a row whose whole work blocks: posts one job to the runtime's blocking pool that
// reads the arguments, runs the body and answers (arguments.cpp).
struct BlockingRun {
  std::shared_ptr<const void> row;
  void (*run)(framework::Invocation& inv, const void* row);
  void operator()(framework::Invocation& inv) const;
};

template <class F, class... P>
struct BlockingRowBody {
  std::tuple<P...> params;
  F body;
  std::string failure_prefix;
};

template <class F, class... P>
void run_blocking_row(framework::Invocation& inv, const void* erased) {
  const auto& row = *static_cast<const BlockingRowBody<F, P...>*>(erased);
  constexpr auto order = std::index_sequence_for<P...>{};
  Slots<P...> slots;
  if (!fill_slots(inv, row.params, slots, order)) return;
  CommandResult result;
  try {
    result = call_body(row.body, slots, order);
  } catch (const std::exception& e) {
    result = tl::unexpected(row.failure_prefix + e.what());
  }
  answer(inv, result);
}

template <class... P>
std::vector<ParamInfo> infos(const std::tuple<P...>& params) {
  return std::apply([](const auto&... p) { return std::vector<ParamInfo>{p.info()...}; }, params);
}

}  // namespace detail

// ---- Parameters ----

template <class... P>
struct Args {
  std::tuple<P...> params;
};

template <class... P>
Args<P...> args(P... params) {
  return Args<P...>{std::tuple<P...>(std::move(params)...)};
}

template <class T>
detail::Keyed<T, false> key(std::string key) {
  return {ParamInfo{std::move(key), detail::param_type_of<T>(), false, "", false, KeyCase::None,
                    std::is_same_v<T, PathText>}};
}

template <class T>
detail::Keyed<T, true> opt(std::string key) {
  return {ParamInfo{std::move(key), detail::param_type_of<T>(), true, "", false, KeyCase::None,
                    std::is_same_v<T, PathText>}};
}

template <class T>
detail::Keyed<T, false> record(std::string key, std::string name, KeyCase keys = KeyCase::Camel) {
  return {ParamInfo{std::move(key), ParamType::Record, false, std::move(name), false, keys}};
}

template <class T>
detail::Keyed<T, true> opt_record(std::string key, std::string name,
                                  KeyCase keys = KeyCase::Camel) {
  return {ParamInfo{std::move(key), ParamType::Record, true, std::move(name), false, keys}};
}

template <class T>
detail::Keyed<std::vector<T>, false> record_array(std::string key, std::string name,
                                                  KeyCase keys = KeyCase::Camel) {
  return {ParamInfo{std::move(key), ParamType::Record, false, std::move(name), true, keys}};
}

template <class T>
detail::Keyed<std::vector<T>, true> opt_record_array(std::string key, std::string name,
                                                     KeyCase keys = KeyCase::Camel) {
  return {ParamInfo{std::move(key), ParamType::Record, true, std::move(name), true, keys}};
}

template <class T>
detail::Keyed<T, false> enumeration(std::string key, std::string name) {
  return {ParamInfo{std::move(key), ParamType::Enumeration, false, std::move(name)}};
}

template <class T>
detail::Keyed<T, true> opt_enumeration(std::string key, std::string name) {
  return {ParamInfo{std::move(key), ParamType::Enumeration, true, std::move(name)}};
}

template <class T>
detail::TextKeyed<T, false> text_key(std::string name,
                                     typename detail::TextKeyed<T, false>::Reader reader) {
  return {key<T>(std::move(name)), reader};
}

template <class T>
detail::TextKeyed<T, true> opt_text_key(std::string name,
                                        typename detail::TextKeyed<T, true>::Reader reader) {
  return {opt<T>(std::move(name)), reader};
}

// A keyed parameter whose value is a secret; see the note at the top.
template <class T, bool Optional>
detail::Keyed<T, Optional> secret(detail::Keyed<T, Optional> param) {
  param.param.secret = true;
  return param;
}

inline detail::ChannelParam channel(std::string key) {
  return {ParamInfo{std::move(key), ParamType::Channel, false, ""}};
}

inline detail::AppParam app() { return {}; }
inline detail::CallingWindowParam calling_window() { return {}; }
inline detail::WebviewWindowParam webview_window() { return {}; }
template <class T>
detail::StateParam<T> state(std::string name) {
  return {std::move(name)};
}
inline detail::RawRequestParam raw_request() { return {}; }

// ---- Rows ----

template <class F, class... P>
CommandRow sync_command(std::string name, Args<P...> parameters, F body) {
  static_assert(std::is_invocable_v<const F&, typename P::value_type...>,
                "the body must take the parameters' values in order");
  CommandRow row;
  row.name = std::move(name);
  row.kind = CommandKind::Sync;
  row.params = detail::infos(parameters.params);
  row.run =
      detail::SyncRun{std::make_shared<const detail::RowBody<F, P...>>(
                          detail::RowBody<F, P...>{std::move(parameters.params), std::move(body)}),
                      &detail::run_sync<F, P...>};
  return row;
}

template <class F, class... P>
CommandRow async_command(std::string name, Args<P...> parameters, F body) {
  static_assert(std::is_invocable_v<const F&, typename P::value_type...>,
                "the body must take the parameters' values in order");
  CommandRow row;
  row.name = std::move(name);
  row.kind = CommandKind::Async;
  row.params = detail::infos(parameters.params);
  row.run =
      detail::AsyncRun{std::make_shared<const detail::RowBody<F, P...>>(
                           detail::RowBody<F, P...>{std::move(parameters.params), std::move(body)}),
                       &detail::start_async<F, P...>};
  return row;
}

// An asynchronous row whose work is all blocking (file work with a flush): the arguments are
// read, and the body (which returns a CommandResult) runs, on the runtime's blocking pool, and
// the call is answered from there. It is what async_command with on_blocking_pool does without
// the two hand-offs through the runtime's workers, for rows called once per piece of a bulk
// transfer. A failure of the body itself is answered as `failure_prefix` followed by its
// description.
template <class F, class... P>
CommandRow blocking_command(std::string name, std::string failure_prefix, Args<P...> parameters,
                            F body) {
  static_assert(std::is_invocable_r_v<CommandResult, const F&, typename P::value_type...>,
                "the body must take the parameters' values in order and give a CommandResult");
  CommandRow row;
  row.name = std::move(name);
  row.kind = CommandKind::Async;
  row.params = detail::infos(parameters.params);
  row.run = detail::BlockingRun{
      std::make_shared<const detail::BlockingRowBody<F, P...>>(detail::BlockingRowBody<F, P...>{
          std::move(parameters.params), std::move(body), std::move(failure_prefix)}),
      &detail::run_blocking_row<F, P...>};
  return row;
}

inline CommandRow with_result_keys(CommandRow row, KeyCase keys) {
  row.result_keys = keys;
  return row;
}

// Runs `work` (a callable giving a CommandResult) on the runtime's blocking pool, so that file,
// process and card work never holds a worker of the runtime; a failure of the task itself is
// answered as `failure_prefix` followed by its description.
template <class F>
Task<CommandResult> on_blocking_pool(std::string_view failure_prefix, F work) {
  // Shared, so that the work is copyable whatever it holds.
  auto shared = std::make_shared<F>(std::move(work));
  return detail::run_on_blocking_pool(failure_prefix,
                                      [shared]() -> CommandResult { return (*shared)(); });
}

// A row that only the application's own pages may call, whatever the command authority admits:
// a call from any other origin is answered with the authority's refusal and the body never runs.
CommandRow local_pages_only(CommandRow row);

}  // namespace orvik::commands
