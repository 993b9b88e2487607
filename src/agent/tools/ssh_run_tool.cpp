/*
 * Runs one command on a configured server through the local ssh program. The blocking pool first
 * loads the servers, resolves the name, and builds the arguments and environment; any refusal
 * becomes a finished text and ssh is not started. For a server with a password, the password sits
 * in a file in a private folder owned by AskpassEnvironment, and that object must live until ssh
 * has ended. Afterwards the folder is removed and the outcome is turned into text. The server list
 * is loaded anew for each call, description and parameter schema, so changes to the configuration
 * show up without a restart.
 */
#include "agent/tools/ssh_run_tool.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "agent/common/launcher_overrides.hpp"
#include "agent/common/paths.hpp"
#include "agent/tools/bash_tool.hpp"
#include "agent/tools/tool_conventions.hpp"
#include "base/async/runtime.hpp"
#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/proxy_env.hpp"
#include "base/text.hpp"

namespace orvik::agent::tools {

namespace fs = std::filesystem;

namespace {

using base::Json;
using engine::ToolContext;
using engine::ToolOutcome;

// Both limits are also written out in the description of `timeout_ms` in parameters(), so they
// have to change together.
constexpr double kDefaultSshTimeoutMs = 120000;
constexpr double kMaxSshTimeoutMs = 600000;
constexpr std::string_view kNoServers =
    "[error] No SSH servers are configured. The user can add them in the app under "
    "Impostazioni \u2192 Codice \u2192 Server SSH.";

// Names are written as JSON strings, as in `"web 1", "db"`, so a name that holds a comma, space or
// quote can still be told from its neighbours.
std::string name_list(const std::vector<SshServer>& servers) {
  std::string out;
  for (const SshServer& s : servers) {
    if (!out.empty()) out += ", ";
    out += base::to_compact(Json(s.name));
  }
  return out;
}

// The tool's own paths replace the candidates; read afresh on every use.
std::vector<SshServer> load_servers(const std::optional<std::vector<fs::path>>& paths) {
  return load_ssh_servers_from(paths ? *paths : ssh_config_candidates());
}

bool has_password(const SshServer& s) { return s.password.has_value(); }

std::string expand_key_path(const std::string& trimmed) {
  if (trimmed == "~") return base::sanitize_utf8(common::agent_home_dir().string());
  if (trimmed.starts_with("~/")) {
    // The "~/" is cut off whole: joining a path that still began with "/" would discard the home
    // folder. Other forms, such as "~bob/key", are returned unchanged.
    return base::sanitize_utf8((common::agent_home_dir() / trimmed.substr(2)).string());
  }
  return trimmed;
}

// Removing all earlier pairs first leaves exactly one value for the name, even if the inherited
// environment held duplicates.
void set_var(EnvList& env, const std::string& name, std::string value) {
  std::erase_if(env, [&](const auto& p) { return p.first == name; });
  env.emplace_back(name, std::move(value));
}

// The first matching cause wins, so a run that was killed for its timeout is reported as such and
// not by its exit code. A plain exit 0 adds no note.
std::string result_text(const CommandOutcome& outcome, double timeout_ms, bool cancelled) {
  const std::string out = command_output_body(outcome.stdout_text, outcome.stderr_text);
  std::string note;
  if (outcome.timed_out) {
    note = fmt::format("Command timed out after {}ms and was killed.",
                       static_cast<std::int64_t>(timeout_ms));
  } else if (outcome.aborted || cancelled) {
    note = "Command aborted.";
  } else if (outcome.spawn_error) {
    // ssh itself could not be started, which is different from ssh starting and failing to
    // connect.
    note = "failed to run ssh: " + *outcome.spawn_error;
  } else if (outcome.exit_code == 255) {
    note =
        "SSH connection/authentication failed (exit 255). Check the host and authentication "
        "settings in the app.";
  } else if (outcome.exit_code && *outcome.exit_code != 0) {
    note = fmt::format("SSH command exited with code {}.", *outcome.exit_code);
  }
  // Truncation comes last, so the limit covers the note and the output together.
  return base::truncate_middle(command_result_text(note, out), kSshResultLimit);
}

// What the blocking pool hands back before ssh starts: the arguments and environment, or the
// finished result text.
struct Prepared {
  // When set, this is the whole answer and ssh must not start.
  std::optional<std::string> text;
  std::vector<std::string> args;
  // Filled on the one path of prepare that leaves `text` unset, which is why execute may
  // dereference it after testing `text`.
  std::optional<AskpassEnvironment> env;
};

class SshRunTool final : public engine::Tool {
 public:
  explicit SshRunTool(SshRunToolOptions options) : options_(std::move(options)) {}

