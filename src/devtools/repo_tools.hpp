#pragma once
// The repo map and the repo graph of a project folder, which the command-line agent computes:
// which of the packaged or installed launchers runs it, the check of the folder, and what its
// run is turned into.
#include <tl/expected.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json_fwd.hpp"
#include "devtools/launcher_install.hpp"

namespace orvik::devtools {

struct RepoMapResult {
  bool ok = false;
  std::string map;
  std::uint32_t file_count = 0;
  std::string message;

  base::OrderedJson to_json() const;  // ok, map, fileCount, message
};

// "Nessuna cartella selezionata." for a blank folder, "La cartella selezionata non esiste." when
// the folder, as given, is no directory.
tl::expected<void, std::string> validate_selected_folder(std::string_view folder);

// The packaged runtime, the installed runtime, the packaged terminal command, the installed
// terminal command: the first that is there.
tl::expected<std::filesystem::path, std::string> resolve_repo_map_tool(
    const ResourceDir& resources);

// The first word of `summary` that is an unsigned 32-bit decimal (an optional "+", then digits);
// 0 when none is.
std::uint32_t repo_map_file_count(std::string_view summary);

// A run of the tool is bounded: one that outlives the limit is killed with its process group.
struct RepoToolSetup {
  std::chrono::milliseconds limit = std::chrono::minutes(10);
  std::size_t output_cap = std::size_t{64} << 20;
};

boost::asio::awaitable<tl::expected<RepoMapResult, std::string>> build_repo_map(
    std::string folder, ResourceDir resources, RepoToolSetup setup = {});
boost::asio::awaitable<tl::expected<base::OrderedJson, std::string>> build_repo_graph(
    std::string folder, ResourceDir resources, RepoToolSetup setup = {});

}  // namespace orvik::devtools
