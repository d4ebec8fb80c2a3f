// DelayedOutput on its own: a scripted relay and an owner that only answers, no controller.
#include "server/delayed_output.h"

#include "controller_fixture.h"
#include "fake_relay.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace velmora::test {
namespace {

struct Picture {
  std::uint64_t seq;
  bool keyframe;
};

struct KeyframeCase {
  const char* name;
  std::vector<Picture> released;
  std::vector<std::uint64_t> forwarded;  // seq of the pictures that reach the relay
  std::int64_t lost_after_headers = 0;
};

class DelayedOutputAlone : public ::testing::TestWithParam<KeyframeCase> {};

// An output whose owner's relay is `relay`, and which answers nothing else.
std::unique_ptr<DelayedOutput> output_for(boost::asio::io_context& io, const std::shared_ptr<FakeRelay>& relay) {
  return std::make_unique<DelayedOutput>(io.get_executor(), DelayedOutput::Owner{
                                                                .relay = [relay] { return std::shared_ptr<RelayLink>(relay); },
                                                                .recovering = [] { return false; },
                                                                .connection_lost = [](std::shared_ptr<RelayLink>) {},
                                                                .ensure_relay = [] {},
                                                            });
}

// After a fresh connection's headers, and wherever the released pictures jump, video waits for a
// keyframe; pictures that follow on unbroken go out.
TEST_P(DelayedOutputAlone, VideoWaitsForAKeyframeAfterHeadersAndJumps) {
  boost::asio::io_context io;
  auto relay = std::make_shared<FakeRelay>("rtmp://dest/app", "key");
  relay->connected = true;
  auto output = output_for(io, relay);
  DelayedOutput& out = *output;
  out.hold_for_headers(relay);
  out.headers_sent(relay);
  for (const auto& p : GetParam().released) {
    Packet packet{bytes({p.keyframe ? 0x17 : 0x27, 0x01, static_cast<int>(p.seq)}), 0, "video"};
    packet.seq = p.seq;
    out.forward_one(std::move(packet), true);
  }
  std::vector<std::uint64_t> got;
  for (const auto& s : relay->sent) got.push_back(s.data[2]);
  EXPECT_EQ(got, GetParam().forwarded);
  EXPECT_EQ(out.written(), static_cast<std::int64_t>(GetParam().forwarded.size()));
  // A jump with nothing discarded before it (here: no mark from a queue) is a delay change's: what
  // it skips is cut, not lost. After the fresh connection's headers what is skipped is lost.
  EXPECT_EQ(out.lost() + out.cut(), static_cast<std::int64_t>(GetParam().released.size() - GetParam().forwarded.size()));
  EXPECT_EQ(out.lost(), GetParam().lost_after_headers);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DelayedOutputAlone,
    ::testing::Values(KeyframeCase{"from_a_keyframe", {{1, true}, {2, false}, {3, false}}, {1, 2, 3}},
                      KeyframeCase{"skips_to_the_first_keyframe", {{1, false}, {2, false}, {3, true}, {4, false}}, {3, 4}, 2},
                      KeyframeCase{"a_jump_waits_again", {{1, true}, {2, false}, {5, false}, {6, true}, {7, false}},
                                   {1, 2, 6, 7}},
                      KeyframeCase{"a_jump_onto_a_keyframe_loses_nothing", {{1, true}, {2, false}, {9, true}}, {1, 2, 9}}),
    [](const auto& info) { return std::string(info.param.name); });

// A header the encoder sends while the stored ones still go out to a fresh connection: media waits
// until both are out, then leaves in release order.
TEST(DelayedOutputHeaders, MediaWaitsUntilEveryHeaderOnItsWayIsOut) {
  boost::asio::io_context io;
  auto relay = std::make_shared<FakeRelay>("rtmp://dest/app", "key");
  relay->connected = true;
  auto out = output_for(io, relay);
  out->hold_for_headers(relay);
  out->hold_for_header(relay);
  for (int i = 1; i <= 2; ++i) out->forward_one(Packet{bytes({0x17, 0x01, i}), 0, "video"}, true);
  out->headers_sent(relay);
  EXPECT_TRUE(relay->sent.empty());
  out->headers_sent(relay);
  ASSERT_EQ(relay->sent.size(), 2u);
  EXPECT_EQ(relay->sent[0].data[2], 1);
  EXPECT_EQ(relay->sent[1].data[2], 2);
  // Once out, nothing waits: a later header of another relay holds only its own.
  out->forward_one(Packet{bytes({0x17, 0x01, 3}), 0, "video"}, true);
  EXPECT_EQ(relay->sent.size(), 3u);
  auto other = std::make_shared<FakeRelay>("rtmp://dest/app", "key");
  out->hold_for_header(other);
  out->forward_one(Packet{bytes({0x17, 0x01, 4}), 0, "video"}, true);
  EXPECT_EQ(relay->sent.size(), 4u);
}

}  // namespace
}  // namespace velmora::test
