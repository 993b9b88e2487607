#pragma once
// The application's folders, derived from its identifier with the XDG rules, read at each call
// (so tests can redirect them through the environment), and the process arguments.
#include <tl/expected.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::framework {

class PathResolver {
 public:
  PathResolver(std::string identifier, std::vector<std::string> args)
      : identifier_(std::move(identifier)), args_(std::move(args)) {}

  // $XDG_CONFIG_HOME/<identifier>
  tl::expected<std::filesystem::path, std::string> app_config_dir() const;
  // $XDG_DATA_HOME/<identifier>; Linux has one data folder, so data and local data are the same.
  tl::expected<std::filesystem::path, std::string> app_data_dir() const;
  tl::expected<std::filesystem::path, std::string> app_local_data_dir() const;
  // $XDG_CACHE_HOME/<identifier>
  tl::expected<std::filesystem::path, std::string> app_cache_dir() const;
  // "logs" in the local data folder.
  tl::expected<std::filesystem::path, std::string> app_log_dir() const;
  tl::expected<std::filesystem::path, std::string> home_dir() const;
  tl::expected<std::filesystem::path, std::string> download_dir() const;
  // The folder of the running executable, where the packaged helper programs lie.
  tl::expected<std::filesystem::path, std::string> resource_dir() const;
  tl::expected<std::filesystem::path, std::string> temp_dir() const;

  // The process arguments, the program path first.
  const std::vector<std::string>& args() const { return args_; }

  // Replaces a leading "$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG",
  // "$HOME", "$DOWNLOAD", "$RESOURCE" or "$TEMP" of a path pattern by its folder.
  tl::expected<std::string, std::string> expand_variables(std::string_view pattern) const;

 private:
  std::string identifier_;
  std::vector<std::string> args_;
};

// The arguments of the running process from /proc/self/cmdline.
std::vector<std::string> process_args();

}  // namespace orvik::framework
