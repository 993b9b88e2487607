#pragma once
// The one HTTP client of the program, on libcurl's multi interface driven by the shared asio
// runtime: a client's transfers run on a few strands, each with its own connections, and none
// gets a thread of its own (bulk clients share one, see HttpClientConfig::bulk). Bodies stream in
// pieces with back-pressure, each request carries its own time limits and errors keep their
// chain of causes.
//
// Every client is made by one set-up, whichever constructor makes it: it trusts the CA bundle
// the start-up selected (set_startup_roots) on top of its own roots, and every request takes
// its proxy from the process's proxy state (base/proxy_env.hpp). No client of the program can be
// built without the two, so none misses the user's imported CA or proxy choice.
#include <tl/expected.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/async/cancellation.hpp"

namespace boost::asio {
class any_io_executor;
}
struct ssl_ctx_st;

namespace orvik::base {

template <class T>
using HttpTask = boost::asio::awaitable<T>;

struct HttpHeader {
  std::string name;
  std::string value;

  bool operator==(const HttpHeader&) const = default;
};
using HttpHeaders = std::vector<HttpHeader>;

// The standard reason phrase of a status code ("Not Found" for 404), empty for a code without one.
std::string_view http_reason_phrase(int status);

// The value of the first header called `name` (ASCII case-insensitive), or nullptr.
const std::string* find_header(const HttpHeaders& headers, std::string_view name);

// One part of a multipart/form-data body. A file part is read from disk while the request is
// sent, never held in memory; its size is known up front, so the body has a Content-Length.
// `name` and `filename` go out encoded as browsers send them (WHATWG multipart/form-data: '"'
// as %22, CR as %0D, LF as %0A, everything else, '\' and '%' included, as it is); one holding
// U+0000, or a content type holding CR, LF or U+0000, fails the request.
struct MultipartPart {
  std::string name;
  std::string data;                           // the content, unless `file` is set
  std::optional<std::filesystem::path> file;  // streamed from this file
  std::optional<std::string> filename;        // for a file part: defaults to its base name
  std::optional<std::string> content_type;
  // For a file part: the length the body declares (default: the file's size when the request
  // is built); the file ending before it fails the request.
  std::optional<std::uint64_t> file_size;
  // For a file part: counts the bytes of the file handed to the transfer, as they are read (in
  // pieces of at most 8 KiB), for watches of an upload's progress.
  std::shared_ptr<std::atomic<std::uint64_t>> read_counter;

  static MultipartPart text(std::string name, std::string value);
  static MultipartPart from_file(std::string name, std::filesystem::path file,
                                 std::optional<std::string> content_type = std::nullopt);
};

struct Multipart {
  std::vector<MultipartPart> parts;
};

// Bytes the caller shares with the request: the request lets go of them once it is over, so
// that the caller's buffer can serve the next one (a bulk upload's chunks stay in memory that is
// already mapped, instead of fresh pages for every request).
using SharedBytes = std::shared_ptr<const std::string>;

// No body, bytes as given, a multipart/form-data body, or shared bytes.
using HttpBody = std::variant<std::monostate, std::string, Multipart, SharedBytes>;

// A request. Each limit is optional; a limit of 0 ends the request at once with a timeout.
// `idle_timeout` bounds every single wait: for the response head (from the start of the
// request, renewed while the request body goes out) and for each next piece of the body.
//
// Not an aggregate on purpose: g++ 12 destroys an aggregate temporary made inside a co_await
// expression twice (`co_await client.send({.url = u})`), so requests are built as objects.
struct HttpRequest {
  HttpRequest() = default;
  HttpRequest(std::string method, std::string url)
      : method(std::move(method)), url(std::move(url)) {}

  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  HttpBody body;
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> idle_timeout;
  std::optional<std::chrono::milliseconds> total_timeout;
};

enum class HttpVersion { Unknown, Http10, Http11, Http2, Http3 };

enum class HttpErrorKind {
  Request,    // the request could not be built (URL, header, file part)
  Connect,    // name resolution or connection
  Proxy,      // the proxy refused or failed
  Tls,        // handshake or certificate
  Timeout,    // a time limit passed
  Cancelled,  // the token was cancelled or the wait abandoned
  Redirect,   // too many redirects
  Transport,  // the exchange broke off or was malformed
  Other,
};

std::string_view to_string(HttpErrorKind kind);

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Other;
  // Outermost first: what failed, then each cause in turn.
  std::vector<std::string> causes;
  // A Connect or Proxy error in which the host's (or the proxy's) name did not resolve.
  bool name_not_resolved = false;
  // The errno of the system call that failed (ECONNREFUSED, ...), 0 when none is known.
  int os_error = 0;

