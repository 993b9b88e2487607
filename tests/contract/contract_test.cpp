// Every program command, called from the program's own page in the window the program builds, as
// the frontend calls it. commands.json beside this file holds one row per command: its sample
// arguments for this machine (contract_world.hpp sets up the peers) and what the command's
// answer and its effect must be. A second pass, made from the table's own parameter types,
// sends bad arguments of every kind and expects the command layer's texts, with nothing changed
// on disk. A last run replaces one row of each kind of expectation by a stub and sees the run
// fail on each: an expectation a stub meets would hide a body that does nothing.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "commands/command_table.hpp"
#include "contract_world.hpp"
#include "expectations.hpp"
#include "framework/invocation.hpp"
#include "framework/plugin.hpp"
#include "source_paths.hpp"

namespace orvik::desktop::testing {
namespace {

using base::Json;
using commands::ParamInfo;
using commands::ParamType;
namespace fs = std::filesystem;

constexpr int kDefaultLimitMs = 30000;
constexpr int kBadBase = 100000;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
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

// The events the pages listen for: every event an expectation names.
void events_named(const Json& value, std::set<std::string>& out) {
  if (value.is_object()) {
    if (value.contains("event") && value["event"].is_object() && value["event"].contains("name")) {
      out.insert(value["event"]["name"].get<std::string>());
    }
    for (const auto& [k, v] : value.items()) events_named(v, out);
  } else if (value.is_array()) {
    for (const Json& v : value) events_named(v, out);
  }
}

// The page's side: hands out the plans in turn, runs each row's set-up before its call and
// checks its effects once it has answered (off the event loop, which the window needs), and
// collects the answers.
class Contract {
 public:
  using Before = std::function<std::optional<std::string>(int index)>;
  using After = std::function<void(int index, const Json& answer)>;

  Contract(ContractWorld& world, Json listen) : world_(world), listen_(std::move(listen)) {}

  // An empty plan ends the page's run, so only plans with calls are handed out.
  void add_plan(Json plan, std::function<void()> before = {}) {
    if (plan.empty()) return;
    plans_.push_back({std::move(plan), std::move(before)});
  }
  void on_steps(Before before, After after) {
    before_ = std::move(before);
    after_ = std::move(after);
  }

