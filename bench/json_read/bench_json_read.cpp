// Reading a saved agent conversation of about 5 MB into its records: the strict typed read
// (tokenizer, positions, record rules) against simdjson On-Demand reading the same records with
// the same checks (ondemand_peer.cpp); a plain nlohmann parse and the strict parse alone beside.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "session.hpp"

namespace {

namespace json = orvik::base::json;
using orvik::base::Json;

using bench::ChatMessage;
using bench::Role;
using bench::Session;
using bench::SessionMeta;
using bench::ToolCall;
using bench::Usage;

tl::expected<Role, std::string> read_role(const json::Node& node) {
  auto index = json::read_variant_index(node, {"system", "user", "assistant", "tool"});
  if (!index) return tl::unexpected(std::move(index.error()));
  return static_cast<Role>(*index);
}

}  // namespace

namespace bench {

tl::expected<ToolCall, std::string> ToolCall::from_json(const json::Node& node) {
  ToolCall t;
  auto ok =
      json::read_record(node, "ToolCall", json::required("id", t.id),
                        json::required("name", t.name), json::required("arguments", t.arguments));
  if (!ok) return tl::unexpected(std::move(ok.error()));
  return t;
}

tl::expected<Usage, std::string> Usage::from_json(const json::Node& node) {
  Usage u;
  auto ok = json::read_record(node, "Usage", json::required("inputTokens", u.input_tokens),
                              json::defaulted("outputTokens", u.output_tokens));
  if (!ok) return tl::unexpected(std::move(ok.error()));
  return u;
}

tl::expected<ChatMessage, std::string> ChatMessage::from_json(const json::Node& node) {
  ChatMessage m;
  auto ok = json::read_record(
      node, "ChatMessage", json::required("role", m.role, read_role),
      json::defaulted("content", m.content), json::defaulted("toolCallId", m.tool_call_id),
      json::defaulted("toolName", m.tool_name), json::defaulted("reasoning", m.reasoning),
      json::defaulted("finishReason", m.finish_reason), json::defaulted("toolCalls", m.tool_calls),
      json::defaulted("usage", m.usage), json::defaulted("error", m.error));
  if (!ok) return tl::unexpected(std::move(ok.error()));
  return m;
}

tl::expected<SessionMeta, std::string> SessionMeta::from_json(const json::Node& node) {
  SessionMeta s;
  auto ok = json::read_record(
      node, "SessionMeta", json::required("id", s.id), json::required("cwd", s.cwd),
      json::required("model", s.model), json::required("createdAt", s.created_at),
      json::defaulted("updatedAt", s.updated_at), json::defaulted("title", s.title));
  if (!ok) return tl::unexpected(std::move(ok.error()));
  return s;
}

tl::expected<Session, std::string> Session::from_json(const json::Node& node) {
  Session s;
  auto ok = json::read_record(node, "PersistedSession", json::required("meta", s.meta),
                              json::required("messages", s.messages));
  if (!ok) return tl::unexpected(std::move(ok.error()));
  return s;
}

}  // namespace bench

namespace {

// A pretty-printed session of roughly `target` bytes: prose with accents and emoji, code with
// quotes and line feeds, tool calls whose arguments are JSON texts, usage counters.
std::string make_document(std::size_t target) {
  std::mt19937 gen(7);
  const std::vector<std::string> words = {"the",   "file",     "perché", "funzione", "città",
                                          "value", "return",   "è",      "compile",  "errore",
                                          "🙂",  "path",     "const",  "modulo",   "test",
                                          "già",   "function", "cache",  "aggiorna"};
  auto prose = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (i) s += (gen() % 12 == 0) ? "\n" : " ";
      s += words[gen() % words.size()];
    }
    return s;
  };
  Json messages = Json::array();
  std::size_t approx = 0;
  for (int i = 0; approx < target; ++i) {
    Json m;
    switch (i % 4) {
      case 0:
        m = {{"role", "user"}, {"content", prose(40 + gen() % 80)}};
        break;
      case 1: {
        Json args = {{"path", "src/module_" + std::to_string(i) + ".cpp"},
                     {"old", "int f() {\n  return \"x\";\n}"},
                     {"new", prose(20)}};
        m = {{"role", "assistant"},
             {"content", prose(60 + gen() % 120)},
             {"reasoning", prose(30)},
             {"finishReason", "tool_calls"},
             {"toolCalls", Json::array({{{"id", "call_" + std::to_string(i)},
                                         {"name", "edit_file"},
                                         {"arguments", args.dump()}}})},
             {"usage", {{"inputTokens", 1000 + i}, {"outputTokens", 200 + i % 97}}}};
        break;
      }
      case 2:
        m = {{"role", "tool"},
             {"toolCallId", "call_" + std::to_string(i - 1)},
             {"toolName", "edit_file"},
             {"content", "```cpp\n" + prose(150 + gen() % 200) + "\n```"}};
        break;
      default:
        m = {{"role", "assistant"}, {"content", prose(80)}, {"finishReason", "stop"}};
        break;
    }
    approx += m.dump().size() + 40;
    messages.push_back(std::move(m));
  }
  const Json doc = {{"meta",
                     {{"id", "s-1"},
                      {"cwd", "/home/user/project"},
                      {"model", "kelvo-coder"},
                      {"createdAt", "2024-05-01T10:00:00.000Z"},
                      {"updatedAt", "2024-05-01T12:00:00.000Z"},
                      {"title", "Refactor"}}},
                    {"messages", messages}};
  return doc.dump(2);
}

const std::string& document() {
  static const std::string doc = make_document(5 * 1000 * 1000);
  return doc;
}

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    Json value = Json::parse(doc);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void BM_StrictTypedRead(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto session = json::read_document<Session>(doc);
    if (!session) state.SkipWithError(session.error().c_str());
    benchmark::DoNotOptimize(session);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
  state.counters["document_bytes"] = static_cast<double>(doc.size());
}

void BM_StrictParseOnly(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto node = json::parse(doc);
    benchmark::DoNotOptimize(node);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void BM_OnDemandTypedRead(benchmark::State& state) {
  const std::string& doc = document();
  bench::OnDemandReader reader(doc);
  for (auto _ : state) {
    auto session = reader.read();
    if (!session) state.SkipWithError(session.error().c_str());
    benchmark::DoNotOptimize(session);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

BENCHMARK(BM_OnDemandTypedRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StrictTypedRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StrictParseOnly)->Unit(benchmark::kMillisecond);

}  // namespace

// Both readers must give the same records before either is timed.
int main(int argc, char** argv) {
  auto strict = json::read_document<Session>(document());
  auto ondemand = bench::OnDemandReader(document()).read();
  if (!strict || !ondemand || !(*strict == *ondemand)) {
    std::fprintf(stderr, "the readers disagree: %s / %s\n",
                 strict ? "read" : strict.error().c_str(),
                 ondemand ? "read" : ondemand.error().c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
