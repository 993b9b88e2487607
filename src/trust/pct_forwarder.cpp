/*
 * Sends one SOAP request over TLS 1.2, authenticating the client with a smart card key.
 * pct_request_blocking holds the card lock, checks the URL against the permitted host suffixes,
 * decodes the certificate and key id, and opens the PKCS#11 module. pct_send_soap_request then
 * logs in, connects, lets on_certificate_request offer the card's certificate during the
 * handshake, writes the request, reads to the end of the stream and logs out. parse_pct_response
 * accepts the bytes when they are provably complete. ClientAuth links the handshake callback with
 * tls_failure, which picks the most telling reason; failures travel back as text.
 */
#include "trust/pct_forwarder.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>

#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/http.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "base/web_url.hpp"
#include "trust/card_tls.hpp"
#include "trust/pkcs11.hpp"
#include "trust/trusted_ca.hpp"
#include "trust/unicode_text.hpp"

namespace orvik::trust {

namespace {

using Failure = tl::unexpected<std::string>;

// The production and the test domain of the e-justice service (deployment values).
constexpr const char* kPctProductionDomain = "giustizia.it";
constexpr const char* kPctTestDomain = "giustizia-test.it";

constexpr std::size_t kReadPiece = 16384;

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

using base::ascii_lower;

// ASCII letters are folded and other bytes must be equal, which suits HTTP header names and does
// not depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool has_line_break(std::string_view text) {
  // The explicit length of 3 keeps the NUL in the search set; a plain C string would end before
  // it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The path and query of an http(s) URL as the URL standard serialises them; never the fragment.
std::string request_target(const base::WebUrl& url) {
  base::WebUrl bare = url;
  bare.username.clear();
  bare.password.clear();
  const std::string text = base::serialize_web_url(bare, false);
  return text.substr(text.find('/', bare.scheme.size() + 3));
}

// A host the TLS client can name: dot-separated labels of letters, digits, "-" and "_".
bool valid_server_name(std::string_view host) {
  // 253 and, below, 63 are the DNS limits for a whole name and for one label.
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  // The "<=" lets a trailing dot yield one more, empty label, which is refused: for "a.it." the
  // last round starts at 5, the size. Without such a dot, start ends at size + 1 and the loop
  // stops.
  while (start <= host.size()) {
    std::size_t end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    std::string_view label = host.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

// ---- TLS ----

// What OpenSSL's error queue says, or `fallback`.
std::string openssl_error(std::string_view fallback) {
  // Takes the newest entry, then empties the whole queue, so the next failure starts from a clean
  // one.
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

void add_pem_roots(X509_STORE* store, const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return;
  // Reads certificates until one cannot be read, be it the end of the text or a malformed block;
  // those before it stay in the store. Even the normal end leaves an entry in the error queue,
  // which is why it is cleared afterwards.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    (void)X509_STORE_add_cert(store, cert);
    // The store holds its own reference to a certificate it has accepted, so this one is released
    // either way.
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();
}

// The client authentication of one exchange: the card key, its TLS form and the certificate.
struct ClientAuth {
  std::shared_ptr<CardKey> key;
  // This and pkey are borrowed from pct_send_soap_request, whose owners outlive the SSL objects
  // that call back into here.
  X509* certificate = nullptr;
  EVP_PKEY* pkey = nullptr;
  // Written by on_certificate_request when the certificate or key is rejected, and read by
  // tls_failure once the handshake has failed.
  std::string failure;
};

// Called when the server asks for a certificate, after its signature algorithms are known: the
// card's certificate goes out only when the card key's scheme is among them.
int on_certificate_request(SSL* ssl, void* arg) {
  auto* auth = static_cast<ClientAuth*>(arg);
  // Index -1 asks for the count alone; the loop then fetches the entries one by one.
  const int count = SSL_get_sigalgs(ssl, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  std::vector<std::uint16_t> offered;
  for (int i = 0; i < count; ++i) {
    unsigned char sig = 0, hash = 0;
    SSL_get_sigalgs(ssl, i, nullptr, nullptr, nullptr, &sig, &hash);
    // Puts the two bytes back together as the TLS code point that choose_scheme compares: hash 4
    // and signature 3 give 0x0403.
    offered.push_back(static_cast<std::uint16_t>((hash << 8) | sig));
  }
  auto signer = auth->key->choose_scheme(offered);
  // Returning 1 without setting a certificate lets the handshake go on unauthenticated; whether
  // that is acceptable is up to the server.
  if (!signer) return 1;
  auth->key->use(std::move(*signer));
  // The certificate goes first, so that SSL_use_PrivateKey checks the card key against it. The
  // signer has to be in place by now too, since libssl signs later in the same handshake.
  if (SSL_use_certificate(ssl, auth->certificate) != 1 ||
      SSL_use_PrivateKey(ssl, auth->pkey) != 1) {
    auth->failure = openssl_error("the card certificate does not match its key");
    return 0;
  }
  return 1;
}

tl::expected<std::unique_ptr<SSL_CTX, SslCtxFree>, std::string> make_client_context(
    const PctOptions& options, ClientAuth& auth) {
  // The context must be made in the card library context: the certificate, the card key and its
  // provider belong to it.
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(
      SSL_CTX_new_ex(card_tls_libctx(), nullptr, TLS_client_method()));
  if (!ctx) return Failure(openssl_error("cannot create the TLS context"));
  const std::string suites(base::kTls12CipherSuites);
  const std::string groups(base::kTlsGroups);
  // Minimum and maximum are both TLS 1.2. TLS 1.3 does not allow rsa_pkcs1_sha256 for handshake
  // signatures, so raising the maximum would shut out RSA card keys.
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(ctx.get(), suites.c_str()) != 1 ||
      SSL_CTX_set1_groups_list(ctx.get(), groups.c_str()) != 1) {
    return Failure(openssl_error("cannot configure TLS 1.2"));
  }
  // With neither cache nor tickets there is no resumption: a new connection makes a full
  // handshake, including the client certificate step.
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  const std::filesystem::path roots =
      options.default_roots_file.value_or(base::default_root_bundle());
  // A bundle that cannot be loaded is not an error here. If no other root fits, verification of
  // the server fails later. An empty path skips the file and leaves just the extra roots.
  if (!roots.empty()) (void)X509_STORE_load_file(store, roots.c_str());
  ERR_clear_error();
  for (const auto& pem : options.extra_root_pems) add_pem_roots(store, pem);
  // The context keeps a plain pointer to auth, so auth must outlive it and the connections made
  // from it.
  SSL_CTX_set_cert_cb(ctx.get(), on_certificate_request, &auth);
  return ctx;
}

// A connected socket, or the reason ("error: connect ...").
tl::expected<base::UniqueFd, std::string> connect_to(const std::string& address, std::uint16_t port,
                                                     const PctOptions& options) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(address.c_str(), service.c_str(), &hints, &found); rc != 0) {
    // EAI_SYSTEM means that the reason is in errno; the other codes have their own text.
    return Failure("error: connect " +
                   (rc == EAI_SYSTEM ? base::os_error_text(errno) : std::string(gai_strerror(rc))));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  // Reported if the list gives no other error; otherwise the reason of the last failed address
  // wins.
  int last = ECONNREFUSED;
  // Addresses are tried in the resolver's order and the first that connects is used. On "continue"
  // the UniqueFd goes out of scope, so a failed attempt leaves no socket open.
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    base::UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd.ok()) {
      last = errno;
      continue;
    }
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      last = errno;
      continue;
    }
    // Splits milliseconds into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. As a
    // socket option, zero means no time limit.
    auto timeout = [](std::chrono::milliseconds ms) {
      timeval tv{};
      tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
      tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
      return tv;
    };
    // These limits apply to a single receive or send, not to the exchange as a whole. When one
    // runs out, OpenSSL reports WANT_READ or WANT_WRITE, which tls_failure words as "timed out".
    const timeval rcv = timeout(options.read_timeout), snd = timeout(options.write_timeout);
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv);
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd);
    return fd;
  }
  return Failure("error: connect " + base::os_error_text(last));
}

