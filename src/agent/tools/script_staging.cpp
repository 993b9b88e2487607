/*
 * Turns a command into a script file on disk and collects the environment, time limit and
 * temporary folder that go with running it. wrap_shell_script builds the text and
 * stage_command_script writes what it is given unchanged, so wrapping has to come before staging.
 * The StagedScript that comes back owns the new folder, so it must outlive the shell that reads
 * the file. The environment helpers work on plain name and value pairs and keep their order.
 */
#include "agent/tools/script_staging.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "agent/common/paths.hpp"
#include "agent/tools/tool_conventions.hpp"
#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/proxy_env.hpp"
#include "base/text.hpp"

namespace orvik::agent::tools {

namespace fs = std::filesystem;

namespace {

// Entries must be upper case: is_allowed_env_var upper-cases the name it is given but not the
// list, so a lower-case entry would never match.
constexpr std::string_view kAllowedNames[] = {
    "PATH",
    "HOME",
    "USER",
    "LOGNAME",
    "SHELL",
    "TMPDIR",
    "TMP",
    "TEMP",
    "SYSTEMROOT",
    "WINDIR",
    "COMSPEC",
    "PATHEXT",
    "USERPROFILE",
    "APPDATA",
    "LOCALAPPDATA",
    "PROGRAMDATA",
    "PROGRAMFILES",
    "PROGRAMFILES(X86)",
    "COMMONPROGRAMFILES",
    "PSMODULEPATH",
    "SYSTEMDRIVE",
    "HOMEDRIVE",
    "HOMEPATH",
    "USERNAME",
    "PROCESSOR_ARCHITECTURE",
    "NUMBER_OF_PROCESSORS",
    "LANG",
    "TERM",
    "COLORTERM",
    "NO_COLOR",
    "CI",
    "CARGO_HOME",
    "RUSTUP_HOME",
    "GOROOT",
    "GOPATH",
    "JAVA_HOME",
    "GRADLE_HOME",
    "MAVEN_HOME",
    "M2_HOME",
    "NVM_DIR",
    "NVM_BIN",
    "NODE_PATH",
    "PNPM_HOME",
    "BUN_INSTALL",
    "VIRTUAL_ENV",
    "CONDA_PREFIX",
    "SDKMAN_DIR",
    "DOTNET_ROOT",
    "ANDROID_HOME",
    "ANDROID_SDK_ROOT",
    "CC",
    "CXX",
    "AR",
    "CMAKE_PREFIX_PATH",
    "PKG_CONFIG_PATH",
};

}  // namespace

std::string wrap_shell_script(std::string_view command, bool host_is_windows) {
  // The line feed comes first so that the marker starts its own line even after output without a
  // final one. The marker text is spelt out here and has to stay equal to kCwdMarker.
  const std::string_view trap =
      host_is_windows
          ? R"sh(trap 'printf "\n__ORVIK_CWD__%s" "$(pwd -W 2>/dev/null || pwd)"' EXIT)sh"
          : R"sh(trap 'printf "\n__ORVIK_CWD__%s" "$PWD"' EXIT)sh";
  // The trap is set before the command so that an early exit still reports: `cd /tmp; exit 3`
  // prints the marker with /tmp and ends with status 3.
  std::string out(trap);
  out += '\n';
  out += command;
  return out;
}

StagedScript::StagedScript(fs::path dir, fs::path script_path)
    : dir_(std::move(dir)), script_path_(std::move(script_path)) {}

StagedScript::~StagedScript() { remove(); }

// The source is left with an empty dir_, which makes its destructor do nothing; otherwise the
// folder could be deleted under the new owner.
StagedScript::StagedScript(StagedScript&& other) noexcept
    : dir_(std::exchange(other.dir_, {})), script_path_(std::exchange(other.script_path_, {})) {}

StagedScript& StagedScript::operator=(StagedScript&& other) noexcept {
  if (this != &other) {
    // Our own folder goes first, because its path is lost once dir_ is overwritten.
    remove();
    dir_ = std::exchange(other.dir_, {});
    script_path_ = std::exchange(other.script_path_, {});
  }
  return *this;
}

// An empty dir_ means nothing is owned. Errors are dropped, since this runs from the destructor,
// which has nobody to report to.
void StagedScript::remove() {
  if (dir_.empty()) return;
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
  dir_.clear();
}

tl::expected<StagedScript, std::string> stage_command_script(std::string_view script) {
  fs::path dir = host_temp_dir() / ("orvik-cmd-" + base::uuid_v4_simple());
  // One new folder: its parent must exist, and a folder already there is an error.
  if (::mkdir(dir.c_str(), 0700) != 0) return tl::unexpected(base::os_error_text(errno));
  // Ownership starts before the write, so a failed write removes the new folder on return.
  StagedScript staged(dir, dir / kScriptFileName);
  if (auto written = base::write_private_file(staged.script_path(), script); !written) {
    return tl::unexpected(written.error());
  }
  return staged;
}

std::vector<std::string> shell_command_args(const ShellSelection&, std::string_view script_path) {
  std::string path(script_path);
  // `C:\t\run.sh` becomes `C:/t/run.sh`, since a POSIX shell treats a backslash as an escape.
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return {path};
}

bool is_allowed_env_var(std::string_view name) {
  // Full upper-casing, so that a name spelt with a character such as U+017F (long s) compares
  // as its upper-case form does.
  const std::string upper = base::full_upper_case(name);
  for (std::string_view allowed : kAllowedNames) {
    if (upper == allowed) return true;
  }
  return upper.starts_with("LC_");
}

SplitEnv split_forwarded_env(const EnvList& env, const std::vector<std::string>& names) {
  SplitEnv out;
  for (const auto& pair : env) {
    bool named = false;
    for (const std::string& n : names) named = named || pair.first == n;
    (named ? out.forwarded : out.inherited).push_back(pair);
  }
  return out;
}

void strip_local_agent_env(EnvList& env) {
  std::erase_if(env, [](const auto& pair) { return pair.first == "ORVIK_LOCAL_AGENT"; });
}

EnvList allowed_environment() {
  EnvList out;
  // The copy base takes under the environment's lock: walking environ while another thread
  // sets a variable is not safe.
  for (const std::string& copy : base::copy_process_environment()) {
    const std::string_view entry(copy);
    const auto eq = entry.find('=');
    // The split is at the first "=", so `A=b=c` gives A and `b=c`. Entries without "=" or with an
    // empty name are skipped.
    if (eq == std::string_view::npos || eq == 0) continue;
    const std::string_view name = entry.substr(0, eq);
    const std::string_view value = entry.substr(eq + 1);
    if (!base::is_valid_utf8(name) || !base::is_valid_utf8(value)) continue;
    if (is_allowed_env_var(name)) out.emplace_back(name, value);
  }
  return out;
}

double parse_timeout_ms(const base::Json* value, double default_ms, double max_ms) {
  // NaN as the fallback sends an absent value through the same test as a non-finite one. With a
  // maximum of 600000, 500 becomes 1000 and 700000 becomes 600000; default_ms itself is not
  // bounded.
  const double n = number_value(value, std::nan(""));
  if (!std::isfinite(n)) return default_ms;
  if (n < 1000) return 1000;
  if (n > max_ms) return max_ms;
  return n;
}

fs::path host_temp_dir() {
  if (!base::process_env_var("FLATPAK_ID")) return base::temp_dir();
  fs::path base_dir;
  if (const auto cache = base::process_env_var("XDG_CACHE_HOME")) {
    base_dir = *cache;
  } else {
    base_dir = common::agent_home_dir() / ".cache";
  }
  fs::path dir = base_dir / "orvik-tmp";
  std::error_code ec;
  // A folder that already exists is no error here. It has to exist on return, because
  // stage_command_script creates one level only.
  fs::create_directories(dir, ec);
  if (ec) return base::temp_dir();
  return dir;
}

}  // namespace orvik::agent::tools
