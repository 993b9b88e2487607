// The repo map and graph of a generated repository through a scripted command-line agent, the
// folder check, which launcher runs the analysis, and the file count read from its summary.
#include "devtools/repo_tools.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "tooling_fixture.hpp"

namespace orvik::devtools {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testing::run;
using testing::TempHome;
using testing::write_bytes;
using testing::write_program;

// The agent's two analysis flags as the runtime answers them: the map on standard output and a
// summary on standard error, or the graph as one JSON document.
// clang-format off
constexpr std::string_view kTool = R"sh(#!/bin/bash
files=$(git ls-files | sort)
count=$(printf '%s\n' "$files" | grep -c .)
case "$1" in
  --print-repo-map)
    printf '\n%s\n\n' "$files"
    echo "Repo map: $count files, 3 symbols" >&2 ;;
  --repo-graph-json)
    list=$(printf '"%s",' $files | sed 's/,$//')
    printf '\n  {"files": [%s], "count": %d}\n\n' "$list" "$count" ;;
  *) exit 9 ;;
esac
)sh";
// clang-format on

class RepoToolsTest : public ::testing::Test {
 protected:
  RepoToolsTest() {
    fs::create_directories(repo());
    write_bytes(repo() / "src" / "main.cpp", "int main() {}\n");
    write_bytes(repo() / "src" / "util.hpp", "#pragma once\n");
    write_bytes(repo() / "README.md", "# r\n");
    const std::string git = "git -C '" + repo().string() + "' ";
    EXPECT_EQ(std::system((git + "init -q && " + git + "add -A").c_str()), 0);
    write_program(resources() / "orvik", kTool);
  }
  fs::path repo() const { return t.root() / "repo"; }
  fs::path resources() const { return t.root() / "app"; }

  TempHome t;
};

TEST_F(RepoToolsTest, MapAndGraphOfARepository) {
  auto map = run(build_repo_map(repo().string(), resources()));
  ASSERT_TRUE(map) << map.error();
  EXPECT_EQ(map->to_json().dump(),
            R"({"ok":true,"map":"README.md\nsrc/main.cpp\nsrc/util.hpp","fileCount":3,)"
            R"("message":"Repo map: 3 files, 3 symbols"})");
  auto graph = run(build_repo_graph(repo().string(), resources()));
  ASSERT_TRUE(graph) << graph.error();
  EXPECT_EQ(graph->dump(), R"({"files":["README.md","src/main.cpp","src/util.hpp"],"count":3})");

  write_program(resources() / "orvik",
                "#!/bin/sh\necho '{\"a\":1}'\necho ' broken ' >&2\nexit 2\n");
  EXPECT_EQ(run(build_repo_graph(repo().string(), resources())).error(),
            "Analisi del grafo non riuscita: broken");
  map = run(build_repo_map(repo().string(), resources()));
  EXPECT_EQ(
      map->to_json().dump(),
      R"({"ok":false,"map":"{\"a\":1}","fileCount":0,"message":"Analisi non riuscita: broken"})");
  write_program(resources() / "orvik", "#!/bin/sh\nexit 0\n");
  EXPECT_TRUE(run(build_repo_graph(repo().string(), resources()))
                  .error()
                  .starts_with("Output del grafo non valido: "));
}

TEST_F(RepoToolsTest, FolderAndToolChecks) {
  write_bytes(t.root() / "file", "x");
  for (auto [folder, text] : std::vector<std::pair<std::string, std::string>>{
           {"  ", "Nessuna cartella selezionata."},
           {(t.root() / "file").string(), "La cartella selezionata non esiste."},
           {(t.root() / "none").string(), "La cartella selezionata non esiste."},
           {" " + repo().string(), "La cartella selezionata non esiste."}}) {
    EXPECT_EQ(run(build_repo_map(folder, resources())).error(), text) << folder;
  }
  const ResourceDir empty = t.root() / "empty";
  const std::string none =
      "Il componente locale per l'analisi del progetto non è incluso in questa build.";
  EXPECT_EQ(resolve_repo_map_tool(empty).error(), none);
  EXPECT_EQ(run(build_repo_graph(repo().string(), empty)).error(), none);
  // Installed launchers, terminal command last.
  write_program(t.home() / ".local" / "bin" / "zandrel", "#!/bin/sh\n");
  EXPECT_EQ(*resolve_repo_map_tool(empty), t.home() / ".local" / "bin" / "zandrel");
  write_program(empty.value() / "cli" / "zandrel", "#!/bin/sh\n");
  EXPECT_EQ(*resolve_repo_map_tool(empty), empty.value() / "cli" / "zandrel");
  write_program(t.home() / ".local" / "bin" / "orvik", "#!/bin/sh\n");
  EXPECT_EQ(*resolve_repo_map_tool(empty), t.home() / ".local" / "bin" / "orvik");
  EXPECT_EQ(*resolve_repo_map_tool(resources()), resources() / "orvik");

  write_bytes(t.root() / "app2" / "orvik", "not executable");
  EXPECT_EQ(run(build_repo_map(repo().string(), t.root() / "app2")).error(),
            "Impossibile avviare la CLI: Permission denied (os error 13)");
}

// The desktop program lies beside its resources under the runtime's name: neither it nor a link
// to it, packaged or installed, is ever taken for the runtime, the terminal command or the repo
// tool, and every command says the runtime is not there.
TEST_F(RepoToolsTest, TheRunningProgramIsNeverTakenForTheRuntime) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path built = t.root() / "built";
  fs::create_directories(built);
  fs::create_symlink(self, built / "orvik");
  fs::create_symlink(self, built / "zandrel");
  fs::create_directories(t.home() / ".local" / "bin");
  fs::create_symlink(self, t.home() / ".local" / "bin" / "orvik");

  EXPECT_EQ(run(build_repo_map(repo().string(), built)).error(),
            "Il componente locale per l'analisi del progetto non è incluso in questa build.");
  EXPECT_EQ(install_orvik_launcher(built, "http://h", "tok", std::nullopt).error(),
            "L'agente locale non è incluso in questa build (cercato `orvik` nelle risorse "
            "dell'app).");
  EXPECT_FALSE(orvik_install_status(built).available);
  EXPECT_FALSE(cli_install_status(built).available);
  EXPECT_EQ(fs::read_symlink(t.home() / ".local" / "bin" / "orvik"), self);

  // A runtime beside it is found and runs.
  write_program(built / "cli" / "orvik", kTool);
  EXPECT_TRUE(orvik_install_status(built).available);
  auto map = run(build_repo_map(repo().string(), built));
  ASSERT_TRUE(map) << map.error();
  EXPECT_EQ(map->file_count, 3u);
}

TEST(RepoMapFileCount, FirstUnsignedWord) {
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"Repo map: 42 files, 7 symbols", 42},
      {"none here", 0},
      {"+ -3 x1 +007 files", 7},
      {"4294967296 big 4294967295", 4294967295u},
      {"count:\u00a012\u2003files", 12},
      {"", 0},
  };
  for (auto [text, count] : cases) EXPECT_EQ(repo_map_file_count(text), count) << text;
}

}  // namespace
}  // namespace orvik::devtools
