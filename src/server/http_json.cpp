/*
 * Reads JSON in two passes over the same text: a scan that only counts open containers and object
 * members, then, if that passes, the parse that builds the document. LimitCheck's callbacks return
 * false to stop the reader, and parse_bounded sorts the outcome into a limit error, an empty
 * result or a document.
 */
#include "server/http_json.h"

#include <string>
#include <vector>

namespace velmora::http {
namespace {

using json = nlohmann::ordered_json;

// Walks the text without building anything; stops at the first limit crossed.
class LimitCheck : public nlohmann::json_sax<json> {
 public:
  explicit LimitCheck(const JsonLimits& limits) : limits_(limits) {}

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  // Counts for the innermost open object, repeated keys included: with max_members 256 the 257th
  // key stops the scan. Array elements arrive without a key, so their number is not limited here.
  bool key(string_t&) override {
    if (++members_.back() > limits_.max_members) {
      limit_ = "JSON object has more than " + std::to_string(limits_.max_members) + " members";
      return false;
    }
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    syntax_error_ = true;
    return false;
  }

  const std::string& limit() const { return limit_; }
  bool syntax_error() const { return syntax_error_; }

 private:
  // Tested before the push: with max_depth 32, the 33rd nested container is refused.
  bool open() {
    if (members_.size() >= limits_.max_depth) {
      limit_ = "JSON nesting deeper than " + std::to_string(limits_.max_depth) + " levels";
      return false;
    }
    members_.push_back(0);
    return true;
  }
  bool close() {
    members_.pop_back();
    return true;
  }

  const JsonLimits& limits_;
  std::vector<std::size_t> members_;  // one entry per open container
  std::string limit_;
  bool syntax_error_ = false;
};

}  // namespace

std::optional<json> parse_bounded(std::string_view text, const JsonLimits& limits) {
  LimitCheck check(limits);
  const bool ok = json::sax_parse(text.begin(), text.end(), &check, nlohmann::detail::input_format_t::json,
                                  /*strict=*/true);
  // Must come before the syntax test, because a crossed limit makes sax_parse return false too.
  if (!check.limit().empty()) throw JsonLimitError(check.limit());
  if (!ok || check.syntax_error()) return std::nullopt;
  return json::parse(text.begin(), text.end());
}

json parse_bounded_or_throw(std::string_view text, const JsonLimits& limits) {
  if (auto doc = parse_bounded(text, limits)) return std::move(*doc);
  return json::parse(text.begin(), text.end());  // throws with the reader's message
}

// Recurses once per level, so it relies on the depth limit applied at parsing. {"a":[1]} gives 2:
// scalar 0, array 1, object 2.
std::size_t json_depth(const json& value) {
  if (!value.is_structured()) return 0;
  std::size_t deepest = 0;
  for (const auto& child : value) deepest = std::max(deepest, json_depth(child));
  return deepest + 1;
}

}  // namespace velmora::http
