#pragma once
// The wire of a recording upload to the appliance's file service: the requests of the
// resumable transfer (create, chunk, complete) and of the single multipart upload, their answer
// records, and the rules an answer must meet before the upload goes on.
#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/http.hpp"

namespace orvik::base::json {
class Node;
}

namespace orvik::recordings {

using AuthHeaders = std::map<std::string, std::string>;

inline constexpr std::uint64_t kMaxChunkBytes = 4194304;

inline constexpr std::string_view kCancelledText = "Invio sospeso. La copia locale è conservata.";
inline constexpr std::string_view kIntegrityText =
    "Conferma di integrità del kelvo non valida. Copia locale conservata.";
inline constexpr std::string_view kNoFinalText = "Conferma finale del kelvo non ricevuta";
inline constexpr std::string_view kOffsetMovedText =
    "Posizione del caricamento cambiata. Riconnessione in corso.";

// The answer to every resumable request.
struct TransferState {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::string sha256;
  std::uint64_t chunk_bytes = 0;
  std::optional<std::string> url;

  static tl::expected<TransferState, std::string> from_json(const base::json::Node& node);
};

// The answer to a successful single upload.
struct UploadResponse {
  std::string url;
  std::optional<std::uint64_t> size;

  static tl::expected<UploadResponse, std::string> from_json(const base::json::Node& node);
};

// The failed outcome of one resumable request, or of the transfer's own checks.
struct TransferFailure {
  std::string message;
  bool retryable = false;
  bool endpoint_missing = false;

  bool operator==(const TransferFailure&) const = default;
};

using TransferAnswer = tl::expected<TransferState, TransferFailure>;

// The `serverUrl` without any trailing "/".
std::string base_address(std::string_view server_url);
std::string transfers_address(std::string_view server_url);
std::string recording_upload_address(std::string_view server_url);
std::string plain_upload_address(std::string_view server_url);

// Names one recording's transfer on the server. It covers the file's size and digest beside its
// name: two recordings saved under one name would otherwise meet the other's transfer state and
// fail its integrity check for good.
std::string transfer_key(std::string_view file_name, std::uint64_t size,
                         std::string_view file_digest);

// The body of the create request: `key`, `name`, `sha256`, `size`, in that order.
std::string create_transfer_body(std::string_view key, std::string_view file_name,
                                 std::string_view file_digest, std::uint64_t size);

// The prepared requests; every one carries the `authHeaders` entries.
base::HttpRequest create_transfer_request(std::string_view server_url, const AuthHeaders& auth,
                                          std::string body);
// `checksum`: the chunk's SHA-256 as lower-case hex.
base::HttpRequest chunk_request(std::string_view server_url, const AuthHeaders& auth,
                                std::string_view key, std::uint64_t offset, base::SharedBytes chunk,
                                std::string checksum);
base::HttpRequest complete_transfer_request(std::string_view server_url, const AuthHeaders& auth,
                                            std::string_view key);

// The content type of the multipart part, from the extension of `fileName` (exact case).
std::string_view upload_content_type(std::string_view file_name);

// "404 Not Found"; "599 <unknown status code>" for a code without a standard phrase.
std::string status_text(int status);
// Statuses worth another attempt: 500..599 and a few between 404 and 429.
bool is_retryable_status(int status);

// Sends one resumable request and reads its whole answer into a state (unchecked) or a failure.
boost::asio::awaitable<TransferAnswer> read_transfer_response(base::HttpClient client,
                                                              base::HttpRequest request);

enum class AnswerTo { Create, Chunk, Complete };

// The acceptance rules of an answer, for the file of `size` bytes with `digest`; for a chunk,
// `expected_offset` is its start plus its length.
tl::expected<void, TransferFailure> accept_state(const TransferState& state, AnswerTo answer_to,
                                                 std::uint64_t size, std::string_view digest,
                                                 std::uint64_t expected_offset = 0);

}  // namespace orvik::recordings
