// The local agent server process against the stand-in runtime in tests/peers, started for real:
// start, reuse, readiness (late, never, early exit, a foreign listener), two profiles racing,
// stopping the whole process group, and the server dying with a program killed by SIGKILL.
#include "agent_host/serve_sidecar.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <fstream>
#include <thread>

#include "../agent_engine/engine_test_support.hpp"
#include "agent_host/agent_runtime.hpp"
#include "agent_host/profile_paths.hpp"
#include "base/async/runtime.hpp"
#include "base/fs.hpp"
#include "base/process.hpp"
#include "source_paths.hpp"

namespace orvik::agent_host {
namespace {

namespace fs = std::filesystem;
using agent::engine::testing::run;
using agent::engine::testing::ScopedEnv;
using agent::engine::testing::TempDir;
using nlohmann::json;

// Gone, or a zombie that nobody reaps here: either way it runs no more.
bool process_gone(int pid) {
  // The line reads "pid (name) state ...". The name may itself hold spaces and parentheses, so the
  // last ")" is the one that counts: in "12 (a) b) Z" it is at index 8 and the state at index 10.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  // No file, or nothing to read from it, means that the process no longer exists.
  if (!std::getline(stat, text)) return true;
  const auto close = text.rfind(')');
  return close != std::string::npos && text.size() > close + 2 && text[close + 2] == 'Z';
}

// Generous: a killed process ends at once, but a loaded machine may take a while to reap it.
constexpr std::chrono::milliseconds kGoneLimit = std::chrono::seconds(30);

// Looks once before it checks the time, so even a limit of zero gives a true answer for a process
// that has already gone.
bool gone_within(int pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!process_gone(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::optional<json> wait_for_record(const fs::path& profile,
                                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto text = base::read_file(profile / "serve-record.json");
    if (text) return json::parse(*text);
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

class ServeSidecar : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", (dir_ / "home").string());
    env_.set("ORVIK_HOME", (dir_ / "harness").string());
    // Set so that the first test can prove that the server does not inherit it.
    env_.set("ORVIK_API_KEY", "must-not-pass");
    env_.unset("ORVIK_STUB_SCENARIO");
    fs::create_directories(dir_ / "home");
    fs::create_directories(work());
    fs::create_directories(dir_ / "res" / "cli");
    fs::create_symlink(fs::path(test::peers_dir()) / "orvik_runtime_stub.py",
                       dir_ / "res" / "cli" / "orvik");
  }
  // Also ends a server that a failed test left behind, and does so while the temporary folder
  // still exists.
  void TearDown() override { stop_serve_sidecar(); }

  fs::path work() const { return dir_ / "home" / "work"; }
  fs::path profile(const std::string& key) const {
    return dir_ / "harness" / "profiles" / profile_key_digest(key).value();
  }
  // Short enough for a server that never listens, long enough for a slow machine's start.
  ServeEnvironment environment(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    ServeEnvironment out;
    out.resource_dir = dir_ / "res";
    out.log_dir = dir_ / "logs";
    out.ready_limit = limit;
    return out;
  }
  ServeStartRequest request(const std::string& key = "profile-a") const {
    // The slashes at the end of the address are there on purpose: they have to be gone from the
    // base URL that the server receives.
    return {"http://kelvo.local///", "login-token", std::string("org-1"), work().string(), key};
  }
  // Blocks until the start has finished. The test with two starts at once cannot use it and spawns
  // the coroutines itself.
  tl::expected<ServeInfo, std::string> start(ServeEnvironment e, ServeStartRequest r) {
    return run(start_serve_sidecar(std::move(e), std::move(r)));
  }

  TempDir dir_;
  ScopedEnv env_;
};

TEST_F(ServeSidecar, StartsWithCredentialsOnStdinReusesAndStops) {
  auto first = start(environment(), request());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->token.size(), 32u);
  EXPECT_EQ(first->cwd, work().string());

  auto record = wait_for_record(profile("profile-a"));
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["pid"], first->pid);
  EXPECT_EQ((*record)["pgid"], first->pid);  // a process group of its own
  // The command line names the port and the folder but no secret: the login token and the serve
  // token go over stdin.
  EXPECT_EQ((*record)["argv"], json({"serve", "--port", std::to_string(first->port), "--cwd",
                                     work().string(), "--credentials-stdin"}));
  EXPECT_EQ(
      (*record)["stdin"],
      R"({"apiKey":"login-token","baseUrl":"http://kelvo.local/api/v1","contextWindow":200000,)"
      R"("headers":{"x-organization-id":"org-1"},"maxTokens":32768,"model":"default",)"
      R"("serveToken":")" +
          first->token + R"("})");
  const json& env = (*record)["env"];
  // The server's ORVIK_HOME is the folder of its profile, not the root that this process has under
  // the same name.
  EXPECT_EQ(env["ORVIK_HOME"], profile("profile-a").string());
  EXPECT_EQ(env["ORVIK_CONFIG_DIR"], (dir_ / "home" / ".zandrel" / "agent").string());
  EXPECT_EQ(env["ORVIK_SSH_ASKPASS_EXECUTABLE"], (dir_ / "res" / "cli" / "orvik").string());
  EXPECT_EQ(env["ORVIK_PRODUCT_NAME"], "Zandrel");
  EXPECT_FALSE(env.contains("ORVIK_API_KEY"));
  // The token may not turn up inside any variable, whatever the variable's name.
  for (const auto& [name, value] : env.items()) {
    EXPECT_EQ(value.get<std::string>().find(first->token), std::string::npos) << name;
  }

  // Same appliance, organization and profile, another folder: the running server.
  ServeStartRequest again = request();
  // The folder is not part of what identifies a server, so the answer below still names the folder
  // of the first start.
  again.cwd = dir_.path().string();
  auto second = start(environment(), again);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->pid, first->pid);
  EXPECT_EQ(second->token, first->token);
  EXPECT_EQ(second->cwd, work().string());

  auto status = serve_status(dir_ / "res");
  EXPECT_TRUE(status.available);
  ASSERT_TRUE(status.running);
  EXPECT_EQ(status.running->port, first->port);
  // Availability depends on the resource folder asked about, even while a server from another one
  // is running.
  EXPECT_FALSE(serve_status(dir_ / "nothing").available);

  // The digest of another profile stops nothing and returns false, and the server stays alive. The
  // matching digest ends it and returns true.
  EXPECT_FALSE(stop_serve_sidecar_for_profile(profile_key_digest("profile-b").value()));
  EXPECT_FALSE(process_gone(static_cast<int>(first->pid)));
  EXPECT_TRUE(stop_serve_sidecar_for_profile(profile_key_digest("profile-a").value()));
  EXPECT_TRUE(gone_within(static_cast<int>(first->pid), kGoneLimit));
  EXPECT_FALSE(serve_status(dir_ / "res").running);
  // No digest is given and no server is left, so there is nothing to stop.
  EXPECT_FALSE(stop_serve_sidecar_for_profile(std::nullopt));
}