// Why a TLS call failed: the server's certificate, the card's signature, or OpenSSL's text.
std::string tls_failure(SSL* ssl, int result, const ClientAuth& auth) {
  // Asked first, because SSL_get_error looks at the error queue, which the branches below clear.
  // They run from the most specific cause to the most general: a rejected server certificate or a
  // card error would otherwise appear as a vague TLS failure.
  const int code = SSL_get_error(ssl, result);
  if (const long verify = SSL_get_verify_result(ssl); verify != X509_V_OK) {
    ERR_clear_error();
    return fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verify));
  }
  if (auto card = auth.key->last_error()) {
    ERR_clear_error();
    return *card;
  }
  if (!auth.failure.empty()) {
    ERR_clear_error();
    return auth.failure;
  }
  // The socket is blocking, so wanting more I/O means that a socket timeout ran out.
  if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
    ERR_clear_error();
    return "timed out";
  }
  if (code == SSL_ERROR_SYSCALL && errno != 0) {
    // Saved before the queue is cleared, since a library call may change errno.
    const int err = errno;
    ERR_clear_error();
    return base::os_error_text(err);
  }
  return openssl_error(code == SSL_ERROR_SYSCALL ? "unexpected end of stream" : "TLS failure");
}

// SSL_write takes an int, hence pieces of at most 1 << 30 bytes. On failure result keeps the
// return value that SSL_get_error needs; for empty input nothing is written and result stays as it
// was.
bool write_all(SSL* ssl, std::string_view bytes, int& result) {
  while (!bytes.empty()) {
    result = SSL_write(ssl, bytes.data(),
                       static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30)));
    if (result <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(result));
  }
  return true;
}

