// Appending recordings as the page does it: chunks arrive as JSON byte arrays, are read into
// bytes and appended durably, one flush per chunk.
//
//   bench_vault_append make-source FILE BYTES        deterministic bytes for both sides
//   bench_vault_append append SOURCE TARGET CHUNK    seconds for the command's own work, on stdout
//   bench_vault_append dispatch SOURCE TARGET CHUNK  seconds for whole page calls through the
//                                                    framework and the command table, on stdout
//   bench_vault_append [benchmark flags]             the byte-array reader alone
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "commands/argument_text.hpp"
#include "commands/command_table.hpp"
#include "framework/headless/test_client.hpp"
#include "recordings/recording_vault_bytes.hpp"
#include "recordings/recording_vault_commands.hpp"
#include "recordings/recording_vault_rows.hpp"
#include "recordings/recording_vault_scope.hpp"

namespace {

namespace fs = std::filesystem;
using orvik::recordings::read_byte_array;

std::string json_byte_array(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size() * 4 + 2);
  text += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) text += ',';
    text += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  text += ']';
  return text;
}

int make_source(const char* file, std::size_t size) {
  std::mt19937_64 gen(2024);
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t v = gen();
    std::memcpy(&bytes[i], &v, 8);
  }
  std::ofstream(file, std::ios::binary) << bytes;
  return 0;
}

int append(const char* source, const char* target, std::size_t chunk) {
  std::ifstream in(source, std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  // The page's texts exist before the command runs: build them outside the timing.
  std::vector<std::string> texts;
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    texts.push_back(json_byte_array(std::string_view(bytes).substr(at, chunk)));
  }
  orvik::recordings::VaultRoots roots;
  const fs::path file(target);
  auto prepared = orvik::recordings::recording_vault_prepare(roots, file.parent_path().string());
  if (!prepared) {
    std::fprintf(stderr, "prepare: %s\n", prepared.error().c_str());
    return 1;
  }
  using Clock = std::chrono::steady_clock;
  Clock::duration reading{}, appending{};
  for (const auto& text : texts) {
    const auto t0 = Clock::now();
    auto content = read_byte_array(text);
    const auto t1 = Clock::now();
    if (!content) {
      std::fprintf(stderr, "content: %s\n", content.error().c_str());
      return 1;
    }
    auto size = orvik::recordings::recording_vault_append(roots, file.string(), *content);
    reading += t1 - t0;
    appending += Clock::now() - t1;
    if (!size) {
      std::fprintf(stderr, "append: %s\n", size.error().c_str());
      return 1;
    }
  }
  using Seconds = std::chrono::duration<double>;
  // Whole path first; the two parts after it for the report.
  std::printf("%.3f %.3f %.3f\n", Seconds(reading + appending).count(), Seconds(reading).count(),
              Seconds(appending).count());
  return 0;
}

// One page call as the headless backend delivers it; the answer's body, or nothing on failure.
std::optional<std::string> page_call(orvik::framework::headless::Harness& harness,
                                     std::string command, std::string body) {
  orvik::framework::IpcRequest request;
  request.webview_label = "main";
  request.frame_url = std::string(orvik::framework::headless::TestClient::LOCAL_PAGE);
  request.command = std::move(command);
  request.body = std::move(body);
  auto answered = std::make_shared<std::promise<orvik::framework::IpcResponse>>();
  request.respond = [answered](orvik::framework::IpcResponse r) { answered->set_value(r); };
  harness.backend().page_call(std::move(request));
  auto response = answered->get_future().get();
  if (!response.ok) {
    std::fprintf(stderr, "%s: %s\n", command.c_str(), response.body.c_str());
    return std::nullopt;
  }
  return response.body;
}

int dispatch(const char* source, const char* target, std::size_t chunk) {
  std::ifstream in(source, std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  const fs::path file(target);
  const std::string path_text = orvik::base::to_compact(orvik::base::Json(file.string()));
  // The page's call bodies exist before the calls: build them outside the timing.
  std::vector<std::string> bodies;
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    bodies.push_back("{\"filePath\":" + path_text + ",\"content\":" +
                     json_byte_array(std::string_view(bytes).substr(at, chunk)) + "}");
  }
  auto table = std::make_shared<orvik::commands::CommandTable>();
  table->add(orvik::recordings::command_rows());
  orvik::framework::WindowConfig main;
  main.label = "main";
  auto harness = orvik::framework::headless::Harness::start(
      orvik::framework::headless::test_context({main}),
      [table](orvik::framework::Builder& builder) {
        builder.invoke_handler(
            [table](orvik::framework::Invocation& inv) { return table->dispatch(inv); });
      });
  if (!harness) {
    std::fprintf(stderr, "harness: %s\n", harness.error().c_str());
    return 1;
  }
  const std::string dir_text =
      orvik::base::to_compact(orvik::base::Json(file.parent_path().string()));
  if (!page_call(**harness, "recording_vault_prepare", "{\"dir\":" + dir_text + "}")) return 1;
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  for (auto& body : bodies) {
    if (!page_call(**harness, "recording_vault_append", std::move(body))) return 1;
  }
  std::printf("%.3f\n", std::chrono::duration<double>(Clock::now() - t0).count());
  return 0;
}

void BM_ReadByteArray64K(benchmark::State& state) {
  std::mt19937 gen(1);
  std::string bytes(65536, '\0');
  for (auto& b : bytes) b = static_cast<char>(gen() & 0xFF);
  const std::string text = json_byte_array(bytes);
  for (auto _ : state) {
    auto got = read_byte_array(text);
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadByteArray64K);

// What a page call of an append costs before the command reads its bytes: the check of the
// whole body, and finding the two members in it.
std::string append_body_64k() {
  std::mt19937 gen(1);
  std::string bytes(65536, '\0');
  for (auto& b : bytes) b = static_cast<char>(gen() & 0xFF);
  return "{\"filePath\":\"/home/u/Documents/Zandrel/Registrazioni/take.webm\",\"content\":" +
         json_byte_array(bytes) + "}";
}

void BM_CheckAppendBody64K(benchmark::State& state) {
  const std::string body = append_body_64k();
  for (auto _ : state) benchmark::DoNotOptimize(orvik::base::check_json(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_CheckAppendBody64K);

void BM_FindAppendMembers64K(benchmark::State& state) {
  const std::string body = append_body_64k();
  for (auto _ : state) {
    benchmark::DoNotOptimize(orvik::commands::find_member_text(body, "filePath"));
    benchmark::DoNotOptimize(orvik::commands::find_member_text(body, "content"));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_FindAppendMembers64K);

// The containment check that every append makes before it touches the file.
void BM_VaultRootsContains(benchmark::State& state) {
  orvik::recordings::VaultRoots roots;
  const fs::path dir = fs::temp_directory_path() / "orvik-vault-bench-roots";
  fs::create_directories(dir);
  roots.add(dir);
  const std::string file = (dir / "recording.webm").string();
  for (auto _ : state) benchmark::DoNotOptimize(roots.contains(file));
  fs::remove_all(dir);
}
BENCHMARK(BM_VaultRootsContains);

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "make-source" && argc == 4) return make_source(argv[2], std::stoull(argv[3]));
  if (mode == "append" && argc == 5) return append(argv[2], argv[3], std::stoull(argv[4]));
  if (mode == "dispatch" && argc == 5) return dispatch(argv[2], argv[3], std::stoull(argv[4]));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
