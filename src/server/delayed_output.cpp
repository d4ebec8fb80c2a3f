#include "server/delayed_output.h"

#include "common/scope_exit.h"
#include "server/controller_detail.h"
#include "rtmp_server/relay_outgoing_bound.h"
#include "rtmp_server/wire/message.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace asio = boost::asio;

namespace velmora {
using controller_detail::log;
using controller_detail::true_false_text;

namespace {

// Media released while a fresh connection gets its headers: about 10 s of a 6 Mbit/s stream.
constexpr std::size_t kMaxHeldForHeaders = 8u << 20;

// Skipped pass-through pictures awaiting their replay: more than the buffer's span holds at 60 fps.
constexpr std::size_t kMaxSkippedLive = 1u << 16;

// Counts a released packet as on its way to the relay: forward_finished or a loss takes it off
// again.
void count_in_flight(std::atomic<int>& n) { n.fetch_add(1, std::memory_order_acq_rel); }

}  // namespace

DelayedOutput::DelayedOutput(asio::any_io_executor ex, Owner owner)
    : ex_(std::move(ex)),
      owner_(std::move(owner)),
      // The relay's own outgoing bound: what the destination would have to take at once anyway.
      first_hold_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(OutgoingBound::QUEUE_SECONDS)),
                  OutgoingBound::MAX_QUEUE_BYTES) {}

// ---------------------------------------------------------------------------------------------
// The stream

void DelayedOutput::new_stream() {
  forward_lost_.store(0, std::memory_order_relaxed);
  forward_written_.store(0, std::memory_order_relaxed);
  forward_cut_.store(0, std::memory_order_relaxed);
  video_lost_on_way_.store(false, std::memory_order_relaxed);
  last_write_ns_.store(0, std::memory_order_relaxed);
  loss_window_.reset();
  timeline_.restart();
  first_hold_armed_ = false;
  skipped_live_.clear();
}

void DelayedOutput::count_lost() {
  forward_lost_.fetch_add(1, std::memory_order_relaxed);
  loss_window_.add_lost();
}

void DelayedOutput::count_skipped(bool cut) {
  if (cut)
    forward_cut_.fetch_add(1, std::memory_order_relaxed);
  else
    count_lost();
}

void DelayedOutput::settle_skipped_live_before(std::uint64_t seq) {
  const auto end = skipped_live_.lower_bound(seq);
  for (auto it = skipped_live_.begin(); it != end; ++it) count_skipped(it->second);
  skipped_live_.erase(skipped_live_.begin(), end);
}

void DelayedOutput::request_relay() {
  // One check queued at a time: an outage must not post a task for every dropped packet.
  if (relay_check_posted_.exchange(true, std::memory_order_acq_rel)) return;
  asio::post(ex_, [this] {
    relay_check_posted_.store(false, std::memory_order_release);
    owner_.ensure_relay();
  });
}

void DelayedOutput::note_send_failure(const char* what) {
  if (auto held = send_failure_log_.admit()) {
    if (*held == 0)
      log()->warn("{} not forwarded: the Twitch connection is down", what);
    else
      log()->warn("{} not forwarded: the Twitch connection is down ({} more since the last report)", what, *held);
  }
}

void DelayedOutput::connection_made() {
  send_failure_log_.reset();
  // A fresh connection forwards once something is written on it, not on the strength of the last.
  last_write_ns_.store(0, std::memory_order_relaxed);
}

