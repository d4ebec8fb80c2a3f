#pragma once
// The plain RTMP handshake (version 3, no digest), both sides, as byte blocks.
//
// Server side: read C0 (1 byte) and C1 (kHandshakeSize), write server_s0_s1() then server_s2(c1),
// read C2 (not examined). Client side: write client_c0_c1(time, random), read S0 and S1, write
// client_c2(s1, time), read S2. Every block here is a fresh vector; nothing is kept between calls.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace velmora::rtmp {

inline constexpr std::uint8_t kRtmpVersion = 3;
inline constexpr std::size_t kHandshakeSize = 1536;
inline constexpr std::size_t kHandshakeRandomSize = kHandshakeSize - 8;

// S0 + S1 as one 1537-byte write: the version byte, then an all-zero S1 (time 0, zero 0, zero "random").
std::vector<std::uint8_t> server_s0_s1();

// S2: C1's time, four zero bytes (time2), then C1's 1528 random bytes. c1 must hold kHandshakeSize bytes.
std::vector<std::uint8_t> server_s2(std::span<const std::uint8_t> c1);

// C0 + C1 as one 1537-byte write: version, time (big-endian), four zero bytes, the 1528 random bytes.
std::vector<std::uint8_t> client_c0_c1(std::uint32_t time, std::span<const std::uint8_t, kHandshakeRandomSize> random);

// C2: S1's time echoed, then `time2` (big-endian), then S1's 1528 random bytes. s1 must hold kHandshakeSize bytes.
std::vector<std::uint8_t> client_c2(std::span<const std::uint8_t> s1, std::uint32_t time2);

}  // namespace velmora::rtmp
