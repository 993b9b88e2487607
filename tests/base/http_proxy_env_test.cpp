// The process's proxy state: reading it at start, writing it, choosing a proxy, masking.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/proxy_env.hpp"

namespace orvik::base {
namespace {

constexpr const char* kNames[] = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                                  "https_proxy", "NO_PROXY",   "no_proxy"};

// Saves the six variables and the in-process state, and puts them back.
class ProxyEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_state_ = proxy_env();
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      saved_vars_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    set_proxy_env(saved_state_);
    for (const auto& [name, value] : saved_vars_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  ProxyEnv saved_state_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_vars_;
};

TEST_F(ProxyEnvTest, UpperCaseWinsAndLowerCaseIsTheFallback) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> vars;
    ProxyEnv expected;
  };
  const Case cases[] = {
      {{}, {}},
      {{{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:1"}}, {"http://up:1", "", ""}},
      {{{"http_proxy", "http://low:1"}}, {"http://low:1", "", ""}},
      {{{"HTTP_PROXY", ""}, {"http_proxy", "http://low:1"}}, {"http://low:1", "", ""}},
      {{{"https_proxy", "http://s:2"}, {"NO_PROXY", "a,b"}, {"no_proxy", "c"}},
       {"", "http://s:2", "a,b"}},
  };
  for (const auto& c : cases) {
    for (const char* name : kNames) ::unsetenv(name);
    for (const auto& [name, value] : c.vars) ::setenv(name, value, 1);
    load_proxy_env_from_process();
    EXPECT_EQ(proxy_env(), c.expected) << c.expected.http_proxy << "|" << c.expected.https_proxy;
  }
}

TEST_F(ProxyEnvTest, SettingWritesAndClearsBothSpellings) {
  ::setenv("https_proxy", "http://inherited:1", 1);
  set_proxy_env({"http://p:3128", "", "localhost"});
  EXPECT_EQ(proxy_env(), (ProxyEnv{"http://p:3128", "", "localhost"}));
  for (const char* name : {"HTTP_PROXY", "http_proxy"}) {
    ASSERT_NE(std::getenv(name), nullptr) << name;
    EXPECT_STREQ(std::getenv(name), "http://p:3128") << name;
  }
  EXPECT_EQ(std::getenv("HTTPS_PROXY"), nullptr);
  EXPECT_EQ(std::getenv("https_proxy"), nullptr) << "an inherited lower-case value is cleared";
  EXPECT_STREQ(std::getenv("NO_PROXY"), "localhost");
  EXPECT_STREQ(std::getenv("no_proxy"), "localhost");

  set_proxy_env({});
  for (const char* name : kNames) EXPECT_EQ(std::getenv(name), nullptr) << name;
}

TEST(ProxyEnvRules, ProxyForUrlFollowsTheScheme) {
  ProxyEnv env{"http://plain:1", "http://secure:2", ""};
  EXPECT_EQ(proxy_for_url(env, "http://host/x"), "http://plain:1");
  EXPECT_EQ(proxy_for_url(env, "https://host/x"), "http://secure:2");
  EXPECT_EQ(proxy_for_url(env, "HTTPS://host/x"), "http://secure:2");
  EXPECT_EQ(proxy_for_url(ProxyEnv{"http://plain:1", "", ""}, "https://host/"), "");
}

TEST(ProxyEnvRules, MaskingHidesCredentials) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (auto c : {Case{"http://user:pass@proxy:3128", "http://***@proxy:3128"},
                 Case{"http://user@proxy:3128/", "http://***@proxy:3128/"},
                 Case{"http://u:p@ss@proxy", "http://***@proxy"},
                 Case{"user:pass@proxy:8080", "***@proxy:8080"},
                 Case{"http://proxy:3128", "http://proxy:3128"}, Case{"", ""}}) {
    EXPECT_EQ(mask_proxy_credentials(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace orvik::base
