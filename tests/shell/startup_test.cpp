// Start-up: the context thread, the process preparations in their order with their summary
// lines, the air-gap marker, the application identity and the plugin chain.
#include <gtest/gtest.h>
#include <pthread.h>

#include <regex>

#include "config/app_context.hpp"
#include "framework/headless/test_client.hpp"
#include "framework/program_name.hpp"
#include "shell/app_identity.hpp"
#include "shell/flags.hpp"
#include "shell/plugin_chain.hpp"
#include "shell/run.hpp"
#include "support.hpp"
#include "trust/proxy_choice.hpp"

namespace orvik::shell {
namespace {

using framework::headless::Harness;
using framework::headless::HeadlessBackend;
using testing::CapturedLines;
using testing::IsolatedUser;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

// Runs the start-up steps against a temporary home and configuration folder and checks what they
// log and leave behind. Most tests build a context with config::context_thread_body, hand it to
// prepare, compare the lines that come back in order, then look at files, environment variables
// and window settings. Much of the state is global to the process: the environment, the program
// name, AIRGAP_ACTIVE and UPDATER_REGISTERED. Tests that raise one of the two flags therefore set
// it back to false at the end. IsolatedUser must exist before prepare runs, because the bundle,
// proxy and marker paths depend on HOME and XDG_CONFIG_HOME.
constexpr std::string_view IDENTIFIER = "com.fennick.zandrel";

// The shared bundle lies below the home folder and the legacy one below the configuration folder.
// The tests compare log lines with this path as text, so it must be spelled exactly as the
// start-up prints it.
std::filesystem::path shared_bundle(const IsolatedUser& user) {
  return user.home.path() / ".zandrel" / "agent" / "trusted-ca-bundle.pem";
}
std::filesystem::path legacy_bundle(const IsolatedUser& user) {
  return user.config.path() / IDENTIFIER / "trusted-ca-bundle.pem";
}
// getenv answers null for a variable that is not set, and building a std::string from null is
// undefined. The marker text also keeps an unset variable apart from an empty one.
std::string env_or_none(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "<unset>";
}

// The start-up's own lines, without whatever else logged meanwhile.
std::vector<std::string> startup_lines(const CapturedLines& captured) {
  std::vector<std::string> out;
  for (const std::string& line : captured.lines()) {
    // rfind with position 0 can match only at the start, so it works as a prefix test. The
    // identity message is searched for anywhere in the line instead. The exact line counts in the
    // tests rely on this filter dropping everything else.
    if (line.rfind("native_http ", 0) == 0 || line.rfind("trusted_ca ", 0) == 0 ||
        line.find("application identity") != std::string::npos) {
      out.push_back(line);
    }
  }
  return out;
}

// The capture lives only for this call: lines logged while the context was built are not in the
// result, and the sink is cleared again on return. A test can therefore call this several times
// and get the lines of each run separately.
std::vector<std::string> prepare(framework::AppContext& context) {
  CapturedLines captured;
  prepare_process(context, "orvik");
  return startup_lines(captured);
}

// Used with regex_match, so the whole line must fit. Either value of inherited is accepted because
// IsolatedUser does not clear proxy variables, which differ between machines. Each \\S+ needs at
// least one character, so an empty value would fail.
const std::regex PROXY_LINE(
    "native_http proxy configured mode=system inherited=(true|false) http=\\S+ https=\\S+ "
    "no_proxy=\\S+");

// ---- The context thread ----

TEST(ContextThreadTest, BuildsTheContextOnAnEightMebibyteStack) {
  // Both are filled in by the builder on its own thread and read here after
  // build_context_on_thread has returned. Sixteen bytes is the Linux limit for a thread name,
  // including the closing NUL.
  std::size_t stack = 0;
  char name[16] = {};
  auto context = build_context_on_thread([&] {
    pthread_attr_t attr;
    // Asks for the attributes of the running thread, not the defaults for new ones. The call may
    // allocate memory inside attr, which is why it is destroyed afterwards.
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    pthread_getname_np(pthread_self(), name, sizeof name);
    return config::context_thread_body();
  });
  ASSERT_TRUE(context);
  EXPECT_EQ(context->config.identifier, IDENTIFIER);
  // At least, not exactly: the system may give a thread more stack than was asked for.
  EXPECT_GE(stack, CONTEXT_THREAD_STACK_BYTES);
  EXPECT_STREQ(name, CONTEXT_THREAD_NAME);
}

TEST(ContextThreadTest, APanicWhileBuildingIsReportedAndEndsTheProcessWith101) {
  // The return type has to be written out. The body only throws, so it would otherwise be deduced
  // as void and would not fit a builder of contexts.
  auto failing = []() -> framework::AppContext { throw std::runtime_error("bad constant"); };
  auto context = build_context_on_thread(failing);
  ASSERT_FALSE(context);
  EXPECT_EQ(context.error().kind, ContextThreadError::Kind::Panicked);
  EXPECT_EQ(context.error().message,
            "the generated context panicked during creation: bad constant");

  // The threadsafe style starts the test binary again for the child instead of only forking, which
  // matters in a process that may have threads. The child runs this test from its beginning, so
  // the checks above are executed there as well.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(build_context_or_exit(failing), ::testing::ExitedWithCode(101),
              "the generated context panicked during creation: bad constant");
}

// ---- Process preparations ----

TEST(StartupTest, SelectsTheSharedBundleAndConfiguresTheProxyInThatOrder) {
  IsolatedUser user;
  TempDir scratch;
  // A real certificate is needed because the summary line counts the certificates in the bundle:
  // one generated certificate gives ca_certificates=1.
  write_text(shared_bundle(user), testing::make_ca_pem(scratch.path(), "shared"));
  framework::AppContext context = config::context_thread_body();

  std::vector<std::string> lines = prepare(context);
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "native_http tls configured ca_bundle=" + shared_bundle(user).string() +
                          " ca_certificates=1");
  EXPECT_TRUE(std::regex_match(lines[1], PROXY_LINE)) << lines[1];
  // IsolatedUser removed this variable, so the value found here was set by prepare.
  EXPECT_EQ(env_or_none("SSL_CERT_FILE"), shared_bundle(user).string());
  EXPECT_EQ(framework::program_name(), std::string(IDENTIFIER));
  EXPECT_FALSE(context.config.windows.at(0).webview_proxy);  // "system" leaves them alone
}

