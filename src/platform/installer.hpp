#pragma once
// Installing verified packages. This platform has no Windows Installer: a package of the
// program itself either replaces the program in its folder, or goes to an installer program
// the updater settings name; a sibling's package goes to that installer program with the
// arguments msiexec takes, and its exit code is read as msiexec's.
#include <tl/expected.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::platform {

// Puts `package` in place of the file at `executable` in one step (mode 0755).
tl::expected<void, std::string> replace_program(const std::filesystem::path& executable,
                                                std::string_view package);

// Writes `package` to a private temporary folder and runs `program <package file>`; succeeds
// when the program exits with 0. The folder is removed afterwards.
tl::expected<void, std::string> run_package_installer(const std::string& program,
                                                      std::string_view package);

// Runs `program` with `args` and waits without a time limit (blocking): its exit code, or the
// reason it could not be started or read.
tl::expected<int, std::string> run_installer_program(const std::string& program,
                                                     const std::vector<std::string>& args);

}  // namespace orvik::platform
