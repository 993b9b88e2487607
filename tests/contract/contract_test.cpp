// Every program command, called from the program's own page in the real window, as the frontend
// calls it. commands.json beside this file holds one row per command of the frontend's contract:
// valid arguments for this machine and what a correct answer looks like here (a value of a
// shape, or one of the error texts the command gives on this machine). A second pass, made from
// the table's own parameter types, sends bad arguments of every kind and expects the command
// layer's texts, with nothing changed on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "../agent_engine/engine_test_support.hpp"
#include "../desktop/program_window.hpp"
#include "base/json.hpp"
#include "commands/command_table.hpp"
#include "framework/app.hpp"
#include "framework/invocation.hpp"
#include "framework/plugin.hpp"
#include "platform/app_registry.hpp"
#include "program_commands.hpp"
#include "scoped_env.hpp"
#include "source_paths.hpp"
#include "updates/update_commands.hpp"
#include "updates/updater_plugin.hpp"

namespace orvik::desktop::testing {
namespace {

using namespace std::chrono_literals;
using agent::engine::testing::FakeModelServer;
using agent::engine::testing::TempDir;
using base::Json;
using commands::ParamInfo;
using commands::ParamType;
namespace fs = std::filesystem;

constexpr int kDefaultLimitMs = 10000;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

// Why `value` is not of `shape`; nothing when it is. Shapes: "null", "string", "boolean",
// "number", "integer", "array", "object", "any"; {"record": Name} (exactly the record's keys),
// {"keys": [...]}, {"array_of": shape}, {"or": [shape...]}, {"equals": value}.
std::optional<std::string> mismatch(const Json& value, const Json& shape, const Json& records) {
  if (shape.is_string()) {
    const std::string s = shape.get<std::string>();
    const bool ok =
        s == "any" || (s == "null" && value.is_null()) || (s == "string" && value.is_string()) ||
        (s == "boolean" && value.is_boolean()) || (s == "number" && value.is_number()) ||
        (s == "integer" && value.is_number_integer()) || (s == "array" && value.is_array()) ||
        (s == "object" && value.is_object());
    if (ok) return std::nullopt;
    return "expected " + s + ", got " + value.dump();
  }
  if (shape.contains("equals")) {
    if (value == shape["equals"]) return std::nullopt;
    return "expected " + shape["equals"].dump() + ", got " + value.dump();
  }
  if (shape.contains("or")) {
    std::string why;
    for (const Json& s : shape["or"]) {
      auto m = mismatch(value, s, records);
      if (!m) return std::nullopt;
      why += (why.empty() ? "" : " / ") + *m;
    }
    return why;
  }
  if (shape.contains("array_of")) {
    if (!value.is_array()) return "expected an array, got " + value.dump();
    for (const Json& item : value) {
      if (auto m = mismatch(item, shape["array_of"], records)) return "element: " + *m;
    }
    return std::nullopt;
  }
  const Json& keys =
      shape.contains("record") ? records.at(shape["record"].get<std::string>()) : shape.at("keys");
  if (!value.is_object()) return "expected an object, got " + value.dump();
  std::set<std::string> want, got;
  for (const Json& k : keys) want.insert(k.get<std::string>());
  for (const auto& [k, v] : value.items()) got.insert(k);
  if (want == got) return std::nullopt;
  std::string why = "keys differ:";
  for (const auto& k : want) {
    if (!got.count(k)) why += " missing " + k;
  }
  for (const auto& k : got) {
    if (!want.count(k)) why += " extra " + k;
  }
  return why;
}

// An error text is clear when the row lists it; an entry ending in "…" lists the texts that
// begin with what precedes it.
bool listed(const std::string& error, const Json& texts) {
  for (const Json& t : texts) {
    std::string s = t.get<std::string>();
    const std::string ellipsis = "…";
    if (s.size() >= ellipsis.size() &&
        s.compare(s.size() - ellipsis.size(), ellipsis.size(), ellipsis) == 0) {
      s.resize(s.size() - ellipsis.size());
      if (error.compare(0, s.size(), s) == 0) return true;
    } else if (error == s) {
      return true;
    }
  }
  return false;
}

// What a folder holds, by path and size, to show that a pass changed nothing.
std::map<std::string, std::uintmax_t> inventory(const fs::path& root) {
  std::map<std::string, std::uintmax_t> items;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::end(it); it.increment(ec)) {
    if (ec) break;
    const std::string rel = fs::relative(it->path(), root, ec).string();
    // The webview's and the toolkit's own stores change as the page runs.
    if (rel.find("webkitgtk") != std::string::npos || rel.rfind(".cache", 0) == 0 ||
        rel.find("/.git/") != std::string::npos) {
      continue;
    }
    items[rel] = it->is_regular_file(ec) ? it->file_size(ec) : 0;
  }
  return items;
}

// One bad value for a parameter of each kind, and why it is bad.
struct BadValue {
  const char* what;
  Json value;
  bool erase = false;  // the member left out
};

std::vector<BadValue> bad_values(const ParamInfo& p) {
  std::vector<BadValue> out;
  if (!p.optional) out.push_back({"missing", Json(), true});
  switch (p.type) {
    case ParamType::String:
      out.push_back({"wrong type", 5});
      if (p.path) out.push_back({"NUL in a path", std::string("a\0b", 3)});
      break;
    case ParamType::Boolean:
      out.push_back({"wrong type", "yes"});
      break;
    case ParamType::U8:
      out.push_back({"out of range", 256});
      out.push_back({"wrong type", "1"});
      break;
    case ParamType::U16:
      out.push_back({"out of range", 65536});
      out.push_back({"wrong type", "1"});
      break;
    case ParamType::U32:
      out.push_back({"out of range", 4294967296LL});
      out.push_back({"wrong type", "1"});
      break;
    case ParamType::U64:
    case ParamType::Usize:
      out.push_back({"out of range", -1});
      out.push_back({"wrong type", "1"});
      break;
    case ParamType::Number:
      out.push_back({"wrong type", "1"});
      break;
    case ParamType::ByteArray:
      out.push_back({"out of range", Json::array({1, 256})});
      out.push_back({"wrong type", "x"});
      break;
    case ParamType::StringArray:
      out.push_back({"wrong type", Json::array({1})});
      break;
    case ParamType::StringMap:
      out.push_back({"wrong type", Json::array()});
      break;
    case ParamType::Channel:
    case ParamType::Record:
    case ParamType::Enumeration:
      out.push_back({"wrong type", 5});
      break;
    default:
      break;
  }
  return out;
}

// The page's side: hands out the plans in turn and collects the answers.
class Contract {
 public:
  // An empty plan ends the page's run, so only plans with calls are handed out.
  void add_plan(Json plan, std::function<void()> before = {}) {
    if (plan.empty()) return;
    plans_.push_back({std::move(plan), std::move(before)});
  }

