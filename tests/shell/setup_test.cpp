// The setup hook on the headless backend: the hidden, undecorated main window and its two ways of
// being revealed, the managed tunnel manager, the steps of later parts, the deep links of the
// start and of a second launch, and the release self-test.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "../connectivity/signaling_peers.hpp"
#include "../connectivity/tunnel_peer.hpp"
#include "config/app_context.hpp"
#include "config/build_settings.hpp"
#include "connectivity/connectivity_rows.hpp"
#include "connectivity/tunnel_state.hpp"
#include "framework/core.hpp"
#include "framework/headless/test_client.hpp"
#include "shell/app_profile.hpp"
#include "shell/commands.hpp"
#include "shell/deep_links.hpp"
#include "shell/flags.hpp"
#include "shell/main_window.hpp"
#include "shell/setup.hpp"
#include "support.hpp"

namespace orvik::shell {
namespace {

namespace fs = std::filesystem;
using framework::headless::FakeDeepLink;
using framework::headless::Harness;
using framework::headless::HeadlessBackend;
using testing::CapturedLines;
using testing::ScopedEnv;

// Runs the setup hook inside a headless application and reads the outcome from the backend's
// fakes, the captured lines and the commands a page can invoke. A fixture supplies replaceable
// setup steps, a gate in place of the reveal delay, and a start function that takes the process
// arguments, a hook to run first and a context. Tests adjust those steps before they call start,
// because start hands a copy to the application. The self-test fixture builds on the same one and
// adds a separate home, a result file and fake installation steps.
constexpr const char* PROGRAM = "/opt/orvik/orvik";

// Holds the reveal thread until opened; opens itself when it goes, so no thread is left waiting.
class Gate {
 public:
  ~Gate() { open(); }
  void open() {
    // A promise throws when it is set twice, and the gate can be opened by a test, by TearDown and
    // by the destructor in turn; call_once makes the repeats harmless.
    std::call_once(once_, [this] { promise_.set_value(); });
  }
  std::function<void()> waiter() const {
    // The future is copied into the callable, so the shared state outlives the gate if a thread
    // still holds the waiter.
    return [future = future_] { future.wait(); };
  }

