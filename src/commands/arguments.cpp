// Reading keyed arguments out of a call, and starting asynchronous commands.
#include <fmt/format.h>

#include <exception>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/log.hpp"
#include "base/path_text.hpp"
#include "commands/argument_text.hpp"
#include "commands/command_rows.hpp"
#include "framework/permissions.hpp"

namespace orvik::commands::detail {

std::string argument_error(std::string_view key, std::string_view command,
                           std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string unreadable_reason(const ParamInfo& param, std::string reader_reason) {
  if (!param.secret) return reader_reason;
  const std::string_view type =
      param.type_name.empty() ? param_type_name(param.type) : std::string_view(param.type_name);
  return fmt::format("invalid value, expected {} (the value is not shown)", type);
}

std::string bytes_payload_reason(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                     command, key);
}

tl::expected<ArgumentValue, std::string> find_argument(const framework::Invocation& inv,
                                                       std::string_view key) {
  if (inv.is_raw()) {
    return tl::unexpected(
        argument_error(key, inv.command(), bytes_payload_reason(inv.command(), key)));
  }
  // Only this member is made into a value. It is read as a document of its own and handed on
  // as a value, so that readers see it as they would see it inside the whole body: the same
  // value, and error texts without positions.
  auto member = find_member_text(*inv.json_text(), key);
  if (!member) return ArgumentValue();
  // The body passed the JSON check when the call came in, so its member parses.
  auto value = base::parse_json(member->text);
  return value ? ArgumentValue(std::move(*value)) : ArgumentValue();
}

tl::expected<std::string, std::string> read_byte_array(const Json& value) {
  // Straight from the parsed value: byte arrays are the large arguments (file contents).
  if (!value.is_array()) {
    auto mismatch = base::json::read_as<std::vector<std::uint8_t>>(base::json::to_node(value));
    return tl::unexpected(mismatch ? std::string("expected a sequence") : mismatch.error());
  }
  std::string bytes;
  bytes.reserve(value.size());
  for (const Json& item : value) {
    if (item.is_number_unsigned() && item.get<std::uint64_t>() <= 255) {
      bytes.push_back(static_cast<char>(item.get<std::uint64_t>()));
      continue;
    }
    auto mismatch = base::json::read_as<std::uint8_t>(base::json::to_node(item));
    return tl::unexpected(mismatch ? std::string("expected u8") : mismatch.error());
  }
  return bytes;
}

tl::expected<std::size_t, std::string> read_usize(const Json& value) {
  auto read = base::json::detail::read_unsigned(base::json::to_node(value),
                                                std::numeric_limits<std::size_t>::max(), "usize");
  if (!read) return tl::unexpected(std::move(read.error()));
  return static_cast<std::size_t>(*read);
}

tl::expected<std::string, std::string> read_path_text(const Json& value) {
  auto text = base::json::read_as<std::string>(base::json::to_node(value));
  if (!text) return tl::unexpected(std::move(text.error()));
  if (!base::is_path_text(*text)) return tl::unexpected(std::string(base::kNulInPathReason));
  return std::move(*text);
}

tl::expected<framework::Channel, std::string> read_channel(const framework::Invocation& inv,
                                                           const Json& value) {
  // Another kind of value is a type mismatch; a text of the wrong form gets the channel's own
  // reason.
  auto text = base::json::read_as<std::string>(base::json::to_node(value));
  if (!text) return tl::unexpected(std::move(text.error()));
  return inv.channel(*text);
}

Task<CommandResult> run_on_blocking_pool(std::string_view failure_prefix,
                                         std::function<CommandResult()> work) {
  std::string failure;
  try {
    co_return co_await base::async::run_blocking(std::move(work));
  } catch (const std::exception& e) {
    failure = std::string(failure_prefix) + e.what();
  }
  co_return tl::unexpected(std::move(failure));
}

bool extract_each(const framework::Invocation& inv, std::initializer_list<Extraction> each) {
  std::string error;
  for (const Extraction& one : each) {
    if (!one.fill(inv, one.param, one.slot, error)) {
      inv.reject_message(error);
      return false;
    }
  }
  return true;
}

void answer(const framework::Invocation& inv, CommandResult& result) {
  if (!result) {
    inv.reject_message(result.error());
  } else {
    inv.resolve_text(base::to_compact(*result));
  }
}

Task<void> answer_when_done(framework::Invocation inv, Task<void> task,
                            [[maybe_unused]] std::shared_ptr<const void> values) {
  co_await std::move(task);
  inv.resolve_text("null");
}

Task<void> answer_when_done(framework::Invocation inv, Task<CommandResult> task,
                            [[maybe_unused]] std::shared_ptr<const void> values) {
  CommandResult result = co_await std::move(task);
  answer(inv, result);
}

namespace {

// Takes everything by value: the coroutine frame owns what it needs, the row among it.
Task<void> run_async(framework::Invocation inv, std::shared_ptr<const void> row, AsyncStart start) {
  std::optional<Task<void>> answering = start(inv, row.get());
  if (answering) co_await std::move(*answering);
}

// Starts the task of an asynchronous command, detached; an exception escaping it answers the
// call with "command {} failed: {}".
void spawn_command(const framework::Invocation& inv, Task<void> task) {
  framework::Invocation call = inv;
  base::async::Runtime::shared().spawn(std::move(task), [call](std::string what) {
    // The task's panic must not leave the page waiting for an answer that never comes.
    base::log::error("app_core", fmt::format("command {} failed: {}", call.command(), what));
    call.reject_message(fmt::format("command {} failed: {}", call.command(), what));
  });
}

}  // namespace

void AsyncRun::operator()(framework::Invocation& inv) const {
  spawn_command(inv, run_async(inv, row, start));
}

void BlockingRun::operator()(framework::Invocation& inv) const {
  base::async::Runtime::shared().post_blocking([call = inv, row = row, run = run]() mutable {
    try {
      run(call, row.get());
    } catch (const std::exception& e) {
      // As a task's panic: the page must not wait for an answer never sent.
      base::log::error("app_core", fmt::format("command {} failed: {}", call.command(), e.what()));
      call.reject_message(fmt::format("command {} failed: {}", call.command(), e.what()));
    }
  });
}

}  // namespace orvik::commands::detail

namespace orvik::commands {

CommandRow local_pages_only(CommandRow row) {
  row.run = [run = std::move(row.run)](framework::Invocation& inv) {
    if (inv.origin() != framework::Origin::Local) {
      inv.reject_message(framework::acl_refusal(inv.command()));
      return;
    }
    run(inv);
  };
  return row;
}

}  // namespace orvik::commands
