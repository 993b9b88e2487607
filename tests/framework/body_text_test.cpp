// A JSON body is kept as the page wrote it; its document is built only when a command asks.
#include <future>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "framework/invocation.hpp"
#include "helpers.hpp"

namespace orvik::framework::testing {
namespace {

// Starts an application whose handler knows two commands, one reading the body's text and one its
// document, so the tests can tell which use causes a document to be built.
class BodyTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_ = start([](Builder& builder) {
      builder.invoke_handler([](Invocation& inv) {
        const std::string& name = inv.command();
        if (name == "text") {
          // Reads the text only.
          auto text = inv.json_text();
          // A body without JSON text, such as a raw one, is answered with null.
          inv.resolve(text ? Json(std::string(*text)) : Json());
        } else if (name == "documents") {
          // Several threads ask for the document at once: one is built, and all see it.
          std::vector<std::future<const Json*>> seen;
          for (int i = 0; i < 4; ++i) {
            // Each task holds its own copy of the invocation, so equal addresses prove that copies
            // share one document. The async policy forces separate threads; a deferred task would
            // run only when its result is fetched.
            seen.push_back(std::async(std::launch::async, [inv] { return &inv.json(); }));
          }
          const Json* first = &inv.json();
          bool same = true;
          for (auto& s : seen) same = same && s.get() == first;
          inv.resolve(Json{{"same", same}, {"body", *first}});
        } else {
          // False tells the framework that the command is not handled here.
          return false;
        }
        return true;
      });
    });
    ASSERT_TRUE(harness_);
  }

  // Sends a request as the local page would and blocks until it is answered. The promise is shared
  // because the callback can outlive the request it was set on.
  IpcResponse call(std::string command, std::string body, bool raw = false) {
    IpcRequest request;
    request.webview_label = "main";
    request.frame_url = std::string(TestClient::LOCAL_PAGE);
    request.command = std::move(command);
    request.body = std::move(body);
    request.raw_body = raw;
    auto answered = std::make_shared<std::promise<IpcResponse>>();
    request.respond = [answered](IpcResponse response) { answered->set_value(response); };
    harness_->backend().page_call(std::move(request));
    return answered->get_future().get();
  }

  std::unique_ptr<Harness> harness_;
};

TEST_F(BodyTextTest, CommandsGetThePagesTextWithoutADocument) {
  // The counter is not reset between tests, so only the difference from this value matters.
  const std::uint64_t before = body_documents_built();
  const struct {
    std::string body;
    Json text;
  } cases[] = {
      {"{ \"b\" : [1, 2],\n  \"a\": \"x\" }", "{ \"b\" : [1, 2],\n  \"a\": \"x\" }"},
      {"", "{}"},  // an empty body is the empty object
      {"[1]", "[1]"},
  };
  for (const auto& c : cases) {
    IpcResponse response = call("text", c.body);
    ASSERT_TRUE(response.ok) << response.body;
    EXPECT_EQ(base::parse_json(response.body).value(), c.text) << c.body;
  }
  // The raw flag decides, not the content: this body looks like JSON, yet it has no JSON text and
  // builds no document.
  IpcResponse raw = call("text", "{\"not\": \"json\"}", true);
  EXPECT_EQ(raw.body, "null");
  EXPECT_EQ(body_documents_built(), before);
}

TEST_F(BodyTextTest, TheDocumentIsBuiltOnceOnFirstUse) {
  const std::uint64_t before = body_documents_built();
  // The key `a` appears twice and the last one wins, so the document is {"a":7}. Five requests for
  // it raise the counter by one.
  IpcResponse response = call("documents", R"({"a":{"b":[1,2.5,"c"]},"a":7})");
  ASSERT_TRUE(response.ok) << response.body;
  EXPECT_EQ(base::parse_json(response.body).value(), (Json{{"same", true}, {"body", {{"a", 7}}}}));
  EXPECT_EQ(body_documents_built(), before + 1);
}

TEST_F(BodyTextTest, RefusedBodiesKeepTheReadersText) {
  // An unfinished object, a key without a value, a byte order mark, a byte that is not UTF-8, and
  // 129 nested arrays. The command would read only the text, yet each is refused with the same
  // message the JSON reader gives.
  const std::vector<std::string> bodies = {"{", "{\"a\":1,\"a\"}", "\xef\xbb\xbf{}", "[\"\xff\"]",
                                           std::string(129, '[') + std::string(129, ']')};
  for (const std::string& body : bodies) {
    IpcResponse response = call("text", body);
    EXPECT_FALSE(response.ok);
    EXPECT_EQ(base::parse_json(response.body).value(),
              Json("invalid JSON body of command text: " + base::parse_json(body).error()))
        << body;
  }
}

}  // namespace
}  // namespace orvik::framework::testing