// With only the desktop program beside the resources (it bears the runtime's name), nothing is
// started and the status says the runtime is not there.
TEST_F(ServeSidecar, TheRunningProgramIsNeverStartedAsTheServer) {
  ServeEnvironment e = environment();
  e.resource_dir = dir_ / "built";
  fs::create_directories(dir_ / "built");
  // The link leads to the test binary. If it were taken for the runtime, the start would run this
  // test program again.
  fs::create_symlink(fs::read_symlink("/proc/self/exe"), dir_ / "built" / "orvik");
  EXPECT_EQ(start(e, request()).error(), runtime_missing_text());
  EXPECT_FALSE(serve_status(e.resource_dir).available);
  // The fixture's own resource folder still counts as available, so the refusal above comes from
  // the link and not from the setup.
  EXPECT_TRUE(serve_status(environment().resource_dir).available);
}

// The cases share the process's one server slot and run in order: the server of the first case is
// still running when the second starts for another profile, and has to be gone by the end of that
// case.
TEST_F(ServeSidecar, ReadinessOutcomes) {
  struct Case {
    std::string scenario;
    std::optional<std::string> error_start;
  };
  const std::vector<Case> cases = {
      {"late-listen", std::nullopt},
      {"never-listen", "L'agente locale non ha risposto entro 15 secondi."},
      {"early-exit",
       "L'agente locale è terminato subito (exit code: 3).\nline 5\nline 6\nline 7\nline 8\nline "
       "9\nline 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    ScopedEnv scenario("ORVIK_STUB_SCENARIO", c.scenario);
    // A profile for each case, so the record read below cannot be left over from the case before.
    const std::string key = "profile-" + c.scenario;
    const bool never = c.scenario == "never-listen";
    // The stand-in writes its record as it starts; a loaded machine can take seconds to start
    // Python, so even the server that never listens gets long enough for that.
    auto started = start(
        environment(never ? std::chrono::milliseconds(6000) : std::chrono::milliseconds(10000)),
        request(key));
    // Read also when the start failed, because the record is then the one source of the server's
    // pid.
    auto record = wait_for_record(profile(key));
    ASSERT_TRUE(record);
    const int pid = (*record)["pid"].get<int>();
    if (!c.error_start) {
      ASSERT_TRUE(started) << started.error();
      EXPECT_EQ(started->pid, static_cast<std::uint32_t>(pid));
      continue;
    }
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), *c.error_start);
    // Checked without waiting: a failed start has to end its process before it returns the error.
    EXPECT_TRUE(process_gone(pid));
    EXPECT_FALSE(serve_status(dir_ / "res").running);
  }
  // The folder "/nowhere" is wrong as well, but the blank address is reported first.
  EXPECT_EQ(start(environment(), {" ", "t", std::nullopt, "/nowhere", "p"}).error(),
            "Indirizzo del kelvo o token mancanti. Accedi prima all'app.");
  // The path exists but is a file, and that gets the same text as a folder that does not exist.
  EXPECT_EQ(start(environment(),
                  {"http://k", "t", std::nullopt, (dir_ / "res" / "cli" / "orvik").string(), "p"})
                .error(),
            "La cartella di lavoro selezionata non esiste.");
}

