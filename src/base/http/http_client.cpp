// libcurl's multi interface on the asio runtime. A client owns one or more cores, each a multi
// handle with its connections and a strand: every curl call of a core runs on its strand, so the
// multi handle (which is not thread-safe) never sees two threads, while the cores of a client
// on the shared runtime work at the same time. curl's sockets are watched through a private epoll
// set that the strand waits on; a private set keeps stale or reused descriptor numbers (curl closes
// its resolver's socket pair before it says so) away from the runtime's own reactor.
#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/epoll.h>
#include <unistd.h>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <strings.h>

#include "base/async/runtime.hpp"
#include "base/http.hpp"
#include "base/http_url.hpp"
#include "base/log.hpp"
#include "base/proxy_env.hpp"
#include "base/web_url.hpp"

namespace orvik::base {

namespace asio = boost::asio;

namespace detail {

namespace {

constexpr std::string_view kLogTarget = "http";
constexpr long kReceiveBufferSize = 256 * 1024;
constexpr std::size_t kBodyBufferLimit = 4 << 20;
constexpr std::size_t kBulkBodyBufferLimit = 512 << 10;
// A bulk client's request body goes out in pieces of this size (curl's largest), one per turn
// of the loop: with curl's default of 64 KiB, a chunk of 4 MiB took 64 turns.
constexpr long kBulkUploadBufferSize = 2 * 1024 * 1024;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using Roots = std::shared_ptr<const std::vector<X509Ptr>>;

// How curl's result codes map to our kinds; everything else is a broken exchange.
constexpr std::pair<CURLcode, HttpErrorKind> kCurlKinds[] = {
    {CURLE_UNSUPPORTED_PROTOCOL, HttpErrorKind::Request},
    {CURLE_URL_MALFORMAT, HttpErrorKind::Request},
    {CURLE_BAD_FUNCTION_ARGUMENT, HttpErrorKind::Request},
    {CURLE_READ_ERROR, HttpErrorKind::Request},
    {CURLE_COULDNT_RESOLVE_HOST, HttpErrorKind::Connect},
    {CURLE_COULDNT_CONNECT, HttpErrorKind::Connect},
    {CURLE_COULDNT_RESOLVE_PROXY, HttpErrorKind::Proxy},
    {CURLE_PROXY, HttpErrorKind::Proxy},
    {CURLE_OPERATION_TIMEDOUT, HttpErrorKind::Timeout},
    {CURLE_SSL_CONNECT_ERROR, HttpErrorKind::Tls},
    {CURLE_PEER_FAILED_VERIFICATION, HttpErrorKind::Tls},
    {CURLE_SSL_CERTPROBLEM, HttpErrorKind::Tls},
    {CURLE_SSL_CIPHER, HttpErrorKind::Tls},
    {CURLE_SSL_CACERT_BADFILE, HttpErrorKind::Tls},
    {CURLE_SSL_ISSUER_ERROR, HttpErrorKind::Tls},
    {CURLE_SSL_PINNEDPUBKEYNOTMATCH, HttpErrorKind::Tls},
    {CURLE_SSL_INVALIDCERTSTATUS, HttpErrorKind::Tls},
    {CURLE_SSL_CRL_BADFILE, HttpErrorKind::Tls},
    {CURLE_SSL_SHUTDOWN_FAILED, HttpErrorKind::Tls},
    {CURLE_USE_SSL_FAILED, HttpErrorKind::Tls},
    {CURLE_TOO_MANY_REDIRECTS, HttpErrorKind::Redirect},
};

HttpErrorKind kind_of(CURLcode code) {
  for (const auto& [c, kind] : kCurlKinds) {
    if (c == code) return kind;
  }
  return HttpErrorKind::Transport;
}

bool is_followed_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

bool has_line_break(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// A field or file name of a multipart form as browsers write it (WHATWG multipart/form-data
// encoding): '"', CR and LF percent-encoded, every other byte as it is. libcurl 7.81 and later
// encode the same three on their own and leave the result unchanged; older ones would not.
std::string form_escaped(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

long clamp_ms(std::chrono::milliseconds ms) {
  return static_cast<long>(std::clamp<std::chrono::milliseconds::rep>(ms.count(), 0, LONG_MAX));
}

tl::expected<std::vector<X509Ptr>, std::string> parse_pem_bundle(std::string_view pem) {
  ERR_clear_error();
  std::unique_ptr<BIO, int (*)(BIO*)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(std::min<std::size_t>(pem.size(), INT_MAX))),
      BIO_free);
  std::vector<X509Ptr> certs;
  if (!bio) return tl::unexpected(std::string("out of memory"));
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) certs.emplace_back(x);
  unsigned long err = ERR_peek_last_error();
  ERR_clear_error();
  bool clean_end =
      err == 0 || (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE);
  if (!clean_end) {
    const char* reason = ERR_reason_error_string(err);
    return tl::unexpected(
        fmt::format("invalid certificate: {}", reason ? reason : "unknown error"));
  }
  if (certs.empty()) return tl::unexpected(std::string("no certificate found"));
  return certs;
}

struct StartupRootsState {
  std::mutex mu;
  std::optional<StartupRoots> given;
  std::vector<X509Ptr> certificates;
  bool is_default_bundle = false;  // the bundle is the system's, which clients trust anyway
};

StartupRootsState& startup_roots_state() {
  static auto* state = new StartupRootsState();  // leaked: clients may connect during exit
  return *state;
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  return !a.empty() && !b.empty() && std::filesystem::equivalent(a, b, ec);
}

// Adds the start-up's roots to a connection's store: read at each new connection, so that a
// client made before the start-up chose its bundle trusts it too. Not for a client that trusts
// only its own roots, nor when they are what its default roots already hold.
void add_startup_roots(X509_STORE* store, const HttpClientConfig& config) {
  if (config.only_extra_roots) return;
  StartupRootsState& state = startup_roots_state();
  std::lock_guard lock(state.mu);
  const bool already =
      config.default_roots_file
          ? state.given && same_file(state.given->bundle, *config.default_roots_file)
          : state.is_default_bundle;
  if (already) return;
  for (const X509Ptr& cert : state.certificates) X509_STORE_add_cert(store, cert.get());
}

}  // namespace

struct Head {
  int status = 0;
  HttpVersion version = HttpVersion::Unknown;
  HttpHeaders headers;
  std::string url;
};

using HeadResult = tl::expected<Head, HttpError>;
using BodyResult = tl::expected<std::optional<std::string>, HttpError>;

// A suspended caller: its completion handler and its executor (work tracked, so that the
// executor's run() does not return under it).
template <class R>
struct Waiter {
  asio::any_completion_handler<void(R)> handler;
  asio::any_io_executor executor;
  std::uint64_t id = 0;
  bool same_thread = false;  // the caller resumes on the thread that runs the transfer
};

template <class R, class Handler, class Fallback>
Waiter<R> make_waiter(Handler&& handler, const Fallback& fallback, std::uint64_t id) {
  asio::any_io_executor ex = asio::prefer(asio::get_associated_executor(handler, fallback),
                                          asio::execution::outstanding_work.tracked);
  return Waiter<R>{asio::any_completion_handler<void(R)>(std::forward<Handler>(handler)),
                   std::move(ex), id};
}

// Resumes the caller on its own executor, never inline on the strand. Deferred: the caller
// usually goes on where the strand stops, on the same thread, without waking another one.
template <class R>
void complete(std::optional<Waiter<R>>& slot, R result) {
  Waiter<R> w = std::move(*slot);
  slot.reset();
  auto cancel_slot = asio::get_associated_cancellation_slot(w.handler);
  if (cancel_slot.is_connected()) cancel_slot.clear();
  auto ex = w.executor;
  asio::defer(ex, [h = std::move(w.handler), r = std::move(result), ex]() mutable {
    std::move(h)(std::move(r));
  });
}

std::string sending_context(std::string_view shown_url) {
  return fmt::format("error sending request for url ({})", shown_url);
}

HttpError cancelled_error(std::string context, std::string why = "request cancelled") {
  return HttpError{HttpErrorKind::Cancelled, {std::move(context), std::move(why)}};
}

struct HttpCore : std::enable_shared_from_this<HttpCore> {
  HttpCore(HttpClientConfig cfg, Roots extra_roots, const asio::any_io_executor& ex)
      : config(std::move(cfg)),
        roots(std::move(extra_roots)),
        strand(asio::make_strand(ex)),
        timer(strand),
        watcher(strand),
        pool_timer(strand) {
    static std::once_flag curl_ready;
    std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (!config.body_buffer_limit) {
      config.body_buffer_limit = config.bulk ? kBulkBodyBufferLimit : kBodyBufferLimit;
    }
    config.body_buffer_limit = std::max<std::size_t>(1, *config.body_buffer_limit);
    int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) return;
    watcher.assign(fd);
    epfd = fd;
    open_multi();
  }

