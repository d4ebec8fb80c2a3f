#include "rtmp_server/relay_outgoing_bound.h"

#include <algorithm>

namespace velmora {

DropWarning::Clock::time_point DropWarning::due() const {
  auto at = std::min(last_drop + settle, *unreported_since + interval);
  if (last_line) at = std::max(at, *last_line + interval);
  return at;
}

std::int64_t DropWarning::told(Clock::time_point now) {
  waiting = false;
  unreported_since.reset();
  last_line = now;
  return total;
}

OutgoingBound::Clock::duration OutgoingBound::scaled(double seconds) const {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds * time_scale_));
}

void OutgoingBound::restart() {
  rate_window_.clear();
  rate_window_bytes_ = 0;
  skipping_to_keyframe_ = false;
  behind_since_.reset();
}

void OutgoingBound::note_rate(std::int64_t timestamp, std::size_t bytes) {
  constexpr auto kWindowMs = static_cast<std::int64_t>(QUEUE_SECONDS * 1000);
  constexpr std::size_t kMaxSamples = 4096;  // bounds the window whatever the timestamps say
  if (!rate_window_.empty() && timestamp < rate_window_.back().timestamp - kWindowMs) {
    // Time went back (a new base, a wrap): start measuring again.
    rate_window_.clear();
    rate_window_bytes_ = 0;
  }
  if (rate_window_.empty()) rate_window_latest_ = timestamp;
  rate_window_.push_back({timestamp, bytes});
  rate_window_bytes_ += bytes;
  rate_window_latest_ = std::max(rate_window_latest_, timestamp);
  auto newest = std::max(timestamp, rate_window_.front().timestamp);
  bool latest_gone = false;
  while (rate_window_.size() > kMaxSamples ||
         (rate_window_.size() > 1 && rate_window_.front().timestamp < newest - kWindowMs)) {
    latest_gone = latest_gone || rate_window_.front().timestamp == rate_window_latest_;
    rate_window_bytes_ -= rate_window_.front().bytes;
    rate_window_.pop_front();
  }
  // Only the sample cap can drop the latest sample (timestamps out of order); look again then.
  if (latest_gone) {
    rate_window_latest_ = rate_window_.front().timestamp;
    for (auto& sample : rate_window_) rate_window_latest_ = std::max(rate_window_latest_, sample.timestamp);
  }
}

std::size_t OutgoingBound::bound() const {
  // Until half a second of the stream has been seen the rate is unknown: the byte cap alone holds.
  constexpr std::int64_t kMinSpanMs = 500;
  constexpr std::size_t kMinBound = 64 * 1024;
  if (rate_window_.size() < 2) return MAX_QUEUE_BYTES;
  const std::int64_t span = rate_window_latest_ - rate_window_.front().timestamp;
  if (span < kMinSpanMs) return MAX_QUEUE_BYTES;
  double per_window = static_cast<double>(rate_window_bytes_) * (QUEUE_SECONDS * 1000) / static_cast<double>(span);
  return std::clamp(static_cast<std::size_t>(per_window), kMinBound, MAX_QUEUE_BYTES);
}

OutgoingBound::Verdict OutgoingBound::judge(std::size_t queued, std::size_t size, bool droppable, bool keyframe,
                                            Clock::time_point now) {
  // Behind the stream: a run of drops with no pause of 5 s between them. A destination that keeps
  // up recovers from a burst within that (the socket's own buffers let a slow one catch its breath
  // for a second or two); one that stays behind for the whole limit will not catch up on this
  // connection.
  if (behind_since_ && now - last_drop_ > scaled(CATCH_UP_PAUSE)) behind_since_.reset();
  if (behind_since_ && now - *behind_since_ >= scaled(OVER_BOUND_LIMIT)) return Verdict::give_up;
  // An empty queue takes any message, however large, or it could never go out.
  const bool fits = queued == 0 || queued + size <= (droppable ? bound() : MAX_QUEUE_BYTES);
  if (droppable) {
    // Once a frame is dropped, the frames that depend on it are useless: skip to a keyframe.
    if (fits && (!skipping_to_keyframe_ || keyframe)) {
      skipping_to_keyframe_ = false;
      return Verdict::take;
    }
    skipping_to_keyframe_ = true;
  } else if (fits) {
    return Verdict::take;
  }
  if (!behind_since_) behind_since_ = now;
  last_drop_ = now;
  ++dropped_;
  auto& w = *warning_;
  w.total = dropped_;
  w.last_drop = now;
  if (!w.unreported_since) w.unreported_since = now;
  return Verdict::drop;
}

bool OutgoingBound::begin_warning() {
  auto& w = *warning_;
  if (w.waiting) return false;
  w.waiting = true;
  w.settle = scaled(DROP_REPORT_SETTLE);
  w.interval = scaled(DROP_REPORT_INTERVAL);
  return true;
}

}  // namespace velmora
