#pragma once
// The stream's video and audio delay queues, driven together by one delay. Each queue releases
// on its own thread; they stay in step because both age their packets by the same clock.

#include "ring_buffer/delay_queue.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <mutex>

namespace velmora {

class MediaSyncBuffer {
 public:
  MediaSyncBuffer(double max_duration_seconds = 120.0, std::int64_t delay_ms = 0, ReadyCallback on_video_ready = {},
                  ReadyCallback on_audio_ready = {}, std::shared_ptr<Clock> clock = nullptr);
  MediaSyncBuffer(const MediaSyncBuffer&) = delete;
  MediaSyncBuffer& operator=(const MediaSyncBuffer&) = delete;

  // Mark the packet's medium and queue it (see DelayQueue::Enqueued: false while stopped, and
  // what the medium's queue dropped for it).
  DelayQueue::Enqueued enqueue_video(Packet p);
  DelayQueue::Enqueued enqueue_audio(Packet p);

  // The video queue's delay in force (during a build still the old one).
  std::int64_t delay_ms() const;
  // Applies the change to the video queue, then the audio queue.
  void set_delay_ms(std::int64_t ms);
  // True while either queue builds a delay.
  bool is_buffering() const;
  // The video queue's time left until its build switches (0 without a build).
  std::int64_t build_remaining_ms() const;
  void reset_to_live();
  void reset_stats();

  void start();
  // Each queue waits at most 2 s for its thread, so this can take up to 4 s.
  void stop();
  // Both queues' figures and the pair's own.
  struct Stats {
    DelayQueue::Stats video;
    DelayQueue::Stats audio;
    std::int64_t delay_ms = 0;
    bool is_building = false;
    std::int64_t total_bytes_buffered = 0;

    nlohmann::ordered_json to_json() const;
  };
  Stats figures() const;
  nlohmann::ordered_json stats() const { return figures().to_json(); }

  // Most payload bytes the pair holds (default kDefaultMaxBytes): audio gets an eighth, video
  // the rest, so each queue bounds itself under its own lock.
  void set_max_bytes(std::uint64_t bytes);
  std::uint64_t max_bytes() const;
  static constexpr std::uint64_t kDefaultMaxBytes = std::uint64_t{2} << 30;
  // The most an instant decrease makes due at once (see DelayQueue::set_decrease_burst); the
  // bytes are shared as the memory budget is.
  void set_decrease_burst(std::int64_t ms, std::uint64_t bytes);

  DelayQueue& video_queue() { return video_queue_; }
  DelayQueue& audio_queue() { return audio_queue_; }

 private:
  // Keeps a change or reset of the pair whole: both queues get it before the next one starts.
  mutable std::recursive_mutex lock_;
  DelayQueue video_queue_;
  DelayQueue audio_queue_;
  std::uint64_t max_bytes_ = 0;
};

}  // namespace velmora
