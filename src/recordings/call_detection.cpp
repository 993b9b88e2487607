/*
 * Watches which applications hold the microphone and reports this as calls. A detached thread
 * probes the consent store at intervals; the step from no holder to some starts a call, and the
 * step back to none ends it. Each probe also refreshes a status kept under a mutex, which
 * snapshot() turns into JSON and a probe on demand can refresh without starting or ending a call.
 * start() gives each thread a generation number, by which a thread left over from an earlier start
 * knows to leave.
 */
#include "recordings/call_detection.hpp"

#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"

namespace orvik::recordings {

namespace {

constexpr std::string_view kTarget = "app_core::call_detection";
constexpr std::string_view kConsentMissing =
    "the microphone consent store is missing from the registry";

using base::ascii_lower;

// Adds to `holders` instead of returning a list, so that one application found in several places
// of the store is listed once.
void scan(const std::vector<platform::ConsentEntry>& entries, int own_pid,
          std::vector<MicHolder>& holders) {
  for (const auto& entry : entries) {
    // The "nonpackaged" entry is no application here; what non_packaged holds is scanned in a call
    // of its own.
    if (!entry.name || ascii_lower(*entry.name) == "nonpackaged" || !entry.openable) continue;
    // The application's own use of the microphone must not count as a call. An entry without a
    // process id cannot be told apart and stays in.
    if (entry.process_id && *entry.process_id == own_pid) continue;
    auto stop = read_consent_timestamp(entry, platform::kLastUsedTimeStop);
    // A stop time of exactly 0 beside a start time that is set means the use goes on: start 500
    // and stop 0 is a holder, start 500 and stop 900 is not. A missing or unreadable time rules
    // the entry out.
    if (!stop || *stop != 0) continue;
    auto start = read_consent_timestamp(entry, platform::kLastUsedTimeStart);
    if (!start || *start == 0) continue;
    MicHolder holder{consent_label(*entry.name), std::string(classify_call_provider(*entry.name))};
    if (std::find(holders.begin(), holders.end(), holder) == holders.end()) {
      holders.push_back(std::move(holder));
    }
  }
}

std::uint64_t wall_ms() {
  // Clamped before the cast, as a negative time would turn into a huge unsigned number.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(base::unix_millis_now(), 0));
}

base::Json optional_json(const auto& value) {
  return value ? base::Json(*value) : base::Json(nullptr);
}

}  // namespace

// A name with "#" is a path with its separators replaced: "C:#Apps#Call.EXE" gives "Call", the
// ending being matched without regard to case. Other names are cut at the first underscore, so
// "Vendor.App_123" gives "Vendor.App"; without an underscore the whole name stays.
std::string consent_label(std::string_view name) {
  if (const auto hash = name.rfind('#'); hash != std::string_view::npos) {
    std::string tail(name.substr(hash + 1));
    if (ascii_lower(tail).ends_with(".exe")) tail.resize(tail.size() - 4);
    return tail;
  }
  return std::string(name.substr(0, name.find('_')));
}

// Looks for each part anywhere in the lower-cased name, folders included, and the first row that
// matches wins. The result points to a literal, so it outlives `name`.
std::string_view classify_call_provider(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"zoom", "zoom"},   {"teams", "teams"}, {"webex", "webex"},     {"ciscocollab", "webex"},
      {"atmgr", "webex"}, {"slack", "slack"}, {"discord", "discord"},
  };
  const std::string lower = ascii_lower(name);
  for (const auto& [part, provider] : kTable) {
    if (lower.find(part) != std::string::npos) return provider;
  }
  return "generic";
}

std::optional<std::uint64_t> read_consent_timestamp(const platform::ConsentEntry& entry,
                                                    const std::string& value_name) {
  auto it = entry.values.find(value_name);
  if (it == entry.values.end()) return std::nullopt;
  const auto& v = it->second;
  auto byte = [&](std::size_t i) {
    // The step through unsigned char matters: where char is signed, a byte of 0xFF would otherwise
    // widen to a number with all its upper bits set.
    return static_cast<std::uint64_t>(static_cast<unsigned char>(v.bytes[i]));
  };
  using Type = platform::ConsentValue::Type;
  if (v.type == Type::Qword && v.bytes.size() == 8) {
    std::uint64_t out = 0;
    // Lowest byte first: bytes 01 02 followed by six zeros give 1 + 2 * 256 = 513.
    for (std::size_t i = 0; i < 8; ++i) out |= byte(i) << (8 * i);
    return out;
  }
  if (v.type == Type::Dword && v.bytes.size() == 4) {
    return byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
  }
  if (v.type == Type::DwordBigEndian && v.bytes.size() == 4) {
    // The same number with its highest byte first: 00 00 02 01 gives 513.
    return byte(3) | byte(2) << 8 | byte(1) << 16 | byte(0) << 24;
  }
  // A wrong type or length gives no value instead of 0, because a stop time of 0 would mean that
  // the microphone is in use.
  return std::nullopt;
}

