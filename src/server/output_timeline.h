#pragma once
// The timestamps the destination gets. Within a continuous run of released messages each goes out
// at the encoder's own timestamp plus an offset, so the stream keeps the encoder's spacing (its
// bursts of sending do not become judder, B-frames stay in order) and audio stays where the
// encoder put it against video: both media share the offset of the run they are in.
//
// The offset moves only where the content jumps: a message whose medium skipped or repeated
// content (its arrival numbers do not follow) and that no longer fits the timeline, an encoder
// timestamp that goes back or leaps against the arrival clock (a restart, a 32-bit wrap), or a
// restart of the timeline (a new connection or stream). The message after a jump joins the other
// medium's run when that run already carries the same content; otherwise it starts a new run at
// the time since the forwarding time mark, and never before what either medium has already sent,
// so the timeline never goes back.
//
// Plain state on the server loop; the caller supplies the time since the mark.

#include <cstdint>
#include <optional>

namespace velmora {

class OutputTimeline {
 public:
  struct Message {
    bool video = false;
    // The encoder's RTMP timestamp (ms); without one the message goes out at `elapsed_ms`.
    std::optional<std::int64_t> pts;
    // Arrival time in seconds on the buffer's clock (0: unknown).
    double arrival = 0.0;
    // Arrival number in its medium's queue (0: none); a number that does not follow the last one
    // stamped on that medium means content was discarded or repeated in between.
    std::uint64_t seq = 0;
  };

  // A message's content may lie this far ahead of the timeline's present and still count as
  // continuing it (a small gap in what was released is kept as a gap, not re-based away).
  static constexpr std::int64_t kRejoinMs = 500;
  // The encoder's clock may run this far from the arrival clock between two messages of one
  // medium (encoders hand messages over in bursts) before its timestamps count as jumping.
  static constexpr std::int64_t kTimingJumpMs = 1000;
  // A new run starts this far after the last message sent (a timeline's first run this far after
  // its start), so that the other medium's first message of the same jump, which may be a few
  // frames earlier in the encoder's time, still fits.
  static constexpr std::int64_t kJumpGapMs = 100;
  // Joining the other medium's run may put a message this far before its own medium's last one;
  // it then goes out at that last time (a few messages at a jump, never a step back).
  static constexpr std::int64_t kJoinSlackMs = 100;

  // The outgoing timestamp of `m`, forwarded `elapsed_ms` after the forwarding time mark.
  std::int64_t stamp(const Message& m, std::int64_t elapsed_ms);
  // The next message starts a new timeline (a fresh connection, a new stream).
  void restart();
  // How often a jump started a new run (joining the other medium's run is not counted).
  std::int64_t rebases() const { return rebases_; }

 private:
  struct Medium {
    std::optional<std::int64_t> offset;
    bool any = false;  // a message has been stamped since the restart
    std::int64_t last_out = 0;
    std::int64_t last_pts = 0;
    double last_arrival = 0.0;
    std::uint64_t last_seq = 0;
    std::int64_t run_start_pts = 0;  // the encoder time at which the current run began
    std::uint64_t run = 0;           // which run it is on (runs are numbered as they start)
  };

  bool timing_jumped(const Medium& m, std::int64_t pts, double arrival) const;
  // Whether `pts` lies in the content `other` is sending on its current run.
  static bool same_content(const Medium& other, std::int64_t pts);
  std::int64_t last_out_any() const;
  bool any_sent() const { return media_[0].any || media_[1].any; }
  void record(Medium& m, std::int64_t out, const Message& msg);

  Medium media_[2];  // audio, video
  std::int64_t rebases_ = 0;
  std::uint64_t runs_ = 0;
};

}  // namespace velmora
