// The HTTP client against the scripted loopback peer: what goes out on the wire, streamed
// bodies, time limits, cancellation, back-pressure, multipart, and error texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <future>
#include <optional>
#include <set>

#include "base/async/race.hpp"
#include "base/http.hpp"
#include "http_test_support.hpp"

namespace orvik::base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::get;
using ::testing::HasSubstr;
using testing::HttpPeer;
using testing::run;
using ::testing::StartsWith;

// The braces become a JSON object because both entries are pairs that start with a string;
// json::array() forces the single reply into a list. A route built here thus has one scripted
// reply, which tests may still ask for repeatedly, as the redirect test does with /old.
json route(std::string path, json reply) {
  return {{"path", std::move(path)}, {"replies", json::array({std::move(reply)})}};
}

// Starting from json::array() gives an empty list, not null, when no routes are passed, and keeps
// the JSON constructor from having to guess between array and object.
json script(std::initializer_list<json> routes) {
  json all = json::array();
  for (const auto& r : routes) all.push_back(r);
  return {{"routes", all}};
}

// Taking the config by value lets a test name just the fields it cares about with designated
// initialisers; the others keep their defaults. value() unwraps without a check, so the config has
// to be one that build() accepts.
HttpClient client(HttpClientConfig config = {}) {
  return HttpClient::build(std::move(config)).value();
}

class HttpClientTest : public ::testing::Test {
 protected:
  // A new fixture object is made for each test, so tests do not share a directory. As a fixture
  // member it also outlives the peers, which are locals of the test bodies and are given this
  // directory.
  testing::TempDir dir;
};

// Sends awkward bytes, header values and an escaped target, then compares what the peer recorded
// with what was handed in. The response side is checked first, so a failed exchange stops the test
// before the records are read.
TEST_F(HttpClientTest, RequestHeadersAndBodyArriveByteForByte) {
  HttpPeer peer(dir, script({{{"path", "/upload"},
                              {"method", "POST"},
                              {"replies",
                               {{{"status", 201},
                                 {"reason", "Created"},
                                 {"headers", {{"X-Reply", "yes"}}},
                                 {"body", "created"}}}}}}));
  // The explicit length is needed because the literal starts with a NUL, which would otherwise
  // make the string empty: 5 control or high bytes plus the 8 characters of " binary " make 13.
  // The space after \xff also ends the hex escape, which would swallow the "b" as a digit.
  std::string body("\0\x01\r\n\xff binary ", 13);
  body += std::string(3000, 'x');
  HttpRequest req;
  req.method = "POST";
  req.url = peer.url("/upload?x=1&y=%20");
  // The double space inside X-Trace must not be collapsed, and an empty value must still go out as
  // a header instead of dropping it.
  req.headers = {{"X-Trace", "abc  def"},
                 {"X-Empty", ""},
                 {"Content-Type", "application/octet-stream"},
                 {"Authorization", "Bearer t0ken"}};
  req.body = body;
  auto c = client({.user_agent = "orvik-test/1.0"});
  auto res = run(c.send(req));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->version, HttpVersion::Http11);
  EXPECT_EQ(res->body, "created");
  // The peer sent "X-Reply", so finding "x-reply" shows that lookup ignores case. A missing header
  // comes back as a null pointer, hence the ASSERT before the dereference.
  ASSERT_NE(res->header("x-reply"), nullptr);
  EXPECT_EQ(*res->header("x-reply"), "yes");

  auto recs = peer.records();
  ASSERT_EQ(recs.size(), 1u);
  const auto& r = recs[0];
  EXPECT_EQ(r["method"], "POST");
  // The query and its %20 must reach the wire as given, neither decoded nor escaped a second time.
  EXPECT_EQ(r["target"], "/upload?x=1&y=%20");
  EXPECT_EQ(HttpPeer::body_of(r), body);
  EXPECT_FALSE(r["chunked"].get<bool>());
  EXPECT_EQ(HttpPeer::header_of(r, "Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(HttpPeer::header_of(r, "User-Agent"), "orvik-test/1.0");
  // An empty string here stands for no such header: the client does not make the upload wait for a
  // "100 Continue" from the server.
  EXPECT_EQ(HttpPeer::header_of(r, "Expect"), "");
  // The caller's headers, in the caller's order, each exactly once.
  std::vector<std::pair<std::string, std::string>> mine;
  // Headers that the client adds itself, such as User-Agent and Content-Length, are filtered out.
  // A vector of pairs is used because a map would hide both a duplicate and a changed order.
  for (const auto& h : r["headers"]) {
    auto name = h[0].get<std::string>();
    if (name.starts_with("X-") || name == "Content-Type" || name == "Authorization") {
      mine.emplace_back(name, h[1].get<std::string>());
    }
  }
  EXPECT_EQ(mine, (std::vector<std::pair<std::string, std::string>>{
                      {"X-Trace", "abc  def"},
                      {"X-Empty", ""},
                      {"Content-Type", "application/octet-stream"},
                      {"Authorization", "Bearer t0ken"}}));
}

// No peer is started: the value has to be refused while the request is built, so the kind is
// Request and not Connect. A CR LF let through would end the header line and start a second
// header. The error names the header but leaves out its value.
TEST_F(HttpClientTest, RejectsHeaderInjection) {
  HttpRequest req = get("http://127.0.0.1:1/");
  req.headers = {{"X-Evil", "a\r\nInjected: 1"}};
  auto res = run(client().send(req));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, HttpErrorKind::Request);
  EXPECT_EQ(res.error().text(),
            "error building request for url (http://127.0.0.1:1/): invalid value of header "
            "`X-Evil`");
}

