#pragma once
// The user's store of secrets (passwords that must not sit in files in the clear), keyed by a
// target name.
#include <tl/expected.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace orvik::platform {

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // Stores the secret under `target`, replacing an earlier one. `label` is what the user sees in
  // a keyring manager.
  virtual tl::expected<void, std::string> store(std::string_view target, std::string_view label,
                                                std::string_view secret) = 0;
  // The secret under `target`; nullopt when there is none.
  virtual tl::expected<std::optional<std::string>, std::string> lookup(std::string_view target) = 0;
  // Deletes the secret under `target`. Nothing there is no failure.
  virtual tl::expected<void, std::string> remove(std::string_view target) = 0;
};

// The desktop's Secret Service (libsecret, default collection). Without a running service every
// store and lookup fails with a text that says so; remove then succeeds, since nothing can have
// been stored there.
SecretStore& secret_store();

}  // namespace orvik::platform
