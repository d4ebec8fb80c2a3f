#include "server/status_math.h"

#include <cstdio>
#include <cstdlib>

namespace velmora::status {

double pct(std::int64_t numer, std::int64_t denom) {
  if (denom <= 0) return 0.0;
  double q = static_cast<double>(numer) / static_cast<double>(denom) * 100.0;
  // printf rounds the exact binary value correctly, exact ties to even.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", q);
  return std::strtod(buf, nullptr);
}

}  // namespace velmora::status
