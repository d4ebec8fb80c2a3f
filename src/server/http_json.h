#pragma once
// Bounded JSON reading for request bodies and the settings document. A first pass over the text
// builds nothing and refuses nesting or object sizes past the limits, so that building the
// member-ordered document afterwards stays cheap and nothing later recurses without bound.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmora::http {

struct JsonLimits {
  std::size_t max_depth = 32;
  // Members of one object: the member-ordered document looks each new key up among the earlier
  // ones, so an object of n members costs n*n; no request or settings object needs many.
  std::size_t max_members = 256;
};

// Text that is JSON but past the limits.
class JsonLimitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses `text` after checking it against `limits`. Returns nullopt when the text is not JSON;
// throws JsonLimitError when it is JSON past the limits.
std::optional<nlohmann::ordered_json> parse_bounded(std::string_view text, const JsonLimits& limits = {});

// As parse_bounded, but text that is not JSON throws nlohmann's parse_error with the reader's message.
nlohmann::ordered_json parse_bounded_or_throw(std::string_view text, const JsonLimits& limits = {});

// Nesting of a value already parsed within the limits: 0 for a scalar, 1 for [] or {}, 2 for [[1]].
std::size_t json_depth(const nlohmann::ordered_json& value);

}  // namespace velmora::http
