// The video/audio pair: routing by medium, one delay for both, each queue building on its own,
// resets of the pair, statistics, and a stop that has to wait out a stuck video callback.

#include "ring_buffer/media_sync_buffer.h"

#include "common/logging.h"
#include "manual_clock.h"
#include "recorder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

using test::ManualClock;
using test::packet_of;
using test::Recorder;

// Drives a video/audio pair through a hand-moved clock and checks what reaches each medium's
// recorder. A typical test starts the pair, sets a delay, moves the clock, and settles before it
// looks at anything a dispatch thread does. Packets sent at delay 0 or during a build come out on
// the test's own thread, so those counts can be read at once. The last test leaves the fixture and
// runs on the real clock, because it needs a callback that really blocks a dispatch thread.
class MediaSyncBufferTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<Recorder> video = std::make_shared<Recorder>();
  std::shared_ptr<Recorder> audio = std::make_shared<Recorder>();
  // The clock starts here too, so advance_to(t0 + x) means x seconds into the test.
  const double t0 = ManualClock::kStart;
  logging::Capture cap;
  // Declared last because its initializer uses the clock and both recorders, and members are built
  // in declaration order. It is also destroyed first, while the log capture still exists.
  MediaSyncBuffer buf{120.0, 0, Recorder::callback(video), Recorder::callback(audio), clock};
};

// A macro rather than a helper function, since ASSERT_TRUE only returns from the function it
// stands in. The 2 is one dispatcher per queue, so it holds only while both queues run.
#define SETTLE() ASSERT_TRUE(clock->settle(2)) << "dispatchers did not go idle"

TEST_F(MediaSyncBufferTest, PacketsGoToTheQueueOfTheirMediumMarkedWithIt) {
  EXPECT_FALSE(buf.enqueue_audio(packet_of(10)));
  EXPECT_EQ(buf.stats()["audio"]["frames_received"], 0);

  buf.start();
  Packet p = packet_of(10, 0.0, 1);
  // Deliberately the wrong medium: the queue the packet enters decides the mark, not what the
  // caller wrote.
  p.media_type = "audio";
  // Taken before the packet is moved away, to show later that re-marking it did not copy the
  // payload.
  const SharedBytes original = p.data;
  EXPECT_TRUE(buf.enqueue_video(std::move(p)));
  EXPECT_TRUE(buf.enqueue_audio(packet_of(20, 0.0, 2)));
  SETTLE();
  ASSERT_EQ(video->count(), 1u);
  ASSERT_EQ(audio->count(), 1u);
  EXPECT_EQ(video->got()[0].packet.media_type, "video");
  EXPECT_TRUE(video->got()[0].packet.data.same_storage(original));
  EXPECT_EQ(audio->got()[0].packet.media_type, "audio");
  EXPECT_EQ(*audio->got()[0].packet.pts, 2);
  EXPECT_EQ(buf.stats()["video"]["frames_received"], 1);
  EXPECT_EQ(buf.stats()["audio"]["frames_received"], 1);
}

TEST_F(MediaSyncBufferTest, RaisingBuildsInBothQueuesVideoFirstUntilTheLaterOneSwitches) {
  buf.start();
  buf.set_delay_ms(3000);
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 4u);  // two start lines, then one build line per queue
  EXPECT_NE(lines[2].find("Building delay: will switch from 0ms to 3000ms in 3000ms"), std::string::npos);
  EXPECT_NE(lines[3].find("Building delay: will switch from 0ms to 3000ms in 3000ms"), std::string::npos);
  EXPECT_TRUE(buf.video_queue().is_buffering());

  clock->advance_to(t0 + 1.0);
  // Video still switches at t0 + 3, but audio now counts 3 s from t0 + 1 and switches at t0 + 4.
  buf.audio_queue().set_delay_ms(3000);  // restarts only the audio build clock
  clock->advance_to(t0 + 2.0);
  buf.enqueue_video(packet_of(10));
  buf.enqueue_audio(packet_of(10));
  EXPECT_EQ(video->count(), 1u);  // live
  EXPECT_EQ(audio->count(), 1u);
  EXPECT_EQ(buf.delay_ms(), 0);   // old delay during the build

  clock->advance_to(t0 + 3.0);
  SETTLE();
  EXPECT_FALSE(buf.video_queue().is_buffering());
  // The pair counts as building while either queue does, yet its delay already reads 3000 here
  // with audio still on the old one.
  EXPECT_TRUE(buf.is_buffering());
  EXPECT_EQ(buf.delay_ms(), 3000);
  clock->advance_to(t0 + 4.0);
  SETTLE();
  EXPECT_FALSE(buf.is_buffering());
  EXPECT_EQ(buf.audio_queue().delay_ms(), 3000);
}

