/*
 * Hands out, for either consent root, the result a test last stored with set(). One mutex guards
 * both slots, so the two methods may be called from different threads.
 */
#pragma once
// A consent store whose roots a test sets.
#include <mutex>
#include <utility>

#include "platform/microphone_consent.hpp"

namespace orvik::platform {

class FakeMicrophoneConsentStore final : public MicrophoneConsentStore {
 public:
  using Root = tl::expected<ConsentKey, ConsentOpenError>;

  void set(ConsentRoot root, Root value) {
    std::lock_guard lock(mutex_);
    (root == ConsentRoot::CurrentUser ? user_ : machine_) = std::move(value);
  }
  tl::expected<ConsentKey, ConsentOpenError> open(ConsentRoot root) override {
    std::lock_guard lock(mutex_);
    return root == ConsentRoot::CurrentUser ? user_ : machine_;
  }

 private:
  std::mutex mutex_;
  // Until set() replaces them, open() answers with an error for both roots.
  Root user_ = tl::unexpected(ConsentOpenError{true, ""});
  Root machine_ = tl::unexpected(ConsentOpenError{true, ""});
};

}  // namespace orvik::platform
