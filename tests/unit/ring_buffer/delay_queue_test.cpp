// Release, pruning and delay-change rules of DelayQueue, driven by a hand-moved clock: the
// dispatch thread runs for real, and ManualClock::settle tells when it has nothing left to do.

#include "ring_buffer/delay_queue.h"

#include "common/logging.h"
#include "manual_clock.h"
#include "recorder.h"
#include "common/saturating.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora {
namespace {

using test::ManualClock;
using test::packet_of;
using test::Recorder;

constexpr double kInf = std::numeric_limits<double>::infinity();
// The dispatcher sleeps exactly until a build is due, so the switch needs no time beyond it.
constexpr double kPoll = 0.0;

class DelayQueueTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  const double t0 = ManualClock::kStart;
  std::unique_ptr<DelayQueue> q;
  logging::Capture cap;

  void make(std::int64_t delay, double span = 120.0) {
    q = std::make_unique<DelayQueue>(span, delay, Recorder::callback(rec), clock);
  }
  std::vector<std::int64_t> released_pts() const {
    std::vector<std::int64_t> v;
    for (auto& d : rec->got()) v.push_back(*d.packet.pts);
    return v;
  }
  std::int64_t stat(const char* key) const { return q->stats()[key].get<std::int64_t>(); }
};

#define SETTLE() ASSERT_TRUE(clock->settle(1)) << "dispatcher did not go idle"

TEST_F(DelayQueueTest, RefusesPacketsWhileStopped) {
  make(0);
  EXPECT_FALSE(q->enqueue_packet(packet_of(100)));
  q->start();
  q->stop();
  EXPECT_FALSE(q->enqueue_packet(packet_of(100)));
  EXPECT_EQ(stat("frames_received"), 0);
  EXPECT_EQ(stat("frames_buffered"), 0);
  EXPECT_EQ(stat("bytes_buffered"), 0);
}

TEST_F(DelayQueueTest, StampsArrivalOnlyWhenTimestampIsZero) {
  make(5000);
  q->start();
  ASSERT_TRUE(q->enqueue_packet(packet_of(10, t0 - 10.0, 1)));  // already 10 s old: due now
  SETTLE();
  ASSERT_EQ(rec->count(), 1u);
  EXPECT_EQ(rec->got()[0].packet.timestamp, t0 - 10.0);

  ASSERT_TRUE(q->enqueue_packet(packet_of(10, 0.0, 2)));
  SETTLE();
  EXPECT_EQ(rec->count(), 1u);
  clock->advance(5.0);
  SETTLE();
  ASSERT_EQ(rec->count(), 2u);
  EXPECT_EQ(rec->got()[1].packet.timestamp, t0);
}

struct ReleaseCase {
  std::int64_t delay_ms;
  double age_s;
  bool released;
  std::int64_t applied_ms;
};

class ReleaseBoundary : public DelayQueueTest, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(ReleaseBoundary, HeadGoesOutOnceItsAgeReachesTheDelay) {
  const auto c = GetParam();
  make(c.delay_ms);
  q->start();
  q->enqueue_packet(packet_of(50));
  clock->advance(c.age_s);
  SETTLE();
  EXPECT_EQ(rec->count(), c.released ? 1u : 0u);
  EXPECT_EQ(q->applied_delay_ms(), c.applied_ms);
  EXPECT_EQ(stat("frames_sent"), c.released ? 1 : 0);
  EXPECT_EQ(stat("bytes_buffered"), c.released ? 0 : 50);
}

INSTANTIATE_TEST_SUITE_P(Ages, ReleaseBoundary,
                         ::testing::Values(ReleaseCase{0, 0.0, true, 0},             // pass-through, no age test
                                           ReleaseCase{2000, 0.0, false, 0},
                                           ReleaseCase{2000, 1.999, false, 0},
                                           ReleaseCase{2000, 2.0, true, 2000},       // exactly as old as the delay
                                           ReleaseCase{2000, 2.5, true, 2500}));

TEST_F(DelayQueueTest, DispatcherSleepsForGoodWhenEmptyAndExactlyUntilTheHeadIsDue) {
  make(2000);
  q->start();
  SETTLE();
  EXPECT_EQ(clock->last_wait(), kInf);  // nothing queued: no timed wake-up at all
  const auto waits = clock->waits_begun();
  clock->advance(3600.0);
  SETTLE();
  EXPECT_EQ(clock->waits_begun(), waits);  // an hour passed without a wake-up

  const auto wakes = clock->wakes();
  q->enqueue_packet(packet_of(1, 0.0, 1));  // a new head: the one wake-up
  SETTLE();
  EXPECT_EQ(clock->wakes(), wakes + 1);
  EXPECT_DOUBLE_EQ(clock->last_wait(), 2.0);
  const auto waits_with_head = clock->waits_begun();
  clock->advance(0.5);
  q->enqueue_packet(packet_of(1, 0.0, 2));  // behind the head: due later, nobody is woken
  clock->advance(1.0);
  SETTLE();
  EXPECT_EQ(clock->wakes(), wakes + 1);
  EXPECT_EQ(clock->waits_begun(), waits_with_head);
  EXPECT_EQ(rec->count(), 0u);

  clock->advance_to(t0 + 3600.0 + 2.0);
  SETTLE();
  EXPECT_EQ(released_pts(), (std::vector<std::int64_t>{1}));
  EXPECT_DOUBLE_EQ(clock->last_wait(), 0.5);  // then exactly until the next head is due
  clock->advance(0.5);
  SETTLE();
  EXPECT_EQ(released_pts(), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(clock->last_wait(), kInf);
}

TEST_F(DelayQueueTest, DelayChangesWakeTheDispatcherAndABuildSleepsUntilItsSwitch) {
  make(10000);
  q->start();
  q->enqueue_packet(packet_of(10, 0.0, 1));
  clock->advance(5.0);
  SETTLE();
  auto wakes = clock->wakes();
  q->set_delay_ms(4000);  // the head is due now: woken to release it, not left to its 10 s wait
  SETTLE();
  EXPECT_EQ(clock->wakes(), wakes + 1);
  EXPECT_EQ(released_pts(), (std::vector<std::int64_t>{1}));

  wakes = clock->wakes();
  q->set_delay_ms(7000);  // a build from 4000: due in 3 s, queue empty or not
  SETTLE();
  EXPECT_EQ(clock->wakes(), wakes + 1);
  EXPECT_DOUBLE_EQ(clock->last_wait(), 3.0);
  const auto waits = clock->waits_begun();
  clock->advance(1.0);
  q->enqueue_packet(packet_of(10, 0.0, 2));  // live during the build; the switch time is unchanged
  SETTLE();
  EXPECT_EQ(clock->wakes(), wakes + 1);
  EXPECT_EQ(clock->waits_begun(), waits);
  clock->advance(2.0);
  SETTLE();
  EXPECT_FALSE(q->is_buffering());
  EXPECT_DOUBLE_EQ(clock->last_wait(), 5.0);  // the live packet, 2 s old, is due in 5 s
}

TEST_F(DelayQueueTest, AtDelayZeroAnIdleQueueReleasesOnTheEnqueuingThread) {
  make(0);
  q->start();
  SETTLE();
  const auto waits = clock->waits_begun();
  const auto wakes = clock->wakes();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(q->enqueue_packet(packet_of(10, 0.0, i)));
    ASSERT_EQ(rec->count(), static_cast<std::size_t>(i + 1));  // handed on before enqueue returned
  }
  for (const auto& d : rec->got()) EXPECT_EQ(d.thread, std::this_thread::get_id());
  EXPECT_EQ(clock->wakes(), wakes);  // the dispatcher slept through it
  EXPECT_EQ(clock->waits_begun(), waits);
  EXPECT_EQ(stat("frames_received"), 3);
  EXPECT_EQ(stat("frames_sent"), 3);
  EXPECT_EQ(stat("frames_buffered"), 0);
  EXPECT_EQ(q->applied_delay_ms(), 0);

  rec->throw_always = true;  // a failure there is logged and counted as on the dispatcher
  q->enqueue_packet(packet_of(10, 0.0, 3));
  EXPECT_EQ(cap.count("ring_buffer - ERROR - Error in frame callback: boom"), 1u);
  EXPECT_EQ(stat("frames_sent"), 4);
}