 private:
  std::promise<void> promise_;
  // Initialised from promise_, which therefore has to be declared before it.
  std::shared_future<void> future_ = promise_.get_future().share();
  std::once_flag once_;
};

// What the hooks of later parts were asked.
struct Calls {
  // Guards the list, since hooks run inside the application while the test reads from its own
  // thread.
  std::mutex mu;
  std::vector<std::string> list;
  void add(std::string call) {
    std::lock_guard lock(mu);
    list.push_back(std::move(call));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return list;
  }
};

std::vector<std::string> lines_with(const CapturedLines& captured, std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& line : captured.lines()) {
    // A plain, case-sensitive substring search that keeps the order of writing; a text that never
    // occurs gives an empty list.
    if (line.find(text) != std::string::npos) out.push_back(line);
  }
  return out;
}

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process's profile is fixed once; every test of this binary that fixes it uses orvik.
    init_app_profile(config::context_thread_body(), "orvik");
    // Replaces the real delay, so the window stays hidden until a test opens the gate or announces
    // the page.
    parts_.wait_before_reveal = gate_.waiter();
  }
  void TearDown() override {
    // Lets a reveal thread that is still waiting finish before the fixture is destroyed.
    gate_.open();
    // A process-wide flag that a successful tray step sets; without the reset the next test would
    // start with a tray.
    TRAY_AVAILABLE = false;
  }

  // The application with the shell's rows, started with these process arguments; `before` runs
  // inside the setup hook, just before the shell's own steps.
  std::unique_ptr<Harness> start(std::vector<std::string> args = {PROGRAM},
                                 std::function<void(framework::AppHandle&)> before = {},
                                 framework::AppContext context = config::context_thread_body()) {
    auto table = std::make_shared<orvik::commands::CommandTable>();
    table->add(command_rows());
    // Left out by default, so that only a test which sets tunnel_rows_ before the start has these
    // commands.
    if (tunnel_rows_) table->add(connectivity::command_rows());
    SetupParts parts = parts_;
    auto harness = Harness::start(std::move(context), [&](framework::Builder& builder) {
      builder.args(args);
      builder.invoke_handler([table](framework::Invocation& inv) { return table->dispatch(inv); });
      // Captured by value, because the hook is stored in the builder and must not depend on this
      // lambda's locals. `before` comes first so that it can make a fake fail before setup_app
      // uses it.
      builder.setup([parts, before](framework::AppHandle& app) {
        if (before) before(app);
        return setup_app(app, parts);
      });
    });
    // An ASSERT macro cannot be used in a function that returns a value. The failure is recorded
    // here and null returned, so each caller has to assert the harness before using it.
    EXPECT_TRUE(harness) << (harness ? "" : harness.error());
    return harness ? std::move(*harness) : nullptr;
  }

  // Hooks for every later step, recording their calls.
  void record_later_steps() {
    parts_.spawn_widget_panel_watcher =
        [this](framework::AppHandle&) -> tl::expected<void, std::string> {
      calls_.add("watcher");
      return {};
    };
    parts_.register_pellin_shortcut = [this](
                                          framework::AppHandle&, bool on,
                                          std::string_view key) -> tl::expected<void, std::string> {
      calls_.add(fmt::format("pellin {} {}", on, key));
      // Fails on purpose: the dictation and tray calls expected after it show that this error does
      // not stop the start.
      return tl::unexpected(std::string("ignored"));
    };
    parts_.register_dictation_shortcut =
        [this](framework::AppHandle&, bool on,
               std::string_view key) -> tl::expected<void, std::string> {
      calls_.add(fmt::format("dictation {} {}", on, key));
      return {};
    };
    parts_.build_tray = [this](framework::AppHandle&) -> tl::expected<void, std::string> {
      calls_.add("tray");
      return {};
    };
  }

  // Needs an existing main window; a test in which it may be gone has to ask the backend for the
  // window instead.
  static bool visible(Harness& h) { return h.backend().window("main")->visible; }

  Gate gate_;
  Calls calls_;
  SetupParts parts_;
  bool tunnel_rows_ = false;  // the tunnel commands too
  // Unsets the variable for the length of the test, so a value inherited from the environment
  // cannot turn an ordinary start into the self-test.
  ScopedEnv no_self_test_{std::string(SELF_TEST_OUTPUT_VARIABLE), std::nullopt};
};

// ---- The main window ----

TEST_F(SetupTest, BuildsTheHiddenUndecoratedMainWindowAndRunsTheStepsInOrder) {
  record_later_steps();
  auto harness = start();
  ASSERT_TRUE(harness);
  HeadlessBackend& backend = harness->backend();
  auto main = backend.window("main");
  ASSERT_TRUE(main);
  EXPECT_FALSE(main->visible);
  EXPECT_FALSE(main->decorations);
  EXPECT_EQ(main->title, "Orvik");
  EXPECT_EQ(main->inner, (framework::PhysicalSize{1200, 800}));
  EXPECT_EQ(main->url, "app://localhost/index.html");
  std::vector<std::string> ops = backend.operations();
  // The cut at the list's own size keeps the range valid when fewer than four operations were
  // recorded; the comparison then fails normally.
  std::vector<std::string> first(ops.begin(), ops.begin() + std::min<std::size_t>(4, ops.size()));
  EXPECT_EQ(first, (std::vector<std::string>{"create main", "set_title main Orvik", "hide main",
                                             "set_decorations main false"}));

  EXPECT_NE(harness->app().try_state<connectivity::TunnelManager>(), nullptr);
  // The manager is available from the start, but no tunnel runs until a command asks for one.
  EXPECT_FALSE(harness->app().try_state<connectivity::TunnelManager>()->read_status().is_running);
  EXPECT_EQ(backend.deep_link_fake().schemes(), std::vector<std::string>{"zandrel"});
  EXPECT_EQ(backend.single_instance_fake().claimed_by(), "com.fennick.zandrel");
  // The switched-off shortcut is passed on as well: its hook receives false together with the key,
  // instead of being skipped.
  EXPECT_EQ(calls_.get(), (std::vector<std::string>{"watcher", "pellin false Control+KeyB",
                                                    "dictation true Alt+Space", "tray"}));
  EXPECT_TRUE(TRAY_AVAILABLE.load());
}