  void open_multi() {
    multi = curl_multi_init();
    if (multi == nullptr) return;
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &HttpCore::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &HttpCore::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    set_cache_limit();
  }

  // curl's own limit on its cache counts busy connections too, and past it curl closes the
  // oldest idle one whenever a request gives its connection back. It stays above what the keep
  // rule below allows, as a backstop.
  void set_cache_limit() {
    if (multi == nullptr) return;
    const std::size_t limit = active.size() + std::max<std::size_t>(config.max_idle_total, 1);
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS,
                      static_cast<long>(std::min<std::size_t>(limit, LONG_MAX)));
  }

  // Whether a request to `host` that starts now gives its connection back for reuse, or closes
  // it when done. The connections that will be idle once their requests end are the idle ones
  // and those of the running requests that keep theirs; a request keeps its own only while
  // that number is under the bound, for its host and in all, since it may open a new one. A
  // host known to multiplex counts one connection, which all its requests share.
  bool keeps_connection(const std::string& host) const {
    if (config.max_idle_per_host == 0 || config.max_idle_total == 0) return false;
    const bool shared = multiplexed.contains(host);
    std::size_t of_host = 0, all = idle.size();
    for (const auto& [h, n] : keeping) {
      const std::size_t connections = multiplexed.contains(h) ? std::min<std::size_t>(n, 1) : n;
      all += connections;
      if (h == host) {
        if (shared && n > 0) return true;
        of_host += connections;
      }
    }
    for (const auto& [fd, h] : idle) of_host += h == host ? 1 : 0;
    return of_host < config.max_idle_per_host && all < config.max_idle_total;
  }

  // The connection a finished request gave back to the cache.
  void went_idle(curl_socket_t fd, const std::string& host) { idle.insert_or_assign(fd, host); }

  static int on_close_socket(void* userp, curl_socket_t fd) {
    static_cast<HttpCore*>(userp)->idle.erase(fd);
    return ::close(fd);
  }

  // Called whenever the last transfer is gone: when none has started by the end of the idle
  // timeout, every connection the cache holds has been idle that long, and all are closed. curl
  // only looks at the age of idle connections when a new request comes.
  void arm_pool_timer() {
    pool_timer.expires_after(config.idle_connection_timeout);
    pool_timer.async_wait(
        [weak = weak_from_this(), gen = ++pool_generation](boost::system::error_code ec) {
          auto self = weak.lock();
          if (!self || ec || gen != self->pool_generation || !self->active.empty()) return;
          self->close_idle_connections();
        });
  }

  void close_idle_connections() {
    if (multi == nullptr) return;
    curl_multi_cleanup(multi);
    multi = nullptr;
    sockets.clear();  // closed with their connections
    idle.clear();
    multiplexed.clear();
    open_multi();
  }

  // Runs when no transfer and no pending wait holds the core any more.
  ~HttpCore() {
    closing = true;
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  HttpCore(const HttpCore&) = delete;
  HttpCore& operator=(const HttpCore&) = delete;

  void watch() {
    if (watching || closing || sockets.empty()) return;
    watching = true;
    watcher.async_wait(asio::posix::descriptor_base::wait_read,
                       [weak = weak_from_this()](boost::system::error_code ec) {
                         auto self = weak.lock();
                         if (!self) return;
                         self->watching = false;
                         if (!ec) self->on_ready();
                       });
  }

  void on_ready() {
    // A busy connection is usually ready again by the time curl is done with it: look again
    // at once, a few rounds, before going back to the reactor.
    for (int round = 0; round < 8; ++round) {
      epoll_event events[64];
      int n = ::epoll_wait(epfd, events, 64, 0);
      if (n <= 0) break;
      for (int i = 0; i < n; ++i) {
        curl_socket_t fd = events[i].data.fd;
        std::uint32_t ev = events[i].events;
        int flags = 0;
        if (ev & EPOLLIN) flags |= CURL_CSELECT_IN;
        if (ev & EPOLLOUT) flags |= CURL_CSELECT_OUT;
        if (ev & (EPOLLERR | EPOLLHUP)) {
          // Let curl find the error by reading or writing where it wanted to.
          auto it = sockets.find(fd);
          int want = it == sockets.end() ? 0 : it->second;
          if (want & CURL_POLL_IN) flags |= CURL_CSELECT_IN;
          if (want & CURL_POLL_OUT) flags |= CURL_CSELECT_OUT;
          if (flags == 0) flags = CURL_CSELECT_ERR;
        }
        int running = 0;
        curl_multi_socket_action(multi, fd, flags, &running);
      }
      after_action();
      // A reader on this thread was given what one read brought: it takes it next, while it is
      // still in the processor's cache, before the socket is read again.
      if (std::exchange(handed_on, false)) break;
    }
    watch();
  }

  void on_timeout() {
    int running = 0;
    curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    after_action();
  }

  // Finishes what curl reports done, then hands new data and heads to their callers.
  void after_action();

  static int on_socket(CURL*, curl_socket_t s, int what, void* userp, void*) {
    auto* core = static_cast<HttpCore*>(userp);
    if (what == CURL_POLL_REMOVE) {
      ::epoll_ctl(core->epfd, EPOLL_CTL_DEL, s, nullptr);
      core->sockets.erase(s);
      return 0;
    }
    core->idle.erase(s);  // curl watches a cached connection only once a request reuses it
    epoll_event ev{};
    ev.data.fd = s;
    ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
    auto [it, inserted] = core->sockets.insert_or_assign(s, what);
    (void)it;
    // The kernel drops a closed descriptor from the set by itself, so a number seen before may
    // be new to the set, and one curl never removed may still be in it.
    if (::epoll_ctl(core->epfd, inserted ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, s, &ev) != 0) {
      if (errno == ENOENT) {
        ::epoll_ctl(core->epfd, EPOLL_CTL_ADD, s, &ev);
      } else if (errno == EEXIST) {
        ::epoll_ctl(core->epfd, EPOLL_CTL_MOD, s, &ev);
      }
    }
    core->watch();
    return 0;
  }

  // curl moves its deadline after nearly every action. The armed wait is moved only when the
  // new deadline is earlier; a wait that fires early just arms itself again for the current
  // one, and one that fires when curl wants no wake does nothing.
  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* core = static_cast<HttpCore*>(userp);
    if (core->closing) {
      core->timer.cancel();
      return 0;
    }
    if (timeout_ms < 0) {
      core->timer_due.reset();
      return 0;
    }
    if (timeout_ms == 0) {
      // "At once": run on the strand right after this, without the reactor's timer queue.
      core->timer_due.reset();
      if (!core->run_soon) {
        core->run_soon = true;
        asio::defer(core->strand, [weak = core->weak_from_this()] {
          auto self = weak.lock();
          if (!self) return;
          self->run_soon = false;
          self->on_timeout();
        });
      }
      return 0;
    }
    auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    core->timer_due = due;
    if (!core->timer_armed || due < core->timer_armed_at) core->arm_timer(due);
    return 0;
  }

  void arm_timer(std::chrono::steady_clock::time_point due) {
    timer_armed = true;
    timer_armed_at = due;
    timer.expires_at(due);
    timer.async_wait(
        [weak = weak_from_this(), gen = ++timer_generation](boost::system::error_code ec) {
          auto self = weak.lock();
          if (!self || ec || gen != self->timer_generation) return;
          self->timer_armed = false;
          if (!self->timer_due) return;
          if (*self->timer_due > std::chrono::steady_clock::now()) {
            self->arm_timer(*self->timer_due);
            return;
          }
          self->timer_due.reset();
          self->on_timeout();
        });
  }

  static CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* userp) {
    auto* core = static_cast<HttpCore*>(userp);
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    SSL_CTX_set1_groups_list(ctx, std::string(kTlsGroups).c_str());
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (const auto& cert : *core->roots) X509_STORE_add_cert(store, cert.get());
    add_startup_roots(store, core->config);
    ERR_clear_error();  // a root already in the store is not an error
    return CURLE_OK;
  }

  HttpClientConfig config;  // with this core's share of the connection bounds
  Roots roots;
  asio::strand<asio::any_io_executor> strand;
  std::atomic<std::size_t> under_way{0};  // transfers made and not yet done, read by any thread
  asio::steady_timer timer;
  std::uint64_t timer_generation = 0;
  bool timer_armed = false;
  std::chrono::steady_clock::time_point timer_armed_at;
  std::optional<std::chrono::steady_clock::time_point> timer_due;  // when curl wants a wake
  bool run_soon = false;                   // an "at once" wake is queued on the strand
  asio::posix::stream_descriptor watcher;  // owns the epoll descriptor
  int epfd = -1;
  bool watching = false;
  bool closing = false;
  bool handed_on = false;                // a piece went to a reader on this thread in this round
  std::map<curl_socket_t, int> sockets;  // descriptor -> what curl wants of it
  CURLM* multi = nullptr;
  std::map<CURL*, std::shared_ptr<HttpTransfer>> active;
  std::vector<std::shared_ptr<HttpTransfer>> dirty;
  std::map<curl_socket_t, std::string> idle;   // connections in the cache unused -> host
  std::map<std::string, std::size_t> keeping;  // host -> running requests that keep theirs
  // The context the strand runs on, when it has one thread only (the bulk lane).
  const asio::execution_context* single_thread = nullptr;
  std::set<std::string> multiplexed;  // hosts that answered over HTTP/2
  asio::steady_timer pool_timer;
  std::uint64_t pool_generation = 0;
};

