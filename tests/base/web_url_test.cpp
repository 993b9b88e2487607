// The URL parts read by the proxy settings and the shell-command host extraction, as the WHATWG
// URL Standard gives them; Node's built-in URL (a standard parser) is the oracle for the hosts.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/web_url.hpp"

namespace orvik::base {
namespace {

// A proxy address without a scheme is a trap shown by the last row: "proxy.local:3128" reads as
// scheme "proxy.local" with no host or port. The socks5 row keeps the capital in "S.local", while
// http hosts are lowered.
TEST(ParseWebUrl, GivesTheStandardsParts) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* user;
    const char* password;
    std::optional<std::string> host;
    // No value covers both a port that wasn't written and one equal to the scheme's default, such
    // as 443 for https.
    std::optional<std::uint16_t> port;
  } cases[] = {
      {" HTTP://Proxy.Local:3128/x", "http", "", "", "proxy.local", 3128},
      {"http://a b@h", "http", "a%20b", "", "h", std::nullopt},
      {"https://u:p:q@x@h:443", "https", "u", "p%3Aq%40x", "h", std::nullopt},
      {"http:\\\\h\\p", "http", "", "", "h", std::nullopt},
      {"http://0x7f.1:80", "http", "", "", "127.0.0.1", std::nullopt},
      {"http://[0:0:0:0:0:ffff:1.2.3.4]:8080", "http", "", "", "[::ffff:102:304]", 8080},
      {"http://[2001:db8:0:0:1:0:0:1]", "http", "", "", "[2001:db8::1:0:0:1]", std::nullopt},
      {"http://b\xC3\xBC\x63her.example", "http", "", "", "xn--bcher-kva.example", std::nullopt},
      {"http://h%41st", "http", "", "", "hast", std::nullopt},
      {"socks5://u@S.local:1080", "socks5", "u", "", "S.local", 1080},
      {"mailto:x@y", "mailto", "", "", std::nullopt, std::nullopt},
      {"file:///etc/x", "file", "", "", "", std::nullopt},
      {"proxy.local:3128", "proxy.local", "", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto url = parse_web_url(c.in);
    // Stops the test before a failed result is dereferenced below.
    ASSERT_TRUE(url) << c.in << ": " << url.error();
    EXPECT_EQ(url->scheme, c.scheme) << c.in;
    EXPECT_EQ(url->username, c.user) << c.in;
    EXPECT_EQ(url->password, c.password) << c.in;
    EXPECT_EQ(url->host, c.host) << c.in;
    EXPECT_EQ(url->port, c.port) << c.in;
  }
}

TEST(AddressLogin, EndsAtTheLastAtAndIsEncodedInFull) {
  struct Case {
    const char* in;
    std::optional<std::string> user, password;
    // Everything after the last "@", path included. It is left empty and not compared in rows
    // without a login.
    const char* rest;
    const char* encoded;
  } cases[] = {
      {"http://u:p@h:1/x", "u", "p", "h:1/x", "http://u:p@h:1/x"},
      {R"(http://CORP\jdoe:a#b/c?d@h:1)", "CORP%5Cjdoe", "a%23b%2Fc%3Fd", "h:1",
       "http://CORP%5Cjdoe:a%23b%2Fc%3Fd@h:1"},
      {"http://a@b:c:d@h", "a%40b", "c%3Ad", "h", "http://a%40b:c%3Ad@h"},
      // An escape already there stays; a "%" that begins none is encoded.
      {"http://u:p%40ss%zz%@h", "u", "p%40ss%25zz%25", "h", "http://u:p%40ss%25zz%25@h"},
      {"http://\u00e8 x@h", "%C3%A8%20x", std::nullopt, "h", "http://%C3%A8%20x@h"},
      {"u:p@h", "u", "p", "h", "u:p@h"},
      {"http://@h", "", std::nullopt, "h", "http://@h"},
      {"http://h:1/path", std::nullopt, std::nullopt, "", "http://h:1/path"},
      {"mailto@x://h", std::nullopt, std::nullopt, "", "mailto@x://h"},
  };
  for (const auto& c : cases) {
    auto login = address_login(c.in);
    ASSERT_EQ(login.has_value(), c.user.has_value()) << c.in;
    if (login) {
      EXPECT_EQ(login->user, *c.user) << c.in;
      EXPECT_EQ(login->password, c.password) << c.in;
      EXPECT_EQ(login->rest, c.rest) << c.in;
    }
    EXPECT_EQ(encode_address_login(c.in), c.encoded) << c.in;
    // Encoding must be repeatable: since existing escapes stay, the "%25" made from a stray "%"
    // isn't turned into "%2525" the second time.
    EXPECT_EQ(encode_address_login(c.encoded), c.encoded) << "twice: " << c.in;
    // Our parser reads the encoded login unchanged, as libcurl does.
    if (auto url = parse_web_url(c.encoded); login && url && url->host) {
      // Reached only where the encoded text parses with a host. The row "u:p@h" is passed over,
      // because without "//" it parses as scheme "u" and no host.
      EXPECT_EQ(url->username, *c.user) << c.in;
      // The parsed URL has no separate state for a missing password, so that case compares as an
      // empty one.
      EXPECT_EQ(url->password, c.password.value_or("")) << c.in;
    }
  }
}

// The inputs cover an empty host with and without port or login, a port over 65535 or with a
// non-digit, an IPv4 part over 255, characters barred from hosts, broken IPv6, a bare "%" and a
// scheme that starts with a digit.
TEST(ParseWebUrl, RefusesWhatTheStandardRefuses) {
  for (const char* in : {"", "http://", "http://:80", "http://u@", "http://h:65536", "http://h:8o",
                         "http://1.2.3.256", "http://a<b", "http://[::1",
                         "http://[1:2:3:4:5:6:7:8:9]", "http://h%", "1http://x", "socks://a b"}) {
    EXPECT_FALSE(parse_web_url(in)) << in;
  }
}

// Hosts whose serialization the standard fixes in detail.
const char* const kDifferentialInputs[] = {
    // userinfo
    "http://user:pa ss@Example.COM:8080/p",
    "https://u:p:q@x@h:443/",
    "http://@h/",
    "http://u:@h/",
    "http://%41:%zz@h/",
    "http://a\"b:c{d@h/",
    // ports and default ports
    "http://h:80/",
    "https://h:443",
    "https://h:0443/",
    "ws://h:80/",
    "wss://h:443/",
    "ftp://h:21/",
    "http://h:/",
    "https://h:8443/",
    "http://h:65535/",
    "http://h:65536/",
    "http://h:-1/",
    // IPv6
    "http://[2001:db8:0:0:1:0:0:1]/",
    "http://[0:0:0:0:0:0:0:1]/",
    "http://[::]/",
    "http://[1:0:0:2:0:0:0:3]/",
    "http://[1:0:0:0:2:0:0:3]/",
    "http://[::ffff:1.2.3.4]/",
    "http://[2001:DB8::A]:8080/",
    "http://[1:2:3:4:5:6:7:8]/",
    "http://[0:1:0:1:0:1:0:1]/",
    "http://[::1",
    "http://[1::2::3]/",
    "http://[::1.2.3.256]/",
    "http://[::1.2.3]/",
    "http://[12345::]/",
    "http://[:1]/",
    // IPv4 number forms
    "http://0x7f.1/",
    "http://127.1/",
    "http://2130706433/",
    "http://017700000001/",
    "http://0x7F000001/",
    "http://1.2.3.4./",
    "http://0.0.0.0/",
    "http://255.255.255.255/",
    "http://1.2.3.256/",
    "http://0x100000000/",
    "http://4294967296/",
    "http://1.2.3.09/",
    "http://1.2.3.4.5/",
    "http://foo.0x10/",
    "http://foo.09/",
    "http://1.0x/",
    "http://0x/",
    "http://1.2.3.4.example/",
    // percent-decoding
    "http://h%41st/",
    "http://%65xample.com/",
    "http://ex%2Eample.com/",
    "http://a%25b/",
    "http://ex%00ample/",
    "http://%31%32%37.0.0.1/",
    "http://b%C3%BCcher.de/",
    "http://%C3%28.com/",
    // IDNA
    "http://b\xC3\xBC"
    "cher.example/",
    "http://B\xC3\x9C"
    "CHER.example/",
    "http://fa\xC3\x9F.de/",
    "http://xn--nxasmq6b.com/",
    "http://\xE4\xBE\x8B\xE3\x81\x88.\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88/",
    "http://"
    "\xEF\xBD\x85\xEF\xBD\x98\xEF\xBD\x81\xEF\xBD\x8D\xEF\xBD\x90\xEF\xBD\x8C\xEF\xBD\x85.com/",
    "http://ex\xC2\xAD"
    "ample.com/",
    "http://\xE2\x85\xA8.com/",
    "http://a..b/",
    "http://-a.com/",
    "http://xn--a.com/",
    "http://a\xE2\x80\x8D"
    "b.com/",
    "http://\xEF\xBC\x90x7f.1/",
    // whitespace, backslashes and non-special schemes
    " http://h\t.com/ ",
    "http:\\\\h\\p",
    "HTTP://H/",
    "socks5://u@S.local:1080",
    "foo://h%20x/",
    "foo://[::1]:99/",
    "mailto:x@y",
    "http://a<b/",
    // paths, queries and fragments as the serialization writes them
    "http://good.example\\@evil.example/api/v1",
    "https://h/a\\b/./c/../d",
    "http://h/%2e%2E/x/%2E",
    "http://h/a/..",
    "http://h/a b/\"q\"/{c}|^`/<>",
    "http://h/caf\xC3\xA9?\xC3\xA9=1",
    "http://h?q=a b'c\"<>#f g`<",
    "http://h#frag?x",
    "http://h/p?a#b#c",
    "foo://h/a\\b/../c?x'y",
    "http://h/%zz/%41",
};

// Runs Node's URL over every input; nullopt when there is no node on this machine.
std::optional<nlohmann::json> node_results(const std::vector<std::string>& inputs) {
  // The inputs travel through a file, so their quotes, backslashes and control characters never
  // meet the shell; only the two paths stand on the command line.
  auto dir = make_private_temp_dir("orvik-url-");
  if (!dir) return std::nullopt;
  const auto script = *dir / "oracle.js";
  const auto data = *dir / "inputs.json";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
  // script before node is started.
  std::ofstream(script)
      << R"(const inputs = JSON.parse(require('fs').readFileSync(process.argv[2]));
const out = inputs.map((s) => {
  try {
    const u = new URL(s);
    return {ok: true, scheme: u.protocol.slice(0, -1), username: u.username,
            password: u.password, hostname: u.hostname, port: u.port, href: u.href};
  } catch (e) {
    return {ok: false};
  }
});
process.stdout.write(JSON.stringify(out));
)";
  std::ofstream(data) << nlohmann::json(inputs).dump();
  const std::string command = "node '" + script.string() + "' '" + data.string() + "' 2>/dev/null";
  std::string text;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[4096];
    // Reads until fread returns 0, since the output for all inputs may be longer than one buffer.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) text.append(buf, n);
    const int status = ::pclose(pipe);
    // A failing exit, such as the shell's status when it finds no node, discards partial output so
    // that the parse below fails and the caller gets nullopt.
    if (status != 0) text.clear();
  }
  std::error_code ec;
  // Runs before the output is judged, so both returns below leave no directory behind. The
  // error_code form keeps a failed removal from throwing.
  std::filesystem::remove_all(*dir, ec);
  // The false argument turns exceptions off: empty or broken text gives a discarded value, which
  // is reported as nullopt.
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
  return parsed;
}

