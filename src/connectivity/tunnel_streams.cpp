#include "connectivity/tunnel_streams.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/log.hpp"
#include "connectivity/tunnel_state.hpp"

namespace orvik::connectivity {

namespace log = base::log;

std::optional<std::uint64_t> FrameCounter::draw() {
  // The last value of the range is never used, and the counter never wraps.
  constexpr std::uint64_t kEnd = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t v = next_.load(std::memory_order_relaxed);
  do {
    if (v == kEnd) return std::nullopt;
  } while (!next_.compare_exchange_weak(v, v + 1, std::memory_order_relaxed));
  return v;
}

std::pair<std::uint64_t, std::uint64_t> FrameCounter::draw_run(std::uint64_t n) {
  constexpr std::uint64_t kEnd = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t v = next_.load(std::memory_order_relaxed);
  std::uint64_t take = 0;
  do {
    take = std::min(n, kEnd - v);
  } while (take > 0 && !next_.compare_exchange_weak(v, v + take, std::memory_order_relaxed));
  return {v, take};
}

std::optional<std::uint32_t> StreamIdCounter::draw() {
  const std::uint64_t v = next_.fetch_add(1, std::memory_order_relaxed);
  if (v == 0 || v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

StreamTable::StreamTable(std::shared_ptr<TunnelStatusCell> status, Duration grace,
                         std::size_t queue_limit)
    : status_(std::move(status)), grace_(grace), queue_limit_(queue_limit) {}

void StreamTable::insert(std::uint32_t id, StreamSender sender,
                         std::shared_ptr<StreamBacklog> backlog) {
  std::lock_guard lock(mutex_);
  Entry e;
  e.sender = std::move(sender);
  e.backlog = std::move(backlog);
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
  if (waiting_ == 0 || holes_.empty()) return std::nullopt;
  return holes_.begin()->second.found + grace_;
}

void StreamTable::expire(TimePoint now) {
  std::lock_guard lock(mutex_);
  expire_holes(now);
  flush_waiting();
}

StreamTable::Map::iterator StreamTable::erase(Map::iterator it) {
  if (!it->second.held.empty()) --waiting_;
  return entries_.erase(it);
}

StreamTable::Map::iterator StreamTable::break_stream(Map::iterator it) {
  log::warn(
      "app_core::tunnel",
      fmt::format("[tunnel] Stream {} reset: a downlink frame it may own was lost", it->first));
  return reset_stream(it);
}

StreamTable::Map::iterator StreamTable::reset_stream(Map::iterator it) {
  it->second.sender.send(StreamItem{{}, true});
  return erase(it);
}

std::optional<std::uint64_t> StreamTable::bound(const Entry& e) {
  if (e.registered_at && e.last) return std::max(*e.registered_at, *e.last);
  return e.last ? e.last : e.registered_at;
}

StreamTable::Wait StreamTable::hole_between(std::optional<std::uint64_t> lower,
                                            std::uint64_t upper) const {
  if (lower && *lower == std::numeric_limits<std::uint64_t>::max()) return Wait::None;
  // The smallest missing counter above `lower`.
  std::optional<std::uint64_t> first;
  auto it = lower ? holes_.upper_bound(*lower) : holes_.begin();
  if (lower && it != holes_.begin() && std::prev(it)->second.last > *lower) {
    first = *lower + 1;
  } else if (it != holes_.end()) {
    first = it->first;
  }
  if (!first || *first >= upper) return Wait::None;
  const std::uint64_t oldest = window_.highest >= 127 ? window_.highest - 127 : 0;
  return *first < oldest ? Wait::Lost : Wait::Fillable;
}

void StreamTable::add_hole(std::uint64_t first, std::uint64_t last, TimePoint now) {
  holes_.emplace(first, Hole{last, now});
}

void StreamTable::fill_hole(std::uint64_t counter) {
  auto it = holes_.upper_bound(counter);
  if (it == holes_.begin()) return;
  --it;
  const std::uint64_t first = it->first;
  const Hole hole = it->second;
  if (hole.last < counter) return;
  holes_.erase(it);
  if (first < counter) holes_.emplace(first, Hole{counter - 1, hole.found});
  if (counter < hole.last) holes_.emplace(counter + 1, Hole{hole.last, hole.found});
}

void StreamTable::expire_holes(TimePoint now) {
  while (!holes_.empty() && holes_.begin()->second.found + grace_ <= now) {
    const std::uint64_t first = holes_.begin()->first;
    const std::uint64_t last = holes_.begin()->second.last;
    holes_.erase(holes_.begin());
    if (waiting_ == 0) continue;
    // A stream that received a frame after the hole may have lost it. One that received
    // nothing since could not have: the hole is simply not its own.
    for (auto it = entries_.begin(); it != entries_.end();) {
      const Entry& e = it->second;
      bool hit = false;
      if (!e.held.empty()) {
        const auto lower = bound(e);
        const std::uint64_t lo = lower ? std::max(first, *lower + 1) : first;
        hit = lo <= last && lo < e.held.rbegin()->first;
      }
      it = hit ? break_stream(it) : std::next(it);
    }
  }
}

bool StreamTable::deliver(Map::iterator it, TunnelFrame&& frame) {
  Entry& e = it->second;
  const std::uint64_t n = frame.payload.size();
  const std::size_t queued = e.backlog->load(std::memory_order_relaxed);
  if (queued + n > queue_limit_) {
    log::warn("app_core::tunnel",
              fmt::format("[tunnel] Stream {} reset: its local client does not read ({} bytes "
                          "queued)",
                          it->first, queued));
    reset_stream(it);
    return false;
  }
  // Counted before the hand-over: once the writer has the bytes, the local client can see
  // them (and read the status) before this thread runs again.
  status_->add_received(n);
  e.backlog->fetch_add(n, std::memory_order_relaxed);
  if (!e.sender.send(StreamItem{std::move(frame.payload), false})) {
    status_->take_back_received(n);
    e.backlog->fetch_sub(n, std::memory_order_relaxed);
    erase(it);
    return false;
  }
  e.last = frame.counter;
  return true;
}

bool StreamTable::flush(Map::iterator it) {
  Entry& e = it->second;
  while (!e.held.empty()) {
    auto first = e.held.begin();
    const Wait wait = hole_between(bound(e), first->first);
    if (wait == Wait::Fillable) break;
    if (wait == Wait::Lost) {
      break_stream(it);
      return false;
    }
    TunnelFrame frame = std::move(first->second);
    e.held.erase(first);
    if (e.held.empty()) --waiting_;
    if (frame.kind == FRAME_CLOSE) {
      erase(it);  // the queue ends once what it holds has been written
      return false;
    }
    if (!deliver(it, std::move(frame))) return false;
  }
  return true;
}

void StreamTable::flush_waiting() {
  if (waiting_ == 0) return;
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    if (!it->second.held.empty()) flush(it);
    it = next;
  }
}

void StreamTable::on_frame(TunnelFrame&& frame, const ReplayWindow& before,
                           const ReplayWindow& after, TimePoint now) {
  std::lock_guard lock(mutex_);
  // Grace times that ended before this frame came are over first: a stream that received
  // nothing in its grace time keeps going.
  expire_holes(now);
  window_ = after;
  const std::uint64_t counter = frame.counter;
  if (!before.initialized) {
    // Each session's sequence starts at 0, so frames that overtook the first ones are waited
    // for. A sequence that plainly starts elsewhere is taken from its first counter on.
    if (counter > 0 && counter <= 127) add_hole(0, counter - 1, now);
  } else if (counter > before.highest) {
    if (counter > before.highest + 1) add_hole(before.highest + 1, counter - 1, now);
  } else {
    fill_hole(counter);
  }

  auto it = entries_.find(frame.stream_id);
  if (it != entries_.end() && (frame.kind == FRAME_DATA || frame.kind == FRAME_CLOSE)) {
    Entry& e = it->second;
    if (e.last && counter < *e.last) {
      break_stream(it);  // behind bytes already handed on: cannot be put in place
    } else if (e.close_at && counter > *e.close_at) {
      // sent after the stream's own close: dropped
    } else if (frame.kind != FRAME_CLOSE || !e.close_at) {
      if (frame.kind == FRAME_CLOSE) e.close_at = counter;
      if (e.held.empty()) ++waiting_;
      e.held.emplace(counter, std::move(frame));
      flush(it);
    }
  }
  // The frame may have filled a hole other streams wait on, or moved the window past one.
  flush_waiting();
}

}  // namespace orvik::connectivity
