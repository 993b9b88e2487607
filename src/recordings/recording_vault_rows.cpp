/*
 * Binds the recording vault's functions to their command names: a row declares the arguments, and
 * its handler passes them on and returns the function's CommandResult. Handlers differ in where
 * the work runs. Some do it directly in their coroutine, others move it into a closure for the
 * blocking pool, and the append row runs there as a whole. Append content has its own text reader,
 * read_content_text, and playback wraps the application's scope in AppAssetScope for the length of
 * one call.
 */
#include "recordings/recording_vault_rows.hpp"

#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "base/async/runtime.hpp"
#include "commands/command_rows.hpp"
#include "framework/app.hpp"
#include "framework/scope.hpp"
#include "recordings/recording_vault.hpp"
#include "recordings/recording_vault_bytes.hpp"
#include "recordings/recording_vault_commands.hpp"
#include "recordings/recording_vault_scope.hpp"

namespace orvik::recordings {

namespace {

using commands::CommandResult;
using commands::on_blocking_pool;
using commands::Task;

// Playback admission adds to the framework's asset-protocol scope, which never refuses a file.
class AppAssetScope final : public AssetScope {
 public:
  // The scope is borrowed, not owned, and has to outlive this adapter.
  explicit AppAssetScope(framework::FsScope& scope) : scope_(scope) {}
  tl::expected<void, std::string> allow_file(const std::filesystem::path& file) override {
    scope_.allow_file(file);
    return {};
  }

