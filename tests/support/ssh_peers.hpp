#pragma once
// SSH peers on loopback for the tests of the agent's ssh tool and of the server test: a real
// sshd with a temporary host key that takes a generated client key for the current user, and
// any other peer program started and reaped by a guard.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace orvik::test_support {

// One process of ours; killed and reaped when the guard goes. With `read_line`, the first line
// of its standard output is read before the constructor returns.
class Peer {
 public:
  Peer(const std::vector<std::string>& argv, bool read_line) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      // sshd logs every connection; the tests read none of it.
      if (int null = ::open("/dev/null", O_WRONLY); null >= 0) ::dup2(null, 2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    if (read_line) {
      FILE* in = ::fdopen(fds[0], "r");
      char buf[64] = {};
      if (std::fgets(buf, sizeof buf, in)) line_ = buf;
      out_ = in;
    } else {
      ::close(fds[0]);
    }
  }
  ~Peer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_) std::fclose(out_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  const std::string& line() const { return line_; }

 private:
  pid_t pid_ = -1;
  std::string line_;
  FILE* out_ = nullptr;
};

inline int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// Up to a minute: a loaded machine can take that long to start sshd.
inline bool wait_listening(int port) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

inline std::string user_name() { return ::getpwuid(::geteuid())->pw_name; }

// A real sshd on loopback that takes the client key dir/client for the current user.
struct Sshd {
  std::filesystem::path dir;
  int port = free_port();
  std::unique_ptr<Peer> peer;

  explicit Sshd(const std::filesystem::path& folder) : dir(folder / "sshd") {
    namespace fs = std::filesystem;
    fs::create_directories(dir);
    run("ssh-keygen -q -t ed25519 -N '' -f " + (dir / "host").string());
    run("ssh-keygen -q -t ed25519 -N '' -f " + (dir / "client").string());
    fs::copy_file(dir / "client.pub", dir / "authorized_keys");
    std::ofstream(dir / "sshd_config")
        << "ListenAddress 127.0.0.1\nPort " << port << "\nHostKey " << (dir / "host").string()
        << "\nAuthorizedKeysFile " << (dir / "authorized_keys").string()
        << "\nPidFile none\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
           "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n";
    // sshd started as root wants its privilege-separation folder, which the service manager
    // normally makes.
    if (::geteuid() == 0) fs::create_directories("/run/sshd");
    peer = std::make_unique<Peer>(std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f",
                                                           (dir / "sshd_config").string()},
                                  false);
  }
  std::filesystem::path client_key() const { return dir / "client"; }

  static void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  }
};

// A wrapper around the real ssh client that keeps its known hosts in `folder`.
inline std::filesystem::path write_test_ssh_client(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  const fs::path ssh = folder / "ssh";
  std::ofstream(ssh) << "#!/bin/sh\nexec /usr/bin/ssh -F /dev/null -o UserKnownHostsFile="
                     << (folder / "known_hosts").string()
                     << " -o GlobalKnownHostsFile=/dev/null -o LogLevel=ERROR \"$@\"\n";
  fs::permissions(ssh, fs::perms::owner_all);
  return ssh;
}

}  // namespace orvik::test_support
