#pragma once
// Cuts one message into chunks: a fmt 0 header (12 bytes, 16 with an extended timestamp), then
// before every further piece of `chunk_size` body bytes a fmt 3 header (1 byte, 5 with the
// extended timestamp repeated). Timestamps of 0xFFFFFF and above use the extended field.
//
// Usage:
//   ChunkedMessage m = chunk_message({.cs_id = 4, .type = kMsgVideo, .stream_id = 1,
//                                     .timestamp = ts}, payload, 4096);
//   stream.write(std::move(m));        // net::AsyncStream writes the pieces without copying the body
// or append_chunked(out, header, bytes, chunk_size) to get every byte in one vector (small
// control messages, tests). Only 1-byte basic headers are written (chunk streams 2 to 63).

#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "common/shared_bytes.h"
#include "rtmp_server/wire/message.h"

namespace velmora::rtmp {

struct OutHeader {
  std::uint32_t cs_id = kControlChunkStream;
  std::uint8_t type = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t timestamp = 0;
};

// One chunked message ready for a gathered write: chunk headers in `headers`, the body shared
// (never copied), and `pieces` saying in order which ranges of which to write.
struct ChunkedMessage {
  struct Piece {
    bool from_body = false;
    std::size_t offset = 0;
    std::size_t size = 0;
  };
  std::vector<std::uint8_t> headers;
  SharedBytes body;
  std::vector<Piece> pieces;
  std::size_t total_size() const;
  // Every byte in wire order (tests).
  std::vector<std::uint8_t> flatten() const;
};

// Throws std::invalid_argument for a cs_id outside 2..63, a chunk_size of 0 or a body longer than
// kMaxMessageLength; nothing is produced then.
ChunkedMessage chunk_message(const OutHeader& header, SharedBytes body, std::uint32_t chunk_size);
// The same into an existing message, whose vectors keep their capacity (a sender that frames every
// message into one of these allocates nothing once it has seen its largest message).
void chunk_message_into(ChunkedMessage& m, const OutHeader& header, SharedBytes body, std::uint32_t chunk_size);
void append_chunked(std::vector<std::uint8_t>& out, const OutHeader& header, std::span<const std::uint8_t> body,
                    std::uint32_t chunk_size);

// The fmt 0 header alone (12 or 16 bytes) for a body of `length` bytes.
void append_fmt0_header(std::vector<std::uint8_t>& out, const OutHeader& header, std::uint32_t length);
// Size of every chunk header of a message: fmt 0 header plus the fmt 3 continuation headers.
std::size_t chunk_headers_size(std::uint32_t timestamp, std::size_t length, std::uint32_t chunk_size);

}  // namespace velmora::rtmp