// Node decides the expected result here, so a new input needs no hand-written answer; it only has
// to be added to the list.
TEST(ParseWebUrl, AgreesWithNodeOnHosts) {
  std::vector<std::string> inputs(std::begin(kDifferentialInputs), std::end(kDifferentialInputs));
  auto oracle = node_results(inputs);
  // Returns from the test and marks it skipped, so a machine without node doesn't count as a
  // failure.
  if (!oracle) GTEST_SKIP() << "node is not available on this machine";
  // Results are matched to inputs by position, so both lists must have the same length before
  // indexing.
  ASSERT_EQ(oracle->size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto& expected = (*oracle)[i];
    const auto ours = parse_web_url(inputs[i]);
    EXPECT_EQ(ours.has_value(), expected["ok"].get<bool>())
        << inputs[i] << (ours ? " parsed as " + ours->host.value_or("(no host)") : "");
    // When both refuse there is nothing more to compare, and when only one does the check above
    // has already reported it.
    if (!ours || !expected["ok"].get<bool>()) continue;
    EXPECT_EQ(ours->scheme, expected["scheme"]) << inputs[i];
    EXPECT_EQ(ours->username, expected["username"]) << inputs[i];
    EXPECT_EQ(ours->password, expected["password"]) << inputs[i];
    // Node gives "" for a missing host as well as an empty one, so this comparison can't tell them
    // apart; the table in the first test does.
    EXPECT_EQ(ours->host.value_or(""), expected["hostname"]) << inputs[i];
    // Node's port is text and is empty for a default port, which matches our missing value.
    EXPECT_EQ(ours->port ? std::to_string(*ours->port) : "", expected["port"]) << inputs[i];
    EXPECT_EQ(serialize_web_url(*ours), expected["href"]) << inputs[i];
  }
}

