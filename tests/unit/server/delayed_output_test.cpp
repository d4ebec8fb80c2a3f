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

// An AVC picture that carries its arrival number, so that the relay's copy says which it was.
Packet picture(std::uint64_t seq, bool keyframe) {
  Packet packet{bytes({keyframe ? 0x17 : 0x27, 0x01, static_cast<int>(seq)}), 0, "video"};
  packet.seq = seq;
  return packet;
}

// The arrival numbers of the pictures that reached the relay, in order.
std::vector<std::uint64_t> forwarded_seqs(const FakeRelay& relay) {
  std::vector<std::uint64_t> got;
  for (const auto& s : relay.sent) got.push_back(s.data[2]);
  return got;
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
  for (const auto& p : GetParam().released) out.forward_one(picture(p.seq, p.keyframe), true);
  EXPECT_EQ(forwarded_seqs(*relay), GetParam().forwarded);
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

// A build's live pass-through that jumps ahead waits for a keyframe; the pictures it skips stay
// queued for the replay after the switch. Each is counted as cut once, and only if it never goes
// out: not when the replay sends it, when the replay skips it too, when the queue discarded it
// (the replay starts after it), or when the stream ends first.
struct LivePicture {
  std::uint64_t seq;
  bool keyframe;
  enum { released, live, replayed } how;
};

struct SkippedLiveCase {
  const char* name;
  std::vector<LivePicture> released;
  std::vector<std::uint64_t> forwarded;
  std::int64_t cut;
};

class SkippedLive : public ::testing::TestWithParam<SkippedLiveCase> {};

TEST_P(SkippedLive, CountsAPassThroughPictureOnlyOnceItNeverGoesOut) {
  boost::asio::io_context io;
  auto relay = std::make_shared<FakeRelay>("rtmp://dest/app", "key");
  relay->connected = true;
  auto output = output_for(io, relay);
  DelayedOutput& out = *output;
  for (const auto& p : GetParam().released) {
    Packet packet = picture(p.seq, p.keyframe);
    packet.still_queued = p.how == LivePicture::live;
    packet.sent_before = p.how == LivePicture::replayed;
    out.forward_one(std::move(packet), true);
  }
  out.settle_skipped_live();
  EXPECT_EQ(forwarded_seqs(*relay), GetParam().forwarded);
  EXPECT_EQ(out.cut(), GetParam().cut);
  EXPECT_EQ(out.lost(), 0);
}

constexpr auto R = LivePicture::released;
constexpr auto L = LivePicture::live;
constexpr auto P = LivePicture::replayed;
INSTANTIATE_TEST_SUITE_P(
    Cases, SkippedLive,
    ::testing::Values(
        SkippedLiveCase{"the_replay_sends_them",
                        {{1, true, R}, {2, false, R}, {5, false, L}, {6, false, L}, {7, true, L},
                         {3, true, R}, {4, false, R}, {5, false, P}, {6, false, P}, {7, true, P}},
                        {1, 2, 7, 3, 4, 5, 6, 7}, 0},
        SkippedLiveCase{"the_replay_skips_one_and_the_queue_discarded_the_other",
                        {{1, true, R}, {2, false, R}, {5, false, L}, {6, false, L}, {7, true, L},
                         {6, false, P}, {7, true, P}},
                        {1, 2, 7, 7}, 2},
        SkippedLiveCase{"the_stream_ends_before_the_replay",
                        {{1, true, R}, {2, false, R}, {5, false, L}, {6, false, L}, {7, true, L}},
                        {1, 2, 7}, 2}),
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
