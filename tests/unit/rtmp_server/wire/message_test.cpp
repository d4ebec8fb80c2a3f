// What a message body says of itself: the value of a protocol control body, the chunk sizes a
// reader takes, and the two rules about video headers.
#include "rtmp_server/wire/message.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "hex.h"

namespace velmora::rtmp {
namespace {

using testing::hex;

TEST(WireControlValue, FirstFourBytesBigEndianOrNothing) {
  EXPECT_EQ(control_value(hex("00 00 10 00")), 4096u);
  EXPECT_EQ(control_value(hex("00 26 25 a0 02")), 2500000u);  // Set Peer Bandwidth: the limit type follows
  EXPECT_EQ(control_value(hex("80 00 00 00")), 0x80000000u);
  EXPECT_EQ(control_value(hex("00 00 10")), std::nullopt);
  EXPECT_EQ(control_value({}), std::nullopt);
}

TEST(WireChunkSize, OneToTheLargestWithoutTheTopBit) {
  for (std::uint32_t size : {1u, 128u, 4096u, kMaxChunkSize}) EXPECT_TRUE(is_valid_chunk_size(size)) << size;
  for (std::uint32_t size : {0u, kMaxChunkSize + 1, 0xFFFFFFFFu}) EXPECT_FALSE(is_valid_chunk_size(size)) << size;
}

struct VideoCase {
  const char* name;
  std::vector<std::uint8_t> body;
  bool keyframe;
  bool decoder_configuration;
  bool header_to_store;
};

class WireVideoBody : public ::testing::TestWithParam<VideoCase> {};

TEST_P(WireVideoBody, WhatTheBodySaysOfItself) {
  const auto& c = GetParam();
  EXPECT_EQ(is_keyframe(c.body), c.keyframe);
  EXPECT_EQ(is_decoder_configuration(c.body), c.decoder_configuration);
  EXPECT_EQ(is_video_header_to_store(c.body), c.header_to_store);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WireVideoBody,
    ::testing::Values(VideoCase{"AvcSequenceHeader", hex("17 00 00 00 00 01"), true, true, true},
                      VideoCase{"AvcKeyframe", hex("17 01 00 00 00"), true, false, false},
                      VideoCase{"AvcInterFrame", hex("27 01 00 00 00"), false, false, false},
                      VideoCase{"HevcSequenceHeader", hex("1c 00 00 00 00"), true, true, true},
                      // Packet type 0 after another codec: stored by the controller, droppable by the relay.
                      VideoCase{"OtherCodecPacketTypeZero", hex("12 00 00"), true, false, true},
                      // A sequence header that does not say keyframe: kept by the relay, not stored.
                      VideoCase{"InterFrameSequenceHeader", hex("27 00 00"), false, true, false},
                      // Enhanced form: the packet type is the low nibble, 0 the sequence start.
                      VideoCase{"EnhancedSequenceStart", hex("90 68 76 63 31"), true, true, false},
                      VideoCase{"EnhancedCodedFrames", hex("91 68 76 63 31"), true, false, false},
                      // Its low nibble is no codec: 12 there is not the legacy HEVC header.
                      VideoCase{"EnhancedPacketTypeTwelve", hex("9c 00 00"), true, false, false},
                      VideoCase{"OneByte", hex("17"), true, false, false},
                      VideoCase{"Empty", {}, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::rtmp
