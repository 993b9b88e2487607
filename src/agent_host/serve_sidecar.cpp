/*
 * Starts the local agent server, registers it in one mutex-guarded slot, reports on it and stops
 * it. A start checks its request, reuses the running server when the connection key matches, and
 * otherwise launches a child, writes the credentials to its standard input and polls until the
 * child's own process group listens on the port. The lock is not held during that launch, so the
 * slot is examined a second time before the child is registered. A generation number taken at the
 * start decides between overlapping starts for different keys. Stop and status work on the same
 * slot, and whoever removes a live server kills its group and reaps it first.
 */
#include "agent_host/serve_sidecar.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "agent/common/cli_config.hpp"
#include "agent/common/paths.hpp"
#include "agent_host/agent_connection.hpp"
#include "agent_host/agent_runtime.hpp"
#include "agent_host/profile_paths.hpp"
#include "base/async/runtime.hpp"
#include "base/fixed_file.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/path_text.hpp"
#include "base/process.hpp"
#include "base/proxy_env.hpp"
#include "base/text.hpp"

namespace orvik::agent_host {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// What the slot remembers about the registered server. `connection_key` decides reuse, `digest`
// lets a stop pick one profile, and `generation` is that of the latest start that launched the
// server or found it running at its first look.
struct ServeRecord {
  std::shared_ptr<base::ChildProcess> child;
  std::string token;
  std::string cwd;
  std::string connection_key;
  std::string digest;
  std::uint64_t generation = 0;
  std::uint16_t port = 0;
};

// `mutex` guards `record`; an empty `record` means that no server is registered.
struct ServeSidecarSlot {
  std::mutex mutex;
  std::optional<ServeRecord> record;
};

ServeSidecarSlot& serve_slot() {
  // Never destroyed: the exit handling may stop the server from any thread at the very end.
  static auto* slot = new ServeSidecarSlot();
  return *slot;
}

// Gives every start that passes the request checks a larger number than the ones before it, so a
// start that finishes late can tell whether the registered server belongs to a newer one.
std::atomic<std::uint64_t> start_generation{1};

bool is_running(base::ChildProcess& child) { return !child.try_wait().has_value(); }

// The whole process group, then the wait for the server itself.
void kill_and_reap_child(base::ChildProcess& child) {
  // SIGKILL cannot be caught or ignored, so the blocking wait that follows does not depend on the
  // server's cooperation.
  child.kill_tree(SIGKILL);
  (void)child.wait_blocking();
}

ServeInfo snapshot_serve_info(const ServeRecord& record) {
  return {record.port, record.token, record.cwd, static_cast<std::uint32_t>(record.child->pid())};
}

// Under the slot lock.
void clear_record(ServeSidecarSlot& slot) {
  // Killing comes before the reset, because the record holds the handle needed to end and reap the
  // process.
  if (!slot.record) return;
  kill_and_reap_child(*slot.record->child);
  slot.record.reset();
}

std::string base_url_of(std::string_view address) {
  return std::string(strip_trailing_slashes(address)) + std::string(kModelApiPath);
}

// The listening sockets (by inode) that a connection to 127.0.0.1:port can reach.
std::set<std::string> loopback_listener_inodes(std::uint16_t port) {
  static const std::set<std::string> kReachable = {"0100007F", "00000000",
                                                   "00000000000000000000000000000000",
                                                   "0000000000000000FFFF00000100007F"};
  // The tables show ports as four upper-case hex digits: 8080 becomes 1F90.
  const std::string port_hex = fmt::format("{:04X}", port);
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    // A table that cannot be opened yields no lines and adds nothing, as on a system without IPv6.
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      // The inode is the tenth column; most of the others are read just to get past them.
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state != "0A") continue;  // LISTEN
      // The local column has the form 0100007F:1F90, address before the colon and port after it.
      const auto colon = local.find(':');
      if (colon == std::string::npos || local.substr(colon + 1) != port_hex) continue;
      if (kReachable.count(local.substr(0, colon)) == 0) continue;
      inodes.insert(inode);
    }
  }
  return inodes;
}

