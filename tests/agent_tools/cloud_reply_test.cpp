/*
 * Checks how a cloud assistant message is turned into a local outcome. compose_cloud_final_text
 * puts a summary of the tool parts in front of the reply text. settle_cloud_reply takes the parts
 * that wait for approval, asks the context's callback about one after another, writes the answers
 * into a copy of the message and stores that copy both in `carried` and at the end of `messages`,
 * so that the exchange can continue. With no callback, or when the turn is cancelled, nothing is
 * carried. The coroutines run to their end inside testing::run.
 */
#include "agent/tools/cloud_reply.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "../support/json_text.hpp"
#include "base/json.hpp"
#include "tools_test_support.hpp"

namespace orvik::agent::tools {
namespace {

using base::Json;

using test_support::parse;

// Splices the parts in as raw JSON, so they must be the text of a whole array.
Json message_with(const std::string& parts) {
  return parse(R"({"id":"m","role":"assistant","parts":)" + parts + "}");
}

TEST(CloudReply, FinalTextReportsOnTheCloudTools) {
  struct Case {
    std::string parts;
    std::string reply;
    std::string text;
  };
  // In the first row a failed call and a later success have the same tool and input, and just the
  // success is reported. Two completed calls of one tool name it once. Failures are joined by "; "
  // under a single [error], and text parts are ignored because the reply comes separately.
  const std::vector<Case> cases = {
      {"[]", "", "(the cloud assistant returned no text)"},
      {R"([{"type":"tool-mail","toolCallId":"a","state":"output-error","input":{"q":1},"errorText":"x"},
           {"type":"tool-mail","toolCallId":"b","state":"output-available","input":{"q":1},"output":{}}])",
       "done", "[cloud tools completed: mail]\ndone"},
      {R"([{"type":"tool-mail","toolCallId":"b","state":"output-available","input":1},
           {"type":"tool-mail","toolCallId":"c","state":"output-available","input":2}])",
       "r", "[cloud tools completed: mail]\nr"},
      {R"([{"type":"tool-mail","toolCallId":"z","state":"output-available"}])", "r",
       "[error] mail: execution did not complete.\nr"},
      {R"([{"type":"tool-mail","toolCallId":"b","state":"output-available","output":{"status":"failed"}},
           {"type":"dynamic-tool","toolName":"cal","toolCallId":"c","state":"output-available","output":{"isError":true}},
           {"type":"tool-x","toolCallId":"d","state":"output-denied"},
           {"type":"tool-y","state":7},
           {"type":"text","text":"ignored"}])",
       "r",
       "[error] mail: Tool reported failure.; cal: Tool reported failure.; x: Action denied; do "
       "not retry.; y: execution did not complete.\nr"},
  };
  for (const auto& c : cases) {
    // b and c are the ids passed as known to be finished. In the second row they have no output
    // and still count as completed, while z in the third row is not in the set and is reported as
    // incomplete.
    EXPECT_EQ(compose_cloud_final_text(message_with(c.parts), c.reply, {"b", "c"}), c.text)
        << c.parts;
  }
}

struct Asked {
  std::string action, label;
  Json args;
};

TEST(CloudReply, ApprovalRequestsAreAnsweredInOrder) {
  auto asked = std::make_shared<std::vector<Asked>>();
  auto cb = std::make_shared<const engine::ApprovalCallback>(
      [asked](std::string a, std::string l, const Json& args) -> boost::asio::awaitable<bool> {
        asked->push_back({a, l, args});
        // The call is recorded first, so the size is 1 for the first question and 2 for the
        // second: the first is approved and the second denied.
        co_return asked->size() == 1;
      });
  engine::ToolContext ctx("/", "/", {}, cb);
  std::vector<Json> messages = {parse(R"({"role":"user","content":"hi"})")};
  std::optional<Json> carried;
  // The parts differ on purpose: the first has a plain string as input and an approval id, the
  // second has an object and no approval member at all.
  const Json message = message_with(
      R"([{"type":"tool-send","toolCallId":"a","state":"approval-requested","input":"send","approval":{"id":"p1"}},
          {"type":"tool-del","toolCallId":"b","state":"approval-requested","input":{"n":[1]}}])");
  auto out = testing::run(settle_cloud_reply(message, "", messages, carried, {}, ctx));
  EXPECT_EQ(out.kind, CloudExchangeOutcome::Kind::Continue);
  ASSERT_EQ(asked->size(), 2u);
  EXPECT_EQ((*asked)[0].action, "send");
  // A string input is wrapped in an object under "input", so the callback gets an object; an input
  // that is already an object goes through as it is.
  EXPECT_EQ((*asked)[0].args, parse(R"({"input":"send"})"));
  EXPECT_EQ((*asked)[0].label, "Azione cloud: send\n{\n  \"input\": \"send\"\n}");
  EXPECT_EQ((*asked)[1].args, parse(R"({"n":[1]})"));
  ASSERT_TRUE(carried);
  // The id that came with the request is kept beside the answer. The second part had none, so its
  // answer has none either.
  EXPECT_EQ((*carried)["parts"][0]["approval"], parse(R"({"id":"p1","approved":true})"));
  EXPECT_EQ(
      (*carried)["parts"][1]["approval"],
      parse(R"({"approved":false,"reason":"The user denied this action. Do not retry it."})"));
  EXPECT_EQ((*carried)["parts"][1]["state"], "approval-responded");
  // The user's message stays first and the answered assistant message is added after it.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages.back(), *carried);

  // Without a callback nothing is asked.
  engine::ToolContext bare("/", "/", {});
  std::optional<Json> none;
  auto refused = testing::run(
      settle_cloud_reply(message_with(R"([{"type":"tool-del","state":"approval-requested"}])"), "",
                         messages, none, {}, bare));
  // The id is blank between "ID: " and the full stop because the part carries no approval.
  EXPECT_EQ(refused.text,
            "[error] Cloud action del requires approval and was not executed. Approval ID: .");
  EXPECT_FALSE(none);
  EXPECT_EQ(messages.size(), 2u);  // replaced the earlier assistant message
}

TEST(CloudReply, CancellationWhileAskingIsAborted) {
  base::async::CancellationToken cancel;
  auto cb = std::make_shared<const engine::ApprovalCallback>(
      [cancel](std::string, std::string, const Json&) -> boost::asio::awaitable<bool> {
        // The user never answers; the turn is cancelled meanwhile.
        cancel.cancel();
        // Nobody cancels this token, so the callback never finishes by itself. The test ends only
        // if settle_cloud_reply stops waiting when the turn's own token is cancelled.
        base::async::CancellationToken never;
        co_await never.cancelled();
        co_return true;
      });
  engine::ToolContext ctx("/", "/", cancel, cb);
  std::vector<Json> messages;
  std::optional<Json> carried;
  auto out = testing::run(
      settle_cloud_reply(message_with(R"([{"type":"tool-a","state":"approval-requested"}])"), "",
                         messages, carried, {}, ctx));
  EXPECT_EQ(out.kind, CloudExchangeOutcome::Kind::Failure);
  EXPECT_EQ(out.text, "aborted");
  // The unanswered message must not be carried into a later exchange.
  EXPECT_FALSE(carried);
}

}  // namespace
}  // namespace orvik::agent::tools
