// agent_connect and agent_send through the command layer: the refusals before any hub work,
// reuse and replacement of a profile's hub, subscriptions that follow the webview, and the
// relay's routes and its lost connection.
#include <algorithm>
#include <fstream>

#include "agent/hub/session_hub.hpp"
#include "agent/tools/kelvo_assistant.hpp"
#include "agent/tools/tool_provider.hpp"
#include "host_test_support.hpp"

namespace orvik::agent_host {
namespace {

using namespace testing;

// A model lookup that answers with an empty list. Connecting succeeds with it, so these tests need
// no model.
const json kModels = {{"models", {{{"json", {{"data", json::array()}}}}}}};

// Adds a view into the hub registry, so that tests can tell a reused hub from a new one and not
// just compare answers.
class ConnectTest : public HostFixture {
 protected:
  // Entries are keyed by the digest of the profile key, not by the key itself. Gives nullptr when
  // the profile has no entry. The lock covers the lookup alone; the caller goes on with its own
  // reference.
  HubRef hub_of(const std::string& profile) {
    std::lock_guard lock(registry_.mutex);
    auto it = registry_.entries.find(profile_key_digest(profile).value());
    return it == registry_.entries.end() ? nullptr : it->second.hub;
  }
  // hub_of has let go of the registry lock before the hub's lock is taken, so the two are not held
  // together here. The profile must have a hub, since the result is used without a null check.
  std::string hub_token(const std::string& profile) {
    HubRef hub = hub_of(profile);
    std::lock_guard lock(hub->mutex);
    return hub->current_model_settings.api_key;
  }
};

struct Refusal {
  std::string name;
  json change;  // members replaced in the connect body
  std::string error;
};

// Each refusal must leave no trace: no message on the channel, no model lookup at the server and
// no registry entry. The server runs all the same, because otherwise a lookup sent too early would
// go unnoticed.
TEST_F(ConnectTest, RefusesBadArgumentsBeforeAnyHubWork) {
  start(kModels);
  { std::ofstream(workspace() / "file.txt") << "x"; }
  const std::string credentials(kMissingCredentialsText);
  const std::string folder(kMissingFolderText);
  // The first row has two faults and fixes their order: the address is judged before the folder.
  // Most other rows spoil one member, so the expected text belongs to that member. An address
  // ending in "?x=" or "#" is refused because the path added to it would become part of the query
  // or the fragment.
  const std::vector<Refusal> cases = {
      {"blank address wins over a missing folder",
       {{"kelvoAddress", "   "}, {"cwd", (dir_ / "missing").string()}},
       credentials},
      {"blank token", {{"token", " \t"}}, credentials},
      {"address whose path would become a query",
       {{"kelvoAddress", server_->origin() + "?x="}},
       std::string(kAddressQueryText)},
      {"address with a fragment",
       {{"kelvoAddress", server_->origin() + "#"}},
       std::string(kAddressQueryText)},
      {"address with credentials",
       {{"kelvoAddress", "http://u:p@127.0.0.1:9"}},
       std::string(kAddressCredentialsText)},
      {"host and port without a scheme",
       {{"kelvoAddress", "127.0.0.1:18771"}},
       std::string(kAddressSchemeText)},
      {"host name without a scheme",
       {{"kelvoAddress", "kelvo.local"}},
       std::string(kAddressSchemeText)},
      {"another scheme", {{"kelvoAddress", "ftp://kelvo.local"}}, std::string(kAddressSchemeText)},
      {"scheme and nothing else", {{"kelvoAddress", "HTTP://"}}, std::string(kAddressInvalidText)},
      {"blank folder", {{"cwd", "  "}}, folder},
      {"folder that is a file", {{"cwd", (workspace() / "file.txt").string()}}, folder},
      {"profile key of spaces", {{"profileKey", "   "}}, std::string(kInvalidProfileText)},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh channel for each case, so the check for no messages speaks of this case alone.
    ChannelReader channel = open_channel(*main_);
    json body = connect_body(channel);
    // Overwrites just the members named in the case; the others keep their valid values from
    // connect_body.
    body.update(c.change);
    const Answer answer = main_->invoke("agent_connect", body);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, c.error);
    EXPECT_TRUE(channel.messages().empty());
  }
  // Looked at once after the loop, so it covers all the cases together.
  EXPECT_TRUE(requests_to("/models").empty());
  std::lock_guard lock(registry_.mutex);
  EXPECT_TRUE(registry_.entries.empty());
}

TEST_F(ConnectTest, SameApplianceAndOrganizationReuseTheHub) {
  start(kModels);
  ChannelReader first = open_channel(*main_);
  ASSERT_TRUE(main_->invoke("agent_connect", connect_body(first)).ok);
  const HubRef hub = hub_of("profile-a");
  ASSERT_TRUE(hub);

  // Trailing slashes, the model API's own path, and a missing, null or empty organization name
  // the same hub; a new token reaches it without a second lookup.
  const std::vector<json> bodies = {
      connect_body(first, "profile-a", nullptr, server_->origin() + "///"),
      connect_body(first, "profile-a", nullptr, server_->origin() + "/api/v1/"),
      connect_body(first, "profile-a", ""), [&] {
        // An explicit null for the organization, together with a token padded with spaces, which
        // the hub must end up holding without them.
        json b = connect_body(first);
        b["organizationId"] = nullptr;
        b["token"] = "  new-token ";
        return b;
      }()};
  for (const json& body : bodies) {
    ChannelReader channel = open_channel(*main_);
    json b = body;
    // The bodies were built around the first channel. Each connect gets its own instead, so that
    // its "ready" is message 0 there.
    b["onMessage"] = channel.argument();
    const Answer answer = main_->invoke("agent_connect", b);
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(hub_of("profile-a"), hub);
    EXPECT_EQ(channel.messages().at(0)["type"], "ready");
  }
  // The first connect made this one lookup; the four after it made none.
  EXPECT_EQ(requests_to("/models").size(), 1u);
  EXPECT_EQ(hub_token("profile-a"), "new-token");
  // The address forms with "///" and "/api/v1/" must both come down to the origin plus one
  // "/api/v1". Were either taken for another appliance, the hub would have been replaced above.
  EXPECT_EQ(hub->settings.model_settings.base_url, server_->origin() + "/api/v1");
  EXPECT_TRUE(hub->settings.model_settings.extra_headers.empty());
  EXPECT_EQ(hub->settings.client_value,
            "orvik-app/" + harness_->app().package_info().version.to_string());
}

// The standard ends the address's authority at a backslash, libcurl does not: the login token
// goes to the host the address names by the standard and to no other.
TEST_F(ConnectTest, TheTokenGoesOnlyToTheAppliancesCheckedHost) {
  start(kModels);
  FakeModelServer evil(dir_, kModels);
  // Leaves host and port, the part that can stand behind the "@" in an address.
  const std::string evil_authority = evil.origin().substr(std::string("http://").size());
  ChannelReader channel = open_channel(*main_);
  // The address reads server\@other. By the standard the host is the part before the backslash and
  // the rest is a path; a reader that does not stop there takes the first part for a user name and
  // the second for the host.
  const Answer answer = main_->invoke(
      "agent_connect",
      connect_body(channel, "profile-a", nullptr, server_->origin() + "\\@" + evil_authority));
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_TRUE(evil.requests().empty());
  const auto lookups = requests_to("/models");
  ASSERT_EQ(lookups.size(), 1u);
  // rfind with position 0 is a test for a prefix. The target starts with "/@" and the second
  // server's authority, which shows that the backslash became a slash and the rest stayed a path
  // on the first server.
  EXPECT_EQ(lookups[0]["target"].get<std::string>().rfind("/@" + evil_authority + "/api/v1/", 0),
            0u)
      << lookups[0]["target"];
  EXPECT_NE(std::find(lookups[0]["headers"].begin(), lookups[0]["headers"].end(),
                      json::array({"authorization", "Bearer login-token"})),
            lookups[0]["headers"].end())
      << lookups[0]["headers"];
}

// One profile has one hub, and the organization is part of what that hub stands for, so a connect
// with another organization builds a new hub with a lookup of its own.
TEST_F(ConnectTest, AnotherOrganizationReplacesTheHub) {
  start(kModels);
  ChannelReader channel = open_channel(*main_);
  ASSERT_TRUE(main_->invoke("agent_connect", connect_body(channel)).ok);
  const HubRef old = hub_of("profile-a");
  // Gives the old hub a session; without it the empty session list at the end would prove nothing.
  ASSERT_TRUE(
      send(*main_, {{"type", "open_session"}, {"cwd", workspace().string()}, {"requestId", "r1"}})
          .ok);
  ASSERT_TRUE(channel.wait_for_type("session_opened"));

  ChannelReader next = open_channel(*main_);
  ASSERT_TRUE(main_->invoke("agent_connect", connect_body(next, "profile-a", "org-7")).ok);
  const HubRef replaced = hub_of("profile-a");
  EXPECT_NE(replaced, old);
  EXPECT_EQ(replaced->settings.model_settings.extra_headers.at("x-organization-id"), "org-7");
  const std::vector<json> lookups = requests_to("/models");
  ASSERT_EQ(lookups.size(), 2u);
  bool organization = false;
  // Headers are recorded as pairs of name and value. The second lookup, index 1, belongs to the
  // connect with "org-7".
  for (const json& h : lookups[1]["headers"]) {
    organization = organization || (h[0] == "x-organization-id" && h[1] == "org-7");
  }
  EXPECT_TRUE(organization);
  // The new hub starts empty; the old one's session is not carried over.
  EXPECT_EQ(next.messages().at(0)["sessions"], json::array());
}

// A webview is subscribed to one profile at a time. Two webviews share profile A at first; then
// one moves to B, and A must keep the other.
TEST_F(ConnectTest, SubscriptionsFollowTheWebview) {
  start(kModels);
  ChannelReader a_main = open_channel(*main_);
  ChannelReader a_second = open_channel(*second_);
  ASSERT_TRUE(main_->invoke("agent_connect", connect_body(a_main)).ok);
  ASSERT_TRUE(second_->invoke("agent_connect", connect_body(a_second)).ok);
  EXPECT_EQ(a_second.messages().at(0)["type"], "ready");

  // Both hear the hub's broadcasts; the reply goes to the sender alone.
  ASSERT_TRUE(
      send(*main_, {{"type", "open_session"}, {"cwd", workspace().string()}, {"requestId", "r1"}})
          .ok);
  ASSERT_TRUE(a_main.wait_for_type("session_opened"));
  // The wait comes before the check for absence: once the broadcast has arrived, the second
  // webview has heard of the new session, and a misdirected reply has had its chance to show up.
  ASSERT_TRUE(a_second.wait_for_type("session_state"));
  for (const json& m : a_second.messages()) EXPECT_NE(m["type"], "session_opened");

  // The main webview moves to profile B: A no longer knows it.
  ChannelReader b_main = open_channel(*main_);
  ASSERT_TRUE(main_->invoke("agent_connect", connect_body(b_main, "profile-b")).ok);
  // Names profile A, while the webview is by now subscribed to B.
  const Answer lost = send(*main_, {{"type", "abort"}, {"sessionId", "x"}}, "profile-a");
  EXPECT_FALSE(lost.ok);
  EXPECT_EQ(lost.value, "connection_lost");
  std::lock_guard lock(registry_.mutex);
  // The entry for A is still there with its hub, because the second webview has not left.
  // Subscriptions are keyed by webview label.
  const HubEntry& a = registry_.entries.at(profile_key_digest("profile-a").value());
  EXPECT_EQ(a.subscriptions.size(), 1u);
  EXPECT_EQ(a.subscriptions.count("second"), 1u);
}

TEST_F(ConnectTest, SendRoutesMessagesAndReportsALostConnection) {
  start({{"models", {{{"json", {{"data", json::array()}}}}}}});
  ChannelReader channel = open_channel(*main_);
  ASSERT_TRUE(main_->invoke("agent_connect", connect_body(channel)).ok);

  // A profile key of spaces is an invalid key and not a lost connection, so it has an error of its
  // own.
  Answer answer = send(*main_, {{"type", "prompt"}}, "   ");
  EXPECT_EQ(answer.value, std::string(kInvalidProfileText));
  // The profile has a running hub, but this webview never connected to it, and that alone makes
  // the send fail.
  answer = send(*second_, {{"type", "prompt"}});
  EXPECT_EQ(answer.value, "connection_lost");

  // Every problem with the message itself comes back on the channel; the send answers null.
  const std::vector<json> messages = {
      json("{\"type\":\"set_model\"}"),
      {{"type", "OPEN_SESSION"}},
      {{"type", "open_session"}, {"cwd", 5}, {"requestId", "bad"}},
      {{"type", "set_model"}, {"sessionId", "s"}, {"model", "m"}},
  };
  for (const json& message : messages) {
    SCOPED_TRACE(message.dump());
    // Counted before the send, since the answer may reach the channel before invoke returns.
    const std::size_t before = channel.messages().size();
    answer = send(*main_, message);
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value, nullptr);
    // Waits for the list to grow rather than for the type "error", which an earlier message in
    // this loop would already satisfy.
    EXPECT_TRUE(channel.wait_for([&](const json&) { return channel.messages().size() > before; }));
    EXPECT_EQ(channel.messages().back()["type"], "error");
  }