  bool handle(framework::Invocation& inv) {
    const std::string command(inv.plugin_command());
    const std::string window = inv.window().label();
    if (command == "start") {
      // The program's widget windows load the same page: they only listen and report that
      // they do; the main window runs the plans, once (a second start is a reloaded page).
      std::lock_guard lock(mu_);
      const bool main = window == "main";
      if (main && main_started_) {
        problems_.push_back("the main window's page loaded again during the run");
        done_ = true;
        cv_.notify_all();
      }
      inv.resolve({{"listen", listen_}, {"run", main && !main_started_}, {"ready", !main}});
      main_started_ = main_started_ || main;
      return true;
    }
    if (command == "seen") {
      const Json& j = inv.json();
      world_.seen().add(
          {j.value("kind", ""), window, j.value("name", ""), j.value("payload", Json())});
      inv.resolve(Json());
      return true;
    }
    if (command == "plan") {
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
    if (command == "before" || command == "answer") {
      const int index = inv.json().value("index", -1);
      const Json answer = inv.json().value("answer", Json());
      if (command == "answer") {
        std::lock_guard lock(mu_);
        answers_[index] = answer;
      }
      // The set-up and the checks may wait for the window, whose loop runs this handler.
      std::thread([this, inv, index, answer, before = command == "before"] {
        if (before) {
          if (auto why = before_ ? before_(index) : std::nullopt) {
            std::lock_guard lock(mu_);
            problems_by_index_[index].push_back("before the call: " + *why);
          }
        } else if (after_ && index >= 0) {
          after_(index, answer);
        }
        inv.resolve(Json());
      }).detach();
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
  std::vector<std::string> set_up_problems(int index) {
    std::lock_guard lock(mu_);
    return problems_by_index_[index];
  }
  std::vector<std::string> problems() {
    std::lock_guard lock(mu_);
    return problems_;
  }

 private:
  ContractWorld& world_;
  Json listen_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<Json, std::function<void()>>> plans_;
  std::size_t next_ = 0;
  bool done_ = false;
  bool main_started_ = false;
  std::optional<framework::Invocation> held_;
  std::map<int, Json> answers_;
  std::map<int, std::vector<std::string>> problems_by_index_;
  std::vector<std::string> problems_;
  Before before_;
  After after_;
};

// What one row came to.
struct Outcome {
  std::string name;
  bool called = false;
  bool answer_checked = false;
  bool effect_seen = false;
  std::string refusal;  // the platform's reason, for a row that expects its refusal
  std::string skipped;  // why the row was not called
  std::vector<std::string> failures;
};

// The whole run: the world, the window with the page's plugin, the rows of commands.json.
class ContractRun {
 public:
  explicit ContractRun(const std::vector<Stub>& stubs = {}, std::set<std::string> only = {})
      : only_(std::move(only)) {
    doc_ = Json::parse(world_.fill(
        read_file(fs::path(orvik::test::source_dir()) / "tests/contract/commands.json")));
    std::set<std::string> events;
    events_named(doc_.at("rows"), events);
    contract_ = std::make_unique<Contract>(world_, Json(events));
    const std::string driver =
        read_file(fs::path(orvik::test::source_dir()) / "tests/contract/contract_driver.js");
    started_ = world_.start(
        framework::PluginBuilder("contract")
            .js_init_script(driver, false)
            .invoke_handler([this](framework::Invocation& inv) { return contract_->handle(inv); })
            .build(),
        error_, stubs);
    setup_seconds_ =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - created_).count();
  }

  ~ContractRun() { world_.stop(); }

  bool started() const { return started_; }
  const std::string& error() const { return error_; }
  const Json& rows() const { return doc_.at("rows"); }
  const Json& known_faults() const { return doc_.at("known_faults"); }
  ContractWorld& world() { return world_; }

  // Why a row is not called: its own "skip", a peer the machine lacks, or not chosen.
  std::string skip_reason(const Json& row) const {
    if (!only_.empty() && !only_.count(row.at("name").get<std::string>())) return "not chosen";
    if (row.contains("skip")) return row["skip"];
    for (const Json& need : row.value("needs", Json::array())) {
      auto it = world_.unavailable().find(need.get<std::string>());
      if (it != world_.unavailable().end()) return it->second;
    }
    return {};
  }

  // Calls every row (and, with `bad_pass`, every bad argument); the outcome of each row.
  std::vector<Outcome> run(bool bad_pass) {
    const Json& rows = this->rows();
    Checks checks = world_.checks();
    std::vector<Outcome> outcomes(rows.size());
    const Json records = doc_.at("records");
    std::mutex effects_mu;
    std::map<int, std::optional<std::string>> effects;
    // An answer is checked as soon as it is there: some relations are of the screen as it is then.
    struct Checked {
      std::optional<std::string> answer, page;
    };
    std::map<int, Checked> checked;
    // What the pages saw before a row's call began is not its effect.
    std::map<int, std::size_t> marks;
    std::map<int, std::chrono::steady_clock::time_point> began;
    std::map<int, double> took;
    contract_->on_steps(
        [&](int index) -> std::optional<std::string> {
          {
            std::lock_guard lock(effects_mu);
            marks[index] = world_.seen().size();
            began[index] = std::chrono::steady_clock::now();
          }
          const Json& row = rows.at(index);
          return row.contains("before") ? world_.before(row["before"]) : std::nullopt;
        },
        [&](int index, const Json& answer) {
          // A bad-argument call has no row.
          if (static_cast<std::size_t>(index) >= rows.size()) return;
          const Json& row = rows.at(index);
          if (answer.contains("value")) world_.remember(row["name"], answer["value"]);
          Checked c;
          if (row.contains("answer") && !answer.value("hung", false)) {
            c.answer = answer_mismatch(answer, world_.with_answers(row["answer"]), records, checks);
          }
          if (row.contains("page")) {
            c.page = mismatch(answer.value("page", Json()), world_.with_answers(row["page"]),
                              records, checks);
          }
          {
            std::lock_guard lock(effects_mu);
            checked[index] = std::move(c);
          }
          if (!row.contains("effect") || answer.value("hung", false)) return;
          std::size_t from = 0;
          {
            std::lock_guard lock(effects_mu);
            from = marks[index];
          }
          auto why = world_.effect(row["effect"], row["name"], answer, from);
          std::lock_guard lock(effects_mu);
          effects[index] = why;
          took[index] =
              std::chrono::duration<double>(std::chrono::steady_clock::now() - began[index])
                  .count();
        });

    Json valid = Json::array();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Json& row = rows[i];
      outcomes[i].name = row.at("name");
      outcomes[i].skipped = skip_reason(row);
      if (!outcomes[i].skipped.empty()) continue;
      Json step = {{"index", i},
                   {"name", row["name"]},
                   {"args", row.value("args", Json::object())},
                   {"limit_ms", row.value("limit_ms", kDefaultLimitMs)},
                   {"before", true}};
      for (const char* key : {"raw", "page_before", "page_after"}) {
        if (row.contains(key)) step[key] = row[key];
      }
      valid.push_back(std::move(step));
    }

    // Bad arguments: each keyed parameter of each row that is called, one at a time.
    struct BadCase {
      std::string name, key, what;
      bool missing;
    };
    std::vector<BadCase> bad_cases;
    Json bad = Json::array();
    std::map<std::string, const Json*> by_name;
    for (const Json& row : rows) by_name[row.at("name").get<std::string>()] = &row;
    if (bad_pass) {
      for (const auto& row : world_.table().rows()) {
        const Json& sample = *by_name.at(row.name);
        if (!skip_reason(sample).empty()) continue;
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
            bad.push_back({{"index", kBadBase + bad_cases.size()},
                           {"name", row.name},
                           {"args", a},
                           {"limit_ms", kDefaultLimitMs}});
            bad_cases.push_back({row.name, p.key, b.what, b.erase});
          }
        }
      }
    }
    std::map<std::string, std::uintmax_t> before_bad;
    const auto rows_began = std::chrono::steady_clock::now();
    auto bad_began = rows_began;
    contract_->add_plan(valid);
    contract_->add_plan(bad, [&] {
      bad_began = std::chrono::steady_clock::now();
      before_bad = inventory(world_.home());
    });
    if (!contract_->wait(std::chrono::seconds(480))) {
      problems_.push_back("the page did not finish");
    }
    const auto ended = std::chrono::steady_clock::now();
    if (bad_cases.empty()) bad_began = ended;
    rows_seconds_ = std::chrono::duration<double>(bad_began - rows_began).count();
    bad_seconds_ = std::chrono::duration<double>(ended - bad_began).count();
    for (const std::string& p : contract_->problems()) problems_.push_back(p);
    const Json driver_error = contract_->answer(-1);
    if (!driver_error.is_null())
      problems_.push_back("the page's driver failed: " + driver_error.dump());

    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Json& row = rows[i];
      Outcome& o = outcomes[i];
      if (!o.skipped.empty()) continue;
      o.called = true;
      for (const std::string& p : contract_->set_up_problems(static_cast<int>(i))) {
        o.failures.push_back(p);
      }
      const Json a = contract_->answer(static_cast<int>(i));
      // Writing a new row's expectation starts from what the command answers here.
      if (std::getenv("ORVIK_CONTRACT_SHOW")) {
        std::lock_guard lock(effects_mu);
        std::printf("answer of %s (%.2f s with its set-up and effects): %s\n", o.name.c_str(),
                    took.count(static_cast<int>(i)) ? took[static_cast<int>(i)] : 0.0,
                    a.dump().c_str());
      }
      if (!a.is_object()) {
        o.failures.push_back("no answer");
        continue;
      }
      if (a.value("hung", false)) {
        o.failures.push_back("no answer within " +
                             std::to_string(row.value("limit_ms", kDefaultLimitMs)) + " ms");
        continue;
      }
      if (a.contains("page_error")) o.failures.push_back("page set-up: " + a["page_error"].dump());
      if (a.contains("error") &&
          a["error"].get<std::string>().find("not allowed") != std::string::npos) {
        o.failures.push_back("refused by the permission layer: " + a["error"].dump());
      }
      std::lock_guard lock(effects_mu);
      const Checked& c = checked[static_cast<int>(i)];
      if (!row.contains("answer")) {
        o.failures.push_back("the row expects no answer");
      } else if (c.answer) {
        o.failures.push_back("answer: " + *c.answer);
      } else if (row.contains("refusal")) {
        o.refusal = row["refusal"];
      } else {
        o.answer_checked = true;
      }
      if (c.page) o.failures.push_back("on the page: " + *c.page);
      if (row.contains("effect")) {
        auto it = effects.find(static_cast<int>(i));
        if (it == effects.end()) {
          o.failures.push_back("effect not checked");
        } else if (it->second) {
          o.failures.push_back("effect: " + *it->second);
        } else {
          o.effect_seen = true;
        }
      }
    }

