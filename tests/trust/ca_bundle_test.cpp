// Validation of CA bundle files against fixtures made with the openssl CLI; `openssl storeutl`
// is the oracle for certificate counts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/crypto.hpp"
#include "trust/ca_bundle.hpp"
#include "trust_test_support.hpp"

namespace orvik::trust {
namespace {

using testing::ca_fixtures;
using testing::fixture;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Adds no separator between copies, so the text has to end in a line feed for repeated PEM blocks
// to keep their markers on lines of their own.
std::string repeat(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// Grows the text to exactly `size` bytes with one filler line after it. A 10-byte text padded to
// 20 gets "# " (12), seven x's (19) and the line feed (20). `size` must exceed the text by at
// least 3, or the unsigned subtraction wraps around.
std::string padded_to(std::string text, std::size_t size) {
  text += "# ";
  text += std::string(size - text.size() - 1, 'x');
  text += '\n';
  return text;
}

// The name returned by X509_get_subject_name belongs to its certificate, so `certs` has to stay
// alive until the display string is built. The text must parse and hold at least one certificate;
// only the first is used.
std::string subject_name(const std::string& pem) {
  auto certs = parse_ca_bundle_pem(pem).value();
  return certificate_display_name(X509_get_subject_name(certs.at(0).get()));
}

// The body is valid Base64 but no real CRL. The tests expect such a block to be passed over, not
// reported as a broken certificate.
std::string crl_only() {
  return "-----BEGIN X509 CRL-----\n" + base::base64_encode("not really a list") +
         "\n-----END X509 CRL-----\n";
}

TEST(CaBundleValidation, RefusesWithTheUsersTexts) {
  const std::string root = fixture("root.pem");
  // Each row breaks one rule and pins the exact message. In the byte-order mark row the 3 bytes of
  // the mark plus the limit less 2 make one byte too many, so the size has to be measured before
  // the mark is dropped.
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"empty", "", "Il file selezionato è vuoto"},
      {"one byte over the limit", padded_to(root, kMaxCaBundleBytes + 1),
       "Il bundle CA supera il limite di 2 MB"},
      {"the mark counts toward the limit", "\xEF\xBB\xBF" + padded_to(root, kMaxCaBundleBytes - 2),
       "Il bundle CA supera il limite di 2 MB"},
      {"only a byte-order mark", "\xEF\xBB\xBF", "Il file non contiene certificati X.509"},
      {"an encrypted key after the certificates", root + fixture("enc.key"),
       "Il file contiene una chiave privata. Seleziona solo certificati CA pubblici."},
      {"only a CRL", crl_only(), "Il file non contiene certificati X.509"},
      {"513 certificates", repeat(root, 513),
       "Il bundle contiene troppi certificati (massimo 512)"},
      {"broken Base64", "-----BEGIN CERTIFICATE-----\nMII*\n-----END CERTIFICATE-----\n",
       "Bundle PEM non valido: builder error: invalid certificate encoding"},
      {"missing end line", root.substr(0, root.find("-----END")),
       "Bundle PEM non valido: builder error: invalid certificate encoding"},
  };
  for (const auto& c : cases) {
    auto r = validate_ca_bundle_file(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // Checks the fixture itself: the private key row covers the encrypted form only while enc.key
  // carries this header.
  EXPECT_EQ(fixture("enc.key").find("ENCRYPTED PRIVATE KEY") != std::string::npos, true);
}

TEST(CaBundleValidation, CountsAsOpensslDoes) {
  testing::TempDir dir;
  std::string chain = fixture("root.pem") + fixture("inter.pem");
  for (int i = 1; i <= 5; ++i) chain += fixture(fmt::format("leaf{}.pem", i));
  // Seven certificates with plain text on both sides, which must neither be counted nor cause a
  // refusal.
  testing::write_text(dir / "chain-bundle.pem", "comment before\n" + chain + "after\n");
  for (auto file :
       {dir / "chain-bundle.pem", ca_fixtures() / "root.der", ca_fixtures() / "inter.pem"}) {
    auto r = validate_ca_bundle_file(testing::read_text(file));
    ASSERT_TRUE(r) << file << ": " << r.error();
    EXPECT_EQ(r->certificate_count, testing::openssl_certificate_count(file)) << file;
  }
}

// Counterpart of the refusals at one byte and one certificate more: both limits are inclusive, and
// the filler line adds nothing to the count.
TEST(CaBundleValidation, AcceptsTheLimitsThemselves) {
  std::string root = fixture("root.pem");
  auto at_size = validate_ca_bundle_file(padded_to(root, kMaxCaBundleBytes));
  ASSERT_TRUE(at_size) << at_size.error();
  EXPECT_EQ(at_size->certificate_count, 1u);
  auto at_count = validate_ca_bundle_file(repeat(root, 512));
  ASSERT_TRUE(at_count) << at_count.error();
  EXPECT_EQ(at_count->certificate_count, 512u);
}

TEST(CaBundleValidation, KeepsThePemAsGivenWithOneFinalLineFeed) {
  std::string root = fixture("root.pem");
  std::string crlf;
  for (char c : root) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // Cuts the last character, which relies on root.pem ending in a single line feed.
  std::string unterminated = root.substr(0, root.size() - 1);
  struct Case {
    const char* name;
    std::string bytes, pem;
  } cases[] = {
      {"ends with a line feed", root, root},
      {"no final line feed", unterminated, root},
      {"CRLF line ends", crlf, crlf},
      {"byte-order mark dropped", "\xEF\xBB\xBF" + root, root},
  };
  for (const auto& c : cases) {
    auto r = validate_ca_bundle_file(c.bytes);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(r->pem, c.pem) << c.name;
    // The fingerprint is taken over the resulting PEM, not the bytes handed in, so the rows with a
    // missing line feed or a byte-order mark give the same value as root.pem itself.
    std::string expected_sha;
    for (std::uint8_t b : base::sha256_raw(c.pem)) {
      if (!expected_sha.empty()) expected_sha += ':';
      expected_sha += fmt::format("{:02X}", b);
    }
    EXPECT_EQ(r->sha256, expected_sha) << c.name;
    // 32 bytes of two hex digits each plus 31 colons make 95.
    EXPECT_EQ(r->sha256.size(), 95u);
  }
}

TEST(CaBundleValidation, TurnsOneDerCertificateIntoOnePemBlock) {
  std::string der = fixture("root.der");
  auto r = validate_ca_bundle_file(der);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->certificate_count, 1u);
  std::string b64 = base::base64_encode(der);
  std::string expected = "-----BEGIN CERTIFICATE-----\n";
  // Lines hold 64 characters and the last one takes the rest: 100 characters would give lines of
  // 64 and 36.
  for (std::size_t i = 0; i < b64.size(); i += 64) expected += b64.substr(i, 64) + "\n";
  expected += "-----END CERTIFICATE-----\n";
  EXPECT_EQ(r->pem, expected);
  // The same certificate as openssl writes it.
  EXPECT_EQ(r->pem, fixture("root.pem"));
  // A DER certificate with bytes after it is not one certificate.
  EXPECT_FALSE(validate_ca_bundle_file(der + "x"));
}

TEST(CaBundleValidation, WarnsAboutCertificatesThatCannotBeAnchors) {
  // ASSERT_TRUE cannot be used in a lambda that returns a value, so a refused bundle is recorded
  // as a failure here and the check before the return keeps the missing result from being read.
  auto warning = [](const std::string& pem) {
    auto r = validate_ca_bundle_file(pem);
    EXPECT_TRUE(r) << r.error();
    return r ? r->chain_warning : std::nullopt;
  };
  std::string root = fixture("root.pem"), inter = fixture("inter.pem");
  std::string leaves;
  for (int i = 1; i <= 5; ++i) leaves += fixture(fmt::format("leaf{}.pem", i));
  auto server = [](int i) {
    return fmt::format(
        "«leaf{}.example» è il certificato di un server, non una CA: non può fare da ancora.", i);
  };
  EXPECT_EQ(warning(root), std::nullopt);
  EXPECT_EQ(warning(root + inter), std::nullopt);
  // The issuer may come after the certificate it signed; order in the file does not matter.
  EXPECT_EQ(warning(inter + root), std::nullopt);
  // A missing issuer only warns; the bundle is still accepted.
  EXPECT_EQ(warning(inter),
            "«Acme Issuing CA» è firmata da «Acme Root CA», che non è presente nel file.");
  EXPECT_EQ(warning(fixture("leaf1.pem")), server(1));
  // The same certificate given twice is named once.
  EXPECT_EQ(warning(fixture("leaf1.pem") + fixture("leaf1.pem")), server(1));
  std::string three = fixture("leaf1.pem") + fixture("leaf2.pem") + fixture("leaf3.pem");
  EXPECT_EQ(warning(three), server(1) + "\n" + server(2) + "\n" + server(3));
  // At most three servers are named and the rest are counted: 4 - 3 = 1 here, and 5 - 3 = 2 below,
  // where the root adds nothing.
  EXPECT_EQ(warning(three + fixture("leaf4.pem")),
            server(1) + "\n" + server(2) + "\n" + server(3) +
                "\nAltri 1 certificati hanno lo stesso problema.");
  EXPECT_EQ(warning(root + leaves), server(1) + "\n" + server(2) + "\n" + server(3) +
                                        "\nAltri 2 certificati hanno lo stesso problema.");
}

TEST(CertificateDisplayName, FollowsTheNamingRules) {
  EXPECT_EQ(subject_name(fixture("root.pem")), "Acme Root CA");
  EXPECT_EQ(subject_name(fixture("spaced.pem")), "Acme Root CA");
  // Without a usable name of its own, the certificate is shown by its whole subject on one line.
  EXPECT_EQ(subject_name(fixture("noname.pem")), "C=IT, O=Acme");
  std::string one_line =
      "C=IT, ST=" + std::string(60, 'S') + ", L=" + std::string(60, 'L') + ", O=Acme";
  // The full line has 141 characters, so the cut at 120 falls within the run of L's, after 47 of
  // them.
  EXPECT_EQ(subject_name(fixture("longname.pem")), one_line.substr(0, 120));
}

TEST(CaBundleParser, TakesOnlyCertificateBlocksInOrder) {
  // The parser skips the private key that makes validate_ca_bundle_file refuse a file, so refusing
  // keys is up to the validation and not to this function.
  std::string bundle = "intro\n" + fixture("enc.key") + fixture("root.pem") + crl_only() +
                       "between\n" + fixture("inter.pem");
  auto certs = parse_ca_bundle_pem(bundle);
  ASSERT_TRUE(certs) << certs.error();
  ASSERT_EQ(certs->size(), 2u);
  EXPECT_EQ(certificate_display_name(X509_get_subject_name(certs->at(1).get())), "Acme Issuing CA");
  // Writing the certificates back yields just their blocks, without the text, key and CRL that
  // stood around them.
  EXPECT_EQ(certificates_to_pem(*certs), fixture("root.pem") + fixture("inter.pem"));
  // A DER certificate is no PEM bundle.
  auto der = parse_ca_bundle_pem(fixture("root.der"));
  // validate_ca_bundle_file accepts these same bytes, so DER input has to be recognised there and
  // cannot be left to this parser.
  ASSERT_FALSE(der);
  EXPECT_EQ(der.error(), "Il file non contiene certificati X.509");
}

}  // namespace
}  // namespace orvik::trust
