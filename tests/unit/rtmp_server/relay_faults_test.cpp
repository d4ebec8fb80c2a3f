// Destination faults: hang-ups and refusals at every step of the publishing sequence, the
// confirmation that ends the publish wait, late refusals, oversized and flooding replies.
#include <deque>
#include <functional>

#include "relay_fixture.h"

namespace velmora::relay_test {
namespace {

using RelayFaults = RelayFixture;

// Small video bodies, made outside the coroutines (braced lists inside them trip GCC 12).
SharedBytes video_header() { return SharedBytes(Bytes{0x17, 0, 0, 0, 0, 1, 2, 3}); }
SharedBytes key_frame() { return SharedBytes(Bytes{0x17, 1, 0, 0, 0}); }
SharedBytes inter_frame() { return SharedBytes(Bytes{0x27, 1, 0, 0, 0}); }

// Waits (on the loop) until `pred` holds, up to 5 s.
asio::awaitable<bool> eventually(std::function<bool()> pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) co_return true;
    co_await sleep_ms(10ms);
  }
  co_return pred();
}

// ---- hang-up at each step ------------------------------------------------------------------------

// How far the destination goes through the publishing sequence before it closes the connection.
enum class Stage { c0c1, connect, releaseStream, fcPublish, createStream, createStreamAnswered, publish, lastWait };

asio::awaitable<void> serve_until(ScriptedPeer& p, Stage stage) {
  if (stage == Stage::c0c1) {
    co_await p.read(1537);
    co_return;
  }
  co_await p.serve_handshake();
  if (stage == Stage::connect) {
    co_await p.read_command("connect");
    co_return;
  }
  co_await p.answer_connect();
  if (stage == Stage::releaseStream || stage == Stage::fcPublish || stage == Stage::createStream) {
    co_await p.read_command(stage == Stage::releaseStream ? "releaseStream"
                            : stage == Stage::fcPublish   ? "FCPublish"
                                                          : "createStream");
    co_return;
  }
  co_await p.answer_create_stream();
  if (stage == Stage::createStreamAnswered) co_return;
  co_await p.read_command("publish");
  if (stage == Stage::lastWait) {
    // A reply that is no confirmation ends the first publish wait; the close lands in the last.
    auto other = result_msg(0);
    co_await p.write(other);
  }
}

struct HangUpCase {
  const char* name;
  Stage stage;
  const char* error;  // last_connection_error starts with this
};

class RelayHangUp : public RelayFixture, public ::testing::WithParamInterface<HangUpCase> {};

