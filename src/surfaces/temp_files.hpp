#pragma once
// Files the page fills with bytes and gets real paths of, all in one private folder of this
// process (mode 0700, made with mkdtemp, named after the process) under names that begin with
// our prefix. Appends and removals take a path from the page and act only on such a file.
//
// The folder goes with the process: it is removed when the program exits, and when the program
// sets up its commands the folders this user's earlier runs left (a crash, a kill) are removed
// once no living process has the id they name. The program restarting itself keeps its process
// id, and so its folder and the paths the page holds.
#include <tl/expected.hpp>

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace orvik::surfaces {

inline constexpr std::string_view kTempFilePrefix = "orvik_upload_";

class TempFiles {
 public:
  // Files under a private folder made below `parent` on first use. Takes this process's folder
  // from before a restart, and removes the folders of this user's ended runs.
  explicit TempFiles(std::filesystem::path parent);
  // Removes the folder with what it holds.
  ~TempFiles();
  TempFiles(const TempFiles&) = delete;
  TempFiles& operator=(const TempFiles&) = delete;

  // The folder, made on first use.
  tl::expected<std::filesystem::path, std::string> folder();

  tl::expected<std::string, std::string> create(std::string_view file_name, std::string_view bytes);
  tl::expected<std::string, std::string> create_empty(std::string_view file_name);
  tl::expected<void, std::string> append(const std::string& file_path, std::string_view bytes);
  tl::expected<void, std::string> cleanup(const std::string& file_path);

 private:
  // A path the page gave that names one of our files: in our folder, with our prefix.
  tl::expected<std::filesystem::path, std::string> ours(const std::string& file_path);
  tl::expected<std::string, std::string> make(std::string base_name, std::string_view bytes);

  std::filesystem::path parent_;
  std::mutex mu_;  // guards folder_
  std::filesystem::path folder_;
};

// The process's temporary files, in the user's temporary directory.
TempFiles& process_temp_files();

}  // namespace orvik::surfaces
