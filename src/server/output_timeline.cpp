#include "server/output_timeline.h"

#include <algorithm>

namespace velmora {

bool OutputTimeline::timing_jumped(const Medium& m, std::int64_t pts, double arrival) const {
  const std::int64_t step = pts - m.last_pts;
  // Back by more than an encoder's interleaving ever puts it: a restart or a 32-bit wrap.
  if (step < -kTimingJumpMs) return true;
  if (arrival <= 0.0 || m.last_arrival <= 0.0) return false;
  // Ahead of the time that passed between the arrivals: the encoder's clock leapt. (Behind it is
  // an encoder whose sending stalled: the content is continuous, so its spacing is kept.)
  const double arrived_ms = (arrival - m.last_arrival) * 1000.0;
  return static_cast<double>(step) - arrived_ms > static_cast<double>(kTimingJumpMs);
}

bool OutputTimeline::same_content(const Medium& other, std::int64_t pts) {
  return pts >= other.run_start_pts - kRejoinMs && pts <= other.last_pts + kRejoinMs;
}

std::int64_t OutputTimeline::last_out_any() const {
  std::int64_t out = 0;
  bool have = false;
  for (const Medium& m : media_)
    if (m.any) {
      out = have ? std::max(out, m.last_out) : m.last_out;
      have = true;
    }
  return out;
}

void OutputTimeline::record(Medium& m, std::int64_t out, const Message& msg) {
  m.any = true;
  m.last_out = out;
  if (msg.pts) {
    m.last_pts = *msg.pts;
    m.last_arrival = msg.arrival;
  }
  if (msg.seq != 0) m.last_seq = msg.seq;
}

std::int64_t OutputTimeline::stamp(const Message& msg, std::int64_t elapsed_ms) {
  Medium& m = media_[msg.video ? 1 : 0];
  const Medium& other = media_[msg.video ? 0 : 1];
  if (!msg.pts) {
    // No encoder time to keep: the time since the mark, never before this medium's last message.
    const std::int64_t out = m.any ? std::max(elapsed_ms, m.last_out) : elapsed_ms;
    record(m, out, msg);
    return out;
  }
  const std::int64_t pts = *msg.pts;
  // The other medium's run carries this content: joining it keeps the two media in step. Its
  // offset may put this message a little before this medium's last one (held there), not more.
  auto can_join = [&] {
    return other.offset && other.any && same_content(other, pts) &&
           (!m.any || pts + *other.offset >= m.last_out - kJoinSlackMs);
  };

  bool continues = m.offset.has_value() && m.any && !timing_jumped(m, pts, msg.arrival);
  bool joined = false;
  if (continues && msg.seq != 0 && m.last_seq != 0 && msg.seq != m.last_seq + 1) {
    // Content was discarded or repeated before this message. When the other medium has already
    // jumped to this content, this is the same jump: join its new run.
    if (other.run > m.run && can_join()) {
      m.offset = other.offset;
      m.run = other.run;
      m.run_start_pts = pts;
      joined = true;
    } else {
      // Otherwise it still continues the run if it falls where the timeline is now, neither
      // before this medium's last message nor far ahead.
      const std::int64_t at = pts + *m.offset;
      continues = at >= m.last_out && at <= std::max(elapsed_ms, last_out_any()) + kRejoinMs;
    }
  }

  if (!continues && !joined) {
    const bool had_offset = m.offset.has_value();
    if (can_join()) {
      m.offset = other.offset;
      m.run = other.run;
    } else {
      // A timeline's very first message leaves the same room before it: the other medium's first
      // message may be a few frames earlier in the encoder's time (B-frames shift video's).
      const std::int64_t start = std::max(elapsed_ms, (any_sent() ? last_out_any() : 0) + kJumpGapMs);
      m.offset = start - pts;
      m.run = ++runs_;
      if (had_offset) ++rebases_;
    }
    m.run_start_pts = pts;
  }

  std::int64_t out = pts + *m.offset;
  if (m.any && out < m.last_out) out = m.last_out;
  record(m, out, msg);
  return out;
}

void OutputTimeline::restart() {
  media_[0] = Medium{};
  media_[1] = Medium{};
}

}  // namespace velmora
