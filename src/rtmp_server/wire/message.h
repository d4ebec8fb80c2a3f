#pragma once
// RTMP message types, protocol control / user control message bodies, and the reassembled message.
//
// Usage: compare RtmpMessage::type with the kMsg* constants; build control bodies with
// set_chunk_size_body(4096) etc. and send them on chunk stream 2, message stream 0
// (see chunk_writer.h). Every body builder returns the exact bytes of the message body.

#include <cstdint>
#include <span>
#include <vector>

#include "common/shared_bytes.h"

namespace velmora::rtmp {

inline constexpr std::uint8_t kMsgSetChunkSize = 1;
inline constexpr std::uint8_t kMsgAbort = 2;
inline constexpr std::uint8_t kMsgAck = 3;
inline constexpr std::uint8_t kMsgUserControl = 4;
inline constexpr std::uint8_t kMsgWindowAckSize = 5;
inline constexpr std::uint8_t kMsgSetPeerBandwidth = 6;
inline constexpr std::uint8_t kMsgAudio = 8;
inline constexpr std::uint8_t kMsgVideo = 9;
inline constexpr std::uint8_t kMsgDataAmf3 = 15;
inline constexpr std::uint8_t kMsgSharedObjectAmf3 = 16;
inline constexpr std::uint8_t kMsgCommandAmf3 = 17;
inline constexpr std::uint8_t kMsgDataAmf0 = 18;
inline constexpr std::uint8_t kMsgSharedObjectAmf0 = 19;
inline constexpr std::uint8_t kMsgCommandAmf0 = 20;
inline constexpr std::uint8_t kMsgAggregate = 22;

// Chunk stream that carries protocol control messages.
inline constexpr std::uint32_t kControlChunkStream = 2;
// Every direction starts with this chunk size until its sender announces another.
inline constexpr std::uint32_t kDefaultChunkSize = 128;
// The largest message body the 3-byte length field can describe.
inline constexpr std::uint32_t kMaxMessageLength = 0xFFFFFF;

// User control event types.
inline constexpr std::uint16_t kUserControlStreamBegin = 0;

// Set Peer Bandwidth limit types.
inline constexpr std::uint8_t kPeerBandwidthHard = 0;
inline constexpr std::uint8_t kPeerBandwidthSoft = 1;
inline constexpr std::uint8_t kPeerBandwidthDynamic = 2;

// One complete message as the chunk reader reassembled it. `timestamp` is absolute in ms, 0 to
// 2^32-1: it wraps at 32 bits when deltas keep adding up, as RTMP time does.
struct RtmpMessage {
  std::uint32_t cs_id = 0;
  std::uint8_t type = 0;
  std::uint32_t stream_id = 0;
  std::int64_t timestamp = 0;
  SharedBytes body;
};

// Video message bodies carry the frame type in bits 4-6 of the first byte (bit 7 marks the
// enhanced form); type 1 is a keyframe.
inline bool is_keyframe(std::span<const std::uint8_t> video_body) {
  return !video_body.empty() && ((video_body[0] >> 4) & 7) == 1;
}

std::vector<std::uint8_t> set_chunk_size_body(std::uint32_t chunk_size);       // 4 bytes
std::vector<std::uint8_t> abort_body(std::uint32_t cs_id);                      // 4 bytes
std::vector<std::uint8_t> ack_body(std::uint32_t sequence_number);              // 4 bytes
std::vector<std::uint8_t> window_ack_size_body(std::uint32_t window_size);      // 4 bytes
std::vector<std::uint8_t> set_peer_bandwidth_body(std::uint32_t window_size, std::uint8_t limit_type);  // 5 bytes
std::vector<std::uint8_t> user_control_body(std::uint16_t event_type, std::uint32_t event_data);        // 6 bytes

}  // namespace velmora::rtmp