struct RawResponse {
  std::string bytes;
  // True when the server ended the stream with close_notify. parse_pct_response relies on it for a
  // body that has no stated length.
  bool clean_close = false;
};

tl::expected<RawResponse, std::string> read_response(SSL* ssl, const PctOptions& options,
                                                     const ClientAuth& auth) {
  RawResponse out;
  char buf[kReadPiece];
  // Reads until the server ends the stream, which the "Connection: close" header of the request
  // asks for.
  for (;;) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n > 0) {
      out.bytes.append(buf, static_cast<std::size_t>(n));
      // Checked after appending, so the buffer passes the limit by at most one piece before the
      // response is refused.
      if (out.bytes.size() > options.max_response_bytes) {
        return Failure("error: risposta troppo grande");
      }
      continue;
    }
    const int code = SSL_get_error(ssl, n);
    if (code == SSL_ERROR_ZERO_RETURN) {
      out.clean_close = true;
      return out;
    }
    const unsigned long reason = ERR_GET_REASON(ERR_peek_last_error());
    // A connection closed without close_notify shows up in two ways: as an SSL error with this
    // reason, or as a system error with errno 0.
    const bool unexpected_eof =
        (code == SSL_ERROR_SSL && reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) ||
        (code == SSL_ERROR_SYSCALL && errno == 0);
    // With bytes in hand this is not yet an error: clean_close stays false and the parser decides
    // whether the response is whole. With none, there is nothing to parse.
    if (unexpected_eof && !out.bytes.empty()) {
      ERR_clear_error();
      return out;
    }
    return Failure("error: tls " + tls_failure(ssl, n, auth));
  }
}

// Accepts one leading "+" and values up to 65535. The limit is tested after each digit, so value
// cannot overflow however long the text is: "99999" is refused at its fifth digit.
std::optional<std::uint16_t> parse_status_code(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Splits at LF and drops one CR before it. Even an empty head yields one line, so the caller may
// use lines.front(). The views point into head, which must outlive them.
std::vector<std::string_view> head_lines(std::string_view head) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= head.size()) {
    std::size_t end = head.find('\n', start);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// The Content-Length of the head: nothing when absent, an error when unreadable or ambiguous.
tl::expected<std::optional<std::size_t>, std::string> content_length(
    const std::vector<std::string_view>& lines) {
  std::optional<std::size_t> found;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    if (colon == std::string_view::npos || !iequals(lines[i].substr(0, colon), "content-length")) {
      continue;
    }
    std::string_view value = lines[i].substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // Eighteen digits fit in 64 bits, so the conversion below cannot go out of range; the digit
    // test rules out signs and lists such as "5, 5".
    if (value.empty() || value.size() > 18 ||
        value.find_first_not_of("0123456789") != std::string_view::npos) {
      return Failure("error: risposta HTTP non valida");
    }
    const std::size_t n = std::stoull(std::string(value));
    // A repeated header is accepted if it gives the same number; two different lengths would leave
    // the end of the body undecided.
    if (found && *found != n) return Failure("error: risposta HTTP non valida");
    found = n;
  }
  return found;
}

}  // namespace

