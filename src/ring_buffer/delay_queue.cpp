#include "ring_buffer/delay_queue.h"

#include "common/error_text.h"
#include "common/logging.h"
#include "common/rate_limit.h"
#include "common/saturating.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace velmora {
namespace {

constexpr double kForever = std::numeric_limits<double>::infinity();
constexpr auto kJoinTimeout = std::chrono::seconds(2);
// Linux limits thread names to 15 bytes.
constexpr const char* kThreadName = "DelayQueue-Proc";
// Packets due within this long of each other go out on one wake-up: a burst that arrived
// microseconds apart is not worth a thread switch per packet. It is also the most a packet is
// held past its due time by this rule.
constexpr double kReleaseGranularityMs = 0.25;
// A budget cut of a packet the delay needed keeps the status saying so at least this long, so
// that cuts coming in bursts (at each keyframe, say) read as one condition, not a flicker.
constexpr double kMemoryLimitHoldSeconds = 5.0;

}  // namespace

// Everything the dispatch thread touches lives here, shared with the thread, so a thread that
// outlives its queue (stuck in a callback past the join time-out) never reaches freed memory.
struct DelayQueue::State {
  State(double max_span, std::int64_t delay, ReadyCallback cb, std::shared_ptr<Clock> clk)
      : max_span_(max_span),
        delay_ms_(delay),
        on_packet_ready_(std::move(cb)),
        clock_(clk ? std::move(clk) : real_clock()),
        waiter_(clock_->make_waiter()),
        log_(logging::get(logging::kRingBuffer)) {}

  // One queued packet. A packet the live pass-through of a build has sent is held only to be
  // released again after the switch: removing it loses nothing the viewers have not seen.
  struct Queued {
    Packet packet;
    bool sent_live = false;
  };

  // Re-entrant: the live pass-through runs the callback under it, and the callback may read
  // this queue on the same thread.
  mutable std::recursive_mutex lock_;
  std::deque<Queued> packets_;
  const double max_span_;
  std::int64_t delay_ms_;
  std::int64_t applied_ms_ = 0;
  const ReadyCallback on_packet_ready_;  // never changes, so the thread reads it without the lock
  std::uint64_t rx_count_ = 0;
  std::uint64_t tx_count_ = 0;
  std::uint64_t drop_count_ = 0;
  std::int64_t queued_bytes_ = 0;
  std::uint64_t max_bytes_ = kDefaultMaxBytes;
  std::uint64_t over_budget_count_ = 0;
  // Packets never sent that a delay change discarded (a skip, a decrease's cut, a lowered target's
  // switch): the streamer's choice, not a loss.
  std::uint64_t cut_count_ = 0;
  // What was discarded unsent since the last release from the head; stamped on the next one.
  Packet::Discarded pending_discard_ = Packet::Discarded::none;
  // The most content an instant decrease makes due at once, in ms of the stream and in bytes
  // (no bound when negative): what the destination could not take at once is cut instead.
  std::int64_t decrease_burst_ms_ = -1;
  std::uint64_t decrease_burst_bytes_ = 0;
  // Never reset: a packet discarded by any path leaves a gap in the numbers that are released.
  std::uint64_t last_seq_ = 0;
  bool running_ = false;
  // The dispatcher has decided to sleep and nobody has woken it yet: only then does an enqueue
  // or a delay change pay for a wake-up.
  bool waiting_ = false;
  // The dispatcher has taken a packet out and may still be handing it on: a packet arriving now
  // must queue behind it, not overtake it on the enqueuing thread.
  bool releasing_ = false;
  // Each start makes a new dispatcher; an older one that is still alive ends at its next check.
  std::uint64_t dispatcher_id_ = 0;
  bool buffering_ = false;
  std::optional<double> buffer_start_time_;
  std::int64_t target_ms_ = 0;

  const std::shared_ptr<Clock> clock_;
  const std::unique_ptr<Waiter> waiter_;
  const std::shared_ptr<spdlog::logger> log_;
  // Over-budget drops are logged once, then as a count at most every few seconds of the queue's clock.
  RateLimit budget_warning_;
  std::uint64_t budget_drops_unlogged_ = 0;
  // The last budget cut of a packet the delay still needed: when it happened and the packet's
  // arrival time (queue clock). Feeds delay_limited_by_memory; none once the queue is emptied.
  std::optional<double> needed_cut_at_;
  double needed_cut_arrival_ = 0.0;

