// Arithmetic of the forwarding figures.
#include "server/status_math.h"

#include "common/logging.h"

#include <gtest/gtest.h>

#include <limits>

namespace velmora::status {
namespace {

using json = nlohmann::ordered_json;

class DebugLogging : public ::testing::Test {
 protected:
  void SetUp() override { logging::set_level(spdlog::level::debug); }
  void TearDown() override { logging::set_level(spdlog::level::info); }
  logging::Capture cap_;
};

TEST(Pct, RoundsTheDoubleQuotientToOneDecimalWithTiesToEven) {
  struct Case {
    std::int64_t n, d;
    double want;
  } cases[] = {
      {1, 3, 33.3}, {2, 3, 66.7}, {1, 16, 6.2}, {3, 16, 18.8}, {7, 2000, 0.4},
      {5, 0, 0.0},  {5, -1, 0.0}, {0, 10, 0.0}, {10, 10, 100.0}, {1, 8, 12.5},
  };
  for (auto& c : cases) EXPECT_EQ(pct(c.n, c.d), c.want) << c.n << "/" << c.d;
  // Written with a fractional part in the reply.
  EXPECT_EQ(json(pct(0, 5)).dump(), "0.0");
  EXPECT_EQ(json(pct(1, 1)).dump(), "100.0");
}

TEST_F(DebugLogging, SafeIntConversionCoercesWhatItCanAndDefaultsTheRest) {
  struct Case {
    json value;
    std::int64_t want;
    const char* line;  // nullptr: nothing logged
  } cases[] = {
      {json(7), 7, nullptr},
      {json(true), 1, nullptr},
      {json(3.9), 3, "Coerced relay.packets_sent stat to int: raw=3.9 (type=number), coerced=3"},
      {json(-2.5), -2, "coerced=-2"},
      {json("12"), 12, "Coerced relay.packets_sent stat to int: raw=12 (type=string), coerced=12"},
      {json(" 42 "), 42, "coerced=42"},
      {json("abc"), 0, "Unexpected relay.packets_sent stat value: abc (type=string), defaulting to 0"},
      {json(nullptr), 0, "Unexpected relay.packets_sent stat value: null (type=null), defaulting to 0"},
      {json::object(), 0, "(type=object), defaulting to 0"},
      {json(std::numeric_limits<double>::quiet_NaN()), 0, "defaulting to 0"},
  };
  for (auto& c : cases) {
    cap_.clear();
    EXPECT_EQ(safe_int_conversion(c.value, "relay.packets_sent"), c.want) << c.value.dump();
    if (c.line)
      EXPECT_TRUE(cap_.contains(c.line)) << c.value.dump();
    else
      EXPECT_TRUE(cap_.lines().empty()) << c.value.dump();
  }
  EXPECT_THROW(safe_int_conversion(json(std::numeric_limits<double>::infinity()), "x"), std::overflow_error);
}

}  // namespace
}  // namespace velmora::status
