#pragma once
// Arithmetic of the status report's forwarding figures.

#include <cstdint>

namespace velmora::status {

// numer / denom * 100 rounded to one decimal (exact ties to even); 0.0 when denom <= 0.
double pct(std::int64_t numer, std::int64_t denom);

}  // namespace velmora::status