    for (std::size_t i = 0; i < bad_cases.size(); ++i) {
      const BadCase& c = bad_cases[i];
      const Json a = contract_->answer(static_cast<int>(kBadBase + i));
      const std::string want = "invalid args `" + c.key + "` for command `" + c.name + "`: ";
      const std::string missing_text = "missing required key " + c.key;
      const std::string got = a.is_object() ? a.value("error", "") : "";
      const bool ok = got.rfind(want, 0) == 0 &&
                      (!c.missing || (got.size() >= missing_text.size() &&
                                      got.compare(got.size() - missing_text.size(),
                                                  missing_text.size(), missing_text) == 0));
      if (ok) {
        ++bad_refused_;
      } else {
        problems_.push_back(c.name + " " + c.key + " (" + c.what + "): answered " + a.dump());
      }
    }
    bad_calls_ = bad_cases.size();
    if (bad_pass && before_bad != inventory(world_.home())) {
      problems_.push_back("bad arguments changed what is on disk");
    }
    return outcomes;
  }

  const std::vector<std::string>& problems() const { return problems_; }
  // How long the world took to come up, the rows and the bad arguments, in seconds.
  double setup_seconds() const { return setup_seconds_; }
  double rows_seconds() const { return rows_seconds_; }
  double bad_seconds() const { return bad_seconds_; }
  std::size_t bad_calls() const { return bad_calls_; }
  std::size_t bad_refused() const { return bad_refused_; }

