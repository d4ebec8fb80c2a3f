#pragma once
// A clock that moves only when the test says so. Dispatch threads wait on it; settle() returns
// once every dispatcher sits in a wait that only advancing the clock or a wake can end (an
// infinite wait included), so a test can assert what a thread did (and did not do) without
// sleeping, and count the waits and wakes it took.
//
// A thread that read the clock before an advance and only then starts to wait decided on a time
// that is gone; its wait returns at once so it decides again, as it would on a real clock.

#include "ring_buffer/clock.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <list>
#include <memory>
#include <map>
#include <mutex>
#include <thread>

namespace velmora::test {

class ManualClock final : public Clock {
 public:
  static constexpr double kStart = 1'700'000'000.0;

  explicit ManualClock(double start = kStart) : now_(start) {}

  double now() override {
    std::lock_guard lock(mu_);
    seen_[std::this_thread::get_id()] = generation_;
    return now_;
  }

  void advance(double seconds) {
    std::lock_guard lock(mu_);
    now_ += seconds;
    ++generation_;
    cv_.notify_all();
  }

  void advance_to(double t) {
    std::lock_guard lock(mu_);
    now_ = t;
    ++generation_;
    cv_.notify_all();
  }

  // Waits (at most 5 s of real time) until exactly `dispatchers` threads are idle.
  [[nodiscard]] bool settle(int dispatchers) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] {
      return std::count_if(slots_.begin(), slots_.end(), [&](const Slot* s) {
               return s->blocked && !s->woken && now_ < s->deadline;
             }) == dispatchers;
    });
  }

  // Length in seconds of the most recent wait any dispatcher began (infinite: until woken).
  double last_wait() {
    std::lock_guard lock(mu_);
    return last_wait_;
  }
  // How many waits the dispatchers have begun, and how many times they were woken early.
  std::uint64_t waits_begun() {
    std::lock_guard lock(mu_);
    return waits_begun_;
  }
  std::uint64_t wakes() {
    std::lock_guard lock(mu_);
    return wakes_;
  }

  std::unique_ptr<Waiter> make_waiter() override { return std::make_unique<ManualWaiter>(*this); }

 private:
  struct Slot {
    bool blocked = false;
    bool woken = false;
    double deadline = 0.0;
  };

  class ManualWaiter final : public Waiter {
   public:
    explicit ManualWaiter(ManualClock& c) : c_(c) {
      std::lock_guard lock(c_.mu_);
      c_.slots_.push_back(&slot_);
    }
    ~ManualWaiter() override {
      std::lock_guard lock(c_.mu_);
      c_.slots_.remove(&slot_);
    }
    void wait(double seconds) override {
      std::unique_lock lock(c_.mu_);
      auto [seen, first] = c_.seen_.try_emplace(std::this_thread::get_id(), c_.generation_);
      if (!first && seen->second != c_.generation_) {
        seen->second = c_.generation_;
        return;
      }
      c_.last_wait_ = seconds;
      ++c_.waits_begun_;
      // NaN or infinite: only wake() ends it.
      slot_.deadline = std::isnan(seconds) ? std::numeric_limits<double>::infinity() : c_.now_ + seconds;
      slot_.blocked = true;
      c_.cv_.notify_all();
      c_.cv_.wait(lock, [&] { return slot_.woken || c_.now_ >= slot_.deadline; });
      slot_.blocked = false;
      slot_.woken = false;
      c_.cv_.notify_all();
    }
    void wake() override {
      std::lock_guard lock(c_.mu_);
      ++c_.wakes_;
      slot_.woken = true;
      c_.cv_.notify_all();
    }

   private:
    ManualClock& c_;
    Slot slot_;
  };

  std::mutex mu_;
  std::condition_variable cv_;
  double now_;
  double last_wait_ = -1.0;
  std::uint64_t waits_begun_ = 0;
  std::uint64_t wakes_ = 0;
  std::uint64_t generation_ = 0;
  std::map<std::thread::id, std::uint64_t> seen_;  // clock generation each thread last read
  std::list<Slot*> slots_;
};

}  // namespace velmora::test