std::shared_ptr<RelayLink> DelayedOutput::connected_relay() const {
  auto relay = owner_.relay();
  return relay && relay->is_connected() ? relay : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Release callbacks and the hand-off to the loop

void DelayedOutput::release_video(const Packet& frame) {
  auto relay = owner_.relay();
  const bool connected = relay && relay->is_connected();
  const bool loop = event_loop_known_.load(std::memory_order_acquire);
  // While the stream's first connection is made, the loop holds what is released for it.
  if (loop && (connected || holding_first_connection_.load(std::memory_order_acquire))) {
    count_in_flight(forwards_in_flight_);
    hand_to_loop(frame, true);
    return;
  }
  count_lost_video();
  log()->debug("Video not forwarded: forwarder={}, connected={}, loop={}", true_false_text(relay != nullptr),
               true_false_text(connected), true_false_text(loop));
  if (loop) request_relay();
}

void DelayedOutput::release_audio(const Packet& frame) {
  auto relay = owner_.relay();
  const bool loop = event_loop_known_.load(std::memory_order_acquire);
  if (loop && ((relay && relay->is_connected()) || holding_first_connection_.load(std::memory_order_acquire))) {
    count_in_flight(forwards_in_flight_);
    hand_to_loop(frame, false);
    return;
  }
  count_lost();
  if (loop) request_relay();
}

void DelayedOutput::hand_to_loop(const Packet& frame, bool video) {
  bool first;
  bool here = false;
  {
    std::lock_guard lk(released_mu_);
    first = released_.empty();
    // Released on the loop while it handles what the encoder sent (delay 0 with nothing queued, or
    // the live pass-through of a build): forwarded here rather than through another turn of the
    // loop, unless packets handed over before it are still waiting.
    if (first && on_loop_thread() && in_ingest_burst_ && !forwarding_released_)
      here = true;
    else
      released_.push_back({frame, video});
  }
  if (here) {
    // The relay holds the writes until the ingest has read all that arrived: what one read
    // brought in leaves in one system call.
    if (!burst_batch_ && (burst_batch_ = connected_relay())) burst_batch_->begin_batch();
    forward_one(frame, video);
    return;
  }
  // One wake-up of the loop per batch: later packets find the drain already on its way.
  if (first) asio::post(ex_, [this] { forward_released(); });
}

void DelayedOutput::on_ingest_caught_up() {
  in_ingest_burst_ = false;
  if (auto relay = std::move(burst_batch_)) relay->end_batch();
}

bool DelayedOutput::on_loop_thread() const {
  auto* io = ex_.target<asio::io_context::executor_type>();
  return io && io->running_in_this_thread();
}

void DelayedOutput::forward_released() {
  on_ingest_caught_up();  // what went out before these goes first
  {
    std::lock_guard lk(released_mu_);
    forwarding_batch_.swap(released_);
  }
  // Forwarded in release order: a quick send writes (or queues) at once, so the relay gets the
  // packets in the order the buffer let them out.
  // Several packets leave the relay together: one system call for the lot rather than one each.
  std::shared_ptr<RelayLink> batch = forwarding_batch_.size() > 1 ? connected_relay() : nullptr;
  if (batch) batch->begin_batch();
  forwarding_released_ = true;
  ScopeExit end_batch([&] {
    forwarding_released_ = false;
    if (batch) batch->end_batch();
  });
  for (auto& r : forwarding_batch_) forward_one(std::move(r.packet), r.video);
  forwarding_batch_.clear();
}

// ---------------------------------------------------------------------------------------------
// Holds: the first connection, and a fresh connection's headers

void DelayedOutput::hold_for_first_connection() {
  if (first_hold_armed_) return;
  first_hold_armed_ = true;
  holding_first_connection_.store(true, std::memory_order_release);
}

void DelayedOutput::forward_first_hold() {
  if (!holding_first_connection_.load(std::memory_order_relaxed)) return;
  holding_first_connection_.store(false, std::memory_order_release);
  auto held = first_hold_.take();
  if (held.empty()) return;
  if (!relay_started_at_) relay_started_at_ = held.front().released_at;
  auto batch = connected_relay();
  if (batch) batch->begin_batch();
  for (auto& e : held) forward_one(std::move(e.packet), e.video, e.released_at);
  if (batch) batch->end_batch();
}

void DelayedOutput::drop_first_hold() {
  if (!holding_first_connection_.load(std::memory_order_relaxed)) return;
  holding_first_connection_.store(false, std::memory_order_release);
  for (auto n = first_hold_.clear(); n > 0; --n) {
    count_lost();
    forwards_in_flight_.fetch_sub(1, std::memory_order_acq_rel);
  }
}

void DelayedOutput::hold_for_headers(const std::shared_ptr<RelayLink>& relay) {
  hold_for_header(relay);
  video_needs_keyframe_ = true;
  skipped_to_keyframe_ = 0;
  keyframe_wait_is_cut_ = false;
  video_lost_on_way_.store(false, std::memory_order_relaxed);  // this wait accounts for it
}

void DelayedOutput::hold_for_header(const std::shared_ptr<RelayLink>& relay) {
  // Each hold ends with its own headers_sent(); those of a relay this one replaced end with it.
  if (priming_relay_ != relay) {
    priming_relay_ = relay;
    priming_holds_ = 0;
  }
  ++priming_holds_;
}

void DelayedOutput::headers_sent(const std::shared_ptr<RelayLink>& relay) {
  // A relay that replaced this one meanwhile holds what was released until its own items are out.
  if (priming_relay_ == relay && --priming_holds_ <= 0) forward_held_for_headers();
}

void DelayedOutput::forward_held_for_headers() {
  priming_relay_.reset();
  priming_holds_ = 0;
  held_for_headers_bytes_ = 0;
  auto held = std::move(held_for_headers_);
  held_for_headers_.clear();
  for (auto& r : held) forward_one(std::move(r.packet), r.video);
}

// ---------------------------------------------------------------------------------------------
// Forwarding

void DelayedOutput::forward_one(Packet frame, bool video, std::optional<Clock::time_point> released_at) {
  // A released packet that goes nowhere: lost, and no longer on its way.
  auto lose = [this, video] {
    if (video)
      count_lost_video();
    else
      count_lost();
    forwards_in_flight_.fetch_sub(1, std::memory_order_acq_rel);
  };
  if (holding_first_connection_.load(std::memory_order_relaxed)) {
    // The destination has not accepted the stream's first publish yet: kept, still on its way.
    for (auto dropped = first_hold_.add(std::move(frame), video, Clock::now()); dropped > 0; --dropped) lose();
    return;
  }
  auto relay = owner_.relay();
  if (!relay || relay == closing_relay_) {
    lose();
    return;
  }
  if (relay == priming_relay_) {
    // Bounded like the relay's own queue: what does not fit is lost, as it would be there.
    if (held_for_headers_bytes_ + frame.data.size() <= kMaxHeldForHeaders) {
      held_for_headers_bytes_ += frame.data.size();
      held_for_headers_.push_back({std::move(frame), video});
    } else {
      lose();
    }
    return;
  }
  if (video && frame.seq != 0) {
    // Pictures that do not follow the last one released (a skip to live, a build's start or
    // switch, pruning, a picture lost on the way) refer to pictures the destination never got:
    // video waits for the next keyframe, as on a fresh connection.
    if (frame.seq != last_video_seq_ + 1 && !video_needs_keyframe_) {
      log()->debug("Released video jumped from picture {} to {}; waiting for a keyframe", last_video_seq_, frame.seq);
      video_needs_keyframe_ = true;
      skipped_to_keyframe_ = 0;
      keyframe_wait_is_cut_ = jump_is_cut(frame);
    }
    last_video_seq_ = frame.seq;
    if (!frame.still_queued) settle_skipped_live_before(frame.seq);
  }
  if (video && video_needs_keyframe_) {
    if (!rtmp::is_keyframe(frame.data.span())) {
      ++skipped_to_keyframe_;
      // Its place on the timeline still counts: audio of the same moments goes out meanwhile, and
      // the keyframe must come after it by the encoder's distance, not start a run of its own.
      timeline_.stamp(timeline_message(frame, video), forward_timestamp());
      if (frame.still_queued) {
        // The build's replay may still send it: counted once that is known.
        if (skipped_live_.size() < kMaxSkippedLive) skipped_live_.emplace(frame.seq, keyframe_wait_is_cut_);
      } else if (auto it = skipped_live_.find(frame.seq); it != skipped_live_.end()) {
        // Skipped live and again in the replay: it never goes out.
        count_skipped(it->second);
        skipped_live_.erase(it);
      } else if (!frame.sent_before) {
        // A picture the build's live pass-through already sent is no loss to viewers.
        count_skipped(keyframe_wait_is_cut_);
      }
      forwards_in_flight_.fetch_sub(1, std::memory_order_acq_rel);
      return;
    }
    video_needs_keyframe_ = false;
    if (skipped_to_keyframe_ > 0)
      log()->debug("Video forwarded from a keyframe on; {} frames before it skipped", skipped_to_keyframe_);
  }
  // Skipped live, it goes out in the replay after all.
  if (video && !frame.still_queued && !skipped_live_.empty()) skipped_live_.erase(frame.seq);
  const std::int64_t elapsed = released_at ? forward_timestamp_at(*released_at) : forward_timestamp();
  const std::int64_t ts = timeline_.stamp(timeline_message(frame, video), elapsed);
  switch (relay->try_send(video, frame.data, ts)) {
    case QuickSend::sent:
      forward_finished(relay, video, true);
      return;
    case QuickSend::failed:
      forward_finished(relay, video, false);
      return;
    case QuickSend::pending:
      return;  // the relay's send listener reports it
  }
}

void DelayedOutput::forward_finished(const std::shared_ptr<RelayLink>& relay, bool video, bool sent) {
  if (note_forward_result(relay, video, sent)) owner_.connection_lost(relay);
  forwards_in_flight_.fetch_sub(1, std::memory_order_acq_rel);
}

OutputTimeline::Message DelayedOutput::timeline_message(const Packet& frame, bool video) {
  return {.video = video, .pts = frame.pts, .arrival = frame.timestamp, .seq = frame.seq};
}

bool DelayedOutput::jump_is_cut(const Packet& frame) {
  const bool lost_on_way = video_lost_on_way_.exchange(false, std::memory_order_relaxed);
  // A jump with nothing discarded (a build's live pass-through going ahead of what is queued, its
  // switch going back) or with only a delay change's cut is the streamer's doing.
  return !lost_on_way && frame.discarded_before != Packet::Discarded::lost;
}

std::int64_t DelayedOutput::forward_timestamp_at(Clock::time_point at) {
  if (!relay_started_at_) relay_started_at_ = at;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - *relay_started_at_).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

bool DelayedOutput::is_forwarding_now() const {
  auto relay = owner_.relay();
  if (!relay || !relay->is_connected()) return false;
  const auto last = last_write_ns_.load(std::memory_order_relaxed);
  if (last == 0) return false;
  const auto now = Clock::now().time_since_epoch().count();
  return now - last <= std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(2)).count();
}

