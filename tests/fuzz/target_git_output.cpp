// git's `diff --numstat -z` and `status --porcelain -z` output, whose names a hostile repository
// chooses: the counts are the sums of the files', no name holds a NUL, and the status answer is
// always written.
#include <string>

#include "base/json.hpp"
#include "devtools/git_records.hpp"
#include "devtools/git_status.hpp"
#include "fuzz_target.hpp"

ORVIK_FUZZ_TARGET(git_output) {
  namespace devtools = orvik::devtools;
  orvik::fuzz::Input in(data, size);
  const std::uint8_t mode = in.byte();
  const std::string_view numstat = in.take(in.byte() * 4u);
  const std::string_view short_status = in.rest();

  const devtools::GitStatus status =
      devtools::read_status_listings(numstat, (mode & 1) != 0, short_status, (mode & 2) != 0);
  std::uint64_t additions = 0, deletions = 0;
  for (const auto& file : status.files) {
    ORVIK_FUZZ_CHECK(file.path.find('\0') == std::string::npos, file.path);
    if (file.untracked) {
      ORVIK_FUZZ_CHECK(file.additions == 0 && file.deletions == 0);
    }
    additions += file.additions;
    deletions += file.deletions;
  }
  ORVIK_FUZZ_CHECK(additions == status.additions && deletions == status.deletions);
  (void)orvik::base::to_compact(devtools::to_json(status));

  // A cut listing gives at most the records of the whole one.
  const auto whole = devtools::read_status_listings(numstat, false, short_status, false);
  ORVIK_FUZZ_CHECK(status.files.size() <= whole.files.size());
  return 0;
}