TEST_F(ServeSidecar, AForeignListenerOnThePortIsNeverTakenForTheServer) {
  // Another program holds the port the server was told to use.
  const base::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port stays 0 from the initialisation, so the system picks a free one, and getsockname
  // reads it back below.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener.get(), 8), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::uint16_t port = ntohs(address.sin_port);
  // The test's own process group holds the listener, so the check says yes for it and no for
  // another group number.
  EXPECT_TRUE(loopback_listener_owned_by_group(port, ::getpgrp()));
  EXPECT_FALSE(loopback_listener_owned_by_group(port, ::getpgrp() + 100000));

  ScopedEnv scenario("ORVIK_STUB_SCENARIO", "never-listen");
  ServeEnvironment e = environment(std::chrono::milliseconds(1500));
  // Puts the occupied port in place of a free one. A connection to it would succeed, so a start
  // that took any answering port as ready would report success here; it has to ask who owns the
  // listener.
  e.allocate_port = [port]() -> tl::expected<std::uint16_t, std::string> { return port; };
  auto started = start(std::move(e), request());
  ASSERT_FALSE(started);
  // To the caller this is the same as a server that never listened.
  EXPECT_EQ(started.error(), "L'agente locale non ha risposto entro 15 secondi.");
  EXPECT_FALSE(serve_status(dir_ / "res").running);
}

// Forces the order in which the two starts finish, so the older one completes after the newer one
// has taken its place.
TEST_F(ServeSidecar, TwoProfilesStartingAtOnceNeverGetEachOthersServer) {
  // The first start's server listens only once the second, newer start has registered, however
  // slowly a loaded machine starts either; the first gets long enough to wait for that.
  fs::create_directories(profile("profile-a"));
  const fs::path second_registered = dir_ / "second-registered";
  // Has to be in place before the first start, because it names the file whose appearance lets
  // that server listen.
  std::ofstream(profile("profile-a") / "listen-after") << second_registered.string();
  auto& runtime = base::async::Runtime::shared();
  // Runs on the shared runtime while the test goes on; the future gives the result later.
  auto a = boost::asio::co_spawn(
      runtime.executor(), start_serve_sidecar(environment(std::chrono::seconds(120)), request()),
      boost::asio::use_future);
  // Its server runs: the first start has begun.
  const int first_pid =
      wait_for_record(profile("profile-a"), std::chrono::seconds(60)).value()["pid"].get<int>();
  auto b = boost::asio::co_spawn(
      runtime.executor(),
      start_serve_sidecar(environment(std::chrono::seconds(60)), request("profile-b")),
      boost::asio::use_future);
  // The second start has to be complete before the file is created. Created earlier, it would let
  // the first server listen while its start was still the newest, and that start could succeed.
  auto second = b.get();
  // Opening the stream creates the file, and its existence is the signal; it stays empty.
  std::ofstream(second_registered) << "";
  auto first = a.get();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(wait_for_record(profile("profile-b")).value()["pid"], second->pid);
  ASSERT_FALSE(first);
  // Although its server now listens, the first start finds that another profile has taken over: it
  // reports that and ends its own server.
  EXPECT_EQ(first.error(), kServeOtherProfileText);
  EXPECT_TRUE(gone_within(first_pid, kGoneLimit));
  EXPECT_EQ(serve_status(dir_ / "res").running->pid, second->pid);
}

