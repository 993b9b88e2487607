// The PCT forwarder and card TLS: the DER form of card signatures, the request head, the
// response framing, the scheme choice, and whole exchanges with SoftHSM2 cards against
// `openssl s_server -tls1_2 -Verify 1 -verify_return_error` (which insists on the card) and
// against a scripted TLS peer that ends its responses in chosen ways.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/crypto.hpp"
#include "card_test_support.hpp"
#include "trust/card_tls.hpp"
#include "trust/pct_forwarder.hpp"

namespace orvik::trust {
namespace {

using testing::card_fixture;
using testing::card_fixtures;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::SoftHsm;
using ::testing::StartsWith;

std::string hex(std::string_view bytes) { return base::hex_encode(bytes); }
std::string unhex(std::string_view text) { return *base::hex_decode(text); }

TEST(DerEncoding, IntegersAndEcdsaSignatures) {
  struct Case {
    const char* in;
    const char* out;
  } integers[] = {
      {"00", "020100"},     {"80", "02020080"}, {"000005", "020105"},
      {"000000", "020100"}, {"7f", "02017f"},   {"0080", "02020080"},
  };
  for (const auto& c : integers) EXPECT_EQ(hex(der_encode_integer(unhex(c.in))), c.out) << c.in;

  // r starting 00 7F and s starting 85, 32 bytes each.
  const std::string r = unhex("007f") + std::string(30, '\x11');
  const std::string s = unhex("85") + std::string(31, '\x22');
  const std::string der = *ecdsa_signature_to_der(r + s);
  EXPECT_EQ(hex(der.substr(0, 5)), "3044021f7f");
  EXPECT_EQ(der.size(), 2u + 33 + 35);
  EXPECT_EQ(hex(der.substr(2 + 33, 4)), "02210085");

  // P-521: 66-byte halves with their top bits set need the long length form.
  const std::string wide(132, '\xff');
  const std::string long_form = *ecdsa_signature_to_der(wide);
  EXPECT_EQ(hex(long_form.substr(0, 5)), "30818a0243");
  EXPECT_EQ(long_form.size(), 3u + 2 * 69);
  EXPECT_FALSE(ecdsa_signature_to_der("\x01"));
}

TEST(CardKeyScheme, OnlyTheKeysOneSchemeIsTaken) {
  auto session = std::shared_ptr<CardSession>();
  CardKey rsa(session, PrivateKeyRef{1, false});
  CardKey ec(session, PrivateKeyRef{1, true});
  const std::uint16_t pss = 0x0804, rsa384 = 0x0501, ecdsa384 = 0x0503;
  EXPECT_FALSE(rsa.choose_scheme(std::vector<std::uint16_t>{pss, rsa384}));
  EXPECT_EQ(rsa.choose_scheme(std::vector<std::uint16_t>{pss, kRsaPkcs1Sha256})->scheme(),
            kRsaPkcs1Sha256);
  EXPECT_FALSE(ec.choose_scheme(std::vector<std::uint16_t>{kRsaPkcs1Sha256, ecdsa384}));
  EXPECT_EQ(ec.choose_scheme(std::vector<std::uint16_t>{kEcdsaSecp256r1Sha256})->scheme(),
            kEcdsaSecp256r1Sha256);
  EXPECT_EQ(rsa.algorithm(), "RSA");
  EXPECT_EQ(ec.algorithm(), "ECDSA");
}

TEST(ChunkedBody, DecodesWhatCanBeReadAndTellsWhetherItIsWhole) {
  struct Case {
    std::string in, data;
    bool complete;
  } cases[] = {
      {"4\r\nWiki\r\n5;ext=1\r\npedia\r\n0\r\n\r\n", "Wikipedia", true},
      {" 1a \r\n" + std::string(26, 'x') + "\r\n0\r\n\r\n", std::string(26, 'x'), true},
      {"4\r\nWiki\r\n5\r\nped", "Wiki", false},
      {"zz\r\nWiki\r\n0\r\n\r\n", "", false},
      {"4\r\nWiki\r\n", "Wiki", false},
      {"4\r\nWikiXX5\r\npedia\r\n0\r\n\r\n", "Wikipedia", false},
      {"0\r\n\r\n", "", true},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_chunked_body(c.in), c.data) << c.in;
    EXPECT_EQ(decode_chunked(c.in).complete, c.complete) << c.in;
  }
}

TEST(ChunkedResponse, AnnouncedByTransferEncodingLines) {
  EXPECT_TRUE(is_chunked_response("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked"));
  EXPECT_TRUE(is_chunked_response("HTTP/1.1 200 OK\nTRANSFER-ENCODING:Chunked"));
  EXPECT_FALSE(is_chunked_response("HTTP/1.1 200 OK\r\nTransfer-Encoding : chunked"));
  EXPECT_FALSE(is_chunked_response("HTTP/1.1 200 OK\r\nX-Transfer-Encoding: chunked"));
}

TEST(PctResponseParsing, StatusBodyAndCutOffResponses) {
  struct Case {
    std::string raw;
    bool clean_close;
    std::uint16_t status;
    std::string body_or_error;
    bool ok;
  } cases[] = {
      {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 7\r\n\r\n<fault>", false, 500,
       "<fault>", true},
      {"HTTP/1.1 abc\r\n\r\nbody", true, 0, "body", true},
      {"HTTP/1.1\r\n\r\nbody", true, 0, "body", true},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA", false, 200, "ok", true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", false, 200,
       "ok", true},
      {std::string("HTTP/1.1 200 OK\r\n\r\nbad \xff byte"), true, 200, "bad \xEF\xBF\xBD byte",
       true},
      {"HTTP/1.1 204 No Content\r\n\r\n", false, 204, "", true},
      // Cut off: shorter than its length, a chunked body without its last chunk, a body that
      // only the end of the stream delimits and that ended without close_notify.
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", true, 0, "error: risposta incompleta",
       false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n", true, 0,
       "error: risposta incompleta", false},
      {"HTTP/1.1 200 OK\r\n\r\nmaybe all", false, 0, "error: risposta incompleta", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nok", true, 0,
       "error: risposta HTTP non valida", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", true, 0, "error: risposta HTTP non valida",
       false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_pct_response(c.raw, c.clean_close);
    ASSERT_EQ(parsed.has_value(), c.ok) << c.raw;
    if (c.ok) {
      EXPECT_EQ(parsed->status, c.status) << c.raw;
      EXPECT_EQ(parsed->body, c.body_or_error) << c.raw;
    } else {
      EXPECT_EQ(parsed.error(), c.body_or_error) << c.raw;
    }
  }
  EXPECT_EQ(to_json_text(PctResponse{500, "x"}), R"({"status":500,"body":"x"})");
}

