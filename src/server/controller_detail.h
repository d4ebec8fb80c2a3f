#pragma once
// Helpers shared by the controller's source files (stream path, status, routes).

#include "common/logging.h"
#include "common/wall_clock.h"
#include "server/http_json.h"
#include "server/http_router.h"
#include "server/relay_link.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::controller_detail {

using json = nlohmann::ordered_json;
namespace asio = boost::asio;

inline auto& log() {
  static auto l = logging::get(logging::kServer);
  return l;
}

inline double wall_now() { return wall_seconds(); }

// A bool spelled "True"/"False", as the debug lines have always shown it.
inline const char* true_false_text(bool b) { return b ? "True" : "False"; }


// Counting characters, not bytes: "***" and the last four characters of a longer key.
inline std::string mask_key(const std::string& key) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < key.size(); ++i)
    if ((static_cast<unsigned char>(key[i]) & 0xC0) != 0x80) starts.push_back(i);
  if (starts.size() <= 4) return "****";
  return "***" + key.substr(starts[starts.size() - 4]);
}

// The body as JSON: nlohmann's parse_error (the reader's message) when it is not JSON,
// http::JsonLimitError when it nests too deep or holds too many members.
inline json parse_json_body(const http::Request& req) { return http::parse_bounded_or_throw(http::body_text(req)); }

// An hour of stream is the most the buffer is asked to hold.
inline constexpr std::int64_t kMaxDelayMs = 3'600'000;

// Overlay values are stored as sent, but bounded: they are saved indented and read at every start.
inline constexpr std::size_t kMaxOverlayValueBytes = 1024;
inline constexpr std::size_t kMaxOverlayValueDepth = 8;

// Why an overlay value is refused, or nullopt when it is acceptable.
inline std::optional<std::string> overlay_value_problem(const char* name, const json& value) {
  if (http::json_depth(value) > kMaxOverlayValueDepth)
    return std::string(name) + " nests deeper than " + std::to_string(kMaxOverlayValueDepth) + " levels";
  if (value.dump(-1, ' ', false, json::error_handler_t::replace).size() > kMaxOverlayValueBytes)
    return std::string(name) + " is too large: at most " + std::to_string(kMaxOverlayValueBytes) +
           " bytes of JSON text";
  return std::nullopt;
}

inline json error_body(const std::string& text) { return json{{"success", false}, {"error", text}}; }

inline asio::awaitable<void> finished() { co_return; }

inline asio::awaitable<http::Response> ready_response(http::Response res) { co_return res; }

}  // namespace velmora::controller_detail