 private:
  // Declared before the contract, so the world (and its window and loop) ends last.
  std::chrono::steady_clock::time_point created_ = std::chrono::steady_clock::now();
  ContractWorld world_;
  Json doc_;
  std::unique_ptr<Contract> contract_;
  std::set<std::string> only_;
  bool started_ = false;
  std::string error_;
  std::vector<std::string> problems_;
  std::size_t bad_calls_ = 0;
  std::size_t bad_refused_ = 0;
  double setup_seconds_ = 0, rows_seconds_ = 0, bad_seconds_ = 0;
};

// The program's window is built once in a process (ctest runs each test of this file alone).
bool first_window_of_the_process() {
  static int windows = 0;
  return windows++ == 0;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : "; ") + item;
  return out;
}

TEST(Contract, EveryCommandDoesWhatItsRowSays) {
  if (!first_window_of_the_process()) GTEST_SKIP() << "one program window per process";
  // The whole run in a network namespace of its own (where it may make one), before any thread
  // starts: the discovery's queries then reach only the run's own interfaces.
  ContractWorld::isolate_machine();
  ContractRun run;
  ASSERT_TRUE(run.started()) << run.error();

  // Every command of the table has its row, and every row names a command of the table.
  std::set<std::string> names;
  for (const Json& row : run.rows()) {
    const std::string name = row.at("name");
    EXPECT_TRUE(names.insert(name).second) << name << " has two rows";
    EXPECT_NE(run.world().table().find(name), nullptr) << name << " is not a command of the table";
  }
  for (const auto& row : run.world().table().rows()) {
    EXPECT_TRUE(names.count(row.name)) << row.name << " has no row in commands.json";
  }

  const std::vector<Outcome> outcomes = run.run(true);
  const Json& known = run.known_faults();
  int called = 0, checked = 0, effects = 0;
  std::vector<std::string> refusals, skipped, faults, mended;
  for (const Outcome& o : outcomes) {
    if (!o.skipped.empty()) {
      skipped.push_back(o.name + " (" + o.skipped + ")");
      continue;
    }
    ++called;
    checked += o.answer_checked;
    effects += o.effect_seen;
    if (!o.refusal.empty()) refusals.push_back(o.name + " (" + o.refusal + ")");
    if (known.contains(o.name)) {
      if (o.failures.empty()) {
        mended.push_back(o.name);
      } else {
        faults.push_back(o.name + " (" + known[o.name].get<std::string>() + ": " +
                         joined(o.failures) + ")");
      }
      continue;
    }
    for (const std::string& f : o.failures) ADD_FAILURE() << o.name << ": " << f;
  }
  for (const std::string& p : run.problems()) ADD_FAILURE() << p;

  std::printf(
      "contract: %d commands called; %d answers exactly as they must be; %d effects seen; "
      "%zu refusals of this platform [%s]; %zu skipped [%s]; %zu known faults reported [%s]%s; "
      "%zu of %zu bad-argument calls refused by the command layer (set-up %.1f s, rows %.1f s, "
      "bad arguments %.1f s)\n",
      called, checked, effects, refusals.size(), joined(refusals).c_str(), skipped.size(),
      joined(skipped).c_str(), faults.size(), joined(faults).c_str(),
      mended.empty()
          ? ""
          : ("; known faults no longer seen, take them off the list: " + joined(mended)).c_str(),
      run.bad_refused(), run.bad_calls(), run.setup_seconds(), run.rows_seconds(),
      run.bad_seconds());
}