base::OrderedJson to_json(const PctResponse& response) {
  base::OrderedJson j;
  j["status"] = response.status;
  j["body"] = response.body;
  return j;
}

std::string to_json_text(const PctResponse& response) {
  return base::to_compact(to_json(response));
}

PctOptions default_pct_options() {
  PctOptions options;
  options.host_suffixes = {kPctProductionDomain, kPctTestDomain};
  // add_startup_ca_roots fills an HTTP client configuration, so a temporary one collects the roots
  // and just its PEM list is kept.
  base::HttpClientConfig roots;
  add_startup_ca_roots(roots);
  options.extra_root_pems = std::move(roots.extra_root_pems);
  return options;
}

tl::expected<std::string, std::string> pct_request_head(std::string_view target,
                                                        std::string_view host,
                                                        const std::optional<std::string>& action,
                                                        std::size_t body_length) {
  // These values go into the head as they are; a line break in one would end its line and start
  // another header.
  if (has_line_break(target)) return Failure("error: url CR, LF or NUL in the request target");
  if (has_line_break(host)) return Failure("error: host CR, LF or NUL in the host");
  if (action && has_line_break(*action)) return Failure("error: bad soap action");
  // body_length must be the exact byte count of the body sent after this head. Without an action
  // the header is still sent, with an empty quoted value.
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: Zandrel-PCT/1.0\r\n"
      "Content-Type: text/xml; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n"
      "SOAPAction: \"{}\"\r\n\r\n",
      target, host, body_length, action.value_or(""));
}

