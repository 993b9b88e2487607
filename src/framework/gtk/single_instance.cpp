/*
 * Keeps one process per identifier as the holder of a file lock and a Unix socket, and passes the
 * arguments of later launches to it. claim() serves both roles: with the lock it puts a listener
 * into a GSocketService, without it it sends a message through hand_over() and exits. On the
 * listening side accept() makes a HandOver for a connection, whose asynchronous reads and timer
 * run on the GLib main loop until end() reports to finish(), which decodes the message for the
 * sink. Slot and HandOver point at each other through pending_ and owner, so either can go first.
 */
#include "framework/gtk/single_instance.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "base/log.hpp"
#include "framework/gtk/gtk_internal.hpp"

namespace orvik::framework::gtk {

namespace fs = std::filesystem;
using Void = tl::expected<void, std::string>;

namespace {

using Clock = std::chrono::steady_clock;

// How often a launch tries again while the process that holds the lock is not listening yet.
constexpr auto CONNECT_RETRY = std::chrono::milliseconds(50);

tl::unexpected<std::string> failure(std::string_view what, int err) {
  return tl::unexpected(fmt::format("{}: {}", what, base::os_error_text(err)));
}

std::optional<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The copy below includes the closing NUL, so with Linux's 108-byte array a path of 107
  // characters fits and one of 108 is refused rather than cut.
  if (path.native().size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  return address;
}

std::optional<ucred> peer_of(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return std::nullopt;
  return peer;
}

// Clamped at zero because poll() takes a negative timeout as "wait forever"; a deadline already
// passed must make it return at once.
int milliseconds_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Hands the message to the process listening at `path` and waits until it has read all of it
// (it closes the connection then). The answer is that process's id.
tl::expected<pid_t, std::string> hand_over(const sockaddr_un& address, std::string_view message) {
  // One deadline covers the connect retries and the wait for the answer: 10 s spent retrying leave
  // 20 of the 30 s.
  const Clock::time_point deadline = Clock::now() + HAND_OVER_ANSWER_LIMIT;
  base::UniqueFd fd;
  while (true) {
    // A fresh socket for each attempt, since POSIX leaves a socket's state unspecified after a
    // failed connect.
    fd = base::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.ok()) return failure("socket", errno);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      break;
    }
    const int err = errno;
    // The holder of the lock may not listen yet.
    if ((err != ECONNREFUSED && err != ENOENT) || Clock::now() >= deadline) {
      return failure("connect", err);
    }
    std::this_thread::sleep_for(CONNECT_RETRY);
  }
  for (std::size_t sent = 0; sent < message.size();) {
    // MSG_NOSIGNAL turns a peer that closed early into an EPIPE error here; otherwise SIGPIPE
    // would end the process before it could report anything.
    ssize_t n = ::send(fd.get(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failure("send", errno);
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd.get(), SHUT_WR);
  // Shutting down the write side gave the reader its end of file, which on_read() takes as
  // "message complete". The read side stays open for the answer, which is the peer closing the
  // connection.
  pollfd p{fd.get(), POLLIN, 0};
  while (true) {
    // The time left is worked out anew on each pass, so interrupted polls don't lengthen the wait.
    int ready = ::poll(&p, 1, milliseconds_until(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return tl::unexpected(std::string("no answer"));
    char byte;
    ssize_t n = ::read(fd.get(), &byte, 1);
    if (n == 0) break;
    if (n < 0 && errno != EINTR) return failure("read", errno);
  }
  std::optional<ucred> peer = peer_of(fd.get());
  // An id of 0 means the peer could not be determined; the hand-over itself still counts as done.
  return peer ? peer->pid : 0;
}

}  // namespace

fs::path single_instance_socket_path(std::string_view identifier) {
  const fs::path runtime = base::runtime_dir();
  std::error_code ec;
  if (!runtime.empty() && fs::is_directory(runtime, ec)) {
    return runtime / (std::string(identifier) + ".single-instance");
  }
  const fs::path cache = base::cache_home();
  if (cache.empty()) return {};
  return cache / std::string(identifier) / "single-instance";
}

// One incoming connection. It owns itself: a single read is outstanding at a time, and the
// callback of the last one deletes it through end(). The buffer lives here because it must outlast
// the asynchronous read.
struct SocketSingleInstance::HandOver {
  SocketSingleInstance* owner = nullptr;  // none once the slot is gone
  GSocketConnection* connection = nullptr;
  GCancellable* cancel = nullptr;
  guint timer = 0;
  bool timed_out = false;
  std::string message;
  char buffer[4096];

  void read_next() {
    GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(connection));
    g_input_stream_read_async(in, buffer, sizeof buffer, G_PRIORITY_DEFAULT, cancel, &on_read,
                              this);
  }

  static void on_read(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<HandOver*>(data);
    GError* error = nullptr;
    gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
    if (error) g_error_free(error);
    if (n > 0) {
      self->message.append(self->buffer, static_cast<std::size_t>(n));
      // Checked after each chunk of at most 4096 bytes, so the message overshoots the limit by no
      // more than one chunk. Exactly 1048576 bytes still pass; one more drops the hand-over.
      if (self->message.size() <= HAND_OVER_SIZE_LIMIT) {
        self->read_next();
        return;
      }
      base::log::tagged_err(fmt::format(
          "single instance: dropped a hand-over of more than {} bytes", HAND_OVER_SIZE_LIMIT));
    } else if (self->timed_out) {
      base::log::tagged_err(
          fmt::format("single instance: dropped a hand-over not complete within {} s",
                      HAND_OVER_TIME_LIMIT.count()));
    }
    // Only end of file counts as complete; an oversized message arrives here with n > 0, and an
    // error or cancellation with n < 0.
    end(self, n == 0);
  }

  // Only cancels: the pending read then finishes with an error and on_read() does the cleanup, so
  // the object isn't deleted under a running read. The timer id is cleared because returning
  // G_SOURCE_REMOVE destroys the source, and end() must not remove it again.
  static gboolean on_time_limit(gpointer data) {
    auto* self = static_cast<HandOver*>(data);
    self->timer = 0;
    self->timed_out = true;
    g_cancellable_cancel(self->cancel);
    return G_SOURCE_REMOVE;
  }

  static void end(HandOver* self, bool complete) {
    if (self->timer) g_source_remove(self->timer);
    // Before the close, so that the launch waiting in hand_over() sees its answer only after the
    // message has been dealt with, and before the delete, since finish() reads the message.
    if (self->owner) self->owner->finish(self, complete);
    g_io_stream_close(G_IO_STREAM(self->connection), nullptr, nullptr);
    g_object_unref(self->connection);
    g_object_unref(self->cancel);
    delete self;
  }
};

SocketSingleInstance::~SocketSingleInstance() {
  if (service_) {
    g_socket_service_stop(service_);
    g_signal_handlers_disconnect_by_data(service_, this);
    g_object_unref(service_);
  }
  // Their reads end with the loop, or with this cancellation while it still runs.
  for (HandOver* hand_over : pending_) {
    // Cleared before cancelling, so that end() skips finish() and never touches a destroyed slot
    // or the set being walked here.
    hand_over->owner = nullptr;
    g_cancellable_cancel(hand_over->cancel);
  }
}

Void SocketSingleInstance::claim(std::string_view identifier,
                                 const std::vector<std::string>& args) {
  const fs::path path = single_instance_socket_path(identifier);
  if (path.empty()) return tl::unexpected(std::string("no folder for the single-instance socket"));
  const std::optional<sockaddr_un> address = socket_address(path);
  if (!address) return tl::unexpected(fmt::format("socket path too long: {}", path.string()));
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return tl::unexpected(fmt::format("{}: {}", path.parent_path().string(), ec.message()));

  const std::string lock_path = path.string() + ".lock";
  // O_CLOEXEC keeps programs started from here from inheriting the descriptor, and with it the
  // lock, past this process's end. The file's presence means nothing by itself: the kernel drops
  // the lock when its holder dies.
  base::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.ok()) return failure(lock_path, errno);
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return failure(lock_path, errno);
    // With an unreadable working folder the path comes back empty and the arguments are still
    // sent.
    std::error_code cwd_error;
    auto running =
        hand_over(*address, encode_hand_over({fs::current_path(cwd_error).string(), args}));
    if (!running) {
      return tl::unexpected(
          fmt::format("the running instance did not take the arguments: {}", running.error()));
    }
    base::log::tagged_err(fmt::format(
        "already running (process {}): the arguments were handed to the running instance",
        *running));
    std::fflush(nullptr);
    std::exit(0);
  }

