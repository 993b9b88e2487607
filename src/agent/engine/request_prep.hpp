#pragma once
// The message list of every request, count and estimate, derived from the stored conversation:
// the compaction summary applied, reasoning kept only for the running turn, and file reads that a
// later read covers or a later write replaced turned into short notes. The stored conversation
// is never changed; unchanged messages are shared, not copied.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/common/conversation.hpp"

namespace orvik::agent::engine {

struct AgentState;

// system, tools, summary, messages, reasoning
struct RequestTextGroups {
  std::vector<std::string> system;
  std::vector<std::string> tools;
  std::vector<std::string> summary;
  std::vector<std::string> messages;
  std::vector<std::string> reasoning;
  // All five lists in that order, for one count request.
  std::vector<std::string> flatten() const;
};

// Where each tool call ran, by call id; calls without an entry ran in the default folder.
struct CallFolders {
  const std::unordered_map<std::string, std::string>* by_call = nullptr;
  std::string_view fallback;
  std::string_view folder_of(const std::string& call_id) const;
};

common::MessageList prepare_request_messages(const AgentState& state);
common::MessageList clean_request_history(const common::MessageList& messages,
                                          const CallFolders& folders = {});
common::MessageList rewrite_superseded_reads(const common::MessageList& messages,
                                             const CallFolders& folders = {});
RequestTextGroups build_model_request(const AgentState& state, const common::MessageList& messages);

// The comparison key of a tool's path argument: the trimmed path, absolute ones in normal form;
// a relative one is joined to `folder` first when there is one, else normalized as it stands
// (a leading ".." kept). A trailing "/" stays. Empty for a blank path.
std::string superseded_path_key(std::string_view path, std::string_view folder);

}  // namespace orvik::agent::engine
