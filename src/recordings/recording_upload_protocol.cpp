/*
 * Builds the requests of the resumable transfer and judges their answers. A file's key names its
 * transfer in the chunk and complete addresses; read_transfer_response turns an answer into a
 * TransferState or a TransferFailure, and accept_state then checks that state against the local
 * file. Each failure carries two flags for the caller: whether a retry makes sense, and whether
 * the endpoint is missing. Nothing is kept between calls.
 */
#include "recordings/recording_upload_protocol.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <utility>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/json_reader.hpp"

namespace orvik::recordings {

namespace json = base::json;

namespace {

constexpr std::string_view kTransfersPath = "/api/files/upload/recording/transfers";
constexpr std::string_view kRecordingPath = "/api/files/upload/recording";
constexpr std::string_view kPlainPath = "/api/files/upload";

// Retryable statuses from 404 to 429, indexed by status - 404.
constexpr std::array<bool, 26> kRetryableFrom404 = {
    true,  false, false, false, true,  true, false, false, false, false, false, false, false,
    false, false, false, false, false, true, false, false, true,  false, false, false, true,
};

struct ExtensionType {
  std::string_view extension;
  std::string_view content_type;
};
// Compared exactly, so "clip.mp4" is found but "clip.MP4" is not.
constexpr ExtensionType kContentTypes[] = {
    {"mp4", "video/mp4"}, {"wav", "audio/wav"},  {"m4a", "audio/mp4"},
    {"ogg", "audio/ogg"}, {"jpg", "image/jpeg"},
};

void add_auth(base::HttpRequest& request, const AuthHeaders& auth) {
  for (const auto& [name, value] : auth) request.headers.push_back({name, value});
}

// endpoint_missing defaults to false, as the status of an answer is the one thing that can set it.
TransferFailure failure(std::string message, bool retryable, bool endpoint_missing = false) {
  return TransferFailure{std::move(message), retryable, endpoint_missing};
}

// The "error" string of a JSON object body, if it has one.
std::optional<std::string> error_member(std::string_view body) {
  // A body that isn't JSON, isn't an object or has no string under "error" gives nullopt, and the
  // caller falls back to its own text.
  auto doc = json::parse(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json::Node* error = doc->find("error");
  if (error == nullptr || !error->is_string()) return std::nullopt;
  return error->as_string();
}

}  // namespace

// Checks the shape alone; whether the values fit the file being sent is left to accept_state.
tl::expected<TransferState, std::string> TransferState::from_json(const json::Node& node) {
  TransferState s;
  auto ok =
      json::read_record(node, "TransferState", json::required("offset", s.offset),
                        json::required("size", s.size), json::required("sha256", s.sha256),
                        json::required("chunkBytes", s.chunk_bytes), json::optional("url", s.url));
  if (!ok) return tl::unexpected(std::move(ok.error()));
  return s;
}

// size may be absent, and the upload compares it only when it is there.
tl::expected<UploadResponse, std::string> UploadResponse::from_json(const json::Node& node) {
  UploadResponse r;
  auto ok = json::read_record(node, "UploadResponse", json::required("url", r.url),
                              json::optional("size", r.size));
  if (!ok) return tl::unexpected(std::move(ok.error()));
  return r;
}

// Drops all trailing slashes, so "host/" and "host//" both join with the paths above, which begin
// with one, without doubling it.
std::string base_address(std::string_view server_url) {
  while (server_url.ends_with('/')) server_url.remove_suffix(1);
  return std::string(server_url);
}

std::string transfers_address(std::string_view server_url) {
  return base_address(server_url) + std::string(kTransfersPath);
}
std::string recording_upload_address(std::string_view server_url) {
  return base_address(server_url) + std::string(kRecordingPath);
}
std::string plain_upload_address(std::string_view server_url) {
  return base_address(server_url) + std::string(kPlainPath);
}

// The same name, size and digest give the same key again, so a repeated upload of an unchanged
// file addresses the same transfer. "a.wav" with 10 bytes hashes "5:a.wav:10:" followed by the
// digest; the length counts bytes, not characters.
std::string transfer_key(std::string_view file_name, std::uint64_t size,
                         std::string_view file_digest) {
  // The name's length first, so that no two (name, size, digest) triples give one text.
  return base::sha256_hex(
      fmt::format("{}:{}:{}:{}", file_name.size(), file_name, size, file_digest));
}

std::string create_transfer_body(std::string_view key, std::string_view file_name,
                                 std::string_view file_digest, std::uint64_t size) {
  base::Json body = base::Json::object();
  body["key"] = key;
  body["name"] = file_name;
  body["sha256"] = file_digest;
  body["size"] = size;
  return base::to_compact(body);
}

base::HttpRequest create_transfer_request(std::string_view server_url, const AuthHeaders& auth,
                                          std::string body) {
  base::HttpRequest request("POST", transfers_address(server_url));
  add_auth(request, auth);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::move(body);
  return request;
}

// The offset travels in a header as decimal text and the body is the bare chunk. The key goes into
// the path unescaped, which holds for the hex text of transfer_key.
base::HttpRequest chunk_request(std::string_view server_url, const AuthHeaders& auth,
                                std::string_view key, std::uint64_t offset, base::SharedBytes chunk,
                                std::string checksum) {
  base::HttpRequest request("PUT", transfers_address(server_url) + "/" + std::string(key));
  add_auth(request, auth);
  request.headers.push_back({"Content-Type", "application/octet-stream"});
  request.headers.push_back({"Upload-Offset", std::to_string(offset)});
  request.headers.push_back({"Upload-Checksum", std::move(checksum)});
  request.body = std::move(chunk);
  return request;
}

// Carries no body: the key in the path is all that names the transfer to finish.
base::HttpRequest complete_transfer_request(std::string_view server_url, const AuthHeaders& auth,
                                            std::string_view key) {
  base::HttpRequest request("POST",
                            transfers_address(server_url) + "/" + std::string(key) + "/complete");
  add_auth(request, auth);
  return request;
}

std::string_view upload_content_type(std::string_view file_name) {
  std::string_view component = file_name;
  // Cuts at either kind of slash, so a dot in a folder's name isn't taken for the file's:
  // "a.mp4/clip" has no extension.
  if (auto slash = component.find_last_of("/\\"); slash != std::string_view::npos) {
    component.remove_prefix(slash + 1);
  }
  auto dot = component.rfind('.');
  // A leading dot marks a hidden name and not an extension: ".mp4" gets the general type, while
  // "a.b.wav" gets "audio/wav" from its last dot.
  if (dot != std::string_view::npos && dot != 0) {
    std::string_view extension = component.substr(dot + 1);
    for (const auto& [ext, type] : kContentTypes) {
      if (ext == extension) return type;
    }
  }
  return "application/octet-stream";
}

std::string status_text(int status) {
  std::string_view phrase = base::http_reason_phrase(status);
  return fmt::format("{} {}", status, phrase.empty() ? "<unknown status code>" : phrase);
}

// All 5xx are retryable. From 404 to 429 the table decides: 408 looks at index 4 and is retried,
// 410 at index 6 and is not. The range check keeps the index within the 26 entries.
bool is_retryable_status(int status) {
  if (status >= 500 && status <= 599) return true;
  if (status >= 404 && status <= 429) return kRetryableFrom404[status - 404];
  return false;
}

// A broken connection, a lost body and an unreadable 2xx answer are all marked retryable, because
// none of them tells whether the server took the request.
boost::asio::awaitable<TransferAnswer> read_transfer_response(base::HttpClient client,
                                                              base::HttpRequest request) {
  auto stream = co_await client.open(std::move(request));
  if (!stream) {
    co_return tl::unexpected(
        failure(fmt::format("Connessione al kelvo interrotta: {}", stream.error().text()), true));
  }
  // The body is read before the status is looked at: a broken answer is a broken answer.
  auto body = co_await stream->read_to_end();
  if (!body) {
    co_return tl::unexpected(
        failure(fmt::format("Conferma del kelvo non ricevuta: {}", body.error().text()), true));
  }
  const int status = stream->status();
  if (status >= 200 && status <= 299) {
    auto state = json::read_document<TransferState>(*body);
    if (!state) {
      co_return tl::unexpected(
          failure(fmt::format("Conferma del kelvo non valida: {}", state.error()), true));
    }
    co_return std::move(*state);
  }
  // The server's own error text is preferred; the fixed one stands in when the body has none.
  std::string message = error_member(*body).value_or(
      fmt::format("Invio non riuscito ({}). La copia locale è conservata.", status_text(status)));
  // The two flags are independent: 404 sets both, 405 sets only endpoint_missing, and 503 only
  // retryable.
  co_return tl::unexpected(
      failure(std::move(message), is_retryable_status(status), status == 404 || status == 405));
}

// The first failing check decides, so the order sets whether a retry is offered. The retryable
// cases come first: a chunk answer with a moved offset is reported as such even if its size is
// wrong too.
tl::expected<void, TransferFailure> accept_state(const TransferState& state, AnswerTo answer_to,
                                                 std::uint64_t size, std::string_view digest,
                                                 std::uint64_t expected_offset) {
  if (answer_to == AnswerTo::Complete && !state.url) {
    return tl::unexpected(failure(std::string(kNoFinalText), true));
  }
  // Just a chunk's answer must match the expected offset; other answers may report a different
  // one, as long as it passes the bound below.
  if (answer_to == AnswerTo::Chunk && state.offset != expected_offset) {
    return tl::unexpected(failure(std::string(kOffsetMovedText), true));
  }
  // A size or digest unlike the local file's means the state belongs to other content, so a retry
  // is ruled out. An offset equal to the size is valid: all bytes are there. A chunk size of 0 is
  // refused, as no transfer could advance with it.
  if (state.size != size || state.sha256 != digest || state.offset > state.size ||
      state.chunk_bytes < 1 || state.chunk_bytes > kMaxChunkBytes) {
    return tl::unexpected(failure(std::string(kIntegrityText), false));
  }
  return {};
}

}  // namespace orvik::recordings
