/*
 * Pins the byte layout of the plain RTMP handshake for both ends. The server's opening and its
 * echo of the client's block are checked first, then the client's opening and its echo of the
 * server's block. Both echoes keep the peer's time and random bytes and replace the four bytes
 * between them.
 */
#include "rtmp_server/wire/handshake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "hex.h"

namespace velmora::rtmp {
namespace {

using testing::pattern;

TEST(Handshake, ServerS0S1IsVersionThenAllZeroBlock) {
  auto s = server_s0_s1();
  // One version byte plus a block of 1536.
  ASSERT_EQ(s.size(), 1537u);
  EXPECT_EQ(s[0], 3);
  EXPECT_TRUE(std::all_of(s.begin() + 1, s.end(), [](auto b) { return b == 0; }));
}

TEST(Handshake, ServerS2EchoesC1WithZeroTime2) {
  // Seed 1 makes bytes 4 to 7 of the input nonzero (29, 36, 43, 50), so the zeros expected there
  // must have been written, not copied.
  auto c1 = pattern(kHandshakeSize, 1);
  auto s2 = server_s2(c1);
  ASSERT_EQ(s2.size(), kHandshakeSize);
  EXPECT_TRUE(std::equal(s2.begin(), s2.begin() + 4, c1.begin()));
  EXPECT_EQ(testing::to_hex({s2.begin() + 4, s2.begin() + 8}), "00 00 00 00");
  EXPECT_TRUE(std::equal(s2.begin() + 8, s2.end(), c1.begin() + 8));
  EXPECT_THROW(server_s2(std::vector<std::uint8_t>(100)), std::invalid_argument);
}

TEST(Handshake, ClientBlocksCarryTimeAndEchoS1) {
  std::array<std::uint8_t, kHandshakeRandomSize> random;
  auto p = pattern(random.size(), 9);
  std::copy(p.begin(), p.end(), random.begin());
  auto c01 = client_c0_c1(0x01020304, random);
  ASSERT_EQ(c01.size(), 1537u);
  // Version 3, the time in big-endian order, then four zero bytes; the random part therefore
  // starts at offset 9.
  EXPECT_EQ(testing::to_hex({c01.begin(), c01.begin() + 9}), "03 01 02 03 04 00 00 00 00");
  EXPECT_TRUE(std::equal(c01.begin() + 9, c01.end(), random.begin()));

  auto s1 = pattern(kHandshakeSize, 5);
  auto c2 = client_c2(s1, 0xAABBCCDD);
  ASSERT_EQ(c2.size(), kHandshakeSize);
  EXPECT_TRUE(std::equal(c2.begin(), c2.begin() + 4, s1.begin()));
  EXPECT_EQ(testing::to_hex({c2.begin() + 4, c2.begin() + 8}), "aa bb cc dd");
  EXPECT_TRUE(std::equal(c2.begin() + 8, c2.end(), s1.begin() + 8));
}

}  // namespace
}  // namespace velmora::rtmp
