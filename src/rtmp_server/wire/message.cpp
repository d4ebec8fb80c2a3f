/*
 * Builds control message bodies as big-endian bytes and reads simple facts back out of received
 * bodies, keeping no state between calls.
 */
#include "rtmp_server/wire/message.h"

#include "rtmp_server/wire/byte_order.h"

namespace velmora::rtmp {

namespace {
Bytes u32_body(std::uint32_t v) {
  Bytes out;
  append_be32(out, v);
  return out;
}
}  // namespace

bool is_decoder_configuration(std::span<const std::uint8_t> video_body) {
  if (video_body.empty()) return false;
  const auto b0 = video_body[0];
  // Tested first because the low nibble means something else here than in the legacy form: 0x90 is
  // a configuration, 0x91 is not.
  if (b0 & 0x80) return (b0 & 0x0F) == 0;  // enhanced: the packet type is the low nibble
  const auto codec = b0 & 0x0F;
  // 0x17 0x00 passes (codec 7, packet type 0) and 0x17 0x01 does not; a lone 0x17 fails the size
  // test before a second byte is read.
  return (codec == 7 || codec == 12) && video_body.size() >= 2 && video_body[1] == 0;
}

std::optional<std::uint32_t> control_value(std::span<const std::uint8_t> body) {
  // Bytes past the fourth are ignored, so a 5-byte Set Peer Bandwidth body still yields its
  // window.
  if (body.size() < 4) return std::nullopt;
  return load_be32(body.data());
}

Bytes set_chunk_size_body(std::uint32_t chunk_size) { return u32_body(chunk_size); }
Bytes abort_body(std::uint32_t cs_id) { return u32_body(cs_id); }
Bytes ack_body(std::uint32_t sequence_number) { return u32_body(sequence_number); }
Bytes window_ack_size_body(std::uint32_t window_size) { return u32_body(window_size); }

Bytes set_peer_bandwidth_body(std::uint32_t window_size, std::uint8_t limit_type) {
  Bytes out = u32_body(window_size);
  out.push_back(limit_type);
  return out;
}

Bytes user_control_body(std::uint16_t event_type, std::uint32_t event_data) {
  Bytes out;
  append_be16(out, event_type);
  append_be32(out, event_data);
  return out;
}

}  // namespace velmora::rtmp
