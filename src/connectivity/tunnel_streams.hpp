#pragma once
// The receiving side of the stream multiplex: which local connection each opened frame belongs
// to, and the counters handed out for sending. Kept apart from the sockets so that the rules
// can be checked directly.
//
// Frames carry one counter sequence per direction, shared by all streams, and UDP may drop or
// reorder them. Within one stream the appliance sends in order, so a stream's frame is handed on
// only once no counter below it that the stream could own is still missing: a missing counter
// that turns up for another stream releases it, one that turns up for this stream is put in its
// place first. A counter that can no longer arrive (it left the replay window, or the stream
// waited past its grace time) breaks every stream that could have owned it, and their
// connections are reset instead of being handed bytes with a hole in them.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "base/async/channel.hpp"
#include "connectivity/tunnel_protocol.hpp"

namespace orvik::connectivity {

class TunnelStatusCell;

// One entry of a stream's queue: a payload, or the mark that the stream lost data.
struct StreamItem {
  Bytes payload;
  bool broken = false;
};
using StreamSender = base::async::Sender<StreamItem>;
using StreamReceiver = base::async::Receiver<StreamItem>;

// Counter of sealed frames: 0 to 2^64 - 2, each once, then exhausted for good.
class FrameCounter {
 public:
  explicit FrameCounter(std::uint64_t start = 0) : next_(start) {}
  std::optional<std::uint64_t> draw();

 private:
  std::atomic<std::uint64_t> next_;
};

// Stream ids: 1 to 2^32 - 1, each once, then exhausted for good.
class StreamIdCounter {
 public:
  explicit StreamIdCounter(std::uint64_t start = 1) : next_(start) {}
  std::optional<std::uint32_t> draw();

 private:
  std::atomic<std::uint64_t> next_;  // wider than the ids, so it cannot wrap
};

class StreamTable {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  // `grace`: how long a stream's frames may wait for a missing counter below them.
  StreamTable(std::shared_ptr<TunnelStatusCell> status, Duration grace);

  // Connection side.
  void insert(std::uint32_t id, StreamSender sender);
  void remove(std::uint32_t id);

  // Reader side: one frame that open_frame accepted; `before` is the window as it stood before
  // that call, `after` as it stands now. Adds delivered payload bytes to `bytes_received`.
  void on_frame(TunnelFrame&& frame, const ReplayWindow& before, const ReplayWindow& after,
                TimePoint now);
  // The earliest time at which a waiting stream gives up, if any waits.
  std::optional<TimePoint> next_deadline() const;
  // Breaks the streams that have waited past their grace time.
  void expire(TimePoint now);

  std::size_t size() const;
  bool contains(std::uint32_t id) const;

 private:
  struct Entry {
    StreamSender sender;
    std::optional<std::uint64_t> registered_at;  // highest downlink counter when inserted
    std::optional<std::uint64_t> last;           // counter of the last frame handed on
    std::map<std::uint64_t, TunnelFrame> held;   // waiting for a missing counter below them
    std::optional<std::uint64_t> close_at;       // counter of a held FRAME_CLOSE
    TimePoint waiting_since{};
  };
  using Map = std::map<std::uint32_t, Entry>;

  // Counters below which nothing can belong to the stream any more.
  static std::optional<std::uint64_t> bound(const Entry& e);
  // A counter in (lower, upper) at or above the floor, inside the window, not received yet.
  bool has_hole(std::optional<std::uint64_t> lower, std::uint64_t upper) const;
  void break_lost(const ReplayWindow& before, const ReplayWindow& after);
  // Hands on what no longer waits; false when the entry is gone.
  bool flush(Map::iterator it, TimePoint now);
  void flush_waiting(TimePoint now);
  Map::iterator erase(Map::iterator it);
  Map::iterator break_stream(Map::iterator it);

  mutable std::mutex mutex_;
  std::shared_ptr<TunnelStatusCell> status_;
  Duration grace_;
  Map entries_;
  ReplayWindow window_;
  std::uint64_t floor_ = 0;  // counters below it are not known to exist
  std::size_t waiting_ = 0;  // entries with held frames
};

}  // namespace orvik::connectivity
