// The stream's first seconds: what the buffer releases while the stream's first connection to
// the destination is made waits for it, bounded like the relay's outgoing queue, and goes out in
// release order with the time of its release.
#include "controller_fixture.h"

#include "rtmp_server/relay_outgoing_bound.h"
#include "server/first_connection_hold.h"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// ---- the hold on its own: its bound, with times given ------------------------------------------

struct HoldStep {
  char kind;  // 'K' keyframe, 'p' inter frame, 'a' audio
  std::size_t size;
  int at_ms;
};

struct HoldCase {
  const char* name;
  std::vector<HoldStep> steps;
  std::size_t dropped;       // in all, over the steps
  std::string kept;          // the kinds still held, oldest first
};

class FirstHoldBound : public ::testing::TestWithParam<HoldCase> {};

TEST_P(FirstHoldBound, DropsTheOldestWholeGroupOfPicturesBeyondTwoSecondsOrEightMiB) {
  FirstConnectionHold hold(2s, OutgoingBound::MAX_QUEUE_BYTES);
  const auto t0 = SteadyClock::time_point{} + 1h;
  std::size_t dropped = 0;
  for (const auto& s : GetParam().steps) {
    Packet p;
    p.data = SharedBytes(std::vector<std::uint8_t>(std::max<std::size_t>(s.size, 2), s.kind == 'K' ? 0x17 : 0x27));
    if (s.kind == 'a') p.data = SharedBytes(std::vector<std::uint8_t>(std::max<std::size_t>(s.size, 2), 0xAF));
    dropped += hold.add(std::move(p), s.kind != 'a', t0 + std::chrono::milliseconds(s.at_ms));
  }
  EXPECT_EQ(dropped, GetParam().dropped);
  std::string kept;
  for (const auto& e : hold.take()) kept += !e.video ? 'a' : e.packet.data[0] == 0x17 ? 'K' : 'p';
  EXPECT_EQ(kept, GetParam().kept);
  EXPECT_TRUE(hold.empty());
  EXPECT_EQ(hold.bytes(), 0u);
}

constexpr std::size_t MiB = 1024 * 1024;

