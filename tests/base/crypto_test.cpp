/*
 * Pins the digest, encoding, random and comparison helpers to fixed answers, so a change in output
 * or error wording fails a test. Digests are mostly compared as hex text, which makes the hex
 * encoder part of the hash checks. The Base64 round trip and the rejection table cover the two
 * sides of one rule: a byte string has exactly one accepted text per alphabet and padding choice.
 * Random values have no known answer, so lengths, fixed positions and distinctness stand in for
 * one. The tests share no state and can run in any order.
 */
#include "base/crypto.hpp"

#include <gtest/gtest.h>

#include <set>

namespace orvik::base {
namespace {

// The size is passed along because a digest may hold zero bytes, where a C string would end.
std::string as_string(const Digest32& d) {
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

TEST(CryptoTest, Sha256AndHmacKnownAnswers) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex_encode(as_string(sha256_raw("abc"))), sha256_hex("abc"));
  // RFC 4231 test cases 2 and 6 (a key longer than the block).
  EXPECT_EQ(hex_encode(as_string(hmac_sha256("Jefe", "what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // HMAC first hashes a key longer than SHA-256's 64-byte block; the four-byte key above never
  // takes that path.
  EXPECT_EQ(
      hex_encode(as_string(hmac_sha256(std::string(131, '\xaa'),
                                       "Test Using Larger Than Block-Size Key - Hash Key First"))),
      "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(CryptoTest, Base64RoundTripsRfc4648Vectors) {
  // Lengths 0 to 6 meet each remainder modulo 3 at least twice: one byte over gives two pads, two
  // bytes over give one, none over gives none.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(base64_decode(text).value(), bytes) << text;
  }
  // The bits 11111011 11111111 split into 62, 63 and 60, so the two symbols in which the alphabets
  // differ both appear, followed by '8'.
  const std::string bytes = "\xfb\xff";
  EXPECT_EQ(base64_encode(bytes), "+/8=");
  EXPECT_EQ(base64url_encode(bytes), "-_8");
  EXPECT_EQ(base64url_encode(bytes, true), "-_8=");
  EXPECT_EQ(base64url_decode("-_8=").value(), bytes);
  EXPECT_EQ(base64url_decode("-_8", Base64Padding::None).value(), bytes);
  EXPECT_EQ(base64_decode("Zm8", Base64Padding::None).value(), "fo");
}

TEST(CryptoTest, Base64RejectsNonCanonicalText) {
  struct Case {
    std::string_view text;
    bool url;
    Base64Padding padding;
    std::string_view error;
  };
  // Errors give a symbol's decimal code and its zero-based offset. In "Zh==" the 'h' stands for 33
  // (100001), but only its top two bits belong to the byte; the low four must be zero, so a second
  // spelling of "f" is refused. A misplaced '=' is reported at the first one of its run: offset 6
  // in "Zm9vYg===".
  const Case cases[] = {
      {"Zg", false, Base64Padding::Canonical, "Invalid padding"},
      {"Zg=", false, Base64Padding::Canonical, "Invalid padding"},
      {"Zg==", false, Base64Padding::None, "Invalid padding"},
      {"Zh==", false, Base64Padding::Canonical, "Invalid last symbol 104, offset 1."},
      {"Zm9=", false, Base64Padding::Canonical, "Invalid last symbol 57, offset 2."},
      {"Zm9vY", false, Base64Padding::Canonical, "Invalid input length: 5"},
      {"Zm9v ", false, Base64Padding::Canonical, "Invalid symbol 32, offset 4."},
      {"Zm9v\n", false, Base64Padding::Canonical, "Invalid symbol 10, offset 4."},
      {"Zm 9v", false, Base64Padding::Canonical, "Invalid symbol 32, offset 2."},
      {"Zg==Zg==", false, Base64Padding::Canonical, "Invalid symbol 61, offset 2."},
      {"Z===", false, Base64Padding::Canonical, "Invalid symbol 61, offset 1."},
      {"Zg=a", false, Base64Padding::Canonical, "Invalid symbol 61, offset 2."},
      {"=", false, Base64Padding::Canonical, "Invalid symbol 61, offset 0."},
      {"Zm9vYg===", false, Base64Padding::Canonical, "Invalid symbol 61, offset 6."},
      {"-_8=", false, Base64Padding::Canonical, "Invalid symbol 45, offset 0."},
      {"+/8=", true, Base64Padding::Canonical, "Invalid symbol 43, offset 0."},
      {"-_8", true, Base64Padding::Canonical, "Invalid padding"},
      {"-_9=", true, Base64Padding::Canonical, "Invalid last symbol 57, offset 2."},
  };
  for (const auto& c : cases) {
    auto r = c.url ? base64url_decode(c.text, c.padding) : base64_decode(c.text, c.padding);
    // Stops the test on an accepted text, since there would be no error to read on the next line.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  // The unpadded 43-character form of 32 bytes is refused; the padded one decodes.
  const std::string key = base64_encode(std::string(32, '\x01'));
  // Ten full groups take 30 bytes and the last two give three symbols and one '=', so cutting to
  // 43 removes just the pad.
  ASSERT_EQ(key.size(), 44u);
  EXPECT_EQ(base64_decode(key.substr(0, 43)).error(), "Invalid padding");
  EXPECT_EQ(base64_decode(key)->size(), 32u);
}

TEST(CryptoTest, HexEncodesAndDecodesStrictly) {
  // The explicit length keeps the leading zero byte, which would otherwise end the literal at
  // once.
  EXPECT_EQ(hex_encode(std::string("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(hex_decode("00ABff").value(), std::string("\x00\xab\xff", 3));
  EXPECT_EQ(hex_decode("abc").error(), "Odd number of digits");
  EXPECT_EQ(hex_decode("0g").error(), "Invalid character 'g' at position 1");
}

TEST(CryptoTest, RandomValuesAndUuids) {
  EXPECT_EQ(random_bytes(0), "");
  EXPECT_EQ(random_bytes(33).size(), 33u);
  EXPECT_EQ(random_hex(8).size(), 16u);
  // 43 is the unpadded Base64 length of 32 bytes.
  EXPECT_EQ(random_token(32).size(), 43u);
  EXPECT_NE(random_bytes(16), random_bytes(16));
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string u = uuid_v4();
    ASSERT_EQ(u.size(), 36u);
    for (size_t k : {8u, 13u, 18u, 23u}) EXPECT_EQ(u[k], '-') << u;
    EXPECT_EQ(u[14], '4') << u;
    // The variant digit has 10 as its top two bits, which leaves 8, 9, a and b.
    EXPECT_NE(std::string_view("89ab").find(u[19]), std::string_view::npos) << u;
    EXPECT_EQ(u.find_first_not_of("0123456789abcdef-"), std::string::npos) << u;
    seen.insert(u);
    const std::string s = uuid_v4_simple();
    ASSERT_EQ(s.size(), 32u);
    // Two hyphens stand before the version digit in the long form, so without them it moves from
    // index 14 to 12.
    EXPECT_EQ(s[12], '4');
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(CryptoTest, Fnv1aKnownAnswersAndConstantTimeEqual) {
  EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a_64("foobar"), 0x85944171f73967e8ULL);
  EXPECT_EQ(fnv1a_32("a"), 0xe40c292cU);
  EXPECT_EQ(fnv1a_32("foobar"), 0xbf9cf968U);
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  // An equal prefix is not enough: the lengths must match too.
  EXPECT_FALSE(constant_time_equal("abc", "ab"));
}

}  // namespace
}  // namespace orvik::base
