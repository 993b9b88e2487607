#include "agent/engine/secrets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvik::agent::engine {
namespace {

const std::string M(REDACTION_MARKER);

const std::string kJwt =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0."
    "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";

TEST(Secrets, RedactionTable) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {R"(password = "abcdefghijkl")", "password = " + M},
      {"API-KEY: 0123456789", "API-KEY: " + M},
      {"x-api-key=abcdefgh1", "x-api-key=" + M},
      {"secret='abcdefgh'", "secret=" + M},
      // near misses of the generic assignment
      {"password=abcdefg", "password=abcdefg"},
      {R"(password="abc defghijk")", R"(password="abc defghijk")"},
      {"password=abc;defghijk", "password=abc;defghijk"},
      {"credentials=abcdefghijkl token=abcdefghijkl",
       "credentials=abcdefghijkl token=abcdefghijkl"},
      // secret variables (the generic rule misses them: "_" is a word character)
      {"DB_PASSWORD=hunter2hunter2", "DB_PASSWORD=" + M},
      {"export GITHUB_TOKEN=abcdefgh12345678", "export GITHUB_TOKEN=" + M},
      {"AWS_SECRET_ACCESS_KEY = \"wJalrXUtnFEMI/K7MDENG\"", "AWS_SECRET_ACCESS_KEY = " + M},
      {"OPENAI_API_KEY: 'abcdefgh12'", "OPENAI_API_KEY: " + M},
      {"STRIPE_SECRET_KEY=abcdefgh12", "STRIPE_SECRET_KEY=" + M},
      {"GITHUB_TOKEN_FILE=/run/secrets/gh", "GITHUB_TOKEN_FILE=/run/secrets/gh"},
      {"MAX_TOKEN=1234567", "MAX_TOKEN=1234567"},
      {"TOKEN=abcdefghijkl", "TOKEN=abcdefghijkl"},
      // the same names in lower case, as credentials and settings files write them
      {"db_password=abcdefghijkl", "db_password=" + M},
      {"aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
       "aws_secret_access_key = " + M},
      {"[default]\naws_session_token=IQoJb3JpZ2luX2VjEJr", "[default]\naws_session_token=" + M},
      // names that are a secret on their own, or glue the word to a prefix
      {"SECRET_KEY=django-insecure-abcdefgh", "SECRET_KEY=" + M},
      {"PRIVATE_KEY=0x4c0883a69102937d6231471b5dbb6204fe512961708279f3", "PRIVATE_KEY=" + M},
      {"export PGPASSWORD=correcthorse", "export PGPASSWORD=" + M},
      {"secret_key: 'abcdefghijkl'", "secret_key: " + M},
      // names that only start like a secret's, or mix the cases
      {"DB_PASSWORD_FILE=/run/secrets/db_password", "DB_PASSWORD_FILE=/run/secrets/db_password"},
      {"MAX_TOKENS=1234567890", "MAX_TOKENS=1234567890"},
      {"max_tokens: 1234567890", "max_tokens: 1234567890"},
      {"TOKENIZER_PATH=/models/tokenizer.json", "TOKENIZER_PATH=/models/tokenizer.json"},
      {"PASSWORD_HASH_ROUNDS=12345678", "PASSWORD_HASH_ROUNDS=12345678"},
      {"Db_Password=abcdefghijkl", "Db_Password=abcdefghijkl"},
      // tokens
      {"Authorization: Bearer " + kJwt, "Authorization: Bearer " + M},
      {"eyJabc.def.ghi", "eyJabc.def.ghi"},
      {"key sk-abcdefghijklmnopqrstuvwxyz end", "key " + M + " end"},
      {"sk-short1234", "sk-short1234"},
      {"ghp_" + std::string(36, 'a'), M},
      {"github_pat_" + std::string(40, 'B') + "_x", M},
      {"AKIAABCDEFGHIJKLMNOP", M},
      {"AKIAABCDEFGHIJKLMNOPQ", "AKIAABCDEFGHIJKLMNOPQ"},
      {"xoxb-1234567890-abcdefghij", M},
      {"api_key=sk-abcdefghijklmnopqrstuvwxyz", "api_key=" + M},
      {"token: \"" + kJwt + "\" password='" + kJwt + "'",
       "token: \"" + M + "\" password='" + M + "'"},
      // PEM blocks
      {"a\n-----BEGIN RSA PRIVATE KEY-----\nMIIE\nabc\n-----END RSA PRIVATE KEY-----\nb",
       "a\n" + M + "\nb"},
      {"-----BEGIN PRIVATE KEY-----\nx\n-----END PRIVATE KEY----- mid "
       "-----BEGIN OPENSSH PRIVATE KEY-----\ny\n-----END EC PRIVATE KEY-----",
       M + " mid " + M},
      {"-----BEGIN PUBLIC KEY-----\nx\n-----END PUBLIC KEY-----",
       "-----BEGIN PUBLIC KEY-----\nx\n-----END PUBLIC KEY-----"},
      {"-----BEGIN CERTIFICATE-----\nx\n-----END CERTIFICATE-----",
       "-----BEGIN CERTIFICATE-----\nx\n-----END CERTIFICATE-----"},
      {"", ""},
  };
  for (const auto& c : cases) {
    const std::string once = redact_secrets(c.in);
    EXPECT_EQ(once, c.out) << c.in;
    EXPECT_EQ(redact_secrets(once), once) << "twice: " << c.in;
  }
}