// With only the legacy file present, the migration adds one line in front of the usual two. The
// TLS line must already name the shared path, which shows that the selection ran after the
// migration.
TEST(StartupTest, MigratesALegacyBundleBeforeSelectingIt) {
  IsolatedUser user;
  TempDir scratch;
  std::string pem = testing::make_ca_pem(scratch.path(), "legacy");
  write_text(legacy_bundle(user), pem);
  framework::AppContext context = config::context_thread_body();

  std::vector<std::string> lines = prepare(context);
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "trusted_ca migrated legacy_path=" + legacy_bundle(user).string() +
                          " shared_path=" + shared_bundle(user).string());
  EXPECT_EQ(lines[1], "native_http tls configured ca_bundle=" + shared_bundle(user).string() +
                          " ca_certificates=1");
  EXPECT_TRUE(std::regex_match(lines[2], PROXY_LINE)) << lines[2];
  EXPECT_EQ(testing::read_text(shared_bundle(user)), pem);
  // The migration copies and does not move: the legacy file stays in place next to the identical
  // shared one.
  EXPECT_TRUE(std::filesystem::exists(legacy_bundle(user)));
}

TEST(StartupTest, AnExistingSharedBundleIsNeverOverwritten) {
  IsolatedUser user;
  TempDir scratch;
  // The two bundles hold different certificates, so the content read at the end tells which one
  // survived. A migration would also have put its own line at index 0, where the TLS line is
  // expected.
  std::string shared = testing::make_ca_pem(scratch.path(), "shared");
  write_text(shared_bundle(user), shared);
  write_text(legacy_bundle(user), testing::make_ca_pem(scratch.path(), "legacy"));
  framework::AppContext context = config::context_thread_body();

  std::vector<std::string> lines = prepare(context);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(
      lines[0].rfind("native_http tls configured ca_bundle=" + shared_bundle(user).string(), 0),
      0u);
  EXPECT_EQ(testing::read_text(shared_bundle(user)), shared);
}