  std::string name() const override { return std::string(kSshRunName); }

  std::string description() const override {
    const auto servers = load();
    std::string out =
        "Run a shell command on one of the remote servers the user configured in the app (SSH "
        "authentication is handled locally and non-interactively). Pass the server by its "
        "configured display name; spaces and hyphens are valid. ";
    if (!servers.empty()) out += "Currently configured: " + name_list(servers) + ". ";
    return out +
           "Commands run in a fresh shell each call (no persistent cwd \u2014 chain with && or use "
           "absolute paths).";
  }

  std::shared_ptr<const Json> parameters() const override {
    const auto servers = load();
    Json server = {{"type", "string"}};
    if (servers.empty()) {
      server["description"] = "Configured server display name. Spaces and hyphens are valid.";
    } else {
      // The names are a suggestion, not an "enum": the argument check runs before the tool
      // and would refuse every name that is not exactly one of them, so the loose matching of
      // resolve_ssh_server and its own unknown and ambiguous texts could never answer.
      server["description"] =
          "Configured server display name. Valid values: " + name_list(servers) +
          ". Spaces and hyphens are valid.";
    }
    return std::make_shared<const Json>(Json{
        {"type", "object"},
        {"properties",
         {{"server", std::move(server)},
          {"command",
           {{"type", "string"}, {"description", "The shell command to execute remotely."}}},
          {"timeout_ms",
           {{"type", "number"},
            {"description", "Optional timeout in milliseconds (default 120000, max 600000)."}}}}},
        {"required", Json::array({"server", "command"})}});
  }

  bool is_read_only() const override { return false; }

  tl::expected<std::string, std::string> label(const Json& args) const override {
    const Json* server = argument_member(args, "server");
    // A missing or null server is shown as "?". With server "web" and command "uptime" the label
    // is "web: uptime".
    const std::string s = (!server || server->is_null()) ? "?" : base::json_value_to_text(server);
    return s + ": " + text_argument(args, "command");
  }

  boost::asio::awaitable<ToolOutcome> execute(const Json& args, ToolContext& ctx) const override {
    // `args` is read only before the first suspension; `ctx` is used after it and has to stay
    // alive for the whole run.
    const std::string server_text = text_argument(args, "server");
    const std::string command = text_argument(args, "command");
    const double timeout_ms = parse_timeout_ms(argument_member(args, "timeout_ms"),
                                               kDefaultSshTimeoutMs, kMaxSshTimeoutMs);
    // Reading ssh.json and writing the password file are file work, for the blocking pool.
    auto preparing = base::async::run_blocking(
        [paths = options_.config_paths, server_text, command, cancel = ctx.cancel]() {
          return prepare(paths, server_text, command, cancel);
        });
    Prepared prepared = co_await std::move(preparing);
    if (prepared.text) co_return std::move(*prepared.text);

    // These are the variables prepare_askpass_env sets. One added there but not here would end up
    // among the inherited pairs. The split copies the pairs, so prepared.env still owns the
    // password folder while ssh runs.
    SplitEnv split =
        split_forwarded_env(prepared.env->env, {"ORVIK_SSH_ASKPASS", "ORVIK_SSH_PASSWORD_FILE",
                                                "SSH_ASKPASS", "SSH_ASKPASS_REQUIRE", "DISPLAY"});
    ChildEnvironment child_env{std::move(split.inherited), std::move(split.forwarded)};
    HostCommand cmd =
        spawn_host_command(options_.ssh_program, std::move(prepared.args), ctx.cwd, child_env);
    auto run = run_host_command(std::move(cmd), timeout_ms, ctx.cancel, options_.timing);
    CommandOutcome outcome = co_await std::move(run);
    // The password folder goes before the result is built.
    auto cleanup = base::async::run_blocking([env = std::move(prepared.env)]() mutable {
      env.reset();
      return 0;
    });
    (void)co_await std::move(cleanup);
    // The token is read again now, so a cancellation that the outcome does not mention is still
    // reported as an abort.
    co_return result_text(outcome, timeout_ms, ctx.cancel.is_cancelled());
  }

 private:
  std::vector<SshServer> load() const { return load_servers(options_.config_paths); }

