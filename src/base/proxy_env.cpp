/*
 * Pairs an in-memory proxy record with the process environment and guards both with one mutex.
 * Start-up fills the record from the environment; later changes go the other way, record first and
 * then variables, within one lock hold. Readers get copies, so nothing they hold depends on the
 * lock afterwards. The mutex is not recursive: the file-local helpers expect it to be held, and
 * the public functions must not call each other while holding it.
 */
#include "base/proxy_env.hpp"

#include <strings.h>
#include <cstdlib>
#include <mutex>

#include "base/web_url.hpp"

extern char** environ;

namespace orvik::base {

namespace {

std::mutex& state_mutex() {
  static std::mutex m;
  return m;
}

ProxyEnv& state() {
  static ProxyEnv env;
  return env;
}

std::string read_var(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
  }
  return {};
}

// Both spellings: on Linux they are separate variables, and children differ in which one they
// read (curl takes only the lower-case http_proxy), so an inherited one must not outlive a change.
void write_var(const char* upper, const char* lower, const std::string& value) {
  for (const char* name : {upper, lower}) {
    if (value.empty()) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value.c_str(), 1);
    }
  }
}

}  // namespace

ProxyEnv proxy_env() {
  std::lock_guard lock(state_mutex());
  return state();
}

void set_proxy_env(const ProxyEnv& env) {
  std::lock_guard lock(state_mutex());
  state() = env;
  write_var("HTTP_PROXY", "http_proxy", env.http_proxy);
  write_var("HTTPS_PROXY", "https_proxy", env.https_proxy);
  write_var("NO_PROXY", "no_proxy", env.no_proxy);
}

std::vector<std::string> copy_process_environment() {
  std::lock_guard lock(state_mutex());
  std::vector<std::string> entries;
  // environ itself can be null, for instance after clearenv.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  return entries;
}

namespace {
std::optional<std::vector<std::string>>& startup_copy() {
  static std::optional<std::vector<std::string>> copy;
  return copy;
}
}  // namespace

void record_startup_environment() {
  // The first recording wins; a second call would otherwise capture variables changed since.
  if (!startup_copy()) startup_copy() = copy_process_environment();
}

std::optional<std::vector<std::string>> startup_environment() { return startup_copy(); }

std::optional<std::string> process_env_var(std::string_view name) {
  const std::string key(name);
  std::lock_guard lock(state_mutex());
  const char* v = std::getenv(key.c_str());
  if (v == nullptr) return std::nullopt;
  // Copied before the lock is released, since a later setenv may invalidate getenv's pointer.
  return std::string(v);
}

void set_process_env_var(const std::string& name, const std::optional<std::string>& value) {
  std::lock_guard lock(state_mutex());
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

void load_proxy_env_from_process() {
  std::lock_guard lock(state_mutex());
  state() = ProxyEnv{read_var("HTTP_PROXY", "http_proxy"), read_var("HTTPS_PROXY", "https_proxy"),
                     read_var("NO_PROXY", "no_proxy")};
}

std::string proxy_for_url(const ProxyEnv& env, std::string_view url) {
  constexpr std::string_view https = "https:";
  bool secure =
      url.size() >= https.size() && ::strncasecmp(url.data(), https.data(), https.size()) == 0;
  return secure ? env.https_proxy : env.http_proxy;
}

std::string mask_proxy_credentials(std::string_view url) {
  auto login = address_login(url);
  if (!login) return std::string(url);
  return login->prefix + "***@" + login->rest;
}

}  // namespace orvik::base
