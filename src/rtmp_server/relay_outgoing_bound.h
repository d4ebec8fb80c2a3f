#pragma once
// The relay's outgoing bound: how much of the stream may wait for the destination, which message
// is dropped at the bound, when a destination that stays behind counts as lost, and when the warning
// about drops is due. Plain state and arithmetic: the relay measures its queue and the clock, acts
// on the verdict and writes the warning; nothing here touches a socket.
//
// Usage (on the relay's loop):
//   bound.note_rate(timestamp, framed_size);                  // every message offered
//   switch (bound.judge(queued, framed_size, droppable, keyframe, Clock::now())) { ... }
//   if (verdict == Verdict::drop && bound.begin_warning()) spawn a task that waits until
//     bound.warning()->due() (or the connection closes), then logs bound.warning()->told(now);
// The bound is at most QUEUE_SECONDS of the stream's recent byte rate, never above MAX_QUEUE_BYTES.
// Only droppable messages (video frames) are held to the rate-based bound, and once one is dropped
// the frames up to the next keyframe follow it; the rest (audio, sequence headers, metadata) is
// held to MAX_QUEUE_BYTES alone. An empty queue takes any message, however large.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

namespace velmora {

// When the warning about drops is due. A burst (a large decrease of the delay makes seconds of the
// stream due at once) drops many messages in a moment: the warning waits until no drop has come for
// `settle`, so that it tells the total rather than the first drop, but no longer than `interval`
// after the first drop it has not told; lines are `interval` apart at least. Shared with the task
// that writes the line, so the total is told even when the relay goes away first.
struct DropWarning {
  using Clock = std::chrono::steady_clock;

  std::int64_t total = 0;  // the relay's drop count when the line is written
  Clock::time_point last_drop{};
  std::optional<Clock::time_point> unreported_since;  // the first drop not yet in a line
  std::optional<Clock::time_point> last_line;
  bool waiting = false;  // a task is on its way to write the line
  Clock::duration settle{};
  Clock::duration interval{};

  Clock::time_point due() const;
  // The line is written now: returns the total it tells.
  std::int64_t told(Clock::time_point now);
};

class OutgoingBound {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::size_t MAX_QUEUE_BYTES = 8 * 1024 * 1024;
  static constexpr double QUEUE_SECONDS = 2.0;
  // Dropping at the bound in a run with no pause of CATCH_UP_PAUSE seconds, for OVER_BOUND_LIMIT
  // seconds, gives the connection up.
  static constexpr double OVER_BOUND_LIMIT = 30.0;
  static constexpr double CATCH_UP_PAUSE = 5.0;
  static constexpr double DROP_REPORT_SETTLE = 1.0;
  static constexpr double DROP_REPORT_INTERVAL = 5.0;

  enum class Verdict {
    take,     // the message joins the queue
    drop,     // the message is dropped and counted
    give_up,  // the destination has stayed behind for too long: the connection is lost
  };

  OutgoingBound() : warning_(std::make_shared<DropWarning>()) {}

  // Multiplies every duration above (tests shrink them).
  void set_time_scale(double scale) { time_scale_ = scale; }

  // A new connection: the rate is measured afresh, no frame is being skipped, nothing is behind.
  // The drop count and the warning run on.
  void restart();
  // Counts a message of `bytes` at stream time `timestamp` (ms) towards the recent byte rate.
  void note_rate(std::int64_t timestamp, std::size_t bytes);
  // The bound now, from the recent byte rate.
  std::size_t bound() const;
  // Whether a message of `size` bytes may join a queue that holds `queued`. A drop is counted.
  Verdict judge(std::size_t queued, std::size_t size, bool droppable, bool keyframe, Clock::time_point now);

  // Messages dropped since the bound was made.
  std::int64_t dropped() const { return dropped_; }
  // After a drop: true when no warning is on its way, and one is now (the caller starts it).
  bool begin_warning();
  const std::shared_ptr<DropWarning>& warning() const { return warning_; }

 private:
  struct RateSample {
    std::int64_t timestamp;
    std::size_t bytes;
  };

  Clock::duration scaled(double seconds) const;

  std::deque<RateSample> rate_window_;
  std::size_t rate_window_bytes_ = 0;
  std::int64_t rate_window_latest_ = 0;  // the latest timestamp in the window
  bool skipping_to_keyframe_ = false;
  std::optional<Clock::time_point> behind_since_;  // first drop of the current run of drops
  Clock::time_point last_drop_{};
  std::int64_t dropped_ = 0;
  std::shared_ptr<DropWarning> warning_;
  double time_scale_ = 1.0;
};

}  // namespace velmora
