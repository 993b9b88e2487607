/*
 * Builds the rows through which pages reach the proxy, trusted-CA, smart-card signing and PCT
 * functions. Most rows share one path: a coroutine takes its arguments, moves them into a closure,
 * runs that closure on the blocking pool and hands back its JSON or error text. The proxy resolver
 * is the exception, since it can be awaited itself. The trusted-CA rows find the settings folder
 * before they go to the pool, so a missing folder ends the command early. The rows keep no state
 * between calls; what they change lives in the functions they call.
 */
#include "trust/trust_rows.hpp"

#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "base/async/runtime.hpp"
#include "commands/command_rows.hpp"
#include "framework/app.hpp"
#include "framework/context.hpp"
#include "framework/paths.hpp"
#include "trust/pct_forwarder.hpp"
#include "trust/signature.hpp"
#include "trust/system_proxy_resolution.hpp"
#include "trust/trust_commands.hpp"

namespace orvik::trust {

namespace {

using commands::CommandResult;
using commands::on_blocking_pool;
using commands::OrderedJson;
using commands::Task;

// Where proxy.json and trusted-ca.json live.
tl::expected<std::filesystem::path, std::string> settings_dir(const framework::AppHandle& app) {
  // Adds the Italian lead-in to the lookup error here, so the three trusted-CA rows can pass the
  // text on unchanged.
  auto dir = app.path().app_config_dir();
  if (!dir) return tl::unexpected("Impossibile trovare la cartella dell'app: " + dir.error());
  return dir;
}

// Turns a function's result into a command result: the error text is copied as it is, a value goes
// through the to_json that belongs to its type. A result type without a to_json fails to compile
// here, and tl::expected<void, ...> does not fit, because there is no value to convert.
template <class T>
CommandResult json_of(const tl::expected<T, std::string>& value) {
  if (!value) return tl::unexpected(value.error());
  return to_json(*value);
}

// File work whose pool failure the trusted-CA texts call "background task failed".
constexpr std::string_view kBackgroundFailure = "background task failed: ";
// Smart-card work, whose failures begin "error: ".
constexpr std::string_view kCardFailure = "error: ";

}  // namespace

// In each row the lambda's parameters follow the args() list one for one and in the same order:
// key gives a plain value, opt a std::optional. When an argument is added or moved, change both
// places together. Rows that return a record are wrapped in with_result_keys; remove_trusted_ca
// and signature_sign build their JSON value directly and are not.
commands::RowSet command_rows() {
  using commands::app;
  using commands::args;
  using commands::async_command;
  using commands::key;
  using commands::KeyCase;
  using commands::local_pages_only;
  using commands::opt;
  using commands::PathText;
  using commands::secret;
  using commands::with_result_keys;
  using framework::AppHandle;
  commands::RowSet rows;

  rows.push_back(with_result_keys(
      async_command("get_proxy_settings", args(app()),
                    [](AppHandle app) -> Task<CommandResult> {
                      // The closure gets its own copy of the identifier, so the pool work does not
                      // need the app handle.
                      auto work = [identifier = app.config().identifier]() -> CommandResult {
                        // This call returns a plain status rather than an expected, so it skips
                        // json_of; the only error text this row itself can add is that of the
                        // pool.
                        return to_json(get_proxy_settings(identifier));
                      };
                      co_return co_await on_blocking_pool(kBackgroundFailure, std::move(work));
                    }),
      KeyCase::Camel));
  rows.push_back(with_result_keys(
      async_command("set_proxy_settings",
                    args(app(), key<std::string>("mode"), opt<std::string>("url"),
                         opt<std::string>("noProxy")),
                    [](AppHandle app, std::string mode, std::optional<std::string> url,
                       std::optional<std::string> no_proxy) -> Task<CommandResult> {
                      // The closure owns the texts because the work runs on another thread. It is
                      // not mutable, so they are const inside and reach set_proxy_settings by
                      // reference, valid until the work ends.
                      auto work = [identifier = app.config().identifier, mode = std::move(mode),
                                   url = std::move(url),
                                   no_proxy = std::move(no_proxy)]() -> CommandResult {
                        return json_of(set_proxy_settings(identifier, mode, url, no_proxy));
                      };
                      co_return co_await on_blocking_pool(kBackgroundFailure, std::move(work));
                    }),
      KeyCase::Camel));
  rows.push_back(with_result_keys(
      async_command("resolve_system_proxy", args(app(), key<std::string>("url")),
                    [](AppHandle app, std::string url) -> Task<CommandResult> {
                      // No pool here: the resolver returns something to await, so its failures
                      // reach the page without the background prefix. The coroutine holds app
                      // until the await is over.
                      auto resolving =
                          resolve_system_proxy(app.config().identifier, std::move(url));
                      co_return json_of(co_await std::move(resolving));
                    }),
      KeyCase::Camel));

  rows.push_back(with_result_keys(
      async_command("get_trusted_ca_status", args(app()),
                    [](AppHandle app) -> Task<CommandResult> {
                      auto dir = settings_dir(app);
                      // Returned before any work is queued, so this error carries the folder text
                      // and not the background prefix.
                      if (!dir) co_return tl::unexpected(std::move(dir.error()));
                      auto work = [dir = std::move(*dir)]() -> CommandResult {
                        return json_of(get_trusted_ca_status(dir));
                      };
                      co_return co_await on_blocking_pool(kBackgroundFailure, std::move(work));
                    }),
      KeyCase::Camel));
  rows.push_back(with_result_keys(
      async_command("import_trusted_ca", args(app(), key<PathText>("sourcePath")),
                    [](AppHandle app, std::string source) -> Task<CommandResult> {
                      auto dir = settings_dir(app);
                      if (!dir) co_return tl::unexpected(std::move(dir.error()));
                      auto work = [dir = std::move(*dir),
                                   source = std::move(source)]() -> CommandResult {
                        // The time argument is left to its default, so the import time is read
                        // when the call starts on the pool thread, not when the command arrived.
                        return json_of(import_trusted_ca(dir, source));
                      };
                      co_return co_await on_blocking_pool(kBackgroundFailure, std::move(work));
                    }),
      KeyCase::Camel));
  rows.push_back(
      async_command("remove_trusted_ca", args(app()), [](AppHandle app) -> Task<CommandResult> {
        auto dir = settings_dir(app);
        if (!dir) co_return tl::unexpected(std::move(dir.error()));
        // A successful removal has no value to convert, so json_of cannot serve; the page gets
        // null on success, also when there was nothing to delete.
        auto work = [dir = std::move(*dir)]() -> CommandResult {
          auto removed = remove_trusted_ca(dir);
          if (!removed) return tl::unexpected(std::move(removed.error()));
          return OrderedJson(nullptr);
        };
        co_return co_await on_blocking_pool(kBackgroundFailure, std::move(work));
      }));

  // These load the PKCS#11 module the page names: the application's own pages only.
  rows.push_back(local_pages_only(with_result_keys(
      async_command("signature_list_tokens", args(opt<PathText>("extraModule")),
                    [](std::optional<std::string> extra) -> Task<CommandResult> {
                      // An absent extraModule stays an empty optional all the way to the listing
                      // call, so the page may leave it out.
                      auto work = [extra = std::move(extra)]() -> CommandResult {
                        return to_json(list_signature_tokens(extra));
                      };
                      co_return co_await on_blocking_pool(kCardFailure, std::move(work));
                    }),
      KeyCase::Camel)));
  // The PIN is the one argument wrapped in secret(), here and in pct_proxy_request; keep the
  // wrapper when the list changes. The PIN is moved from parameter to closure, as the other texts
  // are, and goes to the signing call by reference.
  rows.push_back(local_pages_only(async_command(
      "signature_sign",
      args(key<PathText>("module"), key<std::uint64_t>("slot"), key<std::string>("keyId"),
           secret(key<std::string>("pin")), key<std::string>("data")),
      [](std::string module, std::uint64_t slot, std::string key_id, std::string pin,
         std::string data) -> Task<CommandResult> {
        auto work = [module = std::move(module), slot, key_id = std::move(key_id),
                     pin = std::move(pin), data = std::move(data)]() -> CommandResult {
          auto signature = sign_with_token(module, slot, key_id, pin, data);
          if (!signature) return tl::unexpected(std::move(signature.error()));
          return OrderedJson(std::move(*signature));
        };
        co_return co_await on_blocking_pool(kCardFailure, std::move(work));
      })));
  rows.push_back(local_pages_only(with_result_keys(
      async_command(
          "pct_proxy_request",
          args(key<PathText>("module"), key<std::uint64_t>("slot"), key<std::string>("keyId"),
               key<std::string>("certificate"), secret(key<std::string>("pin")),
               key<std::string>("url"), opt<std::string>("soapAction"), key<std::string>("body")),
          [](std::string module, std::uint64_t slot, std::string key_id, std::string certificate,
             std::string pin, std::string url, std::optional<std::string> soap_action,
             std::string body) -> Task<CommandResult> {
            // The fields are filled by position. Most are strings, so swapping two of them, such
            // as the certificate and the PIN, would still compile; keep this order in step with
            // PctRequest.
            PctRequest request{std::move(module),      slot,           std::move(key_id),
                               std::move(certificate), std::move(pin), std::move(url),
                               std::move(soap_action), std::move(body)};
            // The whole request, PIN included, belongs to this closure while the blocking call
            // reads it. The options are made afresh for each request, on the pool thread.
            auto work = [request = std::move(request)]() -> CommandResult {
              return json_of(pct_request_blocking(request, default_pct_options()));
            };
            co_return co_await on_blocking_pool(kCardFailure, std::move(work));
          }),
      KeyCase::Camel)));
  return rows;
}

}  // namespace orvik::trust
