// Call detection over a consent store of the test's own: the holders a probe finds, and the
// calls the detection thread opens and closes, one probe per step the test allows.
#include "recordings/call_detection.hpp"
#include "recordings/call_detection_rows.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "../support/command_harness.hpp"
#include "base/json.hpp"
#include "commands/command_table.hpp"
#include "framework/headless/test_client.hpp"
#include "platform/fake_microphone_consent.hpp"

namespace orvik::recordings {
namespace {

using platform::ConsentEntry;
using platform::ConsentKey;
using platform::ConsentRoot;
using platform::ConsentValue;

// Bytes go in lowest first, so 256 would become 00 01 00 00; the mask keeps each shifted value
// within one byte.
ConsentValue dword(std::uint32_t v) {
  ConsentValue out;
  out.type = ConsentValue::Type::Dword;
  for (int i = 0; i < 4; ++i) out.bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

// An empty `start` or `stop` leaves the value out of the map altogether, which is a different case
// from a stored 0: the tests need both.
ConsentEntry entry(std::string name, std::optional<ConsentValue> start,
                   std::optional<ConsentValue> stop, std::optional<int> pid = std::nullopt) {
  ConsentEntry e;
  e.name = std::move(name);
  if (start) e.values[platform::kLastUsedTimeStart] = *start;
  if (stop) e.values[platform::kLastUsedTimeStop] = *stop;
  e.process_id = pid;
  return e;
}

// A nonzero start with a stop of 0 is how the store shows a microphone still in use; the 7 itself
// has no meaning beyond being nonzero.
ConsentEntry holding(std::string name, std::optional<int> pid = std::nullopt) {
  return entry(std::move(name), ConsentValue::qword(7), ConsentValue::qword(0), pid);
}

TEST(CallDetectionTest, LabelsProvidersAndTimestamps) {
  EXPECT_EQ(consent_label("C:#Program Files#Zoom#bin#Zoom.exe"), "Zoom");
  EXPECT_EQ(consent_label("C:#Tools#Recorder.EXE"), "Recorder");
  EXPECT_EQ(consent_label("C:#Tools#"), "");
  EXPECT_EQ(consent_label("Vendor.Recorder_1a2b3c"), "Vendor.Recorder");
  EXPECT_EQ(consent_label("Packaged"), "Packaged");
  // This name contains two known providers, so the expectation pins which one wins: zoom, not
  // teams.
  EXPECT_EQ(classify_call_provider("#usr#bin#zoom-teams"), "zoom");
  EXPECT_EQ(classify_call_provider("C:#MS Teams#helper.exe"), "teams");
  EXPECT_EQ(classify_call_provider("Cisco.CiscoCollab_x"), "webex");
  EXPECT_EQ(classify_call_provider("#opt#Recorder"), "generic");

  auto e = entry("x", ConsentValue::qword(5), dword(0));
  EXPECT_EQ(read_consent_timestamp(e, platform::kLastUsedTimeStart), 5u);
  EXPECT_EQ(read_consent_timestamp(e, platform::kLastUsedTimeStop), 0u);
  // Read from the high end, 00 00 01 00 is 256. The explicit length of 4 is needed because a plain
  // literal would end at its first zero byte.
  ConsentValue big{ConsentValue::Type::DwordBigEndian, std::string("\0\0\1\0", 4)};
  ConsentValue odd{ConsentValue::Type::Qword, "abc"};
  e.values[platform::kLastUsedTimeStart] = big;
  EXPECT_EQ(read_consent_timestamp(e, platform::kLastUsedTimeStart), 256u);
  // A Qword of three bytes must give no value at all, not a number made from the bytes that are
  // there.
  e.values[platform::kLastUsedTimeStart] = odd;
  EXPECT_FALSE(read_consent_timestamp(e, platform::kLastUsedTimeStart));
  EXPECT_FALSE(read_consent_timestamp(e, "missing"));
}

TEST(CallDetectionTest, AProbeListsTheHoldersOnceAndNeverOurOwnProcess) {
  platform::FakeMicrophoneConsentStore store;
  ConsentKey user;
  // Only the first entry may count. NONPACKAGED is skipped although its times look active, Idle_1
  // has a nonzero stop, NoStart_1 has no start and ZeroStart_1 has a start of 0.
  user.entries = {holding("Vendor.Recorder_1a2b"),
                  entry("NONPACKAGED", ConsentValue::qword(1), ConsentValue::qword(0)),
                  entry("Idle_1", ConsentValue::qword(1), ConsentValue::qword(9)),
                  entry("NoStart_1", std::nullopt, ConsentValue::qword(0)),
                  entry("ZeroStart_1", ConsentValue::qword(0), ConsentValue::qword(0))};
  // The second holder carries process id 4242, the same id given to the probe below as our own, so
  // it must drop out.
  user.non_packaged = std::vector<ConsentEntry>{holding("C:#Program Files#Zoom#bin#Zoom.exe"),
                                                holding("#opt#orvik#orvik", 4242)};
  ConsentKey machine;
  // Both of these reduce to the label "Zoom", which the user root has already supplied, so the
  // machine root adds nothing to the result.
  machine.entries = {holding("C:#Program Files#Zoom#bin#Zoom.exe"), holding("Zoom_generic")};
  store.set(ConsentRoot::CurrentUser, user);
  store.set(ConsentRoot::LocalMachine, machine);
  auto holders = probe_microphone_holders(store, 4242);
  ASSERT_TRUE(holders) << holders.error();
  EXPECT_EQ(*holders, (std::vector<MicHolder>{{"Vendor.Recorder", "generic"}, {"Zoom", "zoom"}}));
  // The generic recorder comes first in the list, yet the known provider is picked. The pair holds
  // provider then label, the reverse of the order in MicHolder.
  EXPECT_EQ(pick_primary_holder(*holders).first, "zoom");
  EXPECT_EQ(pick_primary_holder(*holders).second, "Zoom");

  // The flag in ConsentOpenError tells a missing root (true) from one that failed to open (false).
  // With one of each, the error reports only the failure, prefixed with its root.
  store.set(ConsentRoot::CurrentUser, tl::unexpected(platform::ConsentOpenError{false, "denied"}));
  store.set(ConsentRoot::LocalMachine, tl::unexpected(platform::ConsentOpenError{true, ""}));
  auto failed = probe_microphone_holders(store, 1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "HKCU: denied");
  // The machine root is still missing from the step above, so now both are, and that has a message
  // of its own.
  store.set(ConsentRoot::CurrentUser, tl::unexpected(platform::ConsentOpenError{true, ""}));
  EXPECT_EQ(probe_microphone_holders(store, 1).error(),
            "the microphone consent store is missing from the registry");
}

TEST(CallDetectionTest, TheSoundServersRecordingStreamsAreTheLinuxStore) {
  // As `pactl --format=json list source-outputs` writes them.
  const std::string listing = R"([
    {"index":1,"corked":false,"properties":{"application.name":"ZOOM VoiceEngine",
      "application.process.id":"311","application.process.binary":"zoom"}},
    {"index":2,"corked":true,"properties":{"application.process.id":"312",
      "application.process.binary":"arecord"}},
    {"index":3,"corked":false,"properties":{"application.name":"Firefox"}},
    {"index":4,"corked":false}])";
  // Only pid 311 resolves to a path. For 312 the empty answer makes the entry fall back to the
  // binary name, and the stream without a pid falls back to its application name. The lambda
  // captures nothing, so the unary plus below can turn it into a function pointer.
  auto exe = [](int pid) { return pid == 311 ? std::string("/opt/zoom/zoom") : std::string(); };
  auto entries = platform::consent_entries_from_pactl(listing, +exe);
  // The fourth stream has no properties to name it by, so it yields no entry.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "#opt#zoom#zoom");
  EXPECT_EQ(entries[0].process_id, 311);
  EXPECT_EQ(entries[1].name, "#arecord");
  EXPECT_EQ(entries[2].name, "#Firefox");
  EXPECT_TRUE(platform::consent_entries_from_pactl("not json", +exe).empty());