  // The causes joined with ": ".
  std::string text() const;
};

struct HttpResponse {
  int status = 0;
  HttpVersion version = HttpVersion::Unknown;
  HttpHeaders headers;
  std::string url;  // after redirects
  std::string body;

  const std::string* header(std::string_view name) const { return find_header(headers, name); }
};

namespace detail {
struct HttpCore;
struct HttpCores;
struct HttpTransfer;
}  // namespace detail

// An open response: status and headers have arrived, the body comes through next(). Dropping
// the stream ends the transfer. One next() at a time.
class HttpStream {
 public:
  HttpStream() = default;  // a closed stream
  HttpStream(HttpStream&&) noexcept;
  HttpStream& operator=(HttpStream&&) noexcept;
  ~HttpStream();

  int status() const { return status_; }
  HttpVersion version() const { return version_; }
  const HttpHeaders& headers() const { return headers_; }
  const std::string* header(std::string_view name) const { return find_header(headers_, name); }
  const std::string& url() const { return url_; }

  // The next piece of the body (everything received since the last call, at most about the
  // client's body buffer limit); nullopt at the end. While nobody asks, the transfer pauses once
  // that limit is buffered. A wait abandoned through asio's cancellation slot (the losing side
  // of a race) returns a Cancelled error and loses nothing: the stream stays usable. Once the
  // request's token is cancelled or a limit passes, the transfer is over: bytes not taken yet
  // are dropped and every call returns that error.
  HttpTask<tl::expected<std::optional<std::string>, HttpError>> next();

  // The same, into `piece` (replacing what it held); false at the end. The string given in is
  // kept as a buffer for later pieces, so a caller that passes the same one each time makes no
  // new allocation per piece. `piece` must not be touched while the call is pending.
  HttpTask<tl::expected<bool, HttpError>> next(std::string& piece);

  // The rest of the body.
  HttpTask<tl::expected<std::string, HttpError>> read_to_end();

  // The rest of the body handed to `sink` as it arrives, straight from the transfer's receive
  // buffer without a copy, on the client's thread (the bulk lane for a bulk client): for bodies
  // written somewhere as they come (downloads). `sink` must not block for long, since every
  // transfer of the client waits meanwhile; it returns false to stop the transfer, and the call
  // then fails with "the reader stopped the body". Returns once the body has ended.
  using Sink = std::function<bool(std::string_view)>;
  HttpTask<tl::expected<void, HttpError>> drain(Sink sink);

 private:
  friend class HttpClient;

  std::shared_ptr<detail::HttpTransfer> transfer_;
  int status_ = 0;
  HttpVersion version_ = HttpVersion::Unknown;
  HttpHeaders headers_;
  std::string url_;
};

// The charset parameter of a Content-Type value in lower case ("" when it names none).
std::string content_type_charset(std::string_view content_type);
// A body as UTF-8 text: decoded from the character set its Content-Type names (UTF-8 when none
// is named or the name is unknown), every sequence that does not decode becoming U+FFFD.
std::string decode_body_text(std::string_view body, const std::string* content_type);

// The TLS settings of every client of the program: TLS 1.2 at least, these suites, these key
// exchange groups (OpenSSL names).
inline constexpr std::string_view kTls13CipherSuites =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
inline constexpr std::string_view kTls12CipherSuites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
inline constexpr std::string_view kTlsGroups = "X25519:P-256:P-384";

