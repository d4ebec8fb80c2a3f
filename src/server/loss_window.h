#pragma once
// The packet-loss figure of the status report: packets delivered and lost within about the last
// ten seconds, counted by time where they happen, so the figure is the same however often anyone
// asks for it and returns to 0 once the stream flows again.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace velmora {

class LossWindow {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = std::function<Clock::time_point()>;

  static constexpr int kBuckets = 10;  // one per second

  // `now` defaults to the steady clock; tests pass their own.
  explicit LossWindow(NowFn now = {});

  // Safe from any thread.
  void add_sent(std::int64_t n = 1);
  void add_lost(std::int64_t n = 1);
  // lost / (sent + lost) within the window, as a percentage rounded to one decimal; 0.0 when
  // nothing happened within it.
  double loss_pct() const;
  std::int64_t sent() const;
  std::int64_t lost() const;
  void reset();
  // Replaces the time source (tests; call before anything counts).
  void set_clock(NowFn now);

 private:
  struct Bucket {
    std::int64_t second = -1;  // whole seconds on the clock; -1: never used
    std::int64_t sent = 0;
    std::int64_t lost = 0;
  };
  std::int64_t second_now() const;
  // The bucket of `second`, emptied first when it last held an older second (lock held).
  Bucket& bucket_for(std::int64_t second);
  struct Totals {
    std::int64_t sent = 0;
    std::int64_t lost = 0;
  };
  Totals totals() const;

  NowFn now_;
  mutable std::mutex mu_;
  std::array<Bucket, kBuckets> buckets_{};
};

}  // namespace velmora
