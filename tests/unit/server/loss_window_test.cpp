// The loss figure of the status report: delivered and lost packets of about the last ten seconds.
#include "server/loss_window.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace velmora {
namespace {

using namespace std::chrono_literals;

class LossWindowTest : public ::testing::Test {
 protected:
  LossWindow::Clock::time_point now_{std::chrono::hours(1000)};
  LossWindow window_{[this] { return now_; }};
};

TEST_F(LossWindowTest, IsZeroWithNothingInTheWindow) {
  EXPECT_EQ(window_.loss_pct(), 0.0);
  window_.add_sent(50);
  EXPECT_EQ(window_.loss_pct(), 0.0);
}

TEST_F(LossWindowTest, IsLostOverSentAndLostRoundedAsTheStatusRounds) {
  struct Case {
    std::int64_t sent, lost;
    double want;
  } cases[] = {{90, 10, 10.0}, {2, 1, 33.3}, {15, 1, 6.2}, {0, 7, 100.0}, {1993, 7, 0.4}};
  for (auto& c : cases) {
    window_.reset();
    window_.add_sent(c.sent);
    window_.add_lost(c.lost);
    EXPECT_EQ(window_.loss_pct(), c.want) << c.sent << " sent, " << c.lost << " lost";
  }
}

// An outage's losses leave the figure once they are ten seconds old, whatever happened since and
// however often it was read in between.
TEST_F(LossWindowTest, AnOutageLeavesTheFigureTenSecondsLater) {
  for (int s = 0; s < 5; ++s, now_ += 1s) window_.add_sent(30);   // flowing
  for (int s = 0; s < 4; ++s, now_ += 1s) window_.add_lost(30);   // the outage
  std::vector<double> seen;
  for (int tick = 0; tick < 120; ++tick, now_ += 100ms) {  // flowing again; read ten times a second
    window_.add_sent(3);
    seen.push_back(window_.loss_pct());
  }
  EXPECT_EQ(seen.front(), 44.0);  // 120 lost of 273
  // The last loss was counted at 8 s: still in the figure at 17.9 s, gone at 18 s and after.
  EXPECT_GT(seen[89], 0.0);
  for (std::size_t i = 90; i < seen.size(); ++i) EXPECT_EQ(seen[i], 0.0) << i;
  EXPECT_EQ(window_.lost(), 0);
  EXPECT_EQ(window_.sent(), 270);  // read at 21 s: the ticks of seconds 12 to 20
}

TEST_F(LossWindowTest, ReadingChangesNothing) {
  window_.add_sent(9);
  window_.add_lost(1);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(window_.loss_pct(), 10.0);
  now_ += 9s;
  EXPECT_EQ(window_.loss_pct(), 10.0);
  now_ += 1s;
  EXPECT_EQ(window_.loss_pct(), 0.0);
}

TEST_F(LossWindowTest, ALongSilenceEmptiesEveryBucket) {
  window_.add_lost(5);
  now_ += 1h;  // the same bucket again, many turns later
  window_.add_sent(1);
  EXPECT_EQ(window_.lost(), 0);
  EXPECT_EQ(window_.loss_pct(), 0.0);
}

TEST(LossWindow, CountsFromSeveralThreads) {
  LossWindow window;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&window, t] {
      for (int i = 0; i < 1000; ++i) t % 2 ? window.add_lost() : window.add_sent();
    });
  for (auto& t : threads) t.join();
  // Counted within a second or two of real time: all of it is in the window.
  EXPECT_EQ(window.sent() + window.lost(), 4000);
  EXPECT_EQ(window.loss_pct(), 50.0);
}

}  // namespace
}  // namespace velmora
