/*
 * Runs a local command-line tool in a project folder and turns its output into a repository map or
 * a graph. Both commands share one path: check the folder, choose an executable, run it there with
 * a single flag, then decode and trim its two output streams. They part afterwards, since the map
 * is plain text with a summary on stderr and the graph is a JSON document on stdout. A run that
 * ends badly is also treated differently: the map reports it inside its result, the graph as an
 * error.
 */
#include "devtools/repo_tools.hpp"

#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <exception>
#include <optional>
#include <utility>

#include "agent_host/agent_runtime.hpp"
#include "base/async/cancellation.hpp"
#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

namespace orvik::devtools {

namespace fs = std::filesystem;

namespace {

// Exists only for a run that was carried out; a tool that could not be run is an error instead, so
// success false means it ran and did not succeed.
struct ToolRun {
  bool success = false;
  std::string stdout_text;  // decoded and trimmed
  std::string stderr_text;  // decoded and trimmed
};

// The trimmed view points into the local string, so it is copied into a new string before that
// local goes away.
std::string decoded_trimmed(std::string_view bytes) {
  const std::string text = base::sanitize_utf8(bytes);
  return std::string(base::trim_view(text, base::WhiteSpace::UnicodeOnly));
}

// An installed launcher that is there and is not the running program (a link to it, say).
bool installed_tool(const fs::path& path) {
  // stat follows links, so a dangling link counts as not installed.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !base::is_running_program(path);
}

// The common start of both commands: the folder, the tool, one run of it there.
boost::asio::awaitable<tl::expected<ToolRun, std::string>> run_repo_tool(
    std::string folder, const ResourceDir& resources, std::string_view flag,
    const RepoToolSetup& setup) {
  // resources and setup are references held across the suspension below. They stay valid because
  // both callers keep them as by-value parameters in their own coroutine frames while awaiting
  // this one.
  if (auto valid = validate_selected_folder(folder); !valid) {
    co_return tl::unexpected(std::move(valid.error()));
  }
  auto tool = resolve_repo_map_tool(resources);
  if (!tool) co_return tl::unexpected(std::move(tool.error()));
  base::ProcessSpec spec;
  spec.program = tool->string();
  spec.args = {std::string(flag)};
  // The folder is used exactly as given; validation trims it only to detect a blank one.
  spec.cwd = folder;
  spec.stdout_cap = setup.output_cap;
  spec.stderr_cap = setup.output_cap;
  auto running = base::run_process(std::move(spec), base::async::CancellationToken(), setup.limit);
  auto done = co_await std::move(running);
  if (!done) co_return tl::unexpected("Impossibile avviare la CLI: " + done.error());
  ToolRun out;
  out.success = done->success();
  out.stdout_text = decoded_trimmed(done->stdout_text);
  out.stderr_text = decoded_trimmed(done->stderr_text);
  co_return out;
}

}  // namespace

base::OrderedJson RepoMapResult::to_json() const {
  base::OrderedJson out = base::OrderedJson::object();
  out["ok"] = ok;
  out["map"] = map;
  out["fileCount"] = file_count;
  out["message"] = message;
  return out;
}

tl::expected<void, std::string> validate_selected_folder(std::string_view folder) {
  if (base::trim_view(folder, base::WhiteSpace::UnicodeOnly).empty()) {
    return tl::unexpected(std::string("Nessuna cartella selezionata."));
  }
  struct stat st {};
  const std::string path(folder);
  // c_str() would end at an embedded NUL, so "/a" followed by NUL and "b" would be checked as
  // "/a"; such text is refused first.
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0 ||
      !S_ISDIR(st.st_mode)) {
    return tl::unexpected(std::string("La cartella selezionata non esiste."));
  }
  return {};
}

tl::expected<fs::path, std::string> resolve_repo_map_tool(const ResourceDir& resources) {
  // Order of preference: the runtime from the resources, the installed runtime, the zandrel copy
  // from the resources, the installed zandrel. The installed paths only say where a launcher would
  // be, so those two also need installed_tool to confirm a file is there.
  if (auto runtime = agent_host::resolve_local_agent_binary(resources)) return *runtime;
  if (auto installed = orvik_installed_exe_path(); installed && installed_tool(*installed)) {
    return *installed;
  }
  if (auto cli = resolve_resource_cli(resources)) return *cli;
  if (auto installed = cli_installed_exe_path(); installed && installed_tool(*installed)) {
    return *installed;
  }
  return tl::unexpected(std::string(
      "Il componente locale per l'analisi del progetto non è incluso in questa build."));
}

// Returns the first word made of digits alone, with one leading plus allowed. "Mapped +12 files"
// gives 12, while "v2" and "12," are passed over.
std::uint32_t repo_map_file_count(std::string_view summary) {
  std::size_t i = 0;
  while (i < summary.size()) {
    if (std::size_t w = base::white_space_at(summary, i, base::WhiteSpace::UnicodeOnly)) {
      i += w;
      continue;
    }
    std::size_t end = i;
    while (end < summary.size() &&
           base::white_space_at(summary, end, base::WhiteSpace::UnicodeOnly) == 0) {
      ++end;
    }
    std::string_view word = summary.substr(i, end - i);
    // Moves past the word before it is judged, so each continue below still advances the scan.
    i = end;
    if (word.starts_with('+')) word.remove_prefix(1);
    // A lone "+" is empty by now and would otherwise pass the digit loop as the number 0.
    if (word.empty()) continue;
    std::uint64_t value = 0;
    bool number = true;
    for (char c : word) {
      // Testing value before multiplying keeps the 64-bit sum from overflowing, as it never
      // exceeds 4294967295 * 10 + 9. A word such as 4294967296 leaves the loop as a number and is
      // turned down by the range check after it.
      if (c < '0' || c > '9' || value > 0xFFFFFFFFu) {
        number = false;
        break;
      }
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (number && value <= 0xFFFFFFFFu) return static_cast<std::uint32_t>(value);
  }
  // No usable number was found; the caller cannot tell this from a summary that says 0.
  return 0;
}

boost::asio::awaitable<tl::expected<RepoMapResult, std::string>> build_repo_map(
    std::string folder, ResourceDir resources, RepoToolSetup setup) {
  auto running = run_repo_tool(std::move(folder), resources, "--print-repo-map", setup);
  auto run = co_await std::move(running);
  if (!run) co_return tl::unexpected(std::move(run.error()));
  RepoMapResult out;
  out.ok = run->success;
  out.map = std::move(run->stdout_text);
  out.file_count = repo_map_file_count(run->stderr_text);
  // The tool's stderr serves both ways: as the summary on success, and as the reason after the
  // prefix on failure.
  out.message = run->success ? run->stderr_text : "Analisi non riuscita: " + run->stderr_text;
  co_return out;
}

boost::asio::awaitable<tl::expected<base::OrderedJson, std::string>> build_repo_graph(
    std::string folder, ResourceDir resources, RepoToolSetup setup) {
  auto running = run_repo_tool(std::move(folder), resources, "--repo-graph-json", setup);
  auto run = co_await std::move(running);
  if (!run) co_return tl::unexpected(std::move(run.error()));
  // Checked before parsing, so a failed run reports the tool's own stderr rather than a JSON error
  // about partial output.
  if (!run->success) {
    co_return tl::unexpected("Analisi del grafo non riuscita: " + run->stderr_text);
  }
  auto value = base::json::read_document<base::OrderedJson>(run->stdout_text);
  if (!value) co_return tl::unexpected("Output del grafo non valido: " + value.error());
  co_return std::move(*value);
}

}  // namespace orvik::devtools
