#pragma once
// The process's proxy state (HTTP_PROXY, HTTPS_PROXY, NO_PROXY), kept in-process under one
// lock, and every run-time access to the process environment under that same lock. glibc's
// getenv is not safe while another thread writes the environment, so nothing calls it once
// threads run: HTTP clients read this state, everything else process_env_var.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::base {

// An empty text means "not set".
struct ProxyEnv {
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;

  bool operator==(const ProxyEnv&) const = default;
};

// A snapshot of the current state.
ProxyEnv proxy_env();

// Replaces the state and writes HTTP_PROXY, HTTPS_PROXY and NO_PROXY of the process
// environment and their lower-case twins (both removed when empty) under the same lock.
void set_proxy_env(const ProxyEnv& env);

// A copy of the whole process environment ("NAME=value" entries), taken under the same lock
// as set_proxy_env writes, for a child that inherits it.
std::vector<std::string> copy_process_environment();

// Records a copy of the process environment as the program was started with it, before the
// program changes anything in it (the proxy and CA variables it sets for itself and its
// children). Call once, first in main, before any thread starts.
void record_startup_environment();
// That copy ("NAME=value" entries), for a restart that starts the program as it was first
// started; nullopt when it was never recorded.
std::optional<std::vector<std::string>> startup_environment();

// One variable of the process environment, nullopt when it is not set (an empty value is set),
// read under the lock that every write below holds.
std::optional<std::string> process_env_var(std::string_view name);

// Sets one variable of the process environment (nullopt removes it) under the same lock, so that
// a child never copies the environment while it is being written. Not for the proxy variables,
// which set_proxy_env keeps in step with the state.
void set_process_env_var(const std::string& name, const std::optional<std::string>& value);

// Reads the state from the process environment: each upper-case name, else its lower-case
// form. Call at start-up, before other threads exist. Does not write the environment.
void load_proxy_env_from_process();

// The proxy a request to `url` goes through under `env` ("" when none): HTTPS_PROXY for https
// URLs, HTTP_PROXY for the rest. NO_PROXY is left to the HTTP client.
std::string proxy_for_url(const ProxyEnv& env, std::string_view url);

// The URL with any user name and password (the login as base/web_url.hpp finds it) replaced
// by "***" ("http://***@host:3128"), for log lines and error texts. Texts without credentials
// come back unchanged.
std::string mask_proxy_credentials(std::string_view url);

}  // namespace orvik::base
