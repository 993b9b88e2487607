/*
 * Runs the BLE commands against fake adapters and devices and checks what a caller can observe:
 * the serialized answer, the log lines and the time spent on the harness clock. A test scripts
 * single steps to succeed, fail or hang, then passes a command to run, or to start and finish when
 * several must overlap. The commands share h.state, so the adapter, link and characteristic cache
 * left by one decide what the next answers, and later commands double as probes of that state.
 * Scanning and connecting need an earlier ble_initialize, which the fixtures take care of in
 * SetUp.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "harness.hpp"
#include "provisioning/ble_commands.hpp"
#include "provisioning/ble_scan.hpp"

namespace orvik::provisioning::testing {
namespace {

// --- ble_initialize

TEST(BleInitialize, SecondCallKeepsAResponsiveAdapterAndItsLink) {
  // A repeated initialize must be harmless while a link is up. Rebuilding the adapter here would
  // lose the connection, so the test checks that no second manager is created and that the link
  // still verifies afterwards.
  Harness h;
  auto device = h.add_device("0A:1B:2C:3D:4E:5F");
  EXPECT_EQ(answer(h.run(ble_initialize(h.state))), "null");
  EXPECT_GE(h.elapsed(), 500ms);
  EXPECT_EQ(h.log_lines(),
            (std::vector<std::string>{"[BLE] Initializing BLE adapter...",
                                      "[BLE] BLE adapter initialized successfully"}));
  EXPECT_EQ(answer(h.run(ble_connect(h.state, "0A:1B:2C:3D:4E:5F"))), "null");
  h.clear_log();
  const auto before = h.elapsed();
  EXPECT_EQ(answer(h.run(ble_initialize(h.state))), "null");
  // Equality, not a bound: a responsive adapter answers the probe in no clock time, and the 500 ms
  // pause of the first call is not repeated.
  EXPECT_EQ(h.elapsed(), before);
  EXPECT_TRUE(h.log_lines().empty());
  EXPECT_EQ(h.stack->managers_created, 1u);
  EXPECT_EQ(answer(h.run(ble_verify_connection(h.state))), "true");
}

// Listing peripherals serves as the liveness probe for an existing adapter. When it hangs, the
// adapter is replaced, and a link that belonged to it goes too. Both loop passes expect the same
// timing; they differ in the warning about the dropped link, which appears only if there was one.
TEST(BleInitialize, HungAdapterIsRebuiltAndItsLinkDropped) {
  for (bool connected : {true, false}) {
    Harness h;
    auto device = h.add_device("0A:1B:2C:3D:4E:5F");
    if (connected) {
      h.connect(device);
    } else {
      ASSERT_TRUE(h.run(ble_initialize(h.state)));
      h.clear_log();
    }
    h.adapter->peripherals_step = Step::hang();
    // The replacement has to be a different object from h.adapter, otherwise the scan count at the
    // end could not show which adapter the commands use after the rebuild.
    auto fresh = std::make_shared<FakeAdapter>(h.env);
    h.stack->adapters = {fresh};
    const auto before = h.elapsed();
    EXPECT_EQ(answer(h.run(ble_initialize(h.state))), "null");
    EXPECT_EQ(h.elapsed() - before, 3500ms);  // the 3 s probe, then the 500 ms pause
    std::vector<std::string> expected = {
        "[BLE:WARN] Existing adapter unresponsive \u2014 rebuilding"};
    if (connected) {
      expected.push_back("[BLE:WARN] Dropping stale connection tied to the old adapter");
    }
    expected.push_back("[BLE] Initializing BLE adapter...");
    expected.push_back("[BLE] BLE adapter initialized successfully");
    EXPECT_EQ(h.log_lines(), expected);
    EXPECT_TRUE(device->disconnect_calls.empty());  // forgotten, not disconnected
    EXPECT_EQ(answer(h.run(ble_send_wifi_credentials(h.state, {"Home", "pw"}))),
              "Failed to send WiFi credentials: No device connected");
    // A zero-length scan still makes its filtered and its unfiltered pass, hence two scans
    // recorded on the fresh adapter. The list is empty because the device was added to the old
    // one.
    EXPECT_EQ(answer(h.run(ble_scan(h.state, 0))), "[]");
    EXPECT_EQ(fresh->scans.size(), 2u);
  }
}

// A failed initialize must leave no half-built adapter behind, which the scan at the end of each
// case proves by being refused. The "radio off" text contains "device is not ready" and is
// therefore answered as a missing adapter, while an unrecognized text such as "no system bus" is
// passed on as a platform error.
TEST(BleInitialize, Failures) {
  struct Case {
    std::string name;
    std::function<void(Harness&)> setup;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"no adapter", [](Harness& h) { h.stack->adapters.clear(); },
       "Failed to initialize BLE: Bluetooth adapter not found or not enabled"},
      {"radio off",
       [](Harness& h) { h.stack->adapters_step = Step::fail("org.bluez: device is not ready"); },
       "Failed to initialize BLE: Bluetooth adapter not found or not enabled"},
      {"manager hangs", [](Harness& h) { h.stack->manager_step = Step::hang(); },
       "Failed to initialize BLE: Timeout waiting for response"},
      {"stack error", [](Harness& h) { h.stack->manager_step = Step::fail("no system bus"); },
       "Failed to initialize BLE: BLE platform error: no system bus"},
  };
  for (const auto& c : cases) {
    Harness h;
    c.setup(h);
    EXPECT_EQ(answer(h.run(ble_initialize(h.state))), c.answer) << c.name;
    // The cause of the failure is in the answer alone; the log holds just the opening line.
    EXPECT_EQ(h.log_lines(), std::vector<std::string>{"[BLE] Initializing BLE adapter..."});
    EXPECT_EQ(answer(h.run(ble_scan(h.state, 100))),
              "Failed to scan for devices: Adapter not initialized - call initialize() first");
  }
}

// Adapters are taken in the order the stack lists them, with no preference and no merging: the
// second one must not be scanned at all.
TEST(BleInitialize, FirstOfTwoAdaptersIsUsed) {
  Harness h;
  auto second = std::make_shared<FakeAdapter>(h.env);
  h.stack->adapters.push_back(second);
  ASSERT_TRUE(h.run(ble_initialize(h.state)));
  ASSERT_TRUE(h.run(ble_scan(h.state, 10)));
  EXPECT_FALSE(h.adapter->scans.empty());
  EXPECT_TRUE(second->scans.empty());
}

// --- ble_scan

class Scan : public ::testing::Test {
 protected:
  // The log is cleared so that tests can compare all lines exactly. The clock is not reset: it
  // already stands at the 500 ms initialization pause, which tests on absolute elapsed time must
  // subtract.
  void SetUp() override {
    ASSERT_TRUE(h.run(ble_initialize(h.state)));
    h.clear_log();
  }
  // Precondition: scan i exists and has been stopped. An index out of range throws from at(), and
  // stopped is dereferenced unchecked.
  Clock::Duration scan_length(std::size_t i) const {
    const auto& s = h.adapter->scans.at(i);
    return *s.stopped - s.started;
  }
  Harness h;
};

// The filtered pass gets two fifths of the requested time, 4000 of 10000 ms. One hit is enough to
// skip the unfiltered pass, so the caller has the answer after 4 s instead of 10. The phone is
// nearer but does not match the service filter, so it is left out.
TEST_F(Scan, FilteredPassFindsAnAppliance) {
  // Added without a name, yet answered as "Zandrel"; devices that are no appliance keep a null
  // name, as the fallback test shows.
  h.add_device("0A:1B:2C:3D:4E:5F", std::nullopt, -61);
  h.add_device("11:22:33:44:55:66", "Phone", -40, false);
  EXPECT_EQ(answer(h.run(ble_scan(h.state, 10000))),
            R"([{"id":"0A:1B:2C:3D:4E:5F","name":"Zandrel","rssi":-61,"isKelvo":true}])");
  ASSERT_EQ(h.adapter->scans.size(), 1u);
  EXPECT_EQ(h.adapter->scans[0].filter,
            std::vector<std::string>{"ffffffff-ffff-ffff-ffff-fffffffffff0"});
  EXPECT_EQ(scan_length(0), 4000ms);
  EXPECT_EQ(h.log_lines(), (std::vector<std::string>{"[BLE] Starting scan for 10000 ms",
                                                     "[BLE] Filtered scan found 1 kelvo(es)"}));
}

// Pins down which devices the fallback lists. A named device stays even without a signal value, as
// Speaker does. A nameless one needs a signal of at least -79: ...:06 at -79 is listed, ...:02 at
// -80 is not, and ...:03 with no value is not. Appliances lead whatever their signal, so -90 comes
// before -40; the rest follow from strong to weak, with an unknown signal last.
TEST_F(Scan, UnfilteredFallbackListsUsableDevicesAppliancesFirst) {
  h.add_device("01:00:00:00:00:01", std::nullopt, -60, false);  // nameless phone, strong
  h.add_device("01:00:00:00:00:02", std::nullopt, -80, false);  // nameless, too weak
  h.add_device("01:00:00:00:00:03", std::nullopt, std::nullopt, false);
  h.add_device("01:00:00:00:00:04", "Speaker", std::nullopt, false);
  h.add_device("01:00:00:00:00:05", "Watch", -40, false);
  h.add_device("01:00:00:00:00:06", std::nullopt, -79, false);
  auto silent = h.add_device("01:00:00:00:00:07", "Silent", -30, false);
  // One device that never delivers its properties must cost its own entry, not the whole scan.
  silent->properties_step = Step::hang();  // skipped after 3 s
  // An appliance heard only once the unfiltered scan runs.
  h.adapter->on_start_scan = [&](const FakeAdapter::Scan& scan) {
    // Added any earlier, the appliance would be found by the filtered pass and the fallback under
    // test would not run.
    if (scan.filter.empty()) h.add_device("01:00:00:00:00:08", "Kelvo", -90);
  };
  EXPECT_EQ(answer(h.run(ble_scan(h.state, 10000))),
            "["
            R"({"id":"01:00:00:00:00:08","name":"Kelvo","rssi":-90,"isKelvo":true},)"
            R"({"id":"01:00:00:00:00:05","name":"Watch","rssi":-40,"isKelvo":false},)"
            R"({"id":"01:00:00:00:00:01","name":null,"rssi":-60,"isKelvo":false},)"
            R"({"id":"01:00:00:00:00:06","name":null,"rssi":-79,"isKelvo":false},)"
            R"({"id":"01:00:00:00:00:04","name":"Speaker","rssi":null,"isKelvo":false}])");
  ASSERT_EQ(h.adapter->scans.size(), 2u);
  EXPECT_EQ(scan_length(0), 4000ms);
  EXPECT_TRUE(h.adapter->scans[1].filter.empty());
  // The second pass gets what the first left over, 10000 - 4000 = 6000 ms, so both together last
  // as long as requested.
  EXPECT_EQ(scan_length(1), 6000ms);
  EXPECT_EQ(h.log_lines(), (std::vector<std::string>{
                               "[BLE] Starting scan for 10000 ms",
                               "[BLE] Filtered scan empty \u2014 falling back to unfiltered scan",
                               "[BLE] Scan complete, found 5 devices"}));
}

// The filtered share is rounded down and the remainder goes to the unfiltered pass, so no
// millisecond is lost: 7 ms gives 14 / 5 = 2 and 7 - 2 = 5. Durations of 0 and 1 give an empty
// first pass, yet both scans are still started and stopped.
TEST_F(Scan, DurationSplit) {
  struct Case {
    std::uint64_t duration_ms;
    Clock::Duration filtered, unfiltered;
  };
  for (const auto& c :
       std::vector<Case>{{10000, 4000ms, 6000ms}, {1, 0ms, 1ms}, {0, 0ms, 0ms}, {7, 2ms, 5ms}}) {
    Harness local;
    ASSERT_TRUE(local.run(ble_initialize(local.state)));
    EXPECT_EQ(answer(local.run(ble_scan(local.state, c.duration_ms))), "[]");
    const auto& scans = local.adapter->scans;
    ASSERT_EQ(scans.size(), 2u);
    EXPECT_EQ(*scans[0].stopped - scans[0].started, c.filtered) << c.duration_ms;
    EXPECT_EQ(*scans[1].stopped - scans[1].started, c.unfiltered) << c.duration_ms;
  }
  // Guards against overflow. A fifth of the maximum is 3689348814741910323 and twice that is the
  // expected value; doubling first in 64 bits would wrap and end at 3689348814741910322.
  EXPECT_EQ(filtered_share_ms(std::numeric_limits<std::uint64_t>::max()), 7378697629483820646u);
}

// A scan holds the state lock for its whole length, so an unlimited one would block the queued
// verify for good. The duration is cut before it is split, and the two passes, 48 s and 72 s, add
// up to the 120 s limit.
TEST_F(Scan, HugeDurationIsCutSoTheLockIsNotHeldForEver) {
  auto scan = h.start(ble_scan(h.state, std::numeric_limits<std::uint64_t>::max()));
  auto verify = h.start(ble_verify_connection(h.state));
  EXPECT_EQ(answer(h.finish(scan)), "[]");
  // The 500 ms subtracted are the initialization pause from SetUp.
  EXPECT_EQ(h.elapsed() - 500ms, std::chrono::milliseconds(MAX_SCAN_DURATION_MS));
  // The log names the duration after the cut, not the one requested.
  EXPECT_EQ(h.log_lines().front(), "[BLE] Starting scan for 120000 ms");
  EXPECT_EQ(answer(h.finish(verify)), "false");
}

// Breaks starting, stopping and listing in turn. A refusal keeps the stack's own text, whereas a
// hang ends in the general timeout text, so the answer alone does not tell which step hung.
TEST_F(Scan, StepFailures) {
  struct Case {
    std::string name;
    std::function<void(FakeAdapter&)> setup;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"start refused", [](FakeAdapter& a) { a.start_scan_step = Step::fail("InProgress"); },
       "Failed to scan for devices: BLE platform error: InProgress"},
      {"stop hangs", [](FakeAdapter& a) { a.stop_scan_step = Step::hang(); },
       "Failed to scan for devices: Timeout waiting for response"},
      {"listing hangs", [](FakeAdapter& a) { a.peripherals_step = Step::hang(); },
       "Failed to scan for devices: Timeout waiting for response"},
  };
  for (const auto& c : cases) {
    // A separate harness for each case, because a hanging step left in place would spoil the next
    // one.
    Harness local;
    ASSERT_TRUE(local.run(ble_initialize(local.state)));
    c.setup(*local.adapter);
    EXPECT_EQ(answer(local.run(ble_scan(local.state, 1000))), c.answer) << c.name;
  }
}

// Worked order: e and f tie at -50 and keep their input order, so the sort has to be stable. Then
// come b at -90, d at -99 and c with no signal, still ahead of a, which has the strongest signal
// but is no appliance.
TEST(ScanSort, AppliancesFirstThenSignal) {
  std::vector<BleDeviceInfo> entries = {{"a", "n", -40, false},        {"b", {}, -90, true},
                                        {"c", {}, std::nullopt, true}, {"d", {}, -99, true},
                                        {"e", {}, -50, true},          {"f", {}, -50, true}};
  sort_scan_results(entries);
  std::string order;
  for (const auto& e : entries) order += e.id;
  EXPECT_EQ(order, "efbdca");
}

// --- ble_connect, ble_disconnect, ble_verify_connection

class Connect : public ::testing::Test {
 protected:
  // The device is present before any connect, since ble_connect looks it up in the adapter's list
  // by its address text.
  void SetUp() override {
    device = h.add_device("0A:1B:2C:3D:4E:5F");
    ASSERT_TRUE(h.run(ble_initialize(h.state)));
    h.clear_log();
  }
  std::vector<Clock::Duration> attempt_times() const {
    std::vector<Clock::Duration> out;
    for (auto t : device->connect_calls) out.push_back(t - device->connect_calls.front());
    return out;
  }
  Harness h;
  std::shared_ptr<FakeDevice> device;
};

TEST_F(Connect, ConnectsDiscoversAndCaches) {
  EXPECT_EQ(answer(h.run(ble_connect(h.state, "0A:1B:2C:3D:4E:5F"))), "null");
  EXPECT_EQ(h.log_lines(),
            (std::vector<std::string>{"[BLE] Connecting to device: 0A:1B:2C:3D:4E:5F",
                                      "[BLE] Connected on attempt 1",
                                      "[BLE] Device connected successfully"}));
  // The write succeeds straight after connecting, which shows that discovery and the caching of
  // characteristics are part of ble_connect. The reply is JSON text itself, so it is escaped once
  // more as the command's string answer.
  EXPECT_EQ(answer(h.run(ble_send_wifi_credentials(h.state, {"Home", "pw"}))),
            R"("{\"status\":\"connecting\"}")");
}

// The pause is 1 s after the first failure and 2 s after the second, and an attempt may start no
// later than 8 s after the first. With failures at 5500 and 7000 ms the third would start at 9000
// ms, so it is dropped with a warning; with failures at 5000 and 6000 ms it starts at exactly 8000
// ms and is allowed. The count in the answer is 3 even when fewer attempts were made.
TEST_F(Connect, RetriesWithinTheBudget) {
  struct Case {
    std::string name;
    std::vector<Step> attempts;
    std::vector<Clock::Duration> started;  // attempt start times, from the first
    bool budget_warning;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"refused three times",
       {Step::fail("le-connection-abort-by-local"), Step::fail("e2"), Step::fail("e3")},
       {0ms, 1000ms, 3000ms},
       false,
       "Failed to connect to device: Connection failed after 3 retries: e3"},
      {"second attempt succeeds",
       {Step::fail("busy"), Step::ok(500ms)},
       {0ms, 1000ms},
       false,
       "null"},
      {"slow failures exhaust the budget",
       {Step::fail("e1", 5500ms), Step::fail("e2", 500ms)},
       {0ms, 6500ms},
       true,
       "Failed to connect to device: Connection failed after 3 retries: e2"},
      {"exactly 8 s is within the budget",
       {Step::fail("e1", 5000ms), Step::fail("e2"), Step::ok()},
       {0ms, 6000ms, 8000ms},
       false,
       "null"},
      {"a timed-out attempt ends the retries",
       {Step::hang()},
       {0ms},
       false,
       "Failed to connect to device: Connection failed after 3 retries: connection attempt timed "
       "out"},
  };
  for (const auto& c : cases) {
    Harness local;
    auto d = local.add_device("0A:1B:2C:3D:4E:5F");
    ASSERT_TRUE(local.run(ble_initialize(local.state)));
    d->connect_attempts.assign(c.attempts.begin(), c.attempts.end());
    local.clear_log();
    EXPECT_EQ(answer(local.run(ble_connect(local.state, "0A:1B:2C:3D:4E:5F"))), c.answer) << c.name;
    std::vector<Clock::Duration> started;
    // Measured from the first attempt, so the time spent on initialization does not enter the
    // expected values.
    for (auto t : d->connect_calls) started.push_back(t - d->connect_calls.front());
    EXPECT_EQ(started, c.started) << c.name;
    // Compares for equality so that the other cases also prove the warning absent.
    EXPECT_EQ(
        has_line(local.log_lines(), "[BLE:WARN] Connect budget exhausted \u2014 stopping retries"),
        c.budget_warning)
        << c.name;
  }
}

// An attempt is given 6 s. After that the device is told to disconnect, so that the pending
// attempt is not left open, and no further attempt is made. A failure reported at 5500 ms, as in
// the budget case above, is still within this limit and is retried.
TEST_F(Connect, TimedOutAttemptIsTornDown) {
  device->connect_attempts = {Step::hang()};
  auto r = h.run(ble_connect(h.state, "0A:1B:2C:3D:4E:5F"));
  ASSERT_EQ(device->disconnect_calls.size(), 1u);
  EXPECT_EQ(device->disconnect_calls[0] - device->connect_calls[0], 6s);
  EXPECT_EQ(h.log_lines(),
            (std::vector<std::string>{
                "[BLE] Connecting to device: 0A:1B:2C:3D:4E:5F",
                "[BLE:WARN] Connection attempt 1 timed out \u2014 cancelling",
                "[BLE:ERROR] Connection failed after retries: connection attempt timed out"}));
}

TEST_F(Connect, RefusedAttemptsAreLogged) {
  device->connect_default = Step::fail("Software caused connection abort");
  (void)h.run(ble_connect(h.state, "0A:1B:2C:3D:4E:5F"));
  auto lines = h.log_lines();
  EXPECT_TRUE(
      has_line(lines, "[BLE:WARN] Connection attempt 1 failed: Software caused connection abort"));
  EXPECT_TRUE(
      has_line(lines, "[BLE:WARN] Connection attempt 3 failed: Software caused connection abort"));
  // The closing error repeats the text of the last attempt, not the first.
  EXPECT_EQ(lines.back(),
            "[BLE:ERROR] Connection failed after retries: Software caused connection abort");
}

// The first three cases fail before a link exists, so they expect no warning. The last three fail
// after the connect succeeded, and there the link must be taken down exactly once, or the device
// would stay connected with nobody using it. The lower-case case shows that ids are compared as
// text and must be given in upper case.
TEST_F(Connect, Failures) {
  struct Case {
    std::string name;
    std::function<void(Harness&, FakeDevice&)> setup;
    std::string device_id;
    std::string answer;
    std::string warning;  // "" when none
  };
  const std::vector<Case> cases = {
      {"lower-case id", [](Harness&, FakeDevice&) {}, "0a:1b:2c:3d:4e:5f",
       "Failed to connect to device: Device not found: 0a:1b:2c:3d:4e:5f", ""},
      {"unknown device", [](Harness& h, FakeDevice&) { h.adapter->devices.clear(); },
       "0A:1B:2C:3D:4E:5F", "Failed to connect to device: Device not found: 0A:1B:2C:3D:4E:5F", ""},
      {"listing hangs", [](Harness& h, FakeDevice&) { h.adapter->peripherals_step = Step::hang(); },
       "0A:1B:2C:3D:4E:5F", "Failed to connect to device: Timeout waiting for response", ""},
      {"discovery fails",
       [](Harness&, FakeDevice& d) { d.discover_step = Step::fail("ATT error"); },
       "0A:1B:2C:3D:4E:5F", "Failed to connect to device: BLE platform error: ATT error",
       "[BLE:WARN] discover_services failed (BLE platform error: ATT error); tearing down link"},
      {"discovery hangs", [](Harness&, FakeDevice& d) { d.discover_step = Step::hang(); },
       "0A:1B:2C:3D:4E:5F", "Failed to connect to device: Timeout waiting for response",
       "[BLE:WARN] discover_services failed (Timeout waiting for response); tearing down link"},
      {"not an appliance",
       [](Harness&, FakeDevice& d) { d.published.erase(d.published.begin() + 1); },
       "0A:1B:2C:3D:4E:5F",
       "Failed to connect to device: Service not found: ffffffff-ffff-ffff-ffff-fffffffffff0",
       "[BLE:WARN] characteristic cache failed (Service not found: "
       "ffffffff-ffff-ffff-ffff-fffffffffff0); tearing down link"},
  };
  for (const auto& c : cases) {
    Harness local;
    auto d = local.add_device("0A:1B:2C:3D:4E:5F");
    ASSERT_TRUE(local.run(ble_initialize(local.state)));
    // Applied after initialization, so that a hanging listing hits the lookup in ble_connect and
    // not an earlier step.
    c.setup(local, *d);
    local.clear_log();
    EXPECT_EQ(answer(local.run(ble_connect(local.state, c.device_id))), c.answer) << c.name;
    if (!c.warning.empty()) {
      EXPECT_TRUE(has_line(local.log_lines(), c.warning)) << c.name;
      EXPECT_EQ(d->disconnect_calls.size(), 1u) << c.name;
    }
    // Whatever step failed, no link may be left in the state.
    EXPECT_EQ(answer(local.run(ble_verify_connection(local.state))), "false") << c.name;
  }
}

// Uses no fixture, because Connect would already have initialized the adapter. The device is
// known, so the refusal can come only from the missing adapter.
TEST(ConnectOrder, BeforeInitialize) {
  Harness h;
  h.add_device("0A:1B:2C:3D:4E:5F");
  EXPECT_EQ(answer(h.run(ble_connect(h.state, "0A:1B:2C:3D:4E:5F"))),
            "Failed to connect to device: Adapter not initialized - call initialize() first");
}

// The cache is emptied before it is refilled, but the stored link is replaced only once everything
// has succeeded. After a failed connect to another device the old link therefore still verifies
// while its characteristics are gone: a live link does not guarantee a usable cache, and a new
// connect is needed before writing.
TEST_F(Connect, FailedCacheStepKeepsTheOldLinkButEmptiesTheCache) {
  EXPECT_EQ(answer(h.run(ble_connect(h.state, "0A:1B:2C:3D:4E:5F"))), "null");
  auto other = h.add_device("0A:1B:2C:3D:4E:60");
  other->published.erase(other->published.begin() + 1);
  EXPECT_NE(answer(h.run(ble_connect(h.state, "0A:1B:2C:3D:4E:60"))), "null");
  EXPECT_EQ(answer(h.run(ble_verify_connection(h.state))), "true");
  EXPECT_EQ(answer(h.run(ble_send_wifi_credentials(h.state, {"Home", "pw"}))),
            "Failed to send WiFi credentials: Characteristic not found: "
            "ffffffff-ffff-ffff-ffff-fffffffffff1");
}

// Connecting again just overwrites the stored link. The first device is sent no disconnect, so a
// caller who wants that must call ble_disconnect beforehand; writes go to the new device from then
// on.
TEST_F(Connect, NewLinkReplacesTheOldWithoutDisconnectingIt) {
  auto other = h.add_device("0A:1B:2C:3D:4E:60");
  ASSERT_EQ(answer(h.run(ble_connect(h.state, "0A:1B:2C:3D:4E:5F"))), "null");
  ASSERT_EQ(answer(h.run(ble_connect(h.state, "0A:1B:2C:3D:4E:60"))), "null");
  EXPECT_TRUE(device->disconnect_calls.empty());
  ASSERT_TRUE(h.run(ble_send_wifi_credentials(h.state, {"Home", "pw"})));
  EXPECT_TRUE(device->writes.empty());
  EXPECT_EQ(other->writes.size(), 1u);
}

TEST_F(Connect, DisconnectAndVerify) {
  // With no link, disconnecting counts as success and logs nothing, so callers may do it without
  // checking first.
  EXPECT_EQ(answer(h.run(ble_disconnect(h.state))), "null");
  EXPECT_EQ(answer(h.run(ble_verify_connection(h.state))), "false");
  EXPECT_TRUE(h.log_lines().empty());

  ASSERT_EQ(answer(h.run(ble_connect(h.state, "0A:1B:2C:3D:4E:5F"))), "null");
  h.clear_log();
  EXPECT_EQ(answer(h.run(ble_verify_connection(h.state))), "true");
  // Simulates a link lost without notice. The first verify notices and clears it; the second finds
  // nothing stored, which is why the warning is logged just once.
  device->link_up = false;
  EXPECT_EQ(answer(h.run(ble_verify_connection(h.state))), "false");
  EXPECT_EQ(answer(h.run(ble_verify_connection(h.state))), "false");
  EXPECT_EQ(h.log_lines(), std::vector<std::string>{
                               "[BLE:WARN] Link check failed \u2014 clearing stale connection"});
  EXPECT_TRUE(device->disconnect_calls.empty());

  ASSERT_EQ(answer(h.run(ble_connect(h.state, "0A:1B:2C:3D:4E:5F"))), "null");
  // A device that does not respond must not keep the caller from disconnecting: the command waits
  // 3 s, still answers success and forgets the link.
  device->disconnect_step = Step::hang();
  h.clear_log();
  const auto before = h.elapsed();
  EXPECT_EQ(answer(h.run(ble_disconnect(h.state))), "null");
  EXPECT_EQ(h.elapsed() - before, 3s);
  EXPECT_EQ(h.log_lines(), std::vector<std::string>{"[BLE] Disconnecting..."});
  EXPECT_EQ(answer(h.run(ble_send_wifi_credentials(h.state, {"Home", "pw"}))),
            "Failed to send WiFi credentials: No device connected");
}

// --- ble_send_wifi_credentials

class Credentials : public ::testing::Test {
 protected:
  void SetUp() override {
    device = h.add_device("0A:1B:2C:3D:4E:5F");
    // Brings up the adapter and the link and leaves an empty log, which the exact log comparisons
    // below depend on.
    h.connect(device);
  }
  Harness h;
  std::shared_ptr<FakeDevice> device;
};

// The SSID travels under the key "username". Quotes and the backslash are escaped, while the two
// UTF-8 bytes of the accented letter pass unchanged. Of the reply, the log gives the length, 42
// bytes, and the member names in alphabetical order, but none of the values.
TEST_F(Credentials, WrittenAsJsonAndTheReplyAnswered) {
  device->wifi_reply = R"({"success":false,"error":"wrong password"})";
  auto r = h.run(ble_send_wifi_credentials(h.state, {"Caf\xc3\xa9 \"5G\"", "p\\w0rd"}));
  // A reply that reports a failure is still the command's result.
  EXPECT_EQ(answer(r), R"("{\"success\":false,\"error\":\"wrong password\"}")");
  ASSERT_EQ(device->writes.size(), 1u);
  EXPECT_EQ(device->writes[0].uuid, appliance::kWifiCredentials);
  EXPECT_EQ(device->writes[0].bytes,
            "{\"username\":\"Caf\xc3\xa9 \\\"5G\\\"\",\"password\":\"p\\\\w0rd\"}");
  EXPECT_EQ(h.log_lines(),
            (std::vector<std::string>{
                "[BLE] Sending WiFi credentials for SSID: Caf\xc3\xa9 \"5G\"",
                "[BLE] WiFi credentials response: 42 bytes (members error, success)"}));
  // The password must not reach the log in any line.
  for (const auto& line : h.log_lines()) EXPECT_EQ(line.find("p\\w0rd"), std::string::npos);
}

TEST_F(Credentials, SilentApplianceTimesOutAfter30Seconds) {
  // An empty list of replies: the write is accepted, but no answer follows.
  device->scripted_replies[appliance::kWifiCredentials].push_back({});
  auto r = h.run(ble_send_wifi_credentials(h.state, {"", ""}));
  EXPECT_EQ(answer(r), "Failed to send WiFi credentials: Timeout waiting for response");
  EXPECT_EQ(device->writes.at(0).bytes, R"({"username":"","password":""})");
  // The 30 s count from the write, not from the start of the command. Empty credentials are sent
  // as they are, without a check.
  EXPECT_EQ(h.elapsed() - h.since(device->writes.at(0).at), 30s);
  EXPECT_EQ(h.log_lines(),
            (std::vector<std::string>{"[BLE] Sending WiFi credentials for SSID: ",
                                      "[BLE:WARN] Timeout waiting for WiFi response"}));
}

TEST_F(Credentials, NothingIsWrittenWithoutALink) {
  ASSERT_TRUE(h.run(ble_disconnect(h.state)));
  EXPECT_EQ(answer(h.run(ble_send_wifi_credentials(h.state, {"Home", "pw"}))),
            "Failed to send WiFi credentials: No device connected");
  EXPECT_TRUE(device->writes.empty());
}

// --- the state lock

TEST(BleLock, CommandsRunOneAtATimeInArrivalOrder) {
  Harness h;
  auto device = h.add_device("0A:1B:2C:3D:4E:5F");
  ASSERT_TRUE(h.run(ble_initialize(h.state)));
  h.clear_log();
  const auto before = h.elapsed();
  auto scan = h.start(ble_scan(h.state, 10000));
  auto connect = h.start(ble_connect(h.state, "0A:1B:2C:3D:4E:5F"));
  auto send = h.start(ble_send_wifi_credentials(h.state, {"Home", "pw"}));
  auto verify = h.start(ble_verify_connection(h.state));
  EXPECT_EQ(answer(h.finish(verify)), "true");
  EXPECT_TRUE(*scan.done && *connect.done && *send.done);
  // The connect began only after the scan's 4 s had passed.
  EXPECT_EQ(h.since(device->connect_calls.at(0)) - before, 4s);
  auto lines = h.log_lines();
  // Gives the index of a line in the log, or the number of lines if it is absent.
  auto at = [&](const std::string& l) {
    return std::find(lines.begin(), lines.end(), l) - lines.begin();
  };
  EXPECT_LT(at("[BLE] Filtered scan found 1 kelvo(es)"),
            at("[BLE] Connecting to device: 0A:1B:2C:3D:4E:5F"));
  EXPECT_LT(at("[BLE] Device connected successfully"),
            at("[BLE] Sending WiFi credentials for SSID: Home"));
}

// A command dropped half-way must not block those behind it. The scan would run for up to 60 s; at
// 2 s on the clock, about 1.5 s into it, verify is still waiting for the lock.
TEST(BleLock, AbandonedCommandReleasesTheLock) {
  Harness h;
  ASSERT_TRUE(h.run(ble_initialize(h.state)));
  auto scan = h.start(ble_scan(h.state, 60000));
  auto verify = h.start(ble_verify_connection(h.state));
  h.run_until([&] { return h.elapsed() >= 2s; });
  EXPECT_FALSE(*verify.done);
  scan.cancel->emit(boost::asio::cancellation_type::terminal);
  // The cancellation is only requested by emit. The lock becomes free as the scan unwinds, so the
  // test waits for its end before noting the time.
  h.run_until([&] { return *scan.done; });
  const auto cancelled_at = h.elapsed();
  EXPECT_EQ(answer(h.finish(verify)), "false");
  // No clock time passes between the end of the scan and the answer of verify, so the lock was
  // handed on at once.
  EXPECT_EQ(h.elapsed(), cancelled_at);
}

}  // namespace
}  // namespace orvik::provisioning::testing
