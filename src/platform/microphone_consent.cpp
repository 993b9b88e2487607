/*
 * Turns the sound server's list of recording streams into the entries of a consent store. Opening
 * the user's root runs `pactl` and hands its JSON to the parser, which looks up each stream's
 * executable through a function passed in, here a read of `/proc`. Nothing is kept between calls,
 * so each open gives a fresh picture, and the entries appear only in the list of applications
 * outside any package.
 */
#include "platform/microphone_consent.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <string_view>

#include "base/json_reader.hpp"
#include "base/process.hpp"

namespace orvik::platform {

namespace {

// The link is read by its returned length because readlink writes no terminating zero. A process
// that has ended, or whose link may not be read, gives an empty string, which sends the parser to
// its fallback name.
std::string exe_from_proc(int pid) {
  char buf[PATH_MAX];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof(buf));
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

const base::json::Node* member(const base::json::Node& object, std::string_view key) {
  return object.is_object() ? object.find(key) : nullptr;
}

class PactlConsentStore final : public MicrophoneConsentStore {
 public:
  tl::expected<ConsentKey, ConsentOpenError> open(ConsentRoot root) override {
    if (root == ConsentRoot::LocalMachine) return tl::unexpected(ConsentOpenError{true, ""});
    base::ProcessSpec spec;
    spec.program = "pactl";
    spec.args = {"--format=json", "list", "source-outputs"};
    spec.stdout_cap = 4u << 20;
    auto run = base::run_process_blocking(std::move(spec), std::chrono::seconds(3));
    // No pactl, or no sound server to ask: the machine keeps no such list.
    if (!run || !run->success()) return tl::unexpected(ConsentOpenError{true, ""});
    ConsentKey key;
    key.non_packaged = consent_entries_from_pactl(run->stdout_text, &exe_from_proc);
    return key;
  }
};

}  // namespace

ConsentValue ConsentValue::qword(std::uint64_t value) {
  ConsentValue v;
  v.type = Type::Qword;
  // Lowest byte first, whatever the machine's byte order: 258 is stored as 02 01 followed by six
  // zero bytes.
  for (int i = 0; i < 8; ++i) v.bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return v;
}

std::vector<ConsentEntry> consent_entries_from_pactl(const std::string& json_text,
                                                     std::string (*exe_of)(int pid)) {
  std::vector<ConsentEntry> out;
  auto doc = base::json::parse(json_text);
  if (!doc || !doc->is_array()) return out;
  for (const auto& stream : doc->items()) {
    const auto* properties = member(stream, "properties");
    if (properties == nullptr) continue;
    ConsentEntry entry;
    std::string exe;
    if (const auto* pid = member(*properties, "application.process.id");
        pid != nullptr && pid->is_string()) {
      // stoi throws on text that is no number or is too large for an int; the entry then stays
      // without a process id and is named by the fallback below.
      try {
        entry.process_id = std::stoi(pid->as_string());
        exe = exe_of(*entry.process_id);
      } catch (...) {
        entry.process_id.reset();
      }
    }
    if (exe.empty()) {
      const auto* binary = member(*properties, "application.process.binary");
      if (binary == nullptr || !binary->is_string())
        binary = member(*properties, "application.name");
      if (binary == nullptr || !binary->is_string()) continue;
      // The added slash gives a bare name the shape of a path: "recorder" becomes "/recorder",
      // then "#recorder".
      exe = "/" + binary->as_string();
    }
    std::replace(exe.begin(), exe.end(), '/', '#');
    entry.name = exe;
    const auto* corked = member(stream, "corked");
    // A stream counts as held unless `corked` is a true boolean, so a missing or oddly typed field
    // means in use.
    const bool held =
        !(corked != nullptr && corked->kind() == base::json::Kind::Bool && corked->as_bool());
    // These are markers, not real times: start 1 with stop 0 says still in use, start 1 with stop
    // 1 says finished.
    entry.values[kLastUsedTimeStart] = ConsentValue::qword(1);
    entry.values[kLastUsedTimeStop] = ConsentValue::qword(held ? 0 : 1);
    out.push_back(std::move(entry));
  }
  return out;
}

std::unique_ptr<MicrophoneConsentStore> linux_microphone_consent_store() {
  return std::make_unique<PactlConsentStore>();
}

}  // namespace orvik::platform
