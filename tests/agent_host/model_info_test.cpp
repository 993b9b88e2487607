// The /models lookup that sets a new hub's limits and judges a model switch, against the
// scripted model server: the URL and query it asks, the headers it sends, what it makes of the
// answers.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../agent_engine/engine_test_support.hpp"
#include "agent/hub/session_agent.hpp"
#include "agent_host/agent_connection.hpp"

namespace orvik::agent_host {
namespace {

using agent::engine::ModelInfo;
using agent::engine::testing::FakeModelServer;
using agent::engine::testing::run;
using agent::engine::testing::TempDir;
using nlohmann::json;

// The cases below fill this by position, and ModelInfo too: context window, output limit, error
// message, model id. A field added in the middle of either would shift the values after it.
struct LookupCase {
  std::string name;
  std::string base_path;  // after the server's origin
  std::string model;
  json reply;
  std::string target;  // the request's target
  ModelInfo expected;
};

// Each case gets a folder and a server of its own with a single scripted reply, so the one
// recorded request belongs to that case.
TEST(ModelInfoLookup, AsksTheModelsRouteAndReadsItsAnswer) {
  agent::engine::testing::clear_proxies();
  // The extra pair of braces makes data an array that holds one object; with one pair fewer it
  // would be the object itself.
  const json one = {
      {"status", 200},
      {"json", {{"data", {{{"id", "m"}, {"context_window", 8192}, {"max_output_tokens", 2048}}}}}}};
  // Neither id is one that the cases ask for, so the lookup returns an empty ModelInfo and those
  // cases turn on the encoded target alone.
  const json two = {
      {"json",
       {{"data",
         {{{"id", "a"}, {"context_window", 4096}}, {{"id", "b"}, {"context_window", 8192}}}}}}};
  // For "default" no model goes into the query, and the id in the answer ("a") is reported
  // instead. Of the failures, the one with an error.message leaves a text; a plain 500 body or an
  // HTML page gives an empty result.
  const std::vector<LookupCase> cases = {
      {"default model: no query, one slash removed",
       "/api/v1/",
       "default",
       {{"json", {{"data", {{{"id", "a"}, {"context_window", 4096}}}}}}},
       "/api/v1/models",
       {4096, std::nullopt, std::nullopt, "a"}},
      {"two slashes keep one",
       "/api/v1//",
       "m",
       one,
       "/api/v1//models?model=m",
       {8192, 2048, std::nullopt, "m"}},
      {"a colon is encoded", "/api/v1", "team:large", two, "/api/v1/models?model=team%3Alarge", {}},
      {"space and slash are encoded",
       "/api/v1",
       "a b/c",
       two,
       "/api/v1/models?model=a%20b%2Fc",
       {}},
      {"non-ASCII bytes are encoded",
       "/api/v1",
       "\xC3\xA9",
       two,
       "/api/v1/models?model=%C3%A9",
       {}},
      {"unreserved characters stay",
       "/api/v1",
       "x-1_2.3~",
       two,
       "/api/v1/models?model=x-1_2.3~",
       {}},
      {"refusal with a message",
       "/api/v1",
       "m",
       {{"status", 401}, {"json", {{"error", {{"message", "invalid token"}}}}}},
       "/api/v1/models?model=m",
       {std::nullopt, std::nullopt, "invalid token", std::nullopt}},
      {"refusal of another shape",
       "/api/v1",
       "m",
       {{"status", 500}, {"body", "oops"}},
       "/api/v1/models?model=m",
       {}},
      {"answer that is not JSON",
       "/api/v1",
       "m",
       {{"body", "<html>"}},
       "/api/v1/models?model=m",
       {}},
  };
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeModelServer server(dir, {{"models", {c.reply}}});
    agent::engine::ModelSettings settings =
        appliance_model_settings(server.origin(), "tok", std::string("org-1"));
    // Replaces the address that appliance_model_settings formed, so that a case can choose its own
    // trailing slashes; the token and the organization from that call stay.
    settings.base_url = server.origin() + c.base_path;
    settings.model = c.model;
    settings.session_header = "s-1";
    const ModelInfo info = run(agent::hub::fetch_model_info(settings));
    EXPECT_EQ(info, c.expected);

    const auto requests = server.requests();
    // One request even after a 401 or a 500: the lookup does not retry.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "GET");
    EXPECT_EQ(requests[0]["target"], c.target);
    std::map<std::string, std::string> headers;
    // Each recorded header is a pair of name and value. The names are looked up in lower case
    // below.
    for (const json& h : requests[0]["headers"]) headers[h[0]] = h[1];
    EXPECT_EQ(headers["authorization"], "Bearer tok");
    EXPECT_EQ(headers["x-orvik-session"], "s-1");
    EXPECT_EQ(headers["x-organization-id"], "org-1");
    // A GET without a body has no content type to declare.
    EXPECT_EQ(headers.count("content-type"), 0u);
  }
}

// No server is needed, since no request can be formed. The result is the empty ModelInfo, without
// an error text.
TEST(ModelInfoLookup, AnAddressThatFormsNoUrlGivesNothing) {
  agent::engine::ModelSettings settings;
  settings.base_url = "::not a url";
  EXPECT_EQ(run(agent::hub::fetch_model_info(settings)), ModelInfo{});
}

}  // namespace
}  // namespace orvik::agent_host
