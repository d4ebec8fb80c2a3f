// Quick sends: media written or queued without a coroutine, outcomes reported now or later through
// the send listener (in send order, exactly once), and batches that leave in one write.
#include <deque>
#include <functional>

#include "relay_fixture.h"

namespace velmora::relay_test {
namespace {

using RelayQuickSend = RelayFixture;

// A media body that carries its index, so the destination's side can tell which arrived.
SharedBytes indexed(bool video, std::uint32_t index, std::size_t size) {
  Bytes b(size, video ? 0x11 : 0x22);
  b[0] = video ? (index == 0 ? 0x17 : 0x27) : 0xAF;
  b[1] = 1;
  rtmp::store_be32(b.data() + 2, index);
  return SharedBytes(std::move(b));
}

// Every outcome of the quick sends offered through it: those returned at once and those the
// listener reports later, checked against the order of the sends still waiting.
struct Outcomes {
  struct Waiting {
    bool video;
    std::size_t size;
  };
  std::deque<Waiting> waiting;  // pending sends, oldest first
  int sent = 0;
  int failed = 0;
  int pending = 0;          // sends that returned pending
  int reported_later = 0;   // listener calls
  int out_of_order = 0;     // a listener call that did not match the oldest pending send
  int sent_past_pending = 0;  // a send returned sent while an older one was still pending
  std::int64_t sent_bytes = 0;

  void attach(RelayForwarder& relay) {
    relay.set_send_listener([this](bool video, bool ok) {
      ++reported_later;
      if (waiting.empty() || waiting.front().video != video) {
        ++out_of_order;
        return;
      }
      count(ok, waiting.front().size);
      waiting.pop_front();
    });
  }
  QuickSend offer(RelayForwarder& relay, bool video, const SharedBytes& data, std::int64_t ts) {
    auto r = relay.try_send(video, data, ts);
    switch (r) {
      case QuickSend::sent:
        if (!waiting.empty()) ++sent_past_pending;
        count(true, data.size());
        break;
      case QuickSend::failed:
        count(false, data.size());
        break;
      case QuickSend::pending:
        ++pending;
        waiting.push_back({video, data.size()});
        break;
    }
    return r;
  }
  void count(bool ok, std::size_t size) {
    if (ok) {
      ++sent;
      sent_bytes += static_cast<std::int64_t>(size);
    } else {
      ++failed;
    }
  }
  bool settled() const { return waiting.empty(); }
};

// Waits (on the loop) until `pred` holds, up to 5 s.
asio::awaitable<bool> eventually(std::function<bool()> pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) co_return true;
    co_await sleep_ms(10ms);
  }
  co_return pred();
}

// The destination reads the media messages that follow the publish and keeps (medium, index).
struct Arrived {
  std::vector<std::pair<bool, std::uint32_t>> media;
  bool intact = true;  // every body had the size it was sent with
};
asio::awaitable<void> read_media(ScriptedPeer& peer, std::size_t count, Arrived& out,
                                 std::function<std::size_t(bool, std::uint32_t)> size_of) {
  while (out.media.size() < count) {
    auto m = co_await peer.read_message();
    if (m.type != rtmp::kMsgVideo && m.type != rtmp::kMsgAudio) continue;
    const bool video = m.type == rtmp::kMsgVideo;
    const auto index = rtmp::load_be32(m.body.data() + 2);
    if (m.body.size() != size_of(video, index)) out.intact = false;
    out.media.emplace_back(video, index);
  }
}

// A mix of media, irregular enough that reports out of order would not match: every third
// message is audio.
bool is_video(std::uint32_t i) { return i % 3 != 1; }
std::size_t burst_size(bool video) { return video ? 25'000 : 300; }
// About 6.7 MB within 400 ms of stream, sent at once: more than the sockets hold, within the
// queue bound (the rate is not known before half a second of stream, so the 8 MiB cap holds).
constexpr std::uint32_t kBurst = 400;

TEST_F(RelayQuickSend, SlowDestinationGetsEveryMessageInOrderAndEachIsReportedOnceInOrder) {
  // Real time limits: the destination's pause must not count as a stall.
  make_relay(peer.url(), kKey, 1.0);
  auto size_of = [](bool video, std::uint32_t) { return burst_size(video); };
  bool offered = false;
  Arrived got;
  auto script = [&]() -> asio::awaitable<void> {
    co_await peer.accept();
    co_await peer.serve_publish();
    while (!offered) co_await sleep_ms(2ms);
    co_await read_media(peer, kBurst, got, size_of);
  };
  Outcomes out;
  out.attach(*relay);
  auto driver = [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await relay->connect());
    for (std::uint32_t i = 0; i < kBurst; ++i) {
      const bool video = is_video(i);
      out.offer(*relay, video, indexed(video, i, size_of(video, i)), i);
    }
    offered = true;
    EXPECT_TRUE(co_await eventually([&] { return out.settled(); }));
  };
  run(script(), driver());

  EXPECT_GT(out.pending, 0) << "the destination never held the sends up";
  EXPECT_EQ(out.sent, static_cast<int>(kBurst));
  EXPECT_EQ(out.failed, 0);
  EXPECT_EQ(out.reported_later, out.pending);
  EXPECT_EQ(out.out_of_order, 0);
  EXPECT_EQ(out.sent_past_pending, 0);
  EXPECT_EQ(relay->stats().packets_sent, kBurst);
  EXPECT_EQ(relay->stats().bytes_sent, out.sent_bytes);
  EXPECT_EQ(relay->stats().packets_dropped, 0);
  ASSERT_EQ(got.media.size(), kBurst);
  EXPECT_TRUE(got.intact);
  for (std::uint32_t i = 0; i < kBurst; ++i) {
    EXPECT_EQ(got.media[i], std::make_pair(is_video(i), i)) << "message " << i;
  }
  EXPECT_TRUE(relay->is_connected());
}

