#pragma once
// What the delay buffer releases while a stream's first connection to the destination is being
// made: kept in release order, each packet with the time it was released, until the destination
// has accepted the publish. Bounded like the relay's outgoing queue (a span of release time and a
// byte cap): beyond either, the oldest whole group of pictures goes, so what stays starts at a
// keyframe. Loop thread only.

#include "ring_buffer/packet.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>

namespace velmora {

class FirstConnectionHold {
 public:
  using Clock = std::chrono::steady_clock;

  struct Entry {
    Packet packet;
    bool video;
    Clock::time_point released_at;
  };

  FirstConnectionHold(Clock::duration max_span, std::size_t max_bytes) : max_span_(max_span), max_bytes_(max_bytes) {}

  // Keeps the packet; returns how many packets (it included) were dropped to stay within the bound.
  std::size_t add(Packet packet, bool video, Clock::time_point released_at);
  // Everything held, oldest first; the hold is empty afterwards.
  std::deque<Entry> take();
  // Drops everything held; returns how many packets that was.
  std::size_t clear();

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  std::size_t bytes() const { return bytes_; }

 private:
  bool over_bound() const;
  // Drops the oldest whole group of pictures: everything before the first video keyframe after
  // the head, or everything when there is none; returns how many packets went.
  std::size_t drop_oldest_group();

  const Clock::duration max_span_;
  const std::size_t max_bytes_;
  std::deque<Entry> entries_;
  std::size_t bytes_ = 0;
};

}  // namespace velmora