TEST(SerializeWebUrl, WritesTheTextEveryReaderTakesForTheSameHost) {
  struct Case {
    const char* in;
    const char* full;
    const char* without_fragment;
  } cases[] = {
      // The backslash ends the authority: what followed it is path, and stays path.
      {"http://good.example\\@evil.example/x", "http://good.example/@evil.example/x",
       "http://good.example/@evil.example/x"},
      {"HTTP://Ex.COM:80/a/./b/../c", "http://ex.com/a/c", "http://ex.com/a/c"},
      {"http://h", "http://h/", "http://h/"},
      {"http://h/a b?c d#e f", "http://h/a%20b?c%20d#e%20f", "http://h/a%20b?c%20d"},
      {"socks5://U:p@S.local:1080", "socks5://U:p@S.local:1080", "socks5://U:p@S.local:1080"},
      {"mailto:x@y", "mailto:x@y", "mailto:x@y"},
  };
  for (const auto& c : cases) {
    auto url = parse_web_url(c.in);
    ASSERT_TRUE(url) << c.in;
    EXPECT_EQ(serialize_web_url(*url), c.full) << c.in;
    // The false argument leaves out the fragment together with its "#"; the query "c%20d" stays.
    EXPECT_EQ(serialize_web_url(*url, false), c.without_fragment) << c.in;
    // The serialization is a fixed point: read again, it gives itself.
    auto again = parse_web_url(c.full);
    ASSERT_TRUE(again) << c.full;
    EXPECT_EQ(serialize_web_url(*again), c.full);
  }
}

}  // namespace
}  // namespace orvik::base
