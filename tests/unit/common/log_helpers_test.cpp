#include "common/log_text.h"
#include "common/rate_limit.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(LogSafe, EscapesControlCharactersAndCapsLength) {
  EXPECT_EQ(log_safe("a\r\nb\tc\x01"), "a\\r\\nb\\tc\\x01");
  EXPECT_EQ(log_safe("\xC2\x85x"), "\\u0085x");
  EXPECT_EQ(log_safe(std::string(500, 'x')).size(), 100u);
  EXPECT_EQ(log_safe("h\xC3\xA9llo", 2), "h\xC3\xA9");
}

TEST(RateLimit, FirstThroughThenOnePerIntervalWithTheHeldBackCount) {
  using namespace std::chrono_literals;
  RateLimit rl(5s);
  auto t0 = RateLimit::Clock::time_point{} + 100s;
  EXPECT_EQ(rl.admit(t0), 0u);
  for (int i = 1; i <= 9; ++i) EXPECT_FALSE(rl.admit(t0 + i * 100ms).has_value());
  EXPECT_EQ(rl.admit(t0 + 5s), 9u);
  EXPECT_FALSE(rl.admit(t0 + 6s).has_value());
  rl.reset();
  EXPECT_EQ(rl.admit(t0 + 6s), 0u);
}

}  // namespace
}  // namespace velmora