// A known provider is preferred over an earlier generic holder; with generic ones alone the first
// is taken. An empty list gives "generic" and no label.
std::pair<std::string, std::optional<std::string>> pick_primary_holder(
    const std::vector<MicHolder>& holders) {
  if (holders.empty()) return {"generic", std::nullopt};
  auto it = std::find_if(holders.begin(), holders.end(),
                         [](const MicHolder& h) { return h.provider != "generic"; });
  const MicHolder& primary = it != holders.end() ? *it : holders.front();
  return {primary.provider, primary.label};
}

tl::expected<std::vector<MicHolder>, std::string> probe_microphone_holders(
    platform::MicrophoneConsentStore& store, int own_pid) {
  std::vector<MicHolder> holders;
  // Holds the last real failure. It is reported only when neither root could be read; one readable
  // root is enough for a result, even an empty one.
  std::optional<std::string> pending;
  bool read_any = false;
  for (auto [root, short_name] : {std::pair{platform::ConsentRoot::CurrentUser, "HKCU"},
                                  std::pair{platform::ConsentRoot::LocalMachine, "HKLM"}}) {
    auto key = store.open(root);
    if (!key) {
      // A root that does not exist is no failure in itself. If both are absent, `pending` stays
      // empty and the error is kConsentMissing.
      if (!key.error().not_found) pending = std::string(short_name) + ": " + key.error().text;
      continue;
    }
    scan(key->entries, own_pid, holders);
    if (key->non_packaged) scan(*key->non_packaged, own_pid, holders);
    read_any = true;
  }
  if (read_any) return holders;
  return tl::unexpected(pending.value_or(std::string(kConsentMissing)));
}

std::shared_ptr<CallDetection> make_call_detection(
    std::shared_ptr<platform::MicrophoneConsentStore> store, CallDetectionTimings timings,
    int own_pid) {
  auto made = std::make_shared<CallDetection>(std::move(store), std::move(timings), own_pid);
  // Can be set only once the shared pointer exists, so not in the constructor. start() needs it to
  // give its thread a share in the object.
  made->self_ = made;
  return made;
}

CallDetection::CallDetection(std::shared_ptr<platform::MicrophoneConsentStore> store,
                             CallDetectionTimings timings, int own_pid)
    : store_(std::move(store)), timings_(std::move(timings)), own_pid_(own_pid) {
  // Empty functions are filled in here, so the other methods can call them unchecked.
  if (!timings_.now_ms) timings_.now_ms = wall_ms;
  if (!timings_.period_sleep) {
    timings_.period_sleep = [] { std::this_thread::sleep_for(std::chrono::seconds(3)); };
  }
  // A negative id asks for that of the current process.
  if (own_pid_ < 0) own_pid_ = static_cast<int>(::getpid());
}

const std::shared_ptr<CallDetection>& CallDetection::shared() {
  static const std::shared_ptr<CallDetection> detection =
      make_call_detection(std::shared_ptr<platform::MicrophoneConsentStore>(
          platform::linux_microphone_consent_store()));
  return detection;
}

void CallDetection::start(CallEventSink events) {
  // The exchange tests and sets in one step, so of two starts at the same time one goes on and the
  // other does nothing.
  if (running_.exchange(true)) return;
  // After a quick stop and start the old thread may still be asleep and would wake to find
  // `running_` true again. Its number, say 1, no longer matches the current 2, so it leaves its
  // loop.
  const std::uint64_t generation = generation_.fetch_add(1) + 1;
  try {
    // The detached thread owns a reference to the object, which therefore lives until the loop is
    // over.
    std::thread(&CallDetection::run, self_.lock(), std::move(events), generation).detach();
  } catch (const std::system_error& e) {
    // No thread, so detection is off again; the page sees it in `running`.
    running_.store(false);
    base::log::warn(kTarget, std::string("call detection: cannot start: ") + e.what());
  }
}