  // The lock is ours: a socket left there belongs to a process that is gone.
  ::unlink(path.c_str());
  base::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.ok()) return failure("socket", errno);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return failure(path.string(), errno);
  }
  ::chmod(path.c_str(), 0600);
  if (::listen(listener.get(), 16) != 0) return failure("listen", errno);

  GError* error = nullptr;
  GSocket* socket = g_socket_new_from_fd(listener.get(), &error);
  if (!socket) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return tl::unexpected(text);
  }
  // The GSocket owns the descriptor from here on; released any earlier, it would leak when
  // g_socket_new_from_fd() fails.
  listener.release();
  service_ = g_socket_service_new();
  gboolean added =
      g_socket_listener_add_socket(G_SOCKET_LISTENER(service_), socket, nullptr, &error);
  g_object_unref(socket);
  if (!added) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return tl::unexpected(text);
  }
  g_signal_connect(service_, "incoming",
                   G_CALLBACK(+[](GSocketService*, GSocketConnection* connection, GObject*,
                                  gpointer data) -> gboolean {
                     static_cast<SocketSingleInstance*>(data)->accept(connection);
                     return TRUE;
                   }),
                   this);
  g_socket_service_start(service_);
  // Kept only once everything is set up: on the error returns above, the local lock is closed and
  // a later launch can claim the slot.
  lock_ = std::move(lock);
  return {};
}