// The tunnel commands end to end: the managed manager asks the STUN server of the compiled
// configuration (coturn here) for the endpoint it registers with the scripted signaling service,
// and connects to the appliance the service lists.
TEST_F(SetupTest, TheTunnelCommandsRegisterThroughTheStunServerOfTheSettingsAndConnect) {
  using connectivity::testing::Coturn;
  using connectivity::testing::SignalingService;
  framework::AppContext context = config::context_thread_body();
  // The compiled defaults are checked first, because the STUN address is replaced below and could
  // not be seen afterwards.
  EXPECT_EQ(context.config.settings.at(std::string(config::STUN_SERVER_SETTING)),
            "stun.l.google.com:19302");
  EXPECT_EQ(context.config.settings.at(std::string(config::TUNNEL_UPLINK_RATE_SETTING)),
            "100000000");
  base::testing::TempDir dir;
  Coturn coturn(dir);
  connectivity::testing::EchoServer echo;
  // The appliance forwards to the echo server, so bytes that come back unchanged have crossed the
  // tunnel both ways.
  connectivity::testing::FakeAppliance appliance(echo.port());
  SignalingService service(dir, "tok",
                           {{{"peerId", "kelvo"},
                             {"publicKey", appliance.public_key},
                             {"organizationId", "org"},
                             {"endpoint", appliance.endpoint()}}});
  // Must happen before the start: the manager takes its options from the context when the setup
  // hook creates it. The local server also keeps the test off the network.
  context.config.settings[std::string(config::STUN_SERVER_SETTING)] = coturn.address();
  tunnel_rows_ = true;
  auto harness = start({PROGRAM}, {}, std::move(context));
  ASSERT_TRUE(harness);
  const auto& options = harness->app().try_state<connectivity::TunnelManager>()->options();
  EXPECT_EQ(options.stun_server, coturn.address());
  EXPECT_EQ(options.uplink_rate, 100'000'000u);
  auto page = harness->client();

  auto keys = page.invoke("tunnel_generate_keypair");
  ASSERT_TRUE(keys.ok) << keys.value;
  // The peer's key and endpoint are null, since at this point the client has not yet asked the
  // service for them. Port 0 leaves the choice of the proxy's port to the system, so the address
  // is later read from the connection's answer.
  const base::Json config = {{"local_proxy_port", 0},
                             {"private_key", keys.value.at("privateKey")},
                             {"public_key", keys.value.at("publicKey")},
                             {"peer_public_key", nullptr},
                             {"peer_endpoint", nullptr},
                             {"auth_server_url", service.url()},
                             {"organization_id", "org"},
                             {"auth_token", "tok"}};
  ASSERT_TRUE(page.invoke("tunnel_configure", {{"config", config}}).ok);
  auto registered = page.invoke("tunnel_register_peer", {{"peerId", "desk"}});
  ASSERT_TRUE(registered.ok) << registered.value;
  const auto requests = service.requests();
  // Configuring alone sends nothing; the single request is the registration.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].at("authorization"), "Bearer tok");
  // coturn saw the client's own loopback socket.
  const auto body = base::Json::parse(requests[0].at("body").get<std::string>());
  EXPECT_TRUE(body.at("endpoint").get<std::string>().starts_with("127.0.0.1:")) << body;
  EXPECT_EQ(body.at("peerId"), "desk");
  EXPECT_EQ(body.at("publicKey"), keys.value.at("publicKey"));

  auto peers = page.invoke("tunnel_discover_peers");
  ASSERT_TRUE(peers.ok) << peers.value;
  // The service was created with one peer, and the registration above added the second.
  ASSERT_EQ(peers.value.size(), 2u) << peers.value;
  EXPECT_EQ(peers.value[0].at("peer_id"), "kelvo");
  EXPECT_EQ(peers.value[1].at("peer_id"), "desk");
  EXPECT_EQ(peers.value[1].at("endpoint"), body.at("endpoint"));

  const base::Json request = {{"authServerUrl", service.url()},
                              {"authToken", "tok"},
                              {"organizationId", "org"},
                              {"targetPeerId", "kelvo"}};
  auto connected = page.invoke("tunnel_connect_to_peer", request);
  ASSERT_TRUE(connected.ok) << connected.value;
  // The request named only the peer's id, so this endpoint was looked up through the service.
  EXPECT_EQ(connected.value.at("peerEndpoint"), appliance.endpoint());
  const int fd =
      connectivity::testing::connect_to(connected.value.at("proxyAddress").get<std::string>());
  // Large enough to need many packets, so loss, reordering or a cut at a packet's edge would show
  // in the comparison.
  const std::string data = connectivity::testing::pseudo_random(100'000, 7);
  EXPECT_EQ(connectivity::testing::echo_through(fd, data).received, data);
  ::close(fd);
  auto status = page.invoke("tunnel_get_status");
  EXPECT_EQ(status.value.at("is_running"), true) << status.value;

  // A copy with only the token changed, so the refusal can have no other cause.
  base::Json wrong = request;
  wrong["authToken"] = "other";
  EXPECT_EQ(page.invoke("tunnel_connect_to_peer", wrong).value, "Server returned 401 Unauthorized");
  // The failed connection left its settings stored: a registration now carries the wrong token.
  EXPECT_EQ(page.invoke("tunnel_register_peer", {{"peerId", "desk"}}).value,
            "Registration failed: invalid token");
  // Stopping still succeeds after the refused connection, and the status then no longer reports a
  // running tunnel.
  ASSERT_TRUE(page.invoke("tunnel_stop").ok);
  EXPECT_EQ(page.invoke("tunnel_get_status").value.at("is_running"), false);
}

TEST_F(SetupTest, TheTunnelOptionsComeFromTheSettings) {
  const auto rate_of = [](std::string text) {
    return tunnel_options({{std::string(config::TUNNEL_UPLINK_RATE_SETTING), std::move(text)}})
        .uplink_rate;
  };
  // Taken from a default-constructed value, so the test holds whatever the default rate is.
  const std::uint64_t fallback = connectivity::TunnelOptions{}.uplink_rate;
  // Zero is a readable value and is kept; it does not mean that the setting is absent.
  EXPECT_EQ(rate_of("0"), 0u);
  EXPECT_EQ(rate_of("250000000"), 250'000'000u);
  // The whole text has to be an unsigned 64-bit number: "12 " fails on its trailing space, "1e9"
  // on its exponent, and 18446744073709551616 is 2^64, one more than the type can hold.
  for (const char* unreadable : {"", "fast", "-1", "12 ", "1e9", "18446744073709551616"}) {
    EXPECT_EQ(rate_of(unreadable), fallback) << unreadable;
  }
  EXPECT_EQ(tunnel_options({}).stun_server, "");  // no setting: no STUN server
  EXPECT_EQ(
      tunnel_options({{std::string(config::STUN_SERVER_SETTING), "127.0.0.1:3478"}}).stun_server,
      "127.0.0.1:3478");
}

TEST_F(SetupTest, TheTitleFollowsTheProfile) {
  framework::ApplicationConfig config = config::context_thread_body().config;
  EXPECT_EQ(main_window_title(), "Orvik");
  // The rule itself, for profiles this process does not have.
  auto title_for = [&](std::string_view id, std::string product) {
    config.product_name = std::move(product);
    AppProfile profile = *AppProfile::make(config, id);
    return profile.id == "all" || profile.product_name.empty() ? std::string(BRAND_WORD)
                                                               : profile.product_name;
  };
  // The profile "all" takes the brand word although a product name is present; another profile
  // falls back to it only when its product name is empty.
  EXPECT_EQ(title_for("all", "Orvik"), "Zandrel");
  EXPECT_EQ(title_for("ferrow", "Orvik"), "Orvik");
  EXPECT_EQ(title_for("ferrow", ""), "Zandrel");
}

TEST_F(SetupTest, FrontendReadyRevealsTheWindowEveryTime) {
  auto harness = start();
  ASSERT_TRUE(harness);
  ASSERT_FALSE(visible(*harness));
  auto page = harness->client();
  // The payload has no influence: an object here and null further down reveal the window alike.
  ASSERT_TRUE(page.emit("frontend-ready", {{"anything", 1}}).ok);
  EXPECT_TRUE(visible(*harness));

  // Hidden again (closed while a tray exists), then the page reloads and reports again.
  ASSERT_TRUE(harness->app().get_window("main")->hide());
  // Waits until the window is really hidden, since otherwise the last check could pass on the
  // earlier reveal.
  ASSERT_TRUE(harness->backend().wait_until([&] { return !visible(*harness); }));
  ASSERT_TRUE(page.emit("frontend-ready", nullptr).ok);
  EXPECT_TRUE(visible(*harness));
}

TEST_F(SetupTest, WithoutFrontendReadyTheWindowIsRevealedAfterTheDelay) {
  // The constant is checked by itself, because the gate takes the place of the waiting and the
  // test never spends the three seconds.
  EXPECT_EQ(REVEAL_FALLBACK_DELAY, std::chrono::seconds(3));
  auto harness = start();
  ASSERT_TRUE(harness);
  EXPECT_FALSE(visible(*harness));
  gate_.open();
  // The reveal comes from another thread once the gate opens, so the state is awaited instead of
  // read at once.
  EXPECT_TRUE(harness->backend().wait_until([&] { return visible(*harness); }));
}

TEST_F(SetupTest, AnExistingMainWindowIsUsedWithoutTheSetupsHandlers) {
  // Accepts every request, so the answer to request_new_window tells whether this handler is
  // attached.
  parts_.main_window_handlers.on_new_window = [](framework::Window&, std::string_view) {
    return true;
  };
  auto built = start();
  ASSERT_TRUE(built);
  EXPECT_TRUE(built->backend().request_new_window("main", "https://example.org/"));
  built.reset();

  framework::AppContext context = config::context_thread_body();
  // Makes the framework create the window from its configuration, so the setup hook finds one
  // already there.
  context.config.windows[0].create = true;
  context.config.windows[0].title = "made by the framework";
  auto existing = start({PROGRAM}, {}, std::move(context));
  ASSERT_TRUE(existing);
  EXPECT_FALSE(existing->backend().request_new_window("main", "https://example.org/"));
  // The existing window still receives the title and is still hidden; only the handlers are left
  // out.
  EXPECT_EQ(existing->backend().window("main")->title, "Orvik");
  EXPECT_FALSE(visible(*existing));
}

TEST_F(SetupTest, FatalFailuresEndTheLoopWith101) {
  framework::AppContext no_main = config::context_thread_body();
  // Without a window configuration labelled main the hook has nothing to build from. The harness
  // itself still starts, and the failure shows in the exit code.
  no_main.config.windows[0].label = "other";
  auto harness = start({PROGRAM}, {}, std::move(no_main));
  ASSERT_TRUE(harness);
  EXPECT_EQ(harness->wait_exit(), 101);
  EXPECT_FALSE(harness->backend().window("main"));

  parts_.spawn_widget_panel_watcher = [](framework::AppHandle&) -> tl::expected<void, std::string> {
    return tl::unexpected(std::string("failed to spawn thread"));
  };
  harness = start();
  ASSERT_TRUE(harness);
  EXPECT_EQ(harness->wait_exit(), 101);
}

TEST_F(SetupTest, WithoutATrayStartUpGoesOn) {
  parts_.build_tray = [](framework::AppHandle&) -> tl::expected<void, std::string> {
    return tl::unexpected(std::string("no status notifier host"));
  };
  CapturedLines captured;
  auto harness = start();
  ASSERT_TRUE(harness);
  EXPECT_EQ(lines_with(captured, "tray unavailable"),
            std::vector<std::string>{
                "tray unavailable, continuing without tray: no status notifier host"});
  EXPECT_FALSE(TRAY_AVAILABLE.load());
  // A failed tray step does not end the setup: the page's report is still handled and reveals the
  // window.
  EXPECT_TRUE(harness->client().emit("frontend-ready", nullptr).ok);
  EXPECT_TRUE(visible(*harness));
}

// A profile without the companion and without widget windows, in a process of its own (the
// profile of a process is fixed once). Exits 0 when no watcher and no shortcut was asked for.
[[noreturn]] void start_as_lindel() {
  init_app_profile(config::context_thread_body(), "lindel");
  // The first profile fixed in a process stays. If another was set before, the checks below would
  // say nothing about lindel, so the child ends with a code of its own.
  if (current_profile_id() != "lindel") std::_Exit(3);
  Gate gate;
  std::atomic<int> calls{0};
  SetupParts parts;
  parts.wait_before_reveal = gate.waiter();
  // The parameter pack accepts any arguments, which lets one counter serve hooks with different
  // signatures.
  auto count = [&calls](auto&&...) -> tl::expected<void, std::string> {
    ++calls;
    return {};
  };
  parts.spawn_widget_panel_watcher = count;
  parts.register_pellin_shortcut = count;
  parts.register_dictation_shortcut = count;
  auto harness = Harness::start(config::context_thread_body(), [&](framework::Builder& builder) {
    builder.setup(make_setup_hook(parts));
  });
  if (!harness || !(*harness)->backend().window("main")) std::_Exit(2);
  if ((*harness)->backend().window("main")->title != "Orvik") std::_Exit(4);
  // _Exit ends the process without running destructors, so the reveal thread still waiting at the
  // gate holds nothing up. Codes 1 to 4 tell which check failed.
  std::_Exit(calls == 0 ? 0 : 1);
}

TEST(SetupProfileDeathTest, AProfileWithoutCompanionRegistersNoShortcutAndNoWatcher) {
  // This style starts the binary again for the child instead of only forking, so no other test has
  // fixed a profile there. For the same reason the test does not use SetupTest, whose SetUp would
  // choose orvik first.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScopedEnv no_self_test{std::string(SELF_TEST_OUTPUT_VARIABLE), std::nullopt};
  EXPECT_EXIT(start_as_lindel(), ::testing::ExitedWithCode(0), "");
}

// ---- Deep links ----

TEST_F(SetupTest, TheFirstDeepLinkOfTheCommandLineIsKept) {
  CapturedLines captured;
  auto harness =
      start({PROGRAM, "zandrel://first", "zandrel:/one-slash", "Zandrel://case",
             "zandrel-ferrow://sibling", " zandrel://space", "zandrel://", "zandrel://third"});
  ASSERT_TRUE(harness);
  // Equal to the count on the next line, so the rejected arguments wrote no deep link line either.
  EXPECT_EQ(lines_with(captured, "deep link").size(), 3u);
  EXPECT_EQ(lines_with(captured, "Initial deep link received").size(), 3u);
  auto page = harness->client();
  // Asked twice, because reading the link must not clear it.
  for (int i = 0; i < 2; ++i) {
    auto answer = page.invoke("get_initial_deep_link");
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(answer.value, "zandrel://first");
  }
  EXPECT_TRUE(is_deep_link("zandrel://", "zandrel"));
  EXPECT_FALSE(is_deep_link("zandrel:", "zandrel"));
}

TEST_F(SetupTest, ASecondLaunchRevealsTheWindowAndPassesItsLinksInOrder) {
  CapturedLines captured;
  auto harness = start();
  ASSERT_TRUE(harness);
  auto page = harness->client();
  page.listen("deep-link");
  // Starting from a minimized window shows that the second launch restores it as well as making it
  // visible and focused.
  harness->backend().minimize_window("main");

  // The flag and the capitalised scheme are passed over without disturbing the order of the three
  // valid links.
  harness->backend().launch_second_instance(
      {PROGRAM, "zandrel://1", "--flag", "zandrel://2", "ZANDREL://x", "zandrel://3"}, "/tmp");
  ASSERT_TRUE(page.wait_events("deep-link", 3));
  EXPECT_EQ(page.events("deep-link"),
            (std::vector<base::Json>{"zandrel://1", "zandrel://2", "zandrel://3"}));
  auto main = harness->backend().window("main");
  EXPECT_TRUE(main->visible);
  EXPECT_FALSE(main->minimized);
  EXPECT_TRUE(main->focused);
  EXPECT_EQ(lines_with(captured, "Deep link received").size(), 3u);
  // A link of a second launch is never stored.
  EXPECT_TRUE(page.invoke("get_initial_deep_link").value.is_null());
}

TEST_F(SetupTest, ASecondLaunchWithoutArgumentsStillRevealsAndWithoutAWindowDropsItsLinks) {
  CapturedLines captured;
  auto harness = start();
  ASSERT_TRUE(harness);
  harness->backend().launch_second_instance({PROGRAM}, "/");
  EXPECT_TRUE(visible(*harness));

  // Another window keeps the application running once the main window is gone.
  framework::WindowConfig other;
  other.label = "tab-1";
  ASSERT_TRUE(harness->app().create_window(other));
  ASSERT_TRUE(harness->app().get_window("main")->destroy());
  // Launching earlier could still find the main window and deliver the link to it.
  ASSERT_TRUE(harness->backend().wait_until([&] { return !harness->backend().window("main"); }));
  harness->backend().launch_second_instance({PROGRAM, "zandrel://late"}, "/");
  // The link is still reported as received, but the next check shows that it does not bring the
  // window back.
  EXPECT_EQ(lines_with(captured, "Deep link received").size(), 1u);
  EXPECT_FALSE(harness->backend().window("main"));
}

TEST_F(SetupTest, AFailedSchemeRegistrationIsReportedAndAFailedSingleInstanceIsFatal) {
  CapturedLines captured;
  // Runs inside the setup hook before the shell's steps, so the fake is already set to fail when
  // the scheme is registered.
  auto harness = start({PROGRAM, "zandrel://kept"}, [](framework::AppHandle& app) {
    dynamic_cast<FakeDeepLink&>(app.deep_link()).fail_registration("no desktop entry");
  });
  ASSERT_TRUE(harness);
  EXPECT_EQ(lines_with(captured, "Failed to register"),
            std::vector<std::string>{"Failed to register deep link scheme: no desktop entry"});
  // The link of the command line does not depend on the registration and is kept in spite of the
  // failure.
  EXPECT_EQ(harness->client().invoke("get_initial_deep_link").value, "zandrel://kept");
  harness.reset();

  harness = start({PROGRAM}, [](framework::AppHandle& app) {
    auto& backend = dynamic_cast<HeadlessBackend&>(*app.core()->backend);
    backend.single_instance_fake().fail_claim("slot unavailable");
  });
  ASSERT_TRUE(harness);
  // Unlike the scheme's registration, a failed claim ends the start, with the same code as the
  // other fatal failures.
  EXPECT_EQ(harness->wait_exit(), 101);
}

// ---- The release self-test ----

class SelfTest : public SetupTest {
 protected:
  void SetUp() override {
    // The base fixture comes first: it fixes the profile and the gate's waiter, and the steps
    // below are then added to the same parts_.
    SetupTest::SetUp();
    output_ = scratch_.path() / "result.json";
    parts_.install_orvik_launcher =
        [this](
            framework::AppHandle&, std::string_view address, std::string_view token,
            std::optional<std::string> organization) -> tl::expected<InstallResult, std::string> {
      // Reads the environment at the moment of the installation, which shows what the self-test
      // changed for the installer; a missing HOME is kept as an empty string.
      const char* home = std::getenv("HOME");
      seen_home_ = home ? home : "";
      seen_config_dir_ = std::getenv("ORVIK_CONFIG_DIR") ? "set" : "unset";
      calls_.add(fmt::format("install {} {} {}", address, token, organization.value_or("-")));
      // A launcher installation writes below the home folder.
      testing::write_text(fs::path(seen_home_) / ".orvik" / "active.json", "{}");
      // Fails only after the call has been noted and a file written, so the temporary home has
      // contents in the failing case too.
      if (install_error_) return tl::unexpected(*install_error_);
      return InstallResult{
          true, "orvik",          seen_home_ + "/.local/bin/orvik", seen_home_ + "/.zandrel/agent",
          true, "Fatto. \xc3\xa8"};
    };
    parts_.check_packaged_runtime =
        [this](framework::AppHandle&) -> tl::expected<void, std::string> {
      calls_.add("runtime");
      if (runtime_error_) return tl::unexpected(*runtime_error_);
      return {};
    };
  }

  std::unique_ptr<Harness> start_self_test(const char* ci) {
    // Null unsets CI, which is a different case from an empty value. The three variables are
    // restored when this function returns, so the hook has to read them during the start.
    ScopedEnv ci_env("CI", ci ? std::optional<std::string>(ci) : std::nullopt);
    ScopedEnv out_env(std::string(SELF_TEST_OUTPUT_VARIABLE), output_.string());
    // Set on purpose: the installer must find it unset, which proves that the self-test removes
    // it.
    ScopedEnv config_dir("ORVIK_CONFIG_DIR", (user_.home.path() / "cfg").string());
    return start();
  }

  testing::IsolatedUser user_;
  testing::TempDir scratch_;
  fs::path output_;
  std::string seen_home_;
  std::string seen_config_dir_;
  std::optional<std::string> install_error_;
  std::optional<std::string> runtime_error_;
};

TEST_F(SelfTest, InstallsIntoATemporaryHomeWritesTheResultAndExits) {
  auto harness = start_self_test("true");
  ASSERT_TRUE(harness);
  EXPECT_EQ(harness->wait_exit(), 0);
  EXPECT_EQ(calls_.get(), (std::vector<std::string>{fmt::format("install http://127.0.0.1:9 {} -",
                                                                config::release_self_test_token()),
                                                    "runtime"}));
  EXPECT_EQ(config::release_self_test_token(), "dusty-lantern-gamma");

  // The user's own folders were left alone.
  EXPECT_NE(seen_home_, user_.home.path().string());
  // Position 0 from rfind with a start of 0 means that the path begins with the temporary folder.
  EXPECT_EQ(seen_home_.rfind(base::temp_dir().string(), 0), 0u) << seen_home_;
  EXPECT_EQ(seen_config_dir_, "unset");
  // The fake installer writes .orvik below the HOME it sees, so its absence here shows that the
  // write went elsewhere.
  EXPECT_FALSE(fs::exists(user_.home.path() / ".orvik"));
  EXPECT_FALSE(fs::exists(seen_home_));  // the temporary folder is gone again
  // The replaced HOME has been put back by the time the application has ended.
  EXPECT_EQ(std::getenv("HOME"), user_.home.path().string());

  // Compared as text, so the order of the members, the missing spaces and the unescaped è are all
  // part of the check. Doubled braces are literal ones, and {0} is the temporary home.
  EXPECT_EQ(testing::read_text(output_),
            fmt::format(R"({{"ok":true,"command":"orvik","installedPath":"{0}/.local/bin/orvik",)"
                        R"("configDir":"{0}/.zandrel/agent","onPath":true,"message":"Fatto. è"}})",
                        seen_home_));
  // Nothing of the normal start-up ran.
  EXPECT_FALSE(harness->backend().window("main"));
  EXPECT_TRUE(harness->backend().deep_link_fake().schemes().empty());
  EXPECT_EQ(harness->app().try_state<connectivity::TunnelManager>(), nullptr);
}

TEST_F(SelfTest, AFailureFailsTheStartAndWritesNoResult) {
  install_error_ = "Missing the kelvo address or login token. Sign in first.";
  auto harness = start_self_test("true");
  ASSERT_TRUE(harness);
  EXPECT_EQ(harness->wait_exit(), 101);
  EXPECT_EQ(calls_.get().size(), 1u);  // the runtime is not checked after a failed install
  EXPECT_FALSE(fs::exists(output_));

  // With the installation succeeding again, the start gets as far as the runtime check, and its
  // failure also has to leave no result.
  install_error_.reset();
  runtime_error_ = "Il runtime Orvik non si avvia dal pacchetto.";
  harness = start_self_test("true");
  ASSERT_TRUE(harness);
  EXPECT_EQ(harness->wait_exit(), 101);
  EXPECT_FALSE(fs::exists(output_));

  // A build without the launcher installation cannot pass the self-test.
  parts_.install_orvik_launcher = nullptr;
  harness = start_self_test("true");
  ASSERT_TRUE(harness);
  EXPECT_EQ(harness->wait_exit(), 101);
  EXPECT_FALSE(fs::exists(output_));
}

TEST_F(SelfTest, OnlyCiExactlyTrueRunsIt) {
  // The cast gives the null entry the same type as the strings; a bare nullptr would leave the
  // list without a common type.
  for (const char* ci : {"TRUE", "True", "1", "", "true ", static_cast<const char*>(nullptr)}) {
    auto harness = start_self_test(ci);
    ASSERT_TRUE(harness);
    // The presence of the main window shows that the ordinary start-up ran in place of the
    // self-test.
    EXPECT_TRUE(harness->backend().window("main")) << (ci ? ci : "unset");
    EXPECT_TRUE(calls_.get().empty()) << (ci ? ci : "unset");
  }
  EXPECT_FALSE(fs::exists(output_));
}

}  // namespace
}  // namespace orvik::shell
