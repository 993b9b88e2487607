// The agent's HTTP client: which CA bundle files it reads, and that their roots (and only
// theirs, besides the system's) are trusted by a TLS model server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../support/source_paths.hpp"
#include "agent/common/cli_config.hpp"
#include "agent/common/launcher_overrides.hpp"
#include "agent/common/paths.hpp"
#include "agent/engine/agent_http_client.hpp"
#include "agent/engine/stream_client.hpp"
#include "base/process.hpp"
#include "engine_test_support.hpp"

namespace orvik::agent::engine {
namespace {

using testing::FakeModelServer;
using testing::json;
using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

class AgentHttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::clear_proxies();
    common::set_launcher_overrides({});
    for (const char* v :
         {"ORVIK_CA_BUNDLE", "NODE_EXTRA_CA_CERTS", "SSL_CERT_FILE", "ZANDREL_CA_BUNDLE"}) {
      env.unset(v);
    }
    fs::create_directories(dir / "config");
    env.set("ORVIK_CONFIG_DIR", (dir / "config").string());
    env.set("HOME", (dir / "home").string());
  }

  // A CA and a loopback leaf signed by it, made with the openssl CLI.
  void make_ca(const std::string& name) {
    base::ProcessSpec spec;
    spec.program = "/bin/bash";
    spec.args = {orvik::test::peers_dir() + "/make_test_ca.sh", dir.path().string(), name};
    auto r = base::run_process_blocking(std::move(spec), std::chrono::seconds(60));
    ASSERT_TRUE(r && r->exit_code == 0) << (r ? r->stderr_text : r.error());
  }

  ScopedEnv env;
  TempDir dir;
};

TEST_F(AgentHttpClientTest, CandidatesInOrderWithoutDuplicates) {
  env.set("ORVIK_CA_BUNDLE", "   ");
  env.set("NODE_EXTRA_CA_CERTS", "  /x/a.pem \t");
  env.set("SSL_CERT_FILE", "/x/a.pem");
  env.set("ZANDREL_CA_BUNDLE", (dir / "config" / "system-ca-bundle.pem").string());
  // Last, the bundle the desktop imports, although $ORVIK_CONFIG_DIR points elsewhere.
  const fs::path shared = dir / "home" / ".zandrel" / "agent" / "trusted-ca-bundle.pem";
  EXPECT_EQ(ca_bundle_candidates(),
            (std::vector<fs::path>{"/x/a.pem", dir / "config" / "system-ca-bundle.pem",
                                   dir / "config" / "trusted-ca-bundle.pem", shared}));
  EXPECT_EQ(common::cli_config_dir().value() / common::kTrustedCaBundleFile, shared);

  env.set("ORVIK_CONFIG_DIR", shared.parent_path().string());
  EXPECT_EQ(ca_bundle_candidates(),
            (std::vector<fs::path>{"/x/a.pem", dir / "config" / "system-ca-bundle.pem", shared,
                                   shared.parent_path() / "system-ca-bundle.pem"}));
}

TEST_F(AgentHttpClientTest, TrustsTheConfiguredBundlesOnly) {
  make_ca("one");
  make_ca("two");
  json script = {
      {"chat", json::array({{{"events", json::array({{{"choices",
                                                       {{{"delta", {{"content", "hi"}}},
                                                         {"finish_reason", "stop"}}}}}})}}})}};
  FakeModelServer one(dir, script,
                      FakeModelServer::Tls{dir / "one-leaf.pem", dir / "one-leaf.key"});
  FakeModelServer two(dir, script,
                      FakeModelServer::Tls{dir / "two-leaf.pem", dir / "two-leaf.key"});
  auto reaches = [&](const base::HttpClient& client, const FakeModelServer& server) {
    ModelSettings s;
    s.base_url = server.base_url("/v1");
    s.model = "m";
    auto r = testing::run(
        stream_chat_completion(s, common::MessageList{}, {}, {}, {}, {&client, nullptr}));
    if (!r && r.error().kind != AgentError::Kind::RequestFailed) ADD_FAILURE() << r.error().message;
    return r.has_value();
  };

  // No candidate file: the system roots alone, which know neither test CA.
  EXPECT_FALSE(reaches(build_agent_http_client(), one));

  // A variable and a configuration-folder file both contribute; junk candidates add nothing
  // and keep nobody else out.
  fs::create_directories(dir / "config" / "trusted-ca-bundle.pem");  // a directory: skipped
  testing::write_text(dir / "der.pem", std::string("\x30\x82\x01\x0a garbage"));
  testing::write_text(dir / "config" / "system-ca-bundle.pem",
                      testing::read_text(dir / "two-ca.pem"));
  env.set("ORVIK_CA_BUNDLE", (dir / "one-ca.pem").string());
  env.set("NODE_EXTRA_CA_CERTS", (dir / "der.pem").string());
  env.set("SSL_CERT_FILE", (dir / "missing.pem").string());
  const auto both = build_agent_http_client();
  EXPECT_EQ(both.config().user_agent, "orvik-agent/0.1.0");
  EXPECT_EQ(both.config().extra_root_pems.size(), 2u);
  EXPECT_TRUE(reaches(both, one));
  EXPECT_TRUE(reaches(both, two));
}

TEST_F(AgentHttpClientTest, BundleSizeLimit) {
  make_ca("big");
  const std::string pem = testing::read_text(dir / "big-ca.pem");
  // Text after the last block is allowed; pad the file to exactly the limit, then past it.
  std::string exact = pem + std::string(kMaxCaBundleBytes - pem.size() - 1, 'x') + "\n";
  ASSERT_EQ(exact.size(), kMaxCaBundleBytes);
  testing::write_text(dir / "exact.pem", exact);
  testing::write_text(dir / "over.pem", exact + std::string(1024 * 1024, 'y'));
  env.set("ORVIK_CA_BUNDLE", (dir / "exact.pem").string());
  EXPECT_EQ(build_agent_http_client().config().extra_root_pems.size(), 1u);
  env.set("ORVIK_CA_BUNDLE", (dir / "over.pem").string());
  EXPECT_EQ(build_agent_http_client().config().extra_root_pems.size(), 0u);
}

TEST_F(AgentHttpClientTest, SharedClientIsBuiltOnce) {
  EXPECT_EQ(&shared_http_client(), &shared_http_client());
}

}  // namespace
}  // namespace orvik::agent::engine