TEST(Secrets, UnmatchedTextIsHandedBackWithoutACopy) {
  std::string text(1 << 16, 'x');
  const char* data = text.data();
  std::string out = redact_secrets(std::move(text));
  EXPECT_EQ(out.data(), data);
  EXPECT_EQ(out.size(), std::size_t{1} << 16);
}

// A block is found however long it is, and begin lines without an end line cost no more than
// any other text (their timing is in bench/redact).
TEST(Secrets, PrivateKeyBlocksOfAnySize) {
  const std::string body(32 << 20, 'A');
  EXPECT_EQ(redact_secrets("a\n-----BEGIN RSA PRIVATE KEY-----\n" + body +
                           "\n-----END RSA PRIVATE KEY-----\nb"),
            "a\n" + M + "\nb");
  std::string begins;
  for (int i = 0; i < 4096; ++i) begins += "-----BEGIN RSA PRIVATE KEY-----\n";
  EXPECT_EQ(redact_secrets(begins), begins);
  EXPECT_EQ(redact_secrets(begins + "-----END EC PRIVATE KEY-----"), M);
}

// A pass whose markers are longer than what they replace grows the text: in place when the
// string has the room and the growth never falls behind (from the back), otherwise into a second
// buffer (in slices, for a long text). Every way gives the lines redacted one by one.
TEST(Secrets, GrowingPassesInPlaceOrCopied) {
  const std::string grows = "const password = getPassword(); // x\n";
  const std::string shrinks = "Password: hunter2hunter2hunter2hunter2\n";
  const std::string plain = "plain text line\n";
  struct Case {
    std::vector<std::string> lines;
    int repeat;
    std::size_t room;  // extra capacity, in bytes
  };
  const std::vector<Case> cases = {
      {{grows, plain}, 10, 0},            // short, no room: copied
      {{grows, plain}, 10, 4096},         // short, room: in place
      {{grows, plain, plain}, 40000, 0},  // long: copied in slices
      {{grows, plain, plain}, 40000, 1 << 20},
      {{shrinks, grows, grows}, 40000, 1 << 20},  // growth behind at first: copied
      {{grows, shrinks, shrinks}, 40000, 1 << 20},
      {{shrinks, plain}, 40000, 0},  // only shrinking: in place
  };
  for (const Case& c : cases) {
    std::string text, expected;
    for (int i = 0; i < c.repeat; ++i) {
      for (const std::string& line : c.lines) {
        text += line;
        expected += redact_secrets(line);
      }
    }
    std::string input;
    input.reserve(text.size() + c.room);
    input = text;
    EXPECT_EQ(redact_secrets(std::move(input)), expected)
        << c.lines.front() << " x" << c.repeat << " room " << c.room;
  }
}

// A text that a pass cannot search to the end (here the secret-name pattern runs out of its
// match budget in one very long word) is withheld whole.
TEST(Secrets, TextThatCannotBeSearchedIsWithheld) {
  EXPECT_EQ(redact_secrets("visible " + std::string(24 << 20, 'A') + "_TOKEN_=x"), M);
}

TEST(Secrets, InvalidUtf8IsStillScanned) {
  const std::string in = "\xff\xfe password=abcdefghijkl";
  EXPECT_EQ(redact_secrets(in), "\xEF\xBF\xBD\xEF\xBF\xBD password=" + M);
}

}  // namespace
}  // namespace orvik::agent::engine
