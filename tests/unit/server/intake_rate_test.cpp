// The encoder's measured rate, and the longest delay the memory budget holds at it.
#include "server/intake_rate.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using namespace std::chrono_literals;

class IntakeRateTest : public ::testing::Test {
 protected:
  IntakeRate::Clock::time_point now_{std::chrono::hours(1000)};
  IntakeRate rate_{[this] { return now_; }};

  // `per_second` bytes of video and a tenth of that of audio each 100 ms for `d`.
  void feed(std::size_t per_second, std::chrono::milliseconds d) {
    for (auto t = 0ms; t < d; t += 100ms) {
      rate_.add(true, per_second / 10);
      rate_.add(false, per_second / 100);
      now_ += 100ms;
    }
  }
};

TEST_F(IntakeRateTest, GivesNothingUntilTwoSecondsOfStreamWereSeen) {
  EXPECT_FALSE(rate_.bytes_per_second(true));
  feed(750'000, 1900ms);
  EXPECT_FALSE(rate_.bytes_per_second(true)) << "a second and a half is mostly the first keyframe";
  feed(750'000, 100ms);
  ASSERT_TRUE(rate_.bytes_per_second(true));
  EXPECT_NEAR(*rate_.bytes_per_second(true), 750'000, 750'000 * 0.01);
  EXPECT_NEAR(*rate_.bytes_per_second(false), 75'000, 75'000 * 0.01);
}

TEST_F(IntakeRateTest, FollowsTheLastHalfMinuteOnly) {
  feed(250'000, 60s);
  EXPECT_NEAR(*rate_.bytes_per_second(true), 250'000, 250'000 * 0.02);
  // The encoder raises its bitrate fourfold: half a minute later that is all the window knows.
  feed(1'000'000, 10s);
  const double mixed = *rate_.bytes_per_second(true);
  EXPECT_GT(mixed, 400'000);
  EXPECT_LT(mixed, 600'000);
  feed(1'000'000, 30s);
  EXPECT_NEAR(*rate_.bytes_per_second(true), 1'000'000, 1'000'000 * 0.04);
  // A silent encoder brings the rate down, and a new stream starts from nothing.
  now_ += 40s;
  EXPECT_EQ(*rate_.bytes_per_second(true), 0.0);
  rate_.reset();
  EXPECT_FALSE(rate_.bytes_per_second(true));
}

TEST(LongestDelayHeld, IsTheTighterMediumsShareOverItsRateInWordsWorthSaying) {
  constexpr std::uint64_t kTwoGiB = std::uint64_t{2} << 30;
  const std::uint64_t audio_share = kTwoGiB / 8, video_share = kTwoGiB - audio_share;
  struct Case {
    const char* what;
    std::optional<double> video, audio;
    std::uint64_t video_budget, audio_budget;
    std::optional<std::int64_t> want_ms;
    const char* words;
  } cases[] = {
      // 6 Mbit/s of video in 1.75 GiB: 2505.4 s, said as 41 min 30 s.
      {"6 Mbit/s", 750'000.0, 16'000.0, video_share, audio_share, 2'490'000, "41 min 30 s"},
      {"2.5 Mbit/s", 312'500.0, 16'000.0, video_share, audio_share, 6'000'000, "1 h 40 min"},
      // Below ten minutes in tens of seconds, below a minute in whole seconds.
      {"ten seconds' steps", 1'000'000.0, std::nullopt, 300'000'000, 0, 300'000, "5 min"},
      {"whole seconds", 1'000'000.0, std::nullopt, 45'900'000, 0, 45'000, "45 s"},
      // The audio share can be the tighter one.
      {"audio bound", 100.0, 1'000.0, 1'000'000'000, 50'000, 50'000, "50 s"},
      {"nothing known", std::nullopt, std::nullopt, video_share, audio_share, std::nullopt, ""},
      {"nothing sent", 0.0, 0.0, video_share, audio_share, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto got = longest_delay_held_ms(c.video, c.video_budget, c.audio, c.audio_budget);
    EXPECT_EQ(got, c.want_ms) << c.what;
    if (got) {
      EXPECT_EQ(delay_words(*got), c.words) << c.what;
    }
  }
}

TEST(DelayWords, AreThePagesWords) {
  EXPECT_EQ(delay_words(0), "0 s");
  EXPECT_EQ(delay_words(59'999), "59 s");
  EXPECT_EQ(delay_words(60'000), "1 min");
  EXPECT_EQ(delay_words(2'490'000), "41 min 30 s");
  EXPECT_EQ(delay_words(3'600'000), "1 h");
  EXPECT_EQ(delay_words(3'725'000), "1 h 2 min 5 s");
}

}  // namespace
}  // namespace velmora