TEST_P(RelayHangUp, ConnectFailsAndSaysWhichStep) {
  const auto& c = GetParam();
  auto script = [&]() -> asio::awaitable<void> {
    co_await peer.accept();
    co_await serve_until(peer, c.stage);
    peer.close();
  };
  run(script(), expect_connect(false));
  EXPECT_FALSE(relay->is_connected());
  EXPECT_FALSE(relay->stats().is_connected);
  auto error = relay->last_connection_error().value_or("");
  EXPECT_TRUE(error.starts_with(c.error)) << error;
  EXPECT_FALSE(cap.contains("Connected to Twitch"));
  // The failed attempt leaves no connection behind: a send is refused.
  bool sent = true;
  run([&]() -> asio::awaitable<void> { sent = co_await relay->send_video(key_frame(), 0); }());
  EXPECT_FALSE(sent);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RelayHangUp,
    ::testing::Values(HangUpCase{"handshake", Stage::c0c1, "Handshake failed: connection closed by the destination"},
                      HangUpCase{"connect", Stage::connect, "Connect command failed"},
                      HangUpCase{"releaseStream", Stage::releaseStream, "Create stream failed"},
                      HangUpCase{"fcPublish", Stage::fcPublish, "Create stream failed"},
                      HangUpCase{"createStream", Stage::createStream, "Create stream failed"},
                      HangUpCase{"createStreamAnswered", Stage::createStreamAnswered, "Publish failed"},
                      HangUpCase{"publish", Stage::publish, "Publish failed: connection closed by the destination"},
                      HangUpCase{"lastWait", Stage::lastWait, "Publish failed: connection closed by the destination"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- refusals of the publication -------------------------------------------------------------------

TEST_F(RelayFaults, PublishAnsweredWithErrorFails) {
  for (bool in_last_wait : {false, true}) {
    cap.clear();
    auto script = [&]() -> asio::awaitable<void> {
      co_await peer.accept();
      co_await serve_until(peer, Stage::publish);
      if (in_last_wait) {
        auto other = result_msg(0);
        co_await peer.write(other);
      }
      auto refused = error_msg(0);
      co_await peer.write(refused);
      EXPECT_TRUE(co_await peer.wait_closed_by_relay());
    };
    run(script(), expect_connect(false));
    EXPECT_EQ(relay->last_connection_error(), "Publish failed");
    EXPECT_TRUE(cap.contains("ERROR - Publish failed: server returned NetConnection.Call.Failed"));
    EXPECT_FALSE(relay->is_connected());
  }
}

TEST_F(RelayFaults, ConfirmationEndsThePublishWaitAtOnce) {
  // The relay's waits are stretched 1000-fold: 5 s would be more than an hour, so connect() can
  // only return because the confirmation ended the wait.
  make_relay(peer.url(), kKey, 1000.0);
  for (bool after_other_reply : {false, true}) {
    bool media_arrived = false;
    auto script = [&]() -> asio::awaitable<void> {
      co_await peer.accept();
      co_await serve_until(peer, Stage::publish);
      // A reply that is no confirmation ends the first wait; the confirmation then ends the last.
      if (after_other_reply) {
        auto other = result_msg(0);
        co_await peer.write(other);
      }
      auto start = status_msg("status", "NetStream.Publish.Start");
      co_await peer.write(start);
      auto m = co_await peer.read_message();
      media_arrived = m.type == rtmp::kMsgVideo;
    };
    auto driver = [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await relay->connect());
      EXPECT_TRUE(co_await relay->send_video(key_frame(), 0));
    };
    run_all(io, work(script(), driver()), std::chrono::seconds(20));
    EXPECT_TRUE(media_arrived);
    EXPECT_EQ(cap.count("Timeout reading messages"), 0u);
    relay->close_now();
  }
}

TEST_F(RelayFaults, RefusalAfterTheWaitsMarksTheConnectionLost) {
  for (bool as_error_reply : {false, true}) {
    make_relay(peer.url());
    cap.clear();
    bool lost = false;
    auto script = [&]() -> asio::awaitable<void> {
      co_await peer.accept();
      co_await peer.serve_publish();
      co_await peer.read_message();  // the first video message
      auto refused = as_error_reply ? error_msg(0) : status_msg("error", "NetStream.Publish.BadName");
      co_await peer.write(refused);
      EXPECT_TRUE(co_await peer.wait_closed_by_relay());
    };
    auto driver = [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await relay->connect());
      EXPECT_TRUE(co_await relay->send_video(key_frame(), 0));
      lost = co_await eventually([&] { return !relay->is_connected(); });
      EXPECT_FALSE(co_await relay->send_video(inter_frame(), 40));
    };
    run(script(), driver());
    EXPECT_TRUE(lost);
    EXPECT_EQ(relay->last_connection_error(),
              as_error_reply ? "Publish refused: NetConnection.Call.Failed" : "Publish refused: NetStream.Publish.BadName");
    relay->close_now();
  }
}

// ---- what the destination may send -----------------------------------------------------------------

Bytes chunk_size_4096() { return control_msg(rtmp::kMsgSetChunkSize, rtmp::set_chunk_size_body(4096)); }

// A command message of exactly `size` bytes: a name, a transaction id and nulls.
Bytes null_flood(std::string_view name, double txn, std::size_t size) {
  auto b = command_body(name, txn, {});
  b.resize(size, 0x05);
  return b;
}

TEST_F(RelayFaults, MessageOverOneMebibyteFailsTheConnection) {
  const std::size_t limit = RelayForwarder::MAX_REPLY_BYTES;
  for (std::size_t size : {limit, limit + 1}) {
    cap.clear();
    bool ok = size <= limit;
    auto script = [&]() -> asio::awaitable<void> {
      co_await peer.accept();
      co_await peer.serve_handshake();
      co_await peer.read_command("connect");
      auto big = cat({chunk_size_4096(), message(3, rtmp::kMsgCommandAmf0, null_flood("onBWDone", 0, size))});
      try {
        co_await peer.write(big);
      } catch (const boost::system::system_error&) {
        // The relay may hang up before it has read everything.
      }
      if (ok) {
        auto r = result_msg(1);
        co_await peer.write(r);
        co_await peer.answer_create_stream();
        co_await peer.answer_publish();
      } else {
        EXPECT_TRUE(co_await peer.wait_closed_by_relay());
      }
    };
    run(script(), expect_connect(ok));
    if (!ok) {
      EXPECT_TRUE(relay->last_connection_error().value_or("").starts_with("Connect command failed: message of"))
          << relay->last_connection_error().value_or("");
    }
    relay->close_now();
  }
  // After the publication the same limit holds: the connection is given up.
  cap.clear();
  auto script = [&]() -> asio::awaitable<void> {
    co_await peer.accept();
    co_await peer.serve_publish();
    auto big = cat({chunk_size_4096(), message(3, rtmp::kMsgCommandAmf0, null_flood("onBWDone", 0, limit + 1))});
    try {
      co_await peer.write(big);
    } catch (const boost::system::system_error&) {
    }
    EXPECT_TRUE(co_await peer.wait_closed_by_relay());
  };
  auto driver = [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await relay->connect());
    EXPECT_TRUE(co_await eventually([&] { return !relay->is_connected(); }));
  };
  run(script(), driver());
  EXPECT_TRUE(relay->last_connection_error().value_or("").starts_with("Connection error: message of"));
}

