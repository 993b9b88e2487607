#pragma once
// The receiving side of the stream multiplex: which local connection each opened frame belongs
// to, and the counters handed out for sending. Kept apart from the sockets so that the rules
// can be checked directly.
//
// Frames carry one counter sequence per direction, shared by all streams, and UDP may drop or
// reorder them. Within one stream the appliance sends in order, so a stream's frame is handed on
// only once no counter below it that the stream could own is still missing. A missing counter
// (a hole) waits for its grace time: if it turns up, whichever stream it belongs to, the frames
// it held back go on. If it does not, every stream that received a frame after it could have
// lost it, and those connections are reset instead of being handed bytes with a hole in them;
// a stream that received nothing since before the hole could not have been harmed, and keeps
// going. A hole that can no longer arrive (it left the replay window) resets the streams that
// wait on it at once.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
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
// Bytes handed to a stream's queue and not yet written to its local client. The table adds, the
// stream's writer takes off what it wrote.
using StreamBacklog = std::atomic<std::size_t>;

// Counter of sealed frames: 0 to 2^64 - 2, each once, then exhausted for good.
class FrameCounter {
 public:
  explicit FrameCounter(std::uint64_t start = 0) : next_(start) {}
  std::optional<std::uint64_t> draw();
  // Up to `n` values in a row: the first and how many were drawn (fewer than `n`, perhaps none,
  // only at the end of the range).
  std::pair<std::uint64_t, std::uint64_t> draw_run(std::uint64_t n);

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

  // `grace`: how long a missing counter is waited for. `queue_limit`: the backlog at which a
  // stream whose local client does not read is reset (the appliance has no way to slow down).
  StreamTable(std::shared_ptr<TunnelStatusCell> status, Duration grace, std::size_t queue_limit);

  // Connection side.
  void insert(std::uint32_t id, StreamSender sender, std::shared_ptr<StreamBacklog> backlog);
  void remove(std::uint32_t id);

  // Reader side: one frame that open_frame accepted; `before` is the window as it stood before
  // that call, `after` as it stands now. Adds delivered payload bytes to `bytes_received`.
  void on_frame(TunnelFrame&& frame, const ReplayWindow& before, const ReplayWindow& after,
                TimePoint now);
  // The earliest end of a grace time that a waiting stream depends on, if any stream waits.
  std::optional<TimePoint> next_deadline() const;
  // Ends the grace times that have passed.
  void expire(TimePoint now);

  std::size_t size() const;
  bool contains(std::uint32_t id) const;

 private:
  struct Entry {
    StreamSender sender;
    std::shared_ptr<StreamBacklog> backlog;
    std::optional<std::uint64_t> registered_at;  // highest downlink counter when inserted
    std::optional<std::uint64_t> last;           // counter of the last frame handed on
    std::map<std::uint64_t, TunnelFrame> held;   // waiting for a missing counter below them
    std::optional<std::uint64_t> close_at;       // counter of a held FRAME_CLOSE
  };
  using Map = std::map<std::uint32_t, Entry>;
  // Missing counters [first, last], all found missing at `found`.
  struct Hole {
    std::uint64_t last = 0;
    TimePoint found{};
  };
  enum class Wait { None, Fillable, Lost };

  // Counters at or below it cannot belong to the stream.
  static std::optional<std::uint64_t> bound(const Entry& e);
  // Whether a hole lies in (lower, upper), and whether it can still be filled.
  Wait hole_between(std::optional<std::uint64_t> lower, std::uint64_t upper) const;
  void add_hole(std::uint64_t first, std::uint64_t last, TimePoint now);
  void fill_hole(std::uint64_t counter);
  // Ends the holes whose grace time has passed, resetting the streams that received frames
  // after them.
  void expire_holes(TimePoint now);
  // Hands on what no longer waits; false when the entry is gone.
  bool flush(Map::iterator it);
  void flush_waiting();
  bool deliver(Map::iterator it, TunnelFrame&& frame);
  Map::iterator erase(Map::iterator it);
  // Resets the stream's connection; break_stream also logs that a frame was lost.
  Map::iterator break_stream(Map::iterator it);
  Map::iterator reset_stream(Map::iterator it);

  mutable std::mutex mutex_;
  std::shared_ptr<TunnelStatusCell> status_;
  Duration grace_;
  std::size_t queue_limit_;
  Map entries_;
  std::map<std::uint64_t, Hole> holes_;  // disjoint, by first counter; found times ascend with it
  ReplayWindow window_;
  std::size_t waiting_ = 0;  // entries with held frames
};

}  // namespace orvik::connectivity
