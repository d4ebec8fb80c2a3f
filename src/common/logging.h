#pragma once
// Logging for every unit: one named logger per unit, all sharing one set of sinks and the format
//   2026-01-01 12:00:00,123 - server - INFO - message
// INFO by default; set_silent(true) switches every logger off.

#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::logging {

// Names of the units' loggers.
inline constexpr std::string_view kRingBuffer = "ring_buffer";
inline constexpr std::string_view kRtmpServer = "rtmp_server";
inline constexpr std::string_view kServer = "server";
inline constexpr std::string_view kMain = "__main__";

// The logger of one unit, created on first use. Thread-safe; the returned pointer stays valid.
std::shared_ptr<spdlog::logger> get(std::string_view name);

// Level of every logger (default info).
void set_level(spdlog::level::level_enum level);

// Silent mode: nothing is logged by any logger at any level.
void set_silent(bool silent);
bool is_silent();

// The level name as printed: DEBUG, INFO, WARNING, ERROR, CRITICAL.
std::string_view level_name(spdlog::level::level_enum level);

// Collects formatted lines for tests while it lives; every logger also keeps writing to stderr.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<std::string> lines() const;
  // Number of captured lines containing `needle`.
  std::size_t count(std::string_view needle) const;
  bool contains(std::string_view needle) const { return count(needle) > 0; }
  void clear();

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace velmora::logging
