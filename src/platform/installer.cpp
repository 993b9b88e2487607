#include "platform/installer.hpp"

#include <fmt/format.h>

#include <system_error>

#include "base/async/runtime.hpp"
#include "base/fs.hpp"
#include "base/process.hpp"

namespace orvik::platform {

tl::expected<void, std::string> replace_program(const std::filesystem::path& executable,
                                                std::string_view package) {
  base::AtomicWriteOptions options;
  options.mode = 0755;
  return base::atomic_write(executable, package, options);
}

tl::expected<int, std::string> run_installer_program(const std::string& program,
                                                     const std::vector<std::string>& args) {
  base::ChildSpec spec;
  spec.program = program;
  spec.args = args;
  spec.out = base::Stdio::inherit();
  spec.err = base::Stdio::inherit();
  spec.kill_on_drop = false;
  auto child = base::ChildProcess::spawn(spec, base::async::Runtime::shared().executor());
  if (!child) return tl::unexpected(child.error());
  base::ExitStatus status = child->wait_blocking();
  if (!status.code) return tl::unexpected("the installer ended with " + status.text());
  return *status.code;
}

tl::expected<void, std::string> run_package_installer(const std::string& program,
                                                      std::string_view package) {
  auto folder = base::make_private_temp_dir("orvik_update");
  if (!folder) return tl::unexpected(folder.error());
  const std::filesystem::path file = *folder / "update-package";
  tl::expected<void, std::string> outcome = base::write_private_file(file, package);
  if (outcome) {
    auto code = run_installer_program(program, {file.string()});
    if (!code) {
      outcome = tl::unexpected(code.error());
    } else if (*code != 0) {
      outcome = tl::unexpected(fmt::format("the installer exited with code {}", *code));
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(*folder, ignored);
  return outcome;
}

}  // namespace orvik::platform
