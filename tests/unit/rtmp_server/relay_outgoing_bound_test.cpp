// The outgoing bound on its own, without a socket: the bound from the stream's byte rate, which
// message is taken or dropped, when a destination that stays behind is given up, and when the drop
// warning is due.
#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "rtmp_server/relay_outgoing_bound.h"

namespace velmora {
namespace {

using Clock = OutgoingBound::Clock;
using Verdict = OutgoingBound::Verdict;
constexpr std::size_t kCap = OutgoingBound::MAX_QUEUE_BYTES;
constexpr std::size_t kMinBound = 64 * 1024;

Clock::time_point at(double seconds) {
  return Clock::time_point{} + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

const char* verdict_name(Verdict v) {
  switch (v) {
    case Verdict::take: return "take";
    case Verdict::drop: return "drop";
    case Verdict::give_up: return "give_up";
  }
  return "?";
}

// ---- the bound from the byte rate -------------------------------------------------------------------

struct RateCase {
  const char* name;
  std::vector<std::pair<std::int64_t, std::size_t>> samples;  // stream time (ms), bytes
  std::size_t bound;
};

// `count` samples of `bytes` each, `step_ms` apart from `from_ms` on.
std::vector<std::pair<std::int64_t, std::size_t>> steady(std::int64_t from_ms, std::int64_t step_ms, int count,
                                                         std::size_t bytes) {
  std::vector<std::pair<std::int64_t, std::size_t>> out;
  for (int i = 0; i < count; ++i) out.emplace_back(from_ms + i * step_ms, bytes);
  return out;
}

class OutgoingBoundRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(OutgoingBoundRate, BoundIsTwoSecondsOfTheRecentRateWithinItsLimits) {
  OutgoingBound bound;
  for (auto [ts, bytes] : GetParam().samples) bound.note_rate(ts, bytes);
  EXPECT_EQ(bound.bound(), GetParam().bound);
}

INSTANTIATE_TEST_SUITE_P(
    Table, OutgoingBoundRate,
    ::testing::Values(
        RateCase{"NothingSeenYet", {}, kCap},
        RateCase{"OneMessage", {{0, 100'000}}, kCap},
        // Under half a second of the stream the rate is not known.
        RateCase{"UnderHalfASecond", steady(0, 100, 5, 100'000), kCap},
        // 1.1 MB over 1 s of stream: 2.2 MB in two seconds.
        RateCase{"OneSecondOfStream", steady(0, 100, 11, 100'000), 2'200'000},
        // Only the last two seconds count: 21 samples from 3 s to 5 s.
        RateCase{"OlderSamplesLeaveTheWindow", steady(0, 100, 51, 100'000), 2'100'000},
        RateCase{"SlowStreamKeepsTheFloor", steady(0, 100, 11, 100), kMinBound},
        RateCase{"FastStreamStopsAtTheCap", steady(0, 100, 11, 10'000'000), kCap},
        // Time going back (a new base, a wrap) starts the measuring again.
        RateCase{"TimeGoingBackStartsAgain", {{10'000, 100'000}, {10'500, 100'000}, {11'000, 100'000}, {0, 100'000}},
                 kCap}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OutgoingBoundRateWindow, ManySamplesAtOneInstantAreCapped) {
  // Every sample at the same time stays inside two seconds: the sample cap alone bounds the window.
  OutgoingBound bound;
  for (int i = 0; i < 10'000; ++i) bound.note_rate(1000, 10);
  bound.note_rate(1600, 10);
  EXPECT_EQ(bound.bound(), static_cast<std::size_t>(4096.0 * 10 * 2000 / 600));  // 4096 samples over 0.6 s
}

// ---- what is taken and what is dropped ------------------------------------------------------------

struct Offer {
  std::size_t queued;
  std::size_t size;
  bool droppable;
  bool keyframe;
  double at;  // seconds
  Verdict want;
};

struct JudgeCase {
  const char* name;
  std::vector<Offer> offers;  // in order, from a fresh bound (no rate known: the cap alone holds)
  std::int64_t dropped;
};

class OutgoingBoundJudge : public ::testing::TestWithParam<JudgeCase> {};

TEST_P(OutgoingBoundJudge, VerdictsInOrder) {
  OutgoingBound bound;
  const auto& offers = GetParam().offers;
  for (std::size_t i = 0; i < offers.size(); ++i) {
    const auto& o = offers[i];
    const auto got = bound.judge(o.queued, o.size, o.droppable, o.keyframe, at(o.at));
    EXPECT_EQ(got, o.want) << "offer " << i << " at " << o.at << " s: " << verdict_name(got) << ", want "
                           << verdict_name(o.want);
  }
  EXPECT_EQ(bound.dropped(), GetParam().dropped);
}

constexpr bool kVideo = true, kOther = false, kKey = true, kInter = false;

// A frame offered to a full queue at each of `times` (each dropped), then `last`.
std::vector<Offer> drops_then(std::initializer_list<double> times, Offer last) {
  std::vector<Offer> out;
  for (double t : times) out.push_back({kCap, 1, kVideo, kInter, t, Verdict::drop});
  out.push_back(last);
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, OutgoingBoundJudge,
    ::testing::Values(
        JudgeCase{"EmptyQueueTakesAnyMessage", {{0, 3 * kCap, kVideo, kInter, 0, Verdict::take}}, 0},
        JudgeCase{"FramesUpToTheBound",
                  {{kCap - 100, 100, kVideo, kKey, 0, Verdict::take},
                   {kCap - 100, 101, kVideo, kKey, 0, Verdict::drop}},
                  1},
        JudgeCase{"AudioAndHeadersUpToTheCap",
                  {{kCap - 100, 100, kOther, kInter, 0, Verdict::take},
                   {kCap - 100, 101, kOther, kInter, 0, Verdict::drop}},
                  1},
        // After a dropped frame, frames that fit are still dropped up to the next keyframe.
        JudgeCase{"DropSkipsToTheNextKeyframe",
                  {{kCap, 1, kVideo, kInter, 0, Verdict::drop},
                   {0, 1, kVideo, kInter, 0.1, Verdict::drop},
                   {0, 1, kOther, kInter, 0.1, Verdict::take},
                   {0, 1, kVideo, kKey, 0.2, Verdict::take},
                   {0, 1, kVideo, kInter, 0.3, Verdict::take}},
                  2},
        // Drops without a pause of 5 s between them for 30 s: the destination is given up.
        JudgeCase{"BehindForThirtySecondsIsGivenUp",
                  drops_then({0, 4.5, 9, 13.5, 18, 22.5, 27}, {0, 1, kVideo, kKey, 30, Verdict::give_up}), 7},
        // A pause of more than 5 s without a drop ends the run: the 30 s count from its next drop.
        JudgeCase{"PauseEndsTheRunOfDrops",
                  drops_then({0, 4, 9.5, 14, 18.5, 23, 27.5, 32, 36.5}, {0, 1, kVideo, kKey, 39.5, Verdict::give_up}),
                  9}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OutgoingBoundJudgeRate, OnlyDroppableFramesAreHeldToTheRateBound) {
  OutgoingBound bound;
  for (auto [ts, bytes] : steady(0, 100, 11, 100'000)) bound.note_rate(ts, bytes);
  ASSERT_EQ(bound.bound(), 2'200'000u);
  EXPECT_EQ(bound.judge(2'200'000, 1000, kVideo, kKey, at(0)), Verdict::drop);
  EXPECT_EQ(bound.judge(2'200'000, 1000, kOther, kInter, at(0)), Verdict::take);
  EXPECT_EQ(bound.judge(2'100'000, 1000, kVideo, kKey, at(0)), Verdict::take);
}

TEST(OutgoingBoundJudgeRate, RestartForgetsTheRateTheSkipAndTheRunButNotTheCount) {
  OutgoingBound bound;
  for (auto [ts, bytes] : steady(0, 100, 11, 100'000)) bound.note_rate(ts, bytes);
  for (double t : {0.0, 4.5, 9.0, 13.5, 18.0, 22.5, 27.0})
    EXPECT_EQ(bound.judge(2'200'000, 1000, kVideo, kInter, at(t)), Verdict::drop) << t;
  bound.restart();
  EXPECT_EQ(bound.bound(), kCap);
  // No longer skipping to a keyframe, and no longer behind since the first drop.
  EXPECT_EQ(bound.judge(2'200'000, 1000, kVideo, kInter, at(30)), Verdict::take);
  EXPECT_EQ(bound.judge(kCap, 1000, kVideo, kInter, at(30.5)), Verdict::drop);
  EXPECT_EQ(bound.dropped(), 8);
}

TEST(OutgoingBoundJudgeRate, TimeScaleShrinksTheLimits) {
  OutgoingBound bound;
  bound.set_time_scale(0.01);  // 30 s become 0.3 s, 5 s become 0.05 s
  const auto offers =
      drops_then({0, 0.04, 0.08, 0.12, 0.16, 0.2, 0.24, 0.28}, {0, 1, kVideo, kKey, 0.31, Verdict::give_up});
  for (const auto& o : offers)
    EXPECT_EQ(bound.judge(o.queued, o.size, o.droppable, o.keyframe, at(o.at)), o.want) << o.at << " s";
}

// ---- when the drop warning is due ------------------------------------------------------------------

struct WarningCase {
  const char* name;
  std::vector<double> drops;  // seconds; the warning is started at the first
  double due;                 // seconds
};

class OutgoingBoundWarning : public ::testing::TestWithParam<WarningCase> {};

TEST_P(OutgoingBoundWarning, DueWhenTheRunSettlesOrAfterTheIntervalAtTheLatest) {
  OutgoingBound bound;
  const auto& c = GetParam();
  int started = 0;
  for (double t : c.drops) {
    ASSERT_EQ(bound.judge(kCap, 1, kVideo, kInter, at(t)), Verdict::drop);
    if (bound.begin_warning()) ++started;
  }
  EXPECT_EQ(started, 1);  // one warning on its way for the whole run
  EXPECT_EQ(bound.warning()->due(), at(c.due));
  EXPECT_EQ(bound.warning()->told(at(c.due)), static_cast<std::int64_t>(c.drops.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Table, OutgoingBoundWarning,
    ::testing::Values(WarningCase{"OneDropSettlesAfterASecond", {2}, 3},
                      WarningCase{"BurstSettlesASecondAfterItsLastDrop", {2, 2.25, 2.5, 2.75}, 3.75},
                      // A run that goes on is told five seconds after its first drop.
                      WarningCase{"LongRunToldAfterTheInterval", {2, 3, 4, 5, 6, 6.75}, 7}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OutgoingBoundWarningLines, LinesAreTheIntervalApartAndTellTheTotal) {
  OutgoingBound bound;
  ASSERT_EQ(bound.judge(kCap, 1, kVideo, kInter, at(0)), Verdict::drop);
  ASSERT_TRUE(bound.begin_warning());
  EXPECT_EQ(bound.warning()->told(at(1)), 1);
  // A drop soon after the line: its own line waits until 5 s after the last one.
  ASSERT_EQ(bound.judge(kCap, 1, kVideo, kInter, at(2)), Verdict::drop);
  ASSERT_EQ(bound.judge(kCap, 1, kVideo, kInter, at(2.5)), Verdict::drop);
  ASSERT_TRUE(bound.begin_warning());
  EXPECT_EQ(bound.warning()->due(), at(6));
  EXPECT_EQ(bound.warning()->told(at(6)), 3);
  EXPECT_FALSE(bound.warning()->waiting);
}

}  // namespace
}  // namespace velmora
