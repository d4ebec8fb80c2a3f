#include "ring_buffer/clock.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

namespace velmora {
namespace {

// Waits longer than this are cut to it (the caller re-checks and waits again); it keeps the
// conversion to the clock's nanosecond ticks far from overflow.
constexpr double kLongestTimedWait = 1e6;

class SteadyWaiter final : public Waiter {
 public:
  void wait(double seconds) override {
    std::unique_lock lock(mu_);
    if (!woken_) {
      if (!std::isfinite(seconds)) {
        cv_.wait(lock, [this] { return woken_; });
      } else if (seconds > 0.0) {
        cv_.wait_for(lock, std::chrono::duration<double>(std::min(seconds, kLongestTimedWait)),
                     [this] { return woken_; });
      }
    }
    woken_ = false;
  }
  void wake() override {
    std::lock_guard lock(mu_);
    woken_ = true;
    // Notified under the lock: the waiter may be destroyed as soon as it can see woken_.
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

class SteadyClock final : public Clock {
 public:
  double now() override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  std::unique_ptr<Waiter> make_waiter() override { return std::make_unique<SteadyWaiter>(); }
};

}  // namespace

std::shared_ptr<Clock> real_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
  return clock;
}

}  // namespace velmora
