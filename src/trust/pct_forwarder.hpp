#pragma once
// The PCT forwarder: one SOAP request to the civil e-justice endpoints over a TLS 1.2 connection
// whose client certificate is the smart card's and whose handshake signature the card makes.
// Everything runs on the calling (blocking) thread under card_lock().
#include <tl/expected.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.hpp"

namespace orvik::trust {

struct PctResponse {
  std::uint16_t status = 0;  // 0 when the status line has no number
  std::string body;          // de-chunked, invalid UTF-8 replaced

  bool operator==(const PctResponse&) const = default;
};
base::OrderedJson to_json(const PctResponse& response);
std::string to_json_text(const PctResponse& response);

struct PctRequest {
  std::string module;
  std::uint64_t slot = 0;
  std::string key_id;       // hex
  std::string certificate;  // DER in standard Base64
  std::string pin;
  std::string url;
  std::optional<std::string> soap_action;
  std::string body;
};

struct PctOptions {
  // A host must end with "." and one of these (the production and the test e-justice domain).
  std::vector<std::string> host_suffixes;
  std::chrono::milliseconds read_timeout{90000};
  std::chrono::milliseconds write_timeout{30000};
  std::size_t max_response_bytes = 64u << 20;
  // The server is verified against the system's roots (this file; unset: the system bundle)
  // and these PEM bundles on top.
  std::optional<std::filesystem::path> default_roots_file;
  std::vector<std::string> extra_root_pems;
  // The name or address that is connected to for a host (unset: the host itself).
  std::function<std::string(const std::string& host)> connect_address;
};

// The deployment's e-justice domains, and the system roots plus the CA bundle start-up selected.
PctOptions default_pct_options();

// The checks, the module and the exchange; the PctResponse or the error text.
tl::expected<PctResponse, std::string> pct_request_blocking(const PctRequest& request,
                                                            const PctOptions& options);

// The request head: POST, Host (without port), User-Agent, Content-Type, Content-Length,
// Connection, SOAPAction (quoted, empty quotes when none), then an empty line. A CR, LF or NUL
// in the target, host or action is refused.
tl::expected<std::string, std::string> pct_request_head(std::string_view target,
                                                        std::string_view host,
                                                        const std::optional<std::string>& action,
                                                        std::size_t body_length);

// Whether a head line announces the chunked transfer coding.
bool is_chunked_response(std::string_view head);

// The data of a chunked body, as far as it can be read; never fails.
std::string decode_chunked_body(std::string_view body);
struct ChunkedBody {
  std::string data;
  bool complete = false;  // the last (zero-size) chunk was reached, every chunk whole
};
ChunkedBody decode_chunked(std::string_view body);

// The response from its raw bytes. `clean_close`: the server ended the stream with a TLS
// close_notify. A body that its framing shows to be cut short (by Content-Length, by the chunked
// coding, or, for a body that only the end of the stream delimits, by a close without
// close_notify) is an error.
tl::expected<PctResponse, std::string> parse_pct_response(std::string_view raw, bool clean_close);

}  // namespace orvik::trust