  using Guard = std::lock_guard<std::recursive_mutex>;

  bool building() const { return buffering_ && target_ms_ > 0; }

  void clear_build() {
    buffering_ = false;
    buffer_start_time_.reset();
    target_ms_ = 0;
  }

  void note_discarded(Packet::Discarded why) { pending_discard_ = std::max(pending_discard_, why); }

  // A packet leaving from the head: it carries what was discarded before it.
  void stamp_release(Packet& p) { p.discarded_before = std::exchange(pending_discard_, Packet::Discarded::none); }

  // Empties the queue for a delay change: what never went out is cut.
  void cut_all_packets() {
    std::uint64_t unsent = 0;
    for (const Queued& q : packets_)
      if (!q.sent_live) ++unsent;
    cut_count_ += unsent;
    if (unsent > 0) note_discarded(Packet::Discarded::cut);
    discard_packets();
  }

  void discard_packets() {
    packets_.clear();
    queued_bytes_ = 0;
    needed_cut_at_.reset();
  }

  // The most history the release rule can still ask for: during a build the target, else the
  // delay in force.
  std::int64_t delay_needed_ms() const { return std::max(delay_ms_, target_ms_); }

  // A build cut short by emptying the queue still owes the stream its delay: adopt the target
  // now rather than fall back to the old (perhaps zero) delay while the status says "delayed".
  void end_build_adopting_target() {
    if (building()) delay_ms_ = target_ms_;
    clear_build();
  }

  Queued pop_head() {
    Queued q = std::move(packets_.front());
    packets_.pop_front();
    queued_bytes_ -= static_cast<std::int64_t>(q.packet.data.size());
    return q;
  }

  double head_timestamp() const { return packets_.front().packet.timestamp; }

  std::int64_t span_ms() const {
    Guard g(lock_);
    if (packets_.empty()) return 0;
    return sat::trunc((packets_.back().packet.timestamp - head_timestamp()) * 1000.0);
  }

  std::int64_t build_remaining_ms() const {
    Guard g(lock_);
    if (!building()) return 0;
    const double since_start_ms = (clock_->now() - *buffer_start_time_) * 1000.0;
    const double left = static_cast<double>(sat::sub(target_ms_, delay_ms_)) - since_start_ms;
    // Rounded up, so the figure reads 0 only once the switch is due; NaN (a clock gone wrong) reads 0.
    if (!(left > 0.0)) return 0;
    return sat::trunc(std::ceil(left));
  }

  bool pass_through() const { return delay_ms_ == 0 && target_ms_ == 0; }

  // Hands one released packet to the callback on this thread (lock held by the caller).
  void release_here(Packet& frame) {
    stamp_release(frame);
    if (!on_packet_ready_) return;
    try {
      on_packet_ready_(frame);
    } catch (...) {
      log_->error("Error in frame callback: {}", exception_text(std::current_exception()));
    }
  }

  DelayQueue::Enqueued enqueue(Packet&& frame) {
    Guard g(lock_);
    if (!running_) return {};
    const double arrival = clock_->now();
    if (frame.timestamp == 0.0) frame.timestamp = arrival;
    frame.seq = ++last_seq_;

    if (pass_through() && packets_.empty() && !releasing_ && !(arrival - frame.timestamp > max_span_)) {
      // Nothing queued and the dispatcher idle: the packet is due now and nothing can be ahead
      // of it, so it goes out here rather than through a wake-up and a thread switch. (One
      // stamped older than the span is left to pruning, as it would be when queued.)
      ++rx_count_;
      ++tx_count_;
      applied_ms_ = 0;
      release_here(frame);
      return {.queued = true};
    }

    const bool was_empty = packets_.empty();
    queued_bytes_ += static_cast<std::int64_t>(frame.data.size());
    packets_.push_back(Queued{std::move(frame)});
    ++rx_count_;

    if (building() && on_packet_ready_) {
      // Live pass-through: the queued packet itself goes out now and stays queued for later.
      Queued& entry = packets_.back();
      entry.packet.still_queued = true;
      try {
        on_packet_ready_(entry.packet);
        ++tx_count_;
        entry.sent_live = true;
      } catch (...) {
        log_->error("Error in frame callback during delay building: {}", exception_text(std::current_exception()));
      }
      entry.packet.still_queued = false;
    }
    const std::uint64_t dropped_before = drop_count_ + over_budget_count_;
    prune_old_packets();
    prune_over_budget();
    // Only a new head can be due before the time the dispatcher sleeps to; during a build it
    // sleeps until the switch, which no packet changes.
    if (was_empty && !building()) wake_dispatcher();
    return {.queued = true, .dropped = drop_count_ + over_budget_count_ - dropped_before};
  }