TEST_F(MediaSyncBufferTest, AVideoOnlyStreamDoesNotStayBuildingForever) {
  buf.start();
  buf.set_delay_ms(2000);
  for (int i = 0; i <= 20; ++i) {
    clock->advance_to(t0 + i * 0.1);
    buf.enqueue_video(packet_of(10));
  }
  // Audio has received no packet, so its build must end through the clock alone.
  clock->advance_to(t0 + 2.0);
  SETTLE();
  EXPECT_FALSE(buf.is_buffering());
  EXPECT_EQ(buf.audio_queue().delay_ms(), 2000);
}

TEST_F(MediaSyncBufferTest, StatsKeysInOrderWithTotalOfBothQueues) {
  buf.start();
  buf.set_delay_ms(1000);
  // Ends the 1000 ms build. Without this and the settle, the packets below would go out live and
  // no bytes would be held.
  clock->advance(1.0);
  SETTLE();
  buf.enqueue_video(packet_of(100));
  buf.enqueue_video(packet_of(150));
  buf.enqueue_audio(packet_of(7));
  auto s = buf.stats();
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"video", "audio", "delay_ms", "is_building", "total_bytes_buffered"}));
  EXPECT_EQ(s["video"]["bytes_buffered"], 250);
  EXPECT_EQ(s["audio"]["bytes_buffered"], 7);
  EXPECT_EQ(s["total_bytes_buffered"], 257);
  EXPECT_EQ(s["delay_ms"], 1000);
  EXPECT_EQ(s["is_building"], false);
  EXPECT_EQ(s["video"].size(), 13u);
}

TEST_F(MediaSyncBufferTest, ByteBudgetOfThePairIsSplitAnEighthToAudio) {
  EXPECT_EQ(buf.max_bytes(), MediaSyncBuffer::kDefaultMaxBytes);
  EXPECT_EQ(MediaSyncBuffer::kDefaultMaxBytes, std::uint64_t{2} << 30);
  EXPECT_EQ(buf.video_queue().max_bytes() + buf.audio_queue().max_bytes(), MediaSyncBuffer::kDefaultMaxBytes);
  // Audio gets 800 / 8 = 100 and video the remaining 700.
  buf.set_max_bytes(800);
  EXPECT_EQ(buf.max_bytes(), 800u);
  EXPECT_EQ(buf.video_queue().max_bytes(), 700u);
  EXPECT_EQ(buf.audio_queue().max_bytes(), 100u);

  // Set before the start so that the delay holds from the first packet; the clock then stands
  // still, so only the budget can remove packets.
  buf.set_delay_ms(10000);
  buf.stop();
  buf.reset_stats();
  buf.start();
  std::uint64_t video_dropped = 0, audio_dropped = 0;
  // Eight packets make 800 bytes against 700, so one drop leaves 700. Audio reaches 120 against
  // 100, and one drop leaves 80, giving the total of 780 below.
  for (int i = 0; i < 8; ++i) video_dropped += buf.enqueue_video(packet_of(100)).dropped;
  for (int i = 0; i < 3; ++i) audio_dropped += buf.enqueue_audio(packet_of(40)).dropped;
  auto s = buf.stats();
  EXPECT_EQ(s["video"]["frames_dropped_over_budget"], 1);
  EXPECT_EQ(s["audio"]["frames_dropped_over_budget"], 1);
  // Each drop is reported by the enqueue that made it, in its own medium.
  EXPECT_EQ(video_dropped, 1u);
  EXPECT_EQ(audio_dropped, 1u);
  EXPECT_EQ(s["total_bytes_buffered"], 780);
  EXPECT_TRUE(cap.contains("dropped the 1 oldest audio packets"));
}