INSTANTIATE_TEST_SUITE_P(
    Cases, FirstHoldBound,
    ::testing::Values(
        HoldCase{"WithinTheBound", {{'K', 10, 0}, {'a', 5, 10}, {'p', 10, 40}, {'K', 10, 1000}, {'p', 10, 2000}}, 0,
                 "KapKp"},
        HoldCase{"PastTwoSecondsTheFirstGroupGoesWithItsAudio",
                 {{'K', 10, 0}, {'a', 5, 10}, {'p', 10, 40}, {'K', 10, 1000}, {'a', 5, 1010}, {'p', 10, 1040}, {'p', 10, 2001}},
                 3, "Kapp"},
        HoldCase{"WhatPrecedesTheFirstKeyframeGoesFirst",
                 {{'p', 10, 0}, {'a', 5, 10}, {'K', 10, 500}, {'p', 10, 1500}, {'a', 5, 2100}}, 2, "Kpa"},
        HoldCase{"AGroupLongerThanTheBoundGoesWhole", {{'K', 10, 0}, {'p', 10, 1000}, {'p', 10, 2001}}, 3, ""},
        HoldCase{"PastEightMiBTheOldestGroupGoes",
                 {{'K', 5 * MiB, 0}, {'p', 2 * MiB, 30}, {'K', 2 * MiB, 60}}, 2, "K"},
        HoldCase{"SeveralGroupsGoUntilItFits",
                 {{'K', 3 * MiB, 0}, {'K', 3 * MiB, 30}, {'K', 1 * MiB, 60}, {'K', 7 * MiB, 90}}, 2, "KK"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the controller with a destination that takes a moment to accept the publish --------------

class FirstConnection : public ControllerFixture {
 protected:
  // Encoder connected with its stored items, processing started; a stream key arrives and the
  // relay for it connects (or fails to, by `connect_result`) once the test calls open().
  void start_stream(bool connect_result = true) {
    prepare_ = [=](FakeRelay& r) {
      r.connect_gated = true;
      r.connect_result = connect_result;
    };
    run(c().start());
    c().on_connected(&encoder_, std::string("127.0.0.1:5"));
    run(c().on_meta_received(bytes({0x02, 0x00, 0x0A}), 0));
    c().recv_video(bytes({0x17, 0x00, 0x01}), 0);
    c().recv_audio(bytes({0xAF, 0x00, 0x12}), 0);
    c().on_key_received("k");
    ASSERT_TRUE(run_until([&] { return relays_.size() == 1; }));
    ASSERT_TRUE(c().output().holding_for_first_connection());
  }

  struct Release {
    SteadyClock::time_point before, after;  // around the release and its hand-over to the loop
  };
  // Releases a video frame (a keyframe when `key`) and an audio frame tagged `tag`, at delay 0,
  // and lets the loop take them.
  Release release(int tag, bool key, std::chrono::milliseconds then = 20ms) {
    Release r{SteadyClock::now(), {}};
    // The encoder's timestamps: a frame every 20 ms from 5 s on.
    const auto encoder_ts = static_cast<std::uint32_t>(5000 + 20 * tag);
    c().recv_video(bytes({key ? 0x17 : 0x27, 0x01, tag}), encoder_ts);
    c().recv_audio(bytes({0xAF, 0x01, tag}), encoder_ts);
    run_for(then);
    r.after = SteadyClock::now();
    return r;
  }

  // The destination answers the connection of relay `i` (the latest by default).
  void open(std::size_t i = SIZE_MAX) { relays_.at(i == SIZE_MAX ? relays_.size() - 1 : i)->connect_gated = false; }

  static std::int64_t ms(SteadyClock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  }
};

TEST_F(FirstConnection, WhatWasReleasedWhileItConnectedGoesOutInOrderWithTheEncodersSpacing) {
  start_stream();
  std::vector<Release> times;
  for (int i = 0; i < 8; ++i) times.push_back(release(i, i == 0 || i == 5));
  auto relay = relays_.back();
  EXPECT_FALSE(relay->connected);  // all of it released before the destination accepted
  EXPECT_TRUE(relay->sent.empty());
  // The pages are told the first seconds wait for the destination: no alarm while nothing is lost.
  EXPECT_EQ(c().status_report()["first_seconds_held"], true);
  EXPECT_EQ(c().status_report()["is_forwarding"], false);
  open();
  ASSERT_TRUE(run_until([&] { return relay->sent.size() == 3 + 16; }));
  EXPECT_FALSE(c().output().holding_for_first_connection());
  EXPECT_EQ(c().status_report()["first_seconds_held"], false);
  // The stored items first, then every frame in release order: nothing skipped, nothing lost.
  EXPECT_EQ(relay->sent[0].kind, "metadata");
  EXPECT_EQ(relay->sent[1].kind, "video");
  EXPECT_EQ(relay->sent[2].kind, "audio");
  for (int i = 0; i < 8; ++i) {
    const auto& v = relay->sent[3 + 2 * i];
    const auto& a = relay->sent[4 + 2 * i];
    EXPECT_EQ(v.kind, "video");
    EXPECT_EQ(v.data[2], i);
    EXPECT_EQ(a.kind, "audio");
    EXPECT_EQ(a.data[2], i);
  }
  EXPECT_EQ(c().output().lost(), 0);
  EXPECT_EQ(c().output().written(), 16);
  // Each frame keeps the encoder's spacing from the first one (which the timeline's start leaves
  // room before): the held stream keeps its pace rather than arriving squeezed into the moment of
  // the connection.
  const std::int64_t first = OutputTimeline::kJumpGapMs;
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(relay->sent[3 + 2 * i].timestamp, first + 20 * i) << i;
    EXPECT_EQ(relay->sent[4 + 2 * i].timestamp, first + 20 * i) << i;
  }
  // What is released now goes on from there, on the same timeline.
  release(8, false);
  ASSERT_TRUE(run_until([&] { return relay->sent.size() == 3 + 18; }));
  EXPECT_EQ(relay->sent[3 + 16].timestamp, first + 160);
  EXPECT_EQ(relay->sent[3 + 17].timestamp, first + 160);
}

TEST_F(FirstConnection, TheStatusSaysTheFirstSecondsAreComingUntilSomethingIsWrittenOrLost) {
  c().change_delay(5000);
  start_stream();
  EXPECT_EQ(c().status_report()["first_seconds_held"], true);
  release(0, true, 5ms);  // kept by the delay, not released yet
  auto relay = relays_.back();
  open();
  ASSERT_TRUE(run_until([&] { return relay->connected && !c().output().holding_for_first_connection(); }));
  // Accepted, with nothing written yet: still on the way, nothing lost.
  auto s = c().status_report();
  EXPECT_EQ(s["destination_connected"], true);
  EXPECT_EQ(s["is_forwarding"], false);
  EXPECT_EQ(s["first_seconds_held"], true);
  c().change_delay(0);
  release(1, true);
  ASSERT_TRUE(run_until([&] { return c().output().written() == 2; }));
  EXPECT_EQ(c().status_report()["first_seconds_held"], false);
}

TEST_F(FirstConnection, VideoBeforeTheFirstHeldKeyframeIsSkippedAndCounted) {
  start_stream();
  for (int i = 0; i < 4; ++i) release(i, i == 2, 5ms);
  auto relay = relays_.back();
  open();
  ASSERT_TRUE(run_until([&] { return c().output().written() + c().output().lost() == 8; }));
  std::vector<std::string> media;
  for (std::size_t i = 3; i < relay->sent.size(); ++i)
    media.push_back(relay->sent[i].kind + std::to_string(relay->sent[i].data[2]));
  EXPECT_EQ(media, (std::vector<std::string>{"audio0", "audio1", "video2", "audio2", "video3", "audio3"}));
  EXPECT_EQ(c().output().lost(), 2);
}

TEST_F(FirstConnection, BeyondTheBoundTheOldestGroupOfPicturesIsDroppedAndCountedLost) {
  start_stream();
  auto frame = [](std::uint8_t first, std::size_t size, std::uint8_t tag) {
    std::vector<std::uint8_t> b(size, 0);
    b[0] = first;
    b[1] = 0x01;
    b[2] = tag;
    return SharedBytes(std::move(b));
  };
  // Two groups of 7.5 MiB and some audio fit in the relay's 8 MiB; the third group's keyframe
  // pushes the first group out.
  c().recv_video(frame(0x17, 3 * MiB, 0), 0);
  c().recv_audio(bytes({0xAF, 0x01, 1}), 0);
  c().recv_video(frame(0x27, 1 * MiB, 2), 0);
  c().recv_video(frame(0x17, 3 * MiB, 3), 0);
  c().recv_audio(bytes({0xAF, 0x01, 4}), 0);
  c().recv_video(frame(0x27, MiB / 2, 5), 0);
  run_for(5ms);
  EXPECT_EQ(c().output().lost(), 0);
  EXPECT_EQ(c().status_report()["first_seconds_held"], true);
  c().recv_video(frame(0x17, 1 * MiB, 6), 0);
  ASSERT_TRUE(run_until([&] { return c().output().lost() == 3; }));
  EXPECT_EQ(c().status_report()["packets_lost_total"], 3);
  // Still waiting for the destination, but no longer whole: the pages may raise the alarm.
  EXPECT_TRUE(c().output().holding_for_first_connection());
  EXPECT_EQ(c().status_report()["first_seconds_held"], false);
  auto relay = relays_.back();
  EXPECT_TRUE(relay->sent.empty());
  open();
  ASSERT_TRUE(run_until([&] { return relay->sent.size() == 3 + 4; }));
  std::vector<int> tags;
  for (std::size_t i = 3; i < relay->sent.size(); ++i) tags.push_back(relay->sent[i].data[2]);
  EXPECT_EQ(tags, (std::vector<int>{3, 4, 5, 6}));
  // The held stream now starts at that keyframe, where a timeline starts.
  EXPECT_EQ(relay->sent[3].timestamp, OutputTimeline::kJumpGapMs);
  EXPECT_EQ(c().output().lost(), 3);
}

TEST_F(FirstConnection, AFirstConnectionThatFailsLosesWhatItHeldAndTheRetriesHoldNothing) {
  ControllerConfig cfg;
  cfg.reconnect_delays = {150ms};
  make(cfg);
  start_stream(false);
  release(0, true, 5ms);
  release(1, false, 5ms);
  EXPECT_EQ(c().status_report()["first_seconds_held"], true);
  open();
  ASSERT_TRUE(run_until([&] { return c().reconnection_running(); }));
  EXPECT_FALSE(c().output().holding_for_first_connection());
  EXPECT_EQ(c().status_report()["first_seconds_held"], false);
  EXPECT_EQ(c().output().lost(), 4);
  EXPECT_EQ(relays_[0]->sent.size(), 0u);
  // Released while the retry waits: lost at once, as after any outage.
  prepare_ = {};
  release(2, true, 0ms);
  EXPECT_EQ(c().output().lost(), 6);
  ASSERT_TRUE(run_until([&] { return c().is_relaying(); }));
  release(3, true, 5ms);
  ASSERT_TRUE(run_until([&] { return c().output().written() == 2; }));
  auto fresh = relays_.back();
  EXPECT_EQ(fresh->sent.back().data[2], 3);
}

TEST_F(FirstConnection, OnlyTheStreamsFirstConnectionHolds) {
  start_stream();
  open();
  ASSERT_TRUE(run_until([&] { return c().is_relaying() && !c().output().holding_for_first_connection(); }));
  // A new key while forwarding: today's rule, nothing is held while the new relay connects.
  prepare_ = [](FakeRelay& r) { r.connect_gated = true; };
  c().on_key_received("k2");
  ASSERT_TRUE(run_until([&] { return relays_.size() == 2; }));
  EXPECT_FALSE(c().output().holding_for_first_connection());
  release(0, true, 0ms);
  EXPECT_EQ(c().output().lost(), 2);
  // The next stream holds again.
  open();
  ASSERT_TRUE(run_until([&] { return c().is_relaying() && relays_.back()->connected; }));
  run(c().on_disconnected(&encoder_));
  c().on_connected(&encoder_, std::nullopt);
  c().on_key_received("k");
  EXPECT_TRUE(c().output().holding_for_first_connection());
  release(1, true, 0ms);
  ASSERT_TRUE(run_until([&] { return relays_.size() == 3; }));
  open();
  ASSERT_TRUE(run_until([&] { return c().output().written() == 2; }));
  EXPECT_EQ(c().output().lost(), 0);  // a new stream counts afresh
}

TEST_F(FirstConnection, TheEncoderLeavingDuringTheHoldSendsNothingOfIt) {
  start_stream();
  release(0, true, 5ms);
  auto relay = relays_.back();
  run(c().on_disconnected(&encoder_));
  EXPECT_FALSE(c().output().holding_for_first_connection());
  EXPECT_EQ(c().output().lost(), 2);
  open();  // the connection task ends late, and closes the relay nobody wants any more
  ASSERT_TRUE(run_until([&] { return relay->closed_now == 1; }));
  run_for(10ms);
  for (auto& s : relay->sent) EXPECT_NE(s.kind, "video");
  EXPECT_EQ(c().relay(), nullptr);
}

// A second stream key while the first connection is made replaces its relay; the hold goes to
// whichever connection accepts the publish, and ends when the last of them gives up.
TEST_F(FirstConnection, ANewKeyDuringTheHoldKeepsItForTheNewConnection) {
  start_stream();
  release(0, true, 5ms);
  prepare_ = [](FakeRelay& r) { r.connect_gated = true; };
  c().on_key_received("k2");
  release(1, false, 5ms);
  ASSERT_TRUE(run_until([&] { return relays_.size() == 2; }));
  open(1);
  ASSERT_TRUE(run_until([&] { return c().output().written() == 4; }));
  EXPECT_EQ(c().output().lost(), 0);
  auto second = relays_[1];
  std::vector<int> tags;
  for (auto& s : second->sent)
    if (s.data.size() == 3 && s.data[1] == 0x01) tags.push_back(s.data[2]);
  EXPECT_EQ(tags, (std::vector<int>{0, 0, 1, 1}));
  EXPECT_TRUE(relays_[0]->sent.empty());
  // The first connection task ends late, replaced: it closes its relay (a second time; the new
  // key closed it first) and leaves the new one alone.
  EXPECT_EQ(relays_[0]->closed_now, 1);
  open(0);
  ASSERT_TRUE(run_until([&] { return relays_[0]->closed_now == 2; }));
  EXPECT_TRUE(relays_[0]->sent.empty());
  EXPECT_EQ(c().relay(), second);
}

}  // namespace
}  // namespace velmora::test
