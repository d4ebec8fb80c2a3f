/*
 * Converts integers and doubles to and from fixed byte orders by shifting, so results do not
 * depend on the host's byte order or on pointer alignment. The load and store functions do no
 * bounds checks; the append functions for wider numbers grow the vector first and then call the
 * matching store function at the old end. Growing can reallocate, so pointers into the vector
 * taken before an append may no longer be valid.
 */
#pragma once
// Byte-order helpers for the RTMP wire format.
//
// Usage: load_be32(p) / store_be32(p, v) read and write at a raw pointer the caller has checked;
// append_be32(out, v) grows a byte vector. RTMP numbers are big-endian except the message stream
// id of a chunk header, which is little-endian (load_le32 / append_le32).

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

namespace velmora::rtmp {

using Bytes = std::vector<std::uint8_t>;

inline std::uint16_t load_be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t load_be24(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
}
inline std::uint32_t load_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}
inline double load_be_double(const std::uint8_t* p) {
  // Eight shifts bring p[0] to the top byte, and bit_cast then reinterprets the pattern without
  // converting the value: 3F F0 followed by six zero bytes gives 1.0.
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = (bits << 8) | p[i];
  return std::bit_cast<double>(bits);
}

inline void store_be16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
// Only the low 24 bits are written: 0x01000002 is stored as 00 00 02, so the caller must handle
// larger values.
inline void store_be24(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 16);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v);
}
inline void store_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
inline void store_le32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}
inline void store_be_double(std::uint8_t* p, double v) {
  auto bits = std::bit_cast<std::uint64_t>(v);
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(bits);
    bits >>= 8;
  }
}

inline void append_u8(Bytes& out, std::uint8_t v) { out.push_back(v); }
inline void append_be16(Bytes& out, std::uint16_t v) {
  auto n = out.size();
  out.resize(n + 2);
  store_be16(out.data() + n, v);
}
inline void append_be24(Bytes& out, std::uint32_t v) {
  auto n = out.size();
  out.resize(n + 3);
  store_be24(out.data() + n, v);
}
inline void append_be32(Bytes& out, std::uint32_t v) {
  auto n = out.size();
  out.resize(n + 4);
  store_be32(out.data() + n, v);
}
inline void append_le32(Bytes& out, std::uint32_t v) {
  auto n = out.size();
  out.resize(n + 4);
  store_le32(out.data() + n, v);
}
inline void append_be_double(Bytes& out, double v) {
  auto n = out.size();
  out.resize(n + 8);
  store_be_double(out.data() + n, v);
}
inline void append_bytes(Bytes& out, const void* data, std::size_t n) {
  // Returns before memcpy, whose pointers must be valid even for a zero length, so an empty source
  // may pass null. The source must not lie inside out, since resize can free the memory it points
  // to.
  if (n == 0) return;
  auto at = out.size();
  out.resize(at + n);
  std::memcpy(out.data() + at, data, n);
}

}  // namespace velmora::rtmp