TEST(StartupTest, AnUnusableSslCertFileIsDroppedWithoutPrintingEarlierWarnings) {
  IsolatedUser user;
  TempDir scratch;
  std::filesystem::path bad = scratch.path() / "bad.pem";
  write_text(bad, "not a bundle\n");
  write_text(legacy_bundle(user), "neither is this\n");  // the migration fails too
  ScopedEnv ssl("SSL_CERT_FILE", bad.string());
  framework::AppContext context = config::context_thread_body();

  std::vector<std::string> lines = prepare(context);
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(std::regex_match(lines[1], PROXY_LINE)) << lines[1];
  // Which branch runs depends on whether the machine has a usable system bundle. Both outcomes are
  // valid, and in both the bad file must no longer be what SSL_CERT_FILE names.
  if (lines[0].rfind("native_http tls configured ", 0) == 0) {
    // A system bundle comes after $SSL_CERT_FILE: it wins, and the warnings about the bad
    // file and the failed migration are not printed.
    EXPECT_EQ(lines[0].find(bad.string()), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("migrazione"), std::string::npos) << lines[0];
    EXPECT_NE(env_or_none("SSL_CERT_FILE"), bad.string());
  } else {
    EXPECT_EQ(lines[0].rfind("native_http tls using platform defaults ca_bundle=none "
                             "ca_bundle_errors=",
                             0),
              0u)
        << lines[0];
    // When no bundle is found, the line lists the reasons, each file's path followed by a colon
    // and its error. The variable is then removed, so later code does not pick up the unusable
    // file.
    EXPECT_NE(lines[0].find(bad.string() + ": "), std::string::npos) << lines[0];
    EXPECT_EQ(env_or_none("SSL_CERT_FILE"), "<unset>");
  }
}