TEST(PctRequestHead, FixedHeadersAndNoLineBreaksFromOutside) {
  EXPECT_EQ(*pct_request_head("/ws?x=1", "pst.giustizia.it", std::nullopt, 12),
            "POST /ws?x=1 HTTP/1.1\r\nHost: pst.giustizia.it\r\nUser-Agent: Zandrel-PCT/1.0\r\n"
            "Content-Type: text/xml; charset=utf-8\r\nContent-Length: 12\r\nConnection: close\r\n"
            "SOAPAction: \"\"\r\n\r\n");
  EXPECT_THAT(*pct_request_head("/", "h", std::string("urn:Deposito"), 0),
              HasSubstr("\r\nSOAPAction: \"urn:Deposito\"\r\n\r\n"));
  EXPECT_EQ(pct_request_head("/", "h", std::string("a\r\nX-Evil: 1"), 0).error(),
            "error: bad soap action");
  EXPECT_FALSE(pct_request_head("/\nx", "h", std::nullopt, 0));
  EXPECT_FALSE(pct_request_head("/", "h\r", std::nullopt, 0));
}

// ---- whole exchanges ----

class PctExchangeTest : public ::testing::Test {
 protected:
  PctExchangeTest() {
    options.host_suffixes = {"pct.test", "pct-collaudo.test"};
    options.default_roots_file = card_fixtures() / "ca.pem";
    options.connect_address = [](const std::string&) { return std::string("127.0.0.1"); };
  }

