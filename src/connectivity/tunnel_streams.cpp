#include "connectivity/tunnel_streams.hpp"

#include <algorithm>
#include <limits>

#include "connectivity/tunnel_state.hpp"

namespace orvik::connectivity {

std::optional<std::uint64_t> FrameCounter::draw() {
  // The last value of the range is never used, and the counter never wraps.
  constexpr std::uint64_t kEnd = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t v = next_.load(std::memory_order_relaxed);
  do {
    if (v == kEnd) return std::nullopt;
  } while (!next_.compare_exchange_weak(v, v + 1, std::memory_order_relaxed));
  return v;
}

std::optional<std::uint32_t> StreamIdCounter::draw() {
  const std::uint64_t v = next_.fetch_add(1, std::memory_order_relaxed);
  if (v == 0 || v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

StreamTable::StreamTable(std::shared_ptr<TunnelStatusCell> status, Duration grace)
    : status_(std::move(status)), grace_(grace) {}

void StreamTable::insert(std::uint32_t id, StreamSender sender) {
  std::lock_guard lock(mutex_);
  Entry e;
  e.sender = std::move(sender);
  // The appliance cannot send for a stream before it exists here, so frames at or below the
  // highest counter seen now belong to other streams.
  if (window_.initialized) e.registered_at = window_.highest;
  if (auto it = entries_.find(id); it != entries_.end()) erase(it);
  entries_.emplace(id, std::move(e));
}

void StreamTable::remove(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(id); it != entries_.end()) erase(it);
}

std::size_t StreamTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

bool StreamTable::contains(std::uint32_t id) const {
  std::lock_guard lock(mutex_);
  return entries_.count(id) != 0;
}

std::optional<StreamTable::TimePoint> StreamTable::next_deadline() const {
  std::lock_guard lock(mutex_);
  if (waiting_ == 0) return std::nullopt;
  std::optional<TimePoint> best;
  for (const auto& [id, e] : entries_) {
    if (!e.held.empty() && (!best || e.waiting_since + grace_ < *best)) {
      best = e.waiting_since + grace_;
    }
  }
  return best;
}

void StreamTable::expire(TimePoint now) {
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    const Entry& e = it->second;
    it = (!e.held.empty() && e.waiting_since + grace_ <= now) ? break_stream(it) : std::next(it);
  }
}

StreamTable::Map::iterator StreamTable::erase(Map::iterator it) {
  if (!it->second.held.empty()) --waiting_;
  return entries_.erase(it);
}

StreamTable::Map::iterator StreamTable::break_stream(Map::iterator it) {
  it->second.sender.send(StreamItem{{}, true});
  return erase(it);
}

std::optional<std::uint64_t> StreamTable::bound(const Entry& e) {
  if (e.registered_at && e.last) return std::max(*e.registered_at, *e.last);
  return e.last ? e.last : e.registered_at;
}

bool StreamTable::has_hole(std::optional<std::uint64_t> lower, std::uint64_t upper) const {
  if (!window_.initialized || upper == 0) return false;
  const std::uint64_t h = window_.highest;
  std::uint64_t lo = std::max(floor_, h >= 127 ? h - 127 : 0);
  if (lower) {
    if (*lower == std::numeric_limits<std::uint64_t>::max()) return false;
    lo = std::max(lo, *lower + 1);
  }
  const std::uint64_t hi = std::min(upper - 1, h);
  if (lo > hi) return false;
  for (std::uint64_t k = lo;; ++k) {
    if (!window_.has(h - k)) return true;
    if (k == hi) return false;
  }
}

void StreamTable::break_lost(const ReplayWindow& before, const ReplayWindow& after) {
  if (!before.initialized || after.highest <= before.highest || entries_.empty()) return;
  const std::uint64_t shift = after.highest - before.highest;
  // Counters that left the window without arriving can never be accepted any more.
  std::vector<std::uint64_t> lost;
  const std::uint64_t first_offset = shift >= 128 ? 0 : 128 - shift;
  for (std::uint64_t i = first_offset; i < 128 && i <= before.highest; ++i) {
    const std::uint64_t k = before.highest - i;
    if (k >= floor_ && !before.has(i)) lost.push_back(k);
  }
  // And counters jumped over entirely: [first, last].
  std::optional<std::pair<std::uint64_t, std::uint64_t>> jumped;
  if (shift > 128) jumped = std::pair{before.highest + 1, after.highest - 128};
  if (lost.empty() && !jumped) return;

  for (auto it = entries_.begin(); it != entries_.end();) {
    const Entry& e = it->second;
    const auto lower = bound(e);
    const std::uint64_t upper = e.close_at.value_or(std::numeric_limits<std::uint64_t>::max());
    auto could_own = [&](std::uint64_t k) { return (!lower || k > *lower) && k < upper; };
    bool hit = std::any_of(lost.begin(), lost.end(), could_own);
    if (!hit && jumped) {
      const std::uint64_t lo = lower ? std::max(jumped->first, *lower + 1) : jumped->first;
      hit = lo <= jumped->second && lo < upper;
    }
    it = hit ? break_stream(it) : std::next(it);
  }
}

bool StreamTable::flush(Map::iterator it, TimePoint now) {
  Entry& e = it->second;
  bool progressed = false;
  while (!e.held.empty()) {
    auto first = e.held.begin();
    if (has_hole(bound(e), first->first)) break;
    TunnelFrame frame = std::move(first->second);
    e.held.erase(first);
    if (e.held.empty()) --waiting_;
    progressed = true;
    if (frame.kind == FRAME_CLOSE) {
      erase(it);  // the queue ends once what it holds has been written
      return false;
    }
    // Counted before the hand-over: once the writer has the bytes, the local client can see
    // them (and read the status) before this thread runs again.
    const std::uint64_t n = frame.payload.size();
    status_->add_received(n);
    if (!e.sender.send(StreamItem{std::move(frame.payload), false})) {
      status_->take_back_received(n);
      erase(it);
      return false;
    }
    e.last = frame.counter;
  }
  if (progressed && !e.held.empty()) e.waiting_since = now;
  return true;
}

void StreamTable::flush_waiting(TimePoint now) {
  if (waiting_ == 0) return;
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    if (!it->second.held.empty()) flush(it, now);
    it = next;
  }
}

void StreamTable::on_frame(TunnelFrame&& frame, const ReplayWindow& before,
                           const ReplayWindow& after, TimePoint now) {
  std::lock_guard lock(mutex_);
  window_ = after;
  // Each session's sequence starts at 0, so frames that overtook the first ones are waited for.
  // A sequence that plainly starts elsewhere is taken from its first counter on.
  if (!before.initialized) floor_ = frame.counter <= 127 ? 0 : frame.counter;
  break_lost(before, after);

  auto it = entries_.find(frame.stream_id);
  if (it != entries_.end() && (frame.kind == FRAME_DATA || frame.kind == FRAME_CLOSE)) {
    Entry& e = it->second;
    if (e.last && frame.counter < *e.last) {
      break_stream(it);  // behind bytes already handed on: cannot be put in place
    } else if (e.close_at && frame.counter > *e.close_at) {
      // sent after the stream's own close: dropped
    } else if (frame.kind != FRAME_CLOSE || !e.close_at) {
      if (frame.kind == FRAME_CLOSE) e.close_at = frame.counter;
      if (e.held.empty()) {
        ++waiting_;
        e.waiting_since = now;
      }
      e.held.emplace(frame.counter, std::move(frame));
      flush(it, now);
    }
  }
  // The frame may have filled a hole other streams wait on.
  flush_waiting(now);
}

}  // namespace orvik::connectivity
