#pragma once
// The git records as the page receives them: JSON objects with camelCase keys in the order of
// their fields.
#include "base/json_fwd.hpp"

namespace orvik::devtools {

struct GitFileStat;
struct GitStatus;
struct GitBranches;
struct FileDiff;
struct GitActionResult;
struct GitPullRequestResult;

base::OrderedJson to_json(const GitFileStat& stat);
base::OrderedJson to_json(const GitStatus& status);
base::OrderedJson to_json(const GitBranches& branches);
base::OrderedJson to_json(const FileDiff& diff);
base::OrderedJson to_json(const GitActionResult& result);
base::OrderedJson to_json(const GitPullRequestResult& result);

}  // namespace orvik::devtools