  void wake_dispatcher() {
    if (!waiting_) return;  // awake already: it looks at the queue before it sleeps again
    waiting_ = false;
    waiter_->wake();
  }

  // Keeps the span of history beyond the larger of the delay in force and a build's target: a
  // build must not lose the history it is gathering. (At long delays that is more than an hour
  // of stream; the byte budget bounds it.) Only packets never sent count as dropped.
  void prune_old_packets() {
    if (packets_.empty()) return;
    const double current_time = clock_->now();
    const double max_age = max_span_ + static_cast<double>(delay_needed_ms()) / 1000.0;
    while (!packets_.empty()) {
      const double age = current_time - head_timestamp();
      if (!(age > max_age)) break;
      if (!pop_head().sent_live) {
        ++drop_count_;
        note_discarded(Packet::Discarded::lost);
      }
    }
  }

  // Memory is bounded in bytes as well as in age (a fast producer could otherwise fill the span
  // with gigabytes): beyond the budget the oldest packets go, the nearest to being sent or
  // already sent live during a build, rather than refusing what arrives now. Only packets never
  // sent count as dropped; a cut of any packet the release rule would still give out (all but,
  // during a build, those older than the target) means the delay is limited by memory.
  void prune_over_budget() {
    std::uint64_t removed = 0;
    std::uint64_t unsent = 0;
    std::string medium;
    double current_time = 0.0;
    while (!packets_.empty() && static_cast<std::uint64_t>(queued_bytes_) > max_bytes_) {
      if (removed == 0) current_time = clock_->now();
      const double age_ms = (current_time - head_timestamp()) * 1000.0;
      const bool still_to_release = !(building() && age_ms > static_cast<double>(target_ms_));
      Queued cut = pop_head();
      medium = cut.packet.media_type;
      ++removed;
      if (!cut.sent_live) ++unsent;
      if (still_to_release) {
        needed_cut_at_ = current_time;
        needed_cut_arrival_ = cut.packet.timestamp;
      }
    }
    if (removed == 0) return;
    over_budget_count_ += unsent;
    if (unsent > 0) note_discarded(Packet::Discarded::lost);
    budget_drops_unlogged_ += removed;
    const auto at = RateLimit::Clock::time_point(
        std::chrono::duration_cast<RateLimit::Clock::duration>(std::chrono::duration<double>(clock_->now())));
    if (budget_warning_.admit(at)) {
      log_->warn("Delay buffer over its memory budget of {} bytes: dropped the {} oldest {} packets", max_bytes_,
                 budget_drops_unlogged_, medium);
      budget_drops_unlogged_ = 0;
    }
  }

  // How long the dispatcher may sleep, in seconds, when nothing is due now: until the build
  // switch while a build runs (it needs no packet), until the head is due, or for good when the
  // queue is empty. NaN ages (a producer's NaN timestamp) never come due either.
  double seconds_until_next() {
    double ms;
    if (building()) {
      const double since_start_ms = (clock_->now() - *buffer_start_time_) * 1000.0;
      ms = static_cast<double>(sat::sub(target_ms_, delay_ms_)) - since_start_ms;
    } else if (packets_.empty()) {
      return kForever;
    } else {
      const double age_ms = (clock_->now() - head_timestamp()) * 1000.0;
      ms = static_cast<double>(delay_ms_) - age_ms;
      if (ms > 0.0 && ms < kReleaseGranularityMs) ms = kReleaseGranularityMs;
    }
    if (std::isnan(ms)) return kForever;
    return std::max(0.0, ms / 1000.0);
  }

