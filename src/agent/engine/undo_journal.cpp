/*
 * Saves what a file held before an edit tool runs and turns that into a journal record once the
 * tool has succeeded. record_undo_snapshot must run before the tool and commit_undo_record after
 * it, with the snapshot handed from one to the other. Both read the file through run_blocking,
 * while the journal itself is changed in the coroutine. A change that cannot be recorded empties
 * the journal, because the newest record would otherwise no longer describe the latest change.
 */
#include "agent/engine/undo_journal.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "agent/engine/agent.hpp"
#include "base/async/runtime.hpp"
#include "base/crypto.hpp"
#include "base/fixed_file.hpp"
#include "base/fs.hpp"
#include "base/path_text.hpp"
#include "base/text.hpp"

namespace orvik::agent::engine {

namespace {

bool is_edit_tool(std::string_view name) { return name == "edit_file" || name == "write_file"; }

std::uint64_t size_of(const UndoRecord& record) {
  return record.prior_content ? record.prior_content->size() : 0;
}

}  // namespace

// prior_bytes_ must equal the sum of size_of over the records, so every add or removal adjusts it.
// Four records of 5 MiB just fit the 20 MiB limit; a fifth makes 25 MiB and pushes the oldest out.
// The newest record always survives, even if it alone exceeds the byte limit.
void UndoJournal::push(UndoRecord record) {
  prior_bytes_ += size_of(record);
  records_.push_back(std::move(record));
  while (records_.size() > kUndoMaxRecords ||
         (prior_bytes_ > kUndoMaxPriorBytes && records_.size() > 1)) {
    prior_bytes_ -= size_of(records_.front());
    records_.pop_front();
  }
}

// Does nothing on an empty journal; newest() has no such check, so callers test empty() before it.
void UndoJournal::pop_newest() {
  if (records_.empty()) return;
  prior_bytes_ -= size_of(records_.back());
  records_.pop_back();
}

void UndoJournal::clear() {
  records_.clear();
  prior_bytes_ = 0;
}

void push_undo_record(UndoJournal& journal, UndoRecord record) { journal.push(std::move(record)); }

tl::expected<FileRead, std::string> read_whole_file(const std::string& path, std::uint64_t limit) {
  if (!base::is_path_text(path)) return tl::unexpected(base::nul_in_path_error("path"));
  // A regular file only, read without blocking: a named pipe put in the file's place would
  // otherwise hold the read (and the undo behind it) for good.
  auto bytes = base::read_fixed_file(
      path, static_cast<std::size_t>(std::min<std::uint64_t>(limit, SIZE_MAX)));
  if (!bytes) {
    // A missing file is a successful read with exists false, which lets an undo tell a newly
    // created file from one that could not be read.
    if (bytes.error().error == ENOENT) return FileRead{};
    if (bytes.error().too_large) return tl::unexpected(std::string("too large"));
    return tl::unexpected(bytes.error().text());
  }
  return FileRead{true, std::move(*bytes)};
}

boost::asio::awaitable<tl::expected<std::optional<UndoSnapshot>, std::string>> record_undo_snapshot(
    const AgentState& state, std::string tool_name, const base::Json& args) {
  using Result = tl::expected<std::optional<UndoSnapshot>, std::string>;
  if (!is_edit_tool(tool_name)) co_return Result(std::nullopt);
  std::string path_text = argument_text(args, "path");
  // The work captures copies of the guard and both folders, so it does not touch the agent state
  // while it runs on the blocking pool.
  auto work = [guard = state.edit_path_guard, path_text = std::move(path_text), cwd = state.cwd,
               root = state.workspace_root]() -> Result {
    // Without the guard the target is unknown: the change cannot be recorded.
    if (!guard) return std::nullopt;
    auto resolved = guard(path_text, cwd, root);
    if (!resolved) return tl::unexpected(std::move(resolved.error()));
    auto read = read_whole_file(*resolved, kUndoMaxFileBytes);
    // Too large, or there but unreadable: undoing must never delete a file it could not save.
    if (!read) return std::nullopt;
    UndoSnapshot snapshot;
    snapshot.path = std::move(*resolved);
    snapshot.existed = read->exists;
    if (read->exists) snapshot.prior_content = std::move(read->bytes);
    return snapshot;
  };
  auto running = base::async::run_blocking(std::move(work));
  co_return co_await std::move(running);
}

boost::asio::awaitable<void> commit_undo_record(AgentState& state,
                                                std::optional<UndoSnapshot> snapshot) {
  if (!snapshot) {
    state.undo_journal.clear();
  } else {
    auto work = [path = snapshot->path] { return read_whole_file(path, kUndoMaxFileBytes); };
    auto reading = base::async::run_blocking(std::move(work));
    auto read = co_await std::move(reading);
    if (!read || !read->exists) {
      state.undo_journal.clear();
    } else {
      UndoRecord record;
      record.path = std::move(snapshot->path);
      // Hashes the bytes read back from disk, not the tool's arguments, so a later comparison is
      // against what the call really left in the file.
      record.written_hash = base::sha256_hex(read->bytes);
      record.prior_content = std::move(snapshot->prior_content);
      record.existed = record.prior_content.has_value();
      push_undo_record(state.undo_journal, std::move(record));
    }
  }
  // Runs on both branches, as clearing the journal changes what can be undone just as a new record
  // does.
  publish_conversation_snapshot(state);
}

}  // namespace orvik::agent::engine