TEST_F(MediaSyncBufferTest, SkipToLiveDuringABuildStopsBothBuilds) {
  buf.start();
  buf.set_delay_ms(4000);
  buf.enqueue_video(packet_of(10));
  buf.enqueue_audio(packet_of(10));
  // Drops the pending 4000 ms target as well, so neither queue switches to it later.
  buf.reset_to_live();
  EXPECT_FALSE(buf.is_buffering());
  EXPECT_EQ(buf.video_queue().delay_ms(), 0);
  EXPECT_EQ(buf.audio_queue().delay_ms(), 0);
  EXPECT_EQ(buf.stats()["total_bytes_buffered"], 0);
}

// The controller raises the delay while no encoder is connected, then resets the pair's
// statistics and starts it when one connects: the stream must go out with the raised delay.
TEST_F(MediaSyncBufferTest, DelayRaisedWhileDisconnectedAppliesToTheNextStream) {
  buf.stop();
  buf.set_delay_ms(5000);
  EXPECT_TRUE(buf.is_buffering());
  buf.reset_stats();
  buf.start();
  // The clock has not moved since the raise: a stream that starts fresh takes the new delay at
  // once instead of building for 5 s.
  EXPECT_FALSE(buf.is_buffering());
  EXPECT_EQ(buf.delay_ms(), 5000);
  buf.enqueue_video(packet_of(10));
  buf.enqueue_audio(packet_of(10));
  clock->advance(4.999);
  SETTLE();
  EXPECT_EQ(video->count() + audio->count(), 0u);
  // An absolute time, because adding 0.001 to the earlier 4.999 could round to just short of the
  // deadline at this clock's magnitude.
  clock->advance_to(t0 + 5.0);
  SETTLE();
  EXPECT_EQ(video->count(), 1u);
  EXPECT_EQ(audio->count(), 1u);
}

TEST_F(MediaSyncBufferTest, StopKeepsTheDelayAndRefusesPacketsUntilTheNextStart) {
  buf.set_delay_ms(0);
  buf.start();
  buf.set_delay_ms(1500);
  clock->advance(1.5);
  SETTLE();
  buf.stop();
  EXPECT_FALSE(buf.enqueue_video(packet_of(10)));
  EXPECT_EQ(buf.delay_ms(), 1500);
  // One line from each queue.
  EXPECT_EQ(cap.count("Ring buffer stopped"), 2u);
  buf.start();
  EXPECT_TRUE(buf.enqueue_video(packet_of(10)));
}

TEST(MediaSyncBufferThreads, StopWaitsOutAStuckVideoCallbackThenStopsAudio) {
  logging::Capture cap;
  auto video = std::make_shared<Recorder>();
  auto audio = std::make_shared<Recorder>();
  // A 1 ms delay, so that the callbacks run on the dispatch threads rather than inline.
  MediaSyncBuffer buf(120.0, 1, Recorder::callback(video), Recorder::callback(audio));
  buf.start();
  video->block_next();
  buf.enqueue_video(packet_of(10));
  ASSERT_TRUE(video->wait_until_blocked());
  buf.enqueue_audio(packet_of(10));
  // Audio still gets through while video is stuck, as each queue has its own dispatch thread.
  ASSERT_TRUE(audio->wait_for_count(1));
  buf.stop();
  // Still blocked, so stop returned by giving up on the callback, not because it finished. The
  // recorder unblocks by itself after 10 s, so stop must return sooner than that.
  EXPECT_TRUE(video->is_blocked());
  EXPECT_EQ(cap.count("ring_buffer - INFO - Ring buffer stopped"), 2u);
  EXPECT_FALSE(buf.stats()["video"]["is_running"].get<bool>());
  EXPECT_FALSE(buf.stats()["audio"]["is_running"].get<bool>());
  // The callback shares ownership of the recorder, so the thread that stop let go can still finish
  // inside it.
  video->release();
  ASSERT_TRUE(video->wait_until_unblocked());
}

}  // namespace
}  // namespace velmora
