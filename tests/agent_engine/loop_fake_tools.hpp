/*
 * Supplies scriptable tools for engine tests, plus a provider that builds them on request. A tool
 * reports the name, schema and read-only flag it was built with, counts its executions, and either
 * awaits the coroutine it was given or answers with a default text. Tests steer it further through
 * public fields that make its label fail or supply a refusal, and they read the counter back from
 * the same object the engine holds.
 */
#pragma once
// Small tools for the turn-loop tests: a name, a schema and a scripted behaviour.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "agent/engine/model_settings.hpp"
#include "agent/engine/tool.hpp"
#include "agent/engine/tool_set.hpp"

namespace orvik::agent::engine::testing {

class FakeTool : public Tool {
 public:
  using Run = std::function<boost::asio::awaitable<ToolOutcome>(const base::Json&, ToolContext&)>;

  explicit FakeTool(std::string name, bool read_only = true,
                    std::optional<base::Json> schema = std::nullopt, Run run = {})
      : name_(std::move(name)), read_only_(read_only), run_(std::move(run)) {
    // Stays null when no schema is given, so parameters() then returns a null pointer and not an
    // empty object.
    if (schema) schema_ = std::make_shared<const base::Json>(std::move(*schema));
  }

  std::string name() const override { return name_; }
  std::string description() const override { return "fake " + name_; }
  std::shared_ptr<const base::Json> parameters() const override { return schema_; }
  bool is_read_only() const override { return read_only_; }
  tl::expected<std::string, std::string> label(const base::Json& args) const override {
    if (label_error) return tl::make_unexpected(*label_error);
    return name_ + " " + args.dump();
  }
  boost::asio::awaitable<ToolOutcome> execute(const base::Json& args,
                                              ToolContext& context) const override {
    // Counted before the scripted behaviour is awaited, so a test can see that a tool has been
    // entered while it is still waiting.
    ++calls;
    if (run_) co_return co_await run_(args, context);
    co_return ToolOutcome("ran " + name_);
  }
  std::optional<std::string> refusal(const base::Json&, const ToolContext&) const override {
    return refusal_text;
  }

  std::optional<std::string> label_error;
  std::optional<std::string> refusal_text;
  // mutable because execute() is const, and atomic so that a test can poll it while a turn is in
  // progress.
  mutable std::atomic<int> calls{0};

 private:
  std::string name_;
  bool read_only_;
  std::shared_ptr<const base::Json> schema_;
  Run run_;
};

class FakeProvider : public ToolProvider {
 public:
  ToolList default_tools() const override {
    ToolList out;
    for (const char* n :
         {"bash", "read_file", "write_file", "edit_file", "list_dir", "glob", "grep"}) {
      // Only the name is passed, so these tools, bash and write_file included, report themselves
      // as read-only.
      out.push_back(std::make_shared<FakeTool>(n));
    }
    return out;
  }
  ToolPtr make_ssh_run() const override { return std::make_shared<FakeTool>("ssh_run", false); }
  std::shared_ptr<Tool> make_kelvo_assistant(
      const std::string& base_url, const std::string&,
      const std::map<std::string, std::string>&) const override {
    // Kept so that a test can check which URL arrived; the other two arguments are dropped.
    kelvo_base_url = base_url;
    return std::make_shared<FakeTool>("kelvo_assistant", false);
  }
  std::optional<std::string> ssh_prompt_section(const ModelSettings&) const override {
    return servers ? std::optional<std::string>("## Remote servers") : std::nullopt;
  }

  bool servers = true;
  mutable std::string kelvo_base_url;
};

}  // namespace orvik::agent::engine::testing