// One request. Created on the caller's thread; once started, touched only on the strand.
struct HttpTransfer : std::enable_shared_from_this<HttpTransfer> {
  explicit HttpTransfer(std::shared_ptr<HttpCore> c)
      : core(std::move(c)), idle_timer(core->strand) {
    core->under_way.fetch_add(1, std::memory_order_relaxed);
  }

  ~HttpTransfer() {
    done_with_core();
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (mime != nullptr) curl_mime_free(mime);
    if (header_list != nullptr) curl_slist_free_all(header_list);
  }

  HttpTransfer(const HttpTransfer&) = delete;
  HttpTransfer& operator=(const HttpTransfer&) = delete;

  std::string context() const {
    return head_ready ? std::string("error reading response body") : sending_context(shown_url);
  }

  void start(Waiter<HeadResult> w, async::CancellationToken token) {
    auto self = shared_from_this();
    head_waiter = std::move(w);
    if (finished) {  // abandoned before it started
      deliver();
      return;
    }
    std::weak_ptr<HttpTransfer> weak = self;
    cancel_registration = token.on_cancel([weak, strand = core->strand] {
      asio::post(strand, [weak] {
        if (auto t = weak.lock()) t->abort(cancelled_error(t->context()));
      });
    });
    keeps = core->keeps_connection(host);
    if (!keeps) curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    CURLMcode rc =
        core->multi == nullptr ? CURLM_OUT_OF_MEMORY : curl_multi_add_handle(core->multi, easy);
    if (rc != CURLM_OK) {
      abort(HttpError{HttpErrorKind::Other, {context(), curl_multi_strerror(rc)}});
      return;
    }
    in_multi = true;
    if (keeps) ++core->keeping[host];
    core->active.emplace(easy, self);
    core->set_cache_limit();
    arm_idle();
    // Connect now, and send now when the connection is ready at once (a reused one, loopback):
    // every trip through the runtime's queue would make a new request wait behind all the
    // other work a busy runtime holds.
    core->on_timeout();
    core->on_ready();
  }

  // `target`: the caller's buffer to swap the piece into, or nullptr to hand it over by value.
  // `to_sink`: the rest of the body goes there as it arrives, and the wait ends with the body.
  void want_body(Waiter<BodyResult> w, std::string* target,
                 std::shared_ptr<HttpStream::Sink> to_sink = nullptr) {
    auto self = shared_from_this();
    if (body_waiter) {
      std::optional<Waiter<BodyResult>> other(std::move(w));
      complete(other, BodyResult(tl::unexpected(HttpError{
                          HttpErrorKind::Other, {context(), "another read is in progress"}})));
      return;
    }
    body_waiter = std::move(w);
    body_target = target;
    body_waiter->same_thread =
        core->single_thread != nullptr &&
        &asio::query(body_waiter->executor, asio::execution::context) == core->single_thread;
    if (body_waiter->id <= cancelled_wait) {  // given up before it got here
      cancel_wait(body_waiter->id);
      return;
    }
    if (to_sink) {
      // What was received before goes first; then a paused transfer goes on into the sink.
      std::string held;
      {
        std::lock_guard lock(body_mutex);
        held.swap(pending);
      }
      if (!held.empty() && !(*to_sink)(held)) {
        abort(sink_stopped_error());
        return;
      }
      if (!finished) {
        sink = std::move(to_sink);
        resume();
      }
    }
    deliver();
    if (body_waiter) arm_idle();
    core->after_action();
  }

  // The caller gave up this wait (asio cancellation); the transfer goes on.
  void cancel_wait(std::uint64_t id) {
    cancelled_wait = std::max(cancelled_wait, id);
    if (!body_waiter || body_waiter->id != id) return;
    body_target = nullptr;
    sink = nullptr;
    complete(body_waiter, BodyResult(tl::unexpected(cancelled_error(context(), "read cancelled"))));
    stop_idle();
  }

  void abort(HttpError e) {
    if (finished) return;
    auto self = shared_from_this();
    finished = true;
    error = std::move(e);
    {
      std::lock_guard lock(body_mutex);
      pending.clear();  // stopped means stopped: what was not taken yet is dropped
    }
    log::debug(kLogTarget, fmt::format("request to {} stopped: {}", shown_url, error->text()));
    detach();
    deliver();
  }

  void finish(CURLcode code) {
    if (finished) return;
    auto self = shared_from_this();
    finished = true;
    if (code == CURLE_WRITE_ERROR && sink_refused) {
      error = sink_stopped_error();
    } else if (code != CURLE_OK) {
      error = curl_error(code);
      log::debug(kLogTarget, fmt::format("request to {} failed: {}", shown_url, error->text()));
    } else if (!head_ready) {
      take_head();
    }
    done = true;
    if (!error) {
      std::lock_guard lock(body_mutex);
      body_ended = true;
    }
    detach();
    deliver();
  }

