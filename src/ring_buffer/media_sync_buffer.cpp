/*
 * Pairs two independent delay queues, one for video and one for audio, and applies each delay,
 * budget or reset change to both so the media stay in step. Packets are tagged with their medium
 * and go straight to their own queue, which releases them through its own callback. The lock here
 * covers only changes to the pair and the stored budget; enqueuing, starting and stopping rely on
 * the queues' own locks.
 */
#include "ring_buffer/media_sync_buffer.h"

#include "common/saturating.h"

namespace velmora {

MediaSyncBuffer::MediaSyncBuffer(double max_duration_seconds, std::int64_t delay_ms, ReadyCallback on_video_ready,
                                 ReadyCallback on_audio_ready, std::shared_ptr<Clock> clock)
    : video_queue_(max_duration_seconds, delay_ms, std::move(on_video_ready), clock),
      audio_queue_(max_duration_seconds, delay_ms, std::move(on_audio_ready), clock) {
  // Replaces the default budget each queue starts with by its share of the common one.
  set_max_bytes(kDefaultMaxBytes);
}

DelayQueue::Enqueued MediaSyncBuffer::enqueue_video(Packet p) {
  // Overwrites whatever the caller set; the queue's log lines about dropped or cut packets use
  // this name.
  p.media_type = "video";
  return video_queue_.enqueue_packet(std::move(p));
}

DelayQueue::Enqueued MediaSyncBuffer::enqueue_audio(Packet p) {
  p.media_type = "audio";
  return audio_queue_.enqueue_packet(std::move(p));
}

std::int64_t MediaSyncBuffer::delay_ms() const { return video_queue_.delay_ms(); }

void MediaSyncBuffer::set_delay_ms(std::int64_t ms) {
  std::lock_guard g(lock_);
  video_queue_.set_delay_ms(ms);
  audio_queue_.set_delay_ms(ms);
}

// Each queue switches on its own dispatch thread, so one may still be building after the other has
// finished.
bool MediaSyncBuffer::is_buffering() const { return video_queue_.is_buffering() || audio_queue_.is_buffering(); }

std::int64_t MediaSyncBuffer::build_remaining_ms() const { return video_queue_.build_remaining_ms(); }

void MediaSyncBuffer::reset_to_live() {
  std::lock_guard g(lock_);
  video_queue_.reset_to_live();
  audio_queue_.reset_to_live();
}

void MediaSyncBuffer::reset_stats() {
  std::lock_guard g(lock_);
  // Also empties the queue, and a build in progress ends with its target as the delay in force.
  video_queue_.reset_stats();
  audio_queue_.reset_stats();
}

void MediaSyncBuffer::start() {
  video_queue_.start();
  audio_queue_.start();
}

void MediaSyncBuffer::stop() {
  // Each stop may wait 2 s for a stuck callback, so both together can take about 4 s.
  video_queue_.stop();
  audio_queue_.stop();
}

// A fixed split rather than one shared count keeps the queues independent (no lock or counter
// shared between the two dispatch paths). An eighth covers audio at any usual rate: it is a
// small fraction of a stream's bytes, often a few percent.
void MediaSyncBuffer::set_max_bytes(std::uint64_t bytes) {
  std::lock_guard g(lock_);
  max_bytes_ = bytes;
  const std::uint64_t audio = bytes / 8;
  // Video takes the division's remainder, so the shares add up exactly: 15 bytes give audio 1 and
  // video 14.
  video_queue_.set_max_bytes(bytes - audio);
  audio_queue_.set_max_bytes(audio);
}

void MediaSyncBuffer::set_decrease_burst(std::int64_t ms, std::uint64_t bytes) {
  std::lock_guard g(lock_);
  const std::uint64_t audio = bytes / 8;
  // The time bound is not split, since both media cover the same stretch of stream; a negative
  // value lifts both bounds.
  video_queue_.set_decrease_burst(ms, bytes - audio);
  audio_queue_.set_decrease_burst(ms, audio);
}

std::uint64_t MediaSyncBuffer::max_bytes() const {
  std::lock_guard g(lock_);
  return max_bytes_;
}

MediaSyncBuffer::Stats MediaSyncBuffer::figures() const {
  Stats s;
  // The queues are read one after the other, so the totals can mix two slightly different moments.
  s.video = video_queue_.figures();
  s.audio = audio_queue_.figures();
  s.delay_ms = delay_ms();
  s.is_building = is_buffering();
  s.total_bytes_buffered = sat::add(s.video.bytes_buffered, s.audio.bytes_buffered);
  return s;
}

nlohmann::ordered_json MediaSyncBuffer::Stats::to_json() const {
  nlohmann::ordered_json j;
  j["video"] = video.to_json();
  j["audio"] = audio.to_json();
  j["delay_ms"] = delay_ms;
  j["is_building"] = is_building;
  j["total_bytes_buffered"] = total_bytes_buffered;
  return j;
}

}  // namespace velmora