// Two routes show two sides of streaming: /sse hangs after its first event, so a client that
// waited for the whole body would not deliver it, and /all checks joining and the end of the body.
TEST_F(HttpClientTest, StreamsChunkedPiecesAsTheyArrive) {
  HttpPeer peer(dir,
                script({route("/sse", {{"chunked", true},
                                       {"headers", {{"Content-Type", "text/event-stream"}}},
                                       {"steps", {{{"data", "data: one\n\n"}}, {{"hang", true}}}}}),
                        route("/all", {{"chunked", true},
                                       {"steps",
                                        {{{"data", "a"}},
                                         {{"delay_ms", 20}},
                                         {{"data", "b"}},
                                         {{"repeat", 50}, {"data", "c"}}}}})}));
  auto c = client();
  // The first event arrives while the server still holds the rest back.
  auto first = run([&]() -> asio::awaitable<std::string> {
    auto stream = co_await c.open(get(peer.url("/sse")));
    if (!stream) co_return "open: " + stream.error().text();
    EXPECT_EQ(stream->status(), 200);
    EXPECT_EQ(*stream->header("content-type"), "text/event-stream");
    auto piece = co_await stream->next();
    if (!piece) co_return "next: " + piece.error().text();
    // The marker makes an early end of the body differ visibly from the expected event when the
    // comparison outside fails.
    co_return piece->value_or("<end>");
  }());
  EXPECT_EQ(first, "data: one\n\n");

  auto all = run([&]() -> asio::awaitable<std::string> {
    auto stream = co_await c.open(get(peer.url("/all")));
    if (!stream) co_return "open: " + stream.error().text();
    std::string body;
    // next() has three outcomes: an error, an empty optional at the end of the body, or a piece of
    // data. The error test must come first, since *piece may be read only when the expected holds
    // a value.
    for (;;) {
      auto piece = co_await stream->next();
      if (!piece) co_return "next: " + piece.error().text();
      if (!*piece) break;
      // A piece without bytes could be mistaken for progress or for the end, so the end is told by
      // the empty optional alone.
      EXPECT_FALSE((*piece)->empty());
      body += **piece;
    }
    auto after = co_await stream->next();  // the end stays the end
    EXPECT_TRUE(after && !*after);
    co_return body;
  }());
  // The joined text is compared, not the pieces, because chunk borders need not survive the trip:
  // "a", "b" and 50 times "c" may arrive in fewer or more reads.
  EXPECT_EQ(all, "ab" + std::string(50, 'c'));
}

// The same /old route is asked twice, once with redirects followed and once with none allowed. In
// the first case status, body and url must all belong to the last reply, and "moved" must not leak
// into the body.
TEST_F(HttpClientTest, FollowsRedirectsAndReportsTheFinalHead) {
  HttpPeer peer(
      dir, script({route("/old",
                         {{"status", 302}, {"headers", {{"Location", "/new"}}}, {"body", "moved"}}),
                   route("/new", {{"body", "here"}})}));
  auto res = run(client().send(get(peer.url("/old"))));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "here");
  EXPECT_EQ(res->url, peer.url("/new"));

  // A limit of 0 turns following off and is not an error: the 302 itself comes back as a
  // successful result, with its body.
  auto plain = run(client({.max_redirects = 0}).send(get(peer.url("/old"))));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 302);
  EXPECT_EQ(plain->body, "moved");
}

// One stall and the error it must produce. The name becomes part of the test's name, so it has to
// be made of characters that GoogleTest accepts there: letters, digits and underscores.
struct IdleCase {
  const char* name;
  json reply;
  int pieces_before;  // pieces that arrive before the stall
  // Where pieces must come first, the limit leaves a slow peer time to send them.
  std::chrono::milliseconds limit;
  const char* text;  // "{url}" stands for the request URL
};

class HttpIdleTest : public HttpClientTest, public ::testing::WithParamInterface<IdleCase> {};

// Opens the stream and reads until something ends it. The error may come from open() or from a
// later next(), and both are passed out through the same expected, so one set of checks serves
// both kinds of stall.
TEST_P(HttpIdleTest, StallEndsTheWaitWithATimeout) {
  const auto& param = GetParam();
  HttpPeer peer(dir, script({route("/s", param.reply)}));
  HttpRequest req = get(peer.url("/s"));
  req.idle_timeout = param.limit;
  auto c = client();
  auto err = run([&]() -> asio::awaitable<tl::expected<void, HttpError>> {
    auto stream = co_await c.open(req);
    if (!stream) co_return tl::unexpected(stream.error());
    for (int i = 0;; ++i) {
      auto piece = co_await stream->next();
      if (!piece) {
        // i counts the reads that succeeded: in the MidBody case the read at i = 0 brings "x" and
        // the one at i = 1 fails, which matches pieces_before = 1. When open() itself fails this
        // check is not reached.
        EXPECT_EQ(i, param.pieces_before);
        co_return tl::unexpected(piece.error());
      }
      // A body that ends normally gives a value, which then trips the ASSERT_FALSE below: the
      // stall must not pass for the end of the reply.
      if (!*piece) co_return tl::expected<void, HttpError>{};
    }
  }());
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().kind, HttpErrorKind::Timeout);
  std::string text = param.text;
  // The URL can be filled in only now, because it depends on the peer started in this test. The 5
  // is the length of "{url}"; texts without the marker are left alone.
  if (auto at = text.find("{url}"); at != std::string::npos) text.replace(at, 5, req.url);
  EXPECT_EQ(err.error().text(), text);
}

// The pair covers both sides of the response head. Before it, the error speaks of sending the
// request and names the URL; after it, the error speaks of reading the body and has no URL.
INSTANTIATE_TEST_SUITE_P(
    Stalls, HttpIdleTest,
    ::testing::Values(
        IdleCase{"BeforeHead",
                 {{"hang_before_head", true}},
                 0,
                 100ms,
                 "error sending request for url ({url}): operation timed out: no data for 100 ms"},
        IdleCase{"MidBody",
                 {{"chunked", true}, {"steps", {{{"data", "x"}}, {{"hang", true}}}}},
                 1,
                 1000ms,
                 "error reading response body: operation timed out: no data for 1000 ms"}),
    [](const auto& info) { return std::string(info.param.name); });

