#pragma once
// ssh_run: one shell command on one of the user's configured servers through the OpenSSH
// client, never interactive. A server with a stored password authenticates through an askpass
// program that reads the password from a private, short-lived file; the others use ssh's own
// key handling. Every call is a new connection.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "agent/engine/tool.hpp"
#include "agent/tools/command_runner.hpp"
#include "agent/tools/script_staging.hpp"
#include "agent/tools/ssh_servers.hpp"

namespace orvik::agent::tools {

inline constexpr std::string_view kSshRunName = "ssh_run";
inline constexpr std::size_t kSshResultLimit = 30000;
inline constexpr std::string_view kAskpassDirPrefix = "orvik-ssh-askpass-";

// The environment of one ssh process. Destroying it deletes the askpass folder, password file
// included; a failure to delete is ignored.
class AskpassEnvironment {
 public:
  AskpassEnvironment(EnvList env, std::optional<std::filesystem::path> askpass_dir);
  ~AskpassEnvironment();
  AskpassEnvironment(AskpassEnvironment&& other) noexcept;
  AskpassEnvironment& operator=(AskpassEnvironment&& other) noexcept;
  AskpassEnvironment(const AskpassEnvironment&) = delete;
  AskpassEnvironment& operator=(const AskpassEnvironment&) = delete;

  EnvList env;
  const std::optional<std::filesystem::path>& askpass_dir() const { return askpass_dir_; }

 private:
  void remove();
  std::optional<std::filesystem::path> askpass_dir_;
};

// ssh's arguments for the server and command, or the refusal text ("[error] ...") of a host,
// user or port that ssh could read as something else.
tl::expected<std::vector<std::string>, std::string> ssh_command_args(const SshServer& server,
                                                                     std::string_view command);
// The program ssh starts to read the password: the launcher override, else
// $ORVIK_SSH_ASKPASS_EXECUTABLE, else this executable.
std::string askpass_executable();
// Without ORVIK_SSH_PASSWORD, ORVIK_SSH_PASSWORD_FILE and ORVIK_SSH_ASKPASS (exact case).
EnvList strip_askpass_env(EnvList env);
// The backend's own environment as text pairs; pairs that are not valid UTF-8 are left out.
EnvList own_environment();

// Why the password could not be handed over: the folder or the file could not be made, with
// the system's error text.
struct AskpassError {
  enum class Step { Folder, File };
  Step step = Step::Folder;
  std::string text;
};
// For a password server: the private folder with the password file, and the variables that make
// ssh use `askpass_program`.
tl::expected<AskpassEnvironment, AskpassError> prepare_askpass_env(
    const SshServer& server, EnvList env, std::string_view askpass_program);

struct SshRunToolOptions {
  // Replace the candidate ssh.json paths when present.
  std::optional<std::vector<std::filesystem::path>> config_paths;
  std::string ssh_program = "ssh";
  RunnerTiming timing;
};

engine::ToolPtr make_ssh_run_tool(SshRunToolOptions options = {});

}  // namespace orvik::agent::tools