  // Holds copies only: the engine may stop waiting for the blocking work.
  static Prepared prepare(const std::optional<std::vector<fs::path>>& paths,
                          const std::string& server_text, const std::string& command,
                          const base::async::CancellationToken& cancel) {
    // The steps run from cheap checks to the password file, so an unknown server, bad settings or
    // an early cancellation leaves no password on disk.
    Prepared p;
    const auto servers = load_servers(paths);
    if (servers.empty()) {
      p.text = std::string(kNoServers);
      return p;
    }
    SshServerLookup lookup = resolve_ssh_server(servers, server_text);
    if (!lookup.found) {
      // Two or more candidates mean the name was ambiguous, and just those are listed; with fewer,
      // all configured names are offered.
      if (lookup.candidates.size() < 2) {
        p.text =
            "[error] Unknown server \"" + server_text +
            "\". Configured display names (spaces and hyphens are valid): " + name_list(servers);
      } else {
        p.text = "[error] Ambiguous server alias \"" + server_text +
                 "\". Pass one exact configured display name: " + name_list(lookup.candidates);
      }
      return p;
    }
    auto args = ssh_command_args(*lookup.found, command);
    if (!args) {
      p.text = std::move(args.error());
      return p;
    }
    p.args = std::move(*args);
    if (cancel.is_cancelled()) {
      p.text = "[error] SSH command aborted before it started.";
      return p;
    }
    // This starts from the full environment, not the allow-listed one: ssh finds a key agent
    // through SSH_AUTH_SOCK, which the allow-list does not contain.
    auto env = prepare_askpass_env(*lookup.found, own_environment(), askpass_executable());
    if (!env) {
      p.text = "[error] failed to run ssh: " + env.error().text;
      return p;
    }
    // Moving leaves the local `env` without a folder, so its destruction at the end of this
    // function deletes nothing.
    p.env.emplace(std::move(*env));
    return p;
  }

