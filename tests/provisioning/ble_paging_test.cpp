// The two long replies: the Wi-Fi list (full list, or one network per index) and the network
// information (full payload, or offset paging), with their windows, retries, limits and
// budgets on virtual time.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness.hpp"

namespace orvik::provisioning::testing {
namespace {

// Drives the two long-reply commands against a scripted fake appliance and checks the result, the
// requests written, the log and the virtual time spent. A test scripts the replies first, as one
// queued reply or through the paging script, then runs the command and inspects what the fake
// recorded. The shared base turns a page number and an attempt count into a reply; the two derived
// fixtures differ in how they number a page, by the index in the request or by order of arrival.
// Tests that loop over cases begin each round with fresh(), so that script and records start anew.
const std::string kFullList = R"({"all":true,"refresh":true})";
const std::string kFullPayload = R"({"all":true})";

// The page replies by page request (0, 1, ...): a reply, or nothing (silence).
using Pages = std::function<std::optional<std::string>(std::uint64_t page, int attempt)>;

// Holds the reply script that both commands' fixtures use. A test that sets page_delay must do so
// after fresh(), which puts it back to 200 ms.
class Paging : public ConnectedAppliance {
 protected:
  void fresh() override {
    ConnectedAppliance::fresh();
    page_delay = 200ms;
  }

  // The appliance answers the full request with `full` (empty: silence) and every other request
  // on `uuid` with `pages`, keyed by the request's position among the page requests of `key`.
  void page(const char* uuid, std::vector<Chunk> full, Pages pages,
            std::function<std::uint64_t(const nlohmann::json&)> key) {
    // The counters sit behind a shared pointer because the script is copied into a std::function,
    // and one test copies it again to wrap it; the copies must count the same attempts.
    auto attempts = std::make_shared<std::map<std::uint64_t, int>>();
    std::string target = uuid;
    device->answer = [=, this](const std::string& on,
                               const std::string& request) -> std::optional<std::vector<Chunk>> {
      // There are two kinds of nothing here: nullopt means that this script has no say on that
      // uuid, an empty chunk list means that the request is met with silence.
      if (on != target) return std::nullopt;
      auto body = nlohmann::json::parse(request);
      if (body.contains("all")) return full;
      const auto k = key(body);
      // The post-increment gives the first request for a key attempt 0 and its repeat attempt 1,
      // so a page can answer badly once and well afterwards.
      auto text = pages(k, (*attempts)[k]++);
      if (!text) return std::vector<Chunk>{};
      return reply(std::move(*text), page_delay);
    };
  }

  // Every way out leaves no subscription and no stream behind.
  void expect_closed(std::size_t subscriptions) const {
    // Both counts are held against the same number, so a missing or doubled release shows up. The
    // Wi-Fi list keeps one subscription for both protocols, while the network information takes a
    // second one for paging.
    EXPECT_EQ(device->subscribe_calls.size(), subscriptions);
    EXPECT_EQ(device->unsubscribe_calls.size(), subscriptions);
    EXPECT_EQ(device->open_streams(), 0u);
  }