  bool handle(framework::Invocation& inv) {
    if (inv.plugin_command() == "plan") {
      std::unique_lock lock(mu_);
      if (next_ == plans_.size()) {
        // The page's last request is held, not answered: it ends with the window.
        done_ = true;
        held_ = inv;
        cv_.notify_all();
        return true;
      }
      auto& [plan, before] = plans_[next_++];
      lock.unlock();
      if (before) before();
      inv.resolve(plan);
      return true;
    }
    if (inv.plugin_command() == "answer") {
      std::lock_guard lock(mu_);
      answers_[inv.json().value("index", -1)] = inv.json().value("answer", Json());
      inv.resolve(Json());
      return true;
    }
    return false;
  }

  bool wait(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return done_; });
  }

  Json answer(int index) {
    std::lock_guard lock(mu_);
    auto it = answers_.find(index);
    return it == answers_.end() ? Json() : it->second;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<Json, std::function<void()>>> plans_;
  std::size_t next_ = 0;
  bool done_ = false;
  std::optional<framework::Invocation> held_;
  std::map<int, Json> answers_;
};

class ContractRun {
 public:
  ContractRun() {
    auto& env = window_.env();
    for (const char* name :
         {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "ALL_PROXY", "all_proxy"}) {
      env.unset(name);
    }
    // No system bus: the Bluetooth commands meet a machine without an adapter.
    env.set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (window_.dir() / "no-system-bus").string());
    for (const char* name : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) env.set(name, "Contract");
    for (const char* name : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) {
      env.set(name, "contract@example.invalid");
    }
    fs::create_directories(work());
    const std::string git = "git -C '" + work().string() + "' ";
    const std::string setup = git + "init -q -b main && " + git +
                              "-c user.name=t -c user.email=t@example.invalid commit -q "
                              "--allow-empty -m first";
    EXPECT_EQ(std::system(setup.c_str()), 0);
    std::ofstream(work() / "notes.txt") << "hello\n";
  }

  fs::path home() const { return window_.home(); }
  fs::path work() const { return home() / "work"; }
  Contract& contract() { return contract_; }
  const commands::CommandTable& table() const { return *table_; }

  bool start(std::string& error) {
    // The update commands run as in the program.
    updates::UpdateHooks hooks;
    hooks.airgap_active = [] { return false; };
    hooks.updater_registered = [] { return true; };
    hooks.registry = platform::linux_app_registry();
    table_ = assemble_commands(hooks);
    const std::string driver =
        read_file(fs::path(orvik::test::source_dir()) / "tests/contract/contract_driver.js");
    return window_.start(
        table_,
        framework::PluginBuilder("contract")
            .js_init_script(driver, false)
            .invoke_handler([this](framework::Invocation& inv) { return contract_.handle(inv); })
            .build(),
        error, {{"updater", [hooks] { return updates::updater_plugin(hooks); }}});
  }

 private:
  // Declared before the window, so the window (and its loop) ends first.
  Contract contract_;
  std::shared_ptr<const commands::CommandTable> table_;
  ProgramWindow window_;
};