// The socket inodes that the members of the process group hold open.
std::set<std::string> group_socket_inodes(int group) {
  std::set<std::string> inodes;
  DIR* proc = ::opendir("/proc");
  // An empty result makes the ownership check fail, so an unreadable /proc never makes a server
  // count as ready.
  if (proc == nullptr) return inodes;
  while (dirent* entry = ::readdir(proc)) {
    const std::string pid = entry->d_name;
    // Only the entries with purely numeric names are processes.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat_file("/proc/" + pid + "/stat");
    std::string stat;
    std::getline(stat_file, stat);
    // The command name stands in parentheses and may itself contain spaces or ")", so the fields
    // are counted from the last ")". From "42 (a) b) S 1 42" the rest is "S 1 42": state S, parent
    // 1, group 42. A process that ended meanwhile gives an empty line and is skipped.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state, ppid;
    int pgrp = -1;
    rest >> state >> ppid >> pgrp;
    if (pgrp != group) continue;
    std::error_code ec;
    // The error_code forms keep a process that ends during the scan, or whose descriptors may not
    // be read, from throwing; its remaining descriptors are left out.
    for (fs::directory_iterator it("/proc/" + pid + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
      std::error_code link_ec;
      const std::string target = fs::read_symlink(it->path(), link_ec).string();
      if (link_ec || !target.starts_with("socket:[") || !target.ends_with("]")) continue;
      // Drops the 8 characters of "socket:[" and the closing "]": "socket:[12345]" has 14, so 14 -
      // 9 = 5 characters from position 8 give "12345".
      inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  ::closedir(proc);
  return inodes;
}

// The socket is non-blocking so that the wait for the connection is bounded by `timeout` in poll()
// and not by the kernel's own connect timeout.
bool try_connect(std::uint16_t port, std::chrono::milliseconds timeout) {
  const base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.ok()) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    return true;
  }
  if (errno != EINPROGRESS) return false;
  pollfd waiting{fd.get(), POLLOUT, 0};
  // poll() returns 0 on timeout and -1 on error; both count as not connected.
  if (::poll(&waiting, 1, static_cast<int>(timeout.count())) != 1) return false;
  int error = 0;
  socklen_t length = sizeof(error);
  // A refused connection also makes the socket writable, so only SO_ERROR tells success from
  // failure.
  return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

// Builds the message for a server that ended before it was ready, from its exit status and the end
// of its log.
std::string early_exit_text(const base::ExitStatus& status, const fs::path& log) {
  std::string code;
  if (status.code) {
    // Codes with the top bit set are shown in hex: -1 becomes 0xffffffff, while 3 stays "exit
    // code: 3".
    const auto value = static_cast<std::uint32_t>(*status.code);
    code = (value & 0x80000000u) != 0 ? fmt::format("exit code: 0x{:x}", value)
                                      : fmt::format("exit code: {}", *status.code);
  } else {
    code = status.text();
  }
  auto text = base::read_fixed_file(log);
  std::string lines;
  // A log that cannot be read or is not valid UTF-8 leaves the lines empty; the exit status is
  // still reported.
  if (text && base::is_valid_utf8(*text)) lines = last_log_lines(*text);
  return fmt::format("L'agente locale è terminato subito ({}).\n{}", code, lines);
}

// Blocking: for a worker of the blocking pool.
tl::expected<void, std::string> wait_for_serve_ready(base::ChildProcess& child, std::uint16_t port,
                                                     const fs::path& log,
                                                     const ServeEnvironment& timing) {
  const auto deadline = Clock::now() + timing.ready_limit;
  for (;;) {
    // Checked before the port, so a server that died is reported at once with its log instead of
    // running into the time limit.
    if (auto ended = child.try_wait()) return tl::unexpected(early_exit_text(*ended, log));
    // The child's pid serves as the group id, which requires the child to lead its own process
    // group. Ownership is tested before connecting, so no probe goes to a listener of another
    // process.
    if (loopback_listener_owned_by_group(port, child.pid()) &&
        try_connect(port, timing.connect_timeout)) {
      return {};
    }
    // Tested after the probe, so at least one attempt is made even with a limit of zero.
    if (Clock::now() >= deadline) {
      kill_and_reap_child(child);
      return tl::unexpected(std::string("L'agente locale non ha risposto entro 15 secondi."));
    }
    std::this_thread::sleep_for(timing.poll_interval);
  }
}

// Takes the folder as a result so that an error in finding it passes straight to the caller.
tl::expected<base::UniqueFd, std::string> open_serve_log(
    const tl::expected<fs::path, std::string>& dir) {
  if (!dir) return tl::unexpected(dir.error());
  std::error_code ec;
  // The error is not examined here: if the folder is still missing, open() below fails and its
  // error is reported.
  fs::create_directories(*dir, ec);
  const fs::path path = *dir / kServeLogFileName;
  const auto size = fs::file_size(path, ec);
  // A log below 2 MiB (2097152 bytes) is continued; from that size on it starts empty again. A
  // missing file sets `ec` and takes the truncating branch, which creates it.
  const bool append = !ec && size < kServeLogKeepBytes;
  base::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0600));
  if (!fd.ok()) {
    return tl::unexpected(
        fmt::format("Impossibile creare il log dell'agente: {}", base::os_error_text(errno)));
  }
  return fd;
}

