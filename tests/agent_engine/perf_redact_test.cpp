// Redaction with the literal prefilter against the same passes searching everywhere: the
// outputs must be identical byte for byte.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "agent/engine/secrets.hpp"

namespace orvik::agent::engine {
namespace {

const std::vector<std::string>& fragments() {
  static const std::vector<std::string> f = {
      "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA\n-----END RSA PRIVATE KEY-----",
      "-----BEGIN PRIVATE KEY-----",
      "-----END EC PRIVATE KEY-----",
      "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----",
      "-----BEGIN ",
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.abcdefghijklmnop",
      "eyJshort.x.y",
      "xeyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.abcdefghijklmnop",
      "\xc3\xa9"
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.abcdefghijklmnop",
      "sk-abcdefghijklmnopqrstuvwxyz123456",
      "task-abcdefghijklmnopqrstuvwxyz123456",
      "ghp_0123456789abcdefghijABCDEFGHIJ0123",
      "github_pat_0123456789abcdefghij_ABCDEFGHIJ0123",
      "AKIAABCDEFGHIJKLMNOP",
      "AKIAABCDEFGHIJKLMNOPQ",
      "xoxb-1234567890-abcdefghijkl",
      "xoxz-1234567890-abcdefghijkl",
      "password = 'correcthorse1'",
      "password=\"with space here\"",
      "Password: hunter2hunter2",
      "PASSWD:abcdefgh",
      "API-KEY: abcdefghij",
      "x-api-key: abcdefghijkl",
      "api_key=\"sk-abcdefghijklmnopqrstuvwxyz123456\"",
      "api_key=sk-abcdefghijklmnopqrstuvwxyz123456",
      "access_token = abcdefghijklm",
      "auth-token:zzzzzzzzzzzz",
      "secret: short",
      "\xc5\xbf"
      "ecret=longenoughvalue",  // U+017F folds to "s"
      "x\xc5\xbf"
      "ecret=longenoughvalue",  // and is no word character: a boundary after "x"
      "api_\xe2\x84\xaa"
      "ey=longenoughvalue",  // U+212A folds to "k"
      "credential\xc2\xa0=\xe3\x80\x80valuevalue",
      "credentials=abcdefghijk",
      "token=abcdefghijkl",
      "DB_PASSWORD=correct-horse-battery",
      "GITHUB_TOKEN=ghp_0123456789abcdefghijABCDEFGHIJ0123",
      "AWS_SECRET_ACCESS_KEY = wJalrXUtnFEMI/K7MDENG",
      "MY_API_KEY: 'abcdefghijk'",
      "lower_TOKEN=abcdefghijkl",
      "X1_CREDENTIALS=abcdefghijkl",
      "_TOKEN=abcdefghijkl",
      "A__TOKEN=abcdefghijkl",
      "9_TOKEN=abcdefghijkl",
      "FOO_TOKENS=abcdefghijkl",
      "SOME_SECRET_KEY=\"abc;defghij\"",
      "aws_secret_access_key = wJalrXUtnFEMI/K7MDENG",
      "SECRET_KEY=abcdefghijkl",
      "private_key: 0x4c0883a69102937d",
      "PGPASSWORD=correcthorse",
      "x_passwd=abcdefghijkl",
      "Aws_Secret_Key=abcdefghijkl",
      "DB_PASSWORD_FILE=/run/secrets/db",
      "MAX_TOKENS=1234567890",
      "TOKENIZER_PATH=/models/tokenizer.json",
      "eyJ-eyJ-eyJabcdefghijk.abcdefghijk.abcdefghijk",
      "-----BEGIN RSA PRIVATE KEY----------END RSA PRIVATE KEY-----",
      "-----BEGIN  PRIVATE KEY-----",
      "[REDACTED BY ORVIK]",
      "password: [REDACTED BY ORVIK]",
      "const password = getPassword(); // read from the vault",
      "status=200 took=12ms path=/api/v1/items",
      "word",
      "_",
      "=",
      ":",
      ";",
      "\"",
      "'",
  };
  return f;
}

const std::vector<std::string>& separators() {
  static const std::vector<std::string> s = {
      "", " ", "\n", "\t", ",", ";", "\xc2\xa0", "\xe3\x80\x80", "_", "x", "\xc3\xa9", "\xff"};
  return s;
}

TEST(PerfRedact, PrefilterAgreesOnEachFragment) {
  for (const auto& f : fragments()) {
    for (const auto& before : separators()) {
      for (const auto& after : separators()) {
        const std::string text = before + f + after;
        EXPECT_EQ(redact_secrets(text), redact_secrets_without_prefilter(text)) << text;
      }
    }
  }
}

TEST(PerfRedact, PrefilterAgreesOnARandomCorpus) {
  std::mt19937 rng(3);
  const auto& f = fragments();
  const auto& sep = separators();
  for (int doc = 0; doc < 400; ++doc) {
    std::string text;
    for (int i = 0, n = 1 + static_cast<int>(rng() % 40); i < n; ++i) {
      text += f[rng() % f.size()];
      text += sep[rng() % sep.size()];
    }
    EXPECT_EQ(redact_secrets(text), redact_secrets_without_prefilter(text)) << text;
  }
}

TEST(PerfRedact, TextWithoutSecretsComesBackUnchanged) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "access granted; api docs at /api/v1; secretary=x; ";
  EXPECT_EQ(redact_secrets(text), text);
}

}  // namespace
}  // namespace orvik::agent::engine