TEST(StartupTest, AManualProxyReachesTheEnvironmentTheLineAndEveryWindow) {
  IsolatedUser user;
  write_text(user.config.path() / IDENTIFIER / "proxy.json",
             R"({"mode": "manual", "url": "http://proxy.example:3128", "noProxy": "intranet"})");
  framework::AppContext context = config::context_thread_body();
  framework::WindowConfig second;
  second.label = "second";
  // The second window starts with a direct setting of its own. The loop below thus proves that a
  // manual proxy replaces an existing value and does not just fill in missing ones.
  second.webview_proxy = framework::WebviewProxyConfig{true, "", {}};
  context.config.windows.push_back(second);

  std::vector<std::string> lines = prepare(context);
  ASSERT_EQ(lines.size(), 2u);
  // The expected values go through the same normalizing functions as the program's, so the test
  // does not depend on how they spell a URL or a bypass list.
  const auto url = trust::normalize_proxy_url("http://proxy.example:3128");
  ASSERT_TRUE(url);
  const std::string no_proxy = trust::normalize_no_proxy_list("intranet");
  // inherited is worked out from the snapshot because the environment of the test run may or may
  // not contain proxy variables. The one URL serves for both http and https.
  EXPECT_EQ(lines[1],
            "native_http proxy configured mode=manual inherited=" +
                std::string(trust::snapshot_inherited_proxy_env().any() ? "true" : "false") +
                " http=" + *url + " https=" + *url + " no_proxy=" + no_proxy);
  for (const framework::WindowConfig& window : context.config.windows) {
    ASSERT_TRUE(window.webview_proxy) << window.label;
    EXPECT_FALSE(window.webview_proxy->direct);
    EXPECT_EQ(window.webview_proxy->url, *url);
    EXPECT_FALSE(window.webview_proxy->bypass.empty());
  }

  // Back to the default for the tests that follow.
  write_text(user.config.path() / IDENTIFIER / "proxy.json",
             R"({"mode": "direct", "url": "", "noProxy": ""})");
  // A new context drops the second window and the manual settings, so the checks below see only
  // what direct mode writes.
  context = config::context_thread_body();
  lines = prepare(context);
  EXPECT_NE(lines.back().find("mode=direct"), std::string::npos) << lines.back();
  // Direct mode writes an explicit setting into the window, unlike system mode, which leaves
  // webview_proxy empty.
  EXPECT_EQ(context.config.windows.at(0).webview_proxy,
            (framework::WebviewProxyConfig{true, "", {}}));
  // Without proxy.json the mode is system again. The last prepare is run only for its effect on
  // the process, and its lines are ignored.
  std::filesystem::remove(user.config.path() / IDENTIFIER / "proxy.json");
  context = config::context_thread_body();
  prepare(context);
}

TEST(StartupTest, AnInvalidIdentityIsReportedAndStartUpGoesOn) {
  IsolatedUser user;
  framework::AppContext context = config::context_thread_body();
  // One character over the limit of 128 that the identity test below pins down.
  context.config.identifier = std::string(129, 'a');
  std::vector<std::string> lines = prepare(context);
  // The failure adds a line and stops nothing: one identity message, then the usual TLS and proxy
  // lines, three in all.
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "Invalid Windows application identity");
  EXPECT_EQ(lines[1].rfind("native_http tls ", 0), 0u);
  EXPECT_TRUE(std::regex_match(lines[2], PROXY_LINE)) << lines[2];
}

TEST(StartupTest, ReadsTheAirGapMarker) {
  IsolatedUser user;
  framework::AppContext context = config::context_thread_body();
  // Starting from true shows that prepare really writes the flag when the marker is missing.
  // Starting from false, the check would pass even if nothing had been done.
  AIRGAP_ACTIVE = true;
  prepare(context);
  EXPECT_FALSE(AIRGAP_ACTIVE);  // no marker
  // The marker is read on every prepare, so the same context gives the new answer once the file
  // exists.
  write_text(user.config.path() / IDENTIFIER / "airgap-mode", "1");
  prepare(context);
  EXPECT_TRUE(AIRGAP_ACTIVE);
  AIRGAP_ACTIVE = false;
}

// ---- The air-gap marker ----

TEST(AirGapMarkerTest, OnlyAOneSurroundedByWhiteSpaceMeansAirGapped) {
  TempDir dir;
  struct Case {
    std::string content;
    bool airgapped;
  };
  // White space is trimmed by Unicode rules, since C2 A0 is a no-break space in UTF-8. What
  // remains must be exactly the one character, so 01 and 10 fail although they contain it. Bytes
  // that are not valid UTF-8 make the answer false and are not skipped. The split literals are
  // needed because a hex escape takes in every hex digit after it: \xFF followed directly by 1
  // would be read as a single escape.
  const Case cases[] = {
      {"1", true},
      {"1\n", true},
      {"1\r\n", true},
      {"  1  ", true},
      {"\t1\n\n", true},
      {"\xC2\xA0"
       "1",
       true},
      {"0", false},
      {"true", false},
      {"01", false},
      {"10", false},
      {"", false},
      {"1 1", false},
      {"\xFF"
       "1",
       false},
      {"1\xC3", false},
      {"yes", false},
  };
  for (const Case& c : cases) {
    write_text(dir.path() / "airgap-mode", c.content);
    EXPECT_EQ(read_airgap_marker(dir.path() / "airgap-mode"), c.airgapped)
        << ::testing::PrintToString(c.content);
  }
  // A marker that cannot be read counts as not air-gapped, whether it is missing or is a folder.
  EXPECT_FALSE(read_airgap_marker(dir.path() / "missing"));
  std::filesystem::create_directories(dir.path() / "folder");
  EXPECT_FALSE(read_airgap_marker(dir.path() / "folder"));
}