// Looks for "chunked" anywhere in the header's value, ignoring case, so "Transfer-Encoding: gzip,
// chunked" counts as well.
bool is_chunked_response(std::string_view head) {
  for (std::string_view line : head_lines(head)) {
    std::string lower(line);
    for (char& c : lower) c = ascii_lower(c);
    if (lower.starts_with("transfer-encoding:") && lower.find("chunked") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Decodes as far as the input makes sense and says in complete whether the zero-size chunk was
// reached with the framing intact. For "5\r\nhello\r\n0\r\n\r\n" the size line ends at 3, the data
// is copied, pos moves to 3 + 5 + 2 = 10, and the size 0 there completes it. Trailers after that
// are not read.
ChunkedBody decode_chunked(std::string_view body) {
  ChunkedBody out;
  bool whole = true;
  std::size_t pos = 0;
  // pos stays at or below body.size(), which keeps this unsigned subtraction from wrapping around.
  while (body.size() - pos > 1) {
    const std::size_t crlf = body.find("\r\n", pos);
    if (crlf == std::string_view::npos) break;
    std::string line = base::sanitize_utf8(body.substr(pos, crlf - pos));
    // Cuts off a chunk extension: "1a;name=value" leaves "1a", that is 26 bytes.
    line =
        std::string(base::trim_view(line.substr(0, line.find(';')), base::WhiteSpace::UnicodeOnly));
    // Sixteen hex digits are exactly 64 bits, so size cannot overflow.
    if (line.empty() || line.size() > 16) break;
    std::uint64_t size = 0;
    bool ok = true;
    for (char c : line) {
      const int d = base::hex_digit_value(c);
      if (d < 0) {
        ok = false;
        break;
      }
      size = size * 16 + static_cast<std::uint64_t>(d);
    }
    if (!ok) break;
    pos = crlf + 2;
    if (size == 0) {
      out.complete = true;
      break;
    }
    // Compared with what is left rather than by adding to pos, which a huge size could overflow. A
    // chunk that is cut short adds nothing to data.
    if (size > body.size() - pos) break;
    out.data.append(body.substr(pos, size));
    // A missing CRLF after the data does not stop the decoding but makes the result incomplete,
    // even if a last chunk follows.
    if (body.substr(pos + size, 2) != "\r\n") whole = false;
    // The clamp keeps pos within the body when it ends before the chunk's closing CRLF.
    pos = std::min<std::size_t>(pos + size + 2, body.size());
  }
  out.complete = out.complete && whole;
  return out;
}

// Drops the complete flag, so a cut-off body gives the chunks decoded up to that point.
std::string decode_chunked_body(std::string_view body) { return decode_chunked(body).data; }

tl::expected<PctResponse, std::string> parse_pct_response(std::string_view raw, bool clean_close) {
  const std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos) return Failure("error: risposta HTTP non valida");
  // lines below holds views into this string, so it has to live as long as they are used.
  // Sanitising is limited to the head, because the body's lengths count raw bytes.
  const std::string head = base::sanitize_utf8(raw.substr(0, end));
  std::string_view body = raw.substr(end + 4);
  const auto lines = head_lines(head);

  PctResponse response;
  const auto words = split_unicode_whitespace(lines.front());
  // "HTTP/1.1 200 OK" gives 200. A missing or unreadable code becomes 0 and is not an error by
  // itself.
  if (words.size() >= 2) response.status = parse_status_code(words[1]).value_or(0);

  // Cut-off responses are errors, not answers: the chunked coding must reach its last chunk,
  // a Content-Length must be met, and a body that only the end of the stream delimits needs
  // the server's close_notify to be known whole.
  const bool no_body = (response.status >= 100 && response.status < 200) ||
                       response.status == 204 || response.status == 304;
  std::string decoded;
  if (no_body) {
    decoded.assign(body);
  } else if (is_chunked_response(head)) {
    // Chunked coding is tested before Content-Length and so takes precedence when a response has
    // both.
    ChunkedBody chunked = decode_chunked(body);
    if (!chunked.complete) return Failure("error: risposta incompleta");
    decoded = std::move(chunked.data);
  } else {
    auto length = content_length(lines);
    if (!length) return tl::unexpected(std::move(length.error()));
    if (*length) {
      if (body.size() < **length) return Failure("error: risposta incompleta");
      // Bytes beyond the stated length are dropped: with a length of 10 and 12 bytes received, the
      // first 10 are the body.
      decoded.assign(body.substr(0, **length));
    } else {
      if (!clean_close) return Failure("error: risposta incompleta");
      decoded.assign(body);
    }
  }
  // Done after decoding, because a chunk border may fall inside a multi-byte character.
  response.body = base::sanitize_utf8(decoded);
  return response;
}

namespace {

// The references are borrowed from the caller of pct_request_blocking. The object is initialised
// by position, so the order of the fields matters.
struct Exchange {
  const PctRequest& request;
  const PctOptions& options;
  std::string host;
  std::uint16_t port;
  std::string target;
  std::string key_id;
  std::string certificate_der;
};

tl::expected<PctResponse, std::string> pct_send_soap_request(const Exchange& x,
                                                             const Pkcs11Module& module) {
  auto session = Pkcs11Session::open(module, x.request.slot);
  if (!session) return Failure(pkcs11_error_message(session.error()));
  auto key_ref = login_and_find_private_key(*session, x.request.pin, x.key_id);
  if (!key_ref) return Failure(std::move(key_ref.error()));

  // Released last: the TLS objects below hold the card key.
  auto card = std::make_shared<CardSession>(std::move(*session));
  ClientAuth auth;
  auth.key = std::make_shared<CardKey>(card, *key_ref);

  // Creating the object first ties the certificate to the card library context, as make_card_pkey
  // requires; d2i_X509 then fills it.
  X509* parsed = X509_new_ex(card_tls_libctx(), nullptr);
  const auto* der = reinterpret_cast<const unsigned char*>(x.certificate_der.data());
  if (parsed == nullptr ||
      d2i_X509(&parsed, &der, static_cast<long>(x.certificate_der.size())) == nullptr) {
    X509_free(parsed);
    ERR_clear_error();
    return Failure("error: tls the client certificate is no X.509 certificate");
  }
  std::unique_ptr<X509, X509Free> certificate(parsed);
  auto pkey = make_card_pkey(auth.key, certificate.get());
  if (!pkey) return Failure("error: tls " + pkey.error());
  // Plain pointers: certificate and pkey are declared before the TLS context and connection, so
  // they are destroyed after them.
  auth.certificate = certificate.get();
  auth.pkey = pkey->get();

  auto ctx = make_client_context(x.options, auth);
  if (!ctx) return Failure("error: tls " + ctx.error());
  if (!valid_server_name(x.host)) return Failure("error: host invalid dns name");
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx->get()));
  // The same scheme as CardKey::scheme(). It keeps libssl from choosing another digest for the
  // client signature, which the card provider would refuse.
  const std::string client_sigalgs = auth.key->ec() ? "ECDSA+SHA256" : "RSA+SHA256";
  // The first call names the host to the server. The second makes verification compare the
  // certificate with that name; without it a valid chain for another host would pass.
  if (!ssl || SSL_set_tlsext_host_name(ssl.get(), x.host.c_str()) != 1 ||
      SSL_set1_host(ssl.get(), x.host.c_str()) != 1 ||
      SSL_set1_client_sigalgs_list(ssl.get(), client_sigalgs.c_str()) != 1) {
    return Failure("error: tls " + openssl_error("cannot create the TLS connection"));
  }

  // Straight to the host: the process's proxy settings play no part here.
  const std::string address =
      x.options.connect_address ? x.options.connect_address(x.host) : x.host;
  // A server that goes away mid-write must fail the write, not end the program.
  base::ignore_sigpipe();
  // Only the TCP destination can differ from x.host: the server name, the certificate check and
  // the Host header keep the original.
  auto fd = connect_to(address, x.port, x.options);
  if (!fd) return Failure(std::move(fd.error()));
  // The SSL object uses the descriptor without owning it; fd closes it.
  SSL_set_fd(ssl.get(), fd->get());

  // The handshake (with the card's signature) happens here; then the head and the body.
  const auto head =
      pct_request_head(x.target, x.host, x.request.soap_action, x.request.body.size());
  // Checked before SSL_connect, so a head that cannot be built does not cost a card signature.
  if (!head) return Failure(head.error());
  int result = SSL_connect(ssl.get());
  // Stops at the first step that fails, with its return value in result for tls_failure.
  if (result != 1 || !write_all(ssl.get(), *head, result) ||
      !write_all(ssl.get(), x.request.body, result)) {
    return Failure("error: tls " + tls_failure(ssl.get(), result, auth));
  }
  auto raw = read_response(ssl.get(), x.options, auth);
  {
    // Runs before raw is checked, so the login also ends when reading failed. The lock is the one
    // signers take around the card.
    std::lock_guard lock(card->lock);
    card->session.logout();
  }
  if (!raw) return Failure(std::move(raw.error()));
  // No close_notify is sent: the connection, then the card objects, simply go.
  return parse_pct_response(raw->bytes, raw->clean_close);
}

}  // namespace

