/*
 * Decides what follows one reply of the cloud assistant: a final text for the model, or another
 * run. The reply first enters the message history; each tool part waiting for approval is then put
 * to the user, and the answers are written into the message, which is carried into the next run.
 * With nothing waiting, the outcomes of the tool parts are summed up ahead of the reply's text.
 * The caller's set of completed call ids decides which successful outputs are believed.
 */
#include "agent/tools/cloud_reply.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "agent/tools/ui_message.hpp"
#include "base/async/race.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace orvik::agent::tools {

namespace {

using base::Json;

constexpr std::string_view kDeniedReason = "The user denied this action. Do not retry it.";

bool is_tool_part(const Json& part) {
  if (!part.is_object()) return false;
  auto t = part.find("type");
  if (t == part.end() || !t->is_string()) return false;
  const auto& s = t->get_ref<const std::string&>();
  return s.starts_with("tool-") || s == "dynamic-tool";
}

// Null when `object` is not an object or lacks the key. A key that holds JSON null gives a valid
// pointer to that null value.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Failure messages by signature, in order of first recording.
struct Failures {
  // A vector, not a map, so that messages come out in the order recorded; each signature appears
  // at most once.
  std::vector<std::pair<std::string, std::string>> entries;
  // A repeated failure replaces the message but keeps its first place in the order.
  void record(const std::string& signature, std::string message) {
    for (auto& [sig, msg] : entries) {
      if (sig == signature) {
        msg = std::move(message);
        return;
      }
    }
    entries.emplace_back(signature, std::move(message));
  }
  void remove(const std::string& signature) {
    std::erase_if(entries, [&](const auto& e) { return e.first == signature; });
  }
};

}  // namespace

// Parts are read in order and later ones correct earlier ones: a signature is the tool's name plus
// its compact input, so a successful retry with the same input erases the failure. With a
// different input the signature differs, and both the failure and the completion are shown.
std::string compose_cloud_final_text(const Json& message, const std::string& reply_text,
                                     const std::set<std::string>& completed_call_ids) {
  Failures failures;
  std::vector<std::string> completed;
  const Json* parts = member(message, "parts");
  if (parts && parts->is_array()) {
    for (const Json& part : *parts) {
      if (!is_tool_part(part)) continue;
      const std::string label = tool_part_name(part);
      const Json* input = member(part, "input");
      const std::string signature =
          label + ":" + (input ? base::to_compact(*input) : std::string("undefined"));
      const Json* state = member(part, "state");
      // A missing or non-string state becomes an empty string and falls to the last branch, as a
      // call that did not complete.
      const std::string s = state && state->is_string() ? state->get<std::string>() : "";
      if (s == "output-error") {
        failures.record(signature,
                        label + ": " + base::json_value_to_text(member(part, "errorText")));
      } else if (s == "output-denied") {
        failures.record(signature, label + ": Action denied; do not retry.");
      } else if (s == "output-available") {
        const Json* output = member(part, "output");
        bool failed = false;
        if (output && output->is_object()) {
          const std::string status = base::json_value_to_text(member(*output, "status"));
          const Json* is_error = member(*output, "isError");
          // An output can be available and still describe a failure. isError counts only as the
          // boolean true; the string "true" does not.
          failed = status == "failed" || status == "error" ||
                   (is_error && is_error->is_boolean() && is_error->get<bool>());
        }
        const Json* id = member(part, "toolCallId");
        if (failed) {
          // Success needs both an output without failure signs and a call id in the caller's set.
          // An output whose id is absent from it is listed as not completed.
          failures.record(signature, label + ": Tool reported failure.");
        } else if (id && id->is_string() && completed_call_ids.count(id->get<std::string>())) {
          failures.remove(signature);
          // A tool that completed several calls is named once.
          if (std::find(completed.begin(), completed.end(), label) == completed.end()) {
            completed.push_back(label);
          }
        } else {
          failures.record(signature, label + ": execution did not complete.");
        }
      } else {
        failures.record(signature, label + ": execution did not complete.");
      }
    }
  }
  // One denied call to "a" and one completed call to "b" give "[error] a: Action denied; do not
  // retry.", then "[cloud tools completed: b]", then the reply, each on its own line.
  std::string text;
  if (!failures.entries.empty()) {
    text = "[error] ";
    for (std::size_t i = 0; i < failures.entries.size(); ++i) {
      if (i > 0) text += "; ";
      text += failures.entries[i].second;
    }
    text += '\n';
  }
  if (!completed.empty()) {
    text += "[cloud tools completed: ";
    for (std::size_t i = 0; i < completed.size(); ++i) {
      if (i > 0) text += ", ";
      text += completed[i];
    }
    text += "]\n";
  }
  text += reply_text.empty() ? std::string("(the cloud assistant returned no text)") : reply_text;
  return base::truncate_middle(text, kCloudResultLimit);
}