// In this scenario the server has a helper process, whose pid is in the record. A signal to the
// server's pid alone would leave the helper running.
TEST_F(ServeSidecar, StoppingEndsTheWholeProcessGroup) {
  ScopedEnv scenario("ORVIK_STUB_SCENARIO", "with-helper");
  auto started = start(environment(), request());
  ASSERT_TRUE(started) << started.error();
  const int helper = wait_for_record(profile("profile-a")).value()["helper"].get<int>();
  // Shows that the helper was alive before the stop; without this the last check could pass for
  // nothing.
  EXPECT_FALSE(process_gone(helper));
  stop_serve_sidecar();
  EXPECT_TRUE(gone_within(static_cast<int>(started->pid), kGoneLimit));
  EXPECT_TRUE(gone_within(helper, kGoneLimit));
}

// Run only as the program that the next test kills: starts a server and waits to be killed.
TEST(ServeHolder, HoldsAServerUntilKilled) {
  // The next test sets this variable for its child process. In an ordinary run it is absent and
  // the test is skipped.
  const char* dir = std::getenv("ORVIK_SERVE_HOLDER_DIR");
  if (dir == nullptr) GTEST_SKIP() << "started by ServeSidecar.ServerDiesWithAKilledProgram";
  ServeEnvironment e;
  // Uses the folders that the next test's fixture has prepared; HOME and ORVIK_HOME come with the
  // inherited environment.
  e.resource_dir = fs::path(dir) / "res";
  e.log_dir = fs::path(dir) / "logs";
  auto started = run(start_serve_sidecar(
      e, {"http://k", "t", std::nullopt, (fs::path(dir) / "home" / "work").string(), "held"}));
  ASSERT_TRUE(started) << started.error();
  // Written after the server is ready, so a file with content tells the waiting test both that and
  // the pid.
  std::ofstream(fs::path(dir) / "held-ready") << started->pid;
  // Does not return, so the server is still held when the kill comes.
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// SIGKILL cannot be caught, so no cleanup code of the holder runs, and the server has to end
// without its help.
TEST_F(ServeSidecar, ServerDiesWithAKilledProgram) {
  base::ChildSpec spec;
  // Starts this same test binary again, with a filter that leaves the holder as its one test.
  spec.program = "/proc/self/exe";
  spec.args = {"--gtest_filter=ServeHolder.HoldsAServerUntilKilled"};
  std::map<std::string, std::string> env;
  for (const std::string& entry : base::copy_process_environment()) {
    // Splits at the first "=", so a value may contain more of them: "A=b=c" gives A and "b=c".
    const auto eq = entry.find('=');
    env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  env["ORVIK_SERVE_HOLDER_DIR"] = dir_.path().string();
  spec.env = std::move(env);
  // Keeps the child's own test report out of this one's output.
  spec.out = base::Stdio::null();
  spec.err = base::Stdio::null();
  auto holder = base::ChildProcess::spawn(spec, base::async::Runtime::shared().executor());
  ASSERT_TRUE(holder) << holder.error();

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string ready;
  // A file that is missing and one that is still empty both read as "", and the loop goes on until
  // the pid is there.
  while ((ready = base::read_file(dir_ / "held-ready").value_or("")).empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the holder never started a server";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const int server = std::stoi(ready);
  // The server has to be alive before the kill, or its absence afterwards would prove nothing.
  EXPECT_FALSE(process_gone(server));
  holder->kill(SIGKILL);
  (void)holder->wait_blocking();
  // The server was a child of the holder, not of this process, so it cannot be waited for directly
  // and is watched through /proc.
  EXPECT_TRUE(gone_within(server, kGoneLimit));
}

}  // namespace
}  // namespace orvik::agent_host