// Six pauses of 1 s add up to about 6 s, beyond the 4 s limit, while a single gap stays well under
// it. A limit counted from the start of the request would cut this reply off.
TEST_F(HttpClientTest, IdleLimitIsPerWaitNotTotal) {
  json steps = json::array();
  for (int i = 0; i < 6; ++i) {
    steps.push_back({{"data", "tick\n"}});
    steps.push_back({{"delay_ms", 1000}});
  }
  HttpPeer peer(dir, script({route("/slow", {{"chunked", true}, {"steps", steps}})}));
  HttpRequest req = get(peer.url("/slow"));
  // The whole reply takes longer than that, each gap far less, even on a loaded machine.
  req.idle_timeout = 4s;
  auto res = run(client().send(req));
  ASSERT_TRUE(res) << res.error().text();
  // Six ticks of 5 bytes, counting the newline, make 30: nothing was cut from the end.
  EXPECT_EQ(res->body.size(), 30u);
}

// The name is used twice: as the test's suffix and inside the expected message, as in "the idle
// time limit is 0 ms". It must therefore match the client's own word for the limit.
struct ZeroCase {
  const char* name;
  // A plain function pointer is enough because the lambdas passed in capture nothing.
  void (*apply)(HttpRequest&);
};

class HttpZeroLimitTest : public HttpClientTest, public ::testing::WithParamInterface<ZeroCase> {};

// A limit of zero means that the time is already up, not that there is no limit. The route would
// answer straight away, so a client that ignored the zero would succeed and fail the test.
TEST_P(HttpZeroLimitTest, ZeroMeansAtOnce) {
  HttpPeer peer(dir, script({route("/x", {{"body", "never"}})}));
  HttpRequest req = get(peer.url("/x"));
  GetParam().apply(req);
  auto res = run(client().send(req));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, HttpErrorKind::Timeout);
  EXPECT_EQ(res.error().text(), fmt::format("error sending request for url ({}): operation timed "
                                            "out: the {} time limit is 0 ms",
                                            req.url, GetParam().name));
  // The request must be refused before it goes out, so the peer has nothing on record.
  EXPECT_TRUE(peer.records().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Limits, HttpZeroLimitTest,
    ::testing::Values(ZeroCase{"connect", [](HttpRequest& r) { r.connect_timeout = 0ms; }},
                      ZeroCase{"idle", [](HttpRequest& r) { r.idle_timeout = 0ms; }},
                      ZeroCase{"total", [](HttpRequest& r) { r.total_timeout = 0ms; }}),
    [](const auto& info) { return std::string(info.param.name); });

// The counterpart of the idle test: data keeps coming every 250 ms, so no single wait is long, yet
// the total limit must still end the transfer. 40 steps of 250 ms leave a wide margin over the 3 s
// limit.
TEST_F(HttpClientTest, TotalLimitCutsASteadyStream) {
  json steps = json::array();
  for (int i = 0; i < 40; ++i) {
    steps.push_back({{"data", "tick\n"}});
    steps.push_back({{"delay_ms", 250}});
  }
  HttpPeer peer(dir, script({route("/slow", {{"chunked", true}, {"steps", steps}})}));
  HttpRequest req = get(peer.url("/slow"));
  // The head comes at once; the stream would take ten seconds.
  req.total_timeout = 3s;
  auto res = run(client().send(req));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, HttpErrorKind::Timeout);
  // Only the start is compared, because what follows depends on how long the transfer had run. The
  // context is the body, not the request, since the head had already arrived.
  EXPECT_THAT(res.error().text(), StartsWith("error reading response body: Timeout was reached: "
                                             "Operation timed out after "));
}

// The token is cancelled before send() sees it. The route would answer, so success here would mean
// that the token's state was not checked at the start.
TEST_F(HttpClientTest, CancelBeforeSendingSendsNothing) {
  HttpPeer peer(dir, script({route("/x", {{"body", "never"}})}));
  async::CancellationToken token;
  token.cancel();
  auto res = run(client().send(get(peer.url("/x")), token));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, HttpErrorKind::Cancelled);
  EXPECT_EQ(res.error().text(),
            fmt::format("error sending request for url ({}): request cancelled", peer.url("/x")));
  EXPECT_TRUE(peer.records().empty());
}

TEST_F(HttpClientTest, CancelWhileWaitingForTheHead) {
  HttpPeer peer(dir, script({route("/x", {{"hang_before_head", true}})}));
  async::CancellationToken token;
  auto c = client();
  // Spawned on the shared runtime with a future, so that this thread stays free to cancel while
  // the open is still waiting.
  auto pending = asio::co_spawn(async::Runtime::shared().executor(),
                                c.open(get(peer.url("/x")), token), asio::use_future);
  // Still pending after 50 ms: this makes sure that the cancel below interrupts a wait and is not
  // handed to a call that had already ended.
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  token.cancel();
  auto res = pending.get();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, HttpErrorKind::Cancelled);
  EXPECT_EQ(res.error().text(),
            fmt::format("error sending request for url ({}): request cancelled", peer.url("/x")));
}

// The token given to open() stays in force for the stream it returns, so cancelling it must also
// wake a read that is waiting for more data.
TEST_F(HttpClientTest, CancelMidStream) {
  HttpPeer peer(
      dir, script({route("/sse", {{"chunked", true},
                                  {"steps", {{{"data", "data: 1\n\n"}}, {{"hang", true}}}}})}));
  async::CancellationToken token;
  auto c = client();
  auto stream = run(c.open(get(peer.url("/sse")), token));
  ASSERT_TRUE(stream) << stream.error().text();
  auto first = run(stream->next());
  // Two checks in one: the expected holds no error, and its optional holds a piece, so the double
  // dereference below is valid.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "data: 1\n\n");
  auto pending =
      asio::co_spawn(async::Runtime::shared().executor(), stream->next(), asio::use_future);
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  token.cancel();
  auto res = pending.get();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, HttpErrorKind::Cancelled);
  // The same cancellation as before the head, but reported under the body context and without the
  // URL, because the response had already begun.
  EXPECT_EQ(res.error().text(), "error reading response body: request cancelled");
  // The end of the transfer stays reported.
  auto again = run(stream->next());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, HttpErrorKind::Cancelled);
}

