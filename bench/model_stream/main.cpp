// Two measures of the model stream:
//   bench_model_stream fetch URL [N] N streamed calls (default 1) through the client and the
//                                    assembler against URL (a base URL), in one process; prints
//                                    "<content bytes> <best seconds> <first call's seconds>
//                                    <sha256 of the content> <peak resident bytes>"
//   bench_model_stream raw URL       the same request through the HTTP client alone, each piece
//                                    raced against the idle timer and the token as the model
//                                    client does, nothing parsed; prints "<body bytes> <seconds>
//                                    <pieces>": the floor under the first measure
//   bench_model_stream [gbench args] the repetition detector's cost per check over a full window,
//                                    and the handling of a received body without the network
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "agent/engine/agent_http_client.hpp"
#include "agent/engine/delta_scan.hpp"
#include "agent/engine/model_settings.hpp"
#include "agent/engine/repetition.hpp"
#include "agent/engine/reply_assembler.hpp"
#include "agent/engine/sse_lines.hpp"
#include "agent/engine/stream_client.hpp"
#include "base/async/clock.hpp"
#include "base/async/race.hpp"
#include "base/async/runtime.hpp"
#include "base/crypto.hpp"
#include "base/proxy_env.hpp"

namespace engine = orvik::agent::engine;
namespace base = orvik::base;

namespace {

// The process's peak resident memory so far, in bytes (VmHWM), or 0.
std::size_t peak_resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  std::size_t kb = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmHWM: %zu kB", &kb) == 1) break;
  }
  std::fclose(f);
  return kb * 1024;
}

// One streamed call through the client and the assembler; seconds, or a negative number. The
// reply's text is kept until the next call, as a program keeps it.
double fetch_once(const char* base_url, std::string& content) {
  engine::ModelSettings s;
  s.base_url = base_url;
  s.model = "bench";
  orvik::agent::common::ChatMessage user;
  user.content = "go";
  std::size_t shown = 0;
  engine::StreamCallbacks cb;
  cb.on_text = [&](std::string_view t) { shown += t.size(); };
  const auto start = std::chrono::steady_clock::now();
  auto result = boost::asio::co_spawn(orvik::base::async::Runtime::shared().make_strand(),
                                      engine::stream_chat_completion(s, {user}, {}, cb, {}),
                                      boost::asio::use_future)
                    .get();
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!result) {
    std::fprintf(stderr, "model call failed: %s\n", result.error().message.c_str());
    return -1;
  }
  content = std::move(result->content);
  return secs;
}

// `rounds` calls in one process: the first pays for faulting in the reply's memory, later ones
// run as a long-lived program's calls do. Prints "<content bytes> <best> <first> <sha256 of
// the content> <peak resident bytes>".
int fetch(const char* base_url, int rounds) {
  orvik::base::set_proxy_env({});
  // The process-wide client (with its trusted roots) is built once, before the clock starts.
  (void)engine::shared_http_client();
  std::string content;
  double first = 0, best = 0;
  for (int i = 0; i < rounds; ++i) {
    content.clear();
    content.shrink_to_fit();  // the last reply goes before the next comes, as in a conversation
    const double secs = fetch_once(base_url, content);
    if (secs < 0) return 1;
    if (i == 0) first = best = secs;
    best = std::min(best, secs);
  }
  std::printf("%zu %.4f %.4f %s %zu\n", content.size(), best, first,
              base::sha256_hex(content).c_str(), peak_resident_bytes());
  return 0;
}