TEST_F(RelayFaults, FloodOfRepliesIsReadAndJudgedWithoutKeepingIt) {
  // Real time-outs: megabytes take a moment to read, and every wait here ends on a reply.
  make_relay(peer.url(), kKey, 1.0);
  // 40 commands of almost 1 MiB of AMF0 nulls each before the answer, then a status far down a
  // null-filled body: read, counted, judged by what matters.
  auto script = [&]() -> asio::awaitable<void> {
    co_await peer.accept();
    co_await peer.serve_handshake();
    co_await peer.read_command("connect");
    auto larger_chunks = chunk_size_4096();
    co_await peer.write(larger_chunks);
    for (int i = 0; i < 40; ++i) {
      auto flood = message(3, rtmp::kMsgCommandAmf0, null_flood("onBWDone", 0, 1000 * 1000));
      co_await peer.write(flood);
    }
    auto r = result_msg(1);
    co_await peer.write(r);
    co_await peer.answer_create_stream();
    co_await peer.read_command("publish");
    // The refusal's status object comes after a megabyte of nulls.
    auto body = null_flood("onStatus", 0, 1000 * 1000);
    auto status = status_object("error", "NetStream.Publish.BadName");
    body.insert(body.end(), status.begin(), status.end());
    auto refused = message(5, rtmp::kMsgCommandAmf0, body, 4096, 1);
    co_await peer.write(refused);
    EXPECT_TRUE(co_await peer.wait_closed_by_relay());
  };
  run(script(), expect_connect(false));
  EXPECT_TRUE(cap.contains("Forwarder: connect response received (41 messages)"));
  EXPECT_EQ(relay->last_connection_error(), "Publish failed");
  EXPECT_TRUE(cap.contains("Publish failed: server returned NetStream.Publish.BadName"));
}