 private:
  framework::FsScope& scope_;
};

}  // namespace

// Arguments read from the parsed body carry no position in their errors; the text path gives
// the same texts, so the position the byte reader adds is taken off.
std::string without_position(std::string error) {
  // The last match is taken, so the same words earlier in the message are left alone.
  const auto at = error.rfind(" at line ");
  if (at == std::string::npos) return error;
  // 9 is the length of " at line " and, below, 8 that of " column ".
  const std::string_view rest = std::string_view(error).substr(at + 9);
  const auto space = rest.find(" column ");
  // The empty case needs its own test, as a search in an empty view also returns npos and would
  // pass for digits.
  auto digits = [](std::string_view d) {
    return !d.empty() && d.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (space != std::string_view::npos && digits(rest.substr(0, space)) &&
      digits(rest.substr(space + 8))) {
    error.resize(at);
  }
  return error;
}

// The string in the result is a byte buffer, not text: it may hold NUL or bytes that are not
// UTF-8. On failure only the position is taken off the reader's message.
tl::expected<std::string, std::string> read_content_text(const commands::ArgumentText& arg) {
  auto bytes = read_byte_array(arg.text);
  if (!bytes) return tl::unexpected(without_position(std::move(bytes.error())));
  return bytes;
}

// Builds a new set of rows at each call. The handlers are coroutine lambdas, apart from append's,
// and a coroutine lambda's captures live in the lambda object, not in the coroutine frame.
// Whatever stores a handler therefore has to outlive its running calls. Parameters taken by value
// are kept in the frame.
commands::RowSet command_rows() {
  using commands::app;
  using commands::args;
  using commands::async_command;
  using commands::blocking_command;
  using commands::ByteArray;
  using commands::key;
  using commands::KeyCase;
  using commands::opt;
  using commands::PathText;
  using commands::record;
  using commands::text_key;
  using commands::with_result_keys;
  // Capturing this by reference is sound because shared() returns a function-local static, which
  // is not tied to the rows' lifetime.
  VaultRoots& roots = VaultRoots::shared();
  commands::RowSet rows;

  rows.push_back(async_command("recording_vault_default_dir", args(), []() -> Task<CommandResult> {
    co_return recording_vault_default_dir();
  }));
  // dir is optional: the handler passes the optional on as it is and leaves the choice of folder
  // to recording_vault_prepare.
  rows.push_back(with_result_keys(
      async_command("recording_vault_prepare", args(opt<PathText>("dir")),
                    [&roots](std::optional<std::string> dir) -> Task<CommandResult> {
                      co_return recording_vault_prepare(roots, dir);
                    }),
      KeyCase::Snake));
  // Handler parameters follow args() by position. Both are plain strings here, so swapping them
  // would still compile but exchange folder and file name.
  rows.push_back(async_command(
      "recording_vault_create_file", args(key<PathText>("dir"), key<PathText>("fileName")),
      [&roots](std::string dir, std::string file_name) -> Task<CommandResult> {
        co_return recording_vault_create_file(roots, dir, file_name);
      }));
  // Chunks arrive as large arrays of byte values: read from their text when the call has it.
  // A recording is streamed as one call per chunk, each flushed to disk: the whole call runs on
  // the blocking pool, without a trip through the runtime's workers before and after the flush.
  rows.push_back(blocking_command(
      "recording_vault_append", "Recording append task failed: ",
      args(key<PathText>("filePath"), text_key<ByteArray>("content", read_content_text)),
      [&roots](const std::string& file_path, const std::string& content) {
        // This handler is a plain function without suspension points, so references to the
        // arguments are enough.
        return recording_vault_append(roots, file_path, content);
      }));
  // Without a co_await the size is read on the thread that runs the coroutine, so this work has to
  // stay short.
  rows.push_back(async_command("recording_vault_file_size", args(key<PathText>("filePath")),
                               [&roots](std::string file_path) -> Task<CommandResult> {
                                 co_return recording_vault_file_size(roots, file_path);
                               }));
  rows.push_back(async_command("recording_vault_touch_lock", args(key<PathText>("lockPath")),
                               [&roots](std::string lock_path) -> Task<CommandResult> {
                                 // The closure owns its copy of the path, as it runs on another
                                 // thread. lock_path has been moved from afterwards and must not
                                 // be read in the coroutine again.
                                 auto work = [&roots, lock_path = std::move(lock_path)] {
                                   return recording_vault_touch_lock(roots, lock_path);
                                 };
                                 co_return co_await on_blocking_pool("Claim task failed: ",
                                                                     std::move(work));
                               }));
  // Reading the age and clearing the lock, in the next row, run inside the coroutine; only the
  // touch above goes to the blocking pool.
  rows.push_back(async_command("recording_vault_lock_age_ms", args(key<PathText>("lockPath")),
                               [&roots](std::string lock_path) -> Task<CommandResult> {
                                 co_return recording_vault_lock_age_ms(roots, lock_path);
                               }));
  rows.push_back(async_command("recording_vault_clear_lock", args(key<PathText>("lockPath")),
                               [&roots](std::string lock_path) -> Task<CommandResult> {
                                 co_return recording_vault_clear_lock(roots, lock_path);
                               }));
  rows.push_back(async_command(
      "recording_vault_write_manifest",
      args(key<PathText>("manifestPath"), key<std::string>("json")),
      [&roots](std::string manifest_path, std::string json) -> Task<CommandResult> {
        // The JSON text is moved through, not copied, since a manifest may be long. The lambda is
        // not mutable, so the function sees both strings as const.
        auto work = [&roots, manifest_path = std::move(manifest_path), json = std::move(json)] {
          return recording_vault_write_manifest(roots, manifest_path, json);
        };
        co_return co_await on_blocking_pool("Manifest write task failed: ", std::move(work));
      }));
  rows.push_back(
      with_result_keys(async_command("recording_vault_list_manifests", args(key<PathText>("dir")),
                                     [&roots](std::string dir) -> Task<CommandResult> {
                                       // The scan goes to the blocking pool so that reading a
                                       // folder of manifests does not hold up a runtime worker.
                                       auto work = [&roots, dir = std::move(dir)] {
                                         return recording_vault_list_manifests(roots, dir);
                                       };
                                       co_return co_await on_blocking_pool(
                                           "Manifest scan task failed: ", std::move(work));
                                     }),
                       KeyCase::Snake));
  // The targets arrive as one record, decoded into a VaultDelete with snake-case keys before the
  // handler runs. The deletion itself is done inside the coroutine.
  rows.push_back(async_command(
      "recording_vault_delete",
      args(key<PathText>("dir"), record<VaultDelete>("targets", "VaultDelete", KeyCase::Snake)),
      [&roots](std::string dir, VaultDelete targets) -> Task<CommandResult> {
        co_return recording_vault_delete(roots, dir, targets);
      }));
  rows.push_back(async_command(
      "recording_vault_allow_playback",
      args(app(), key<PathText>("manifestPath"), key<PathText>("filePath")),
      [&roots](framework::AppHandle handle, std::string manifest_path,
               std::string file_path) -> Task<CommandResult> {
        // The scope lives as long as the application, which the handle keeps alive.
        auto work = [&roots, handle = std::move(handle), manifest_path = std::move(manifest_path),
                     file_path = std::move(file_path)] {
          // Made on the pool's thread and gone when the call returns; what it allows is kept in
          // the framework's scope, not in the adapter.
          AppAssetScope scope(handle.asset_protocol_scope());
          return recording_vault_allow_playback(scope, roots, manifest_path, file_path);
        };
        // A failed task is answered with its own text, without a prefix.
        co_return co_await on_blocking_pool("", std::move(work));
      }));
  return rows;
}

}  // namespace orvik::recordings