  // The build switch: drop what is older than the target, then make the target the delay in
  // force. What it drops went out live, unless it was queued before the build (as when the
  // target is lowered below the delay in force): such a packet never went out, cut by the change.
  void build_switch(double current_time) {
    const std::int64_t new_target = target_ms_;
    std::int64_t frames_removed = 0;
    while (!packets_.empty()) {
      const double age_ms = (current_time - head_timestamp()) * 1000.0;
      if (!(age_ms > static_cast<double>(new_target))) break;
      if (!pop_head().sent_live) {
        ++cut_count_;
        note_discarded(Packet::Discarded::cut);
      }
      ++frames_removed;
    }
    delay_ms_ = new_target;
    clear_build();
    log_->info("Delay buffer ready: switching to {}ms delay now (removed {} already-sent frames)", delay_ms_,
               frames_removed);
  }

  struct Step {
    bool keep_running = false;
    std::optional<Packet> frame;  // the packet to hand on, if one is due
    double wait_seconds = 0.0;     // otherwise how long to sleep
  };

  // One release decision for the dispatcher `id`: the head if it is due, else how long to sleep.
  Step next_step(std::uint64_t id) {
    Guard g(lock_);
    Step step;
    // A thread let go by an earlier stop must leave the current dispatcher's flags alone.
    if (dispatcher_id_ != id) return step;
    waiting_ = false;
    releasing_ = false;
    step.keep_running = running_;
    if (!step.keep_running) return step;
    step.frame = dequeue();
    if (step.frame) {
      releasing_ = true;
      return step;
    }
    step.wait_seconds = seconds_until_next();
    waiting_ = step.wait_seconds > 0.0;
    return step;
  }

  std::optional<Packet> dequeue() {
    // A build must be able to finish on a silent medium, so an empty queue still checks it.
    if (packets_.empty() && !building()) return std::nullopt;
    const double current_time = clock_->now();

    if (pass_through()) {
      applied_ms_ = 0;
      ++tx_count_;
      return released(pop_head());
    }
    if (building()) {
      const double since_start_ms = (current_time - *buffer_start_time_) * 1000.0;
      const std::int64_t additional_needed = sat::sub(target_ms_, delay_ms_);
      if (!(since_start_ms >= static_cast<double>(additional_needed))) return std::nullopt;
      build_switch(current_time);
    }
    if (packets_.empty()) return std::nullopt;
    const double frame_age_ms = (current_time - head_timestamp()) * 1000.0;
    if (!(frame_age_ms >= static_cast<double>(delay_ms_))) return std::nullopt;
    applied_ms_ = sat::trunc(frame_age_ms);
    ++tx_count_;
    return released(pop_head());
  }

  Packet released(Queued q) {
    stamp_release(q.packet);
    q.packet.sent_before = q.sent_live;
    return std::move(q.packet);
  }

  // An instant decrease makes every packet at least as old as the new delay due at once. What
  // the destination could not take at once (beyond the burst bound) would only be dropped on
  // the way, and late: it is cut here instead, oldest first, as part of the change.
  void cut_decrease_burst() {
    if (decrease_burst_ms_ < 0 || packets_.empty()) return;
    const double current_time = clock_->now();
    auto age_ms = [&](const Queued& q) { return (current_time - q.packet.timestamp) * 1000.0; };
    std::size_t due = 0;
    std::uint64_t due_bytes = 0;
    while (due < packets_.size() && age_ms(packets_[due]) >= static_cast<double>(delay_ms_))
      due_bytes += packets_[due++].packet.data.size();
    const double newest_kept_age = static_cast<double>(sat::add(delay_ms_, decrease_burst_ms_));
    std::uint64_t unsent = 0;
    std::int64_t cut = 0;
    double first_cut = 0.0, last_cut = 0.0;
    std::string medium;
    while (due > 0 && (age_ms(packets_.front()) > newest_kept_age || due_bytes > decrease_burst_bytes_)) {
      Queued q = pop_head();
      due_bytes -= q.packet.data.size();
      --due;
      if (cut++ == 0) first_cut = q.packet.timestamp;
      last_cut = q.packet.timestamp;
      medium = q.packet.media_type;
      if (!q.sent_live) ++unsent;
    }
    if (cut == 0) return;
    cut_count_ += unsent;
    if (unsent > 0) note_discarded(Packet::Discarded::cut);
    log_->info("Instant decrease: cut the oldest {} {} packets ({}ms of the stream) that could not go out at once",
               cut, medium, sat::trunc((last_cut - first_cut) * 1000.0));
  }