TEST_F(RelayFaults, ManySmallRepliesBeforeTheAnswer) {
  make_relay(peer.url(), kKey, 1.0);  // real time-outs: the waits end on replies
  auto script = [&]() -> asio::awaitable<void> {
    co_await peer.accept();
    co_await peer.serve_handshake();
    co_await peer.answer_connect();
    co_await peer.read_command("createStream");
    // Answers to other transactions do not end the createStream wait.
    Bytes burst;
    for (int i = 0; i < 3000; ++i) {
      auto m = result_msg(100 + i);
      burst.insert(burst.end(), m.begin(), m.end());
    }
    co_await peer.write(burst);
    auto r = result_msg(4);
    co_await peer.write(r);
    co_await peer.answer_publish();
  };
  run(script(), expect_connect(true));
  EXPECT_TRUE(cap.contains("Forwarder: createStream response received (3001 messages)"));
}

// ---- a destination that reads slowly ------------------------------------------------------------------

// A synthetic stream: 30 video frames a second with a keyframe every 30, audio every 20 ms. Each
// body carries its index so the destination's side can tell which frames arrived.
Bytes video_frame(bool key, std::uint32_t index, std::size_t size) {
  Bytes b(size, 0x11);
  b[0] = key ? 0x17 : 0x27;
  b[1] = 1;
  rtmp::store_be32(b.data() + 5, index);
  return b;
}
Bytes audio_frame(std::uint32_t index) {
  Bytes b(200, 0x22);
  b[0] = 0xAF;
  b[1] = 1;
  rtmp::store_be32(b.data() + 2, index);
  return b;
}

struct Received {
  std::vector<std::uint32_t> video;  // indices, in arrival order
  std::vector<bool> video_key;
  std::vector<std::uint32_t> audio;
};

asio::awaitable<void> yield_once() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// The same stream offered through each form of media send.
struct SendForm {
  const char* name;
  bool quick;  // try_send with the send listener, else the send_video/send_audio coroutines
};

class RelaySlowDestination : public RelayFixture, public ::testing::WithParamInterface<SendForm> {};