TEST(AirGapMarkerTest, PersistingSetsTheFlagFirstAndWritesOneByte) {
  IsolatedUser user;
  framework::WindowConfig main;
  main.label = "main";
  framework::AppContext context = framework::headless::test_context({main});
  // The marker's folder is named after the identifier, so the test context must carry the real one
  // for the path below to match.
  context.config.identifier = std::string(IDENTIFIER);
  auto harness = Harness::start(std::move(context));
  ASSERT_TRUE(harness) << harness.error();
  framework::AppHandle app = (*harness)->app();
  std::filesystem::path marker = user.config.path() / IDENTIFIER / "airgap-mode";

  ASSERT_TRUE(persist_airgap_flag(app, true));
  EXPECT_TRUE(AIRGAP_ACTIVE);
  EXPECT_EQ(testing::read_text(marker), "1");
  // Switching off writes a 0 and keeps the file. read_airgap_marker takes that as false, the same
  // answer as for a missing file.
  ASSERT_TRUE(persist_airgap_flag(app, false));
  EXPECT_FALSE(AIRGAP_ACTIVE);
  EXPECT_EQ(testing::read_text(marker), "0");

  // A file where the folder should be: the flag still changes, the error names the step.
  std::filesystem::remove_all(user.config.path() / IDENTIFIER);
  write_text(user.config.path() / IDENTIFIER, "x");
  auto failed = persist_airgap_flag(app, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("Failed to create config dir: ", 0), 0u) << failed.error();
  // The flag was false after the previous call and nothing could be stored this time, so true here
  // proves that it is set before the folder is created. After such an error the running process
  // and the disk disagree.
  EXPECT_TRUE(AIRGAP_ACTIVE);
  AIRGAP_ACTIVE = false;
}

// ---- Application identity ----

TEST(AppIdentityTest, ChecksTheIdentityBeforeUsingIt) {
  struct Case {
    std::string id;
    bool ok;
  };
  // The limit is 128 UTF-16 units, not bytes. 127 letters plus a two-byte é make 129 bytes but 128
  // units and pass, while an emoji takes two units and gives 129. The case with a NUL passes its
  // length of 5, otherwise the string would end at com and be a valid identity.
  const Case cases[] = {
      {"com.fennick.zandrel", true},
      {"", false},
      {std::string("com\0x", 5), false},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {std::string(127, 'a') + "\xC3\xA9", true},           // one UTF-16 unit
      {std::string(127, 'a') + "\xF0\x9F\x98\x80", false},  // two units: 129
  };
  for (const Case& c : cases) {
    // A known name is set before each case, so a refused identity can be shown to leave the
    // program name untouched.
    framework::set_program_name("before");
    auto set = set_app_user_model_id(c.id);
    EXPECT_EQ(set.has_value(), c.ok) << c.id.size();
    if (c.ok) {
      EXPECT_EQ(framework::program_name(), c.id);
    } else {
      EXPECT_EQ(set.error(), "Invalid Windows application identity");
      EXPECT_EQ(framework::program_name(), "before");
    }
  }
}

// ---- The plugin chain ----

std::vector<std::string> chain_names() {
  // The builder is never started. Registering is enough to get the names in their order.
  framework::Builder builder(std::make_unique<HeadlessBackend>());
  return register_plugins(builder, IDENTIFIER);
}