  void set_delay(std::int64_t value) {
    Guard g(lock_);
    const std::int64_t old_delay = delay_ms_;
    const std::int64_t new_delay = std::max<std::int64_t>(0, value);

    if (new_delay == 0) {
      delay_ms_ = 0;
      cut_all_packets();
      applied_ms_ = 0;
      clear_build();
      if (old_delay != 0) log_->info("Delay changed to 0ms (skip to live)");
    } else if (new_delay == old_delay && !buffering_) {
      return;
    } else if (buffering_ && new_delay != target_ms_) {
      target_ms_ = new_delay;
      buffer_start_time_ = clock_->now();
      log_->info("Building delay updated: will switch to {}ms", new_delay);
    } else if (new_delay > old_delay) {
      target_ms_ = new_delay;
      buffering_ = true;
      buffer_start_time_ = clock_->now();
      log_->info("Building delay: will switch from {}ms to {}ms in {}ms", old_delay, new_delay,
                 sat::sub(new_delay, old_delay));
    } else {
      delay_ms_ = new_delay;
      clear_build();
      log_->info("Delay changed from {}ms to {}ms (instant decrease)", old_delay, new_delay);
      cut_decrease_burst();
    }
    // Packets may have become due (or the build clock moved): let the thread look again now.
    wake_dispatcher();
  }

  DelayQueue::Stats figures() const {
    Guard g(lock_);
    return {.frames_received = rx_count_, .frames_sent = tx_count_, .frames_dropped = drop_count_,
            .frames_buffered = packets_.size(), .bytes_buffered = queued_bytes_, .span_ms = span_ms(),
            .delay_ms = delay_ms_, .applied_delay_ms = applied_ms_, .is_building = buffering_,
            .is_running = running_, .frames_dropped_over_budget = over_budget_count_,
            .delay_limited_by_memory = delay_limited_by_memory(), .frames_cut = cut_count_};
  }

  // True while the budget's last cut of a packet the delay needed still shows: the viewers have
  // not yet reached the hole it leaves (the cut packet is no older than the delay needed), or
  // it is less than kMemoryLimitHoldSeconds old. Emptying the queue clears it.
  bool delay_limited_by_memory() const {
    if (!needed_cut_at_) return false;
    const double current_time = clock_->now();
    if (current_time - *needed_cut_at_ < kMemoryLimitHoldSeconds) return true;
    return (current_time - needed_cut_arrival_) * 1000.0 <= static_cast<double>(delay_needed_ms());
  }
};

namespace {

void dispatch_loop(const std::shared_ptr<DelayQueue::State>& s, std::uint64_t id) {
  pthread_setname_np(pthread_self(), kThreadName);
  for (;;) {
    DelayQueue::State::Step step = s->next_step(id);
    if (!step.keep_running) return;
    if (step.frame) {
      if (s->on_packet_ready_) {
        try {
          s->on_packet_ready_(*step.frame);
        } catch (...) {
          s->log_->error("Error in frame callback: {}", exception_text(std::current_exception()));
        }
      }
      continue;  // a backlog of due packets goes out back to back
    }
    if (step.wait_seconds > 0.0) s->waiter_->wait(step.wait_seconds);
  }
}

}  // namespace

DelayQueue::DelayQueue(double max_duration_seconds, std::int64_t delay_ms, ReadyCallback on_packet_ready,
                       std::shared_ptr<Clock> clock)
    : state_(std::make_shared<State>(max_duration_seconds, delay_ms, std::move(on_packet_ready), std::move(clock))) {}

DelayQueue::~DelayQueue() {
  std::lock_guard lc(lifecycle_mu_);
  {
    State::Guard g(state_->lock_);
    state_->running_ = false;
  }
  end_thread();
}

// Waits up to 2 s for the dispatch thread; one still stuck in its callback is let go (it holds
// the shared state and ends on its own once the callback returns).
void DelayQueue::end_thread() {
  if (!process_thread_.joinable()) return;
  state_->waiter_->wake();
  if (process_thread_.get_id() == std::this_thread::get_id()) {
    process_thread_.detach();  // stopped from its own callback: it ends when that returns
  } else if (process_done_.wait_for(kJoinTimeout) == std::future_status::ready) {
    process_thread_.join();
  } else {
    process_thread_.detach();
  }
}

