// Arithmetic of the forwarding figures.
#include "server/status_math.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmora::status {
namespace {

using json = nlohmann::ordered_json;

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

}  // namespace
}  // namespace velmora::status
