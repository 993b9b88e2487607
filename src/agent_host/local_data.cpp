/*
 * Runs the host's commands on one profile, whose key is turned into a digest for the hub registry
 * or a directory for the data on disk. Disk work goes through on_blocking_pool, which keeps it off
 * the coroutine's thread and turns exceptions into error text. Jobs that can themselves return an
 * error are passed through flatten, so callers see a single level of result. Clearing the data
 * combines both sides, and there the order of steps matters.
 */
#include "agent_host/local_data.hpp"

#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include "agent/hub/agent_data.hpp"
#include "agent/hub/session_hub.hpp"
#include "agent_host/profile_paths.hpp"
#include "agent_host/serve_sidecar.hpp"
#include "base/async/runtime.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"

namespace orvik::agent_host {

namespace fs = std::filesystem;
namespace hub = agent::hub;

namespace {

// Runs one job on the blocking pool; a failure of the task itself is "{failure}: {why}".
template <class F>
auto on_blocking_pool(std::string_view failure, F job)
    -> boost::asio::awaitable<tl::expected<std::invoke_result_t<F&>, std::string>> {
  std::string text;
  try {
    auto running = base::async::run_blocking(std::move(job));
    co_return co_await std::move(running);
  } catch (const std::exception& e) {
    // The prefix is joined without a separator, which is why the literals passed in end in ": ".
    // It is a view read after the job has run, so it must refer to text that outlives the wait.
    text = fmt::format("{}{}", failure, e.what());
  }
  co_return tl::unexpected(std::move(text));
}

// A job's own failure text passes as it is.
template <class T>
tl::expected<T, std::string> flatten(tl::expected<tl::expected<T, std::string>, std::string> r) {
  // The outer error means that the task threw; the inner result is what the job returned, whether
  // a value or an error.
  if (!r) return tl::unexpected(std::move(r.error()));
  return std::move(*r);
}

}  // namespace

// An absent limit gives 30, 0 gives 1, 50 stays 50 and 500 becomes 200.
std::size_t clamp_recent_limit(std::optional<std::size_t> limit) {
  if (!limit) return kDefaultRecentSessions;
  if (*limit == 0) return 1;
  return std::min(*limit, kMaxRecentSessions);
}

// An error means an invalid profile key; a profile without a hub is the plain answer false.
boost::asio::awaitable<tl::expected<bool, std::string>> agent_host_stop(HubRegistry& registry,
                                                                        std::string profile_key) {
  auto digest = profile_key_digest(profile_key);
  if (!digest) co_return tl::unexpected(std::move(digest.error()));
  auto stopping = stop_profile_hub(registry, std::move(*digest));
  co_return co_await std::move(stopping);
}

tl::expected<void, std::string> agent_set_auth(HubRegistry& registry, std::string_view profile_key,
                                               std::string_view api_key) {
  auto digest = profile_key_digest(profile_key);
  if (!digest) return tl::unexpected(std::move(digest.error()));
  std::lock_guard lock(registry.mutex);
  auto it = registry.entries.find(*digest);
  // The registry lock is held through the call, so the entry cannot be removed midway. With no hub
  // for the profile the key is dropped and the call still succeeds.
  if (it != registry.entries.end()) hub::set_api_key(it->second.hub, api_key);
  return {};
}

boost::asio::awaitable<tl::expected<base::Json, std::string>> agent_list_sessions(
    std::string cwd, std::string profile_key) {
  auto dir = local_agent_profile_dir(profile_key);
  if (!dir) co_return tl::unexpected(std::move(dir.error()));
  // The job gets only the folder and the profile directory, both moved into it, so the registry
  // plays no part in a listing.
  auto listing = on_blocking_pool("Lettura sessioni non riuscita: ",
                                  [cwd = std::move(cwd), base = std::move(*dir)]() mutable {
                                    return hub::list_sessions_job(std::move(cwd), std::move(base));
                                  });
  co_return co_await std::move(listing);
}

boost::asio::awaitable<tl::expected<base::Json, std::string>> agent_list_recent_sessions(
    std::string profile_key, std::optional<std::size_t> limit) {
  const std::size_t clamped = clamp_recent_limit(limit);
  auto dir = local_agent_profile_dir(profile_key);
  if (!dir) co_return tl::unexpected(std::move(dir.error()));
  auto listing = on_blocking_pool("Lettura sessioni non riuscita: ",
                                  [base = std::move(*dir), clamped]() mutable {
                                    return hub::list_recent_sessions_job(std::move(base), clamped);
                                  });
  co_return co_await std::move(listing);
}

boost::asio::awaitable<tl::expected<bool, std::string>> agent_delete_session(
    std::string cwd, std::string session_id, std::string profile_key) {
  // Checked before the profile key, so a blank folder gives this text even when the key is invalid
  // too.
  if (is_white_space_only(cwd)) co_return tl::unexpected(std::string(kMissingWorkFolderText));
  auto dir = local_agent_profile_dir(profile_key);
  if (!dir) co_return tl::unexpected(std::move(dir.error()));
  auto deleting = on_blocking_pool(
      hub::kDeleteSessionFailedText,
      [cwd = std::move(cwd), id = std::move(session_id), base = std::move(*dir)]() mutable {
        return hub::delete_session_job(std::move(cwd), std::move(id), std::move(base));
      });
  co_return flatten(co_await std::move(deleting));
}

boost::asio::awaitable<tl::expected<bool, std::string>> agent_revoke_permanent_permissions(
    std::string profile_key) {
  auto dir = local_agent_profile_dir(profile_key);
  if (!dir) co_return tl::unexpected(std::move(dir.error()));
  auto revoking = on_blocking_pool("Revoca dei consensi permanenti non riuscita: ",
                                   [base = std::move(*dir)]() mutable {
                                     return hub::revoke_permanent_grants_job(std::move(base));
                                   });
  co_return flatten(co_await std::move(revoking));
}

boost::asio::awaitable<tl::expected<base::Json, std::string>> agent_security_status(
    std::string profile_key) {
  auto dir = local_agent_profile_dir(profile_key);
  if (!dir) co_return tl::unexpected(std::move(dir.error()));
  auto reading = on_blocking_pool(
      "Lettura sicurezza agente non riuscita: ",
      [base = std::move(*dir)]() mutable { return hub::security_status_job(std::move(base)); });
  co_return co_await std::move(reading);
}

// The hub and the server process are stopped before the directory goes, since a hub still saves
// during its shutdown and could write files back into it. If the deletion then fails, both stay
// stopped.
boost::asio::awaitable<tl::expected<bool, std::string>> agent_clear_local_data(
    HubRegistry& registry, std::string profile_key) {
  auto digest = profile_key_digest(profile_key);
  if (!digest) co_return tl::unexpected(std::move(digest.error()));
  // The digest is copied here because the server process is looked up by it next.
  auto stopping = stop_profile_hub(registry, *digest);
  co_await std::move(stopping);
  (void)stop_serve_sidecar_for_profile(*digest);
  // The same key has already passed the digest check, so what can still fail here is finding the
  // home folder.
  auto dir = local_agent_profile_dir(profile_key);
  if (!dir) co_return tl::unexpected(std::move(dir.error()));
  auto removing = on_blocking_pool(
      "Impossibile eliminare i dati locali: ",
      [dir = std::move(*dir)]() -> tl::expected<bool, std::string> {
        std::error_code ec;
        // symlink_status does not follow links: if the directory is itself a link, even a dangling
        // one, it counts as present, and remove_all then deletes the link and not its target.
        if (!fs::exists(fs::symlink_status(dir, ec)) || ec) return false;
        fs::remove_all(dir, ec);
        if (ec) {
          return tl::unexpected(fmt::format("Impossibile eliminare i dati locali: {}",
                                            base::os_error_text(ec.value())));
        }
        return true;
      });
  co_return flatten(co_await std::move(removing));
}

}  // namespace orvik::agent_host