// Races a read against a timer that ends first, then reads again. The abandoned read must leave
// the stream usable, and the piece that arrives afterwards must go to the next reader. 30 ms
// against 2000 ms makes the timer the clear winner.
TEST_F(HttpClientTest, LosingARaceLosesNoData) {
  HttpPeer peer(dir,
                script({route("/sse", {{"chunked", true},
                                       {"steps", {{{"delay_ms", 2000}}, {{"data", "late"}}}}})}));
  auto c = client();
  auto out = run([&]() -> asio::awaitable<std::string> {
    auto stream = co_await c.open(get(peer.url("/sse")));
    if (!stream) co_return "open: " + stream.error().text();
    asio::steady_timer timer(co_await asio::this_coro::executor, 30ms);
    // Holds the result of the raced read, which keep_result() puts there if that read completes.
    // decltype does not evaluate its operand, so no read is started on this line.
    std::optional<decltype(stream->next())::value_type> lost;
    // The result is the position of the winner, counted from 0: the read is 0 and the timer 1.
    const std::size_t winner = co_await orvik::base::async::first_to_end(
        orvik::base::async::keep_result(stream->next(), lost),
        timer.async_wait(asio::use_awaitable));
    // If the read had won, the second read would prove nothing about a lost race, so this is
    // reported as a failure.
    if (winner != 1) co_return "the read won the race";
    auto piece = co_await stream->next();
    if (!piece) co_return "next: " + piece.error().text();
    co_return piece->value_or("<end>");
  }());
  EXPECT_EQ(out, "late");
}

// Connects to a port picked as free, to get a refused connection. The causes run from the
// outermost context inwards: what the client was doing, the general failure, then the detail with
// address and port.
TEST_F(HttpClientTest, ConnectFailureTextCarriesItsCauses) {
  int port = testing::free_port();
  std::string url = fmt::format("http://127.0.0.1:{}/x", port);
  auto res = run(client().send(get(url)));
  ASSERT_FALSE(res);
  const auto& e = res.error();
  EXPECT_EQ(e.kind, HttpErrorKind::Connect);
  // Must be an ASSERT, because the indexing below needs at least three entries.
  ASSERT_GE(e.causes.size(), 3u);
  EXPECT_EQ(e.causes[0], fmt::format("error sending request for url ({})", url));
  EXPECT_EQ(e.causes[1], "Couldn't connect to server");
  EXPECT_THAT(e.causes[2], StartsWith(fmt::format("Failed to connect to 127.0.0.1 port {}", port)));
  EXPECT_THAT(e.text(), HasSubstr("Connection refused"));
  // text() must be the causes joined by ": ", with no separator in front of the first: causes "a",
  // "b", "c" give "a: b: c".
  std::string joined;
  for (const auto& c : e.causes) joined += (joined.empty() ? "" : ": ") + c;
  EXPECT_EQ(e.text(), joined);
}

// The context is the expected start of the error text, except for the word "head", which the test
// replaces with a text that contains the URL.
struct BrokenCase {
  const char* name;
  json reply;
  const char* context;
};

class HttpBrokenTest : public HttpClientTest, public ::testing::WithParamInterface<BrokenCase> {};

// A connection closed too early must be an error of kind Transport, not a short but successful
// response.
TEST_P(HttpBrokenTest, AbruptCloseIsATransportError) {
  HttpPeer peer(dir, script({route("/x", GetParam().reply)}));
  auto res = run(client().send(get(peer.url("/x"))));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, HttpErrorKind::Transport);
  std::string context = GetParam().context;
  // The URL is not known when the parameters are written down, since it comes from the peer
  // started above.
  if (context == "head")
    context = fmt::format("error sending request for url ({})", peer.url("/x"));
  EXPECT_THAT(res.error().text(), StartsWith(context + ": "));
  // The context alone does not say what went wrong, so at least one underlying cause must follow
  // it.
  EXPECT_GE(res.error().causes.size(), 2u);
}