  void detach() {
    if (in_multi) {
      // Once done, curl names the connection it kept in its cache (none when it closed it or
      // another request still uses it).
      curl_socket_t kept = CURL_SOCKET_BAD;
      if (done && curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &kept) == CURLE_OK &&
          kept != CURL_SOCKET_BAD) {
        core->went_idle(kept, host);
      }
      curl_multi_remove_handle(core->multi, easy);
      in_multi = false;
      if (auto it = core->keeping.find(host); keeps && it != core->keeping.end()) {
        if (--it->second == 0) core->keeping.erase(it);
      }
      core->active.erase(easy);
      core->set_cache_limit();
      if (core->active.empty()) core->arm_pool_timer();
    }
    done_with_core();
    cancel_registration.reset();
    idle_due.reset();
    if (idle_armed) {
      idle_armed = false;
      ++idle_generation;
      idle_timer.cancel();  // let go of the transfer now, not when the wait would end
    }
  }

  // No longer counts as under way on its core.
  void done_with_core() {
    if (std::exchange(counted, false)) core->under_way.fetch_sub(1, std::memory_order_relaxed);
  }

  void deliver() {
    auto self = shared_from_this();
    if (head_waiter) {
      if (head_ready) {
        complete(head_waiter, HeadResult(head));
      } else if (finished) {
        complete(head_waiter, HeadResult(tl::unexpected(error.value_or(HttpError{
                                  HttpErrorKind::Transport, {context(), "no response"}}))));
      }
    }
    if (body_waiter) {
      std::string value;
      if (take_piece(body_target, &value)) {
        body_target = nullptr;
        if (body_waiter->same_thread) core->handed_on = true;
        complete(body_waiter, BodyResult(std::move(value)));
        resume();
      } else if (finished) {
        body_target = nullptr;
        sink = nullptr;
        complete(body_waiter,
                 error ? BodyResult(tl::unexpected(*error)) : BodyResult(std::nullopt));
      }
    }
    if (!head_waiter && !body_waiter) {
      stop_idle();
    } else if (activity) {
      arm_idle();
    }
    activity = false;
  }

  // Takes what was received, if anything: swapped into `target` (the caller's last piece
  // comes back as the next buffer, so no new memory per piece) or moved into `value`. Called
  // on the strand and, for a next() that need not wait, on the caller's thread.
  bool take_piece(std::string* target, std::string* value) {
    std::lock_guard lock(body_mutex);
    return take_pending(target, value);
  }

  // take_piece() with body_mutex held.
  bool take_pending(std::string* target, std::string* value) {
    if (pending.empty()) return false;
    if (target != nullptr) {
      target->swap(pending);
      pending.clear();
    } else {
      *value = std::exchange(pending, std::string());
    }
    return true;
  }

  // The caller's side of take_piece(), without a trip to the strand: true with a piece, false
  // at the end of a body that ended cleanly (a short answer has usually ended by the time its
  // head is read), nothing when the caller must wait. A paused transfer goes on once its data
  // was taken.
  std::optional<bool> take_piece_now(std::string* target, std::string* value) {
    bool held;
    {
      std::lock_guard lock(body_mutex);
      if (!take_pending(target, value)) {
        if (body_ended) return false;
        return std::nullopt;
      }
      held = paused;
    }
    if (held) {
      asio::post(core->strand, [self = shared_from_this()] {
        self->resume();
        self->core->after_action();
      });
    }
    return true;
  }

  void resume() {
    if (!in_multi) return;
    {
      std::lock_guard lock(body_mutex);
      if (!paused) return;
      paused = false;
    }
    curl_easy_pause(easy, CURLPAUSE_CONT);  // may hand over held data at once
  }

  void mark_dirty() {
    if (dirty) return;
    dirty = true;
    core->dirty.push_back(shared_from_this());
  }

  // The idle limit restarts with every wait and with every sign of life during one. As with
  // curl's timer, the armed wait is only moved to an earlier time; when it fires early it arms
  // itself for the current deadline, and when no wait is pending it does nothing.
  void arm_idle() {
    if (!idle_limit || finished) return;
    idle_due = std::chrono::steady_clock::now() + *idle_limit;
    if (idle_armed && idle_armed_at <= *idle_due) return;
    arm_idle_timer(*idle_due);
  }

  void arm_idle_timer(std::chrono::steady_clock::time_point due) {
    idle_armed = true;
    idle_armed_at = due;
    idle_timer.expires_at(due);
    idle_timer.async_wait(
        [self = shared_from_this(), gen = ++idle_generation](boost::system::error_code ec) {
          if (ec || gen != self->idle_generation) return;
          self->idle_armed = false;
          if (!self->idle_due || self->finished) return;
          if (*self->idle_due > std::chrono::steady_clock::now()) {
            self->arm_idle_timer(*self->idle_due);
            return;
          }
          self->abort(HttpError{HttpErrorKind::Timeout,
                                {self->context(), "operation timed out",
                                 fmt::format("no data for {} ms", self->idle_limit->count())}});
        });
  }

  void stop_idle() { idle_due.reset(); }

  void take_head() {
    head = std::move(partial);
    partial = Head{};
    if (head.version == HttpVersion::Http2) core->multiplexed.insert(host);
    char* url = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) {
      head.url = url;
    }
    head_ready = true;
    mark_dirty();
  }

  void end_of_head() {
    int status = partial.status;
    if (status >= 100 && status < 200) {  // interim response
      partial = Head{};
      return;
    }
    if (core->config.max_redirects > 0 && is_followed_status(status) &&
        find_header(partial.headers, "Location") != nullptr &&
        redirects < core->config.max_redirects) {
      ++redirects;  // curl follows it; the head that counts comes later
      partial = Head{};
      return;
    }
    take_head();
  }

  std::string scrub(std::string text) const {
    if (secret.empty()) return text;
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
    return text;
  }

  HttpError sink_stopped_error() const {
    return HttpError{HttpErrorKind::Other, {context(), "the reader stopped the body"}};
  }

  HttpError curl_error(CURLcode code) const {
    HttpError e;
    e.kind = kind_of(code);
    long proxy_error = 0;
    if (curl_easy_getinfo(easy, CURLINFO_PROXY_ERROR, &proxy_error) == CURLE_OK &&
        proxy_error != 0) {
      e.kind = HttpErrorKind::Proxy;
    }
    e.name_not_resolved = code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY;
    e.causes.push_back(context());
    std::string what = curl_easy_strerror(code);
    e.causes.push_back(what);
    std::string detail = scrub(std::string(trim_ows(errbuf)));
    if (std::string suffix = ": " + what;
        detail.size() > suffix.size() && detail.ends_with(suffix)) {
      detail.resize(detail.size() - suffix.size());
    }
    if (!detail.empty() && detail != what) e.causes.push_back(detail);
    long os_errno = 0;
    if (curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK && os_errno != 0) {
      e.os_error = static_cast<int>(os_errno);
      std::string os =
          std::error_code(static_cast<int>(os_errno), std::system_category()).message();
      if (detail.find(os) == std::string::npos) e.causes.push_back(os);
    }
    return e;
  }

  static std::size_t on_write(char* data, std::size_t size, std::size_t n, void* userp) {
    auto* t = static_cast<HttpTransfer*>(userp);
    std::size_t len = size * n;
    if (!t->head_ready) t->take_head();
    if (t->sink) {
      if (!(*t->sink)(std::string_view(data, len))) {
        t->sink = nullptr;
        t->sink_refused = true;
        return 0;  // curl ends the transfer with a write error
      }
      t->activity = true;
      t->mark_dirty();
      return len;
    }
    {
      std::lock_guard lock(t->body_mutex);
      if (t->pending.size() >= *t->core->config.body_buffer_limit) {
        t->paused = true;  // the consumer is behind: hold the transfer
        return CURL_WRITEFUNC_PAUSE;
      }
      t->pending.append(data, len);
    }
    t->activity = true;
    t->mark_dirty();
    return len;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* userp) {
    auto* t = static_cast<HttpTransfer*>(userp);
    std::size_t len = size * n;
    std::string_view line(data, len);
    if (t->head_ready) return len;  // trailers
    t->activity = true;
    t->mark_dirty();
    switch (read_head_line(line, t->partial.version, t->partial.headers)) {
      case HeadLine::Status: {
        t->partial.url.clear();
        long code = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
        t->partial.status = static_cast<int>(code);
        break;
      }
      case HeadLine::End:
        t->end_of_head();
        break;
      case HeadLine::Header:
      case HeadLine::Ignored:
        break;
    }
    return len;
  }

  static int on_progress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<HttpTransfer*>(userp);
    if (ulnow > t->uploaded) {  // the request body moving counts as activity
      t->uploaded = ulnow;
      t->activity = true;
      t->mark_dirty();
    }
    return 0;
  }

  std::shared_ptr<HttpCore> core;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_mime* mime = nullptr;
  std::string body;
  SharedBytes shared_body;
  std::string shown_url;  // credentials masked
  std::string secret;     // the proxy's user info, never shown
  std::string host;       // where the connection goes, as the connection cache tells them apart
  bool keeps = false;     // gives its connection back for reuse
  bool counted = true;    // in its core's under_way
  bool done = false;      // curl reported it finished
  char errbuf[CURL_ERROR_SIZE] = {};
  std::optional<std::chrono::milliseconds> idle_limit;
  asio::steady_timer idle_timer;
  std::uint64_t idle_generation = 0;
  bool idle_armed = false;
  std::chrono::steady_clock::time_point idle_armed_at;
  std::optional<std::chrono::steady_clock::time_point> idle_due;  // when the pending wait ends
  async::CancelRegistration cancel_registration;
  std::atomic<std::uint64_t> next_wait_id{1};
  std::uint64_t cancelled_wait = 0;  // waits up to this one were given up

  bool in_multi = false;
  bool head_ready = false;
  Head head;
  Head partial;
  long redirects = 0;
  std::string* body_target = nullptr;      // the caller's buffer of the waiting next(piece)
  std::shared_ptr<HttpStream::Sink> sink;  // where the body goes during a drain()
  bool sink_refused = false;               // the sink stopped the transfer
  // Shared with the caller's thread, which takes data without a trip to the strand.
  std::mutex body_mutex;
  std::string pending;      // received, not yet taken
  bool paused = false;      // curl holds the transfer until the data is taken
  bool body_ended = false;  // curl finished without error: nothing more will come
  bool finished = false;
  std::optional<HttpError> error;
  bool dirty = false;
  bool activity = false;
  curl_off_t uploaded = 0;
  std::optional<Waiter<HeadResult>> head_waiter;
  std::optional<Waiter<BodyResult>> body_waiter;
};