TEST_F(DelayQueueTest, AtDelayZeroAPacketArrivingDuringAReleaseQueuesBehindIt) {
  make(1000);
  q->start();
  q->enqueue_packet(packet_of(10, 0.0, 1));
  rec->block_next();
  clock->advance(1.0);
  ASSERT_TRUE(rec->wait_until_blocked());  // the dispatcher is inside the callback with packet 1
  q->set_delay_ms(0);
  q->enqueue_packet(packet_of(10, 0.0, 2));  // must not overtake packet 1 on this thread
  EXPECT_EQ(rec->count(), 1u);
  EXPECT_EQ(stat("frames_buffered"), 1);
  rec->release();
  ASSERT_TRUE(rec->wait_for_count(2));
  SETTLE();
  q->enqueue_packet(packet_of(10, 0.0, 3));  // idle again: straight through
  auto got = rec->got();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(released_pts(), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(got[1].thread_name, "DelayQueue-Proc");
  EXPECT_EQ(got[2].thread, std::this_thread::get_id());
}

// Ages are differences of the queue's own clock, which is steady time, never the wall clock, so
// a step of the system time (NTP, a user changing it) neither holds packets back for the length
// of a step back nor releases the whole buffer on a step forward.
TEST(RealClock, IsTheSteadyClockInSeconds) {
  auto clock = real_clock();
  const auto steady = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  const double before = steady();
  const double now = clock->now();
  const double after = steady();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

TEST_F(DelayQueueTest, PacketsAreStampedAndAgedByTheQueueClockAlone) {
  // The producer leaves the arrival time to the queue; release follows the queue clock only.
  make(2000);
  q->start();
  q->enqueue_packet(packet_of(10, 0.0, 1));
  clock->advance(1.999);
  SETTLE();
  EXPECT_EQ(rec->count(), 0u);
  clock->advance(0.001);
  SETTLE();
  ASSERT_EQ(rec->count(), 1u);
  EXPECT_EQ(rec->got()[0].packet.timestamp, t0);
  EXPECT_EQ(q->applied_delay_ms(), 2000);
}

TEST_F(DelayQueueTest, BacklogOfDuePacketsGoesOutInOrderWithoutTimePassing) {
  make(2000);
  q->start();
  for (int i = 0; i < 10; ++i) q->enqueue_packet(packet_of(10, t0 - 5.0 + i * 0.01, i));
  SETTLE();
  EXPECT_EQ(released_pts(), (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(stat("frames_sent"), 10);
}

TEST_F(DelayQueueTest, YoungerHeadHoldsBackAnOlderPacketBehindIt) {
  make(2000);
  q->start();
  q->enqueue_packet(packet_of(10, t0, 1));
  q->enqueue_packet(packet_of(10, t0 - 10.0, 2));
  SETTLE();
  EXPECT_TRUE(released_pts().empty());
  clock->advance(2.0);
  SETTLE();
  EXPECT_EQ(released_pts(), (std::vector<std::int64_t>{1, 2}));
}

TEST_F(DelayQueueTest, ReleaseHandsOutTheProducersBuffer) {
  make(1000);
  q->start();
  Packet p = packet_of(4096);
  const SharedBytes original = p.data;
  q->enqueue_packet(std::move(p));
  clock->advance(1.0);
  SETTLE();
  ASSERT_EQ(rec->count(), 1u);
  EXPECT_TRUE(rec->got()[0].packet.data.same_storage(original));
  EXPECT_EQ(rec->got()[0].thread_name, "DelayQueue-Proc");
  EXPECT_NE(rec->got()[0].thread, std::this_thread::get_id());
}

struct PruneCase {
  std::int64_t delay_ms;
  std::int64_t build_to_ms;  // 0: no build
  double age_s;
  bool pruned;
};

class PruneLimit : public DelayQueueTest, public ::testing::WithParamInterface<PruneCase> {};

// The history kept is the span beyond the larger of the delay in force and a build's target. A
// pruned packet counts as dropped only when it never went out: one offered during a build has
// gone out live.
TEST_P(PruneLimit, HeadOlderThanSpanPlusTheDelayNeededIsPruned) {
  const auto c = GetParam();
  make(c.delay_ms);
  if (c.build_to_ms > 0) q->set_delay_ms(c.build_to_ms);
  q->start();
  q->enqueue_packet(packet_of(100, t0 - c.age_s));
  SETTLE();
  const bool live = c.build_to_ms > 0;
  EXPECT_EQ(stat("frames_dropped"), c.pruned && !live ? 1 : 0);
  EXPECT_EQ(stat("frames_buffered"), live && !c.pruned ? 1 : 0);
  EXPECT_EQ(rec->count(), live || !c.pruned ? 1u : 0u);  // live, or kept and overdue
  EXPECT_EQ(stat("frames_received"), 1);
}

INSTANTIATE_TEST_SUITE_P(Ages, PruneLimit,
                         ::testing::Values(PruneCase{0, 0, 120.0, false}, PruneCase{0, 0, 120.001, true},
                                           PruneCase{5000, 0, 125.0, false}, PruneCase{5000, 0, 125.001, true},
                                           PruneCase{0, 150000, 270.0, false}, PruneCase{0, 150000, 270.001, true},
                                           PruneCase{5000, 150000, 270.0, false},
                                           PruneCase{5000, 150000, 270.001, true}));

TEST_F(DelayQueueTest, PruningLooksOnlyAtTheHeadAndLiveSentPacketsAreNoLoss) {
  make(0, 1.0);
  q->start();
  q->set_delay_ms(10000);  // build: 11 s of history are kept
  q->enqueue_packet(packet_of(10, t0 - 10.5, 1));
  q->enqueue_packet(packet_of(20, t0 - 12.0, 2));  // too old, but behind a younger head
  EXPECT_EQ(stat("frames_buffered"), 2);
  clock->advance(0.6);
  q->enqueue_packet(packet_of(30, 0.0, 3));
  EXPECT_EQ(stat("frames_buffered"), 1);
  EXPECT_EQ(stat("bytes_buffered"), 30);
  EXPECT_EQ(stat("frames_sent"), 3);     // all three went out live
  EXPECT_EQ(stat("frames_dropped"), 0);  // so the two pruned are no loss
}

// From delay 0 to 150 s, past the 120 s span, at 32 packets a second: nothing is pruned while
// the build gathers, and after the switch the delayed stream follows the last live packet at the
// stream's pace, starting with the first packet of the build. Nothing is lost.
TEST_F(DelayQueueTest, BuildPastTheSpanHoldsWithoutAPauseOrALoss) {
  const double step = 1.0 / 32;  // exact in binary, so ages land exactly on the delay
  make(0);
  q->start();
  auto arrive = [&](int k) {
    clock->advance_to(t0 + k * step);
    q->enqueue_packet(packet_of(100, 0.0, k));
  };
  arrive(0);
  SETTLE();
  const double build_start = t0 + step / 4;
  clock->advance_to(build_start);
  q->set_delay_ms(150000);
  constexpr int kBuild = 150 * 32;
  for (int k = 1; k <= kBuild; ++k) {
    arrive(k);
    ASSERT_EQ(rec->count(), static_cast<std::size_t>(k) + 1) << "packet " << k << " not sent live";
    if (k == 125 * 32) {  // past the span: the old rule pruned here, counting live packets as lost
      EXPECT_EQ(stat("frames_buffered"), k);
      EXPECT_EQ(stat("frames_dropped"), 0);
    }
  }
  SETTLE();
  EXPECT_TRUE(q->is_buffering());
  EXPECT_EQ(stat("frames_buffered"), kBuild);
  // The switch, between two packets (one arriving with it could still go out live).
  clock->advance_to(build_start + 150.0);
  SETTLE();
  EXPECT_FALSE(q->is_buffering());
  EXPECT_EQ(rec->count(), static_cast<std::size_t>(kBuild) + 1);

  // Each arrival after the switch is matched by one delayed release: the first comes one packet
  // interval after the last live one, and none is missing after it.
  for (int k = kBuild + 1; k <= kBuild + 10 * 32; ++k) {
    const std::size_t before = rec->count();
    arrive(k);
    SETTLE();
    ASSERT_EQ(rec->count(), before + 1) << "nothing went out at packet " << k;
    const auto last = rec->got().back();
    ASSERT_EQ(*last.packet.pts, k - kBuild) << "out of order at packet " << k;
    EXPECT_EQ(last.thread_name, "DelayQueue-Proc");
  }
  EXPECT_FALSE(q->is_buffering());
  EXPECT_EQ(q->delay_ms(), 150000);
  EXPECT_TRUE(cap.contains(
      "ring_buffer - INFO - Delay buffer ready: switching to 150000ms delay now (removed 0 already-sent frames)"));
  EXPECT_EQ(q->applied_delay_ms(), 150000);
  EXPECT_EQ(stat("frames_dropped"), 0);
  EXPECT_EQ(stat("frames_dropped_over_budget"), 0);
  EXPECT_EQ(q->stats()["delay_limited_by_memory"], false);
}

// From delay 0, a packet every 1/32 s, raised to 10000 ms between two packets: the build period goes
// out live, and again after the switch.
TEST_F(DelayQueueTest, BuildFromZeroSendsLiveThenSwitchesAndRepeatsTheBuildPeriod) {
  const double step = 1.0 / 32;
  make(0);
  q->start();
  std::vector<SharedBytes> sent;
  auto arrive = [&](int k) {
    clock->advance_to(t0 + k * step);
    Packet p = packet_of(100, 0.0, k);
    sent.push_back(p.data);
    q->enqueue_packet(std::move(p));
  };
  arrive(0);
  SETTLE();
  ASSERT_EQ(rec->count(), 1u);

  const double build_start = t0 + step / 4;
  clock->advance_to(build_start);
  q->set_delay_ms(10000);
  EXPECT_TRUE(cap.contains("ring_buffer - INFO - Building delay: will switch from 0ms to 10000ms in 10000ms"));
  for (int k = 1; k <= 320; ++k) {
    arrive(k);
    SETTLE();
  }
  auto got = rec->got();
  ASSERT_EQ(got.size(), 321u);
  for (int k = 1; k <= 320; ++k) {
    EXPECT_EQ(got[k].thread, std::this_thread::get_id()) << k;  // live, from inside enqueue
    EXPECT_TRUE(got[k].packet.data.same_storage(sent[k])) << k;
  }
  EXPECT_TRUE(q->is_buffering());
  EXPECT_EQ(q->delay_ms(), 0);
  EXPECT_EQ(q->applied_delay_ms(), 0);
  EXPECT_EQ(stat("frames_buffered"), 320);

  clock->advance_to(build_start + 10.0 + kPoll);
  SETTLE();
  EXPECT_FALSE(q->is_buffering());
  EXPECT_EQ(q->delay_ms(), 10000);
  EXPECT_TRUE(cap.contains(
      "ring_buffer - INFO - Delay buffer ready: switching to 10000ms delay now (removed 0 already-sent frames)"));
  EXPECT_EQ(rec->count(), 321u);  // the head is not 10000 ms old yet

  for (int k = 321; k <= 323; ++k) {
    arrive(k);
    SETTLE();
  }
  got = rec->got();
  ASSERT_EQ(got.size(), 324u);
  for (int i = 0; i < 3; ++i) {
    const auto& d = got[321 + i];
    EXPECT_EQ(*d.packet.pts, i + 1);  // the build period, a second time
    EXPECT_TRUE(d.packet.data.same_storage(sent[i + 1]));
    EXPECT_EQ(d.thread_name, "DelayQueue-Proc");
  }
  EXPECT_EQ(q->applied_delay_ms(), 10000);
  EXPECT_EQ(stat("frames_sent"), 324);
}

TEST_F(DelayQueueTest, NothingLeavesTheQueueWhileABuildWaitsEvenIfOverdue) {
  make(5000);
  q->start();
  q->enqueue_packet(packet_of(100, 0.0, 0));
  clock->advance_to(t0 + 4.5);
  q->set_delay_ms(8000);
  clock->advance_to(t0 + 6.0);  // head 6 s old, delay in force 5 s
  SETTLE();
  EXPECT_EQ(rec->count(), 0u);
  EXPECT_EQ(q->applied_delay_ms(), 0);
  clock->advance_to(t0 + 7.5 + kPoll);  // build due (3000 ms after it began)
  SETTLE();
  EXPECT_FALSE(q->is_buffering());
  EXPECT_EQ(q->delay_ms(), 8000);
  clock->advance_to(t0 + 8.0);
  SETTLE();
  ASSERT_EQ(rec->count(), 1u);
  EXPECT_EQ(q->applied_delay_ms(), 8000);
}

TEST_F(DelayQueueTest, RetargetBelowTheDelayInForceSwitchesAtOnceAndRemovesOlderPackets) {
  make(5000);
  q->start();
  q->enqueue_packet(packet_of(100, 0.0, 0));
  clock->advance_to(t0 + 1.0);
  q->enqueue_packet(packet_of(200, 0.0, 1));
  clock->advance_to(t0 + 4.5);
  q->set_delay_ms(8000);
  clock->advance_to(t0 + 4.75);
  q->enqueue_packet(packet_of(300, 0.0, 2));  // live
  clock->advance_to(t0 + 5.5);
  SETTLE();
  ASSERT_EQ(rec->count(), 1u);

  cap.clear();
  q->set_delay_ms(4000);
  SETTLE();
  EXPECT_TRUE(cap.contains("ring_buffer - INFO - Building delay updated: will switch to 4000ms"));
  EXPECT_TRUE(cap.contains(
      "ring_buffer - INFO - Delay buffer ready: switching to 4000ms delay now (removed 2 already-sent frames)"));
  EXPECT_EQ(q->delay_ms(), 4000);
  EXPECT_EQ(stat("frames_buffered"), 1);
  EXPECT_EQ(stat("bytes_buffered"), 300);
  // Packets 0 and 1 never go out: cut by the change, not lost.
  EXPECT_EQ(stat("frames_dropped"), 0);
  EXPECT_EQ(stat("frames_cut"), 2);
  EXPECT_EQ(stat("frames_sent"), 1);
  EXPECT_EQ(rec->count(), 1u);

  clock->advance_to(t0 + 8.75);
  SETTLE();
  EXPECT_EQ(released_pts(), (std::vector<std::int64_t>{2, 2}));
  EXPECT_EQ(stat("frames_sent"), 2);
}

// A target lowered mid-build removes queued packets of both kinds at the switch: those sent live
// during the build are no loss, those queued before it never went out and are cut by the change.
TEST_F(DelayQueueTest, SwitchCountsTheRemovedPacketsThatNeverWentOutAsCut) {
  make(20000);
  q->start();
  for (int k = 0; k < 16; ++k) {  // 16 s queued at 20 s of delay: none of it sent
    clock->advance_to(t0 + k);
    q->enqueue_packet(packet_of(10, 0.0, k));
  }
  clock->advance_to(t0 + 16.0);
  q->set_delay_ms(30000);
  for (int k = 16; k < 20; ++k) {  // sent live
    clock->advance_to(t0 + k + 0.5);
    q->enqueue_packet(packet_of(10, 0.0, k));
  }
  SETTLE();
  ASSERT_EQ(rec->count(), 4u);
  q->set_delay_ms(1500);  // keeps the live packets of 18.5 and 19.5 s
  SETTLE();
  EXPECT_TRUE(cap.contains(
      "ring_buffer - INFO - Delay buffer ready: switching to 1500ms delay now (removed 18 already-sent frames)"));
  EXPECT_EQ(stat("frames_dropped"), 0);
  EXPECT_EQ(stat("frames_cut"), 16);
  EXPECT_EQ(stat("frames_buffered"), 2);
  EXPECT_EQ(stat("frames_sent"), 4);
}

TEST_F(DelayQueueTest, RaisingTheTargetDuringABuildCountsFromTheSecondCall) {
  make(3000);
  q->start();
  q->set_delay_ms(8000);
  clock->advance_to(t0 + 2.0);
  q->set_delay_ms(12000);
  EXPECT_TRUE(cap.contains("Building delay updated: will switch to 12000ms"));
  clock->advance_to(t0 + 10.0);
  q->enqueue_packet(packet_of(10));
  clock->advance_to(t0 + 10.999);
  SETTLE();
  EXPECT_TRUE(q->is_buffering());
  EXPECT_EQ(q->delay_ms(), 3000);
  clock->advance_to(t0 + 11.0 + kPoll);
  SETTLE();
  EXPECT_FALSE(q->is_buffering());
  EXPECT_EQ(q->delay_ms(), 12000);
}

TEST_F(DelayQueueTest, SendingTheSameTargetAgainRestartsTheBuildClock) {
  make(3000);
  q->start();
  q->set_delay_ms(8000);
  clock->advance_to(t0 + 4.0);
  q->set_delay_ms(8000);
  EXPECT_EQ(cap.count("Building delay: will switch from 3000ms to 8000ms in 5000ms"), 2u);
  q->enqueue_packet(packet_of(10));
  clock->advance_to(t0 + 8.999);
  SETTLE();
  EXPECT_TRUE(q->is_buffering());
  clock->advance_to(t0 + 9.0 + kPoll);
  SETTLE();
  EXPECT_FALSE(q->is_buffering());
  EXPECT_EQ(q->delay_ms(), 8000);
}

// The time left follows the build clock, which every change during the build restarts: going
// 2 min -> 10 s -> 30 s leaves 30 s after the last change, however much the queue already holds.
TEST_F(DelayQueueTest, BuildRemainingFollowsTheBuildClockThroughEveryChange) {
  make(0);
  q->start();
  EXPECT_EQ(q->build_remaining_ms(), 0) << "no build";
  q->set_delay_ms(120000);
  EXPECT_EQ(q->build_remaining_ms(), 120000);
  for (int i = 1; i <= 50; ++i) {  // 50 s of stream gathered
    clock->advance_to(t0 + i);
    q->enqueue_packet(packet_of(10));
  }
  EXPECT_EQ(q->build_remaining_ms(), 70000);
  q->set_delay_ms(10000);
  EXPECT_EQ(q->build_remaining_ms(), 10000) << "a retarget restarts the clock";
  clock->advance_to(t0 + 52.5);
  EXPECT_EQ(q->build_remaining_ms(), 7500);
  q->set_delay_ms(30000);
  EXPECT_EQ(q->build_remaining_ms(), 30000);
  EXPECT_GE(q->span_ms(), 30000) << "what the queue holds says nothing about the time left";
  clock->advance_to(t0 + 52.5 + 29.9996);
  EXPECT_EQ(q->build_remaining_ms(), 1) << "rounded up: 0 only once the switch is due";
  clock->advance_to(t0 + 82.5);
  EXPECT_EQ(q->build_remaining_ms(), 0);
  SETTLE();
  EXPECT_FALSE(q->is_buffering());
  EXPECT_EQ(q->build_remaining_ms(), 0);
}

TEST_F(DelayQueueTest, BuildRemainingCountsFromTheDelayInForceAndEndsWithTheBuild) {
  struct Case {
    const char* name;
    std::int64_t start_delay;
    std::int64_t raise_to;
    double after_s;
    std::int64_t then;  // -1: lower to 1000 ms, 0: skip to live
    std::int64_t remaining_before;
    std::int64_t remaining_after;
  };
  const Case cases[] = {
      {"from a delay", 3000, 8000, 1.0, -2, 4000, 4000},
      {"retarget below the delay in force", 5000, 8000, 1.0, -1, 2000, 0},
      {"skip to live", 5000, 8000, 1.0, 0, 2000, 0},
      {"same target again", 3000, 8000, 4.0, 8000, 1000, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock->advance_to(t0);
    make(c.start_delay);
    q->start();
    q->set_delay_ms(c.raise_to);
    clock->advance(c.after_s);
    EXPECT_EQ(q->build_remaining_ms(), c.remaining_before);
    if (c.then == -1)
      q->set_delay_ms(1000);
    else if (c.then >= 0)
      q->set_delay_ms(c.then);
    SETTLE();
    EXPECT_EQ(q->build_remaining_ms(), c.remaining_after);
    q->stop();
  }
}

TEST_F(DelayQueueTest, BuildFinishesOnASilentMedium) {
  make(0);
  q->start();
  q->set_delay_ms(3000);
  clock->advance(2.999);
  SETTLE();
  EXPECT_TRUE(q->is_buffering());
  clock->advance_to(t0 + 3.0 + kPoll);
  SETTLE();
  EXPECT_FALSE(q->is_buffering());
  EXPECT_EQ(q->delay_ms(), 3000);
  EXPECT_TRUE(cap.contains("Delay buffer ready: switching to 3000ms delay now (removed 0 already-sent frames)"));
}

TEST_F(DelayQueueTest, FailingLiveCallbackIsLoggedNotCountedAndThePacketStillGoesOutLater) {
  make(0);
  rec->throw_on_thread_of_test = true;
  q->start();
  q->set_delay_ms(2000);
  clock->advance_to(t0 + 0.5);
  q->enqueue_packet(packet_of(10));
  EXPECT_TRUE(cap.contains("ring_buffer - ERROR - Error in frame callback during delay building: boom"));
  EXPECT_EQ(stat("frames_sent"), 0);
  EXPECT_EQ(stat("frames_buffered"), 1);
  clock->advance_to(t0 + 2.0 + kPoll);
  SETTLE();
  EXPECT_FALSE(q->is_buffering());
  EXPECT_EQ(stat("frames_sent"), 0);
  clock->advance_to(t0 + 2.5);
  SETTLE();
  EXPECT_EQ(stat("frames_sent"), 1);
  EXPECT_EQ(rec->count(), 2u);
  EXPECT_EQ(rec->got()[1].thread_name, "DelayQueue-Proc");
}

TEST_F(DelayQueueTest, FailingCallbackOnTheDispatchThreadIsLoggedPerPacketAndCountedAsSent) {
  make(0);
  rec->throw_always = true;
  q->start();
  for (int i = 0; i < 3; ++i) {
    q->enqueue_packet(packet_of(10));
    SETTLE();
  }
  EXPECT_EQ(cap.count("ring_buffer - ERROR - Error in frame callback: boom"), 3u);
  EXPECT_EQ(stat("frames_sent"), 3);
  EXPECT_EQ(rec->count(), 3u);
}

TEST_F(DelayQueueTest, WithoutACallbackDuePacketsAreStillTakenOutAndCounted) {
  q = std::make_unique<DelayQueue>(120.0, 0, ReadyCallback{}, clock);
  q->start();
  q->enqueue_packet(packet_of(10));
  q->enqueue_packet(packet_of(10));
  SETTLE();
  EXPECT_EQ(stat("frames_sent"), 2);
  EXPECT_EQ(stat("frames_buffered"), 0);
}

TEST_F(DelayQueueTest, SkipToLiveDiscardsQueuedPacketsUnsentAndCountsThemCut) {
  make(10000);
  q->start();
  for (int i = 0; i < 3; ++i) q->enqueue_packet(packet_of(10));
  SETTLE();
  q->reset_to_live();
  EXPECT_EQ(cap.count("ring_buffer - INFO - Delay changed to 0ms (skip to live)"), 1u);
  q->reset_to_live();
  EXPECT_EQ(cap.count("Delay changed to 0ms (skip to live)"), 1u);
  EXPECT_EQ(stat("frames_buffered"), 0);
  EXPECT_EQ(stat("bytes_buffered"), 0);
  EXPECT_EQ(stat("frames_sent"), 0);
  EXPECT_EQ(stat("frames_dropped"), 0);
  EXPECT_EQ(stat("frames_cut"), 3);  // the streamer's choice, not a loss
  EXPECT_EQ(q->delay_ms(), 0);
  q->enqueue_packet(packet_of(10, 0.0, 7));
  q->enqueue_packet(packet_of(10, 0.0, 8));
  SETTLE();
  EXPECT_EQ(released_pts(), (std::vector<std::int64_t>{7, 8}));
  // The first packet after the cut says so; the next follows on unbroken.
  EXPECT_EQ(rec->got()[0].packet.discarded_before, Packet::Discarded::cut);
  EXPECT_EQ(rec->got()[1].packet.discarded_before, Packet::Discarded::none);
}

// An instant decrease sends at once no more than its burst bound of what became due: older due
// packets are cut as part of the change, and the first one released says so.
TEST_F(DelayQueueTest, InstantDecreaseCutsWhatIsDueBeyondItsBurstBound) {
  struct Case {
    const char* name;
    std::int64_t burst_ms;
    std::uint64_t burst_bytes;
    std::vector<std::int64_t> released;
    std::uint64_t cut;
  };
  // Ten packets of 10 bytes, one a second; at 9.5 s the delay goes from 10 s to 4 s: 0-5 are due.
  for (const Case& c : {Case{"no_bound", -1, 0, {0, 1, 2, 3, 4, 5}, 0},
                        Case{"the_due_content_fits", 6000, 1000, {0, 1, 2, 3, 4, 5}, 0},
                        Case{"two_seconds_of_the_stream", 2000, 1000, {4, 5}, 4},
                        Case{"thirty_bytes", 6000, 30, {3, 4, 5}, 3}}) {
    SCOPED_TRACE(c.name);
    clock = std::make_shared<ManualClock>();
    rec = std::make_shared<Recorder>();
    make(10000);
    q->set_decrease_burst(c.burst_ms, c.burst_bytes);
    q->start();
    for (int i = 0; i < 10; ++i) {
      clock->advance_to(t0 + i);
      q->enqueue_packet(packet_of(10, 0.0, i));
    }
    clock->advance_to(t0 + 9.5);
    SETTLE();
    q->set_delay_ms(4000);
    SETTLE();
    EXPECT_EQ(released_pts(), c.released);
    EXPECT_EQ(stat("frames_cut"), static_cast<std::int64_t>(c.cut));
    EXPECT_EQ(stat("frames_dropped"), 0);
    ASSERT_FALSE(rec->got().empty());
    EXPECT_EQ(rec->got()[0].packet.discarded_before, c.cut > 0 ? Packet::Discarded::cut : Packet::Discarded::none);
    q->stop();
  }
}

TEST_F(DelayQueueTest, ArrivalNumbersShowWhereTheReleasedStreamJumps) {
  make(0);
  q->start();
  auto arrive = [&](double at, int pts) {
    clock->advance_to(t0 + at);
    q->enqueue_packet(packet_of(10, 0.0, pts));
    SETTLE();
  };
  auto released_seq = [&] {
    std::vector<std::uint64_t> v;
    for (auto& d : rec->got()) v.push_back(d.packet.seq);
    return v;
  };
  for (int pts = 1; pts <= 3; ++pts) arrive(0.0, pts);  // handed on by the enqueue itself
  q->set_delay_ms(2000);
  clock->advance_to(t0 + 2.0);  // built on a silent stream: nothing to go back to
  SETTLE();
  arrive(2.1, 4);
  arrive(2.2, 5);
  clock->advance_to(t0 + 2.3);
  q->set_delay_ms(5000);  // a build from 2 s: live content goes out ahead of the queued 4 and 5
  arrive(2.4, 6);
  clock->advance_to(t0 + 5.3);  // the switch goes back to the head
  SETTLE();
  clock->advance_to(t0 + 7.4);
  SETTLE();
  arrive(7.5, 7);
  q->reset_to_live();  // 7 is discarded unsent
  arrive(7.6, 8);
  q->stop();
  q->start();  // numbering goes on across a restart
  arrive(7.7, 9);
  EXPECT_EQ(released_pts(), (std::vector<std::int64_t>{1, 2, 3, 6, 4, 5, 6, 8, 9}));
  EXPECT_EQ(released_seq(), (std::vector<std::uint64_t>{1, 2, 3, 6, 4, 5, 6, 8, 9}));
}

TEST_F(DelayQueueTest, InstantDecreaseReleasesEverythingOldEnoughAtOnce) {
  make(10000);
  q->start();
  for (int i = 0; i < 10; ++i) {
    clock->advance_to(t0 + i);
    q->enqueue_packet(packet_of(10, 0.0, i));
  }
  clock->advance_to(t0 + 9.5);
  SETTLE();
  q->set_delay_ms(4000);
  EXPECT_TRUE(cap.contains("ring_buffer - INFO - Delay changed from 10000ms to 4000ms (instant decrease)"));
  SETTLE();
  EXPECT_EQ(released_pts(), (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(stat("frames_dropped"), 0);
  EXPECT_EQ(q->applied_delay_ms(), 4500);
}

TEST_F(DelayQueueTest, SpanIsTheArrivalDistanceBetweenHeadAndTail) {
  make(100000);
  EXPECT_EQ(q->span_ms(), 0);
  q->start();
  q->enqueue_packet(packet_of(1));
  EXPECT_EQ(q->span_ms(), 0);
  clock->advance(0.0015);
  q->enqueue_packet(packet_of(1));
  EXPECT_EQ(q->span_ms(), 1);  // truncated
  clock->advance_to(t0 + 0.5);
  q->enqueue_packet(packet_of(1));
  EXPECT_EQ(q->span_ms(), 500);
}

TEST_F(DelayQueueTest, StatsKeysInOrderAndWhatStopResets) {
  make(10000);
  q->start();
  EXPECT_EQ(q->enqueue_packet(packet_of(5, t0 - 1000.0)).dropped, 1u);  // pruned at once, and said so
  EXPECT_EQ(q->enqueue_packet(packet_of(7, t0 - 10.0)).dropped, 0u);    // due at once
  q->enqueue_packet(packet_of(11));
  SETTLE();
  clock->advance(0.25);
  q->enqueue_packet(packet_of(13));
  SETTLE();
  auto s = q->stats();
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"frames_received", "frames_sent", "frames_dropped", "frames_buffered",
                                            "bytes_buffered", "span_ms", "delay_ms", "applied_delay_ms",
                                            "is_building", "is_running", "frames_dropped_over_budget",
                                            "delay_limited_by_memory", "frames_cut"}));
  EXPECT_EQ(s.dump(), R"({"frames_received":4,"frames_sent":1,"frames_dropped":1,"frames_buffered":2,)"
                      R"("bytes_buffered":24,"span_ms":250,"delay_ms":10000,"applied_delay_ms":10000,)"
                      R"("is_building":false,"is_running":true,"frames_dropped_over_budget":0,)"
                      R"("delay_limited_by_memory":false,"frames_cut":0})");
  q->stop();
  EXPECT_EQ(q->stats().dump(), R"({"frames_received":4,"frames_sent":1,"frames_dropped":0,"frames_buffered":0,)"
                               R"("bytes_buffered":0,"span_ms":0,"delay_ms":10000,"applied_delay_ms":0,)"
                               R"("is_building":false,"is_running":false,"frames_dropped_over_budget":0,)"
                               R"("delay_limited_by_memory":false,"frames_cut":0})");
}

TEST_F(DelayQueueTest, OverBudgetTheOldestPacketsAreDroppedCountedAndWarnedOfRateLimited) {
  make(10000);
  EXPECT_EQ(q->max_bytes(), DelayQueue::kDefaultMaxBytes);
  q->set_max_bytes(250);
  EXPECT_EQ(q->max_bytes(), 250u);
  q->start();
  q->enqueue_packet(packet_of(100, 0.0, 1));
  EXPECT_EQ(q->enqueue_packet(packet_of(100, 0.0, 2)).dropped, 0u);
  EXPECT_EQ(stat("frames_dropped_over_budget"), 0);
  EXPECT_EQ(q->enqueue_packet(packet_of(100, 0.0, 3)).dropped, 1u);  // 300 bytes: the oldest goes
  EXPECT_EQ(stat("frames_dropped_over_budget"), 1);
  EXPECT_EQ(stat("frames_dropped"), 0);
  EXPECT_EQ(stat("bytes_buffered"), 200);
  EXPECT_EQ(cap.count("ring_buffer - WARNING - Delay buffer over its memory budget of 250 bytes: dropped the 1 "
                      "oldest video packets"),
            1u);
  q->enqueue_packet(packet_of(100, 0.0, 4));
  q->enqueue_packet(packet_of(100, 0.0, 5));
  EXPECT_EQ(cap.count("over its memory budget"), 1u);  // held back, counted
  clock->advance(5.0);
  q->enqueue_packet(packet_of(100, 0.0, 6));
  EXPECT_EQ(cap.count("over its memory budget"), 2u);
  EXPECT_TRUE(cap.contains("dropped the 3 oldest video packets"));
  EXPECT_EQ(stat("frames_dropped_over_budget"), 4);
  EXPECT_EQ(stat("frames_received"), 6);

  q->set_max_bytes(100);  // lowering the budget applies at once
  EXPECT_EQ(stat("frames_buffered"), 1);
  EXPECT_EQ(stat("frames_dropped_over_budget"), 5);
  // Larger than the whole budget: nothing can stay, and the enqueue reports both drops.
  EXPECT_EQ(q->enqueue_packet(packet_of(150, 0.0, 7)).dropped, 2u);
  EXPECT_EQ(stat("frames_buffered"), 0);
  EXPECT_EQ(stat("bytes_buffered"), 0);
  EXPECT_EQ(stat("frames_dropped_over_budget"), 7);

  q->set_max_bytes(1000);
  q->enqueue_packet(packet_of(100, 0.0, 8));
  clock->advance(10.0);
  SETTLE();
  EXPECT_EQ(released_pts(), (std::vector<std::int64_t>{8}));
  q->stop();
  EXPECT_EQ(stat("frames_dropped_over_budget"), 0);
}

// A budget of ten packets (2.5 s at 4 a second) under a build to 10 s: the cuts lose nothing
// while they take live-sent packets, but the delay cannot be held, and the status says so until
// the viewers have passed the hole the last cut left. Once delayed, the cuts take unsent packets:
// those are losses.
TEST_F(DelayQueueTest, BudgetCutsOfWhatTheDelayNeedsShowAsDelayLimitedByMemory) {
  auto limited = [&] { return q->stats()["delay_limited_by_memory"].get<bool>(); };
  make(0);
  q->set_max_bytes(1000);
  q->start();
  q->set_delay_ms(10000);
  int k = 0;
  auto arrive = [&](double at) {
    clock->advance_to(at);
    q->enqueue_packet(packet_of(100, 0.0, k++));
  };
  for (double at = t0; at < t0 + 2.5; at += 0.25) arrive(at);
  EXPECT_EQ(stat("frames_buffered"), 10);
  EXPECT_FALSE(limited());
  for (double at = t0 + 2.5; at <= t0 + 8.0; at += 0.25) arrive(at);  // each one cuts the head
  EXPECT_TRUE(limited());
  EXPECT_EQ(stat("frames_dropped_over_budget"), 0);  // all went out live
  EXPECT_EQ(stat("frames_dropped"), 0);
  EXPECT_EQ(stat("frames_sent"), k);
  EXPECT_TRUE(cap.contains("Delay buffer over its memory budget of 1000 bytes"));

  // The last cut (at 8.0 s) took the packet of 5.5 s, which was due to go out again at 15.5 s.
  clock->advance_to(t0 + 14.0);
  SETTLE();
  EXPECT_FALSE(q->is_buffering());
  EXPECT_TRUE(limited());  // still ahead of the viewers
  clock->advance_to(t0 + 15.5);
  SETTLE();
  EXPECT_TRUE(limited());
  clock->advance_to(t0 + 15.5 + 0.125);
  SETTLE();
  EXPECT_FALSE(limited());

  // Delayed now: the packets of the build go out again, then the cuts take packets never sent,
  // which are losses.
  for (double at = t0 + 16.0; at < t0 + 20.0; at += 0.25) {
    clock->advance_to(at);
    SETTLE();  // what is due has gone out before the next packet arrives
    q->enqueue_packet(packet_of(100, 0.0, k++));
  }
  EXPECT_EQ(stat("frames_dropped_over_budget"), 6);  // those of 16.0 to 17.25 s
  EXPECT_TRUE(limited());
  // It shows for a few seconds even when the viewers are past the hole at once: here the delay
  // is lowered below the cut packet's age.
  q->set_delay_ms(1000);
  SETTLE();
  EXPECT_TRUE(limited());
  clock->advance(5.0);
  SETTLE();
  EXPECT_FALSE(limited());

  q->set_max_bytes(150);
  q->enqueue_packet(packet_of(100, 0.0, k++));
  q->enqueue_packet(packet_of(100, 0.0, k++));  // cuts the one before, never sent
  EXPECT_EQ(stat("frames_dropped_over_budget"), 7);
  EXPECT_TRUE(limited());
  q->reset_to_live();  // the queue is emptied: nothing the delay needs is missing any more
  EXPECT_FALSE(limited());
}

TEST_F(DelayQueueTest, BudgetCutsOfHistoryTheBuildDoesNotNeedAreNoLossAndNoLimit) {
  make(0);
  q->set_max_bytes(150);
  q->start();
  q->set_delay_ms(2000);
  q->enqueue_packet(packet_of(100, t0 - 5.0, 1));  // older than the target: the switch removes it
  q->enqueue_packet(packet_of(100, 0.0, 2));       // over the budget: packet 1 goes
  EXPECT_EQ(stat("frames_buffered"), 1);
  EXPECT_EQ(stat("frames_dropped_over_budget"), 0);
  EXPECT_EQ(q->stats()["delay_limited_by_memory"], false);
}

TEST_F(DelayQueueTest, StartTwiceMakesOneDispatcherAndOneLogLine) {
  make(0);
  q->start();
  q->start();
  SETTLE();  // exactly one idle dispatcher
  EXPECT_EQ(cap.count("ring_buffer - INFO - Ring buffer started"), 1u);
  q->enqueue_packet(packet_of(1));
  SETTLE();
  EXPECT_EQ(rec->count(), 1u);
}

TEST_F(DelayQueueTest, StopOnANeverStartedQueueStillResetsAndLogsNothing) {
  make(0);
  q->stop();
  EXPECT_EQ(cap.count("Ring buffer stopped"), 0u);
  EXPECT_EQ(stat("frames_dropped"), 0);
  EXPECT_FALSE(q->stats()["is_running"].get<bool>());
}

TEST_F(DelayQueueTest, OnlyAStopOfARunningQueueIsLogged) {
  make(1000);
  q->start();
  q->enqueue_packet(packet_of(10));
  q->stop();
  q->stop();  // already stopped: emptied again, not logged again
  EXPECT_EQ(cap.count("ring_buffer - INFO - Ring buffer stopped"), 1u);
  EXPECT_EQ(stat("frames_buffered"), 0);
  q->start();
  q->stop();
  EXPECT_EQ(cap.count("Ring buffer stopped"), 2u);
}

TEST_F(DelayQueueTest, StartStopCyclesKeepTheDelayAndTheTotals) {
  make(1000);
  for (int cycle = 0; cycle < 3; ++cycle) {
    q->start();
    q->enqueue_packet(packet_of(10, t0 - 2.0));
    SETTLE();
    q->stop();
  }
  EXPECT_EQ(stat("frames_received"), 3);
  EXPECT_EQ(stat("frames_sent"), 3);
  EXPECT_EQ(q->delay_ms(), 1000);
  EXPECT_EQ(cap.count("Ring buffer started"), 3u);
  EXPECT_EQ(cap.count("Ring buffer stopped"), 3u);
}

// Emptying the queue mid-build (encoder gone, or a new encoder) must not leave the stream
// undelayed: the target becomes the delay in force.
class BuildCancelledByEmptying : public DelayQueueTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BuildCancelledByEmptying, TargetBecomesTheDelayInForce) {
  const bool via_stop = GetParam();
  make(0);
  q->start();
  q->set_delay_ms(5000);
  q->enqueue_packet(packet_of(10));
  via_stop ? q->stop() : q->reset_stats();
  EXPECT_FALSE(q->is_buffering());
  EXPECT_EQ(q->delay_ms(), 5000);
  EXPECT_EQ(stat("frames_buffered"), 0);
  EXPECT_EQ(stat("applied_delay_ms"), 0);

  q->start();
  q->enqueue_packet(packet_of(10, 0.0, 1));
  clock->advance(4.999);
  ASSERT_TRUE(clock->settle(1));
  EXPECT_EQ(rec->count(), 1u);  // only the live copy from before
  clock->advance_to(t0 + 5.0);
  ASSERT_TRUE(clock->settle(1));
  EXPECT_EQ(rec->count(), 2u);
}

INSTANTIATE_TEST_SUITE_P(StopOrResetStats, BuildCancelledByEmptying, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Stop" : "ResetStats"; });

TEST_F(DelayQueueTest, ResetStatsZeroesCountersKeepsRunningAndDelay) {
  make(1000);
  q->start();
  q->enqueue_packet(packet_of(10, t0 - 5.0));
  q->enqueue_packet(packet_of(10, t0 - 500.0));
  q->enqueue_packet(packet_of(10));
  SETTLE();
  q->reset_stats();
  EXPECT_EQ(q->stats().dump(), R"({"frames_received":0,"frames_sent":0,"frames_dropped":0,"frames_buffered":0,)"
                               R"("bytes_buffered":0,"span_ms":0,"delay_ms":1000,"applied_delay_ms":0,)"
                               R"("is_building":false,"is_running":true,"frames_dropped_over_budget":0,)"
                               R"("delay_limited_by_memory":false,"frames_cut":0})");
  EXPECT_TRUE(q->enqueue_packet(packet_of(10)));
}

// The setter's rules on a stopped queue: the setter works whether or not the queue runs.
struct SetterCase {
  const char* name;
  std::int64_t initial;
  std::vector<std::int64_t> before;  // earlier calls that set up a build
  std::int64_t value;
  const char* log;                   // the one line the call logs, or nullptr
  std::int64_t delay_after;
  bool building_after;
};

void PrintTo(const SetterCase& c, std::ostream* os) { *os << c.name; }

class SetterRules : public DelayQueueTest, public ::testing::WithParamInterface<SetterCase> {};

TEST_P(SetterRules, FirstMatchingRuleApplies) {
  const auto& c = GetParam();
  make(c.initial);
  for (auto v : c.before) q->set_delay_ms(v);
  cap.clear();
  q->set_delay_ms(c.value);
  auto lines = cap.lines();
  if (c.log) {
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(std::string("ring_buffer - INFO - ") + c.log), std::string::npos) << lines[0];
  } else {
    EXPECT_TRUE(lines.empty()) << lines[0];
  }
  EXPECT_EQ(q->delay_ms(), c.delay_after);
  EXPECT_EQ(q->is_buffering(), c.building_after);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, SetterRules,
    ::testing::Values(
        SetterCase{"ZeroAtZero", 0, {}, 0, nullptr, 0, false},
        SetterCase{"SkipFromDelay", 5000, {}, 0, "Delay changed to 0ms (skip to live)", 0, false},
        SetterCase{"NegativeIsSkip", 3000, {}, -7, "Delay changed to 0ms (skip to live)", 0, false},
        SetterCase{"SkipCancelsBuildFromZeroSilently", 0, {3000}, 0, nullptr, 0, false},
        SetterCase{"SkipDuringBuildFromDelay", 5000, {8000}, 0, "Delay changed to 0ms (skip to live)", 0, false},
        SetterCase{"SameDelayNoBuild", 3000, {}, 3000, nullptr, 3000, false},
        SetterCase{"Raise", 3000, {}, 8000, "Building delay: will switch from 3000ms to 8000ms in 5000ms", 3000, true},
        SetterCase{"RetargetUp", 3000, {8000}, 12000, "Building delay updated: will switch to 12000ms", 3000, true},
        SetterCase{"RetargetBelowDelay", 5000, {8000}, 4000, "Building delay updated: will switch to 4000ms", 5000,
                   true},
        SetterCase{"SameTargetRestartsBuild", 3000, {8000}, 8000,
                   "Building delay: will switch from 3000ms to 8000ms in 5000ms", 3000, true},
        SetterCase{"DelayInForceDuringBuildRetargets", 5000, {8000}, 5000,
                   "Building delay updated: will switch to 5000ms", 5000, true},
        SetterCase{"TargetNotAboveDelayIsInstant", 5000, {8000, 4000}, 4000,
                   "Delay changed from 5000ms to 4000ms (instant decrease)", 4000, false},
        SetterCase{"Lower", 10000, {}, 4000, "Delay changed from 10000ms to 4000ms (instant decrease)", 4000, false},
        SetterCase{"SaturatedDifference", -5, {}, std::numeric_limits<std::int64_t>::max(),
                   "Building delay: will switch from -5ms to 9223372036854775807ms in 9223372036854775807ms", -5,
                   true},
        SetterCase{"MostNegativeIsSkip", 0, {3000}, std::numeric_limits<std::int64_t>::min(), nullptr, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DelayQueueTest, ExtremeTimestampsSaturateSpanAndAppliedDelay) {
  make(std::numeric_limits<std::int64_t>::max(), kInf);
  q->start();
  q->enqueue_packet(packet_of(1, 1.0));
  q->enqueue_packet(packet_of(1, 1e300));
  EXPECT_EQ(q->span_ms(), sat::kMax);
  SETTLE();
  EXPECT_EQ(rec->count(), 0u);

  make(1, kInf);
  q->start();
  q->enqueue_packet(packet_of(1, -1e300));
  SETTLE();
  ASSERT_EQ(rec->count(), 1u);
  EXPECT_EQ(q->applied_delay_ms(), sat::kMax);
}

struct SatCase {
  double in;
  std::int64_t out;
};

TEST(Saturating, TruncAddSub) {
  const SatCase cases[] = {{0.0, 0},
                           {1.9, 1},
                           {-1.9, -1},
                           {1e300, sat::kMax},
                           {-1e300, sat::kMin},
                           {kInf, sat::kMax},
                           {-kInf, sat::kMin},
                           {std::nan(""), 0},
                           {9223372036854775808.0, sat::kMax}};
  for (const auto& c : cases) EXPECT_EQ(sat::trunc(c.in), c.out) << c.in;
  EXPECT_EQ(sat::add(sat::kMax, 1), sat::kMax);
  EXPECT_EQ(sat::add(sat::kMin, -1), sat::kMin);
  EXPECT_EQ(sat::add(2, 3), 5);
  EXPECT_EQ(sat::sub(sat::kMax, -1), sat::kMax);
  EXPECT_EQ(sat::sub(sat::kMin, 1), sat::kMin);
  EXPECT_EQ(sat::sub(2, 3), -1);
}

}  // namespace
}  // namespace velmora