// `message` is the coroutine's own copy, while `messages`, `carried`, `completed_call_ids` and
// `context` are references that must outlive the wait for the user.
boost::asio::awaitable<CloudExchangeOutcome> settle_cloud_reply(
    Json message, std::string reply_text, std::vector<Json>& messages, std::optional<Json>& carried,
    const std::set<std::string>& completed_call_ids, const engine::ToolContext& context) {
  // A last message that is already the assistant's is replaced, so that a continued reply does not
  // appear twice in the history.
  if (!messages.empty() && messages.back().is_object() &&
      messages.back().value("role", Json()) == "assistant") {
    messages.back() = message;
  } else {
    messages.push_back(message);
  }
  std::vector<std::size_t> pending;
  if (const Json* parts = member(message, "parts"); parts && parts->is_array()) {
    for (std::size_t i = 0; i < parts->size(); ++i) {
      if (is_approval_requested((*parts)[i])) pending.push_back(i);
    }
  }
  if (pending.empty()) {
    co_return CloudExchangeOutcome::final_text(
        compose_cloud_final_text(message, reply_text, completed_call_ids));
  }
  for (std::size_t index : pending) {
    // A copy, because `approval` and `input` point into it and must stay valid while the entry in
    // `message` is overwritten below.
    const Json part = message["parts"][index];
    const std::string action = tool_part_name(part);
    const Json* approval = member(part, "approval");
    const Json* approval_id = approval && approval->is_object() ? member(*approval, "id") : nullptr;
    // With nobody to ask, the first waiting action ends the exchange with an error text; it is
    // neither approved nor denied.
    if (!context.has_approval()) {
      co_return CloudExchangeOutcome::final_text(
          "[error] Cloud action " + action +
          " requires approval and was not executed. Approval ID: " +
          base::json_value_to_text(approval_id) + ".");
    }
    const Json* input = member(part, "input");
    // The approval request gets an object in each case: an input of 5 becomes {"input": 5}, and a
    // missing one {"input": null}.
    Json args = input && input->is_object() ? *input : Json{{"input", input ? *input : Json()}};
    std::string description = "Azione cloud: " + action + "\n" + base::to_pretty(args);
    auto asking = context.request_approval(action, std::move(description), args);
    auto answer = co_await base::async::with_cancel(std::move(asking), context.cancel);
    // No answer means the turn was cancelled during the question. Answers already given are
    // dropped with the local copy; the history keeps the reply as it arrived.
    if (!answer) co_return CloudExchangeOutcome::failure("aborted");
    // Starts from the request's own approval object, so its other members, such as the id, go back
    // with the answer.
    Json answered = approval && approval->is_object() ? *approval : Json::object();
    answered["approved"] = *answer;
    if (!*answer) answered["reason"] = kDeniedReason;
    Json& target = message["parts"][index];
    target["state"] = "approval-responded";
    target["approval"] = std::move(answered);
  }
  // Reached once all questions are answered, so the history never holds a half-answered message.
  // The copy into the history must come before the move into `carried`.
  messages.back() = message;
  carried = std::move(message);
  co_return CloudExchangeOutcome::continue_run();
}

}  // namespace orvik::agent::tools