// One row of each kind of expectation replaced by a stub that answers plausibly and does nothing,
// with the rows whose answers those rows use.
struct StubbedRun {
  std::vector<Stub> stubs;
  std::set<std::string> rows;
};

StubbedRun stubbed_run() {
  const std::string tiny_png = base::base64_encode(std::string(
      "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89", 33));
  Json pdf = Json::array();
  for (char c : std::string("%PDF-1.4\n%%EOF\n")) pdf.push_back(static_cast<unsigned char>(c));
  const std::string zero_key = base::base64_encode(std::string(32, '\0'));
  StubbedRun run;
  run.stubs = {
      {"greet", {{"value", "Hello!"}}},                   // a text's beginning
      {"get_initial_deep_link", {{"value", nullptr}}},    // an exact value
      {"suite_app_quit", {{"error", "not-same-suite"}}},  // an exact error
      {"agent_git_status",                                // a record's fields
       {{"value",
         {{"isRepo", true},
          {"branch", "main"},
          {"additions", 0},
          {"deletions", 0},
          {"changedFiles", 0},
          {"ahead", 0},
          {"behind", 0},
          {"hasUpstream", true},
          {"files", Json::array()}}}}},
      {"picker_get_roots", {{"value", Json::array()}}},  // a listing
      {"tunnel_generate_keypair",                        // a relation
       {{"value", {{"privateKey", zero_key}, {"publicKey", zero_key}}}}},
      {"capture_screenshot", {{"value", tiny_png}}},  // a PNG's size
      {"generate_pdf", {{"value", pdf}}},             // a PDF's text
      {"suite_session_write", {{"value", nullptr}}},  // a file written
      {"set_pellin_avatar", {{"value", nullptr}}},    // an event
      {"agent_connect", {{"value", nullptr}}},        // a channel message
      {"show_companion", {{"value", nullptr}}},       // a window mapped
      // A peer's request: the right list, never asked for.
      {"tunnel_discover_peers",
       {{"value", Json::array({{{"peer_id", "kelvo-ufficio"},
                                {"public_key", "{tunnel_key}"},
                                {"endpoint", "{tunnel_endpoint}"},
                                {"is_online", true},
                                {"label", "Ufficio"}},
                               {{"peer_id", "kelvo-casa"},
                                {"public_key", "{tunnel_key}"},
                                {"endpoint", nullptr},
                                {"is_online", false},
                                {"label", nullptr}}})}}},
      {"ble_write_device_name", {{"value", nullptr}}},  // what the page reads back
      {"agent_serve_stop", {{"value", true}}},          // a port closed
  };
  for (const Stub& s : run.stubs) run.rows.insert(s.name);
  for (const char* used :
       {"agent_serve_start", "ble_initialize", "ble_scan", "ble_connect", "tunnel_configure"}) {
    run.rows.insert(used);
  }
  return run;
}

