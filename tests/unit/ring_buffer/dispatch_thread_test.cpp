// The dispatch thread on the real clock: ordering, thread naming, and what happens when a ready
// callback gets stuck (bounded stop, restart, destruction).

#include "ring_buffer/delay_queue.h"

#include "common/logging.h"
#include "common/wall_clock.h"
#include "recorder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace velmora {
namespace {

using test::packet_of;
using test::Recorder;

// At delay 0 a packet that finds the queue idle goes out on the enqueuing thread; one that finds
// the dispatcher still handing on an earlier packet queues behind it. Either way: every packet
// once, in order.
TEST(DispatchThread, PassThroughDeliversEveryPacketOnceInOrder) {
  auto rec = std::make_shared<Recorder>();
  std::atomic<int> slow_every{7};
  DelayQueue q(120.0, 0, [rec, &slow_every](const Packet& p) {
    rec->on_packet(p);
    // Some callbacks take a while, so that later packets arrive while the dispatcher is busy.
    if (*p.pts % slow_every == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
  });
  q.start();
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(q.enqueue_packet(packet_of(64, 0.0, i)));
    if (i % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(rec->wait_for_count(200));
  q.stop();
  auto got = rec->got();
  ASSERT_EQ(got.size(), 200u);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(*got[i].packet.pts, i);
    EXPECT_TRUE(got[i].thread == std::this_thread::get_id() || got[i].thread_name == "DelayQueue-Proc") << i;
  }
  EXPECT_EQ(got[0].thread, std::this_thread::get_id());
  EXPECT_EQ(q.stats()["frames_sent"], 200);
}

// Counts the waits of the real clock's waiters.
class CountingClock final : public Clock {
 public:
  double now() override { return real_->now(); }
  std::unique_ptr<Waiter> make_waiter() override { return std::make_unique<CountingWaiter>(*this); }
  std::atomic<int> begun{0};
  std::atomic<int> ended{0};

 private:
  class CountingWaiter final : public Waiter {
   public:
    explicit CountingWaiter(CountingClock& c) : c_(c), inner_(c.real_->make_waiter()) {}
    void wait(double s) override {
      c_.begun.fetch_add(1);
      inner_->wait(s);
      c_.ended.fetch_add(1);
    }
    void wake() override { inner_->wake(); }

   private:
    CountingClock& c_;
    std::unique_ptr<Waiter> inner_;
  };
  std::shared_ptr<Clock> real_ = real_clock();
};

TEST(DispatchThread, AnIdleRunningQueueDoesNotWakeUntilAPacketComes) {
  auto clock = std::make_shared<CountingClock>();
  auto rec = std::make_shared<Recorder>();
  DelayQueue q(120.0, 20, Recorder::callback(rec), clock);
  q.start();
  for (int i = 0; i < 1000 && clock->begun.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(clock->begun.load(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(clock->ended.load(), 0);  // no periodic wake-ups
  q.enqueue_packet(packet_of(8));
  ASSERT_TRUE(rec->wait_for_count(1));
  EXPECT_EQ(rec->got()[0].thread_name, "DelayQueue-Proc");
  q.stop();
}

TEST(DispatchThread, DelayedPacketsLeaveNoEarlierThanTheirDelay) {
  auto rec = std::make_shared<Recorder>();
  std::vector<double> released_at;
  std::mutex mu;
  DelayQueue q(120.0, 80, [&](const Packet& p) {
    std::lock_guard lock(mu);
    released_at.push_back(wall_seconds());
    rec->on_packet(p);
  });
  q.start();
  for (int i = 0; i < 20; ++i) {
    q.enqueue_packet(packet_of(64, 0.0, i));
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  ASSERT_TRUE(rec->wait_for_count(20));
  q.stop();
  auto got = rec->got();
  std::lock_guard lock(mu);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(*got[i].packet.pts, i);
    EXPECT_GE(released_at[i] - got[i].packet.timestamp, 0.080) << i;
  }
}

// These run at a 1 ms delay so that the callback runs on the dispatch thread, not inline at enqueue.
TEST(DispatchThread, StopGivesUpOnAStuckCallbackAndTheThreadEndsByItself) {
  logging::Capture cap;
  auto rec = std::make_shared<Recorder>();
  DelayQueue q(120.0, 1, Recorder::callback(rec));
  q.start();
  rec->block_next();
  q.enqueue_packet(packet_of(8));
  ASSERT_TRUE(rec->wait_until_blocked());
  q.stop();  // bounded wait, then carries on
  EXPECT_TRUE(rec->is_blocked());
  EXPECT_TRUE(cap.contains("ring_buffer - INFO - Ring buffer stopped"));
  EXPECT_FALSE(q.stats()["is_running"].get<bool>());
  rec->release();
  ASSERT_TRUE(rec->wait_until_unblocked());
}

TEST(DispatchThread, RestartAfterATimedOutStopLeavesOneDispatcher) {
  auto rec = std::make_shared<Recorder>();
  DelayQueue q(120.0, 1, Recorder::callback(rec));
  q.start();
  rec->block_next();
  q.enqueue_packet(packet_of(8, 0.0, 0));
  ASSERT_TRUE(rec->wait_until_blocked());
  const auto stuck_thread = rec->got()[0].thread;
  q.stop();
  q.start();
  for (int i = 1; i <= 5; ++i) q.enqueue_packet(packet_of(8, 0.0, i));
  ASSERT_TRUE(rec->wait_for_count(6));
  rec->release();
  ASSERT_TRUE(rec->wait_until_unblocked());
  for (int i = 6; i <= 50; ++i) {
    q.enqueue_packet(packet_of(8, 0.0, i));
    if (i % 5 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(rec->wait_for_count(51));
  q.stop();
  auto got = rec->got();
  std::set<std::thread::id> after_restart;
  for (std::size_t i = 1; i < got.size(); ++i) {
    EXPECT_EQ(*got[i].packet.pts, static_cast<std::int64_t>(i));
    after_restart.insert(got[i].thread);
  }
  EXPECT_EQ(after_restart.size(), 1u);
  EXPECT_EQ(after_restart.count(stuck_thread), 0u);
}

TEST(DispatchThread, DestroyingAQueueWhoseCallbackIsStuckDoesNotEndTheProcess) {
  auto rec = std::make_shared<Recorder>();
  {
    DelayQueue q(120.0, 1, Recorder::callback(rec));
    q.start();
    rec->block_next();
    q.enqueue_packet(packet_of(8));
    q.enqueue_packet(packet_of(8));
    ASSERT_TRUE(rec->wait_until_blocked());
  }
  // The let-go thread now returns into state the queue no longer owns.
  rec->release();
  ASSERT_TRUE(rec->wait_until_unblocked());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(rec->count(), 1u);
}

TEST(DispatchThread, StopFromInsideTheCallbackDoesNotDeadlock) {
  auto rec = std::make_shared<Recorder>();
  // Only the first packet's callback stops the queue; the let-go thread keeps only shared state.
  auto stop_target = std::make_shared<std::atomic<DelayQueue*>>(nullptr);
  DelayQueue q(120.0, 1, [rec, stop_target](const Packet& p) {
    rec->on_packet(p);
    if (DelayQueue* target = stop_target->exchange(nullptr)) target->stop();
  });
  stop_target->store(&q);
  q.start();
  q.enqueue_packet(packet_of(8));
  ASSERT_TRUE(rec->wait_for_count(1));
  for (int i = 0; i < 200 && q.stats()["is_running"].get<bool>(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(q.stats()["is_running"].get<bool>());
  q.start();  // and it can run again
  q.enqueue_packet(packet_of(8));
  ASSERT_TRUE(rec->wait_for_count(2));
}

TEST(DispatchThread, LivePassThroughAndReleasesMayOverlapWithoutRaces) {
  // Enqueues during a build call the callback on this thread while the dispatcher releases
  // older packets; run under ThreadSanitizer this checks the queue's locking.
  auto rec = std::make_shared<Recorder>();
  DelayQueue q(120.0, 0, Recorder::callback(rec));
  q.start();
  for (int round = 0; round < 20; ++round) {
    q.set_delay_ms(round % 2 ? 0 : 3);
    for (int i = 0; i < 20; ++i) {
      q.enqueue_packet(packet_of(16));
      (void)q.stats();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  q.stop();
  const auto s = q.stats();
  EXPECT_EQ(s["frames_received"], 400);
  EXPECT_GE(s["frames_sent"].get<std::int64_t>(), 0);
}

}  // namespace
}  // namespace velmora