  // A page that went away no longer takes messages, yet its sends still reach the hub.
  main_->navigate(std::string(TestClient::LOCAL_PAGE));
  answer = send(*main_, {{"type", "abort"}, {"sessionId", "gone"}});
  EXPECT_TRUE(answer.ok) << answer.value;

  // Once the profile's hub is stopped the webview's messages have nowhere to go.
  EXPECT_TRUE(agent::engine::testing::run(
      stop_profile_hub(registry_, profile_key_digest("profile-a").value())));
  EXPECT_FALSE(agent::engine::testing::run(
      stop_profile_hub(registry_, profile_key_digest("profile-a").value())));
  // The first stop reported true and the second false, as the hub was gone by then.
  answer = send(*main_, {{"type", "prompt"}});
  EXPECT_EQ(answer.value, "connection_lost");
}

}  // namespace
}  // namespace orvik::agent_host

namespace orvik::agent_host {
namespace {

// A new login reaches the assistant tool of a session that is already open.
TEST(AgentFactory, HandsTheAssistantToolNewTokens) {
  agent::engine::testing::TempDir dir;
  auto factory =
      make_agent_factory(dir.path(), std::make_shared<agent::tools::LocalToolProvider>());
  agent::hub::AgentRequest request;
  request.settings.base_url = "http://127.0.0.1:1/api/v1";
  request.settings.api_key = "old";
  request.cwd = dir.path().string();
  // Takes over the request. The agent it returns carries the state with its tools and a function
  // that passes a new token on.
  agent::hub::SessionAgent agent = factory(std::move(request));
  ASSERT_TRUE(agent.assistant_tool);
  auto tool = std::dynamic_pointer_cast<const agent::tools::KelvoAssistantTool>(
      agent::engine::find_tool(agent.state.tools, "kelvo_assistant"));
  ASSERT_NE(tool, nullptr);
  EXPECT_EQ(tool->settings().token, "old");
  // The tool was fetched before this call and is read again after it, so the new token must reach
  // the same object; putting a new tool into the list would not pass.
  agent.assistant_tool("new");
  EXPECT_EQ(tool->settings().token, "new");
}

}  // namespace
}  // namespace orvik::agent_host