TEST(Contract, EveryCommandFromThePage) {
  ContractRun run;
  const TempDir scripts;
  FakeModelServer model(
      scripts, {{"models", {{{"json", {{"data", {{{"id", "m"}, {"context_window", 65536}}}}}}}}}});

  std::string text =
      read_file(fs::path(orvik::test::source_dir()) / "tests/contract/commands.json");
  replace_all(text, "{home}", run.home().string());
  replace_all(text, "{work}", run.work().string());
  replace_all(text, "{model}", model.origin());
  const Json doc = Json::parse(text);
  const Json& records = doc.at("records");
  const Json& rows = doc.at("rows");

  std::string error;
  ASSERT_TRUE(run.start(error)) << error;
  const commands::CommandTable& table = run.table();

  // Every row of the table has its sample, and no row marked as built has left the table.
  std::map<std::string, const Json*> by_name;
  for (const Json& row : rows) by_name[row.at("name").get<std::string>()] = &row;
  for (const auto& row : table.rows()) {
    const auto it = by_name.find(row.name);
    ASSERT_NE(it, by_name.end()) << row.name << " has no row in commands.json";
    EXPECT_TRUE(it->second->value("built", false))
        << row.name << " answers now: give its row valid arguments and its answer, and mark it "
        << "built";
  }

  Json valid = Json::array();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Json& row = rows[i];
    if (row.contains("skip")) continue;
    valid.push_back({{"index", i},
                     {"name", row["name"]},
                     {"args", row.value("args", Json::object())},
                     {"limit_ms", row.value("limit_ms", kDefaultLimitMs)}});
  }

  // Bad arguments: each keyed parameter of each row that has valid arguments, one at a time.
  struct BadCase {
    std::string name, key, what;
    bool missing;
  };
  std::vector<BadCase> bad_cases;
  Json bad = Json::array();
  for (const auto& row : table.rows()) {
    const Json& sample = *by_name.at(row.name);
    if (sample.contains("skip") || !sample.value("built", false)) continue;
    const Json args = sample.value("args", Json::object());
    for (const ParamInfo& p : row.params) {
      if (commands::is_injected(p.type)) continue;
      for (const BadValue& b : bad_values(p)) {
        Json a = args;
        if (b.erase) {
          a.erase(p.key);
        } else {
          a[p.key] = b.value;
        }
        bad.push_back({{"index", 100000 + bad_cases.size()},
                       {"name", row.name},
                       {"args", a},
                       {"limit_ms", kDefaultLimitMs}});
        bad_cases.push_back({row.name, p.key, b.what, b.erase});
      }
    }
  }
  std::map<std::string, std::uintmax_t> before_bad;
  run.contract().add_plan(valid);
  run.contract().add_plan(bad, [&] { before_bad = inventory(run.home()); });
  ASSERT_TRUE(run.contract().wait(std::chrono::seconds(600))) << "the page did not finish";
  const auto after_bad = inventory(run.home());
  EXPECT_TRUE(run.contract().answer(-1).is_null()) << run.contract().answer(-1).dump();

  int real = 0, clear = 0;
  std::vector<std::string> missing;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Json& row = rows[i];
    const std::string name = row["name"];
    SCOPED_TRACE(name);
    if (row.contains("skip")) continue;
    const Json a = run.contract().answer(static_cast<int>(i));
    ASSERT_TRUE(a.is_object()) << "no answer";
    EXPECT_FALSE(a.value("hung", false))
        << "no answer within " << row.value("limit_ms", 10000) << " ms";
    if (a.value("hung", false)) continue;
    const bool in_table = table.find(name) != nullptr;
    if (!in_table) {
      missing.push_back(name);
      EXPECT_EQ(a.value("error", ""), "Command " + name + " not found");
      continue;
    }
    ++real;
    if (a.contains("error")) {
      const std::string e = a["error"];
      EXPECT_EQ(e.find("not allowed"), std::string::npos) << e;
      EXPECT_TRUE(listed(e, row.value("errors", Json::array()))) << "unlisted error: " << e;
      if (listed(e, row.value("errors", Json::array()))) ++clear;
    } else {
      const auto m = mismatch(a["value"], row.value("answer", Json("any")), records);
      EXPECT_FALSE(m) << *m;
    }
  }

  int bad_clear = 0;
  for (std::size_t i = 0; i < bad_cases.size(); ++i) {
    const BadCase& c = bad_cases[i];
    SCOPED_TRACE(c.name + " " + c.key + ": " + c.what);
    const Json a = run.contract().answer(static_cast<int>(100000 + i));
    ASSERT_TRUE(a.is_object()) << "no answer";
    const std::string want = "invalid args `" + c.key + "` for command `" + c.name + "`: ";
    const std::string missing_text = "missing required key " + c.key;
    const std::string got = a.value("error", "");
    const bool ok = got.rfind(want, 0) == 0 &&
                    (!c.missing || (got.size() >= missing_text.size() &&
                                    got.compare(got.size() - missing_text.size(),
                                                missing_text.size(), missing_text) == 0));
    EXPECT_TRUE(ok) << "answered " << a.dump();
    bad_clear += ok;
  }
  EXPECT_EQ(before_bad, after_bad) << "bad arguments changed what is on disk";

  std::string list;
  for (const auto& n : missing) list += (list.empty() ? "" : ", ") + n;
  std::printf(
      "contract: %d of %zu commands answer with their real body; %zu still missing (%s); "
      "%d of their errors clear; %d of %zu bad-argument calls refused by the command "
      "layer\n",
      real, rows.size(), missing.size(), list.c_str(), clear, bad_clear, bad_cases.size());
}

}  // namespace
}  // namespace orvik::desktop::testing
