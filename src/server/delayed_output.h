#pragma once
// DelayedOutput: the path from the delay buffer's release to the relay. The buffer's dispatch
// threads hand released packets over; the server loop forwards them in release order (each a
// quick send, written or queued at once), holds them while the stream's first connection is made
// or a fresh connection gets its stored headers, makes video wait for a keyframe after a jump,
// and counts what reached the relay's socket and what was lost.
//
// Threads: the release callbacks run on the dispatch threads and touch only the mutex-guarded
// list and the atomics; everything else belongs to the loop.

#include "common/rate_limit.h"
#include "server/first_connection_hold.h"
#include "server/loss_window.h"
#include "server/output_timeline.h"
#include "server/relay_link.h"
#include "ring_buffer/packet.h"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace velmora {

class DelayedOutput {
 public:
  using Clock = std::chrono::steady_clock;

  // What the output needs of its owner, which supervises the relay connection.
  struct Owner {
    // The current relay, or null (any thread).
    std::function<std::shared_ptr<RelayLink>()> relay;
    // A reconnection runs, or a failure's handling is queued: a failed send starts nothing new.
    std::function<bool()> recovering;
    // A send failed and the connection to `relay` may be lost: handled in a task of its own.
    std::function<void(std::shared_ptr<RelayLink>)> connection_lost;
    // Checks whether a reconnection must start (loop only).
    std::function<void()> ensure_relay;
  };

  DelayedOutput(boost::asio::any_io_executor ex, Owner owner);
  DelayedOutput(const DelayedOutput&) = delete;
  DelayedOutput& operator=(const DelayedOutput&) = delete;

  // ---- release callbacks (the buffer's dispatch threads)
  // Released packets join a list that the loop drains in release order; only the first packet of
  // a batch wakes the loop.
  void release_video(const Packet& frame);
  void release_audio(const Packet& frame);

  // ---- the stream (server loop)
  // The server loop runs: releases are handed to it from now on.
  void loop_started() { event_loop_known_.store(true, std::memory_order_release); }
  // A new encoder's stream: counters, loss window and the first-connection hold start afresh.
  void new_stream();
  // The ingest is handling what arrived; packets released meanwhile leave when it has caught up.
  void ingest_reading() { in_ingest_burst_ = true; }
  // The ingest has handled all that had arrived and waits for more: packets it released on the
  // way go out now.
  void on_ingest_caught_up();
  // Counts in the loss window the packets an enqueue made the buffer drop unsent.
  void note_buffer_drops(std::uint64_t dropped) {
    if (dropped > 0) loss_window_.add_lost(static_cast<std::int64_t>(dropped));
  }

  // ---- the relay's connections (server loop)
  // The stream's first connection is being made: what is released meanwhile waits for it, once
  // per stream.
  void hold_for_first_connection();
  // The stream's first connection has accepted the publish: what was held goes out, in release
  // order, each packet with its release time; the first of them sets the forwarding time mark.
  void forward_first_hold();
  // The first connection will not come: what was held is lost.
  void drop_first_hold();
  // A fresh connection is being sent the stored metadata and sequence headers: media released
  // meanwhile waits, and video restarts at a keyframe.
  void hold_for_headers(const std::shared_ptr<RelayLink>& relay);
  // A sequence header the encoder sent while `relay` is connected is on its way to it as a task
  // of its own: media released meanwhile waits behind it, since the destination discards frames
  // that come before their header.
  void hold_for_header(const std::shared_ptr<RelayLink>& relay);
  // The headers of one of the holds above are out; once all are, what waited goes out (unless
  // another relay replaced it).
  void headers_sent(const std::shared_ptr<RelayLink>& relay);
  // The relay being closed gracefully at the encoder's departure (null when none): nothing more
  // is forwarded to it.
  void set_closing(std::shared_ptr<RelayLink> relay) { closing_relay_ = std::move(relay); }
  // A connection has been made: the send-failure warning and the forwarding figure start afresh.
  void connection_made();
  // The outcome of a quick send, now or from the relay's send listener.
  void forward_finished(const std::shared_ptr<RelayLink>& relay, bool video, bool sent);
  // Consecutive failed video sends since the last success or the last recovery.
  int fail_count() const { return fail_count_; }
  void reset_fail_count() { fail_count_ = 0; }

  // ---- forwarding (server loop)
  // Sends one released packet (counted in flight by its release) through the relay's quick send.
  // `released_at`, when given, is the time the packet's timestamp is taken from (a packet held
  // since its release).
  void forward_one(Packet frame, bool video, std::optional<Clock::time_point> released_at = std::nullopt);

  // ---- the forwarding time mark (server loop)
  // Milliseconds since the mark (monotonic, never negative); sets the mark when unset.
  std::int64_t forward_timestamp() { return forward_timestamp_at(Clock::now()); }
  // The same for a packet released at `at` (the mark, when unset, becomes `at`).
  std::int64_t forward_timestamp_at(Clock::time_point at);
  bool time_mark_set() const { return relay_started_at_.has_value(); }
  // A fresh connection's timeline starts at the mark, with the next message (any medium).
  void restart_time_mark() {
    relay_started_at_ = Clock::now();
    timeline_.restart();
  }
  void clear_time_mark() {
    relay_started_at_.reset();
    timeline_.restart();
  }

