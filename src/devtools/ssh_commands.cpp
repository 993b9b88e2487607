/*
 * Reads and replaces the stored SSH server list, and tests one entry by logging in with the ssh
 * client and running an echo. The test turns the JSON entry into ssh arguments, with one set of
 * options for a password and another for keys, prepares the environment that hands over the
 * password, runs ssh under a time limit and then judges its output. The environment's owner must
 * live until ssh has ended and is released on the blocking pool before the outcome is looked at.
 * The test works on the entry it is given and does not touch the stored list.
 */
#include "devtools/ssh_commands.hpp"

#include <nlohmann/json.hpp>

#include <exception>
#include <map>
#include <utility>
#include <vector>

#include "agent/common/cli_config.hpp"
#include "agent/tools/ssh_run_tool.hpp"
#include "agent_host/agent_runtime.hpp"
#include "base/async/cancellation.hpp"
#include "base/async/runtime.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

namespace orvik::devtools {

namespace fs = std::filesystem;
using base::Json;

namespace {

// Looked for in ssh's output; the echo command in test_ssh_server spells the same text out, so the
// two must change together.
constexpr std::string_view kMarker = "__ssh_ok__";

std::string trimmed(std::string_view text) {
  return std::string(base::trim_view(text, base::WhiteSpace::UnicodeOnly));
}

// A member that is a string; anything else counts as absent.
std::optional<std::string> string_member(const Json& server, const char* name) {
  if (!server.is_object()) return std::nullopt;
  auto it = server.find(name);
  if (it == server.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A port written as a whole number of at least 1.
std::optional<std::uint64_t> port_member(const Json& server) {
  // The JSON library keeps signed and unsigned integers apart, so both kinds are handled. 22 gives
  // 22; 0, -5, 22.0 and the string "22" count as no port, and ssh then uses its own default or
  // configuration.
  if (!server.is_object()) return std::nullopt;
  auto it = server.find("port");
  if (it == server.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v >= 1) return v;
  } else if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    if (v >= 1) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

// "~" and "~/..." below the home folder; anything else as given.
tl::expected<std::string, std::string> identity_path(const std::string& value) {
  // A form such as "~name/key" is not expanded and goes to ssh as written.
  if (value != "~" && !value.starts_with("~/")) return value;
  const fs::path home = base::home_dir();
  if (home.empty()) return tl::unexpected(std::string(agent::common::kHomeDirMissing));
  // Repeated prefixes are all dropped: "~/~/.ssh/id" becomes ".ssh/id" below the home folder.
  std::string_view rest(value);
  if (rest == "~") return base::sanitize_utf8(home.string());
  while (rest.starts_with("~/")) rest.remove_prefix(2);
  return base::sanitize_utf8((home / std::string(rest)).string());
}

std::map<std::string, std::string> as_map(const agent::tools::EnvList& env) {
  std::map<std::string, std::string> out;
  // When a name occurs twice, the later value wins.
  for (const auto& [name, value] : env) out[name] = value;
  return out;
}

}  // namespace

base::OrderedJson SshTestResult::to_json() const {
  base::OrderedJson out = base::OrderedJson::object();
  out["ok"] = ok;
  out["message"] = message;
  return out;
}

tl::expected<Json, std::string> get_ssh_servers() {
  auto file = agent::common::ssh_servers_path();
  if (!file) return tl::unexpected(std::move(file.error()));
  Json doc = agent::common::read_json_config_file(*file);
  auto it = doc.find("servers");
  // Only a missing member becomes an empty array; a stored value of another kind is answered as it
  // stands.
  if (it == doc.end()) return Json::array();
  return *it;
}

tl::expected<Json, std::string> set_ssh_servers(const Json& servers) {
  // Checked before the folder is created, so a refused value leaves the disk untouched.
  if (!servers.is_array()) return tl::unexpected(std::string("`servers` must be an array."));
  auto dir = agent::common::cli_config_dir();
  if (!dir) return tl::unexpected(std::move(dir.error()));
  if (auto made = agent::common::create_cli_config_dir(*dir); !made) {
    return tl::unexpected("Cannot create the CLI config directory: " + made.error());
  }
  auto file = agent::common::ssh_servers_path();
  if (!file) return tl::unexpected(std::move(file.error()));
  // Owner only: entries may hold passwords.
  if (auto written = agent::common::write_json_config_file(*file, Json{{"servers", servers}});
      !written) {
    return tl::unexpected("Cannot write ssh.json: " + written.error());
  }
  return servers;
}

std::optional<std::string> next_ssh_output_line(std::string_view& rest) {
  while (!rest.empty()) {
    // Without a further newline, end is npos: the line is all that is left and rest becomes empty,
    // which ends the loop. "Warning: x\r\nDenied\n" skips the first line and answers "Denied".
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string text = trimmed(line);
    if (text.empty() || text.starts_with("Warning:")) continue;
    return text;
  }
  return std::nullopt;
}

boost::asio::awaitable<tl::expected<SshTestResult, std::string>> test_ssh_server(
    Json server, ResourceDir resources, SshTestSetup setup) {
  const std::string host = trimmed(string_member(server, "host").value_or(""));
  if (host.empty()) co_return tl::unexpected(std::string("Host mancante."));
  const std::string user = trimmed(string_member(server, "user").value_or(""));
  // ssh would read either as one of its options.
  if (host.starts_with('-') || user.starts_with('-')) {
    co_return tl::unexpected(std::string("Host o utente non valido: non può iniziare con \"-\"."));
  }
  const std::string destination = user.empty() ? host : user + "@" + host;
  std::optional<std::string> password = string_member(server, "password");
  // An empty password means key login, not a login with an empty password.
  if (password && password->empty()) password.reset();

  // With accept-new, ssh stores the key of an unknown host without asking but still refuses a host
  // whose key has changed.
  std::vector<std::string> args = {"-o", "ConnectTimeout=8", "-o",
                                   "StrictHostKeyChecking=accept-new"};
  std::string askpass_program;
  if (password) {
    auto runtime = agent_host::resolve_local_agent_binary(resources);
    if (!runtime) {
      co_return tl::unexpected("Autenticazione con password non disponibile: " + runtime.error());
    }
    askpass_program = base::sanitize_utf8(runtime->string());
    // BatchMode=no lets ssh ask for the password, which the askpass program answers. Public keys
    // are off, so a key that happens to work cannot hide a wrong password, and one prompt makes a
    // wrong password fail at once.
    args.insert(args.end(), {"-o", "BatchMode=no", "-o",
                             "PreferredAuthentications=password,keyboard-interactive", "-o",
                             "PubkeyAuthentication=no", "-o", "NumberOfPasswordPrompts=1"});
  } else {
    // Nobody can answer a prompt here, so ssh must fail instead of asking for a passphrase or
    // password.
    args.insert(args.end(), {"-o", "BatchMode=yes"});
  }
  if (auto port = port_member(server)) args.insert(args.end(), {"-p", std::to_string(*port)});
  if (!password) {
    // The key file is read only without a password, as the password options turn public keys off.
    // IdentitiesOnly keeps ssh from trying other keys an ssh agent offers.
    const std::string key = trimmed(string_member(server, "identityFile").value_or(""));
    if (!key.empty()) {
      auto path = identity_path(key);
      if (!path) co_return tl::unexpected(std::move(path.error()));
      args.insert(args.end(), {"-i", *path, "-o", "IdentitiesOnly=yes"});
    }
  }
  // Nothing after "--" is read as an option.
  args.insert(args.end(), {"--", destination, "echo __ssh_ok__"});

  // Only what the askpass step gets; user, port and key file already went into the arguments.
  agent::tools::SshServer entry;
  entry.name = host;
  entry.host = host;
  entry.password = password;
  // The password file is file work: on the blocking pool.
  auto preparing = base::async::run_blocking([entry, program = askpass_program] {
    return agent::tools::prepare_askpass_env(entry, agent::tools::own_environment(), program);
  });
  auto env = co_await std::move(preparing);
  if (!env) {
    co_return tl::unexpected((env.error().step == agent::tools::AskpassError::Step::Folder
                                  ? "Impossibile preparare la password SSH: "
                                  : "Impossibile proteggere la password SSH: ") +
                             env.error().text);
  }

  base::ProcessSpec spec;
  spec.program = setup.ssh_program;
  spec.args = std::move(args);
  spec.env = as_map(env->env);
  // co_await is not allowed inside a catch handler, so the text is kept and the cleanup below runs
  // on this path too.
  std::optional<std::string> failure;
  // The empty error is a placeholder: it is overwritten when the run returns, and when the run
  // throws, failure is answered before done is read.
  tl::expected<base::ProcessResult, std::string> done = tl::unexpected(std::string());
  try {
    auto running =
        base::run_process(std::move(spec), base::async::CancellationToken(), setup.limit);
    done = co_await std::move(running);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // The password folder goes as soon as ssh has ended, whatever the outcome.
  auto cleanup = base::async::run_blocking([owned = std::move(*env)]() mutable {
    owned = agent::tools::AskpassEnvironment({}, std::nullopt);
    return 0;
  });
  (void)co_await std::move(cleanup);
  if (failure) co_return tl::unexpected("Verifica SSH interrotta: " + *failure);
  if (!done) co_return tl::unexpected("Impossibile eseguire ssh: " + done.error());

  SshTestResult out;
  const std::string stdout_text = base::sanitize_utf8(done->stdout_text);
  // Both are needed: the exit status alone does not show that the echo ran. The marker is searched
  // for, not compared, because a login script may print text around it.
  if (done->success() && stdout_text.find(kMarker) != std::string::npos) {
    out.ok = true;
    out.message = "Connessione riuscita a " + destination + ".";
    co_return out;
  }
  const std::string stderr_text = base::sanitize_utf8(done->stderr_text);
  std::string_view rest(stderr_text);
  out.message = next_ssh_output_line(rest).value_or("Connessione non riuscita.");
  co_return out;
}

}  // namespace orvik::devtools
