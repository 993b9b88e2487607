#pragma once
// The journal of the agent's file changes that can be taken back: for every successful edit_file
// or write_file call, what the file held before and the SHA-256 of what the call left. It lives
// in the agent state, in memory only; the hub's undo consumes it newest first.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/json_fwd.hpp"

namespace orvik::agent::engine {

struct AgentState;

inline constexpr std::size_t kUndoMaxRecords = 20;
inline constexpr std::uint64_t kUndoMaxPriorBytes = 20971520;  // all records together
inline constexpr std::uint64_t kUndoMaxFileBytes = 5242880;    // one file, before or after

// What a file held before an allowed edit, taken just before the tool runs.
struct UndoSnapshot {
  std::string path;  // absolute, as the workspace guard resolved it
  bool existed = false;
  std::optional<std::string> prior_content;  // absent when the file did not exist
};

struct UndoRecord {
  std::string path;
  std::string written_hash;  // sha256_hex of the file right after the call
  std::optional<std::string> prior_content;
  bool existed = false;  // exactly when prior_content is present
};

// Oldest record first. Records are appended at the newest end, dropped from the oldest end by
// the limits, removed from the newest end by an undo, or all cleared.
class UndoJournal {
 public:
  // Appends, then drops the oldest records while more than 20 remain, or while the prior
  // contents together exceed 20 MiB and more than one record remains.
  void push(UndoRecord record);
  bool empty() const { return records_.empty(); }
  std::size_t size() const { return records_.size(); }
  const UndoRecord& newest() const { return records_.back(); }
  void pop_newest();
  void clear();
  std::uint64_t prior_bytes() const { return prior_bytes_; }
  const std::deque<UndoRecord>& records() const { return records_; }

 private:
  std::deque<UndoRecord> records_;
  std::uint64_t prior_bytes_ = 0;
};

void push_undo_record(UndoJournal& journal, UndoRecord record);

// Nothing for tools other than edit_file and write_file, and for a change that cannot be
// recorded (no guard, a file over 5 MiB, a file that exists but cannot be read); the guard's
// refusal as the error, which stops the call before the tool runs. Reads on the blocking pool.
boost::asio::awaitable<tl::expected<std::optional<UndoSnapshot>, std::string>> record_undo_snapshot(
    const AgentState& state, std::string tool_name, const base::Json& args);

// After a successful edit_file or write_file: records the change, or clears the journal when it
// cannot be recorded (no snapshot, the file unreadable or over 5 MiB afterwards); then publishes
// the conversation snapshot so that the undo flag follows.
boost::asio::awaitable<void> commit_undo_record(AgentState& state,
                                                std::optional<UndoSnapshot> snapshot);

// The whole file, or nothing when it does not exist; the error text for any other failure.
// `limit`: a file larger than this gives the error "too large".
struct FileRead {
  bool exists = false;
  std::string bytes;
};
tl::expected<FileRead, std::string> read_whole_file(const std::string& path, std::uint64_t limit);

}  // namespace orvik::agent::engine
