#pragma once
// The store that tells which applications use the microphone: per application, when it last
// started and last stopped using it, as times in the value kinds of a consent store (64-bit,
// 32-bit little- or big-endian). The store has two roots (the user's and the machine's), each
// with its applications and a separate list of applications outside any package.
#include <tl/expected.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvik::platform {

struct ConsentValue {
  enum class Type { Qword, Dword, DwordBigEndian, Other };
  Type type = Type::Other;
  std::string bytes;  // as stored

  static ConsentValue qword(std::uint64_t value);
};

inline constexpr const char* kLastUsedTimeStart = "LastUsedTimeStart";
inline constexpr const char* kLastUsedTimeStop = "LastUsedTimeStop";

struct ConsentEntry {
  std::optional<std::string> name;  // nullopt: the name cannot be read
  bool openable = true;
  std::map<std::string, ConsentValue> values;
  // The process that holds the microphone, where the store knows it.
  std::optional<int> process_id;
};

struct ConsentKey {
  std::vector<ConsentEntry> entries;
  // The applications outside any package; nullopt when that list cannot be opened.
  std::optional<std::vector<ConsentEntry>> non_packaged;
};

enum class ConsentRoot { CurrentUser, LocalMachine };

struct ConsentOpenError {
  bool not_found = false;  // the root has no consent store
  std::string text;        // otherwise why it cannot be read
};

class MicrophoneConsentStore {
 public:
  virtual ~MicrophoneConsentStore() = default;
  virtual tl::expected<ConsentKey, ConsentOpenError> open(ConsentRoot root) = 0;
};

// Linux has no consent store; the nearest source is the sound server's list of recording
// streams (PulseAudio or PipeWire's PulseAudio service, through `pactl`). Each stream that is
// not corked is an application that holds the microphone now, listed by its executable's path
// with "#" for "/" and its process id. The machine's root is never there; without pactl or a
// sound server the user's root is not there either.
std::unique_ptr<MicrophoneConsentStore> linux_microphone_consent_store();

// The entries of `pactl --format=json list source-outputs` output; nothing when it does not
// read. `exe_of` gives a process's executable path (empty when unknown).
std::vector<ConsentEntry> consent_entries_from_pactl(const std::string& json_text,
                                                     std::string (*exe_of)(int pid));

}  // namespace orvik::platform
