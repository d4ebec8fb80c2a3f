#pragma once
// Arithmetic of the status report's forwarding figures.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string_view>

namespace velmora::status {

// numer / denom * 100 rounded to one decimal (exact ties to even); 0.0 when denom <= 0.
double pct(std::int64_t numer, std::int64_t denom);

// A counter of any JSON type as an integer: integers and booleans unchanged; a float truncated
// and a decimal text parsed (debug "Coerced ..."); anything else 0 (debug "Unexpected ...").
// An infinite float throws std::overflow_error.
std::int64_t safe_int_conversion(const nlohmann::ordered_json& value, std::string_view label);

}  // namespace velmora::status
