/*
 * Keeps secrets in a map by target and can be switched to failure by a test. Each operation checks
 * the error first, so a failing call leaves the map unchanged, and passing nullopt to fail_with()
 * brings the earlier secrets back into reach. There is no lock, so calls must not overlap.
 */
#pragma once
// An in-memory SecretStore; fail_with() makes every call fail, as a store without a service.
#include <map>
#include <optional>
#include <string>

#include "platform/secret_store.hpp"

namespace orvik::platform {

class FakeSecretStore : public SecretStore {
 public:
  void fail_with(std::optional<std::string> error) { error_ = std::move(error); }
  const std::map<std::string, std::string, std::less<>>& secrets() const { return secrets_; }

  tl::expected<void, std::string> store(std::string_view target, std::string_view,
                                        std::string_view secret) override {
    if (error_) return tl::unexpected(*error_);
    // An existing secret for the target is replaced; the second argument is ignored.
    secrets_[std::string(target)] = std::string(secret);
    return {};
  }
  tl::expected<std::optional<std::string>, std::string> lookup(std::string_view target) override {
    if (error_) return tl::unexpected(*error_);
    auto it = secrets_.find(target);
    // An unknown target is a success with an empty optional, not an error.
    if (it == secrets_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  tl::expected<void, std::string> remove(std::string_view target) override {
    if (error_) return tl::unexpected(*error_);
    // Removing an unknown target succeeds too.
    if (auto it = secrets_.find(target); it != secrets_.end()) secrets_.erase(it);
    return {};
  }

 private:
  std::map<std::string, std::string, std::less<>> secrets_;
  std::optional<std::string> error_;
};

}  // namespace orvik::platform
