// Profile digests and folders, the local server's port and token.
#include "agent_host/profile_paths.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

#include "../agent_engine/engine_test_support.hpp"
#include "base/crypto.hpp"

namespace orvik::agent_host {
namespace {

using agent::engine::testing::ScopedEnv;

// The limit counts bytes, not characters, and white space includes the Unicode kinds, not just the
// ASCII ones.
TEST(ProfileKeyDigest, AcceptsKeysUpTo4096BytesWithSomethingBesidesWhiteSpace) {
  struct Case {
    std::string key;
    bool valid;
  };
  // The key of 4096 spaces and a "k" has a visible character but is 4097 bytes long, so it fails
  // on length alone.
  const std::vector<Case> cases = {
      {"a", true},
      {" a ", true},
      {std::string(4096, 'k'), true},
      {std::string(4097, 'k'), false},
      {std::string(4096, ' ') + "k", false},
      {"", false},
      {"    ", false},
      {"\t\n\xE3\x80\x80", false},      // tab, line feed, U+3000
      {"\xC2\xA0\xE2\x80\xA8", false},  // U+00A0, U+2028
      {"\xEF\xBB\xBF", true},           // U+FEFF is no white space
  };
  for (const Case& c : cases) {
    // Traces the length because some keys are thousands of bytes long or invisible in print.
    SCOPED_TRACE(c.key.size());
    auto digest = profile_key_digest(c.key);
    ASSERT_EQ(digest.has_value(), c.valid);
    if (c.valid) {
      EXPECT_EQ(*digest, base::sha256_hex(c.key));
    } else {
      EXPECT_EQ(digest.error(), "Profilo locale non valido.");
    }
  }
  // The key is hashed as given: "a" and " a " are both valid and are two different profiles.
  EXPECT_NE(profile_key_digest("a").value(), profile_key_digest(" a ").value());
  // A fixed SHA-256 value. The digest names the profile's folder, so a different hash would lead
  // existing profiles to new, empty folders.
  EXPECT_EQ(profile_key_digest("a").value(),
            "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb");
}

TEST(ProfileDir, ComesFromOrvikHomeOrTheHomeFolder) {
  ScopedEnv env;
  env.set("HOME", "/home/u");
  const std::string digest = profile_key_digest("K").value();
  struct Case {
    std::optional<std::string> orvik_home;
    std::string root;
  };
  // A blank value counts as unset, and so does one that is not valid UTF-8 ("\xFF"). A usable path
  // is taken as it stands, with its trailing space.
  const std::vector<Case> cases = {
      {std::nullopt, "/home/u/.zandrel/harness"},
      {"   ", "/home/u/.zandrel/harness"},
      {"/data/agent ", "/data/agent "},
      {"\xFF", "/home/u/.zandrel/harness"},
  };
  for (const Case& c : cases) {
    if (c.orvik_home) {
      env.set("ORVIK_HOME", *c.orvik_home);
    } else {
      // Needed because a value set by an earlier pass would otherwise still be there.
      env.unset("ORVIK_HOME");
    }
    EXPECT_EQ(local_agent_profile_dir("K").value(),
              std::filesystem::path(c.root) / "profiles" / digest);
  }
  EXPECT_EQ(local_agent_profile_dir(" ").error(), "Profilo locale non valido.");
}

// U+3000 in front and the tab and U+0085 at the end go, while the space between a and b stays. The
// two bytes of "é" come back whole.
TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trim_white_space("\xE3\x80\x80 a b\t\xC2\x85"), "a b");
  EXPECT_EQ(trim_white_space("  "), "");
  EXPECT_EQ(trim_white_space("\xC3\xA9"), "\xC3\xA9");
}

TEST(LocalPort, IsChosenByTheSystemAndFreeAfterwards) {
  const std::uint16_t port = allocate_local_port().value();
  EXPECT_NE(port, 0);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  // The bind succeeds only if allocate_local_port has closed its own socket, because this one does
  // not ask to share the address.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);
}

TEST(ServeToken, Has32AlphanumericCharactersAndDiffersEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string token = random_alphanumeric_token();
    ASSERT_EQ(token.size(), 32u);
    // The cast matters: isalnum is undefined for a negative char.
    for (char c : token) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << token;
    seen.insert(token);
  }
  // With 32 random characters a chance repeat among 20 tokens is out of the question, so a smaller
  // set means that the generator repeats itself.
  EXPECT_EQ(seen.size(), 20u);
}

}  // namespace
}  // namespace orvik::agent_host
