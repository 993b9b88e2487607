// The files the program keeps and reads back, each of which another program or a hand edit may
// have left in any state: the window state, the CA record, proxy.json, the agent's allowlist and
// CLI settings, the SSH server list, the suite's session file and a recording's manifest. The
// ones held in files are written to a private folder and read by the program's own loader.
// A record read back from what we would write is the same record.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "agent/common/cli_config.hpp"
#include "agent/engine/allowlist.hpp"
#include "agent/tools/ssh_servers.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "fuzz_target.hpp"
#include "platform/fake_secret_store.hpp"
#include "recordings/recording_vault.hpp"
#include "shell/suite_files.hpp"
#include "shell/window_state.hpp"
#include "trust/proxy_choice.hpp"
#include "trust/trusted_ca.hpp"

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kIdentifier = "com.example.fuzz";

// A private home with the folders the loaders look in, made at the first input.
const fs::path& private_home() {
  static const fs::path made = [] {
    char name[] = "/tmp/orvik-fuzz-settings-XXXXXX";
    if (::mkdtemp(name) == nullptr) std::abort();
    const fs::path root = name;
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    for (const fs::path& dir : {root / "config" / std::string(kIdentifier), root / "agent",
                                root / ".zandrel" / "suite", root / "vault"}) {
      fs::create_directories(dir);
    }
    for (const char* file : {"rec.webm", "sys.webm"}) {
      const orvik::base::UniqueFd fd(
          ::open((root / "vault" / file).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    }
    return root;
  }();
  return made;
}

// The input as the whole file at `path`, written plainly (no flush: nothing here needs the disk).
void put_file(const fs::path& path, std::string_view bytes) {
  const orvik::base::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.ok() || orvik::base::write_all(fd.get(), bytes) != 0) std::abort();
}

}  // namespace

ORVIK_FUZZ_TARGET(settings_files) {
  orvik::fuzz::Input in(data, size);
  const std::uint8_t mode = in.byte();
  const std::string_view text = in.rest();
  const fs::path& root = private_home();

  switch (mode % 8) {
    case 0: {
      const auto windows = orvik::shell::parse_window_state(text);
      const std::string written = orvik::shell::serialize_window_state(windows);
      ORVIK_FUZZ_CHECK(orvik::shell::parse_window_state(written) == windows, written);
      break;
    }
    case 1: {
      const auto record = orvik::trust::parse_trusted_ca_metadata(text);
      if (!record) break;
      const std::string written = orvik::trust::to_json_text(*record);
      ORVIK_FUZZ_CHECK(orvik::trust::parse_trusted_ca_metadata(written) == record, written);
      break;
    }
    case 2: {
      put_file(root / "config" / std::string(kIdentifier) / "proxy.json", text);
      orvik::platform::FakeSecretStore secrets;
      const auto choice = orvik::trust::load_proxy_override(kIdentifier, secrets);
      (void)orvik::trust::webview_proxy_for(choice);
      (void)orvik::trust::redact_proxy_url(choice.url);
      break;
    }
    case 3: {
      const fs::path folder = root / "agent";
      put_file(folder / "allowlist.json", text);
      const auto entry = orvik::agent::engine::load_allowlist_entry("/work/project", folder);
      (void)orvik::agent::engine::match_bash_prefix_grant("git status --short",
                                                          entry.bash_prefixes);
      break;
    }
    case 4: {
      put_file(root / "agent" / "settings.json", text);
      const auto settings =
          orvik::agent::common::read_json_config_file(root / "agent" / "settings.json");
      ORVIK_FUZZ_CHECK(settings.is_object());
      break;
    }
    case 5: {
      put_file(root / "agent" / "ssh.json", text);
      const auto servers =
          orvik::agent::tools::load_ssh_servers_from({root / "agent" / "ssh.json"});
      for (const auto& server : servers) {
        ORVIK_FUZZ_CHECK(!orvik::base::trim_view(server.name).empty());
        const auto lookup = orvik::agent::tools::resolve_ssh_server(servers, server.name);
        ORVIK_FUZZ_CHECK(lookup.found || !lookup.candidates.empty(), server.name);
        (void)orvik::agent::tools::describe_ssh_server(server);
      }
      (void)orvik::agent::tools::ssh_prompt_section(servers);
      break;
    }
    case 6: {
      put_file(root / ".zandrel" / "suite" / "session.json", text);
      const auto read = orvik::shell::read_suite_file("session.json");
      if (read && *read) ORVIK_FUZZ_CHECK(**read == text);
      break;
    }
    default: {
      const fs::path vault = root / "vault";
      put_file(vault / "rec.json", text);
      (void)orvik::recordings::read_recording_manifest(vault / "rec.json", vault / "rec.webm",
                                                       nullptr);
      (void)orvik::recordings::read_recording_manifest(vault / "rec.json", vault / "sys.webm",
                                                       nullptr);
      const auto listed = orvik::recordings::scan_vault_manifests(vault);
      ORVIK_FUZZ_CHECK(listed.has_value());
      const bool readable = orvik::base::is_valid_utf8(text);
      ORVIK_FUZZ_CHECK(listed->size() == (readable ? 1u : 0u));
      if (readable) ORVIK_FUZZ_CHECK(listed->front().json == text);
      break;
    }
  }
  return 0;
}