  Duration page_delay = 200ms;
};

// --- ble_list_wifi_networks

std::string network(std::uint64_t i) { return R"({"network":"net-)" + std::to_string(i) + R"("})"; }

// The names of the listed networks joined by commas, or the error text.
std::string names(const CommandResult& r) {
  if (!r) return r.error();
  std::string out;
  for (const auto& n : *r) out += (out.empty() ? "" : ",") + n["network"].get<std::string>();
  return out;
}

class WifiList : public Paging {
 protected:
  void page_by_index(Pages pages, std::vector<Chunk> full = reply("ERROR: unknown request")) {
    page(appliance::kWifiList, std::move(full), std::move(pages),
         [](const nlohmann::json& body) { return std::stoull(body["index"].get<std::string>()); });
  }
  CommandResult list() { return h().run(ble_list_wifi_networks(h().state)); }
};

TEST_F(WifiList, FullListIsAnsweredAsSent) {
  // Chunk delays add up: the second notification comes 2999 ms after the first, 3999 ms after the
  // request, and is still joined to it. The cut falls between two array elements, so the first
  // part alone is not readable JSON.
  device->scripted_replies[appliance::kWifiList].push_back(
      {{1s, R"([{"network":"Home","signal":"-40","bars":null},)"},
       {2999ms, R"({"network":"Cafe","security":"WPA2","extra":[1]},{"network":"Home"}])"}});
  // Each entry comes out with the same seven members in a fixed order: absent ones become null,
  // the unknown `extra` is dropped, and the second "Home" is kept, since the full list is not
  // deduplicated.
  EXPECT_EQ(
      answer(list()),
      R"([{"network":"Home","mode":null,"channel":null,"rate":null,"signal":"-40","bars":null,"security":null},)"
      R"({"network":"Cafe","mode":null,"channel":null,"rate":null,"signal":null,"bars":null,"security":"WPA2"},)"
      R"({"network":"Home","mode":null,"channel":null,"rate":null,"signal":null,"bars":null,"security":null}])");
  EXPECT_EQ(written(appliance::kWifiList), std::vector<std::string>{kFullList});
  EXPECT_EQ(h().log_lines(),
            (std::vector<std::string>{"[BLE] Starting WiFi network scan",
                                      "[BLE] Full-list protocol returned 3 networks"}));
  expect_closed(1);
}

// Content that arrives but cannot be read is an error and not a reason to page; paging is left to
// a refusal or to silence.
TEST_F(WifiList, UnreadableFullListFailsWithoutPaging) {
  const std::string malformed =
      "Failed to list WiFi networks: Invalid response: Malformed network list: ";
  struct Case {
    std::string reply;
    std::string answer_start;
  };
  // In turn: an object instead of an array, an entry without its name, a numeric signal, and an
  // unclosed array of 1 + 16384 = 16385 bytes.
  const std::vector<Case> cases = {
      {R"({"network":"Home"})", malformed},
      {R"([{"signal":"-40"}])", malformed},
      {R"([{"network":"Home","signal":-40}])", malformed},
      {"[" + std::string(16384, ' '),
       "Failed to list WiFi networks: Invalid response: Response too large"},
  };
  for (const auto& c : cases) {
    fresh();
    device->scripted_replies[appliance::kWifiList].push_back(reply(c.reply));
    const auto got = answer(h().run(ble_list_wifi_networks(h().state)));
    EXPECT_EQ(got.substr(0, c.answer_start.size()), c.answer_start) << c.reply;
    EXPECT_EQ(device->writes.size(), 1u) << c.reply;
    EXPECT_EQ(device->unsubscribe_calls.size(), 1u) << c.reply;
  }
}

TEST_F(WifiList, PagingFollowsARefusalOrSilence) {
  for (bool refused : {true, false}) {
    fresh();
    // Index 1 is a skip marker, which uses up an index without adding a network; index 3 ends the
    // list.
    auto pages = [](std::uint64_t index, int) -> std::optional<std::string> {
      switch (index) {
        case 0:
          return network(0);
        case 1:
          return R"({"index":"1","skip":true})";
        case 2:
          return std::nullopt;  // sent in two pieces below
        default:
          return "end";
      }
    };
    page(appliance::kWifiList, refused ? reply("ERROR: unknown request") : std::vector<Chunk>{},
         pages,
         [](const nlohmann::json& body) { return std::stoull(body["index"].get<std::string>()); });
    // Index 2: a network whose name is split inside "é", in two notifications 1 s apart.
    auto answer_pages = device->answer;
    // The wrapper matches one exact request text and passes everything else to the script it
    // replaced, so index 2 does not reach that script and its nullopt there is not used.
    device->answer = [answer_pages](const std::string& uuid, const std::string& request) {
      if (request == R"({"index":"2","refresh":false})") {
        // 0xc3 alone is an unfinished character, so the pieces have to be joined as bytes before
        // they are decoded.
        return std::optional<std::vector<Chunk>>(
            {{500ms, "{\"network\":\"caf\xc3"}, {1s, "\xa9\"}"}});
      }
      return answer_pages(uuid, request);
    };
    const auto got = h().run(ble_list_wifi_networks(h().state));
    EXPECT_EQ(names(got), "net-0,caf\xc3\xa9") << refused;
    EXPECT_EQ(written(appliance::kWifiList),
              (std::vector<std::string>{
                  kFullList, R"({"index":"0","refresh":true})", R"({"index":"1","refresh":false})",
                  R"({"index":"2","refresh":false})", R"({"index":"3","refresh":false})"}));
    // Silence costs the full first-chunk wait before paging starts.
    EXPECT_EQ(device->writes.at(1).at - device->writes.at(0).at, refused ? 200ms : 7000ms);
    EXPECT_EQ(h().log_lines(),
              (std::vector<std::string>{
                  "[BLE] Starting WiFi network scan",
                  "[BLE] Kelvo lacks the full-list protocol \u2014 using per-index paging",
                  "[BLE] End of network list (2 found)"}));
    expect_closed(1);
  }
}

TEST_F(WifiList, PagingEndsKeepWhatWasCollected) {
  using Setup = std::function<void(FakeDevice&)>;
  struct Case {
    std::string name;
    Pages pages;
    std::string answer;  // network names, or the error text
    std::string last_line;
    // Leaves out the full-list request that opens every run; the check adds it back as 1.
    std::size_t page_requests;
    Duration delay = 200ms;
    Setup setup = {};
  };
  auto first = [](std::uint64_t n, std::string then) {
    return [n, then](std::uint64_t index, int) -> std::optional<std::string> {
      if (index < n) return network(index);
      if (then.empty()) return std::nullopt;
      return then;
    };
  };
  // Silence gets two attempts at index 0 and three at a later index, so falling silent from index
  // 3 on makes 3 + 3 = 6 requests. A network already listed, a skip marker with a stray space and
  // "end" with a line feed count as no answer, giving 1 + 3 = 4. In the budget cases eight replies
  // at 2500 ms use up 20 s, and no ninth request is sent. The script holds 25 networks where the
  // command stops at 20, so the limit ends that run and not the script.
  const std::vector<Case> cases = {
      {"index 0 silent twice", first(0, ""),
       "Failed to list WiFi networks: Timeout waiting for response",
       "[BLE:WARN] List timed out on first request with no networks", 2},
      {"index 3 silent three times", first(3, ""), "net-0,net-1,net-2",
       "[BLE:WARN] Giving up at index 3 after retries; returning 3 networks", 6},
      {"a repeated network is no answer",
       [](std::uint64_t, int) -> std::optional<std::string> { return network(0); }, "net-0",
       "[BLE:WARN] Giving up at index 1 after retries; returning 1 networks", 4},
      {"a skip marker with a space is none", first(1, R"({"skip": true})"), "net-0",
       "[BLE:WARN] Giving up at index 1 after retries; returning 1 networks", 4},
      {"end with a line feed is no end marker", first(1, "end\n"), "net-0",
       "[BLE:WARN] Giving up at index 1 after retries; returning 1 networks", 4},
      {"twenty indexes at most", first(25, ""),
       "net-0,net-1,net-2,net-3,net-4,net-5,net-6,net-7,net-8,net-9,net-10,net-11,net-12,net-13,"
       "net-14,net-15,net-16,net-17,net-18,net-19",
       "[BLE] Found 20 WiFi networks", 20},
      {"an unusable reply past 2000 bytes is asked again",
       [](std::uint64_t index, int attempt) -> std::optional<std::string> {
         // One bad reply costs one extra request: index 0, index 1 twice, then index 2 for the end
         // marker make 4.
         if (index == 1 && attempt == 0) return std::string(2001, 'x');
         return index < 2 ? network(index) : "end";
       },
       "net-0,net-1", "[BLE] End of network list (2 found)", 4},
      {"the budget returns what came", first(25, ""),
       "net-0,net-1,net-2,net-3,net-4,net-5,net-6,net-7",
       "[BLE:WARN] List overall budget reached; returning 8 networks", 8, 2500ms},
      {"the budget without a network is a timeout",
       [](std::uint64_t, int) -> std::optional<std::string> { return R"({"skip":true})"; },
       "Failed to list WiFi networks: Timeout waiting for response",
       "[BLE:WARN] List overall budget reached; returning 0 networks", 8, 2500ms},
      {"a failed write at index 0", first(25, ""),
       "Failed to list WiFi networks: Write operation failed: BLE platform error: GATT error",
       "[BLE:WARN] Write failed at index 0: BLE platform error: GATT error", 1, 200ms,
       [](FakeDevice& d) {
         // The first step serves the full-list request, the second the request for index 0; with
         // nothing collected, the write error becomes the result.
         d.write_steps = {Step::ok(), Step::fail("GATT error")};
       }},
      {"a failed write at index 5", first(25, ""), "net-0,net-1,net-2,net-3,net-4",
       "[BLE:WARN] Write failed at index 5: BLE platform error: GATT error", 6, 200ms,
       [](FakeDevice& d) {
         // Six good writes cover the full-list request and indexes 0 to 4, so the seventh, for
         // index 5, fails and the five networks collected are returned.
         d.write_steps.assign(6, Step::ok());
         d.write_steps.push_back(Step::fail("GATT error"));
       }},
  };
  for (const auto& c : cases) {
    fresh();
    page_delay = c.delay;
    page_by_index(c.pages);
    if (c.setup) c.setup(*device);
    EXPECT_EQ(names(h().run(ble_list_wifi_networks(h().state))), c.answer) << c.name;
    EXPECT_EQ(h().log_lines().back(), c.last_line) << c.name;
    EXPECT_EQ(written(appliance::kWifiList).size(), 1 + c.page_requests) << c.name;
    expect_closed(1);
  }
}

TEST_F(WifiList, RetriesWaitOutTheirWindows) {
  page_by_index([](std::uint64_t, int) -> std::optional<std::string> { return std::nullopt; });
  EXPECT_EQ(answer(list()), "Failed to list WiFi networks: Timeout waiting for response");
  ASSERT_EQ(device->writes.size(), 3u);
  // Write 0 is the full-list request, writes 1 and 2 are the two attempts at index 0, each of
  // which waits its whole 7 s.
  EXPECT_EQ(device->writes[2].at - device->writes[1].at, 7s);
  EXPECT_EQ(h().elapsed() - h().since(device->writes[2].at), 7s);
}

TEST_F(WifiList, EndedStreamLetsEveryLaterAttemptRunOutItsWindow) {
  page_by_index([this](std::uint64_t index, int) -> std::optional<std::string> {
    if (index == 0) return network(0);
    device->drop_link();
    return std::nullopt;
  });
  EXPECT_EQ(names(list()), "net-0");
  // Writes 0 and 1 are the full-list request and index 0, so write 2 is the first attempt at index
  // 1.
  const auto index1 = h().since(device->writes.at(2).at);
  // An ended stream neither fails the command at once nor shortens the retries: the result arrives
  // only after the same waits as with plain silence.
  EXPECT_EQ(h().elapsed() - index1, 9s);  // three windows of 3 s
  EXPECT_EQ(h().log_lines().back(),
            "[BLE:WARN] Giving up at index 1 after retries; returning 1 networks");
}

TEST_F(WifiList, NothingIsAskedWithoutALink) {
  ASSERT_TRUE(h().run(ble_disconnect(h().state)));
  EXPECT_EQ(answer(list()), "Failed to list WiFi networks: No device connected");
  EXPECT_TRUE(device->subscribe_calls.empty());
}

// --- ble_get_network_info

class NetworkInfo : public Paging {
 protected:
  // Pages in the order they are asked for; the key is the page request's position.
  void page_in_order(std::vector<std::optional<std::string>> pages,
                     std::vector<Chunk> full = reply("ERROR: unknown request")) {
    // Every page request takes the next number, so a repeated offset would get the next piece, and
    // the attempt argument stays 0.
    auto count = std::make_shared<std::uint64_t>(0);
    page(
        appliance::kNetworkInfo, std::move(full),
        [pages](std::uint64_t k, int) -> std::optional<std::string> {
          return k < pages.size() ? pages[k] : std::nullopt;
        },
        [count](const nlohmann::json&) { return (*count)++; });
  }
  CommandResult info() { return h().run(ble_get_network_info(h().state)); }
};

TEST_F(NetworkInfo, FullPayloadInChunks) {
  device->scripted_replies[appliance::kNetworkInfo].push_back(
      {{1s, R"([{"TYPE":"wifi","STATE":"connected","CONNECTION":"Home"},)"},
       {2999ms, R"({"TYPE":"ethernet","STATE":"unavailable","DEVICE":"eth0","SPEED":1}])"}});
  EXPECT_EQ(answer(info()),
            R"([{"TYPE":"wifi","STATE":"connected","CONNECTION":"Home","DEVICE":null},)"
            R"({"TYPE":"ethernet","STATE":"unavailable","CONNECTION":null,"DEVICE":"eth0"}])");
  EXPECT_EQ(written(appliance::kNetworkInfo), std::vector<std::string>{kFullPayload});
  EXPECT_EQ(h().log_lines(), (std::vector<std::string>{"[BLE] Getting network info",
                                                       "[BLE] Parsed 2 network connections"}));
  expect_closed(1);
}

// Unlike the Wi-Fi list, unreadable content gives an empty list and a logged warning here; TYPE
// and STATE must be present, in capitals, and strings. A reply over the size limit is still an
// error.
TEST_F(NetworkInfo, UnreadableFullPayloadIsAnEmptyList) {
  for (const std::string text :
       {R"({"TYPE":"wifi","STATE":"up"})", R"([{"TYPE":"wifi"}])", R"([{"TYPE":"wifi","STATE":1}])",
        R"([{"type":"wifi","state":"up"}])"}) {
    fresh();
    device->scripted_replies[appliance::kNetworkInfo].push_back(reply(text));
    EXPECT_EQ(answer(h().run(ble_get_network_info(h().state))), "[]") << text;
    const auto warning = h().log_lines().back();
    EXPECT_EQ(warning.rfind("[BLE:WARN] Failed to parse network info: ", 0), 0u) << warning;
    EXPECT_EQ(device->writes.size(), 1u) << text;
  }
  fresh();
  device->scripted_replies[appliance::kNetworkInfo].push_back(reply("[" + std::string(8192, ' ')));
  EXPECT_EQ(answer(info()), "Failed to get network info: Invalid response: Response too large");
  EXPECT_EQ(device->writes.size(), 1u);
}

TEST_F(NetworkInfo, OffsetPagingFollowsARefusalOrSilence) {
  const std::string text = R"([{"TYPE":"wifi","STATE":"up","DEVICE":"wlan0"}])";
  // Fixes the cut points: 47 bytes go out as 20 + 20 + 7, which gives the offsets 0, 20 and 40
  // expected below.
  ASSERT_EQ(text.size(), 47u);
  for (bool refused : {true, false}) {
    fresh();
    page_in_order({text.substr(0, 20), text.substr(20, 20), text.substr(40)},
                  refused ? reply("ERROR: unknown request") : std::vector<Chunk>{});
    EXPECT_EQ(answer(h().run(ble_get_network_info(h().state))),
              R"([{"TYPE":"wifi","STATE":"up","CONNECTION":null,"DEVICE":"wlan0"}])");
    // No request for offset 47 follows: the collected text reads whole after the third piece, and
    // that ends the paging.
    EXPECT_EQ(written(appliance::kNetworkInfo),
              (std::vector<std::string>{kFullPayload, R"({"offset":"0"})", R"({"offset":"20"})",
                                        R"({"offset":"40"})"}));
    EXPECT_EQ(device->writes.at(1).at - device->writes.at(0).at, refused ? 200ms : 6000ms);
    EXPECT_EQ(h().log_lines(),
              (std::vector<std::string>{
                  "[BLE] Getting network info",
                  "[BLE] Kelvo lacks the full-payload protocol \u2014 using offset paging",
                  "[BLE] Parsed 1 network connections"}));
    // The full-payload attempt and the paging each subscribe once.
    expect_closed(2);
  }
}

TEST_F(NetworkInfo, OffsetPagingEnds) {
  // Exactly two pieces of 20 bytes, so the paging cannot end on a short last piece; it ends
  // because the text is complete.
  const std::string whole40 = R"([{"TYPE":"wifi","STATE":"disconnected"}])";
  ASSERT_EQ(whole40.size(), 40u);
  // An array opened and never closed, 20 bytes long: while only white space follows, the text
  // stays unreadable.
  const std::string open20 = "[" + std::string(19, ' ');
  struct Case {
    std::string name;
    std::vector<std::optional<std::string>> pages;
    std::string answer;
    std::string last_line;
    std::size_t page_requests;
    Duration delay = 200ms;
  };
  const std::string unreadable = "[BLE:WARN] Failed to parse network info: ";
  // Where the limits fall: 4096 + 4097 = 8193 bytes of unfinished text is too large, while 4096 +
  // 4096 = 8192 is allowed, and the closing bracket may then take it to 8193 because the text
  // reads whole. Each piece is decoded by itself, so the one ending in 0xc3 fails at its index 5.
  // Silence is a timeout only when no piece has come; later it ends the paging like an empty
  // notification. In the budget case a fifth piece is scripted, but only four requests go out.
  const std::vector<Case> cases = {
      {"a text that reads whole ends it",
       {whole40.substr(0, 20), whole40.substr(20)},
       R"([{"TYPE":"wifi","STATE":"disconnected","CONNECTION":null,"DEVICE":null}])",
       "[BLE] Parsed 1 network connections",
       2},
      {"an empty notification ends it", {open20, std::string(20, ' '), ""}, "[]", unreadable, 3},
      {"silence before any chunk",
       {std::nullopt},
       "Failed to get network info: Timeout waiting for response",
       "[BLE] Kelvo lacks the full-payload protocol \u2014 using offset paging",
       1},
      {"silence after a chunk", {open20}, "[]", unreadable, 2},
      {"a text past 8192 bytes",
       {"[" + std::string(4095, ' '), std::string(4097, ' ')},
       "Failed to get network info: Invalid response: Chunked response too large",
       "[BLE] Kelvo lacks the full-payload protocol \u2014 using offset paging",
       2},
      {"8192 bytes still wait for more",
       {"[" + std::string(4095, ' '), std::string(4096, ' '), "]"},
       "[]",
       "[BLE] Parsed 0 network connections",
       3},
      {"a chunk ending inside a character",
       {"[\"caf\xc3", "\xa9\"]"},
       "Failed to get network info: UTF-8 decode error: incomplete utf-8 byte sequence from "
       "index 5",
       "[BLE] Kelvo lacks the full-payload protocol \u2014 using offset paging",
       1},
      {"only white space",
       {"   ", ""},
       "[]",
       "[BLE] Kelvo lacks the full-payload protocol \u2014 using offset paging",
       2},
      {"the budget",
       {open20, std::string(20, ' '), std::string(20, ' '), std::string(20, ' '),
        std::string(20, ' ')},
       "[]",
       unreadable,
       4,
       2900ms},
  };
  for (const auto& c : cases) {
    fresh();
    page_delay = c.delay;
    page_in_order(c.pages);
    EXPECT_EQ(answer(h().run(ble_get_network_info(h().state))), c.answer) << c.name;
    const auto last = h().log_lines().back();
    EXPECT_EQ(last.substr(0, c.last_line.size()), c.last_line) << c.name;
    EXPECT_EQ(written(appliance::kNetworkInfo).size(), 1 + c.page_requests) << c.name;
    expect_closed(2);
  }
}

TEST_F(NetworkInfo, FailedFirstPageWrite) {
  page_in_order({"[]"});
  device->write_steps = {Step::ok(), Step::hang()};
  EXPECT_EQ(answer(info()),
            "Failed to get network info: Write operation failed: Timeout waiting for response");
  // The hanging write is given up after 15 s, and it is neither repeated nor turned into an empty
  // list.
  EXPECT_EQ(h().elapsed() - h().since(device->writes.at(1).at), 15s);
  expect_closed(2);
}

}  // namespace
}  // namespace orvik::provisioning::testing
