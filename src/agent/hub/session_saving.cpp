// Writing a session to its file: under the session's save lock, from the newest snapshot, with
// the title taken from the first user message on the first save that finds one. Saves that
// queue up behind a running one are served together by the next write.
#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <exception>
#include <utility>

#include "agent/engine/text_scan.hpp"
#include "agent/hub/session_hub.hpp"
#include "base/async/runtime.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace orvik::agent::hub {

namespace {

constexpr std::size_t kTitleUnits = 80;

// Session files are written on threads of their own: a save hung on the disk then holds up
// only other saves, never the blocking pool that the vault, BLE and the tools share. Never
// destroyed, so that a hung write cannot hold up the process's exit either.
boost::asio::thread_pool& session_save_pool() {
  static auto* pool = new boost::asio::thread_pool(4);
  return *pool;
}

// The words of the text (split at Unicode white space) joined by single spaces.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  bool pending_space = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t n = base::white_space_at(text, i, base::WhiteSpace::UnicodeOnly);
    if (n > 0) {
      pending_space = true;
      i += n;
      continue;
    }
    if (pending_space && !out.empty()) out += ' ';
    pending_space = false;
    out += text[i];
    ++i;
    while (i < text.size() && !engine::is_char_boundary(text, i)) out += text[i++];
  }
  return out;
}

// Whether the file written from `saved` holds `now` as well: the same messages (each is
// immutable once made, so the same object is the same message) and the same compaction.
bool same_saved_state(const engine::ConversationSnapshot& saved,
                      const engine::ConversationSnapshot& now) {
  return saved.messages == now.messages && saved.compaction == now.compaction;
}

bool same_meta_but_update(const common::SessionMeta& a, const common::SessionMeta& b) {
  return a.id == b.id && a.cwd == b.cwd && a.model == b.model && a.created_at == b.created_at &&
         a.title == b.title;
}

}  // namespace

std::optional<std::string> derive_session_title(std::string_view first_user_content) {
  std::string joined = base::trim_text(collapse_white_space(first_user_content));
  std::string title(base::truncate_utf16(joined, kTitleUnits));
  if (title.empty()) return std::nullopt;
  return title;
}

boost::asio::awaitable<void> persist_session(HubPtr hub, SessionPtr session, bool prune) {
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(session->saved_mutex);
    ticket = ++session->save_requests;
    session->prune_requested = session->prune_requested || prune;
  }
  auto locking = session->save_lock.lock();
  base::async::AsyncMutex::Guard guard = co_await std::move(locking);

  // The requests this write serves: read before the snapshot, so that the snapshot is at least
  // as new as each of them.
  std::uint64_t serves = 0;
  bool pruning = false;
  {
    std::lock_guard lock(session->saved_mutex);
    if (session->save_covered >= ticket) co_return;  // a write that started after us is done
    serves = session->save_requests;
    pruning = std::exchange(session->prune_requested, false);
  }
  auto covered = [&session, serves] {
    std::lock_guard lock(session->saved_mutex);
    session->save_covered = std::max(session->save_covered, serves);
  };

  auto snapshot = read_conversation_snapshot(*session->snapshot);
  common::PersistedSession record;
  bool title_was_absent = false;
  {
    const auto& messages = snapshot->messages;
    auto user = std::find_if(messages.begin(), messages.end(), [](const common::SharedMessage& m) {
      return m->role == common::ChatRole::User;
    });
    if (user == messages.end()) {
      covered();  // never written
      co_return;
    }
    std::lock_guard lock(session->meta_mutex);
    title_was_absent = !session->meta.title.has_value();
    if (title_was_absent) session->meta.title = derive_session_title((*user)->content);
    record.meta = session->meta;
  }
  {
    std::lock_guard lock(session->saved_mutex);
    if (session->saved_snapshot && same_saved_state(*session->saved_snapshot, *snapshot) &&
        session->saved_meta && same_meta_but_update(*session->saved_meta, record.meta) &&
        (session->saved_pruned || !pruning)) {
      session->save_covered = std::max(session->save_covered, serves);
      co_return;
    }
  }

  // The copy and the serialisation are the costly part of a save: they run on the save thread,
  // not on the runtime thread that streams this or another session's reply.
  common::SessionMeta written_meta = record.meta;
  auto store = hub->settings.store;
  auto write = [store, snapshot, record = std::move(record),
                pruning]() mutable -> tl::expected<std::string, std::string> {
    record.messages = common::copy_messages(snapshot->messages);
    record.compaction = snapshot->compaction;
    auto saved = store->save(record, pruning);
    if (!saved) return tl::make_unexpected(std::move(saved.error()));
    return record.meta.updated_at;
  };
  tl::expected<std::string, std::string> written;
  try {
    auto working = base::async::run_blocking(session_save_pool(), std::move(write));
    written = co_await std::move(working);
  } catch (const std::exception& e) {
    written = tl::make_unexpected(std::string(e.what()));
  }

  if (written) {
    {
      std::lock_guard lock(session->meta_mutex);
      session->meta.updated_at = *written;
    }
    covered();
    std::lock_guard lock(session->saved_mutex);
    session->saved_snapshot = snapshot;
    session->saved_meta = std::move(written_meta);
    session->saved_pruned = pruning;
  } else {
    {
      // The requests served stay open: the next save in line tries again.
      std::lock_guard lock(session->saved_mutex);
      session->prune_requested = session->prune_requested || pruning;
    }
    // Never dropped in silence: the user would otherwise lose the conversation unawares.
    const std::string text = "could not save the session: " + written.error();
    base::log::warn("agent::hub", session->id + ": " + text);
    broadcast(hub, ErrorMessage{session->id, std::nullopt, text});
  }

  if (title_was_absent) {
    bool titled = false;
    {
      std::lock_guard lock(session->meta_mutex);
      titled = session->meta.title.has_value();
    }
    if (titled) broadcast(hub, SessionStateMessage{hub_session_info(*session)});
  }
}

void save_in_background(const HubPtr& hub, const SessionPtr& session) {
  base::async::Runtime::shared().spawn(persist_session(hub, session, false), [](std::string what) {
    base::log::warn("agent::hub", "background save failed: " + what);
  });
}

}  // namespace orvik::agent::hub
