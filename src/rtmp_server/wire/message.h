#pragma once
// wire/ is the RTMP wire format, pure and socket-free, shared by the ingest and the relay:
//   message.h       message types, the chunk streams and ids this system uses, control bodies
//   handshake.h     the C0-C2 / S0-S2 blocks of both sides
//   chunk_reader.h  messages out of chunks;  chunk_writer.h  messages into chunks
//   amf0.h          AMF0 values and command bodies;  reply.h  a publishing client's reading of replies
//   byte_order.h    big- and little-endian numbers
//
// This file: RTMP message types, the chunk streams and message stream this system uses, protocol
// control / user control message bodies, the reassembled message, and what a body says of itself.
//
// Usage: compare RtmpMessage::type with the kMsg* constants; build control bodies with
// set_chunk_size_body(4096) etc. and send them on kControlChunkStream, message stream 0
// (see chunk_writer.h). Every body builder returns the exact bytes of the message body.

#include <cstdint>
#include <optional>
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

// Chunk streams this system writes on. Protocol control goes on 2 (the ingest writes all its
// replies there too); a client's commands on message stream 0 (connect, releaseStream, FCPublish,
// createStream, FCUnpublish, deleteStream) on 3; everything of the published stream (publish,
// metadata, audio, video) on 4.
inline constexpr std::uint32_t kControlChunkStream = 2;
inline constexpr std::uint32_t kCommandChunkStream = 3;
inline constexpr std::uint32_t kStreamChunkStream = 4;
// The message stream that createStream makes: the ingest answers it, the relay takes it for granted.
inline constexpr std::uint32_t kPublishedStreamId = 1;

// Every direction starts with this chunk size until its sender announces another.
inline constexpr std::uint32_t kDefaultChunkSize = 128;
// The chunk size both the ingest and the relay announce for what they write.
inline constexpr std::uint32_t kOutgoingChunkSize = 4096;
// The largest chunk size a Set Chunk Size may announce: the field's top bit must be zero.
inline constexpr std::uint32_t kMaxChunkSize = 0x7FFFFFFF;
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

// The decoder's configuration (an AVC or HEVC sequence header, packet type 0 after the codec
// nibble 7 or 12, or an enhanced body of packet type 0, the sequence start): no frame decodes
// without it, so the relay never drops one at its outgoing bound.
bool is_decoder_configuration(std::span<const std::uint8_t> video_body);

// A legacy keyframe whose second byte (the AVC packet type) is 0, whatever the codec: the video
// header the controller keeps and sends first on every connection to the destination.
inline bool is_video_header_to_store(std::span<const std::uint8_t> video_body) {
  return video_body.size() >= 2 && ((video_body[0] >> 4) & 0x0F) == 1 && video_body[1] == 0;
}

// The 32-bit value at the start of a protocol control body (the size of a Set Chunk Size, the
// window of a Window Acknowledgement Size or Set Peer Bandwidth), or nothing when it is shorter.
std::optional<std::uint32_t> control_value(std::span<const std::uint8_t> body);
// A size a chunk reader can take: 0 could never carry a byte, and the top bit is reserved.
inline constexpr bool is_valid_chunk_size(std::uint32_t size) { return size != 0 && size <= kMaxChunkSize; }

std::vector<std::uint8_t> set_chunk_size_body(std::uint32_t chunk_size);       // 4 bytes
std::vector<std::uint8_t> abort_body(std::uint32_t cs_id);                      // 4 bytes
std::vector<std::uint8_t> ack_body(std::uint32_t sequence_number);              // 4 bytes
std::vector<std::uint8_t> window_ack_size_body(std::uint32_t window_size);      // 4 bytes
std::vector<std::uint8_t> set_peer_bandwidth_body(std::uint32_t window_size, std::uint8_t limit_type);  // 5 bytes
std::vector<std::uint8_t> user_control_body(std::uint16_t event_type, std::uint32_t event_data);        // 6 bytes

}  // namespace velmora::rtmp
