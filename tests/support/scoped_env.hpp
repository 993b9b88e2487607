#pragma once
// Environment variables set (or removed) for one test; the values they had before come back when
// the guard goes.
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvik::test_support {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  // One variable for the life of the guard; nullopt removes it.
  ScopedEnv(const std::string& name, const std::optional<std::string>& value) { set(name, value); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) apply(name, value);
  }

  // nullopt removes the variable.
  void set(const std::string& name, const std::optional<std::string>& value) {
    remember(name);
    apply(name, value);
  }
  void unset(const std::string& name) { set(name, std::nullopt); }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // Only a variable's first value is kept: that is the one to put back.
  void remember(const std::string& name) {
    for (const auto& entry : saved_) {
      if (entry.first == name) return;
    }
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace orvik::test_support