// Does not wait for the thread, which notices after its current sleep, 3 seconds long by default,
// and then announces the end of a call still open.
void CallDetection::stop() { running_.store(false); }

void CallDetection::update_call_status(const Probe& result) {
  const std::uint64_t now = timings_.now_ms();
  std::lock_guard lock(mutex_);
  scanned_at_ = now;
  if (result) {
    mic_in_use_ = !result->empty();
    holders_ = *result;
    last_error_.reset();
  } else {
    // After a failed probe the holders and mic_in_use_ of the last good one stay, next to the
    // error; scanned_at_ moves on either way.
    last_error_ = result.error();
  }
}

void CallDetection::record_call_transition(bool in_call, std::optional<std::string> provider) {
  const std::uint64_t now = timings_.now_ms();
  std::lock_guard lock(mutex_);
  in_call_ = in_call;
  // The end of a call leaves both fields as they are, so the time and provider of the last call's
  // start can still be shown.
  if (in_call) {
    last_call_at_ = now;
    last_call_provider_ = std::move(provider);
  }
}

base::OrderedJson CallDetection::probe() {
  auto result = probe_microphone_holders(*store_, own_pid_);
  update_call_status(result);
  if (!result)
    base::log::warn(kTarget, "call detection: microphone probe failed: " + result.error());
  return snapshot();
}

base::OrderedJson CallDetection::snapshot() const {
  base::OrderedJson out;
  {
    // The lock is held for all fields, so that they belong to the same state. It is not recursive:
    // do not call update_call_status from here.
    std::lock_guard lock(mutex_);
    base::OrderedJson holders = base::OrderedJson::array();
    for (const auto& h : holders_)
      holders.push_back({{"label", h.label}, {"provider", h.provider}});
    out["running"] = running_.load();
    out["supported"] = true;
    out["micInUse"] = mic_in_use_;
    out["holders"] = std::move(holders);
    out["inCall"] = in_call_;
    out["scannedAt"] = optional_json(scanned_at_);
    out["lastError"] = optional_json(last_error_);
    out["lastCallAt"] = optional_json(last_call_at_);
    out["lastCallProvider"] = optional_json(last_call_provider_);
  }
  return out;
}

void CallDetection::run(std::shared_ptr<CallDetection> self, CallEventSink events,
                        std::uint64_t generation) {
  // Counted per thread, so ids begin again at "native:1" after each start.
  std::uint64_t calls = 0;
  bool in_call = false;
  std::optional<std::string> logged;
  auto emit = [&](std::string_view event, const base::Json& payload) {
    if (events) events(event, payload);
  };
  while (self->running_.load() && self->generation_.load() == generation) {
    auto result = probe_microphone_holders(*self->store_, self->own_pid_);
    self->update_call_status(result);
    if (!result) {
      // The same error at every interval is logged once. A good probe resets this, so the error is
      // logged again if it comes back.
      if (logged != result.error()) {
        base::log::warn(kTarget, "call detection: microphone probe failed: " + result.error());
        logged = result.error();
      }
    } else {
      logged.reset();
      // Only the edges count: probes that find nobody, A, A and B, B, nobody make one call,
      // started at the second and ended at the fifth. A failed probe does not come here, so it
      // cannot end a call.
      if (!in_call && !result->empty()) {
        ++calls;
        auto [provider, label] = pick_primary_holder(*result);
        // Recorded before the event goes out, so a receiver that asks for a snapshot already sees
        // inCall as true.
        self->record_call_transition(true, provider);
        emit("call-started", {{"id", "native:" + std::to_string(calls)},
                              {"provider", provider},
                              {"label", optional_json(label)}});
        in_call = true;
      } else if (in_call && result->empty()) {
        self->record_call_transition(false, std::nullopt);
        emit("call-ended", base::Json("native:" + std::to_string(calls)));
        in_call = false;
      }
    }
    self->timings_.period_sleep();
  }
  // When the loop is left during a call no later probe would end it, so the end is announced here
  // under the same id.
  if (in_call) {
    self->record_call_transition(false, std::nullopt);
    emit("call-ended", base::Json("native:" + std::to_string(calls)));
  }
}

}  // namespace orvik::recordings