// MidBody promises 1000 bytes and closes after 3. MidChunks leaves out the closing chunk, so the
// end of the connection is not the end of the body. BeforeHead closes without any response.
INSTANTIATE_TEST_SUITE_P(
    Closes, HttpBrokenTest,
    ::testing::Values(BrokenCase{"BeforeHead", {{"close_before_head", true}}, "head"},
                      BrokenCase{
                          "MidBody",
                          {{"content_length", 1000},
                           {"steps", {{{"data", "abc"}}, {{"delay_ms", 20}}, {{"close", true}}}}},
                          "error reading response body"},
                      BrokenCase{"MidChunks",
                                 {{"chunked", true},
                                  {"steps", {{{"data", "abc"}}, {{"end_chunks", false}}}},
                                  {"keep_alive", false}},
                                 "error reading response body"}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks back-pressure from both ends: the peer must be unable to finish while nobody reads, and
// once reading resumes the whole body must still arrive, in pieces of bounded size.
TEST_F(HttpClientTest, SlowConsumerPausesTheTransfer) {
  constexpr std::size_t kLimit = 64 * 1024;
  constexpr int kBlocks = 32 * 1024;  // 32 MiB: more than the socket buffers hold
  std::string block(1024, 'z');
  HttpPeer peer(dir,
                script({route("/big", {{"steps", {{{"repeat", kBlocks}, {"data", block}}}}})}));
  auto c = client({.body_buffer_limit = kLimit});
  auto stream = run(c.open(get(peer.url("/big"))));
  ASSERT_TRUE(stream) << stream.error().text();
  auto first = run(stream->next());
  ASSERT_TRUE(first && *first);
  std::size_t total = (*first)->size();
  // Nobody reads for a while: the transfer holds, so the server cannot finish writing.
  std::this_thread::sleep_for(300ms);
  // An empty list means that the server is still stuck in its writes. With a client that went on
  // buffering, the reply could have been finished during the sleep.
  EXPECT_TRUE(peer.records("reply_done").empty());
  std::size_t largest = 0;
  for (;;) {
    // Each read is a run() of its own, outside any coroutine, so ASSERT can be used here.
    auto piece = run(stream->next());
    ASSERT_TRUE(piece) << piece.error().text();
    if (!*piece) break;
    largest = std::max(largest, (*piece)->size());
    total += (*piece)->size();
  }
  // 32768 blocks of 1024 bytes make 33554432. The first piece was counted before the pause, so
  // total covers the body from its start.
  EXPECT_EQ(total, static_cast<std::size_t>(kBlocks) * block.size());
  // 65536 + 524288 = 589824 bytes at most: the limit may be overshot by data that was already
  // being received, but not by more.
  EXPECT_LE(largest, kLimit + 512 * 1024);  // the limit plus at most one receive buffer
  // The peer records the reply's end after its last write, which can come after our last read.
  EXPECT_TRUE(testing::eventually([&] { return peer.records("reply_done").size() == 1; }));
}

// 4 MiB of distinct 8-byte words, written 1 MiB at a time: more than one receive buffer
// waits each time the reader asks, and a lost or repeated piece shows.
std::pair<json, std::string> distinct_words_body() {
  json steps = json::array();
  std::string expected;
  for (int i = 0; i < 4; ++i) {
    std::string block;
    // 1 << 17 words of 8 digits make 1 MiB. Numbering runs on across blocks, so block 1 starts
    // with "00131072" and the last word is "00524287"; all fit in 8 digits, which keeps the words
    // equally long.
    for (int k = 0; k < (1 << 17); ++k) block += fmt::format("{:08d}", i * (1 << 17) + k);
    steps.push_back({{"data", block}});
    expected += block;
  }
  // Moved because both are named locals that the pair would otherwise copy, each about 4 MiB of
  // text.
  return {std::move(steps), std::move(expected)};
}

// A bulk client runs on a lane of its own. Its reader gets every byte in order wherever it
// runs: on the client's executor (where what each read brings is handed over before the socket
// is read again) or on the shared runtime; and its uploads stream a file part, or bytes, whole.
TEST_F(HttpClientTest, BulkClientMovesBodiesWholeOnItsOwnLane) {
  auto [steps, expected] = distinct_words_body();
  HttpPeer peer(dir, script({route("/big", {{"chunked", true}, {"steps", steps}}),
                             route("/up", {{"body", "ok"}})}));
  auto c = client({.bulk = true});
  // Kept in a named variable, unlike the lambdas that are called on the spot: each call's
  // coroutine uses the captures through this closure, which must live until the coroutine has
  // finished.
  auto read_all = [&]() -> asio::awaitable<tl::expected<std::string, HttpError>> {
    auto stream = co_await c.open(get(peer.url("/big")));
    if (!stream) co_return tl::unexpected(stream.error());
    co_return co_await stream->read_to_end();
  };
  for (bool on_lane : {true, false}) {
    SCOPED_TRACE(on_lane ? "read on the client's executor" : "read on the shared runtime");
    // The executor passed to co_spawn decides where the reader resumes. get() blocks the test's
    // own thread, which is neither the client's lane nor part of the runtime, so the reader can go
    // on.
    auto body = asio::co_spawn(on_lane ? c.executor() : async::Runtime::shared().make_strand(),
                               read_all(), asio::use_future)
                    .get();
    ASSERT_TRUE(body) << body.error().text();
    EXPECT_EQ(body->size(), expected.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of digits; the size
    // check above already gives a first hint.
    EXPECT_TRUE(*body == expected) << "the body differs";
  }

  // The first 1 MiB of the words, again distinct, so that a lost or repeated part of the file
  // shows.
  std::string content = expected.substr(0, 1 << 20);
  testing::write_text(dir / "rec.bin", content);
  HttpRequest up = get(peer.url("/up"));
  up.method = "POST";
  up.body = Multipart{{MultipartPart::from_file("file", dir / "rec.bin")}};
  auto res = run(c.send(up));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->body, "ok");
  auto recs = peer.records();
  ASSERT_FALSE(recs.empty());
  // A search and not an equality, because the multipart boundary and part head surround the file's
  // bytes. back() is the latest request, the GETs having been recorded before it.
  EXPECT_NE(HttpPeer::body_of(recs.back()).find(content), std::string::npos);

  // A body of bytes larger than the pieces a bulk client sends it in, given as bytes of its
  // own or as bytes shared with the caller, which the request lets go of once it is over.
  auto shared = std::make_shared<const std::string>(expected + "shared");
  // One body of each kind, 4194307 and 4194310 bytes long. The odd tails make sure that the last
  // bytes after the round 4 MiB are sent too. The list's own copies live until the loop ends.
  for (HttpBody body : {HttpBody(expected + "end"), HttpBody(SharedBytes(shared))}) {
    // Copied before body is moved into the request below. Index 1 of the variant is the plain
    // string; the other case reads through the shared pointer and keeps no hold on it.
    const std::string sent =
        body.index() == 1 ? std::get<std::string>(body) : *std::get<SharedBytes>(body);
    HttpRequest put = get(peer.url("/up"));
    put.method = "PUT";
    put.body = std::move(body);
    res = run(c.send(put));
    ASSERT_TRUE(res) << res.error().text();
    recs = peer.records();
    ASSERT_FALSE(recs.empty());
    EXPECT_TRUE(HttpPeer::body_of(recs.back()) == sent) << "the request body differs";
  }
  // The loop's copies and requests are gone by now, so any further owner is inside the client. It
  // may let go slightly after the response is delivered, hence the polling with a deadline in
  // place of a single check.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (shared.use_count() > 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(shared.use_count(), 1) << "the request still holds the shared bytes";
}

// A drain takes over from next() without losing or reordering a byte, on either kind of
// client, also once the transfer has paused for a reader that was behind; a sink that refuses
// stops the transfer and the drain says so.
TEST_F(HttpClientTest, DrainHandsTheRestOfTheBodyToTheSink) {
  auto [steps, expected] = distinct_words_body();
  HttpPeer peer(dir, script({route("/big", {{"chunked", true}, {"steps", steps}})}));
  for (bool bulk : {true, false}) {
    SCOPED_TRACE(bulk ? "bulk client" : "ordinary client");
    // 64 KiB is far below the 4 MiB body, so the transfer fills its buffer and pauses during the
    // sleep below. The drain then has to take what is buffered and also set the transfer going
    // again.
    auto c = client({.body_buffer_limit = 64 * 1024, .bulk = bulk});
    auto stream = run(c.open(get(peer.url("/big"))));
    ASSERT_TRUE(stream) << stream.error().text();
    auto first = run(stream->next());
    ASSERT_TRUE(first && *first);
    // The piece already taken with next() starts the result; the drain must carry on exactly
    // behind it, or the comparison with expected fails.
    std::string body = **first;
    std::this_thread::sleep_for(100ms);  // the transfer pauses meanwhile
    std::size_t calls = 0;
    // The sink's return value steers the drain: true asks for more, false stops the transfer. It
    // may capture locals by reference because run() does not return before the drain has ended.
    auto drained = run(stream->drain([&](std::string_view data) {
      body += data;
      ++calls;
      return true;
    }));
    ASSERT_TRUE(drained) << drained.error().text();
    // More than one call shows that the body is handed over bit by bit and not collected first.
    EXPECT_GT(calls, 1u);
    EXPECT_EQ(body.size(), expected.size());
    EXPECT_TRUE(body == expected) << "the body differs";
    // The end was reached: the stream has nothing more.
    auto after = run(stream->next());
    ASSERT_TRUE(after);
    EXPECT_FALSE(*after);

    auto refused = run(c.open(get(peer.url("/big"))));
    ASSERT_TRUE(refused) << refused.error().text();
    std::size_t taken = 0;
    // Accepts data until a quarter of the body, 1048576 bytes, has been seen, then answers false.
    auto stopped = run(refused->drain([&](std::string_view data) {
      taken += data.size();
      return taken < expected.size() / 4;
    }));
    // A refusal is reported as an error, so a caller cannot take the part it has for a complete
    // body.
    ASSERT_FALSE(stopped);
    EXPECT_NE(stopped.error().text().find("the reader stopped the body"), std::string::npos)
        << stopped.error().text();
    // The exact amount depends on the size of the pieces, so the check is just that the transfer
    // stopped short of the end.
    EXPECT_LT(taken, expected.size());
  }
}

// Rebuilds the parts from the raw body that the peer recorded, so the framing is checked as well
// as the content.
TEST_F(HttpClientTest, MultipartWithAStreamedFilePart) {
  HttpPeer peer(dir, script({route("/form", {{"body", "ok"}})}));
  std::string content;
  // 7 and 256 have no common factor, so the bytes run through all 256 values before repeating: 0,
  // 7, 14 and so on. NUL, CR and LF are among them, which would expose text handling or a parser
  // confused by line breaks.
  for (int i = 0; i < 200000; ++i) content += static_cast<char>(i * 7);
  testing::write_text(dir / "data.bin", content);
  HttpRequest req = get(peer.url("/form"));
  req.method = "POST";
  req.body = Multipart{{MultipartPart::text("meta", "{\"k\":1}"),
                        MultipartPart::from_file("file", dir / "data.bin", "application/x-test")}};
  auto res = run(client().send(req));
  ASSERT_TRUE(res) << res.error().text();
  auto recs = peer.records();
  ASSERT_EQ(recs.size(), 1u);
  const auto& r = recs[0];
  std::string body = HttpPeer::body_of(r);
  // The length is known before sending although the file is streamed, so the body goes out with a
  // Content-Length that must count boundaries and part heads too.
  EXPECT_FALSE(r["chunked"].get<bool>());
  EXPECT_EQ(HttpPeer::header_of(r, "Content-Length"), std::to_string(body.size()));
  std::string type = HttpPeer::header_of(r, "Content-Type");
  ASSERT_THAT(type, StartsWith("multipart/form-data; boundary="));
  // The delimiter in the body is the boundary from the header with two dashes in front.
  std::string boundary = "--" + type.substr(type.find('=') + 1);

  // Split the body at the boundary lines and read each part's head and content.
  std::vector<std::pair<std::string, std::string>> parts;
  std::size_t at = body.find(boundary);
  ASSERT_EQ(at, 0u);
  // On entry to each round, at points to a delimiter. "--" right behind it marks the closing one;
  // otherwise a CR LF must follow, then the part's head, a blank line and the content.
  for (;;) {
    at += boundary.size();
    if (body.compare(at, 2, "--") == 0) break;
    ASSERT_EQ(body.compare(at, 2, "\r\n"), 0);
    std::size_t head_end = body.find("\r\n\r\n", at);
    // The CR LF in front of a delimiter belongs to the delimiter and not to the content, so it is
    // part of the search. If it is not found the test stops here, before npos is used as a
    // position.
    std::size_t next = body.find("\r\n" + boundary, head_end);
    ASSERT_NE(next, std::string::npos);
    // The offsets skip the separators: 2 for the CR LF after the delimiter, 4 for the blank line
    // that ends the head.
    parts.emplace_back(body.substr(at + 2, head_end - at - 2),
                       body.substr(head_end + 4, next - head_end - 4));
    // Steps over the CR LF, so that at points to the two dashes of the next delimiter, as the top
    // of the loop expects.
    at = next + 2;
  }
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_THAT(parts[0].first, HasSubstr("Content-Disposition: form-data; name=\"meta\""));
  EXPECT_EQ(parts[0].second, "{\"k\":1}");
  EXPECT_THAT(parts[1].first,
              HasSubstr("Content-Disposition: form-data; name=\"file\"; filename=\"data.bin\""));
  EXPECT_THAT(parts[1].first, HasSubstr("Content-Type: application/x-test"));
  EXPECT_TRUE(parts[1].second == content) << "file part differs";
}

// Field and file names go out as browsers send them: '"', CR and LF percent-encoded, the
// backslash and "%" as they are. A name holding U+0000, or a content type with a line break,
// fails the request before it is sent.
TEST_F(HttpClientTest, MultipartNamesAreEncodedAsBrowsersSendThem) {
  HttpPeer peer(dir, script({route("/form", {{"body", "ok"}})}));
  testing::write_text(dir / "data.bin", "bytes");
  HttpRequest req = get(peer.url("/form"));
  req.method = "POST";
  MultipartPart file = MultipartPart::from_file("files", dir / "data.bin", "text/plain");
  // Replaces the name taken from the path. It mixes characters that must be encoded with a
  // backslash and a ready-made "%22", which must both pass through unchanged.
  file.filename = "a\nb \"q\" c\\d\r%22.txt";
  MultipartPart counted = file;
  // The length of "bytes". One part states its size in advance and the other does not; their heads
  // must come out the same.
  counted.file_size = 5;
  req.body = Multipart{{MultipartPart::text("say \"x\"\n", "v"), file, counted}};
  auto res = run(client().send(req));
  ASSERT_TRUE(res) << res.error().text();
  const std::string body = HttpPeer::body_of(peer.records().at(0));
  EXPECT_THAT(body, HasSubstr("Content-Disposition: form-data; name=\"say %22x%22%0A\"\r\n"));
  // Traced from the name above: the newline becomes %0A, the quotes %22 and the CR %0D, while "\d"
  // and the original "%22" stay. An encoded quote and a literal "%22" thus look alike on the wire.
  const std::string sent =
      "Content-Disposition: form-data; name=\"files\"; filename=\"a%0Ab %22q%22 c\\d%0D%22.txt\"";
  std::size_t both = 0;  // the streamed file part and the counted one
  for (auto at = body.find(sent); at != std::string::npos; at = body.find(sent, at + 1)) ++both;
  EXPECT_EQ(both, 2u) << body;

  // Round 0 puts a NUL into the file name, round 1 into the field name, and round 2 a line break
  // into the content type. The strings get explicit lengths because a NUL would otherwise cut them
  // off.
  for (int bad = 0; bad < 3; ++bad) {
    MultipartPart part = MultipartPart::from_file("files", dir / "data.bin", "text/plain");
    if (bad == 0) part.filename = std::string("a\0b", 3);
    if (bad == 1) part.name = std::string("n\0", 2);
    if (bad == 2) part.content_type = "text/plain\r\nX-Evil: 1";
    HttpRequest refused = get(peer.url("/form"));
    refused.method = "POST";
    refused.body = Multipart{{part}};
    auto failed = run(client().send(refused));
    ASSERT_FALSE(failed) << bad;
    EXPECT_THAT(failed.error().text(), HasSubstr("invalid multipart part")) << bad;
  }
  // Still just the good request from above: none of the three refused ones reached the peer.
  EXPECT_EQ(peer.records().size(), 1u);
}

// Nothing needs to listen at this address. The kind Request, not Connect, shows that the file is
// looked at before a connection is tried, and the text names the part so that the caller can tell
// which file was meant.
TEST_F(HttpClientTest, MissingFilePartFailsBeforeSending) {
  HttpRequest req = get("http://127.0.0.1:1/form");
  req.method = "POST";
  req.body = Multipart{{MultipartPart::from_file("file", dir / "absent.bin")}};
  auto res = run(client().send(req));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, HttpErrorKind::Request);
  EXPECT_THAT(res.error().text(), HasSubstr("cannot read file"));
  EXPECT_THAT(res.error().text(), HasSubstr("for part `file`"));
}

// Starts 20 requests before waiting for any of them. The 20 ms pause inside the reply helps them
// overlap, and a body other than "ab" would mean that pieces were lost or went to the wrong
// transfer.
TEST_F(HttpClientTest, ManyTransfersShareOneClient) {
  HttpPeer peer(
      dir, script({{{"prefix", "/n/"},
                    {"replies",
                     {{{"chunked", true},
                       {"steps", {{{"data", "a"}}, {{"delay_ms", 20}}, {{"data", "b"}}}}}}}}}));
  auto c = client();
  std::vector<std::future<tl::expected<HttpResponse, HttpError>>> all;
  for (int i = 0; i < 20; ++i) {
    all.push_back(asio::co_spawn(async::Runtime::shared().executor(),
                                 c.send(get(peer.url(fmt::format("/n/{}", i)))), asio::use_future));
  }
  for (auto& f : all) {
    auto res = f.get();
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->body, "ab");
  }
  EXPECT_EQ(peer.records().size(), 20u);
}

