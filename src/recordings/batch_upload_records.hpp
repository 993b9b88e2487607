#pragma once
// The records of the batch upload of user files: the server's answer to one batch, the per-file
// record a batch is sent with, and the JSON records of the commands' results and the events.
#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.hpp"

namespace orvik::base::json {
class Node;
}

namespace orvik::recordings {

// The server's answer to one batch, as read; only ever read, never written.
struct ServerUploadedFile {
  std::optional<std::string> client_id;

  static tl::expected<ServerUploadedFile, std::string> from_json(const base::json::Node& node);
};

struct ServerRejectedFile {
  std::string filename;
  std::optional<std::string> client_id;
  std::optional<std::string> reason;
  std::optional<std::string> message;

  static tl::expected<ServerRejectedFile, std::string> from_json(const base::json::Node& node);
};

struct ServerBatchUploadResponse {
  std::string status;
  std::optional<std::string> message;
  std::uint64_t accepted_files = 0;
  std::vector<ServerUploadedFile> file_metadata;
  std::vector<std::string> skipped_files;
  std::vector<ServerRejectedFile> rejected_files;

  static tl::expected<ServerBatchUploadResponse, std::string> from_json(
      const base::json::Node& node);
};

// The whole body: exactly one value of that shape, white space around it allowed.
tl::expected<ServerBatchUploadResponse, std::string> read_batch_response(std::string_view body);

enum class UploadSessionStatus { Running, Paused, Completed, Failed };
std::string_view to_string(UploadSessionStatus status);

// One file of a batch as the run hands it to the batch request.
struct UploadItem {
  std::string path;
  std::string name;
  std::string client_id;
  std::string relative_path;
  std::uint64_t size = 0;
};

// A file of a session that was not uploaded.
struct SkippedUploadItem {
  std::string name;
  std::string path;
  std::string reason;

  bool operator==(const SkippedUploadItem&) const = default;
};

// The payload of "upload-progress" and "upload-completed".
struct BatchUploadProgress {
  std::uint64_t uploaded = 0;
  std::uint64_t total = 0;
  std::string current_file;
  std::uint64_t batch_number = 0;
  double percentage = 0;
};

// The payload of "upload-file-status".
struct UploadFileStatus {
  std::string session_id;
  std::string file_name;
  std::optional<std::string> client_id;
  std::uint64_t total_bytes = 0;
  std::string status;
  std::optional<std::string> message;
};

inline constexpr std::string_view kProgressEvent = "upload-progress";
inline constexpr std::string_view kFileStatusEvent = "upload-file-status";
inline constexpr std::string_view kErrorEvent = "upload-error";
inline constexpr std::string_view kCompletedEvent = "upload-completed";

base::Json to_json(const SkippedUploadItem& item);
base::Json to_json(const BatchUploadProgress& progress);
base::Json to_json(const UploadFileStatus& status);
// The payload of "upload-error".
base::Json upload_error_json(std::uint64_t batch, const std::string& error,
                             std::uint64_t files_affected);

}  // namespace orvik::recordings