std::int64_t DelayQueue::delay_ms() const {
  State::Guard g(state_->lock_);
  return state_->delay_ms_;
}

void DelayQueue::set_delay_ms(std::int64_t value) { state_->set_delay(value); }

std::int64_t DelayQueue::applied_delay_ms() const {
  State::Guard g(state_->lock_);
  return state_->applied_ms_;
}

bool DelayQueue::is_buffering() const {
  State::Guard g(state_->lock_);
  return state_->buffering_;
}

std::int64_t DelayQueue::build_remaining_ms() const { return state_->build_remaining_ms(); }

std::int64_t DelayQueue::span_ms() const { return state_->span_ms(); }

void DelayQueue::set_max_bytes(std::uint64_t bytes) {
  State::Guard g(state_->lock_);
  state_->max_bytes_ = bytes;
  state_->prune_over_budget();
}

void DelayQueue::set_decrease_burst(std::int64_t ms, std::uint64_t bytes) {
  State::Guard g(state_->lock_);
  state_->decrease_burst_ms_ = ms;
  state_->decrease_burst_bytes_ = bytes;
}

std::uint64_t DelayQueue::max_bytes() const {
  State::Guard g(state_->lock_);
  return state_->max_bytes_;
}

DelayQueue::Stats DelayQueue::figures() const { return state_->figures(); }

nlohmann::ordered_json DelayQueue::Stats::to_json() const {
  return nlohmann::ordered_json{{"frames_received", frames_received}, {"frames_sent", frames_sent},
                                {"frames_dropped", frames_dropped},   {"frames_buffered", frames_buffered},
                                {"bytes_buffered", bytes_buffered},   {"span_ms", span_ms},
                                {"delay_ms", delay_ms},               {"applied_delay_ms", applied_delay_ms},
                                {"is_building", is_building},         {"is_running", is_running},
                                {"frames_dropped_over_budget", frames_dropped_over_budget},
                                {"delay_limited_by_memory", delay_limited_by_memory},
                                {"frames_cut", frames_cut}};
}

void DelayQueue::start() {
  std::lock_guard lc(lifecycle_mu_);
  State::Guard g(state_->lock_);
  if (state_->running_) return;
  // A thread let go by an earlier stop is not ours to join any more.
  if (process_thread_.joinable()) process_thread_.detach();
  state_->running_ = true;
  // A thread let go while releasing no longer orders what this one hands on.
  state_->releasing_ = false;
  state_->waiting_ = false;
  const std::uint64_t id = ++state_->dispatcher_id_;
  std::promise<void> done;
  process_done_ = done.get_future();
  try {
    process_thread_ = std::thread([s = state_, id, done = std::move(done)]() mutable {
      dispatch_loop(s, id);
      done.set_value();
    });
  } catch (...) {
    state_->running_ = false;
    throw;
  }
  state_->log_->info("Ring buffer started");
}

void DelayQueue::stop() {
  std::lock_guard lc(lifecycle_mu_);
  bool was_running;
  {
    State::Guard g(state_->lock_);
    was_running = std::exchange(state_->running_, false);
  }
  end_thread();
  {
    State::Guard g(state_->lock_);
    state_->discard_packets();
    state_->applied_ms_ = 0;
    state_->drop_count_ = 0;
    state_->over_budget_count_ = 0;
    state_->cut_count_ = 0;
    state_->pending_discard_ = Packet::Discarded::none;
    state_->end_build_adopting_target();
  }
  // Stopping a stopped queue (the controller's stop after the encoder left, its destructor) is
  // no event of its own.
  if (was_running) state_->log_->info("Ring buffer stopped");
}

DelayQueue::Enqueued DelayQueue::enqueue_packet(Packet frame) { return state_->enqueue(std::move(frame)); }

void DelayQueue::reset_to_live() { state_->set_delay(0); }

void DelayQueue::reset_stats() {
  State::Guard g(state_->lock_);
  state_->rx_count_ = 0;
  state_->tx_count_ = 0;
  state_->drop_count_ = 0;
  state_->over_budget_count_ = 0;
  state_->cut_count_ = 0;
  state_->pending_discard_ = Packet::Discarded::none;
  state_->discard_packets();
  state_->applied_ms_ = 0;
  state_->end_build_adopting_target();
}

}  // namespace velmora