// The server's environment is this process's own, minus the dropped names, with the fixed entries
// written last so that they replace inherited values.
std::map<std::string, std::string> serve_environment(const fs::path& profile_dir,
                                                     const fs::path& config_dir,
                                                     const fs::path& ssh_file,
                                                     const fs::path& runtime) {
  // The server receives its key, address and organization on standard input, so inherited
  // variables of these names are not passed on.
  static const std::set<std::string> kDropped = {"ORVIK_API_KEY", "ORVIK_JWT", "ORVIK_BASE_URL",
                                                 "ORVIK_ORG_ID"};
  std::map<std::string, std::string> env;
  for (const std::string& entry : base::copy_process_environment()) {
    const auto eq = entry.find('=');
    // Skips entries without "=" or with an empty name, which cannot form a name and value pair.
    if (eq == std::string::npos || eq == 0) continue;
    std::string name = entry.substr(0, eq);
    if (kDropped.count(name) != 0) continue;
    env.emplace(std::move(name), entry.substr(eq + 1));
  }
  env["ORVIK_HOME"] = profile_dir.string();
  env["ORVIK_CONFIG_DIR"] = config_dir.string();
  env["ORVIK_SSH_CONFIG"] = ssh_file.string();
  env["ORVIK_SSH_ASKPASS_EXECUTABLE"] = runtime.string();
  env["ORVIK_ASSISTANT_NAME"] = "Orvik";
  env["ORVIK_PRODUCT_NAME"] = "Zandrel";
  return env;
}

// The error_code overload turns a missing or inaccessible path into false instead of an exception.
bool is_directory_at(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(fs::path(path), ec);
}

}  // namespace

// The NULs keep neighbouring parts apart: without them "a" + "bc" and "ab" + "c" would give one
// key. Token and working folder are not part of it, so a start that differs only in these gets the
// running server, with that server's own token and folder in the answer.
std::string serve_connection_key(std::string_view address,
                                 const std::optional<std::string>& organization,
                                 std::string_view digest) {
  std::string key(strip_trailing_slashes(address));
  key += '\0';
  if (organization) key += *organization;
  key += '\0';
  key += digest;
  return key;
}

std::string serve_credentials_json(std::string_view address, const std::string& token,
                                   const std::optional<std::string>& organization,
                                   const std::string& serve_token) {
  base::Json headers = base::Json::object();
  // A missing and an empty organization id both leave the header out, matching the connection key,
  // which is also the same for both.
  if (organization && !organization->empty()) headers["x-organization-id"] = *organization;
  base::Json credentials = {{"apiKey", token},          {"baseUrl", base_url_of(address)},
                            {"contextWindow", 200000},  {"headers", std::move(headers)},
                            {"maxTokens", 32768},       {"model", "default"},
                            {"serveToken", serve_token}};
  return base::to_compact(credentials);
}

std::string last_log_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A "\r" is removed only in front of a "\n"; on an unfinished last line it stays.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    // A final "\n" leaves no text behind, so "a\nb\n" counts as two lines, not three.
    text.remove_prefix(end + 1);
  }
  const std::size_t from = lines.size() > 6 ? lines.size() - 6 : 0;
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