// ---- the connection goes while sends are pending -------------------------------------------------

struct LossCase {
  const char* name;
  bool destination_hangs_up;  // else the relay is closed with close_now()
};

class RelayQuickSendLoss : public RelayFixture, public ::testing::WithParamInterface<LossCase> {};

TEST_P(RelayQuickSendLoss, PendingSendsAreEachReportedFailedOnce) {
  const auto& param = GetParam();
  // A hang-up must be found from the connection itself, at once, not by a stall limit: real time
  // limits there. After close_now() the queue may still flush for a while; shrunk limits end it.
  if (param.destination_hangs_up) make_relay(peer.url(), kKey, 1.0);
  bool offered = false;
  bool reported = false;
  auto script = [&]() -> asio::awaitable<void> {
    co_await peer.accept();
    co_await peer.serve_publish();
    // Reads nothing of the media.
    while (!offered) co_await sleep_ms(2ms);
    if (param.destination_hangs_up) peer.close();
    while (!reported) co_await sleep_ms(2ms);
  };
  Outcomes out;
  out.attach(*relay);
  QuickSend after = QuickSend::sent;
  auto driver = [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await relay->connect());
    for (std::uint32_t i = 0; i < kBurst; ++i) {
      const bool video = is_video(i);
      out.offer(*relay, video, indexed(video, i, burst_size(video)), i);
    }
    if (!param.destination_hangs_up) relay->close_now();
    offered = true;
    EXPECT_TRUE(co_await eventually([&] { return out.settled(); }));
    reported = true;
    after = relay->try_send(true, indexed(true, kBurst, 1000), kBurst);
  };
  run(script(), driver());

  ASSERT_GT(out.pending, 0) << "the destination never held the sends up";
  EXPECT_EQ(out.reported_later, out.pending);
  EXPECT_EQ(out.out_of_order, 0);
  EXPECT_EQ(out.failed, out.pending) << "every pending send failed, none was reported sent";
  EXPECT_EQ(out.sent, static_cast<int>(kBurst) - out.pending);
  EXPECT_EQ(relay->stats().packets_sent, out.sent);
  EXPECT_FALSE(relay->is_connected());
  if (param.destination_hangs_up) {
    ASSERT_TRUE(relay->last_connection_error().has_value());
    EXPECT_TRUE(relay->last_connection_error()->starts_with("Connection error: "))
        << *relay->last_connection_error();
  } else {
    EXPECT_FALSE(relay->last_connection_error().has_value());
  }
  EXPECT_EQ(after, QuickSend::failed);
}

INSTANTIATE_TEST_SUITE_P(Ways, RelayQuickSendLoss,
                         ::testing::Values(LossCase{"DestinationHangsUp", true}, LossCase{"CloseNow", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- batches --------------------------------------------------------------------------------------

struct BatchCase {
  const char* name;
  std::uint32_t count;
  std::size_t video_size;
  bool all_written_by_end_batch;  // small enough for the socket to take the lot at once
};

class RelayQuickSendBatch : public RelayFixture, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(RelayQuickSendBatch, BatchReachesTheDestinationIntactAndIsReportedOnce) {
  const auto& param = GetParam();
  make_relay(peer.url(), kKey, 1.0);
  auto size_of = [&](bool video, std::uint32_t) -> std::size_t { return video ? param.video_size : 200; };
  Arrived got;
  auto script = [&]() -> asio::awaitable<void> {
    co_await peer.accept();
    co_await peer.serve_publish();
    co_await read_media(peer, param.count, got, size_of);
  };
  Outcomes out;
  out.attach(*relay);
  auto driver = [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await relay->connect());
    relay->begin_batch();
    for (std::uint32_t i = 0; i < param.count; ++i) {
      const bool video = is_video(i);
      out.offer(*relay, video, indexed(video, i, size_of(video, i)), i);
    }
    relay->end_batch();
    // Held until end_batch(), which reports what it wrote, in order, before it returns.
    if (param.all_written_by_end_batch) {
      EXPECT_EQ(out.pending, static_cast<int>(param.count));
      EXPECT_TRUE(out.settled());
    }
    EXPECT_TRUE(co_await eventually([&] { return out.settled(); }));
  };
  run(script(), driver());

  EXPECT_EQ(out.sent, static_cast<int>(param.count));
  EXPECT_EQ(out.failed, 0);
  EXPECT_EQ(out.reported_later, out.pending);
  EXPECT_EQ(out.out_of_order, 0);
  EXPECT_EQ(out.sent_past_pending, 0);
  EXPECT_EQ(relay->stats().packets_sent, param.count);
  EXPECT_EQ(relay->stats().bytes_sent, out.sent_bytes);
  ASSERT_EQ(got.media.size(), param.count);
  EXPECT_TRUE(got.intact);
  for (std::uint32_t i = 0; i < param.count; ++i) EXPECT_EQ(got.media[i], std::make_pair(is_video(i), i));
}

INSTANTIATE_TEST_SUITE_P(Sizes, RelayQuickSendBatch,
                         ::testing::Values(BatchCase{"Small", 12, 1'500, true},
                                           // Well past the 64 KiB a batch holds back at a time.
                                           BatchCase{"OverSixtyFourKiB", 40, 9'000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::relay_test