TEST_P(RelaySlowDestination, KeepsTheQueueBoundedDropsVideoToTheNextKeyframeAndKeepsAudio) {
  const bool quick = GetParam().quick;
  // Real time limits: the 30 s behind the stream that would end the connection are never reached.
  make_relay(peer.url(), kKey, 1.0);
  constexpr std::uint32_t kVideoFrames = 600;  // 20 s of stream
  constexpr std::size_t kFrameSize = 60 * 1000;
  constexpr std::uint32_t kEnd = 0xFFFFFFFF;
  bool sent_all = false;
  Received got;
  auto script = [&]() -> asio::awaitable<void> {
    co_await peer.accept();
    co_await peer.serve_publish();
    // Reads nothing while the stream is offered, then everything.
    while (!sent_all) co_await sleep_ms(5ms);
    for (;;) {
      auto m = co_await peer.read_message();
      if (m.body.size() < 9) continue;
      if (m.type == rtmp::kMsgAudio) {
        auto index = rtmp::load_be32(m.body.data() + 2);
        if (index == kEnd) break;
        got.audio.push_back(index);
      } else if (m.type == rtmp::kMsgVideo && m.body[1] == 1) {
        got.video.push_back(rtmp::load_be32(m.body.data() + 5));
        got.video_key.push_back(m.body[0] == 0x17);
      }
    }
  };
  std::vector<int> video_ok(kVideoFrames, -1);
  std::vector<int> audio_ok;
  std::size_t max_queued = 0;
  bool header_ok = false;
  auto driver = [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await relay->connect());
    auto ex = co_await asio::this_coro::executor;
    header_ok = co_await relay->send_video(video_header(), 0);
    std::size_t pending = 0;
    auto track = [&](int& slot) {
      ++pending;
      return [&slot, &pending](std::exception_ptr, bool ok) {
        slot = ok ? 1 : 0;
        --pending;
      };
    };
    // Quick sends still waiting for the listener, oldest first (it reports them in that order).
    std::deque<std::pair<int*, bool>> waiting;
    relay->set_send_listener([&](bool video, bool ok) {
      ASSERT_FALSE(waiting.empty());
      EXPECT_EQ(waiting.front().second, video) << "reported out of send order";
      *waiting.front().first = ok ? 1 : 0;
      waiting.pop_front();
      --pending;
    });
    auto offer = [&](bool video, SharedBytes data, std::int64_t ts, int& slot) {
      if (!quick) {
        asio::co_spawn(ex, video ? relay->send_video(std::move(data), ts) : relay->send_audio(std::move(data), ts),
                       track(slot));
        return;
      }
      switch (relay->try_send(video, data, ts)) {
        case QuickSend::sent: slot = 1; break;
        case QuickSend::failed: slot = 0; break;
        case QuickSend::pending:
          ++pending;
          waiting.emplace_back(&slot, video);
          break;
      }
    };
    std::uint32_t audio_index = 0;
    audio_ok.reserve(1000);
    for (std::uint32_t i = 0; i < kVideoFrames; ++i) {
      std::int64_t ts = i * 1000 / 30;
      while (audio_index * 20 <= ts) {
        audio_ok.push_back(-1);
        offer(false, SharedBytes(audio_frame(audio_index)), audio_index * 20, audio_ok.back());
        ++audio_index;
        co_await yield_once();
      }
      offer(true, SharedBytes(video_frame(i % 30 == 0, i, kFrameSize)), ts, video_ok[i]);
      co_await yield_once();
      max_queued = std::max(max_queued, relay->queued_bytes());
    }
    sent_all = true;
    EXPECT_TRUE(co_await eventually([&] { return pending == 0; }));
    EXPECT_TRUE(co_await relay->send_audio(SharedBytes(audio_frame(kEnd)), audio_index * 20));
    // The run of drops is over: its warning follows, with the total rather than the first drop.
    EXPECT_TRUE(co_await eventually([&] { return cap.contains("Destination is not keeping up"); }));
  };
  run(script(), driver());

  EXPECT_TRUE(header_ok);
  // About 2 s of this stream is 3.7 MB; the queue never held much more than that. Video stops at
  // that bound, audio is never dropped: what audio came after the queue reached the bound sits on
  // top of it (more of it the sooner the socket's buffers filled; at most every frame, 212 bytes
  // framed).
  EXPECT_LE(max_queued, 3'700'000u + audio_ok.size() * 212);
  EXPECT_GT(max_queued, 1'000'000u);
  // Every audio frame went out, in order.
  EXPECT_EQ(std::count(audio_ok.begin(), audio_ok.end(), 1), static_cast<long>(audio_ok.size()));
  ASSERT_EQ(got.audio.size(), audio_ok.size());
  for (std::size_t i = 0; i < got.audio.size(); ++i) EXPECT_EQ(got.audio[i], i);
  // Video: what a send reported is what arrived; drops were counted; and after a drop nothing
  // arrived before the next keyframe.
  auto dropped = std::count(video_ok.begin(), video_ok.end(), 0);
  EXPECT_GT(dropped, 100);
  EXPECT_EQ(relay->stats().packets_dropped, dropped);
  EXPECT_EQ(std::count(video_ok.begin(), video_ok.end(), 1), static_cast<long>(got.video.size()));
  for (std::size_t k = 0; k < got.video.size(); ++k) {
    if (got.video_key[k]) continue;
    ASSERT_GT(k, 0u);
    EXPECT_EQ(got.video[k - 1] + 1, got.video[k]) << "inter frame " << got.video[k] << " after a gap";
  }
  EXPECT_TRUE(relay->is_connected());
  EXPECT_EQ(cap.count("WARNING - Destination is not keeping up: outgoing queue full, " + std::to_string(dropped) +
                      " messages dropped so far"),
            1u);
  EXPECT_EQ(cap.count("Destination is not keeping up"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Forms, RelaySlowDestination,
                         ::testing::Values(SendForm{"Coroutine", false}, SendForm{"Quick", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RelayFaults, DropWarningTellsTheTotalOnceABurstHasSettledAndWhenTheConnectionCloses) {
  // 1 s of the relay's time is 100 ms here. The destination reads nothing, so each burst of large
  // frames overflows the outgoing queue at once.
  make_relay(peer.url(), kKey, 0.1);
  bool done = false;
  auto script = [&]() -> asio::awaitable<void> {
    co_await peer.accept();
    co_await peer.serve_publish();
    while (!done) co_await sleep_ms(5ms);
  };
  std::vector<std::int64_t> totals;  // the relay's drop count at the end of each burst
  const std::string line = "WARNING - Destination is not keeping up: outgoing queue full, ";
  auto driver = [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await relay->connect());
    std::uint32_t index = 0;
    auto burst = [&](int frames) {
      for (int i = 0; i < frames; ++i, ++index)
        relay->try_send(true, SharedBytes(video_frame(index % 30 == 0, index, 100'000)), index * 1000 / 30);
      totals.push_back(relay->stats().packets_dropped);
    };
    auto told = [&](std::int64_t total) {
      return cap.contains(line + std::to_string(total) + " messages dropped so far");
    };
    burst(400);
    EXPECT_GT(totals.back(), 100);
    EXPECT_TRUE(co_await eventually([&] { return told(totals.back()); }));
    // A second burst soon after: told once the interval since the first line has passed.
    burst(40);
    EXPECT_GT(totals.back(), totals[0]);
    EXPECT_TRUE(co_await eventually([&] { return told(totals.back()); }));
    // A third, and the connection closes at once: its total is still told.
    burst(10);
    EXPECT_GT(totals.back(), totals[1]);
    relay->close_now();
    relay.reset();
    EXPECT_TRUE(co_await eventually([&] { return told(totals.back()); }));
    done = true;
  };
  run(script(), driver());
  EXPECT_EQ(cap.count("Destination is not keeping up"), 3u);
}

TEST_F(RelayFaults, DestinationOverTheBoundForThirtySecondsIsAConnectionFailure) {
  // 1 s of the relay's time is 10 ms here. The destination keeps reading, tens of megabytes a
  // second, so the connection never stalls; but the stream is offered faster still, so the queue
  // stays over its bound, and it is the time over the bound that ends the connection.
  bool stop = false;
  auto script = [&]() -> asio::awaitable<void> {
    co_await peer.accept();
    co_await peer.serve_publish();
    try {
      while (!stop) {
        co_await peer.read(64 * 1024);
        co_await sleep_ms(2ms);
      }
    } catch (const std::exception&) {
      // The relay gave up the connection.
    }
  };
  bool lost = false;
  auto driver = [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await relay->connect());
    auto ex = co_await asio::this_coro::executor;
    for (std::uint32_t i = 0; i < 40000 && relay->is_connected(); ++i) {
      std::int64_t ts = i * 1000 / 30;
      asio::co_spawn(ex, relay->send_video(SharedBytes(video_frame(i % 30 == 0, i, 100'000)), ts), asio::detached);
      asio::co_spawn(ex, relay->send_audio(SharedBytes(audio_frame(i)), ts), asio::detached);
      if (i % 4 == 3) co_await sleep_ms(1ms);
    }
    lost = !relay->is_connected();
    stop = true;
  };
  run(script(), driver());
  EXPECT_TRUE(lost);
  EXPECT_EQ(relay->last_connection_error(), "Connection error: the destination took too little of the stream for 30 s");
  EXPECT_GT(relay->stats().packets_dropped, 0);
}


}  // namespace
}  // namespace velmora::relay_test
