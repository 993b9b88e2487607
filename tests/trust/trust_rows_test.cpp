// The trust rows as the page calls them through the command layer: their lines of the command
// list, the argument errors, answers through the table, and the smart-card rows that answer the
// application's own pages only, whatever the command authority admits.
#include "trust/trust_rows.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../shell/command_list.hpp"
#include "base/crypto.hpp"
#include "card_test_support.hpp"
#include "framework/headless/test_client.hpp"
#include "framework/permissions.hpp"

namespace orvik::trust {
namespace {

using base::Json;
using framework::headless::Harness;
using testing::SoftHsm;
using ::testing::StartsWith;

// The count and the loop cover different mistakes. The loop proves that each row is listed, but it
// would pass if command_rows() lost one; only the size check notices that.
TEST(TrustRows, EachRowIsItsLineOfTheCommandList) {
  const commands::RowSet rows = command_rows();
  EXPECT_EQ(rows.size(), 9u);
  for (const commands::CommandRow& row : rows) {
    // The newline on each side makes the search match a whole line, so a row whose text is just
    // the beginning of a listed line is not found.
    const std::string line = "\n" + shell::testing::command_list_line(row) + "\n";
    EXPECT_NE(shell::testing::COMMAND_LIST.find(line), std::string_view::npos) << line;
  }
}

// Admits every call, remote pages included, as a capability table for a remote origin would.
class AdmitAll final : public framework::CommandAuthority {
 public:
  // The caller is ignored and a default Admission returned, so a refusal seen in these tests
  // cannot come from the authority.
  tl::expected<framework::Admission, std::string> admit(
      const framework::CallerInfo&) const override {
    return framework::Admission{};
  }
};

class TrustRowsCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto table = std::make_shared<commands::CommandTable>();
    table->add(command_rows());
    framework::WindowConfig main;
    main.label = "main";
    auto context = framework::headless::test_context({main});
    context.authority = std::make_shared<AdmitAll>();
    // The handler's copy of the shared pointer keeps the table alive after SetUp returns.
    auto harness = Harness::start(std::move(context), [table](framework::Builder& builder) {
      builder.invoke_handler([table](framework::Invocation& inv) { return table->dispatch(inv); });
    });
    ASSERT_TRUE(harness) << harness.error();
    harness_ = std::move(*harness);
  }

  // Declaration order matters: the environment is isolated before the token and the harness exist,
  // and the harness is destroyed first, while both are still there.
  testing::IsolatedUser user;
  SoftHsm hsm;
  std::unique_ptr<Harness> harness_;
};

TEST_F(TrustRowsCallTest, CardRowsAnswerOnlyTheApplicationsOwnPages) {
  const Json sign = {{"module", SoftHsm::kModule},
                     {"slot", hsm.slot("card-a")},
                     {"keyId", "01"},
                     {"pin", "1234"},
                     {"data", base::base64_encode("atto")}};
  auto remote = harness_->client("main", "https://evil.example/page.html");
  // All three commands get the signing arguments, even pct_proxy_request, which takes others. The
  // answer must equal the refusal text, so an argument or card error would fail the test.
  for (const char* command : {"signature_sign", "signature_list_tokens", "pct_proxy_request"}) {
    auto answer = remote.invoke(command, sign);
    EXPECT_FALSE(answer.ok) << command;
    EXPECT_EQ(answer.value, framework::acl_refusal(command)) << command;
  }
  // The same arguments now succeed from a local page, which shows that the refusals above were due
  // to the page and not to the arguments or the token.
  auto local = harness_->client();
  auto signed_ = local.invoke("signature_sign", sign);
  ASSERT_TRUE(signed_.ok) << signed_.value.dump();
  EXPECT_TRUE(signed_.value.is_string());
  auto listed = local.invoke("signature_list_tokens", {{"extraModule", SoftHsm::kModule}});
  ASSERT_TRUE(listed.ok) << listed.value.dump();
  EXPECT_GE(listed.value.size(), 2u);
  EXPECT_EQ(listed.value[0]["module"], SoftHsm::kModule);
  // The proxy and CA rows are no card work.
  EXPECT_TRUE(remote.invoke("get_trusted_ca_status").ok);
}

TEST_F(TrustRowsCallTest, ArgumentsAreReadBeforeAnyWork) {
  auto local = harness_->client();
  // Both -1 and the 1.5 set below are JSON numbers, so checking only for a number is not enough:
  // the slot must be a whole number that is not negative.
  Json sign = {{"module", "/x.so"}, {"slot", -1}, {"keyId", "01"}, {"pin", "1"}, {"data", ""}};
  EXPECT_THAT(local.invoke("signature_sign", sign).value.get<std::string>(),
              StartsWith("invalid args `slot` for command `signature_sign`"));
  sign["slot"] = 1.5;
  EXPECT_THAT(local.invoke("signature_sign", sign).value.get<std::string>(),
              StartsWith("invalid args `slot` for command `signature_sign`"));
  EXPECT_THAT(local.invoke("pct_proxy_request", {{"module", "/x.so"}}).value.get<std::string>(),
              StartsWith("invalid args `slot` for command `pct_proxy_request`"));
  // Here slot 0 and a null soapAction pass the argument reading, and the call gets as far as the
  // host check. The answer is about the host, not the module, so the URL is judged before the card
  // is used.
  auto pct = local.invoke("pct_proxy_request", {{"module", "/x.so"},
                                                {"slot", 0},
                                                {"keyId", "01"},
                                                {"certificate", ""},
                                                {"pin", "1"},
                                                {"url", "http://a.giustizia.it/"},
                                                {"soapAction", nullptr},
                                                {"body", ""}});
  EXPECT_EQ(pct.value, "error: host non ammesso");
  EXPECT_EQ(local.invoke("set_proxy_settings", {{"mode", "Manual"}}).value,
            "Modalità proxy sconosciuta: Manual");
  auto status = local.invoke("get_trusted_ca_status");
  ASSERT_TRUE(status.ok);
  // The answer is compared after parsing, and dump() lists the keys alphabetically. The order in
  // which the status text itself is written is checked in trusted_ca_test.cpp.
  EXPECT_EQ(status.value.dump(),
            R"({"active":false,"certificateCount":0,"chainWarning":null,"importedAt":null,)"
            R"("installed":false,"path":null,"restartRequired":false,"sha256":null,)"
            R"("sourceFileName":null,"valid":true,"validationError":null})");
  // Removing when nothing is installed is a success with a null answer, not an error.
  EXPECT_TRUE(local.invoke("remove_trusted_ca").value.is_null());
}

}  // namespace
}  // namespace orvik::trust