  PctRequest request(std::string key_id, int port, std::string path = "/ws/deposito") {
    PctRequest r;
    r.module = SoftHsm::kModule;
    r.slot = hsm.slot("card-a");
    r.key_id = std::move(key_id);
    const char* cert = r.key_id == "01" ? "rsa.der" : r.key_id == "02" ? "ec.der" : "ec384.der";
    r.certificate = base::base64_encode(card_fixture(cert));
    r.pin = "1234";
    r.url = fmt::format("https://SOAP.pct.test:{}{}", port, path);
    r.soap_action = "urn:deposito";
    r.body = "<soap:Envelope>atto</soap:Envelope>";
    return r;
  }

  SoftHsm hsm;
  PctOptions options;
};

// `openssl s_server` that wants a client certificate issued by the card's own certificates and
// signed with one of `sigalgs`; it answers the first request with `response`.
class CardServer {
 public:
  CardServer(const testing::TempDir& dir, const std::string& sigalgs, const std::string& response)
      : out_(dir / "s_server.out") {
    testing::write_text(dir / "response.txt", response);
    testing::write_text(dir / "client-ca.pem", card_fixture("rsa.pem") + card_fixture("ec.pem") +
                                                   card_fixture("ec384.pem"));
    // The server sends what its input holds and closes the connection at the input's end. The
    // input ends once the request has come in whole (its body ends the output), or the server
    // has gone, and not at a fixed time: a loaded machine may take seconds to get there, and a
    // close before the request came would reset it.
    const std::string command = fmt::format(
        "exec openssl s_server -tls1_2 -accept 127.0.0.1:0 -naccept 1 -Verify 1 "
        "-verify_return_error -CAfile '{0}' -client_sigalgs '{1}' -cert '{2}' -key '{3}' "
        "< <(cat '{4}'; for i in $(seq 1200); do grep -qF '</soap:Envelope>' '{5}' && break; "
        "kill -0 $$ 2>/dev/null || break; sleep 0.05; done) > '{5}' 2>&1",
        (dir / "client-ca.pem").string(), sigalgs, (card_fixtures() / "server.pem").string(),
        (card_fixtures() / "server.key").string(), (dir / "response.txt").string(), out_.string());
    child_ = std::make_unique<base::testing::ChildPeer>(
        std::vector<std::string>{"/bin/bash", "-c", command});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string text = testing::read_text(out_);
      if (auto at = text.find("ACCEPT 127.0.0.1:"); at != std::string::npos) {
        auto end = text.find('\n', at);
        if (end != std::string::npos) {
          port_ = std::stoi(text.substr(at + 17, end - at - 17));
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("s_server did not start: " + testing::read_text(out_));
  }
  int port() const { return port_; }
  // What the server printed: its own lines and the bytes it received.
  std::string output() const { return testing::read_text(out_); }

 private:
  std::filesystem::path out_;
  std::unique_ptr<base::testing::ChildPeer> child_;
  int port_ = 0;
};

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n<ok>fatto";

TEST_F(PctExchangeTest, TheCardAuthenticatesWhenTheServerOffersItsScheme) {
  struct Case {
    const char* key_id;
    const char* sigalgs;
  } cases[] = {
      {"01", "RSA+SHA256"},
      {"01", "rsa_pss_rsae_sha256:RSA+SHA384:RSA+SHA256"},
      {"02", "ECDSA+SHA256"},
      // A P-384 card signs too: its longer r and s come out as proper DER.
      {"03", "ECDSA+SHA384:ECDSA+SHA256"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    CardServer server(dir, c.sigalgs, kOk);
    auto response = pct_request_blocking(request(c.key_id, server.port(), "/ws/a?x=1#f"), options);
    ASSERT_TRUE(response) << c.key_id << " " << c.sigalgs << ": " << response.error() << "\n"
                          << server.output();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "<ok>fatto");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The Host header carries the host alone; the target drops the fragment.
    EXPECT_THAT(
        server.output(),
        HasSubstr("POST /ws/a?x=1 HTTP/1.1\r\nHost: soap.pct.test\r\n"
                  "User-Agent: Zandrel-PCT/1.0\r\nContent-Type: text/xml; charset=utf-8\r\n"
                  "Content-Length: 35\r\nConnection: close\r\n"
                  "SOAPAction: \"urn:deposito\"\r\n\r\n<soap:Envelope>atto</soap:Envelope>"))
        << c.sigalgs;
  }
}

TEST_F(PctExchangeTest, NoCertificateGoesOutWithoutTheKeysScheme) {
  // Were the card asked to sign, its text would be the error.
  hsm.faults("fail C_Sign 5\n");
  for (auto [key_id, sigalgs] :
       {std::pair{"01", "rsa_pss_rsae_sha256"}, std::pair{"02", "ecdsa_secp384r1_sha384"}}) {
    testing::TempDir dir;
    CardServer server(dir, sigalgs, kOk);
    auto r = request(key_id, server.port());
    r.module = SoftHsm::shim();
    auto response = pct_request_blocking(r, options);
    ASSERT_FALSE(response) << sigalgs;
    EXPECT_THAT(response.error(), StartsWith("error: tls ")) << sigalgs;
    EXPECT_THAT(response.error(), Not(HasSubstr("Function::Sign"))) << sigalgs;
  }
}

TEST_F(PctExchangeTest, CardFailuresInTheHandshakeAndBeforeIt) {
  testing::TempDir dir;
  CardServer server(dir, "RSA+SHA256", kOk);
  auto r = request("01", server.port());
  r.module = SoftHsm::shim();
  hsm.faults("fail C_Sign 32\n");
  EXPECT_EQ(pct_request_blocking(r, options).error(), "error: tls no_token");

  hsm.faults("");
  r.pin = "9999";
  EXPECT_EQ(pct_request_blocking(r, options).error(), "pin_incorrect");
  r.pin = "1234";
  r.key_id = "77";
  EXPECT_EQ(pct_request_blocking(r, options).error(), "key_not_found");
}

TEST_F(PctExchangeTest, ChecksBeforeAnyCardWork) {
  auto base = request("01", 443);
  base.module = "not-even-absolute.so";
  struct Case {
    std::string url, certificate, key_id, error;
  } cases[] = {
      {"http://soap.pct.test/ws", base.certificate, "01", "error: host non ammesso"},
      {"https://pct.test/ws", base.certificate, "01", "error: host non ammesso"},
      {"https://soap.evilpct.test/ws", base.certificate, "01", "error: host non ammesso"},
      {"https://127.0.0.1/ws", base.certificate, "01", "error: host non ammesso"},
      {"https://a.pct.test/ws", "not base64!", "01", "error: bad certificate"},
      {"https://a.pct.test/ws", base.certificate, "0A1", "error: bad key id"},
      {"https://a.pct.test/ws\r\nX-Evil: 1", base.certificate, "01",
       "error: url CR, LF or NUL in the URL"},
  };
  for (const auto& c : cases) {
    auto r = base;
    r.url = c.url;
    r.certificate = c.certificate;
    r.key_id = c.key_id;
    EXPECT_EQ(pct_request_blocking(r, options).error(), c.error) << c.url;
  }
  base.url = "https://a.pct-collaudo.test/ws";
  EXPECT_THAT(pct_request_blocking(base, options).error(), StartsWith("module: "));
  base.url = "no url";
  EXPECT_THAT(pct_request_blocking(base, options).error(), StartsWith("error: url "));
}

// The scripted peer answers with `response` and ends the stream by `mode`.
class ResponsePeer {
 public:
  ResponsePeer(const testing::TempDir& dir, const std::string& response, const std::string& mode) {
    testing::write_text(dir / "peer-response.bin", response);
    child_ = std::make_unique<base::testing::ChildPeer>(std::vector<std::string>{
        "/usr/bin/python3", orvik::test::peers_dir() + "/tls_response_peer.py",
        (card_fixtures() / "server.pem").string(), (card_fixtures() / "server.key").string(),
        (dir / "peer-response.bin").string(), mode});
    port_ = std::stoi(child_->first_line().substr(5));
  }
  int port() const { return port_; }

 private:
  std::unique_ptr<base::testing::ChildPeer> child_;
  int port_ = 0;
};

TEST_F(PctExchangeTest, ResponsesEndedCleanlyOrCutOff) {
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n";
  struct Case {
    std::string response, mode;
    bool ok;
    std::string body_or_error;
  } cases[] = {
      {kOk, "close_notify", true, "<ok>fatto"},
      {kOk, "abrupt", true, "<ok>fatto"},
      {chunked, "abrupt", true, "Wikipedia"},
      {"HTTP/1.1 200 OK\r\n\r\nuntil the end", "close_notify", true, "until the end"},
      {"HTTP/1.1 200 OK\r\n\r\nuntil the end", "abrupt", false, "error: risposta incompleta"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\ncut", "close_notify", false,
       "error: risposta incompleta"},
      {chunked.substr(0, chunked.size() - 7), "abrupt", false, "error: risposta incompleta"},
      {"no head at all", "close_notify", false, "error: risposta HTTP non valida"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    ResponsePeer peer(dir, c.response, c.mode);
    auto response = pct_request_blocking(request("01", peer.port()), options);
    ASSERT_EQ(response.has_value(), c.ok)
        << c.response << " " << c.mode << " " << (response ? response->body : response.error());
    EXPECT_EQ(c.ok ? response->body : response.error(), c.body_or_error) << c.response;
  }
  testing::TempDir dir;
  ResponsePeer silent(dir, "", "silent");
  EXPECT_THAT(pct_request_blocking(request("01", silent.port()), options).error(),
              StartsWith("error: tls "));
}

TEST_F(PctExchangeTest, SizeLimitAndReadTimeout) {
  options.max_response_bytes = 4096;
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  for (auto [size, ok] : {std::pair{4096, true}, std::pair{4097, false}}) {
    testing::TempDir dir;
    ResponsePeer peer(dir, head + std::string(size - head.size(), 'x'), "close_notify");
    auto response = pct_request_blocking(request("01", peer.port()), options);
    ASSERT_EQ(response.has_value(), ok) << size;
    if (!ok) {
      EXPECT_EQ(response.error(), "error: risposta troppo grande");
    }
  }
  options.read_timeout = std::chrono::milliseconds(300);
  testing::TempDir dir;
  ResponsePeer peer(dir, "HTTP/1.1 200 OK\r\n\r\npartial", "hold");
  EXPECT_EQ(pct_request_blocking(request("01", peer.port()), options).error(),
            "error: tls timed out");
}

TEST_F(PctExchangeTest, TheServerMustChainToTheTrustedRoots) {
  options.default_roots_file = testing::ca_fixtures() / "root.pem";
  testing::TempDir dir;
  ResponsePeer peer(dir, kOk, "close_notify");
  EXPECT_THAT(pct_request_blocking(request("01", peer.port()), options).error(),
              StartsWith("error: tls certificate verify failed: "));
  // The roots added on top of the system's are trusted as well.
  options.extra_root_pems = {card_fixture("ca.pem")};
  testing::TempDir again;
  ResponsePeer trusted(again, kOk, "close_notify");
  EXPECT_TRUE(pct_request_blocking(request("01", trusted.port()), options));
}

}  // namespace
}  // namespace orvik::trust
