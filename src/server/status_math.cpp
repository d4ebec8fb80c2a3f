#include "server/status_math.h"

#include "common/logging.h"
#include "common/saturating.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

namespace velmora::status {
namespace {

auto& log() {
  static auto l = logging::get(logging::kServer);
  return l;
}

std::optional<std::int64_t> parse_decimal(const std::string& text) {
  std::size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  if (b == e) return std::nullopt;
  std::size_t i = b;
  if (text[i] == '+' || text[i] == '-') ++i;
  if (i == e) return std::nullopt;
  for (std::size_t k = i; k < e; ++k)
    if (text[k] < '0' || text[k] > '9') return std::nullopt;
  errno = 0;
  long long v = std::strtoll(text.substr(b, e - b).c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

}  // namespace

double pct(std::int64_t numer, std::int64_t denom) {
  if (denom <= 0) return 0.0;
  double q = static_cast<double>(numer) / static_cast<double>(denom) * 100.0;
  // printf rounds the exact binary value correctly, exact ties to even.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", q);
  return std::strtod(buf, nullptr);
}

std::int64_t safe_int_conversion(const nlohmann::ordered_json& value, std::string_view label) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      auto u = value.get<std::uint64_t>();
      return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? std::numeric_limits<std::int64_t>::max()
                 : static_cast<std::int64_t>(u);
    }
    return value.get<std::int64_t>();
  }
  const std::string type_name = value.type_name();
  const std::string shown = value.is_string() ? value.get<std::string>() : value.dump();
  std::optional<std::int64_t> coerced;
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (std::isinf(d)) throw std::overflow_error("cannot convert float infinity to integer");
    if (!std::isnan(d)) coerced = sat::trunc(d);
  } else if (value.is_string()) {
    coerced = parse_decimal(value.get<std::string>());
  }
  if (coerced) {
    log()->debug("Coerced {} stat to int: raw={} (type={}), coerced={}", label, shown, type_name, *coerced);
    return *coerced;
  }
  log()->debug("Unexpected {} stat value: {} (type={}), defaulting to 0", label, shown, type_name);
  return 0;
}

}  // namespace velmora::status