// The end of a body that has all arrived is read without a trip through the client, so that a
// short answer's reader does not queue behind the client's other work. The client's one
// transfer runs on its first core, held busy here while the reader reads to the end.
TEST_F(HttpClientTest, AnArrivedBodyIsReadToItsEndWhileTheClientIsBusy) {
  HttpPeer peer(dir, script({route("/short", {{"body", "ok"}})}));
  auto c = client();
  auto stream = run(c.open(get(peer.url("/short"))));
  ASSERT_TRUE(stream) << stream.error().text();
  std::string piece;
  // This form of next() fills the caller's string and returns a flag: true for a piece, false at
  // the end.
  auto first = run(stream->next(piece));
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(piece, "ok");
  run([&]() -> asio::awaitable<void> {  // whatever the transfer had left to do is done
    co_await asio::post(c.executor(), asio::use_awaitable);
  }());

  std::promise<void> release;
  // Occupies the client's executor until release is set. Anything that the reader needed from the
  // client would have to queue behind this handler.
  asio::post(c.executor(), [held = release.get_future().share()] { held.wait(); });
  // The coroutine writes into piece, so this thread must leave the string alone until end.get()
  // has returned.
  auto end =
      asio::co_spawn(async::Runtime::shared().executor(), stream->next(piece), asio::use_future);
  // The outcome is stored and the client released before anything is asserted. If the read did
  // need the client, it can then finish, and the test fails instead of hanging in end.get().
  const bool read_while_busy = end.wait_for(10s) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(read_while_busy);
  auto ended = end.get();
  ASSERT_TRUE(ended) << ended.error().text();
  EXPECT_FALSE(*ended);
  // The "ok" from the earlier read must be gone, so that a caller does not process the last piece
  // twice.
  EXPECT_EQ(piece, "");
}

