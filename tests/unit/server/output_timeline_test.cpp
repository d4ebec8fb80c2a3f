// The outgoing timestamps: the encoder's spacing within a run, one offset for both media, and a
// new run where the content jumps that never goes back.
#include "server/output_timeline.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace velmora::test {
namespace {

// A stream as it reaches the output: each medium's arrival numbers, encoder timestamps and
// arrival times, and the time since the forwarding mark at which each message is forwarded.
class Stream {
 public:
  std::int64_t video(std::int64_t pts, double arrival_s, std::int64_t elapsed, std::uint64_t seq = 0) {
    return send(true, pts, arrival_s, elapsed, seq);
  }
  std::int64_t audio(std::int64_t pts, double arrival_s, std::int64_t elapsed, std::uint64_t seq = 0) {
    return send(false, pts, arrival_s, elapsed, seq);
  }
  // The next message of the medium skips `n` arrival numbers (content discarded) or goes back.
  void skip(bool video, std::int64_t n) { seq_[video] += n; }

  OutputTimeline timeline;

 private:
  std::int64_t send(bool video, std::int64_t pts, double arrival_s, std::int64_t elapsed, std::uint64_t seq) {
    seq_[video] = seq != 0 ? seq : seq_[video] + 1;
    return timeline.stamp({.video = video, .pts = pts, .arrival = arrival_s, .seq = seq_[video]}, elapsed);
  }
  std::uint64_t seq_[2] = {0, 0};
};

TEST(OutputTimeline, BurstySendingKeepsTheEncodersSpacingAndAlignmentOfBothMedia) {
  Stream s;
  // An encoder that hands over 200 ms of stream at a time: messages arrive and are forwarded in
  // bunches, while their timestamps are evenly spaced.
  std::vector<std::int64_t> video_out, audio_out;
  for (int burst = 0; burst < 10; ++burst) {
    const double arrival = 1.0 + 0.2 * burst;
    const std::int64_t elapsed = 200 * burst + (burst % 3) * 7;
    for (int i = 0; i < 5; ++i) video_out.push_back(s.video(1000 + 200 * burst + 40 * i, arrival, elapsed));
    for (int i = 0; i < 9; ++i) audio_out.push_back(s.audio(1000 + 200 * burst + 23 * i, arrival, elapsed));
  }
  for (std::size_t i = 0; i < video_out.size(); ++i)
    EXPECT_EQ(video_out[i], video_out[0] + (static_cast<std::int64_t>(i) / 5) * 200 + (static_cast<std::int64_t>(i) % 5) * 40);
  // The first message of either medium starts the timeline (with room before it for the other's
  // first message); the other joins it.
  EXPECT_EQ(video_out[0], OutputTimeline::kJumpGapMs);
  EXPECT_EQ(audio_out[0], OutputTimeline::kJumpGapMs);
  EXPECT_EQ(audio_out[9] - video_out[5], 0);  // same encoder time, same outgoing time
  EXPECT_EQ(s.timeline.rebases(), 0);
}

TEST(OutputTimeline, AnEncoderWhoseSendingStallsKeepsItsSpacing) {
  Stream s;
  const std::int64_t start = OutputTimeline::kJumpGapMs;
  EXPECT_EQ(s.video(0, 1.0, 0), start);
  EXPECT_EQ(s.video(40, 1.04, 40), start + 40);
  // Three seconds with nothing, then the pictures made meanwhile in one go.
  EXPECT_EQ(s.video(80, 4.0, 3000), start + 80);
  EXPECT_EQ(s.video(120, 4.0, 3000), start + 120);
  EXPECT_EQ(s.timeline.rebases(), 0);
}

struct JumpCase {
  const char* name;
  // Before the jump: 50 pictures at 40 ms steps from encoder time `start`, arrival from 100 s,
  // each forwarded as it is due. Then the jump's first message.
  std::int64_t start;
  std::int64_t skip_seq;  // arrival numbers skipped (negative: the stream goes back)
  std::int64_t pts_step;  // encoder time from the last message to the jump's first
  double arrival_step;    // arrival time from the last message to the jump's first (s)
  bool rebases;
};

class OutputTimelineJumps : public ::testing::TestWithParam<JumpCase> {};

TEST_P(OutputTimelineJumps, AJumpMovesTheOffsetOnlyWhereNeededAndNeverGoesBack) {
  const auto& c = GetParam();
  Stream s;
  std::int64_t last_out = 0;
  std::int64_t pts = c.start;
  double arrival = 100.0;
  for (int i = 0; i < 50; ++i, pts += 40, arrival += 0.04) last_out = s.video(pts, arrival, pts - c.start);
  pts -= 40;
  arrival -= 0.04;
  const std::int64_t elapsed = last_out + 40;  // forwarded when the next message was due anyway

  s.skip(true, c.skip_seq);
  const std::int64_t jumped = s.video(pts + c.pts_step, arrival + c.arrival_step, elapsed);
  EXPECT_EQ(s.timeline.rebases(), c.rebases ? 1 : 0);
  if (c.rebases)
    EXPECT_EQ(jumped, last_out + OutputTimeline::kJumpGapMs);  // after all sent, at the earliest
  else
    EXPECT_EQ(jumped, last_out + c.pts_step);  // the encoder's spacing, gap and all
  // The run after the jump keeps the encoder's spacing from there.
  EXPECT_EQ(s.video(pts + c.pts_step + 40, arrival + c.arrival_step + 0.04, elapsed + 40), jumped + 40);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputTimelineJumps,
    ::testing::Values(
        // A picture or two discarded: the timeline keeps the gap rather than move.
        JumpCase{"a_small_gap", 10'000, 2, 120, 0.12, false},
        // Skip to live, a decrease's cut: content jumps seconds ahead.
        JumpCase{"content_jumps_ahead", 10'000, 250, 10'040, 10.04, true},
        // A build's switch: the stream goes back to the oldest queued picture.
        JumpCase{"content_goes_back", 10'000, -250, -9'960, -9.96, true},
        // The encoder's own clock: a 32-bit wrap (4294967260 to 4), a restart at 0, a leap ahead of
        // the arrival clock.
        JumpCase{"timestamps_wrap", 4'294'965'300, 0, 4 - 4'294'967'260LL, 0.04, true},
        JumpCase{"timestamps_restart_at_zero", 10'000, 0, -11'960, 0.04, true},
        JumpCase{"timestamps_leap_ahead", 10'000, 0, 3'600'000, 0.04, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OutputTimeline, AfterAJumpTheOtherMediumJoinsTheNewRunSoBothStayAligned) {
  Stream s;
  for (int i = 0; i < 20; ++i) {
    s.video(40 * i, 1.0 + 0.04 * i, 40 * i);
    s.audio(40 * i + 3, 1.0 + 0.04 * i, 40 * i);
  }
  // Skip to live 8 s ahead: audio arrives first, video's keyframe 300 ms of the stream later.
  s.skip(false, 200);
  s.skip(true, 200);
  const std::int64_t a = s.audio(8'800, 9.8, 800);
  const std::int64_t v = s.video(9'100, 10.1, 1'100);
  EXPECT_GE(a, 760 + OutputTimeline::kJumpGapMs);
  EXPECT_EQ(v - a, 300);  // the encoder's own distance between the two
  EXPECT_EQ(s.timeline.rebases(), 1);
}

TEST(OutputTimeline, BothMediaMidJumpEachContinueTheirRunUntilTheyJumpToo) {
  Stream s;
  for (int i = 0; i < 20; ++i) {
    s.video(40 * i, 1.0 + 0.04 * i, 40 * i);
    s.audio(40 * i, 1.0 + 0.04 * i, 40 * i);
  }
  // A build's switch: video goes back to content 600 ms old while one more live audio message
  // still goes out, then audio goes back too.
  s.skip(true, -15);
  const std::int64_t v = s.video(200, 1.2, 800);
  const std::int64_t live_audio = s.audio(800, 1.8, 800);
  EXPECT_EQ(live_audio, OutputTimeline::kJumpGapMs + 800);  // the old run, in order
  s.skip(false, -16);
  const std::int64_t a = s.audio(200, 1.2, 801);
  EXPECT_GE(v, live_audio - 40 + OutputTimeline::kJumpGapMs);
  // Joined the video's new run: at most held at audio's own last time, never before it.
  EXPECT_GE(a, live_audio);
  EXPECT_LE(a - v, OutputTimeline::kJoinSlackMs);
  EXPECT_EQ(s.audio(240, 1.24, 830), v + 40);
}

TEST(OutputTimeline, AMediumWhoseContentTheOtherHasAlreadyJumpedToJoinsItsRunEvenWithinReach) {
  Stream s;
  for (int i = 0; i < 20; ++i) {
    s.video(40 * i, 1.0 + 0.04 * i, 40 * i);
    s.audio(40 * i + 3, 1.0 + 0.04 * i, 40 * i);
  }
  // A decrease cuts 2 s and makes 2 s due at once: video's burst goes out first and carries the
  // timeline 2 s ahead, so audio's next message would still fall within reach of its old run.
  s.skip(true, 50);
  const std::int64_t v = s.video(2'760, 2.76, 800);
  for (int i = 1; i <= 50; ++i) s.video(2'760 + 40 * i, 2.76 + 0.04 * i, 800);
  s.skip(false, 50);
  const std::int64_t a = s.audio(2'763, 2.76, 801);
  EXPECT_EQ(a - v, 3);  // the encoder's own distance: both on the new run
  EXPECT_EQ(s.timeline.rebases(), 1);
}

TEST(OutputTimeline, ARestartBeginsAtTheTimeSinceTheMarkAndMessagesWithoutTimestampsUseIt) {
  // (Early on, at least the room a timeline's first run leaves before it.)
  Stream s;
  s.video(5'000, 1.0, 0);
  s.video(5'040, 1.04, 40);
  s.timeline.restart();
  EXPECT_EQ(s.video(9'000, 5.0, 120), 120);
  EXPECT_EQ(s.audio(9'010, 5.0, 121), 130);
  EXPECT_EQ(s.timeline.stamp({.video = true, .pts = std::nullopt}, 150), 150);
  EXPECT_EQ(s.timeline.stamp({.video = true, .pts = std::nullopt}, 140), 150);  // never back
}

}  // namespace
}  // namespace velmora::test
