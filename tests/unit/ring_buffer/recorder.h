#pragma once
// Ready callbacks for tests: records each packet with the thread that handed it over.

#include "ring_buffer/packet.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmora::test {

struct Delivery {
  Packet packet;
  std::thread::id thread;
  std::string thread_name;
};

class Recorder {
 public:
  // A callback bound to a shared recorder, so it stays valid for a thread that outlives the test's scope.
  static ReadyCallback callback(const std::shared_ptr<Recorder>& r) {
    return [r](const Packet& p) { r->on_packet(p); };
  }

  void on_packet(const Packet& p) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::unique_lock lock(mu_);
    got_.push_back({p, std::this_thread::get_id(), name});
    cv_.notify_all();
    if (throw_always || (throw_on_thread_of_test && std::this_thread::get_id() == test_thread_))
      throw std::runtime_error("boom");
    if (block_next_) {
      block_next_ = false;
      inside_block_ = true;
      cv_.notify_all();
      cv_.wait_for(lock, std::chrono::seconds(10), [&] { return released_; });
      inside_block_ = false;
      cv_.notify_all();
    }
  }

  std::vector<Delivery> got() const {
    std::lock_guard lock(mu_);
    return got_;
  }
  std::size_t count() const {
    std::lock_guard lock(mu_);
    return got_.size();
  }
  // Real-time wait for at least n deliveries (bounded at 10 s).
  bool wait_for_count(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return got_.size() >= n; });
  }

  // The next delivery blocks inside the callback until release().
  void block_next() {
    std::lock_guard lock(mu_);
    block_next_ = true;
    released_ = false;
  }
  bool wait_until_blocked() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return inside_block_; });
  }
  bool is_blocked() const {
    std::lock_guard lock(mu_);
    return inside_block_;
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool wait_until_unblocked() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !inside_block_; });
  }

  // Failure modes: fail every call, or only the live pass-through calls made on the test's thread.
  std::atomic<bool> throw_always{false};
  std::atomic<bool> throw_on_thread_of_test{false};
  std::thread::id test_thread_ = std::this_thread::get_id();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Delivery> got_;
  bool block_next_ = false;
  bool inside_block_ = false;
  bool released_ = false;
};

inline Packet packet_of(std::size_t size, double timestamp = 0.0, std::int64_t pts = 0) {
  Packet p;
  p.data = SharedBytes(std::vector<std::uint8_t>(size, static_cast<std::uint8_t>(pts & 0xff)));
  p.timestamp = timestamp;
  p.pts = pts;
  return p;
}

}  // namespace velmora::test