tl::expected<PctResponse, std::string> pct_request_blocking(const PctRequest& request,
                                                            const PctOptions& options) {
  // Held until the function returns, so that one exchange at a time uses the card.
  std::lock_guard lock(card_lock());
  // Tested on the raw text, because parsing by the URL standard silently removes CR and LF.
  if (has_line_break(request.url)) return Failure("error: url CR, LF or NUL in the URL");
  auto url = base::parse_web_url(request.url);
  if (!url) return Failure("error: url " + url.error());
  const std::string host = url->host.value_or("");
  // The dot before the suffix demands a true subdomain: "pst.giustizia.it" passes, while
  // "xgiustizia.it" and the bare "giustizia.it" do not.
  const bool allowed =
      url->scheme == "https" && !host.empty() &&
      std::any_of(options.host_suffixes.begin(), options.host_suffixes.end(),
                  [&](const std::string& suffix) { return host.ends_with("." + suffix); });
  if (!allowed) return Failure("error: host non ammesso");
  // The two empty fields are filled below. The inputs that can be wrong are decoded before the
  // module is opened, so those early returns have nothing to finalize.
  Exchange x{request, options, host, url->port.value_or(443), request_target(*url), {}, {}};
  auto der = base::base64_decode(request.certificate);
  if (!der) return Failure("error: bad certificate");
  x.certificate_der = std::move(*der);
  auto key_id = parse_key_id(request.key_id);
  if (!key_id) return Failure(std::move(key_id.error()));
  x.key_id = std::move(*key_id);
  auto module = open_pkcs11_module(request.module);
  if (!module) return Failure(std::move(module.error()));
  auto response = pct_send_soap_request(x, *module);
  // Comes after the call has returned, when its session, key and TLS objects are already gone, and
  // runs for failures as well as answers.
  module->finalize();
  return response;
}

}  // namespace orvik::trust
