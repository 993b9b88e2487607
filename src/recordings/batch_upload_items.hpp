#pragma once
// The selection of files and folders of a batch upload as one ordered list of files, each with
// the relative path the server files it under; and the reason text for a file the server did not
// take.
#include <tl/expected.hpp>

#include <string>
#include <vector>

#include "recordings/batch_upload_records.hpp"

namespace orvik::recordings {

struct ExpandedUploadFile {
  std::string path;
  std::string relative_path;

  bool operator==(const ExpandedUploadFile&) const = default;
};

// Folders are walked whole in byte order of the names; links are skipped, never followed;
// nothing else is filtered. Blocking. The first file-system error ends it with a text.
tl::expected<std::vector<ExpandedUploadFile>, std::string> expand_upload_items(
    const std::vector<std::string>& paths);

tl::expected<void, std::string> collect_upload_dir(const std::string& dir, const std::string& root,
                                                   const std::string& root_name,
                                                   std::vector<ExpandedUploadFile>& out);

std::string describe_rejection(const ServerBatchUploadResponse& answer, const UploadItem& item);

}  // namespace orvik::recordings
