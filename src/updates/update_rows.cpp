/*
 * Builds the command table for the self-update and the suite update commands. Each row pairs a
 * command name and its argument list with a small coroutine that unpacks the arguments and awaits
 * the function doing the work. The hooks are completed once, frozen behind a shared pointer and
 * captured by each body that needs them. The names and argument keys given here are what a caller
 * must use, so changing one changes the interface.
 */
#include "updates/update_rows.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/command_rows.hpp"
#include "framework/app.hpp"
#include "framework/window.hpp"
#include "updates/suite_update.hpp"

namespace orvik::updates {

namespace {

// Unwraps the optional argument type of the table into the plain Channel the update functions
// take. An absent channel stays absent, so the called function decides what that means.
std::optional<Channel> channel_of(const std::optional<ChannelArg>& arg) {
  if (!arg) return std::nullopt;
  return arg->value;
}

}  // namespace

commands::RowSet command_rows(UpdateHooks given) {
  using commands::app;
  using commands::args;
  using commands::async_command;
  using commands::calling_window;
  using commands::channel;
  using commands::CommandResult;
  using commands::enumeration;
  using commands::key;
  using commands::KeyCase;
  using commands::opt;
  using commands::opt_enumeration;
  using commands::record_array;
  using commands::with_result_keys;
  using framework::AppHandle;
  using framework::Window;
  // Has to happen before the hooks turn const below; after that no body can fill in a registry.
  if (!given.registry) given.registry = platform::linux_app_registry();
  // The rows outlive any one call; every body reads the same hooks.
  auto hooks = std::make_shared<const UpdateHooks>(std::move(given));
  // The order of the lambda parameters in each row follows the order of its argument list.
  commands::RowSet rows;

  // The key case is declared per row and is not uniform: this result uses Camel, while
  // get_version_history uses Snake.
  rows.push_back(with_result_keys(async_command("check_for_updates", args(app()),
                                                [hooks](AppHandle app) -> Task<CommandResult> {
                                                  // The callee takes the hooks by reference and may
                                                  // suspend. The pointer is captured by the closure
                                                  // and not copied into the coroutine frame, so the
                                                  // closure has to live until the call ends.
                                                  co_return co_await check_for_updates(
                                                      std::move(app), *hooks);
                                                }),
                                  KeyCase::Camel));
  rows.push_back(
      async_command("install_update", args(app()), [hooks](AppHandle app) -> Task<CommandResult> {
        co_return co_await install_update(std::move(app), *hooks);
      }));
  // Takes the window instead of the app because resource ids are looked up in the table of the
  // calling webview.
  rows.push_back(
      async_command("install_update_keeping_app",
                    args(calling_window(), key<std::uint32_t>("rid"), channel("onEvent")),
                    [hooks](Window window, std::uint32_t rid,
                            framework::Channel on_event) -> Task<CommandResult> {
                      co_return co_await install_update_keeping_app(std::move(window), rid,
                                                                    std::move(on_event), *hooks);
                    }));
  // Needs no hooks and yields no result value. The co_return is what makes this body a coroutine.
  rows.push_back(async_command("restart_app", args(app()), [](AppHandle app) -> Task<void> {
    app.restart();
    co_return;
  }));
  rows.push_back(with_result_keys(
      async_command(
          "get_version_history", args(app(), opt_enumeration<ChannelArg>("channel", "Channel")),
          [hooks](AppHandle app, std::optional<ChannelArg> channel) -> Task<CommandResult> {
            co_return co_await get_version_history(std::move(app), channel_of(channel), *hooks);
          }),
      KeyCase::Snake));
  // The channel is required here, unlike in the history and rollback rows; the timeout may be left
  // out.
  rows.push_back(with_result_keys(
      async_command("check_update_on_channel",
                    args(calling_window(), enumeration<ChannelArg>("channel", "Channel"),
                         opt<std::uint64_t>("timeoutMs")),
                    [hooks](Window window, ChannelArg channel,
                            std::optional<std::uint64_t> timeout) -> Task<CommandResult> {
                      co_return co_await check_update_on_channel(std::move(window), channel.value,
                                                                 timeout, *hooks);
                    }),
      KeyCase::Camel));
  rows.push_back(async_command(
      "rollback_to_version",
      args(app(), key<std::string>("version"), opt_enumeration<ChannelArg>("channel", "Channel")),
      [hooks](AppHandle app, std::string version,
              std::optional<ChannelArg> channel) -> Task<CommandResult> {
        co_return co_await rollback_to_version(std::move(app), std::move(version),
                                               channel_of(channel), *hooks);
      }));
  // Shaped like check_update_on_channel, plus the list of applications to look at.
  rows.push_back(with_result_keys(
      async_command(
          "suite_updates_check",
          args(calling_window(), enumeration<ChannelArg>("channel", "Channel"),
               record_array<SuiteTarget>("apps", "SuiteTarget"), opt<std::uint64_t>("timeoutMs")),
          [hooks](Window window, ChannelArg channel, std::vector<SuiteTarget> apps,
                  std::optional<std::uint64_t> timeout) -> Task<CommandResult> {
            co_return co_await suite_updates_check(std::move(window), channel.value,
                                                   std::move(apps), timeout, *hooks);
          }),
      KeyCase::Camel));
  // Works from the app handle alone, as it takes no resource id and no event channel.
  rows.push_back(with_result_keys(
      async_command(
          "suite_apps_running", args(app(), record_array<SuiteTarget>("apps", "SuiteTarget")),
          [hooks](AppHandle app, std::vector<SuiteTarget> apps) -> Task<CommandResult> {
            co_return co_await suite_apps_running(std::move(app), std::move(apps), *hooks);
          }),
      KeyCase::Camel));
  // Mirrors install_update_keeping_app: a resource id from the calling window and a channel for
  // the events.
  rows.push_back(async_command(
      "suite_update_install", args(calling_window(), key<std::uint32_t>("rid"), channel("onEvent")),
      [hooks](Window window, std::uint32_t rid,
              framework::Channel on_event) -> Task<CommandResult> {
        co_return co_await suite_update_install(std::move(window), rid, std::move(on_event),
                                                *hooks);
      }));
  return rows;
}

}  // namespace orvik::updates
