#include "ring_buffer/clock.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace velmora {
namespace {

class SystemWaiter final : public Waiter {
 public:
  void wait(double seconds) override {
    std::unique_lock lock(mu_);
    if (!woken_ && seconds > 0.0)
      cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return woken_; });
    woken_ = false;
  }
  void wake() override {
    {
      std::lock_guard lock(mu_);
      woken_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

class SystemClock final : public Clock {
 public:
  double now() override {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  std::unique_ptr<Waiter> make_waiter() override { return std::make_unique<SystemWaiter>(); }
};

}  // namespace

std::shared_ptr<Clock> system_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace velmora
