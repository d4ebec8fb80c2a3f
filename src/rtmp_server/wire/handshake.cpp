/*
 * Builds the handshake buffers for both sides. The opening messages are a version byte followed by
 * a 1536-byte block; the replies echo the peer's block with bytes 4 to 7 replaced, and throw if
 * that block has another size.
 */
#include "rtmp_server/wire/handshake.h"

#include <algorithm>
#include <stdexcept>

#include "rtmp_server/wire/byte_order.h"

namespace velmora::rtmp {

namespace {
void require_block(std::span<const std::uint8_t> block, const char* name) {
  if (block.size() != kHandshakeSize) throw std::invalid_argument(std::string(name) + " must be 1536 bytes");
}
}  // namespace

std::vector<std::uint8_t> server_s0_s1() {
  std::vector<std::uint8_t> out(1 + kHandshakeSize, 0);
  out[0] = kRtmpVersion;
  return out;
}

std::vector<std::uint8_t> server_s2(std::span<const std::uint8_t> c1) {
  require_block(c1, "C1");
  std::vector<std::uint8_t> out(c1.begin(), c1.end());
  // The client's time and random bytes are returned unchanged; only the second four-byte field is
  // cleared.
  std::fill(out.begin() + 4, out.begin() + 8, 0);
  return out;
}

std::vector<std::uint8_t> client_c0_c1(std::uint32_t time, std::span<const std::uint8_t, kHandshakeRandomSize> random) {
  std::vector<std::uint8_t> out(1 + kHandshakeSize, 0);
  out[0] = kRtmpVersion;
  store_be32(out.data() + 1, time);
  // Offset 9 skips the version byte, the time and four bytes left at zero.
  std::copy(random.begin(), random.end(), out.begin() + 9);
  return out;
}

std::vector<std::uint8_t> client_c2(std::span<const std::uint8_t> s1, std::uint32_t time2) {
  require_block(s1, "S1");
  std::vector<std::uint8_t> out(s1.begin(), s1.end());
  store_be32(out.data() + 4, time2);
  return out;
}

}  // namespace velmora::rtmp
