#pragma once
// Repeated warnings (a peer that floods bad input, a send failing on every frame of an outage)
// must not flood the log: the first goes through, then at most one line per interval, which says
// how many were held back since the last one.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace velmora {

class RateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RateLimit(Clock::duration interval = std::chrono::seconds(5)) : interval_(interval) {}

  // nullopt: hold this one back. Otherwise log it; the value is how many were held back since
  // the last one let through (0 for the first of a run).
  std::optional<std::uint64_t> admit(Clock::time_point now = Clock::now()) {
    std::lock_guard lk(mu_);
    if (!last_ || now - *last_ >= interval_) {
      last_ = now;
      auto held = held_;
      held_ = 0;
      return held;
    }
    ++held_;
    return std::nullopt;
  }

  void set_interval(Clock::duration interval) {
    std::lock_guard lk(mu_);
    interval_ = interval;
  }

  // The run is over (e.g. the outage ended): the next one goes through at once.
  void reset() {
    std::lock_guard lk(mu_);
    last_.reset();
    held_ = 0;
  }

 private:
  std::mutex mu_;
  Clock::duration interval_;
  std::optional<Clock::time_point> last_;
  std::uint64_t held_ = 0;
};

}  // namespace velmora