// The rows the stub run uses pass as the program answers them.
TEST(Contract, TheStubbedRowsPassUnstubbed) {
  if (!first_window_of_the_process()) GTEST_SKIP() << "one program window per process";
  const StubbedRun stubbed = stubbed_run();
  ContractWorld::isolate_machine();
  ContractRun run({}, stubbed.rows);
  ASSERT_TRUE(run.started()) << run.error();
  for (const Outcome& o : run.run(false)) {
    if (!stubbed.rows.count(o.name)) continue;
    EXPECT_TRUE(o.called) << o.name << " was not called: " << o.skipped;
    EXPECT_TRUE(o.failures.empty()) << o.name << ": " << joined(o.failures);
  }
}

// With the stubs in the table, each stubbed row fails on its answer or its effect.
TEST(Contract, FailsWhereACommandIsAStub) {
  if (!first_window_of_the_process()) GTEST_SKIP() << "one program window per process";
  const StubbedRun stubbed = stubbed_run();
  ContractWorld::isolate_machine();
  ContractRun run(stubbed.stubs, stubbed.rows);
  ASSERT_TRUE(run.started()) << run.error();
  // Every stubbed effect is missing: no need to wait long for any.
  run.world().set_effect_limit_ms(1500);
  std::set<std::string> stubs;
  for (const Stub& s : stubbed.stubs) stubs.insert(s.name);
  for (const Outcome& o : run.run(false)) {
    if (!stubbed.rows.count(o.name)) continue;
    EXPECT_TRUE(o.called) << o.name << " was not called: " << o.skipped;
    if (!stubs.count(o.name)) {
      EXPECT_TRUE(o.failures.empty()) << o.name << ": " << joined(o.failures);
      continue;
    }
    bool by_the_stub = false;
    for (const std::string& f : o.failures) {
      by_the_stub = by_the_stub || f.rfind("answer: ", 0) == 0 || f.rfind("effect: ", 0) == 0 ||
                    f.rfind("on the page: ", 0) == 0;
    }
    EXPECT_TRUE(by_the_stub) << o.name
                             << " passed as a stub, or failed otherwise: " << joined(o.failures);
    std::printf("stubbed %s fails: %s\n", o.name.c_str(),
                joined(o.failures).substr(0, 200).c_str());
  }
}

}  // namespace
}  // namespace orvik::desktop::testing
