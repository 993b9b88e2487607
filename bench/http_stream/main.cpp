// Streams a large server-sent-event body through the HTTP client, for run.sh to hold against
// `curl -N -o /dev/null` on the same loopback server.
//   bench_http_stream serve BYTES SHAPE   serves BYTES of events on a loopback port it prints
//                                         ("PORT n"); SHAPE "events" sends one HTTP chunk per
//                                         event, "bulk" sends 16 KiB chunks of events
//   bench_http_stream fetch URL [bulk]    reads the body through the client, prints
//                                         "<bytes> <seconds>"; "bulk": a bulk client,
//                                         its body written to /dev/null as it arrives
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/async/runtime.hpp"
#include "base/http.hpp"

namespace {

std::string make_event(int i) {
  std::string payload = fmt::format(
      "{{\"id\":\"chatcmpl-{:08d}\",\"object\":\"chat.completion.chunk\",\"choices\":[{{\"index\":"
      "0,"
      "\"delta\":{{\"content\":\"token {} of the streamed reply \"}},\"finish_reason\":null}}]}}",
      i, i);
  return "data: " + payload + "\n\n";
}

// One block of chunked body, written again and again, and the event bytes it carries.
struct Block {
  std::string wire;
  std::size_t payload = 0;
};

Block make_block(bool per_event) {
  Block block;
  std::string events;
  auto flush = [&] {
    block.wire += fmt::format("{:x}\r\n", events.size()) + events + "\r\n";
    block.payload += events.size();
    events.clear();
  };
  for (int i = 0; block.wire.size() < 256 * 1024; ++i) {
    events += make_event(i);
    if (per_event || events.size() >= 16 * 1024) flush();
  }
  return block;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void serve_one(int fd, long long total, const Block& block) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    head.append(buf, static_cast<std::size_t>(n));
  }
  std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
      "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  bool ok = write_all(fd, reply.data(), reply.size());
  for (long long sent = 0; ok && sent < total; sent += static_cast<long long>(block.payload)) {
    ok = write_all(fd, block.wire.data(), block.wire.size());
  }
  if (ok) write_all(fd, "0\r\n\r\n", 5);
  ::close(fd);
}

int serve(long long total, bool per_event) {
  Block block = make_block(per_event);
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 16) != 0) {
    std::perror("bind");
    return 1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("PORT %d\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  for (;;) {
    int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) continue;
    std::thread([fd, total, &block] { serve_one(fd, total, block); }).detach();
  }
}

int fetch(const std::string& url, bool bulk) {
  using namespace orvik::base;
  HttpClientConfig config;
  config.bulk = bulk;
  auto client = HttpClient::build(config).value();
  // An ordinary caller reads on the shared runtime; a bulk caller where its client runs.
  auto reader = bulk ? client.executor() : async::Runtime::shared().make_strand();
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto started = std::chrono::steady_clock::now();
  HttpRequest req;
  req.url = url;
  req.idle_timeout = std::chrono::seconds(30);
  auto result = boost::asio::co_spawn(
                    reader,
                    [&]() -> boost::asio::awaitable<tl::expected<long long, HttpError>> {
                      auto stream = co_await client.open(req);
                      if (!stream) co_return tl::unexpected(stream.error());
                      long long bytes = 0;
                      if (bulk) {
                        // As a download takes it: written out as it arrives, as curl -o does.
                        auto drained = co_await stream->drain([&](std::string_view data) {
                          bytes += static_cast<long long>(data.size());
                          return ::write(null_fd, data.data(), data.size()) ==
                                 static_cast<ssize_t>(data.size());
                        });
                        if (!drained) co_return tl::unexpected(drained.error());
                        co_return bytes;
                      }
                      std::string piece;
                      for (;;) {
                        auto more = co_await stream->next(piece);
                        if (!more) co_return tl::unexpected(more.error());
                        if (!*more) co_return bytes;
                        bytes += static_cast<long long>(piece.size());
                      }
                    }(),
                    boost::asio::use_future)
                    .get();
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!result) {
    std::fprintf(stderr, "fetch failed: %s\n", result.error().text().c_str());
    return 1;
  }
  std::printf("%lld %.6f\n", *result, seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc > 3)
    return serve(std::atoll(argv[2]), std::string(argv[3]) == "events");
  if (mode == "fetch" && argc > 2)
    return fetch(argv[2], argc > 3 && std::string(argv[3]) == "bulk");
  std::fprintf(stderr, "usage: %s serve BYTES events|bulk | fetch URL [bulk]\n", argv[0]);
  return 2;
}
