#pragma once
// One medium's delay queue: packets in arrival order, each released to the ready callback on
// the queue's own dispatch thread once its age reaches the delay in force. Raising the delay
// builds it (packets go out live meanwhile), lowering it applies at once, 0 skips to live.
//
// The dispatch thread sleeps until the head packet is due (or a build is due to switch), and
// for good while there is nothing to release; it is woken only by a new head, a delay change or
// stop. At delay 0 a packet that finds the queue empty and the thread idle is handed on at once
// on the enqueuing thread, so a live stream never waits for a thread switch.

#include "ring_buffer/clock.h"
#include "ring_buffer/packet.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace velmora {

class DelayQueue {
 public:
  // The initial delay applies at once (no build). `clock` defaults to the real (monotonic) clock.
  explicit DelayQueue(double max_duration_seconds = 120.0, std::int64_t delay_ms = 0,
                      ReadyCallback on_packet_ready = {}, std::shared_ptr<Clock> clock = nullptr);
  // Ends the dispatch thread (waiting at most 2 s for a callback in progress).
  ~DelayQueue();
  DelayQueue(const DelayQueue&) = delete;
  DelayQueue& operator=(const DelayQueue&) = delete;

  // The delay in force; during a build still the one from before it.
  std::int64_t delay_ms() const;
  // Negative values count as 0 (skip to live); a larger value builds, a smaller one applies at once.
  void set_delay_ms(std::int64_t value);
  // Age in ms of the packet released last by the release rule.
  std::int64_t applied_delay_ms() const;
  bool is_buffering() const;
  // Milliseconds left until a running build switches, by the build's own clock (which every
  // change during the build restarts); 0 without a build or once it is due.
  std::int64_t build_remaining_ms() const;
  // Arrival-time distance between the oldest and the newest queued packet, in ms.
  std::int64_t span_ms() const;
  // The queue's figures, taken together under its lock.
  struct Stats {
    // Counted since the last reset_stats(); the drops never sent (by age, and over the budget).
    std::uint64_t frames_received = 0, frames_sent = 0, frames_dropped = 0;
    // What is queued now.
    std::size_t frames_buffered = 0;
    std::int64_t bytes_buffered = 0, span_ms = 0;
    // The delay in force and the age of the packet released last.
    std::int64_t delay_ms = 0, applied_delay_ms = 0;
    bool is_building = false, is_running = false;
    std::uint64_t frames_dropped_over_budget = 0;
    bool delay_limited_by_memory = false;
    // Packets never sent that delay changes discarded (since the last reset, like the drops).
    std::uint64_t frames_cut = 0;

    // As the status and tests show it, one key per member in this order.
    nlohmann::ordered_json to_json() const;
  };
  Stats figures() const;
  nlohmann::ordered_json stats() const { return figures().to_json(); }

  // Most payload bytes the queue holds; beyond it the oldest packets are dropped, those never
  // sent counted (frames_dropped_over_budget). A cut of a packet the delay still needs shows as
  // delay_limited_by_memory in stats() (see State::delay_limited_by_memory). Default kDefaultMaxBytes.
  void set_max_bytes(std::uint64_t bytes);
  std::uint64_t max_bytes() const;
  static constexpr std::uint64_t kDefaultMaxBytes = std::uint64_t{2} << 30;
  // The most an instant decrease makes due at once: `ms` of the stream beyond the new delay and
  // `bytes`. Older due packets are cut as part of the decrease (frames_cut). Negative `ms`: no
  // bound (the default).
  void set_decrease_burst(std::int64_t ms, std::uint64_t bytes);

  void start();
  // Empties the queue and ends the thread; "Ring buffer stopped" is logged only when it ran.
  void stop();

  // What an enqueue did. `queued` is false (and nothing queued) while the queue is stopped;
  // `dropped` counts the packets never sent that the enqueue made the queue drop, by age or over
  // the byte budget (frames_dropped and frames_dropped_over_budget grew by as much), so that a
  // caller counts losses as they happen without taking the queue's lock again.
  struct Enqueued {
    bool queued = false;
    std::uint64_t dropped = 0;
    explicit operator bool() const { return queued; }
  };
  Enqueued enqueue_packet(Packet frame);
  void reset_to_live();
  void reset_stats();

  struct State;

 private:
  std::shared_ptr<State> state_;
  // Serialises start/stop so the thread handle has one owner at a time.
  std::mutex lifecycle_mu_;
  std::thread process_thread_;
  std::future<void> process_done_;

  void end_thread();
};

}  // namespace velmora
