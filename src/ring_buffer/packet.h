#pragma once
// One buffered media message. The payload is shared, never copied: the producer's buffer is the
// one the queue holds and the one the ready callback receives.

#include "common/shared_bytes.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace velmora {

struct Packet {
  SharedBytes data;
  // Arrival time in seconds on the queue's clock (monotonic, not the wall clock); 0 asks the
  // queue to stamp it on arrival, which is what producers should do.
  double timestamp = 0.0;
  std::string media_type = "video";
  // RTMP timestamp in ms as the encoder sent it.
  std::optional<std::int64_t> pts;
  // Arrival number in its queue (1, 2, 3, ... for every packet the queue accepts; 0 for a packet
  // that never went through one), set by the queue. Consecutive releases whose numbers are not
  // consecutive mean the released stream jumped: something in between was discarded, or the
  // stream went back to content it had sent before.
  std::uint64_t seq = 0;
  // Why packets of its queue that were never sent were discarded since the packet the queue
  // released before this one (set by the queue on release): the streamer's own delay change cut
  // them, or something failed (pruning, the memory budget). Lost outranks cut when both happened.
  enum class Discarded : std::uint8_t { none, cut, lost };
  Discarded discarded_before = Discarded::none;
  // Set by the queue on a packet it releases after the live pass-through of a build already sent
  // it once: skipping it loses the viewers nothing.
  bool sent_before = false;
  // Set on the copy a build's live pass-through hands out: the queue keeps the packet and
  // releases it again after the build's switch, unless a later change discards it.
  bool still_queued = false;
};

// Receives each released packet. Called on a dispatch thread, and on the enqueuing thread with
// the queue's lock held during a delay build and at delay 0 when the queue is empty: it must
// return at once and must not wait for anything that needs the queue's lock or its dispatch thread.
using ReadyCallback = std::function<void(const Packet&)>;

}  // namespace velmora