bool DelayedOutput::note_forward_result(const std::shared_ptr<RelayLink>& relay, bool video, bool sent) {
  if (sent) {
    forward_written_.fetch_add(1, std::memory_order_relaxed);
    loss_window_.add_sent();
    last_write_ns_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    if (video) fail_count_ = 0;
    return false;
  }
  count_lost();
  // A relay that drops at its queue bound stays connected and warns of the drops itself: this
  // warning is only for a connection that is down.
  const bool connection_down = !relay || !relay->is_connected();
  if (video) {
    ++fail_count_;
    if (connection_down) note_send_failure("Video");
    // A relay that has been replaced meanwhile says nothing about the current one. A drop at the
    // relay's queue bound leaves it connected: the relay itself decides when that is a failure.
    if (!relay || owner_.relay() != relay || relay->is_connected()) return false;
    if (owner_.recovering()) return false;
    log()->warn("Video send failed {} times consecutively, triggering reconnection", fail_count_);
    return true;
  }
  if (connection_down) note_send_failure("Audio");
  if (fail_count_ == 0) log()->debug("Audio send failed, but waiting for video failure confirmation");
  // An audio send can be the first to find the destination gone; from then on every packet is
  // dropped before it could fail, so no video failure would ever confirm the loss.
  if (relay && owner_.relay() == relay && !relay->is_connected() && !owner_.recovering()) {
    log()->warn("Audio send found the Twitch connection closed, triggering reconnection");
    return true;
  }
  return false;
}

}  // namespace velmora