  auto store = std::make_shared<platform::FakeMicrophoneConsentStore>();
  ConsentKey key;
  key.non_packaged = entries;
  store->set(ConsentRoot::CurrentUser, key);
  auto table = std::make_shared<commands::CommandTable>();
  table->add(
      call_detection_rows(make_call_detection(store, {[] { return std::uint64_t{5}; }, {}}, 311)));
  auto harness = test_support::start_command_harness(table);
  ASSERT_TRUE(harness) << harness.error();
  auto page = (*harness)->client();
  // Our own process (311 here) holding the microphone is no holder.
  auto probed = page.invoke("probe_call_detection");
  ASSERT_TRUE(probed.ok);
  // Zoom is our own pid and arecord is corked, which leaves Firefox. A probe by command reports
  // the microphone in use but opens no call, so inCall stays false; scannedAt is the fixed clock's
  // 5.
  EXPECT_EQ(probed.value, base::Json::parse(R"({"running":false,"supported":true,"micInUse":true,
    "holders":[{"label":"Firefox","provider":"generic"}],"inCall":false,"scannedAt":5,
    "lastError":null,"lastCallAt":null,"lastCallProvider":null})"));
  // The status command returns what the probe stored, without changing it.
  EXPECT_EQ(page.invoke("call_detection_status").value, probed.value);
}

// Lets the detection thread sleep only when the test says so.
class Steps {
 public:
  void sleep() {
    std::unique_lock lock(mutex_);
    // Counted before blocking, so a test that sees the nth sleep knows the work before it is
    // finished.
    ++sleeping_;
    cv_.notify_all();
    // Permits are counted, so an `allow` that comes before the thread sleeps is not lost, and each
    // one releases a single sleep.
    cv_.wait(lock, [&] { return allowed_ > 0; });
    --allowed_;
  }
  // Waits until the thread sleeps for the `n`th time.
  bool wait_sleeps(int n) {
    // The count never goes down, so a late caller still succeeds; after 20 seconds the result is
    // false and the test fails instead of hanging.
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return sleeping_ >= n; });
  }
  void allow() {
    std::lock_guard lock(mutex_);
    ++allowed_;
    cv_.notify_all();
  }

 private:
  // Guards both counters. The one condition variable serves waiters with different predicates,
  // hence `notify_all` on either change.
  std::mutex mutex_;
  std::condition_variable cv_;
  int sleeping_ = 0;
  int allowed_ = 0;
};

