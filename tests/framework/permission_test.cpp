// The permission hook: every call is put to the authority with its caller, and what it refuses
// never reaches a command.
#include <atomic>
#include <mutex>

#include "framework/invocation.hpp"
#include "framework/permissions.hpp"
#include "framework/plugin.hpp"
#include "helpers.hpp"

namespace orvik::framework::testing {
namespace {

// Admits plugin commands only from the window "main", with one scope; program commands from any
// local page.
class RecordingAuthority final : public CommandAuthority {
 public:
  // The caller is recorded before any decision, so refused calls show up in seen too. The origin
  // is checked next and outweighs everything else; the window label counts only for plugin
  // commands. From a local page in "widget", "plugin:fs|read_text_file" passes the first check and
  // fails the second, while a plain name such as "greet" would pass both.
  tl::expected<Admission, std::string> admit(const CallerInfo& caller) const override {
    {
      std::lock_guard lock(mu);
      seen.push_back(std::string(caller.command) + " " + std::string(caller.window_label) + " " +
                     (caller.origin == Origin::Local ? "local" : "remote"));
    }
    if (caller.origin != Origin::Local) return tl::unexpected(acl_refusal(caller.command));
    if (caller.command.rfind("plugin:", 0) == 0 && caller.window_label != "main") {
      return tl::unexpected(acl_refusal(caller.command));
    }
    Admission admission;
    // The scope travels inside the admission: the "fs" handler reads it through inv.admission()
    // and answers with its first allow entry, which is how the test sees that it arrived.
    auto scope = std::make_shared<CommandScope>();
    scope->allow.push_back(Json{{"path", "/etc/os-release"}});
    admission.command_scopes.push_back(scope);
    return admission;
  }
  // admit is const yet records its calls, so the lock and the list are mutable. The test takes the
  // same lock before it reads seen.
  mutable std::mutex mu;
  mutable std::vector<std::string> seen;
};

TEST(OriginTest, OnlyTheApplicationsOwnContentIsLocal) {
  const std::pair<const char*, Origin> cases[] = {
      {"app://localhost/index.html", Origin::Local},
      {"app://localhost", Origin::Local},
      {"app://localhost/widget?x=1", Origin::Local},
      {"app://localhost.evil.example/", Origin::Remote},
      {"app://localhost@evil.example/", Origin::Remote},
      {"app://other/index.html", Origin::Remote},
      {"https://localhost/", Origin::Remote},
      {"http://app.localhost/", Origin::Remote},
      {"", Origin::Remote},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(origin_of_url(url), origin) << url;
}

TEST(PermissionTest, RemotePageIsRefusedEveryCommand) {
  // Both handlers raise this count, so 0 after the three calls shows that the refusal comes before
  // any handler is asked.
  std::atomic<int> reached{0};
  auto harness = start([&](Builder& builder) {
    builder.plugin(PluginBuilder("demo")
                       .invoke_handler([&](Invocation& inv) {
                         ++reached;
                         return inv.resolve(Json());
                       })
                       .build());
    builder.invoke_handler([&](Invocation& inv) {
      ++reached;
      return inv.resolve(Json());
    });
  });
  ASSERT_TRUE(harness);
  TestClient remote = harness->client("main", "https://evil.example/page");
  // One command for the program, one for a registered plugin and one of the event commands, which
  // this test does not register: all three get the same form of refusal.
  for (const char* command : {"greet", "plugin:demo|hello", "plugin:event|emit"}) {
    Answer answer = remote.invoke(command, Json{{"event", "x"}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, Json(std::string("Command ") + command + " not allowed by ACL"));
  }
  EXPECT_EQ(reached.load(), 0);
  EXPECT_TRUE(harness->client().invoke("greet").ok);  // the application's own page may
}

TEST(PermissionTest, AuthoritySeesTheCallerAndItsScopesReachThePlugin) {
  auto authority = std::make_shared<RecordingAuthority>();
  AppContext context = headless::test_context({window_config("main"), window_config("widget")});
  // The test keeps its own pointer, because the context is moved into the harness and seen is read
  // afterwards.
  context.authority = authority;
  auto harness = start(
      [](Builder& builder) {
        builder.plugin(PluginBuilder("fs")
                           .invoke_handler([](Invocation& inv) {
                             const auto& scopes = inv.admission().command_scopes;
                             inv.resolve(scopes.empty() ? Json() : scopes[0]->allow[0]);
                             return true;
                           })
                           .build());
      },
      {}, std::move(context));
  ASSERT_TRUE(harness);
  Answer admitted = harness->client("main").invoke("plugin:fs|read_text_file");
  EXPECT_EQ(admitted.value, (Json{{"path", "/etc/os-release"}}));
  Answer refused = harness->client("widget").invoke("plugin:fs|read_text_file");
  EXPECT_EQ(refused.value, Json("Command plugin:fs|read_text_file not allowed by ACL"));
  (void)harness->client("widget", "https://evil.example/").invoke("greet");
  std::lock_guard lock(authority->mu);
  // Each entry is command, window label and origin. The last two calls come from the same window
  // and differ in origin, so the label alone does not make a caller local.
  EXPECT_EQ(authority->seen, (std::vector<std::string>{"plugin:fs|read_text_file main local",
                                                       "plugin:fs|read_text_file widget local",
                                                       "greet widget remote"}));
}

}  // namespace
}  // namespace orvik::framework::testing