// A reply whose head never comes holds up no other request to the same host: each goes out on
// a connection of its own at once, even while the first connection's fate is unknown.
TEST_F(HttpClientTest, AStalledReplyHoldsUpNoOtherRequest) {
  HttpPeer peer(dir, script({route("/stall", {{"hang_before_head", true}}),
                             {{"prefix", "/n/"}, {"replies", {{{"body", "ok"}}}}}}));
  auto c = client();
  async::CancellationToken stop;
  auto stalled = asio::co_spawn(async::Runtime::shared().executor(),
                                c.send(get(peer.url("/stall")), stop), asio::use_future);
  // Waits until the peer has the stalled request on record, so that the others really start while
  // that one is in progress.
  ASSERT_TRUE(testing::eventually([&] { return peer.records().size() == 1; }));
  std::vector<std::future<tl::expected<HttpResponse, HttpError>>> others;
  for (int i = 0; i < 10; ++i) {
    others.push_back(asio::co_spawn(async::Runtime::shared().executor(),
                                    c.send(get(peer.url(fmt::format("/n/{}", i)))),
                                    asio::use_future));
  }
  for (auto& f : others) {
    // A bounded wait before get(), so that a request stuck behind the stalled one fails the test
    // instead of blocking it.
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    auto res = f.get();
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->body, "ok");
  }
  // The stalled request must still be waiting; had it ended, the others would not have shown that
  // they can pass it by.
  EXPECT_EQ(stalled.wait_for(0s), std::future_status::timeout);
  stop.cancel();
  EXPECT_EQ(stalled.get().error().kind, HttpErrorKind::Cancelled);
}