bool loopback_listener_owned_by_group(std::uint16_t port, int group) {
  const std::set<std::string> listeners = loopback_listener_inodes(port);
  // Without this, an empty set would pass the loop below and count as owned.
  if (listeners.empty()) return false;
  const std::set<std::string> owned = group_socket_inodes(group);
  for (const std::string& inode : listeners) {
    // One listener outside the group is enough to refuse, because the connection could reach that
    // one instead.
    if (owned.count(inode) == 0) return false;
  }
  return true;
}

// Coroutine that returns the reused or newly started server. Errors before the spawn have no
// process to clean up; after it, each failing path kills and reaps the child before returning.
boost::asio::awaitable<tl::expected<ServeInfo, std::string>> start_serve_sidecar(
    ServeEnvironment environment, ServeStartRequest request) {
  agent::common::scrub_cli_models_api_key();
  if (is_white_space_only(request.kelvo_address) || is_white_space_only(request.token)) {
    co_return tl::unexpected(std::string(kMissingCredentialsText));
  }
  // The path text is checked before the file system sees it.
  if (auto usable = base::check_path_text(request.cwd, "cwd"); !usable) {
    co_return tl::unexpected(std::move(usable.error()));
  }
  if (is_white_space_only(request.cwd) || !is_directory_at(request.cwd)) {
    co_return tl::unexpected(std::string(kMissingFolderText));
  }
  // Taken after the request checks and before the first suspension, so the numbers follow the
  // order in which the starts got here, not the order in which their servers become ready.
  const std::uint64_t generation = start_generation.fetch_add(1);

  auto config_dir = agent::common::cli_config_dir();
  if (!config_dir) co_return tl::unexpected(std::move(config_dir.error()));
  auto ssh_file = agent::common::ssh_servers_path();
  if (!ssh_file) co_return tl::unexpected(std::move(ssh_file.error()));
  auto profile_dir = local_agent_profile_dir(request.profile_key);
  if (!profile_dir) co_return tl::unexpected(std::move(profile_dir.error()));
  auto digest = profile_key_digest(request.profile_key);
  if (!digest) co_return tl::unexpected(std::move(digest.error()));
  const std::string key =
      serve_connection_key(request.kelvo_address, request.organization_id, *digest);

  ServeSidecarSlot& slot = serve_slot();
  {
    // The lock ends with this block, before any co_await: a mutex must be unlocked by the thread
    // that locked it, and the coroutine may resume on another one.
    std::lock_guard lock(slot.mutex);
    if (slot.record) {
      if (is_running(*slot.record->child) && slot.record->connection_key == key) {
        // Reuse counts as the newest start, so an older one still waiting with a different key
        // will not replace this server.
        slot.record->generation = generation;
        co_return snapshot_serve_info(*slot.record);
      }
      // Reached for an ended server or another key. The old server is gone from here on, even if
      // the new start fails later.
      clear_record(slot);
    }
  }

  // The port is merely free at this moment and another process may take it before the server does,
  // which is why readiness includes the ownership check.
  auto port = environment.allocate_port ? environment.allocate_port() : allocate_local_port();
  if (!port) co_return tl::unexpected(std::move(port.error()));
  const std::string serve_token = random_alphanumeric_token();

  auto log = open_serve_log(environment.log_dir);
  if (!log) co_return tl::unexpected(std::move(log.error()));
  // Dereferencing is valid here: a `log_dir` without a value has already returned as an error of
  // open_serve_log.
  const fs::path log_path = *environment.log_dir / kServeLogFileName;

  auto launch = local_agent_command(environment.resource_dir, request.cwd);
  if (!launch) co_return tl::unexpected(std::move(launch.error()));
  base::ChildSpec spec;
  spec.program = launch->command.program.string();
  // The credentials are announced by a flag and sent through the pipe, so neither token appears
  // among the arguments.
  spec.args = {"serve", "--port",    std::to_string(*port),
               "--cwd", request.cwd, "--credentials-stdin"};
  spec.cwd = request.cwd;
  spec.env = serve_environment(*profile_dir, *config_dir, *ssh_file, launch->command.program);
  spec.in = base::Stdio::pipe();
  spec.out = base::Stdio::from_fd(log->get());
  spec.err = base::Stdio::from_fd(log->get());
  // The server must not outlive the program, however it ends.
  spec.die_with_parent = true;
  auto spawned = base::ChildProcess::spawn(spec, base::async::Runtime::shared().executor());
  // The log descriptor is needed only for the spawn, so this process lets go of it whether or not
  // that worked.
  log->reset();
  if (!spawned) {
    co_return tl::unexpected(
        fmt::format("Impossibile avviare l'agente locale: {}", spawned.error()));
  }
  // Shared between this coroutine, the blocking wait and later the record, so the handle lives as
  // long as one of them needs it.
  auto child = std::make_shared<base::ChildProcess>(std::move(*spawned));

  {
    auto input = child->take_stdin();
    if (!input) {
      kill_and_reap_child(*child);
      co_return tl::unexpected(
          std::string("Impossibile aprire il canale credenziali dell'agente."));
    }
    auto writing = input->write_all(serve_credentials_json(request.kelvo_address, request.token,
                                                           request.organization_id, serve_token));
    auto written = co_await std::move(writing);
    if (!written) {
      kill_and_reap_child(*child);
      co_return tl::unexpected(
          fmt::format("Impossibile consegnare le credenziali all'agente: {}", written.error()));
    }
    // Closing the pipe gives the server end of file, which marks the end of the credentials.
    input->close();
  }

  std::string failure;
  try {
    // Everything is captured by value, so the worker thread does not depend on this coroutine's
    // locals.
    auto work = [child, ready_port = *port, log_path, environment]() {
      return wait_for_serve_ready(*child, ready_port, log_path, environment);
    };
    auto waiting = base::async::run_blocking(std::move(work));
    auto ready = co_await std::move(waiting);
    if (!ready) failure = std::move(ready.error());
  } catch (const std::exception& e) {
    failure = fmt::format("Avvio dell'agente locale non riuscito: {}", e.what());
  }
  // Both an error result and an exception from the wait arrive here, so the child is ended in one
  // place.
  if (!failure.empty()) {
    // Whatever the server started goes with it.
    kill_and_reap_child(*child);
    co_return tl::unexpected(std::move(failure));
  }

  // Other starts and stops may have changed the slot during the wait, so it is judged afresh. No
  // co_await follows, so the lock may be held to the end.
  std::lock_guard lock(slot.mutex);
  if (slot.record && is_running(*slot.record->child)) {
    if (slot.record->connection_key == key) {
      // Another start with the same key registered first; its server is kept and this duplicate
      // ended, so that both callers get the same one.
      kill_and_reap_child(*child);
      co_return snapshot_serve_info(*slot.record);
    }
    // If start 5 finds the server of start 6 under another key, it ends its own child and reports
    // the error. In the opposite order, start 6 finds 5, goes on and replaces that server below.
    if (slot.record->generation > generation) {
      // A newer start for another profile won: its server is not ours to hand out.
      kill_and_reap_child(*child);
      co_return tl::unexpected(std::string(kServeOtherProfileText));
    }
  }
  // What is left here is an empty slot, an ended server, or an older start's server under another
  // key.
  clear_record(slot);
  slot.record = ServeRecord{child, serve_token, request.cwd, key, *digest, generation, *port};
  co_return snapshot_serve_info(*slot.record);
}

// The lock is held until the server is reaped, so no start can register a new one halfway through.
void stop_serve_sidecar() {
  ServeSidecarSlot& slot = serve_slot();
  std::lock_guard lock(slot.mutex);
  clear_record(slot);
}

bool stop_serve_sidecar_for_profile(const std::optional<std::string>& digest) {
  ServeSidecarSlot& slot = serve_slot();
  std::lock_guard lock(slot.mutex);
  if (!slot.record) return false;
  // Protects another profile's server: with a digest given, only a matching record is stopped.
  if (digest && *digest != slot.record->digest) return false;
  clear_record(slot);
  return true;
}

ServeStatus serve_status(const tl::expected<fs::path, std::string>& resource_dir) {
  ServeStatus status;
  // Looked up before taking the lock, since it does not depend on the slot.
  status.available = resolve_local_agent_binary(resource_dir).has_value();
  ServeSidecarSlot& slot = serve_slot();
  std::lock_guard lock(slot.mutex);
  if (!slot.record) return status;
  if (is_running(*slot.record->child)) {
    status.running = snapshot_serve_info(*slot.record);
  } else {
    // Ended by itself: nothing to terminate, only the record to drop.
    slot.record.reset();
  }
  return status;
}

}  // namespace orvik::agent_host