// Each step changes the store while the thread is parked in `sleep`, allows one wake and waits for
// the next sleep, so exactly one probe sees each state.
TEST(CallDetectionTest, TheThreadOpensAndClosesCallsAndTheStatusFollows) {
  auto store = std::make_shared<platform::FakeMicrophoneConsentStore>();
  auto steps = std::make_shared<Steps>();
  // The closure shares ownership of the steps, so they stay alive as long as the detection can
  // still call it.
  CallDetectionTimings timings{[] { return std::uint64_t{1000}; }, [steps] { steps->sleep(); }};
  auto detection = make_call_detection(store, timings, 4242);
  auto status = base::Json::parse(base::to_compact(detection->snapshot()));
  EXPECT_EQ(status, base::Json::parse(R"({"running":false,"supported":true,"micInUse":false,
    "holders":[],"inCall":false,"scannedAt":null,"lastError":null,"lastCallAt":null,
    "lastCallProvider":null})"));

  std::mutex mutex;
  std::vector<std::string> events;
  // Called on the detection thread while the test reads `events` on its own, so both sides take
  // the mutex.
  auto sink = [&](std::string_view name, const base::Json& payload) {
    std::lock_guard lock(mutex);
    events.push_back(std::string(name) + " " + payload.dump());
  };
  auto set_user = [&](std::vector<ConsentEntry> entries) {
    ConsentKey key;
    key.entries = std::move(entries);
    store->set(ConsentRoot::CurrentUser, key);
  };
  set_user({holding("#opt#orvik#orvik", 4242)});  // only ourselves: no call
  detection->start(sink);
  detection->start(sink);  // no second thread
  ASSERT_TRUE(steps->wait_sleeps(1));
  // The recorder is listed first, but the call must open under zoom, the primary holder.
  set_user({holding("Recorder_1"), holding("C:#Zoom#Zoom.exe")});
  steps->allow();
  ASSERT_TRUE(steps->wait_sleeps(2));
  set_user({holding("C:#Teams#Teams.exe")});  // holders change during the call: no event
  steps->allow();
  ASSERT_TRUE(steps->wait_sleeps(3));
  store->set(ConsentRoot::CurrentUser, tl::unexpected(platform::ConsentOpenError{false, "gone"}));
  steps->allow();
  ASSERT_TRUE(steps->wait_sleeps(4));
  // After the failed probe the holders are those of the last good one, Teams, while
  // lastCallProvider still names the provider the call opened with.
  status = base::Json::parse(base::to_compact(detection->snapshot()));
  EXPECT_EQ(status["inCall"], true);  // a failing probe closes nothing
  EXPECT_EQ(status["lastError"], "HKCU: gone");
  EXPECT_EQ(status["holders"], base::Json::parse(R"([{"label":"Teams","provider":"teams"}])"));
  EXPECT_EQ(status["lastCallProvider"], "zoom");
  EXPECT_EQ(status["lastCallAt"], 1000);
  set_user({});
  steps->allow();
  ASSERT_TRUE(steps->wait_sleeps(5));
  // A holder after an empty probe is a new call, so it gets the next id, native:2.
  set_user({holding("Slack_1")});
  steps->allow();
  ASSERT_TRUE(steps->wait_sleeps(6));
  // `stop` must return without waiting for the thread, which is still parked until the `allow`
  // below; a join here would deadlock.
  detection->stop();
  EXPECT_EQ(base::Json::parse(base::to_compact(detection->snapshot()))["running"], false);
  steps->allow();  // the thread wakes, sees the stop and closes its call
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The last event arrives from the other thread at no fixed moment, so poll for it. The lock is
  // released before each pause so the sink can append, and at the deadline the comparison below
  // shows what did arrive.
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (events.size() >= 4 || std::chrono::steady_clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(events, (std::vector<std::string>{
                        R"(call-started {"id":"native:1","label":"Zoom","provider":"zoom"})",
                        R"(call-ended "native:1")",
                        R"(call-started {"id":"native:2","label":"Slack","provider":"slack"})",
                        R"(call-ended "native:2")"}));
}

}  // namespace
}  // namespace orvik::recordings