void SocketSingleInstance::accept(GSocketConnection* connection) {
  const int fd = g_socket_get_fd(g_socket_connection_get_socket(connection));
  const std::optional<ucred> peer = peer_of(fd);
  if (!peer || peer->uid != ::getuid()) {
    base::log::tagged_err(fmt::format("single instance: refused a hand-over from user {}",
                                      peer ? std::to_string(peer->uid) : "unknown"));
    return;  // the service closes the connection
  }
  auto* hand_over = new HandOver;
  hand_over->owner = this;
  // The extra reference keeps the connection open after the signal handler returns; end() gives it
  // back.
  hand_over->connection = G_SOCKET_CONNECTION(g_object_ref(connection));
  hand_over->cancel = g_cancellable_new();
  const auto limit_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(HAND_OVER_TIME_LIMIT).count();
  // Set once per connection, not per read, so a peer that trickles bytes is still cut off after 5
  // s.
  hand_over->timer =
      g_timeout_add(static_cast<guint>(limit_ms), &HandOver::on_time_limit, hand_over);
  pending_.insert(hand_over);
  hand_over->read_next();
}

void SocketSingleInstance::finish(HandOver* hand_over, bool complete) {
  // Erased whatever the outcome, as end() deletes the object right after. An incomplete or
  // undecodable message, or one that finds no sink, goes no further.
  pending_.erase(hand_over);
  if (!complete) return;
  auto message = decode_hand_over(hand_over->message);
  if (!message) return;
  if (BackendSink* sink = loop_sink(impl_)) {
    sink->second_instance(std::move(message->args), std::move(message->cwd));
  }
}

}  // namespace orvik::framework::gtk