  // ---- figures
  // Released packets that never reached the relay's socket, and those that did.
  std::int64_t lost() const { return forward_lost_.load(std::memory_order_relaxed); }
  std::int64_t written() const { return forward_written_.load(std::memory_order_relaxed); }
  // Released pictures not forwarded because a delay change made the stream jump and they
  // depend on pictures the destination never got (the wait for the next keyframe after it).
  std::int64_t cut() const { return forward_cut_.load(std::memory_order_relaxed); }
  // The stream has ended: pictures of its builds that went out neither live nor in a replay are
  // counted now (loop only).
  void settle_skipped_live() { settle_skipped_live_before(UINT64_MAX); }
  // How often the outgoing timeline moved at a jump of the content.
  std::int64_t timeline_rebases() const { return timeline_.rebases(); }
  // Released packets handed to the loop and not yet sent or lost.
  int in_flight() const { return forwards_in_flight_.load(); }
  // Packets written within the last couple of seconds through a connected relay.
  bool is_forwarding_now() const;
  // Released packets waiting for the stream's first connection to accept the publish.
  bool holding_for_first_connection() const { return holding_first_connection_.load(std::memory_order_acquire); }
  // Delivered and lost packets of the last ten seconds (the status report's loss figure).
  LossWindow& loss_window() { return loss_window_; }

 private:
  struct Released {
    Packet packet;
    bool video;
  };

  // A released packet that will not reach the destination.
  void count_lost();
  // Counts a picture skipped in a keyframe wait as cut or lost.
  void count_skipped(bool cut);
  // Counts the skipped pass-through pictures older than `seq`: the queue releases in arrival
  // order, so those it has not given out again by now never go out.
  void settle_skipped_live_before(std::uint64_t seq);
  // A released video packet that will not reach the destination: the next jump of the released
  // pictures is (also) a loss.
  void count_lost_video() {
    video_lost_on_way_.store(true, std::memory_order_relaxed);
    count_lost();
  }
  // Whether the jump before `frame` came from a delay change alone (not from anything lost).
  bool jump_is_cut(const Packet& frame);
  static OutputTimeline::Message timeline_message(const Packet& frame, bool video);
  // Counts a send's outcome; true when the failure calls for a reconnection.
  bool note_forward_result(const std::shared_ptr<RelayLink>& relay, bool video, bool sent);
  void note_send_failure(const char* what);
  // From any thread: have the loop check whether a reconnection must start.
  void request_relay();
  // Queues a released packet for the loop (any thread); the caller has counted it in flight.
  void hand_to_loop(const Packet& frame, bool video);
  // On the loop: starts the forwarding of every packet queued so far, in release order.
  void forward_released();
  void forward_held_for_headers();
  bool on_loop_thread() const;
  // The relay when it is connected: one still connecting must not have its handshake held back
  // by a batch of media.
  std::shared_ptr<RelayLink> connected_relay() const;

  boost::asio::any_io_executor ex_;
  Owner owner_;

  // The server loop is known once the controller has started; the dispatch threads read this flag.
  std::atomic<bool> event_loop_known_{false};
  // Counted where they happen, so the figures do not depend on who polls the status.
  std::atomic<std::int64_t> forward_lost_{0};
  std::atomic<std::int64_t> forward_written_{0};
  std::atomic<std::int64_t> forward_cut_{0};
  // A video packet was lost on its way since the last jump of the released pictures.
  std::atomic<bool> video_lost_on_way_{false};
  std::atomic<std::int64_t> last_write_ns_{0};  // steady clock of the last packet written
  std::atomic<int> forwards_in_flight_{0};       // released packets posted to the loop, not yet sent
  std::atomic<bool> relay_check_posted_{false};
  // Released packets not yet taken by the loop; a non-empty list has a drain posted for it.
  std::mutex released_mu_;
  std::vector<Released> released_;
  std::vector<Released> forwarding_batch_;  // loop only: the batch being started, kept for its capacity
  bool forwarding_released_ = false;         // loop only: forward_released() is running
  // Loop only: the ingest is handling what arrived and has not yet caught up; packets released
  // meanwhile go out through burst_batch_, which holds them until then.
  bool in_ingest_burst_ = false;
  std::shared_ptr<RelayLink> burst_batch_;
  // The relay that the encoder's disconnection is closing gracefully (loop only).
  std::shared_ptr<RelayLink> closing_relay_;
  // While a fresh connection is sent the stored headers and metadata, media released meanwhile
  // waits here (loop only): a frame ahead of its sequence header is useless to the destination.
  std::shared_ptr<RelayLink> priming_relay_;
  int priming_holds_ = 0;  // header sends to priming_relay_ still under way
  std::vector<Released> held_for_headers_;
  std::size_t held_for_headers_bytes_ = 0;
  // Released while the stream's first connection is made (loop only; the flag is read by the
  // dispatch threads). Armed once per stream, by the first stream key.
  FirstConnectionHold first_hold_;
  std::atomic<bool> holding_first_connection_{false};
  bool first_hold_armed_ = false;
  LossWindow loss_window_;
  // A fresh connection forwards no video until a keyframe: the frames before it depend on one the
  // destination never got (loop only).
  bool video_needs_keyframe_ = false;
  std::int64_t skipped_to_keyframe_ = 0;
  // The wait for a keyframe follows a delay change's jump: what it skips is cut, not lost.
  bool keyframe_wait_is_cut_ = false;
  // Pictures of a build's live pass-through skipped while waiting for a keyframe, by arrival
  // number, with whether the wait was a delay change's (cut) or a failure's (lost): the replay
  // after the switch may still send them, so each is counted once its fate is known (loop only).
  std::map<std::uint64_t, bool> skipped_live_;
  // Arrival number of the last video packet the buffer released, to see where its content jumps
  // (loop only).
  std::uint64_t last_video_seq_ = 0;
  // The forwarding time mark: packet timestamps count from it (loop only).
  std::optional<Clock::time_point> relay_started_at_;
  // The outgoing timestamps: the encoder's, moved only where the content jumps (loop only).
  OutputTimeline timeline_;
  int fail_count_ = 0;  // loop only
  RateLimit send_failure_log_{std::chrono::minutes(5)};
};

}  // namespace velmora
