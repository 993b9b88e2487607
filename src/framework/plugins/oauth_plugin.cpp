// The OAuth loopback plugin: a sign-in in the browser ends with a redirect to a server of ours on
// this machine's loopback address. start opens one and answers its port; the first request it
// gets is answered with a page telling the user to go back, and its address reaches the page as
// the event "oauth://url". cancel closes a server that is still waiting.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "framework/app.hpp"
#include "framework/invocation.hpp"
#include "framework/plugins/plugin_args.hpp"
#include "framework/plugins/plugins.hpp"

namespace orvik::framework::plugins {
namespace {

using base::Json;

constexpr std::string_view DEFAULT_RESPONSE = "<html><body>Please return to the app.</body></html>";
constexpr std::size_t MAX_HEAD = 16 * 1024;
constexpr int REQUEST_WAIT_MS = 5000;  // for the head of a connection once it is open

// Binds 127.0.0.1 on the first port of the list that is free (0: one the system picks).
tl::expected<std::pair<base::UniqueFd, std::uint16_t>, std::string> listen_on(
    const std::vector<std::uint16_t>& ports) {
  std::string last = "no port to listen on";
  for (std::uint16_t port : ports) {
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.ok()) return tl::unexpected(base::os_error_text(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd.get(), 4) != 0) {
      last = base::os_error_text(errno);
      continue;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    return std::pair{std::move(fd), ntohs(addr.sin_port)};
  }
  return tl::unexpected(fmt::format("Failed to start the loopback server: {}", last));
}

// The request target of the head that arrives on `fd`, or nothing when none came in time.
std::optional<std::string> read_target(int fd) {
  std::string head;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(REQUEST_WAIT_MS);
  while (head.find("\r\n") == std::string::npos && head.size() < MAX_HEAD) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          until - std::chrono::steady_clock::now())
                          .count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
    char buffer[2048];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  // "GET /path?query HTTP/1.1"
  const std::string line = head.substr(0, head.find("\r\n"));
  const auto first = line.find(' ');
  const auto second = line.find(' ', first + 1);
  if (first == std::string::npos || second == std::string::npos) return std::nullopt;
  std::string target = line.substr(first + 1, second - first - 1);
  if (!target.starts_with('/')) return std::nullopt;
  return target;
}

class OAuthPlugin final : public Plugin {
 public:
  ~OAuthPlugin() override {
    std::map<std::uint16_t, Server> servers;
    {
      std::lock_guard lock(mu_);
      servers.swap(servers_);
    }
    for (auto& [port, server] : servers) stop(server);
  }

  std::string_view name() const override { return "oauth"; }

  bool invoke(Invocation& inv) override {
    const std::string_view command = inv.plugin_command();
    if (command == "start") {
      start(inv);
    } else if (command == "cancel") {
      const Json& port = arg(inv, "port");
      if (!port.is_number_unsigned() || port.get<std::uint64_t>() > 65535) {
        inv.reject_message(invalid_arg(inv, "port", "expected a port number"));
        return true;
      }
      std::optional<Server> server;
      {
        std::lock_guard lock(mu_);
        auto found = servers_.find(static_cast<std::uint16_t>(port.get<std::uint64_t>()));
        if (found != servers_.end()) {
          server = std::move(found->second);
          servers_.erase(found);
        }
      }
      if (!server) {
        inv.reject_message("No server is running on that port");
        return true;
      }
      stop(*server);
      inv.resolve(Json());
    } else {
      return false;
    }
    return true;
  }

 private:
  struct Server {
    base::UniqueFd wake;  // written to end the server's thread
    std::thread thread;
  };

  static void stop(Server& server) {
    if (server.wake.ok()) (void)!::write(server.wake.get(), "x", 1);
    if (server.thread.joinable()) server.thread.join();
  }

  void start(Invocation& inv) {
    const Json& config = arg(inv, "config");
    std::vector<std::uint16_t> ports;
    if (config.is_object() && config.contains("ports") && config["ports"].is_array()) {
      for (const Json& port : config["ports"]) {
        if (port.is_number_unsigned() && port.get<std::uint64_t>() <= 65535) {
          ports.push_back(static_cast<std::uint16_t>(port.get<std::uint64_t>()));
        }
      }
    }
    if (ports.empty()) ports.push_back(0);
    std::string response(DEFAULT_RESPONSE);
    if (config.is_object() && config.contains("response") && config["response"].is_string()) {
      response = config["response"].get<std::string>();
    }
    auto listening = listen_on(ports);
    int pipe_fds[2];
    if (!listening || ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
      inv.reject_message(listening ? base::os_error_text(errno) : listening.error());
      return;
    }
    base::UniqueFd wake_read(pipe_fds[0]);
    Server server{base::UniqueFd(pipe_fds[1]), {}};
    const std::uint16_t port = listening->second;
    server.thread = std::thread([this, app = inv.app(), port, response = std::move(response),
                                 listener = std::move(listening->first),
                                 wake = std::move(wake_read)]() mutable {
      serve(app, port, listener.get(), wake.get(), response);
      std::lock_guard lock(mu_);
      // The thread is joined by whoever ends it; one that ended by itself is let go here.
      auto found = servers_.find(port);
      if (found != servers_.end() && found->second.thread.get_id() == std::this_thread::get_id()) {
        found->second.thread.detach();
        servers_.erase(found);
      }
    });
    {
      std::lock_guard lock(mu_);
      servers_[port] = std::move(server);
    }
    inv.resolve(Json(port));
  }

  // Waits for the redirect; answers it and reports its address, then ends.
  static void serve(const AppHandle& app, std::uint16_t port, int listener, int wake,
                    const std::string& response) {
    for (;;) {
      pollfd fds[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      base::UniqueFd client(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
      if (!client.ok()) continue;
      auto target = read_target(client.get());
      if (!target) continue;  // not a request: keep waiting for the browser
      const std::string reply = fmt::format(
          "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
          "{}\r\nConnection: close\r\n\r\n{}",
          response.size(), response);
      (void)base::write_all(client.get(), reply);
      (void)app.emit("oauth://url", Json(fmt::format("http://localhost:{}{}", port, *target)));
      return;
    }
  }

  std::mutex mu_;
  std::map<std::uint16_t, Server> servers_;
};

}  // namespace

std::unique_ptr<Plugin> oauth_plugin() { return std::make_unique<OAuthPlugin>(); }

}  // namespace orvik::framework::plugins
