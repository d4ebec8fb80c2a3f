/*
 * Frames a message either as a list of ranges over a header buffer and a shared body, or as one
 * contiguous byte vector. Both paths validate with check() before touching their output, write a
 * fmt 0 header, and then put a fmt 3 header before each later slice of the body.
 * chunk_headers_size() must agree with the header writers, since the buffers are reserved from it.
 */
#include "rtmp_server/wire/chunk_writer.h"

#include <algorithm>

#include "rtmp_server/wire/byte_order.h"

namespace velmora::rtmp {

namespace {

constexpr std::uint32_t kExtendedMarker = 0xFFFFFF;

void check(const OutHeader& header, std::size_t length, std::uint32_t chunk_size) {
  // The id has to fit the six low bits of a single byte, where 0 and 1 announce the longer header
  // forms. The length limit below comes from the 24-bit length field.
  if (header.cs_id < 2 || header.cs_id > 63) throw std::invalid_argument("chunk stream id must be 2..63");
  if (chunk_size == 0) throw std::invalid_argument("chunk size must be positive");
  if (length > kMaxMessageLength) throw std::invalid_argument("message body longer than 16777215 bytes");
}

void append_fmt3_header(std::vector<std::uint8_t>& out, const OutHeader& header) {
  out.push_back(static_cast<std::uint8_t>(0xC0 | header.cs_id));
  // Repeats the absolute timestamp, under the same condition as the fmt 0 header, so a reader that
  // saw the marker there finds four bytes here.
  if (header.timestamp >= kExtendedMarker) append_be32(out, header.timestamp);
}

}  // namespace

std::size_t ChunkedMessage::total_size() const {
  std::size_t n = 0;
  for (auto& p : pieces) n += p.size;
  return n;
}

std::vector<std::uint8_t> ChunkedMessage::flatten() const {
  std::vector<std::uint8_t> out;
  out.reserve(total_size());
  for (auto& p : pieces) {
    const std::uint8_t* src = p.from_body ? body.data() : headers.data();
    append_bytes(out, src + p.offset, p.size);
  }
  return out;
}

void append_fmt0_header(std::vector<std::uint8_t>& out, const OutHeader& header, std::uint32_t length) {
  bool extended = header.timestamp >= kExtendedMarker;
  out.push_back(static_cast<std::uint8_t>(header.cs_id & 0x3F));
  append_be24(out, extended ? kExtendedMarker : header.timestamp);
  append_be24(out, length);
  out.push_back(header.type);
  append_le32(out, header.stream_id);
  if (extended) append_be32(out, header.timestamp);
}

std::size_t chunk_headers_size(std::uint32_t timestamp, std::size_t length, std::uint32_t chunk_size) {
  bool extended = timestamp >= kExtendedMarker;
  // Subtracting 1 keeps an exact multiple from counting an extra chunk: 8192 bytes at 4096 need
  // one continuation, 10000 need two. For 10000 the headers take 14 bytes, or 26 when extended.
  std::size_t continuations = length == 0 ? 0 : (length - 1) / chunk_size;
  return (extended ? 16 : 12) + continuations * (extended ? 5 : 1);
}

ChunkedMessage chunk_message(const OutHeader& header, SharedBytes body, std::uint32_t chunk_size) {
  ChunkedMessage m;
  chunk_message_into(m, header, std::move(body), chunk_size);
  return m;
}

void chunk_message_into(ChunkedMessage& m, const OutHeader& header, SharedBytes body, std::uint32_t chunk_size) {
  check(header, body.size(), chunk_size);
  const std::size_t length = body.size();
  m.headers.clear();
  m.pieces.clear();
  m.headers.reserve(chunk_headers_size(header.timestamp, length, chunk_size));
  append_fmt0_header(m.headers, header, static_cast<std::uint32_t>(length));
  m.pieces.reserve(1 + 2 * ((length + chunk_size - 1) / chunk_size));
  // Pieces store offsets, not pointers, so they stay valid if the header vector reallocates or the
  // message is moved.
  m.pieces.push_back({false, 0, m.headers.size()});
  for (std::size_t off = 0; off < length; off += chunk_size) {
    if (off > 0) {
      auto at = m.headers.size();
      append_fmt3_header(m.headers, header);
      m.pieces.push_back({false, at, m.headers.size() - at});
    }
    m.pieces.push_back({true, off, std::min<std::size_t>(chunk_size, length - off)});
  }
  m.body = std::move(body);
}

void append_chunked(std::vector<std::uint8_t>& out, const OutHeader& header, std::span<const std::uint8_t> body,
                    std::uint32_t chunk_size) {
  check(header, body.size(), chunk_size);
  // Reserving may reallocate out, so body must not be a view into it.
  out.reserve(out.size() + body.size() + chunk_headers_size(header.timestamp, body.size(), chunk_size));
  append_fmt0_header(out, header, static_cast<std::uint32_t>(body.size()));
  for (std::size_t off = 0; off < body.size(); off += chunk_size) {
    if (off > 0) append_fmt3_header(out, header);
    append_bytes(out, body.data() + off, std::min<std::size_t>(chunk_size, body.size() - off));
  }
}

}  // namespace velmora::rtmp
