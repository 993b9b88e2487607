/*
 * Converts the batch upload's records between JSON and C++ values. Incoming server answers go
 * through read_batch_response(), whose document reader builds the response record and, within it,
 * the per-file records, with a failure coming back as text. Outgoing results and event payloads
 * are built by the to_json() overloads and upload_error_json(), whose keys are the contract with
 * whoever receives them.
 */
#include "recordings/batch_upload_records.hpp"

#include <cmath>

#include "base/json.hpp"
#include "base/json_reader.hpp"

namespace orvik::recordings {

namespace json = base::json;

tl::expected<ServerUploadedFile, std::string> ServerUploadedFile::from_json(
    const json::Node& node) {
  ServerUploadedFile f;
  auto ok = json::read_record(node, "ServerUploadedFile", json::optional("client_id", f.client_id));
  if (!ok) return tl::unexpected(std::move(ok.error()));
  return f;
}

tl::expected<ServerRejectedFile, std::string> ServerRejectedFile::from_json(
    const json::Node& node) {
  ServerRejectedFile f;
  auto ok =
      json::read_record(node, "ServerRejectedFile", json::required("filename", f.filename),
                        json::optional("client_id", f.client_id),
                        json::optional("reason", f.reason), json::optional("message", f.message));
  if (!ok) return tl::unexpected(std::move(ok.error()));
  return f;
}

// Only the status is required. The fields read with json::defaulted start from the record's own
// initial values: 0 for accepted_files and empty lists for the rest. Whether the counts and lists
// agree is checked later by validate_batch_response().
tl::expected<ServerBatchUploadResponse, std::string> ServerBatchUploadResponse::from_json(
    const json::Node& node) {
  ServerBatchUploadResponse r;
  auto ok = json::read_record(node, "ServerBatchUploadResponse", json::required("status", r.status),
                              json::optional("message", r.message),
                              json::defaulted("accepted_files", r.accepted_files),
                              json::defaulted("file_metadata", r.file_metadata),
                              json::defaulted("skipped_files", r.skipped_files),
                              json::defaulted("rejected_files", r.rejected_files));
  if (!ok) return tl::unexpected(std::move(ok.error()));
  return r;
}

tl::expected<ServerBatchUploadResponse, std::string> read_batch_response(std::string_view body) {
  return json::read_document<ServerBatchUploadResponse>(body);
}

std::string_view to_string(UploadSessionStatus status) {
  // There is no default case, so a compiler can warn when an enumerator is added but not handled;
  // the return after the switch covers a value outside the enum.
  switch (status) {
    case UploadSessionStatus::Running:
      return "Running";
    case UploadSessionStatus::Paused:
      return "Paused";
    case UploadSessionStatus::Completed:
      return "Completed";
    case UploadSessionStatus::Failed:
      return "Failed";
  }
  return "Failed";
}

namespace {
// A missing text is written as null, so the key stays in the object.
base::Json text_or_null(const std::optional<std::string>& text) {
  return text ? base::Json(*text) : base::Json(nullptr);
}
}  // namespace

base::Json to_json(const SkippedUploadItem& item) {
  return {{"name", item.name}, {"path", item.path}, {"reason", item.reason}};
}

// JSON has no NaN or infinity, so a percentage that came from a division by zero is written as
// null.
base::Json to_json(const BatchUploadProgress& progress) {
  return {{"uploaded", progress.uploaded},
          {"total", progress.total},
          {"current_file", progress.current_file},
          {"batch_number", progress.batch_number},
          {"percentage", std::isfinite(progress.percentage) ? base::Json(progress.percentage)
                                                            : base::Json(nullptr)}};
}

// once_per_file() finds a file's events by the "client_id" and "status" keys and their string
// values; renaming either here would let repeated events through.
base::Json to_json(const UploadFileStatus& status) {
  return {{"session_id", status.session_id},
          {"file_name", status.file_name},
          {"client_id", text_or_null(status.client_id)},
          {"total_bytes", status.total_bytes},
          {"status", status.status},
          {"message", text_or_null(status.message)}};
}

base::Json upload_error_json(std::uint64_t batch, const std::string& error,
                             std::uint64_t files_affected) {
  return {{"batch", batch}, {"error", error}, {"files_affected", files_affected}};
}

}  // namespace orvik::recordings
