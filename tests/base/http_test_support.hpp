#pragma once
// Fixtures for the HTTP tests: loopback peers started as child processes, a private temporary
// folder, and running a task to its end from a test body.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../support/source_paths.hpp"
#include "../support/whole_lines.hpp"
#include "base/async/runtime.hpp"
#include "base/crypto.hpp"
#include "base/http.hpp"

extern char** environ;

namespace orvik::base::testing {

namespace fs = std::filesystem;

template <class T>
T run(boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(async::Runtime::shared().executor(), std::move(task),
                               boost::asio::use_future)
      .get();
}

inline HttpRequest get(std::string url) { return HttpRequest("GET", std::move(url)); }

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "orvik-http-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  fs::path operator/(std::string_view name) const { return path_ / name; }

 private:
  fs::path path_;
};

inline void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A loopback port nothing listens on right now.
inline int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

inline bool port_accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A child process, ended (SIGTERM, then waited for) when the object goes. Its standard input is
// a pipe held open until then, its standard output a pipe read through first_line().
class ChildPeer {
 public:
  explicit ChildPeer(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start " + argv[0]);
    }
  }
  ~ChildPeer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (stdin_ >= 0) ::close(stdin_);
    if (stdout_ >= 0) ::close(stdout_);
  }
  ChildPeer(const ChildPeer&) = delete;
  ChildPeer& operator=(const ChildPeer&) = delete;

  // The first line the child prints, waiting up to a minute for it (a loaded machine can take
  // that long to start a Python peer and its libraries).
  std::string first_line() {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      if (::read(stdout_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    throw std::runtime_error("peer printed no line: " + line);
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

// The inodes of the sockets this process holds.
inline std::set<std::string> own_socket_inodes() {
  std::set<std::string> inodes;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(it->path(), link_ec).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

// The TCP connections to 127.0.0.1:`port` that this process still holds open on its client side
// (established, or closed by the server and not yet by the client). Other processes' connections
// do not count: another test's peer may listen on the same port number meanwhile.
inline int client_connections_to(int port) {
  const std::set<std::string> own = own_socket_inodes();
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the column names
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
        inode;
    auto colon = remote.find(':');
    if (colon == std::string::npos) continue;
    const bool to_port = std::stoi(remote.substr(colon + 1), nullptr, 16) == port;
    if (to_port && (state == "01" || state == "08") && own.contains(inode)) ++n;
  }
  return n;
}

// Polls `done` every 10 ms for up to half a minute (a loaded machine is slow, not stuck).
inline bool eventually(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

inline void wait_for_port(int port) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!port_accepts(port)) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("peer not up");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// tests/peers/http_server.py with a script; its requests are recorded in a file.
class HttpPeer {
 public:
  HttpPeer(const TempDir& dir, const nlohmann::json& script, std::vector<std::string> extra = {},
           std::string name = "peer")
      : record_(dir / (name + "-record.jsonl")) {
    auto script_file = dir / (name + "-script.json");
    write_text(script_file, script.dump());
    std::vector<std::string> argv = {
        "/usr/bin/python3", orvik::test::peers_dir() + "/http_server.py",
        "--script",         script_file.string(),
        "--record",         record_.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    child_ = std::make_unique<ChildPeer>(argv);
    std::string line = child_->first_line();
    if (!line.starts_with("PORT ")) throw std::runtime_error("unexpected peer line: " + line);
    port_ = std::stoi(line.substr(5));
  }

  int port() const { return port_; }
  std::string url(std::string_view path, std::string_view scheme = "http") const {
    return fmt::format("{}://127.0.0.1:{}{}", scheme, port_, path);
  }

  // Every record of the given event ("request", "reply_done").
  std::vector<nlohmann::json> records(std::string_view event = "request") const {
    std::vector<nlohmann::json> out;
    for (const std::string& line : test_support::whole_lines(read_text(record_))) {
      auto j = nlohmann::json::parse(line);
      if (j.value("event", "") == event) out.push_back(std::move(j));
    }
    return out;
  }

  static std::string body_of(const nlohmann::json& record) {
    return base64_decode(record.at("body_b64").get<std::string>()).value();
  }
  // The value of the first header called `name` in a record (case-insensitive), or "".
  static std::string header_of(const nlohmann::json& record, std::string_view name) {
    for (const auto& h : record.at("headers")) {
      auto n = h.at(0).get<std::string>();
      if (n.size() == name.size() && ::strncasecmp(n.data(), name.data(), n.size()) == 0) {
        return h.at(1).get<std::string>();
      }
    }
    return {};
  }

 private:
  fs::path record_;
  std::unique_ptr<ChildPeer> child_;
  int port_ = 0;
};

// A test CA and a server leaf for 127.0.0.1 made with the openssl CLI: <name>-ca.pem,
// <name>-leaf.pem (with the chain), <name>-leaf.key.
inline void make_test_ca(const TempDir& dir, std::string_view name, std::string_view kind = "ec") {
  std::string cmd = fmt::format("bash '{}/make_test_ca.sh' '{}' '{}' '{}'",
                                orvik::test::peers_dir(), dir.path().string(), name, kind);
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make_test_ca.sh failed");
}

inline std::vector<std::string> tls_args(const TempDir& dir, std::string_view name) {
  return {"--tls-cert", (dir / (std::string(name) + "-leaf.pem")).string(), "--tls-key",
          (dir / (std::string(name) + "-leaf.key")).string()};
}

}  // namespace orvik::base::testing
