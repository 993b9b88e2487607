#include "bluez_peer.hpp"
#include "../support/source_paths.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace orvik::provisioning::testing {

BluezPeer::BluezPeer(const base::Json& config) {
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const std::string script = orvik::test::peers_dir() + "/bluez_peripheral.py";
  const std::string text = config.dump();
  pid_ = fork();
  if (pid_ == 0) {
    setpgid(0, 0);
    dup2(in[0], 0);
    dup2(out[1], 1);
    execl("/usr/bin/python3", "python3", script.c_str(), text.c_str(), nullptr);
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  stdin_fd_ = in[1];
  // The first line is "ADDRESS <address>"; the bound only keeps a broken peer from hanging.
  std::string line;
  for (;;) {
    pollfd fd{out[0], POLLIN, 0};
    if (poll(&fd, 1, 30'000) <= 0) break;
    char c;
    if (read(out[0], &c, 1) != 1 || c == '\n') break;
    line.push_back(c);
  }
  close(out[0]);
  const std::string prefix = "ADDRESS ";
  if (line.rfind(prefix, 0) != 0) throw std::runtime_error("the BlueZ peer did not start: " + line);
  address_ = line.substr(prefix.size());
}

BluezPeer::~BluezPeer() {
  // The peer ends when its input closes and takes its bus with it.
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (pid_ > 0) {
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

}  // namespace orvik::provisioning::testing
