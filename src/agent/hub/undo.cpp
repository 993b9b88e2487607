// Taking back the agent's newest file change, only while the file still holds exactly what the
// agent wrote, so that a change made since by the user is never overwritten.
#include <unistd.h>

#include <cerrno>

#include "agent/common/paths.hpp"
#include "agent/common/shown_names.hpp"
#include "agent/engine/undo_journal.hpp"
#include "agent/hub/session_hub.hpp"
#include "base/crypto.hpp"
#include "base/fs.hpp"

namespace orvik::agent::hub {

namespace {

// Replaces the whole content of `target` (a resolved path) with a new file renamed over the old
// one, so that an undo cut short (a kill, a full disk) leaves the file as the agent or as the
// user had it, never a part of either. The OS error text on failure.
std::optional<std::string> write_back(const std::string& target, const std::string& bytes) {
  auto written = base::atomic_write(target, bytes);
  if (!written) return std::move(written.error());
  return std::nullopt;
}

}  // namespace

UndoResult undo_last_agent_change(engine::AgentState& agent) {
  UndoResult out;
  if (agent.undo_journal.empty()) {
    out.message = std::string(kNothingToUndo);
    return out;
  }
  const engine::UndoRecord record = agent.undo_journal.newest();
  out.path = record.path;
  // The file a link names is the one checked and the one replaced, as the tools replace it: the
  // link stays. A file over the journal's size cannot hold what the agent wrote.
  const std::string target = common::real_path(record.path).value_or(record.path);
  auto current = engine::read_whole_file(target, engine::kUndoMaxFileBytes);
  if (!current || !current->exists || base::sha256_hex(current->bytes) != record.written_hash) {
    agent.undo_journal.clear();
    engine::publish_conversation_snapshot(agent);
    out.message = std::string(kUndoFileChanged);
    return out;
  }
  std::optional<std::string> failure;
  if (record.existed && record.prior_content) {
    failure = write_back(target, *record.prior_content);
  } else if (::unlink(record.path.c_str()) != 0) {
    failure = base::os_error_text(errno);
  }
  if (failure) {
    out.message = std::string(kUndoRestoreFailed) + *failure;
    return out;
  }
  agent.undo_journal.pop_newest();
  engine::publish_conversation_snapshot(agent);
  out.ok = true;
  out.message = std::string(kUndoRestored) + common::shown_path(record.path);
  return out;
}

}  // namespace orvik::agent::hub
