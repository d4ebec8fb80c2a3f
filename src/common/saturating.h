#pragma once
// Saturating integer helpers: delays, spans and ages can come from outside values (a delay
// typed by the user, a producer's timestamp), and an overflow must clamp, not wrap.

#include <cmath>
#include <cstdint>
#include <limits>

namespace velmora::sat {

inline constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

inline std::int64_t add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMax : kMin;
  return r;
}

inline std::int64_t sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kMax : kMin;
  return r;
}

// Truncates toward zero; values beyond the 64-bit range clamp to its ends and NaN gives 0.
inline std::int64_t trunc(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775808.0) return kMax;  // 2^63
  if (v <= -9223372036854775808.0) return kMin;
  return static_cast<std::int64_t>(v);
}

}  // namespace velmora::sat