// A pair of cache bounds and the load to test them with: hosts × burst requests are started
// together.
struct PoolCase {
  const char* name;
  int hosts;
  std::size_t per_host;
  std::size_t total;
  int burst;  // requests at once to each host
};

class HttpPoolTest : public HttpClientTest, public ::testing::WithParamInterface<PoolCase> {};

// A burst opens a connection per request; afterwards the cache keeps no more than its bounds,
// still reuses what it kept, and closes all of it once idle for the timeout.
TEST_P(HttpPoolTest, BurstLeavesAtMostTheBoundIdleAndIdleOnesClose) {
  const auto& param = GetParam();
  // The prefix "/" matches all the paths used here. Holding back the head for 300 ms keeps the
  // requests of a burst open together, so they cannot simply take turns on a few connections.
  const json slow = script({{{"prefix", "/"}, {"replies", {{{"delay_head_ms", 300}}}}}});
  std::vector<std::unique_ptr<HttpPeer>> peers;
  for (int h = 0; h < param.hosts; ++h) {
    // The peers share one directory, so each gets a name of its own.
    peers.push_back(std::make_unique<HttpPeer>(dir, slow, std::vector<std::string>{},
                                               fmt::format("peer{}", h)));
  }
  auto held = [&] {
    std::size_t n = 0;
    for (const auto& p : peers) n += testing::client_connections_to(p->port());
    return n;
  };
  // The peer records the port that a request came from. Requests on one connection share it, so
  // the number of distinct ports tells how many connections were used.
  auto ports_of = [](const HttpPeer& p) {
    std::set<int> ports;
    for (const auto& r : p.records()) ports.insert(r.at("peer_port").get<int>());
    return ports;
  };
  auto c = client({.max_idle_per_host = param.per_host,
                   .max_idle_total = param.total,
                   .idle_connection_timeout = 5s});  // outlasts a loaded machine's checks
  std::vector<std::future<tl::expected<HttpResponse, HttpError>>> all;
  for (const auto& p : peers) {
    for (int i = 0; i < param.burst; ++i) {
      all.push_back(asio::co_spawn(async::Runtime::shared().executor(),
                                   c.send(get(p->url(fmt::format("/r{}", i)))), asio::use_future));
    }
  }
  for (auto& f : all) {
    auto res = f.get();
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->status, 200);
  }
  // The tighter of the two limits applies: PerHost gives min(32, 2 × 1) = 2, Total gives min(5, 4
  // × 2) = 5.
  const std::size_t bound = std::min(param.total, param.per_host * peers.size());
  std::size_t opened = 0;
  for (const auto& p : peers) opened += ports_of(*p).size();
  // If no more connections had been opened than the bound allows, the check of what was kept would
  // prove nothing.
  EXPECT_GT(opened, bound);
  const std::size_t kept = held();
  EXPECT_GE(kept, 1u);
  EXPECT_LE(kept, bound);
  // A kept connection is reused.
  const std::size_t before = ports_of(*peers[0]).size();
  ASSERT_TRUE(run(c.send(get(peers[0]->url("/again")))));
  EXPECT_EQ(ports_of(*peers[0]).size(), before);
  EXPECT_TRUE(testing::eventually([&] { return held() == 0; }));
}

// PerHost sends 12 requests to one host, where the limit of 2 decides. Total sends 8 to each of
// two hosts, where the per-host limits would allow 8 together and the overall limit of 5 decides.
INSTANTIATE_TEST_SUITE_P(Bounds, HttpPoolTest,
                         ::testing::Values(PoolCase{"PerHost", 1, 2, 32, 12},
                                           PoolCase{"Total", 2, 4, 5, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvik::base