void HttpCore::after_action() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    CURLcode result = msg->data.result;
    if (auto it = active.find(easy); it != active.end()) {
      auto t = it->second;
      t->finish(result);
    }
  }
  while (!dirty.empty()) {
    auto list = std::move(dirty);
    dirty.clear();
    for (auto& t : list) {
      t->dirty = false;
      t->deliver();
    }
  }
}

// The cores of one client, and the client's configuration as given.
struct HttpCores {
  HttpClientConfig config;
  std::vector<std::shared_ptr<HttpCore>> cores;

  // Where a request to `wire_url` (our parser's serialization) goes. Over TLS, where HTTP/2 may
  // be agreed, every request to one host goes to one core, so that they can share its one
  // connection. Otherwise the core with the fewest transfers under way takes it, the first of
  // equals, so that requests one after another reuse the first core's connections.
  const std::shared_ptr<HttpCore>& pick(std::string_view wire_url) const {
    if (cores.size() == 1) return cores.front();
    constexpr std::string_view kTls = "https://";
    if (config.http2 && wire_url.starts_with(kTls)) {
      const std::string_view rest = wire_url.substr(kTls.size());
      const std::size_t at = std::hash<std::string_view>{}(rest.substr(0, rest.find('/')));
      return cores[at % cores.size()];
    }
    const std::shared_ptr<HttpCore>* best = &cores.front();
    std::size_t least = SIZE_MAX;
    for (const auto& core : cores) {
      const std::size_t n = core->under_way.load(std::memory_order_relaxed);
      if (n < least) {
        least = n;
        best = &core;
      }
    }
    return *best;
  }
};

namespace {

// Core `i`'s part of a bound shared by `n` cores; the first ones get the remainder.
std::size_t share_of(std::size_t bound, std::size_t i, std::size_t n) {
  return bound / n + (i < bound % n ? 1 : 0);
}

struct Setup {
  HttpTransfer& t;
  CURLcode rc = CURLE_OK;

  template <class V>
  void set(CURLoption option, V value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(t.easy, option, value);
  }
};

HttpError build_error(const std::string& shown_url, std::string why) {
  return HttpError{HttpErrorKind::Request,
                   {fmt::format("error building request for url ({})", shown_url), std::move(why)}};
}

// A file part read by our own callbacks, which count what they hand over and stop at the
// declared length.
struct CountedFile {
  std::FILE* file = nullptr;
  std::uint64_t size = 0;
  std::uint64_t position = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> counter;

