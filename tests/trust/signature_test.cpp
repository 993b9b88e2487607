// Smart-card token listing and signing against SoftHSM2 (tokens made by softhsm2-util and
// pkcs11-tool), with the shim injecting the card answers SoftHSM2 never gives; signatures are
// checked with `openssl dgst -verify`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "card_test_support.hpp"
#include "trust/card_tls.hpp"
#include "trust/pkcs11.hpp"
#include "trust/signature.hpp"

namespace orvik::trust {
namespace {

using testing::card_fixture;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::openssl_verifies;
using testing::SoftHsm;
using ::testing::StartsWith;
using Opt = std::optional<std::string>;
using List = std::vector<std::string>;

const std::string kMessage = "Atto di citazione, pagina 1";

TEST(SignatureCandidates, ExtraThenEnvironmentThenBuiltinWithoutAdjacentRepeats) {
  struct Case {
    Opt extra, env;
    List builtin, expected;
  } cases[] = {
      {std::nullopt, std::nullopt, {}, {}},
      {"   ", std::nullopt, {"/b"}, {"/b"}},
      {" /x.so", std::nullopt, {}, {" /x.so"}},
      {"/m.so", "/m.so", {"/b"}, {"/m.so", "/b"}},
      {std::nullopt, "", {"/b"}, {"", "/b"}},
      {std::nullopt, "/b2", {"/b1", "/b2"}, {"/b2", "/b1", "/b2"}},
      {std::nullopt, "/b1", {"/b1", "/b2"}, {"/b1", "/b2"}},
      {std::nullopt, std::string("\xff", 1), {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(signature_module_candidates(c.extra, c.env, c.builtin), c.expected)
        << c.extra.value_or("-") << " " << c.env.value_or("-");
  }
}

TEST(ParseKeyId, HexInEitherCase) {
  EXPECT_EQ(parse_key_id("0A1b"), parse_key_id("0a1B"));
  EXPECT_EQ(*parse_key_id("0a1b"), std::string("\x0a\x1b", 2));
  EXPECT_EQ(*parse_key_id(""), "");
  for (const char* bad : {"0A1", "0G", "\xc3\xa9"}) {
    EXPECT_EQ(parse_key_id(bad).error(), "error: bad key id") << bad;
  }
}

TEST(Pkcs11ErrorMessage, CardAnswersAreCodesTheRestAreTexts) {
  auto rv = [](CK_RV code) { return pkcs11_error_message(Pkcs11Error::returned("Login", code)); };
  EXPECT_EQ(rv(CKR_DEVICE_REMOVED), "no_token");
  EXPECT_EQ(rv(CKR_TOKEN_NOT_PRESENT), "no_token");
  EXPECT_EQ(rv(CKR_PIN_INCORRECT), "pin_incorrect");
  EXPECT_EQ(rv(CKR_PIN_LEN_RANGE), "pin_incorrect");
  EXPECT_EQ(rv(CKR_PIN_LOCKED), "pin_locked");
  EXPECT_EQ(rv(CKR_GENERAL_ERROR),
            "error: Function::Login: PKCS11 error: An unrecoverable error has occurred");
  EXPECT_THAT(rv(CKR_VENDOR_DEFINED + 7), StartsWith("error: Function::Login: PKCS11 error: "));
  EXPECT_EQ(pkcs11_error_message({Pkcs11Error::Kind::MissingFunction, 0, {}, {}}),
            "error: Calling a NULL function pointer");
  EXPECT_EQ(pkcs11_error_message(integer_conversion_error()),
            "error: Conversion between integers failed (number too large to fit in target type)");
}

TEST(OpenPkcs11Module, OnlyAnAbsolutePathOfARegularFileIsLoaded) {
  testing::TempDir dir;
  for (const std::string& path :
       {std::string("libsofthsm2.so"), std::string("./x.so"), std::string(""), dir.path().string(),
        (dir / "missing.so").string(), std::string("/a\0b", 4)}) {
    auto module = open_pkcs11_module(path);
    ASSERT_FALSE(module) << path;
    EXPECT_THAT(module.error(), StartsWith("module: ")) << path;
  }
  testing::write_text(dir / "not-a-library.so", "hello");
  EXPECT_THAT(open_pkcs11_module((dir / "not-a-library.so").string()).error(),
              StartsWith("module: "));
}

class CardTest : public ::testing::Test {
 protected:
  SoftHsm hsm;
};

TEST_F(CardTest, ListsEachCardOnceWithTheCertificatesItShowsWithoutAPin) {
  // The same two cards through SoftHSM2 itself and through the shim: listed once, under the
  // module that came first.
  const auto tokens = list_signature_tokens_from({SoftHsm::kModule, SoftHsm::shim()});
  ASSERT_EQ(tokens.size(), 2u);
  const SignatureToken* a = nullptr;
  for (const auto& t : tokens) {
    EXPECT_EQ(t.module, SoftHsm::kModule);
    EXPECT_EQ(t.manufacturer, "SoftHSM project");
    EXPECT_EQ(t.model, "SoftHSM v2");
    EXPECT_FALSE(t.serial.empty());
    if (t.label == "card-a") a = &t;
  }
  ASSERT_NE(a, nullptr);
  // Three certificates and nine copies: a token lists ten of its twelve.
  ASSERT_EQ(a->certificates.size(), 10u);
  std::map<std::string, SignatureCertificate> by_id;
  for (const auto& c : a->certificates) by_id[c.id] = c;
  EXPECT_EQ(by_id.size(), 10u);
  const std::map<std::string, std::string> names = {
      {"01", "Firma rsa"}, {"02", "Firma ec"}, {"03", "Firma ec384"}};
  for (const auto& [id, c] : by_id) {
    EXPECT_EQ(c.label, names.count(id) ? names.at(id) : "copia " + id);
  }
  if (by_id.count("01")) {
    EXPECT_EQ(by_id.at("01").der, base::base64_encode(card_fixture("rsa.der")));
  }

  const std::string json = to_json_text(tokens);
  EXPECT_THAT(json, HasSubstr(R"({"module":"/usr/lib/softhsm/libsofthsm2.so","slot":)"));
  EXPECT_THAT(json, HasSubstr(R"(,"label":"card-a","manufacturer":"SoftHSM project",)"));
}

TEST_F(CardTest, CardsWithoutSerialAreListedThroughEveryModule) {
  hsm.faults("serial -\n");
  const auto tokens = list_signature_tokens_from({SoftHsm::shim(), SoftHsm::shim()});
  // Adjacent repeats were dropped before, so here the shim twice means two listings of it.
  EXPECT_EQ(tokens.size(), 4u);
  for (const auto& t : tokens) EXPECT_EQ(t.serial, "");
}

TEST_F(CardTest, UnusableModulesAreLoggedAndSkipped) {
  LogCapture log;
  hsm.faults("fail C_GetSlotList a0\n");
  const auto tokens =
      list_signature_tokens_from({"/nonexistent/module.so", SoftHsm::shim(), SoftHsm::kModule});
  EXPECT_EQ(tokens.size(), 2u);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("[app_core::digital_signature::imp][WARN] [firma] modulo "
                                  "/nonexistent/module.so non utilizzabile: module: "));
  EXPECT_THAT(lines[1], HasSubstr("non utilizzabile: pin_incorrect"));
  EXPECT_TRUE(list_signature_tokens_from({}).empty());
}

TEST_F(CardTest, FailedSlotsAndSearchesLoseOnlyThatToken) {
  hsm.faults("fail C_OpenSession 32\n");
  EXPECT_TRUE(list_signature_tokens_from({SoftHsm::shim()}).empty());
  hsm.faults("fail C_FindObjectsInit 5\n");
  const auto tokens = list_signature_tokens_from({SoftHsm::shim()});
  ASSERT_EQ(tokens.size(), 2u);
  for (const auto& t : tokens) EXPECT_TRUE(t.certificates.empty());
}

TEST_F(CardTest, SignaturesVerifyWithTheCertificatesPublicKeys) {
  const std::uint64_t slot = hsm.slot("card-a");
  const std::string data = base::base64_encode(kMessage);
  auto rsa = sign_with_token(SoftHsm::kModule, slot, "01", "1234", data);
  ASSERT_TRUE(rsa) << rsa.error();
  EXPECT_TRUE(openssl_verifies(hsm.dir(), "rsa.pub", kMessage, *base::base64_decode(*rsa)));

  // EC signatures come back as r||s of the curve's width, not DER.
  for (auto [id, pub, width] :
       {std::tuple{"02", "ec.pub", 64u}, std::tuple{"03", "ec384.pub", 96u}}) {
    auto ec = sign_with_token(SoftHsm::kModule, slot, id, "1234", data);
    ASSERT_TRUE(ec) << ec.error();
    const std::string raw = *base::base64_decode(*ec);
    EXPECT_EQ(raw.size(), width);
    EXPECT_TRUE(openssl_verifies(hsm.dir(), pub, kMessage, *ecdsa_signature_to_der(raw)));
  }
  // The empty message is a message.
  auto empty = sign_with_token(SoftHsm::kModule, slot, "01", "1234", "");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(openssl_verifies(hsm.dir(), "rsa.pub", "", *base::base64_decode(*empty)));
}

TEST_F(CardTest, RefusedSignaturesNameTheirCause) {
  const std::uint64_t slot = hsm.slot("card-a");
  const std::string data = base::base64_encode(kMessage);
  struct Case {
    std::string module;
    std::string key_id, pin, data, error;
  } cases[] = {
      {SoftHsm::kModule, "01", "0000", data, "pin_incorrect"},
      {SoftHsm::kModule, "7f", "1234", data, "key_not_found"},
      {SoftHsm::kModule, "0A1", "1234", data, "error: bad key id"},
      // The data is checked first, the key id next, the module last.
      {"relative.so", "0A1", "1234", "AQ", "error: bad data"},
      {"relative.so", "0A1", "1234", data, "error: bad key id"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sign_with_token(c.module, slot, c.key_id, c.pin, c.data).error(), c.error)
        << c.key_id << " " << c.pin;
  }
  EXPECT_THAT(sign_with_token("relative.so", slot, "01", "1234", data).error(),
              StartsWith("module: "));
  EXPECT_THAT(sign_with_token(SoftHsm::kModule, 7777777, "01", "1234", data).error(),
              StartsWith("error: Function::OpenSession: PKCS11 error: "));
}

TEST_F(CardTest, InjectedCardAnswers) {
  const std::uint64_t slot = hsm.slot("card-a");
  const std::string data = base::base64_encode(kMessage);
  auto sign = [&](std::string_view faults) {
    hsm.faults(faults);
    return sign_with_token(SoftHsm::shim(), slot, "01", "1234", data);
  };
  struct Case {
    const char* faults;
    const char* error;
  } refused[] = {
      {"fail C_Login a4\n", "pin_locked"},
      {"fail C_Login a2\n", "pin_incorrect"},
      {"fail C_OpenSession 32\n", "no_token"},
      {"fail C_OpenSession e0\n", "no_token"},
      {"fail C_Sign 32\n", "no_token"},
      {"fail C_Initialize 6\n",
       "error: Function::Initialize: PKCS11 error: The function could not be performed, and no "
       "detailed reason is available"},
      // Without the token's own hashing mechanism, and without the raw one either.
      {"fail_mechanism 40 70\nfail_mechanism 1 70\n",
       "error: Function::SignInit: PKCS11 error: An invalid mechanism was specified to the "
       "cryptographic operation"},
  };
  for (const auto& c : refused) EXPECT_EQ(sign(c.faults).error(), c.error) << c.faults;

  // Answers that are no failure: the module was initialised already, the user is logged in
  // already, the token lacks CKM_SHA256_RSA_PKCS (the DigestInfo fallback signs the same).
  auto plain = sign("");
  ASSERT_TRUE(plain) << plain.error();
  for (const char* faults : {"answer C_Initialize 191\n", "answer C_Login 100\n",
                             "fail_mechanism 40 70\n", "fail_mechanism 40 54\n"}) {
    auto signature = sign(faults);
    ASSERT_TRUE(signature) << faults << signature.error();
    EXPECT_EQ(*signature, *plain) << faults;
  }
}

}  // namespace
}  // namespace orvik::trust
