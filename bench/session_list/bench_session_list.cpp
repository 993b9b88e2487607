// Listing a working folder's saved sessions, metadata only.
//
//   bench_session_list generate <base> <cwd> <count> <bytes>   writes <count> session files
//   bench_session_list list <base> <cwd> [rounds]              lists them, prints the best time
//
// `list` prints one compact meta object per session on standard output (as `jq -c .meta`
// would) and "best <ms>" on standard error.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/common/conversation.hpp"
#include "agent/hub/session_files.hpp"
#include "base/json.hpp"

namespace common = orvik::agent::common;
namespace hub = orvik::agent::hub;

namespace {

// A conversation of about `bytes` bytes in the shapes a real session has: prompts, replies with
// reasoning and tool calls, tool results with code, escapes and non-ASCII text.
common::PersistedSession make_session(const std::string& cwd, int n, std::size_t bytes) {
  common::PersistedSession s;
  s.meta = {fmt::format("2025-03-07T09-05-{:02}-b{:05}", n % 60, n),
            cwd,
            "default",
            fmt::format("2025-03-07T09:05:{:02}.123Z", n % 60),
            "",
            fmt::format("Sessione n. {} — «refactor»", n)};
  s.messages.push_back({.role = common::ChatRole::System, .content = "You are Orvik."});
  const std::string code =
      "fn main() {\n\tprintln!(\"héllo {}\", 42);\n    let x = vec![1, 2, 3];\n}\n// città, naïve, "
      "日本語\n";
  std::string body;
  while (body.size() < 1500) body += code;
  std::size_t size = 0;
  for (int turn = 0; size < bytes; ++turn) {
    common::ChatMessage user{.role = common::ChatRole::User,
                             .content = fmt::format("Please fix the build, step {}.", turn)};
    common::ChatMessage assistant{
        .role = common::ChatRole::Assistant,
        .content = "Reading the file first.",
        .reasoning = "The error names src/main.rs; read it.",
        .finish_reason = "tool_calls",
        .tool_calls = std::vector<common::ToolCall>{{fmt::format("call_{}", turn), "read_file",
                                                     "{\"path\":\"src/main.rs\"}"}},
        .usage = common::Usage{static_cast<std::uint64_t>(1000 + turn)}};
    common::ChatMessage tool{.role = common::ChatRole::Tool,
                             .tool_call_id = fmt::format("call_{}", turn),
                             .tool_name = "read_file",
                             .content = body};
    for (auto* m : {&user, &assistant, &tool}) {
      std::string text;
      common::serialize_chat_message(*m, text);
      size += text.size() + 6;
      s.messages.push_back(std::move(*m));
    }
  }
  return s;
}

int generate(const char* base, const char* cwd, int count, std::size_t bytes) {
  for (int n = 0; n < count; ++n) {
    common::PersistedSession s = make_session(cwd, n, bytes);
    if (auto ok = hub::save_session_file(s, base, false); !ok) {
      std::fprintf(stderr, "save failed: %s\n", ok.error().c_str());
      return 1;
    }
  }
  return 0;
}

int list(const char* base, const char* cwd, int rounds) {
  double best = 1e300;
  std::vector<common::SessionMeta> metas;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    metas = hub::list_sessions_for_cwd(cwd, base);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  std::string out;
  for (const auto& m : metas) {
    out += orvik::base::to_compact(common::session_meta_to_value(m));
    out += '\n';
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fprintf(stderr, "best %.1f\n", best);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "generate" && argc == 6) {
    return generate(argv[2], argv[3], std::atoi(argv[4]), std::strtoul(argv[5], nullptr, 10));
  }
  if (mode == "list" && (argc == 4 || argc == 5)) {
    return list(argv[2], argv[3], argc == 5 ? std::max(1, std::atoi(argv[4])) : 3);
  }
  std::fprintf(stderr,
               "usage: bench_session_list generate <base> <cwd> <count> <bytes>\n"
               "       bench_session_list list <base> <cwd> [rounds]\n");
  return 2;
}