  static std::size_t read(char* buffer, std::size_t size, std::size_t n, void* arg) {
    auto* f = static_cast<CountedFile*>(arg);
    const std::size_t want = std::min<std::uint64_t>(
        {static_cast<std::uint64_t>(size * n), std::uint64_t{8192}, f->size - f->position});
    if (want == 0) return 0;
    const std::size_t got = std::fread(buffer, 1, want, f->file);
    if (got == 0) return CURL_READFUNC_ABORT;  // a read error, or the file ended early
    f->position += got;
    if (f->counter) f->counter->fetch_add(got);
    return got;
  }
  static int seek(void* arg, curl_off_t offset, int origin) {
    auto* f = static_cast<CountedFile*>(arg);
    if (origin != SEEK_SET || offset < 0 || ::fseeko(f->file, offset, SEEK_SET) != 0) {
      return CURL_SEEKFUNC_CANTSEEK;
    }
    f->position = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
  }
  static void release(void* arg) {
    auto* f = static_cast<CountedFile*>(arg);
    std::fclose(f->file);
    delete f;
  }
};

tl::expected<void, HttpError> add_counted_file(HttpTransfer& t, curl_mimepart* p,
                                               const MultipartPart& part) {
  std::FILE* file = std::fopen(part.file->c_str(), "rbe");
  if (file == nullptr) {
    return tl::unexpected(build_error(
        t.shown_url,
        fmt::format("cannot read file {} for part `{}`: {}", part.file->string(), part.name,
                    std::error_code(errno, std::system_category()).message())));
  }
  auto* f = new CountedFile{file, 0, 0, part.read_counter};
  if (part.file_size) {
    f->size = *part.file_size;
  } else {
    std::error_code ec;
    f->size = std::filesystem::file_size(*part.file, ec);
  }
  curl_mime_data_cb(p, static_cast<curl_off_t>(f->size), &CountedFile::read, &CountedFile::seek,
                    &CountedFile::release, f);
  return {};
}

tl::expected<void, HttpError> add_multipart(HttpTransfer& t, const Multipart& form) {
  t.mime = curl_mime_init(t.easy);
  if (t.mime == nullptr) return tl::unexpected(build_error(t.shown_url, "out of memory"));
  for (const auto& part : form.parts) {
    const auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
    if (has_nul(part.name) || (part.filename && has_nul(*part.filename)) ||
        (part.content_type && has_line_break(*part.content_type))) {
      return tl::unexpected(
          build_error(t.shown_url, fmt::format("invalid multipart part `{}`", part.name)));
    }
    curl_mimepart* p = curl_mime_addpart(t.mime);
    curl_mime_name(p, form_escaped(part.name).c_str());
    if (part.file) {
      std::error_code ec;
      bool regular = std::filesystem::is_regular_file(*part.file, ec);
      if (!regular || ::access(part.file->c_str(), R_OK) != 0) {
        std::string why = ec         ? ec.message()
                          : !regular ? std::string("not a regular file")
                                     : std::error_code(errno, std::system_category()).message();
        return tl::unexpected(
            build_error(t.shown_url, fmt::format("cannot read file {} for part `{}`: {}",
                                                 part.file->string(), part.name, why)));
      }
      if (part.file_size || part.read_counter) {
        if (auto ok = add_counted_file(t, p, part); !ok) return ok;
        curl_mime_filename(
            p,
            form_escaped(part.filename ? *part.filename : part.file->filename().string()).c_str());
      } else {
        curl_mime_filedata(p, part.file->c_str());
        // filedata names the part after the file; an explicit name replaces it, escaped.
        curl_mime_filename(
            p,
            form_escaped(part.filename ? *part.filename : part.file->filename().string()).c_str());
      }
    } else {
      curl_mime_data(p, part.data.data(), part.data.size());
      if (part.filename) curl_mime_filename(p, form_escaped(*part.filename).c_str());
    }
    if (part.content_type) curl_mime_type(p, part.content_type->c_str());
  }
  return {};
}

// Scheme, host and port of the URL as curl reads them, and the proxy in between.
std::string host_key(const std::string& url, const std::string& proxy) {
  auto reading = curl_url_reading(url);
  if (!reading) return url + " " + proxy;
  return fmt::format("{}://{}:{} {}", reading->scheme, reading->host, reading->port, proxy);
}

// curl's limit on how long a connection may have been idle to be reused, in whole seconds.
long idle_seconds(std::chrono::milliseconds limit) {
  const long ms = clamp_ms(limit);
  return std::max(1L, ms / 1000 + (ms % 1000 != 0 ? 1 : 0));
}

tl::expected<std::shared_ptr<HttpTransfer>, HttpError> prepare(const HttpCores& cores,
                                                               HttpRequest& req) {
  const std::string shown_url = mask_proxy_credentials(req.url);
  const auto& config = cores.config;

  if (req.url.empty() || has_line_break(req.url)) {
    return tl::unexpected(build_error(shown_url, "invalid URL"));
  }
  if (!is_token(req.method)) {
    return tl::unexpected(build_error(shown_url, fmt::format("invalid method `{}`", req.method)));
  }
  for (const auto& h : req.headers) {
    if (!is_token(h.name)) {
      return tl::unexpected(
          build_error(shown_url, fmt::format("invalid header name `{}`", h.name)));
    }
    if (has_line_break(h.value)) {
      return tl::unexpected(
          build_error(shown_url, fmt::format("invalid value of header `{}`", h.name)));
    }
  }
  const bool has_body = !std::holds_alternative<std::monostate>(req.body);
  if (req.method == "HEAD" && has_body) {
    return tl::unexpected(build_error(shown_url, "a HEAD request carries no body"));
  }
  // A limit of zero means "at once", not "never" as it would for curl.
  for (auto [limit, name] :
       {std::pair{req.connect_timeout, "connect"}, std::pair{req.idle_timeout, "idle"},
        std::pair{req.total_timeout, "total"}}) {
    if (limit && limit->count() <= 0) {
      return tl::unexpected(HttpError{HttpErrorKind::Timeout,
                                      {sending_context(shown_url), "operation timed out",
                                       fmt::format("the {} time limit is 0 ms", name)}});
    }
  }
  // libcurl gets the URL as our parser serialized it, so that the host every caller checked
  // (with the same parser) is the host contacted.
  auto wire_url = url_for_curl(req.url);
  if (!wire_url) return tl::unexpected(build_error(shown_url, std::move(wire_url.error())));
  auto t = std::make_shared<HttpTransfer>(cores.pick(*wire_url));
  t->shown_url = shown_url;
  t->idle_limit = req.idle_timeout;
  const auto& core = t->core;

  t->easy = curl_easy_init();
  if (t->easy == nullptr) return tl::unexpected(build_error(t->shown_url, "out of memory"));
  Setup s{*t};
  s.set(CURLOPT_URL, wire_url->c_str());
  s.set(CURLOPT_PROTOCOLS_STR, "http,https");
  s.set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  s.set(CURLOPT_NOSIGNAL, 1L);
  s.set(CURLOPT_ERRORBUFFER, t->errbuf);
  s.set(CURLOPT_PRIVATE, static_cast<void*>(t.get()));
  s.set(CURLOPT_WRITEFUNCTION, &HttpTransfer::on_write);
  s.set(CURLOPT_WRITEDATA, static_cast<void*>(t.get()));
  s.set(CURLOPT_HEADERFUNCTION, &HttpTransfer::on_header);
  s.set(CURLOPT_HEADERDATA, static_cast<void*>(t.get()));
  s.set(CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  if (config.bulk && has_body) s.set(CURLOPT_UPLOAD_BUFFERSIZE, kBulkUploadBufferSize);
  if (!config.user_agent.empty()) s.set(CURLOPT_USERAGENT, config.user_agent.c_str());
  // No CURLOPT_PIPEWAIT: it holds a request back until curl knows whether a connection that
  // another request is opening or using can multiplex, which over plain HTTP is only once that
  // request's reply head has come, if ever. Without it curl still multiplexes on a connection
  // that agreed on HTTP/2, and otherwise opens one of its own.
  s.set(CURLOPT_HTTP_VERSION,
        config.http2 ? long{CURL_HTTP_VERSION_2TLS} : long{CURL_HTTP_VERSION_1_1});
  s.set(CURLOPT_MAXAGE_CONN, idle_seconds(config.idle_connection_timeout));
  s.set(CURLOPT_CLOSESOCKETFUNCTION, &HttpCore::on_close_socket);
  s.set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(core.get()));
  if (config.max_redirects > 0) {
    s.set(CURLOPT_FOLLOWLOCATION, 1L);
    s.set(CURLOPT_MAXREDIRS, config.max_redirects);
  }

  // TLS, for the server and for a TLS proxy alike.
  const std::string tls12(kTls12CipherSuites), tls13(kTls13CipherSuites), groups(kTlsGroups);
  s.set(CURLOPT_SSLVERSION, long{CURL_SSLVERSION_TLSv1_2});
  s.set(CURLOPT_PROXY_SSLVERSION, long{CURL_SSLVERSION_TLSv1_2});
  s.set(CURLOPT_SSL_CIPHER_LIST, tls12.c_str());
  s.set(CURLOPT_PROXY_SSL_CIPHER_LIST, tls12.c_str());
  s.set(CURLOPT_TLS13_CIPHERS, tls13.c_str());
  s.set(CURLOPT_PROXY_TLS13_CIPHERS, tls13.c_str());
  s.set(CURLOPT_SSL_EC_CURVES, groups.c_str());
  if (config.only_extra_roots) {
    for (auto option :
         {CURLOPT_CAINFO, CURLOPT_CAPATH, CURLOPT_PROXY_CAINFO, CURLOPT_PROXY_CAPATH}) {
      s.set(option, static_cast<const char*>(nullptr));
    }
  } else if (config.default_roots_file) {
    s.set(CURLOPT_CAINFO, config.default_roots_file->c_str());
    s.set(CURLOPT_PROXY_CAINFO, config.default_roots_file->c_str());
    s.set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    s.set(CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
  }
  s.set(CURLOPT_SSL_CTX_FUNCTION, &HttpCore::on_ssl_context);
  s.set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(core.get()));

  // The proxy is always given, so curl never reads the environment from its own threads.
  ProxyEnv env = proxy_env();
  std::string proxy = proxy_for_url(env, *wire_url);
  if (!proxy.empty()) {
    auto wire_proxy = proxy_url_for_curl(proxy);
    if (!wire_proxy) {
      return tl::unexpected(
          HttpError{HttpErrorKind::Proxy,
                    {fmt::format("error building request for url ({})", t->shown_url),
                     std::move(wire_proxy.error())}});
    }
    proxy = std::move(*wire_proxy);
  }
  s.set(CURLOPT_PROXY, proxy.c_str());
  s.set(CURLOPT_NOPROXY, env.no_proxy.c_str());
  s.set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (auto login = address_login(proxy)) {
    t->secret = login->user + (login->password ? ":" + *login->password : std::string());
  }
  t->host = host_key(*wire_url, proxy);

  if (req.connect_timeout) s.set(CURLOPT_CONNECTTIMEOUT_MS, clamp_ms(*req.connect_timeout));
  if (req.total_timeout) s.set(CURLOPT_TIMEOUT_MS, clamp_ms(*req.total_timeout));
  if (req.idle_timeout && has_body) {
    s.set(CURLOPT_NOPROGRESS, 0L);
    s.set(CURLOPT_XFERINFOFUNCTION, &HttpTransfer::on_progress);
    s.set(CURLOPT_XFERINFODATA, static_cast<void*>(t.get()));
  }

  // Headers as given; curl's own defaults that would change the request are taken out.
  bool has_expect = false;
  bool has_content_type = false;
  for (const auto& h : req.headers) {
    has_expect = has_expect || ::strcasecmp(h.name.c_str(), "Expect") == 0;
    has_content_type = has_content_type || ::strcasecmp(h.name.c_str(), "Content-Type") == 0;
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  if (!has_expect) t->header_list = curl_slist_append(t->header_list, "Expect:");
  if ((std::holds_alternative<std::string>(req.body) ||
       std::holds_alternative<SharedBytes>(req.body)) &&
      !has_content_type) {
    t->header_list = curl_slist_append(t->header_list, "Content-Type:");
  }
  s.set(CURLOPT_HTTPHEADER, t->header_list);

  if (req.method == "HEAD") {
    s.set(CURLOPT_NOBODY, 1L);
  } else if (req.method == "GET" && !has_body) {
    s.set(CURLOPT_HTTPGET, 1L);
  } else {
    if (auto* text = std::get_if<std::string>(&req.body)) {
      t->body = std::move(*text);
      s.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
      s.set(CURLOPT_POSTFIELDS, t->body.data());
    } else if (auto* shared = std::get_if<SharedBytes>(&req.body); shared && *shared) {
      t->shared_body = std::move(*shared);
      s.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->shared_body->size()));
      s.set(CURLOPT_POSTFIELDS, t->shared_body->data());
    } else if (auto* form = std::get_if<Multipart>(&req.body)) {
      if (auto ok = add_multipart(*t, *form); !ok) return tl::unexpected(ok.error());
      s.set(CURLOPT_MIMEPOST, t->mime);
    } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
      s.set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
      s.set(CURLOPT_POSTFIELDS, "");
    }
    if (req.method != "POST") s.set(CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (s.rc != CURLE_OK) return tl::unexpected(build_error(t->shown_url, curl_easy_strerror(s.rc)));

  if (log::enabled(log::Level::Debug)) {
    log::debug(
        kLogTarget,
        fmt::format("{} {}{}", req.method, t->shown_url,
                    proxy.empty() ? std::string() : " via proxy " + mask_proxy_credentials(proxy)));
  }
  return t;
}

// `n` cores on `executor`, which share the connection bounds of `config`.
std::shared_ptr<HttpCores> make_cores(HttpClientConfig config, Roots roots,
                                      const asio::any_io_executor& executor, std::size_t n) {
  auto made = std::make_shared<HttpCores>();
  for (std::size_t i = 0; i < n; ++i) {
    HttpClientConfig part = config;
    part.max_idle_per_host = share_of(config.max_idle_per_host, i, n);
    part.max_idle_total = share_of(config.max_idle_total, i, n);
    made->cores.push_back(std::make_shared<HttpCore>(std::move(part), roots, executor));
  }
  made->config = std::move(config);
  return made;
}

// How many cores a client on the shared runtime gets: one strand kept every transfer of the
// model's streams waiting behind the others' reading, and on a small machine more would only
// contend.
std::size_t shared_runtime_cores() {
  return std::clamp<std::size_t>(async::usable_cores() / 2, 1, 4);
}

tl::expected<std::vector<X509Ptr>, std::string> parse_roots(const std::vector<std::string>& pems) {
  std::vector<X509Ptr> roots;
  for (std::size_t i = 0; i < pems.size(); ++i) {
    auto certs = parse_pem_bundle(pems[i]);
    if (!certs)
      return tl::unexpected(fmt::format("extra root bundle {}: {}", i + 1, certs.error()));
    for (auto& c : *certs) roots.push_back(std::move(c));
  }
  return roots;
}

bool wait_cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

}  // namespace detail