  SshRunToolOptions options_;
};

// A decimal port from 1 to 65535, digits only.
bool is_valid_port(std::string_view port) {
  // Five digits at most keep the sum below 100000, so it cannot overflow. "70000" passes this
  // check and fails the range; "0022" counts as 22.
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

}  // namespace

AskpassEnvironment::AskpassEnvironment(EnvList env, std::optional<fs::path> askpass_dir)
    : env(std::move(env)), askpass_dir_(std::move(askpass_dir)) {}

AskpassEnvironment::~AskpassEnvironment() { remove(); }

// A moved-from optional still holds a value, so it is emptied explicitly; otherwise both objects
// would act as owners of the folder.
AskpassEnvironment::AskpassEnvironment(AskpassEnvironment&& other) noexcept
    : env(std::move(other.env)), askpass_dir_(std::exchange(other.askpass_dir_, std::nullopt)) {}

AskpassEnvironment& AskpassEnvironment::operator=(AskpassEnvironment&& other) noexcept {
  if (this != &other) {
    // The folder held so far is deleted before its path is replaced, or it would stay on disk with
    // the password in it.
    remove();
    env = std::move(other.env);
    askpass_dir_ = std::exchange(other.askpass_dir_, std::nullopt);
  }
  return *this;
}

// Resetting the path makes a second call do nothing. Errors are dropped because the destructor
// calls this.
void AskpassEnvironment::remove() {
  if (!askpass_dir_) return;
  std::error_code ec;
  fs::remove_all(*askpass_dir_, ec);
  askpass_dir_.reset();
}

// The order is options, "--", destination, command. User "u", host "h" and port "2222" without a
// password or key end in `-p 2222 -- u@h uptime`.
tl::expected<std::vector<std::string>, std::string> ssh_command_args(const SshServer& server,
                                                                     std::string_view command) {
  // Trimmed before the "-" test, so leading spaces cannot hide one, and the trimmed values are
  // what ssh receives.
  const std::string host = trim_white(server.host);
  const std::string user = server.user ? trim_white(*server.user) : std::string();
  // ssh reads a leading "-" as an option even where a host is expected in some positions, and
  // a user or host that begins with one is no real account or machine.
  if (host.starts_with('-') || user.starts_with('-')) {
    return tl::unexpected("[error] The host or user of server " +
                          base::to_compact(Json(server.name)) +
                          " begins with \"-\"; fix it in the app.");
  }
  if (server.port && !is_valid_port(*server.port)) {
    return tl::unexpected("[error] The port " + base::to_compact(Json(*server.port)) +
                          " of server " + base::to_compact(Json(server.name)) +
                          " is not a number from 1 to 65535; fix it in the app.");
  }
  const bool password = has_password(server);
  // Batch mode makes ssh fail rather than wait for an answer nobody can type, but it also turns
  // off password prompts, so password servers need it off. "accept-new" records the key of an
  // unknown host and refuses a changed one.
  std::vector<std::string> a = {"-o", password ? "BatchMode=no" : "BatchMode=yes",
                                "-o", "ConnectTimeout=10",
                                "-o", "StrictHostKeyChecking=accept-new"};
  if (server.port) {
    a.push_back("-p");
    a.push_back(*server.port);
  }
  // A password takes precedence, and the key file is then ignored. IdentitiesOnly keeps ssh from
  // also offering other keys held by an agent, which could use up the server's allowed attempts.
  if (!password && server.identity_file) {
    const std::string key = trim_white(*server.identity_file);
    if (!key.empty()) {
      a.insert(a.end(), {"-i", expand_key_path(key), "-o", "IdentitiesOnly=yes"});
    }
  }
  if (password) {
    // Public keys are switched off so that the configured password is what gets tried. One prompt
    // is enough, since a repeat would be answered from the same file.
    a.insert(a.end(), {"-o", "PreferredAuthentications=password,keyboard-interactive", "-o",
                       "PubkeyAuthentication=no", "-o", "NumberOfPasswordPrompts=1"});
  }
  // Nothing after "--" is read as an option.
  a.push_back("--");
  a.push_back(user.empty() ? host : user + "@" + host);
  // The command stays a single argument: no local shell parses it, and the remote user's shell
  // reads it as written.
  a.emplace_back(command);
  return a;
}

// The launcher's override comes first, then the environment variable, then the path of the running
// binary from Linux's /proc. Empty values are passed over, and an unreadable link gives an empty
// string.
std::string askpass_executable() {
  const auto overrides = common::launcher_overrides();
  if (overrides.ssh_askpass_executable && !overrides.ssh_askpass_executable->empty()) {
    return *overrides.ssh_askpass_executable;
  }
  if (auto v = base::process_env_var("ORVIK_SSH_ASKPASS_EXECUTABLE");
      v && !v->empty() && base::is_valid_utf8(*v)) {
    return *v;
  }
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : base::sanitize_utf8(self.string());
}

// Drops values inherited from a parent process, so that a stale password or path does not reach
// ssh, even for a server without a password.
EnvList strip_askpass_env(EnvList env) {
  std::erase_if(env, [](const auto& p) {
    return p.first == "ORVIK_SSH_PASSWORD" || p.first == "ORVIK_SSH_PASSWORD_FILE" ||
           p.first == "ORVIK_SSH_ASKPASS";
  });
  return env;
}

// Splits entries as allowed_environment does, but keeps all names; pairs that are not valid UTF-8
// are left out.
EnvList own_environment() {
  EnvList out;
  for (const std::string& entry : base::copy_process_environment()) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string name = entry.substr(0, eq);
    std::string value = entry.substr(eq + 1);
    if (!base::is_valid_utf8(name) || !base::is_valid_utf8(value)) continue;
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

tl::expected<AskpassEnvironment, AskpassError> prepare_askpass_env(
    const SshServer& server, EnvList env, std::string_view askpass_program) {
  env = strip_askpass_env(std::move(env));
  if (!server.password) return AskpassEnvironment(std::move(env), std::nullopt);
  const fs::path dir = host_temp_dir() / (std::string(kAskpassDirPrefix) + base::uuid_v4_simple());
  // One level, owner only; an existing folder (or link) of that name is an error.
  if (::mkdir(dir.c_str(), 0700) != 0) {
    return tl::unexpected(AskpassError{AskpassError::Step::Folder, std::strerror(errno)});
  }
  // From here `out` owns the folder, so the error return below deletes it together with a partly
  // written file.
  AskpassEnvironment out(std::move(env), dir);
  const fs::path file = dir / "password";
  if (auto written = base::write_private_file(file, *server.password); !written) {
    return tl::unexpected(AskpassError{AskpassError::Step::File, std::move(written.error())});
  }
  // Looks in out.env because `env` has been moved from. An empty DISPLAY counts as missing.
  const bool has_display = std::any_of(out.env.begin(), out.env.end(), [](const auto& p) {
    return p.first == "DISPLAY" && !p.second.empty();
  });
  set_var(out.env, "ORVIK_SSH_ASKPASS", "1");
  // The environment carries the path of the file, not the password itself.
  set_var(out.env, "ORVIK_SSH_PASSWORD_FILE", base::sanitize_utf8(file.string()));
  set_var(out.env, "SSH_ASKPASS", std::string(askpass_program));
  // "force" makes ssh call the askpass program even when a terminal is present. An ssh that does
  // not know this variable wants DISPLAY set as well, hence the next line.
  set_var(out.env, "SSH_ASKPASS_REQUIRE", "force");
  if (!has_display) set_var(out.env, "DISPLAY", "orvik:0");
  return out;
}

// The tool is shared as const and holds nothing but its options, so calls keep no state from one
// to the next.
engine::ToolPtr make_ssh_run_tool(SshRunToolOptions options) {
  return std::make_shared<const SshRunTool>(std::move(options));
}

}  // namespace orvik::agent::tools