TEST(PluginChainTest, RegistersInOrderWithUpdaterAndAutostartConditions) {
  const std::vector<std::string> head = {"deep-link",
                                         "opener",
                                         "embedded-links",
                                         "http",
                                         "http-reload-cleanup",
                                         "upload",
                                         "dialog",
                                         "fs",
                                         "notification",
                                         "clipboard-manager",
                                         "sql",
                                         "log",
                                         "google-auth",
                                         "oauth"};
  // Puts the conditional plugins between the fixed head and window-geometry, which comes last in
  // every case.
  auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> all = head;
    all.insert(all.end(), tail.begin(), tail.end());
    all.emplace_back("window-geometry");
    return all;
  };
  struct Case {
    std::optional<std::string> flatpak;
    bool airgapped;
    std::vector<std::string> names;
    bool updater_registered;
  };
  // The updater needs both no Flatpak and no air gap, while autostart depends on Flatpak alone. An
  // empty FLATPAK_ID still counts as Flatpak: the third case loses both plugins although the
  // variable holds no text.
  const Case cases[] = {
      {std::nullopt, false, with({"updater", "global-shortcut", "autostart"}), true},
      {std::nullopt, true, with({"global-shortcut", "autostart"}), false},
      {"", false, with({"global-shortcut"}), false},
      {"com.fennick.zandrel", true, with({"global-shortcut"}), false},
  };
  for (const Case& c : cases) {
    ScopedEnv flatpak("FLATPAK_ID", c.flatpak);
    AIRGAP_ACTIVE = c.airgapped;
    // Cleared for each case, since the first one sets it to true and the second would otherwise
    // find that old value.
    UPDATER_REGISTERED = false;
    EXPECT_EQ(chain_names(), c.names) << c.flatpak.value_or("<unset>") << " " << c.airgapped;
    EXPECT_EQ(UPDATER_REGISTERED.load(), c.updater_registered);
  }
  AIRGAP_ACTIVE = false;
  UPDATER_REGISTERED = false;
}

TEST(PluginChainTest, TheRegisteredPluginsAnswerThroughTheFramework) {
  struct Case {
    std::optional<std::string> flatpak;
    std::string updater_answer;
    base::Json autostart_answer;
  };
  // The answers tell a registered plugin from a missing one. A registered updater refuses the
  // command in its own words, and a registered autostart answers null. Under Flatpak the framework
  // reports both as not found.
  const Case cases[] = {
      {std::nullopt, "Command plugin:updater|check is not available in this build", nullptr},
      {"", "plugin updater not found", "plugin autostart not found"},
  };
  for (const Case& c : cases) {
    ScopedEnv flatpak("FLATPAK_ID", c.flatpak);
    AIRGAP_ACTIVE = false;
    framework::WindowConfig main;
    main.label = "main";
    // Declared before the harness, so it is destroyed after it and outlives the application that
    // was configured with it.
    ShellParts parts;
    auto harness = Harness::start(
        framework::headless::test_context({main}),
        [&](framework::Builder& builder) { configure_builder(builder, IDENTIFIER, parts); });
    ASSERT_TRUE(harness) << harness.error();
    auto page = (*harness)->client();
    EXPECT_EQ(page.invoke("plugin:updater|check").value, c.updater_answer);
    EXPECT_EQ(page.invoke("plugin:autostart|enable").value, c.autostart_answer);
    // Leaving out db stops the command at its argument check. This proves that the plugin is
    // reached without opening a database.
    EXPECT_EQ(page.invoke("plugin:sql|load").value,
              "invalid args `db` for command `load`: missing required key");
    // The framework's core image plugin comes with the application, outside the chain.
    EXPECT_EQ(page.invoke("plugin:image|size", {{"rid", 1}}).value, "BadResource: Bad resource ID");
    // Without a command table every program command is truthfully unknown.
    EXPECT_EQ(page.invoke("greet", {{"name", "x"}}).value, "Command greet not found");
  }
  // The case without Flatpak registered the updater and so raised this flag. AIRGAP_ACTIVE is
  // already false here.
  UPDATER_REGISTERED = false;
}

}  // namespace
}  // namespace orvik::shell