HeadLine read_head_line(std::string_view line, HttpVersion& version, HttpHeaders& headers) {
  if (line.starts_with("HTTP/")) {
    std::string_view rest = line.substr(5);
    std::string_view named = rest.substr(0, rest.find(' '));
    version = named == "2"     ? HttpVersion::Http2
              : named == "3"   ? HttpVersion::Http3
              : named == "1.0" ? HttpVersion::Http10
              : named == "1.1" ? HttpVersion::Http11
                               : HttpVersion::Unknown;
    headers.clear();
    return HeadLine::Status;
  }
  std::string_view content = detail::trim_ows(line);
  if (content.empty()) return HeadLine::End;
  // A CR or NUL inside a value is taken as a space, as HTTP asks of a recipient that keeps it.
  auto plain = [](std::string value) {
    std::replace_if(
        value.begin(), value.end(), [](char c) { return c == '\r' || c == '\0'; }, ' ');
    return value;
  };
  if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
    headers.back().value.append(" ").append(plain(std::string(content)));  // obsolete folding
    return HeadLine::Header;
  }
  auto colon = content.find(':');
  if (colon == std::string_view::npos) return HeadLine::Ignored;
  headers.push_back({std::string(content.substr(0, colon)),
                     plain(std::string(detail::trim_ows(content.substr(colon + 1))))});
  return HeadLine::Header;
}

tl::expected<void, std::string> set_startup_roots(std::optional<StartupRoots> roots) {
  std::vector<detail::X509Ptr> certificates;
  bool is_default = false;
  if (roots) {
    auto parsed = detail::parse_pem_bundle(roots->pem);
    if (!parsed) return tl::unexpected(std::move(parsed.error()));
    certificates = std::move(*parsed);
    is_default = detail::same_file(roots->bundle, default_root_bundle());
  }
  detail::StartupRootsState& state = detail::startup_roots_state();
  std::lock_guard lock(state.mu);
  state.given = std::move(roots);
  state.certificates = std::move(certificates);
  state.is_default_bundle = is_default;
  return {};
}

std::optional<StartupRoots> startup_roots() {
  detail::StartupRootsState& state = detail::startup_roots_state();
  std::lock_guard lock(state.mu);
  return state.given;
}

tl::expected<std::size_t, std::string> count_pem_certificates(std::string_view pem) {
  return detail::parse_pem_bundle(pem).map([](const auto& certs) { return certs.size(); });
}

// ---- HttpStream ----

HttpStream::HttpStream(HttpStream&&) noexcept = default;

HttpStream& HttpStream::operator=(HttpStream&& other) noexcept {
  if (this != &other) {
    HttpStream old(std::move(*this));
    transfer_ = std::move(other.transfer_);
    status_ = other.status_;
    version_ = other.version_;
    headers_ = std::move(other.headers_);
    url_ = std::move(other.url_);
  }
  return *this;
}

HttpStream::~HttpStream() {
  if (!transfer_) return;
  auto t = std::move(transfer_);
  auto strand = t->core->strand;
  asio::post(strand, [t = std::move(t)] {
    t->abort(detail::cancelled_error("error reading response body", "the response was dropped"));
  });
}

namespace detail {
namespace {

// The wait for the next piece. Not a coroutine itself, so that the initiation lambda is a
// named object: g++ 12 destroys a capturing lambda made inside a co_await expression twice.
// The slot is set before the request goes to the strand: once it is there the wait may end,
// and the coroutine run on, at any moment.
HttpTask<BodyResult> wait_body(std::shared_ptr<HttpTransfer> t, std::string* target,
                               std::shared_ptr<HttpStream::Sink> sink = nullptr) {
  auto initiate = [t = std::move(t), target, sink = std::move(sink)](auto handler) {
    std::uint64_t id = t->next_wait_id.fetch_add(1);
    auto strand = t->core->strand;
    auto waiter = make_waiter<BodyResult>(std::move(handler), strand, id);
    // The type-erased handler puts its own forwarder into the caller's slot: ours goes on
    // the slot it exposes.
    auto slot = asio::get_associated_cancellation_slot(waiter.handler);
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<HttpTransfer>(t), strand, id](asio::cancellation_type) {
        asio::post(strand, [weak, id] {
          if (auto tr = weak.lock()) tr->cancel_wait(id);
        });
      });
    }
    asio::defer(strand, [t, w = std::move(waiter), target, sink]() mutable {
      t->want_body(std::move(w), target, std::move(sink));
    });
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void(BodyResult)>(std::move(initiate),
                                                                               asio::use_awaitable);
}

