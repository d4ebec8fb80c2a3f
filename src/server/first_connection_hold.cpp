#include "server/first_connection_hold.h"

#include "rtmp_server/wire/message.h"

namespace velmora {

std::size_t FirstConnectionHold::add(Packet packet, bool video, Clock::time_point released_at) {
  bytes_ += packet.data.size();
  entries_.push_back(Entry{std::move(packet), video, released_at});
  std::size_t dropped = 0;
  while (!entries_.empty() && over_bound()) dropped += drop_oldest_group();
  return dropped;
}

bool FirstConnectionHold::over_bound() const {
  return bytes_ > max_bytes_ || entries_.back().released_at - entries_.front().released_at > max_span_;
}

std::size_t FirstConnectionHold::drop_oldest_group() {
  // A picture is useless without the keyframe its group starts from, so a group goes whole, with
  // the audio released alongside it; the held stream then starts at the next keyframe.
  std::size_t end = 1;
  while (end < entries_.size() && !(entries_[end].video && rtmp::is_keyframe(entries_[end].packet.data.span()))) ++end;
  for (std::size_t i = 0; i < end; ++i) {
    bytes_ -= entries_.front().packet.data.size();
    entries_.pop_front();
  }
  return end;
}

std::deque<FirstConnectionHold::Entry> FirstConnectionHold::take() {
  auto out = std::move(entries_);
  entries_.clear();
  bytes_ = 0;
  return out;
}

std::size_t FirstConnectionHold::clear() { return take().size(); }

}  // namespace velmora