struct HttpClientConfig {
  std::string user_agent;  // empty: no User-Agent header
  // PEM bundles; every certificate in them becomes a trusted root, on top of the default roots.
  std::vector<std::string> extra_root_pems;
  // Trust exactly the roots of extra_root_pems, without the default ones and without the
  // start-up's (a pinned peer).
  bool only_extra_roots = false;
  // Where the default roots are read from; unset: the system bundle (default_root_bundle()).
  std::optional<std::filesystem::path> default_roots_file;
  bool http2 = true;        // HTTP/2 where the server offers it (TLS ALPN), else HTTP/1.1
  long max_redirects = 10;  // 0: redirects are returned, not followed
  // Body bytes held for a consumer that is behind before the transfer pauses. Unset: 4 MiB,
  // above what one turn of the client's strand reads at most (eight reads of 256 KiB), so that
  // a fast stream read on another thread does not pause and resume within every turn (each
  // resume waits for the reader's hand-back, while nobody reads the socket); for a bulk client,
  // whose reader takes every read's data on the client's own thread, 512 KiB, so that the body
  // is copied into memory still in the processor's cache and no more of it is touched.
  std::optional<std::size_t> body_buffer_limit;
  // Connections kept for reuse once their requests are done: at most this many per host and in
  // all, each closed after this long unused. A request never waits for a busy connection: it
  // shares one only where HTTP/2 was agreed on it, else it opens its own.
  std::size_t max_idle_per_host = 8;
  std::size_t max_idle_total = 32;
  std::chrono::milliseconds idle_connection_timeout{15000};
  // For transfers of many megabytes (downloads, uploads, recordings). The client runs on the
  // bulk lane, one thread that every bulk client shares, instead of a strand of the shared
  // multi-thread runtime, whose hand-offs between threads cost about half the throughput of a
  // long body. A reader that runs on the client's executor() (co_spawn there) takes each piece
  // on that thread, while the piece is still in the processor's cache. Not for requests that
  // wait long for their first byte (model streams): every bulk client shares the one thread.
  bool bulk = false;
};

// The number of certificates in a PEM bundle, read as the client reads extra_root_pems: an
// error when the bundle holds none or a certificate block does not parse.
tl::expected<std::size_t, std::string> count_pem_certificates(std::string_view pem);

// The system's bundle of trusted roots that a client uses by default.
std::filesystem::path default_root_bundle();

// Applies the program's TLS settings (suites, groups, TLS 1.2 at least) to an OpenSSL context,
// for TLS clients outside libcurl. False when OpenSSL refuses one of them.
bool apply_tls_settings(::ssl_ctx_st* ctx);

// The CA bundle the start-up selected: its certificates, and the file they came from.
struct StartupRoots {
  std::filesystem::path bundle;
  std::string pem;
};

// Every client trusts these certificates on top of its default roots, from its next connection
// on, whenever it was made (except a client that trusts only its own, only_extra_roots, and
// nothing more when `bundle` is the file the client's default roots come from). nullopt: none.
// Fails, changing nothing, when the PEM holds no certificate or one does not parse.
tl::expected<void, std::string> set_startup_roots(std::optional<StartupRoots> roots);
std::optional<StartupRoots> startup_roots();

// A client: cheap to copy, copies share connections; safe to use from any thread.
class HttpClient {
 public:
  // The default client (the program's roots, no user agent) on the shared runtime.
  HttpClient();
  // On the shared runtime, or on the bulk lane when config.bulk is set. Fails when an extra
  // root bundle holds no certificate or does not parse.
  static tl::expected<HttpClient, std::string> build(HttpClientConfig config);
  // On `executor` (config.bulk plays no part).
  static tl::expected<HttpClient, std::string> build(HttpClientConfig config,
                                                     const boost::asio::any_io_executor& executor);

  // The whole response. Any status is a response; errors are transport failures.
  HttpTask<tl::expected<HttpResponse, HttpError>> send(HttpRequest request,
                                                       async::CancellationToken cancel = {}) const;
  // Completes once the response head has arrived.
  HttpTask<tl::expected<HttpStream, HttpError>> open(HttpRequest request,
                                                     async::CancellationToken cancel = {}) const;

  const HttpClientConfig& config() const;

  // The strand the transfers of this client run on: the bulk lane for a bulk client. A client
  // on the shared runtime has several, and this is the first.
  boost::asio::any_io_executor executor() const;

 private:
  explicit HttpClient(std::shared_ptr<detail::HttpCores> cores) : cores_(std::move(cores)) {}
  std::shared_ptr<detail::HttpCores> cores_;
};

}  // namespace orvik::base