boost::asio::awaitable<int> read_raw(std::string base_url) {
  engine::ModelSettings s;
  s.base_url = base_url;
  s.model = "bench";
  base::HttpRequest request;
  request.method = "POST";
  request.url = engine::provider_url(s, "/chat/completions");
  request.headers = engine::build_provider_headers(s, true);
  request.body = std::string("{}");
  base::async::CancellationToken cancel;
  auto& clock = base::async::system_clock();
  const auto idle =
      std::chrono::duration_cast<base::async::Clock::Duration>(std::chrono::minutes(5));
  (void)engine::shared_http_client();
  const auto start = std::chrono::steady_clock::now();
  auto open = engine::shared_http_client().open(std::move(request));
  auto head = co_await base::async::first_of(std::move(open), cancel, clock, idle);
  if (!head || !*head) co_return 1;
  base::HttpStream stream = std::move(**head);
  std::size_t bytes = 0, pieces = 0;
  std::string piece;
  for (;;) {
    auto next = stream.next(piece);
    auto got = co_await base::async::first_of(std::move(next), cancel, clock, idle);
    if (!got || !*got) co_return 1;
    if (!**got) break;
    bytes += piece.size();
    ++pieces;
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%zu %.4f %zu\n", bytes, secs, pieces);
  co_return 0;
}

int raw(const char* base_url) {
  orvik::base::set_proxy_env({});
  return boost::asio::co_spawn(orvik::base::async::Runtime::shared().make_strand(),
                               read_raw(base_url), boost::asio::use_future)
      .get();
}

// Text of distinct random words: the case where a check finds nothing and tries every candidate.
std::string random_words(std::size_t bytes, bool accented) {
  std::mt19937 rng(11);
  const char* letters[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "k",        "l",
                           "m", "n", "o", "p", "r", "s", "t", "u", "v", "\xc3\xa9", "\xc3\xb6"};
  const int n = accented ? 22 : 20;
  std::string out;
  while (out.size() < bytes) {
    const int len = 3 + static_cast<int>(rng() % 7);
    for (int i = 0; i < len; ++i) out += letters[rng() % n];
    out += rng() % 9 == 0 ? ", " : " ";
  }
  return out;
}

void BM_RepetitionCheckFullWindow(benchmark::State& state) {
  const bool accented = state.range(0) != 0;
  const auto chunk = static_cast<std::size_t>(state.range(1));
  const std::string text = random_words(4 << 20, accented);
  engine::RepetitionDetector d;
  engine::detect_repetition(d, std::string_view(text).substr(0, 30000));  // a full window
  std::size_t at = 30000;
  for (auto _ : state) {
    // At least 32 new units, so each call runs one check of the full window.
    if (at + chunk + 24 > text.size()) at = 30000;
    std::size_t end = at + chunk;
    while ((static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    benchmark::DoNotOptimize(
        engine::detect_repetition(d, std::string_view(text).substr(at, end - at)));
    at = end;
  }
  state.SetLabel(std::string(accented ? "accented (ICU path), " : "ASCII, ") +
                 std::to_string(chunk) + "-byte chunks");
}
BENCHMARK(BM_RepetitionCheckFullWindow)
    ->ArgsProduct({{0, 1}, {40, 256}})
    ->Unit(benchmark::kMicrosecond);

// A check that normalizes and tokenizes all of a 24000-unit window from scratch.
void BM_RepetitionWholeWindowScan(benchmark::State& state) {
  const std::string text = random_words(24000, false);
  for (auto _ : state) benchmark::DoNotOptimize(engine::find_repetition(text));
}
BENCHMARK(BM_RepetitionWholeWindowScan)->Unit(benchmark::kMicrosecond);

// The body of a streamed reply as the loopback fake writes it: content deltas of `delta` bytes
// of distinct words, a finish event and "[DONE]".
std::string event_body(std::size_t bytes, std::size_t delta) {
  const std::string pool = random_words(1 << 20, false);
  std::string body;
  body.reserve(bytes + 256);
  std::size_t at = 0;
  while (body.size() < bytes) {
    if (at + delta > pool.size()) at = 0;
    body += "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"";
    body.append(pool, at, delta);
    at += delta;
    body += "\"}}]}\n\n";
  }
  body += "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n";
  body += "data: [DONE]\n\n";
  return body;
}

// Everything the model call does with a body it has received, without the network: lines,
// event reading, the assembler with its filters; in 1 MiB pieces, as the HTTP client hands
// them over. The first arrival of a reply's memory is left out (the reply is built twice
// before timing), so this is the work per byte of a long-lived program.
void BM_HandleReceivedStream(benchmark::State& state) {
  const std::string body = event_body(16 << 20, static_cast<std::size_t>(state.range(0)));
  constexpr std::size_t kPiece = 1 << 20;
  std::size_t content = 0;
  auto run = [&] {
    engine::SseLineReader lines;
    engine::DeltaScanner scanner;
    engine::StreamCallbacks cb;
    std::size_t shown = 0;
    cb.on_text = [&](std::string_view t) { shown += t.size(); };
    engine::ReplyAssembler assembler({}, std::move(cb));
    std::string scratch;
    for (std::size_t i = 0; i < body.size(); i += kPiece) {
      lines.push(std::string_view(body).substr(i, kPiece));
      while (auto line = lines.next_line()) {
        auto payload = engine::sse_data_payload(*line, scratch);
        if (!payload || payload->empty() || *payload == "[DONE]") continue;
        if (engine::handle_stream_payload(assembler, &scanner, *payload)) return;
      }
    }
    content = assembler.complete_reply().content.size();
  };
  run();
  run();
  for (auto _ : state) run();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["content_MB"] = static_cast<double>(content) / 1e6;
}
BENCHMARK(BM_HandleReceivedStream)->Arg(256)->Arg(4096)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "fetch") == 0) {
    return fetch(argv[2], argc >= 4 ? std::atoi(argv[3]) : 1);
  }
  if (argc >= 3 && std::strcmp(argv[1], "raw") == 0) return raw(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