HttpError closed_error() {
  return HttpError{HttpErrorKind::Other, {"error reading response body", "the response is closed"}};
}

}  // namespace
}  // namespace detail

HttpTask<tl::expected<std::optional<std::string>, HttpError>> HttpStream::next() {
  auto t = transfer_;
  if (!t) co_return tl::unexpected(detail::closed_error());
  if (std::string value; auto now = t->take_piece_now(nullptr, &value)) {
    if (!*now) co_return std::nullopt;
    co_return std::move(value);
  }
  if (detail::wait_cancelled(co_await asio::this_coro::cancellation_state)) {
    co_return tl::unexpected(
        detail::cancelled_error("error reading response body", "read cancelled"));
  }
  co_return co_await detail::wait_body(std::move(t), nullptr);
}

HttpTask<tl::expected<bool, HttpError>> HttpStream::next(std::string& piece) {
  auto t = transfer_;
  if (!t) co_return tl::unexpected(detail::closed_error());
  if (auto now = t->take_piece_now(&piece, nullptr)) {
    if (!*now) piece.clear();
    co_return *now;
  }
  if (detail::wait_cancelled(co_await asio::this_coro::cancellation_state)) {
    co_return tl::unexpected(
        detail::cancelled_error("error reading response body", "read cancelled"));
  }
  auto result = co_await detail::wait_body(std::move(t), &piece);
  if (!result) co_return tl::unexpected(std::move(result.error()));
  if (!*result) {
    piece.clear();
    co_return false;
  }
  co_return true;
}

HttpTask<tl::expected<void, HttpError>> HttpStream::drain(Sink sink) {
  auto t = transfer_;
  if (!t) co_return tl::unexpected(detail::closed_error());
  if (detail::wait_cancelled(co_await asio::this_coro::cancellation_state)) {
    co_return tl::unexpected(
        detail::cancelled_error("error reading response body", "read cancelled"));
  }
  auto result =
      co_await detail::wait_body(std::move(t), nullptr, std::make_shared<Sink>(std::move(sink)));
  if (!result) co_return tl::unexpected(std::move(result.error()));
  co_return tl::expected<void, HttpError>{};
}

HttpTask<tl::expected<std::string, HttpError>> HttpStream::read_to_end() {
  std::string body;
  std::string piece;
  for (;;) {
    auto more = co_await next(piece);
    if (!more) co_return tl::unexpected(std::move(more.error()));
    if (!*more) co_return body;
    if (body.empty()) {
      body.swap(piece);
    } else {
      body += piece;
    }
  }
}

// ---- HttpClient ----

HttpClient::HttpClient()
    : cores_(detail::make_cores({}, std::make_shared<const std::vector<detail::X509Ptr>>(),
                                async::Runtime::shared().executor(),
                                detail::shared_runtime_cores())) {}

namespace detail {
namespace {

// The bulk lane: one thread that runs the transfers of every bulk client, started on first
// use. Leaked on purpose, as the shared runtime is: transfers may still end during exit.
asio::io_context& bulk_lane() {
  static asio::io_context* lane = [] {
    auto* io = new asio::io_context(1);
    std::thread([io] {
      auto work = asio::make_work_guard(*io);
      io->run();
    }).detach();
    return io;
  }();
  return *lane;
}

}  // namespace
}  // namespace detail

namespace detail {
namespace {

tl::expected<std::shared_ptr<HttpCores>, std::string> build_client(
    HttpClientConfig config, const asio::any_io_executor& executor, std::size_t cores) {
  auto roots = parse_roots(config.extra_root_pems);
  if (!roots) return tl::unexpected(std::move(roots.error()));
  auto made =
      make_cores(std::move(config), std::make_shared<const std::vector<X509Ptr>>(std::move(*roots)),
                 executor, cores);
  for (const auto& core : made->cores) {
    if (core->multi == nullptr) return tl::unexpected(std::string("cannot start the HTTP engine"));
  }
  return made;
}

}  // namespace
}  // namespace detail

tl::expected<HttpClient, std::string> HttpClient::build(HttpClientConfig config) {
  if (!config.bulk) {
    auto made = detail::build_client(std::move(config), async::Runtime::shared().executor(),
                                     detail::shared_runtime_cores());
    if (!made) return tl::unexpected(std::move(made.error()));
    return HttpClient(std::move(*made));
  }
  asio::io_context& lane = detail::bulk_lane();
  auto made = detail::build_client(std::move(config), lane.get_executor(), 1);
  if (!made) return tl::unexpected(std::move(made.error()));
  (*made)->cores.front()->single_thread = &lane;
  return HttpClient(std::move(*made));
}

tl::expected<HttpClient, std::string> HttpClient::build(HttpClientConfig config,
                                                        const asio::any_io_executor& executor) {
  auto made = detail::build_client(std::move(config), executor, 1);
  if (!made) return tl::unexpected(std::move(made.error()));
  return HttpClient(std::move(*made));
}

const HttpClientConfig& HttpClient::config() const { return cores_->config; }

asio::any_io_executor HttpClient::executor() const { return cores_->cores.front()->strand; }

HttpTask<tl::expected<HttpStream, HttpError>> HttpClient::open(
    HttpRequest request, async::CancellationToken cancel) const {
  auto prepared = detail::prepare(*cores_, request);
  if (!prepared) co_return tl::unexpected(std::move(prepared.error()));
  auto t = std::move(*prepared);
  if (cancel.is_cancelled() ||
      detail::wait_cancelled(co_await asio::this_coro::cancellation_state)) {
    co_return tl::unexpected(detail::cancelled_error(t->context()));
  }
  // Named, see HttpStream::next().
  auto initiate = [t, cancel](auto handler) mutable {
    auto strand = t->core->strand;
    auto waiter = detail::make_waiter<detail::HeadResult>(std::move(handler), strand, 0);
    auto slot = asio::get_associated_cancellation_slot(waiter.handler);
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<detail::HttpTransfer>(t), strand](asio::cancellation_type) {
        asio::post(strand, [weak] {
          if (auto tr = weak.lock()) tr->abort(detail::cancelled_error(tr->context()));
        });
      });
    }
    asio::post(strand, [t, w = std::move(waiter), cancel = std::move(cancel)]() mutable {
      t->start(std::move(w), std::move(cancel));
    });
  };
  auto head =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(detail::HeadResult)>(
          std::move(initiate), asio::use_awaitable);
  if (!head) co_return tl::unexpected(std::move(head.error()));
  HttpStream stream;
  stream.transfer_ = std::move(t);
  stream.status_ = head->status;
  stream.version_ = head->version;
  stream.headers_ = std::move(head->headers);
  stream.url_ = std::move(head->url);
  co_return stream;
}

HttpTask<tl::expected<HttpResponse, HttpError>> HttpClient::send(
    HttpRequest request, async::CancellationToken cancel) const {
  auto stream = co_await open(std::move(request), std::move(cancel));
  if (!stream) co_return tl::unexpected(std::move(stream.error()));
  auto body = co_await stream->read_to_end();
  if (!body) co_return tl::unexpected(std::move(body.error()));
  HttpResponse response;
  response.status = stream->status();
  response.version = stream->version();
  response.headers = stream->headers();
  response.url = stream->url();
  response.body = std::move(*body);
  co_return response;
}

}  // namespace orvik::base
