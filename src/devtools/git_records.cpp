/*
 * Turns the git records into JSON for the page, with one overload for each record type and no
 * shared state. Each call builds a fresh object, and because OrderedJson keeps insertion order,
 * the order of the assignments is the order in the output. The keys are written out by hand, so
 * renaming a C++ field does not change what the page receives.
 */
#include "devtools/git_records.hpp"

#include "base/json.hpp"
#include "devtools/git_actions.hpp"
#include "devtools/git_status.hpp"

namespace orvik::devtools {

using base::OrderedJson;

OrderedJson to_json(const GitFileStat& stat) {
  OrderedJson out = OrderedJson::object();
  out["path"] = stat.path;
  out["additions"] = stat.additions;
  out["deletions"] = stat.deletions;
  out["untracked"] = stat.untracked;
  return out;
}

OrderedJson to_json(const GitStatus& status) {
  OrderedJson files = OrderedJson::array();
  // Entries use the GitFileStat overload; starting from array() makes an empty list come out as []
  // and not null.
  for (const GitFileStat& stat : status.files) files.push_back(to_json(stat));
  OrderedJson out = OrderedJson::object();
  out["isRepo"] = status.is_repo;
  out["branch"] = status.branch;
  out["additions"] = status.additions;
  out["deletions"] = status.deletions;
  out["changedFiles"] = status.changed_files;
  out["files"] = std::move(files);
  out["ahead"] = status.ahead;
  out["behind"] = status.behind;
  out["hasUpstream"] = status.has_upstream;
  return out;
}

OrderedJson to_json(const GitBranches& branches) {
  OrderedJson out = OrderedJson::object();
  out["current"] = branches.current;
  out["branches"] = branches.branches;
  return out;
}

OrderedJson to_json(const FileDiff& diff) {
  OrderedJson out = OrderedJson::object();
  out["path"] = diff.path;
  out["diff"] = diff.diff;
  out["untracked"] = diff.untracked;
  out["truncated"] = diff.truncated;
  return out;
}

OrderedJson to_json(const GitActionResult& result) {
  OrderedJson out = OrderedJson::object();
  out["ok"] = result.ok;
  out["message"] = result.message;
  return out;
}

OrderedJson to_json(const GitPullRequestResult& result) {
  OrderedJson out = OrderedJson::object();
  out["ok"] = result.ok;
  // The key is written even without an address, as null, so the object has the same three members
  // in either case.
  out["url"] = result.url ? OrderedJson(*result.url) : OrderedJson(nullptr);
  out["message"] = result.message;
  return out;
}

}  // namespace orvik::devtools
