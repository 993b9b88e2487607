/*
 * Answers registry questions by reading the system's files at each call; the only state kept is
 * the installer's root folder, so there is no cache to refresh. A scheme handler takes two steps:
 * a MIME association list names a desktop entry, and the Exec value of that entry is the result.
 * Sources that cannot be read are passed over or give an empty result, without an error.
 */
#include "platform/app_registry.hpp"

#include <dirent.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/fs.hpp"
#include "platform/installer.hpp"

namespace orvik::platform {

namespace {

std::string trim(std::string_view text) {
  // getline has already removed the newline; "\r" is in the set for files with CRLF line ends.
  std::size_t start = text.find_first_not_of(" \t\r");
  if (start == std::string_view::npos) return {};
  std::size_t end = text.find_last_not_of(" \t\r");
  return std::string(text.substr(start, end - start + 1));
}

// The value of `key` in `group` of a desktop-entry style file.
std::optional<std::string> ini_value(const std::filesystem::path& file, std::string_view group,
                                     std::string_view key) {
  std::ifstream in(file);
  std::string line;
  // Lines before the first group header belong to no group. The first matching key wins, and a
  // file that cannot be opened yields no lines and so no value.
  bool inside = false;
  while (std::getline(in, line)) {
    std::string text = trim(line);
    if (text.starts_with('[')) {
      inside = text == "[" + std::string(group) + "]";
      continue;
    }
    if (!inside) continue;
    std::size_t eq = text.find('=');
    if (eq == std::string::npos || trim(text.substr(0, eq)) != key) continue;
    return trim(text.substr(eq + 1));
  }
  return std::nullopt;
}

class LinuxAppRegistry : public AppRegistry {
 public:
  explicit LinuxAppRegistry(std::filesystem::path apps_root) : apps_root_(std::move(apps_root)) {}

  std::optional<std::string> protocol_handler_command(std::string_view scheme) const override {
    const std::string mime = "x-scheme-handler/" + std::string(scheme);
    // The order is the precedence: the user's own lists come before the system's at each level,
    // and the first list that leads to a usable Exec value decides.
    std::vector<std::filesystem::path> lists = {
        base::config_home() / "mimeapps.list", "/etc/xdg/mimeapps.list",
        base::data_home() / "applications/mimeapps.list", "/usr/share/applications/mimeapps.list"};
    std::vector<std::filesystem::path> folders = {base::data_home() / "applications",
                                                  "/usr/local/share/applications",
                                                  "/usr/share/applications"};
    for (const auto& list : lists) {
      auto desktops = ini_value(list, "Default Applications", mime);
      if (!desktops) continue;
      // The value may be a list: "a.desktop;b.desktop;" gives "a.desktop". Without a ";" find
      // returns npos and the whole value is taken.
      std::string first = desktops->substr(0, desktops->find(';'));
      // The name is joined to a folder below, so it must be a bare file name.
      if (first.empty() || first.find('/') != std::string::npos) continue;
      for (const auto& folder : folders) {
        auto exec = ini_value(folder / first, "Desktop Entry", "Exec");
        // Returned as written, with field codes such as %u still in it. If no folder has the
        // entry, the search goes on with the next list.
        if (exec) return exec;
      }
    }
    return std::nullopt;
  }

  std::vector<UninstallEntry> uninstall_entries() const override {
    std::vector<UninstallEntry> entries;
    for (InstallRecord& record : installed_apps(apps_root_)) {
      std::optional<std::string> publisher;
      // An empty publisher in the record becomes "no publisher" here.
      if (!record.publisher.empty()) publisher = std::move(record.publisher);
      entries.push_back(
          UninstallEntry{std::move(record.product_name), std::move(publisher), record.version});
    }
    return entries;
  }

  std::vector<std::string> running_executables() const override {
    std::vector<std::string> paths;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return paths;
    while (dirent* entry = ::readdir(proc)) {
      std::string_view name = entry->d_name;
      // Processes are the entries of /proc whose names are all digits.
      if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
      std::error_code ec;
      auto target = std::filesystem::read_symlink("/proc/" + std::string(name) + "/exe", ec);
      // The link cannot be read for kernel threads, for processes that just ended and for many of
      // other users; these are skipped. Several processes of one program give repeated paths.
      if (!ec) paths.push_back(target.string());
    }
    ::closedir(proc);
    return paths;
  }

 private:
  std::filesystem::path apps_root_;
};

}  // namespace

std::shared_ptr<AppRegistry> linux_app_registry(std::filesystem::path apps_root) {
  return std::make_shared<LinuxAppRegistry>(std::move(apps_root));
}

std::shared_ptr<AppRegistry> linux_app_registry() {
  return linux_app_registry(default_apps_root());
}

}  // namespace orvik::platform
