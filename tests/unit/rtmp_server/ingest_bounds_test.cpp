// What the ingest holds for clients it cannot trust: a handshake deadline, a deadline to publish
// or play, a cap on connections that idle clients cannot hold against an encoder, an accept loop
// that survives running out of descriptors, rate-limited warnings, and media taken only from a
// connection that publishes.
#include "ingest_harness.h"

#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

namespace velmora::testing {
namespace {

using tcp = asio::ip::tcp;

asio::awaitable<tcp::socket> raw_connect(std::uint16_t port) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  co_return s;
}

asio::awaitable<bool> ends_within(tcp::socket& s, std::chrono::milliseconds timeout) {
  asio::steady_timer timer(s.get_executor(), timeout);
  bool timed_out = false;
  timer.async_wait([&](boost::system::error_code ec) {
    if (!ec) {
      timed_out = true;
      s.cancel();
    }
  });
  std::vector<std::uint8_t> sink(4096);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  timer.cancel();
  co_return !timed_out;
}

TEST(IngestBounds, ClientThatNeverCompletesItsHandshakeIsDropped) {
  logging::Capture cap;
  Recorder rec;
  auto cfg = loopback_config();
  cfg.handshake_timeout = 200ms;
  with_server(rec, [&](IngestServer& server) -> asio::awaitable<void> {
    auto silent = co_await raw_connect(server.bound_port());
    // Half a handshake, then nothing.
    auto half = co_await raw_connect(server.bound_port());
    std::vector<std::uint8_t> c0c1(1 + 700, 3);
    co_await asio::async_write(half, asio::buffer(c0c1), asio::use_awaitable);
    EXPECT_TRUE(co_await ends_within(silent, 3000ms));
    EXPECT_TRUE(co_await ends_within(half, 3000ms));
    EXPECT_TRUE(co_await eventually([&] { return rec.disconnects == 2 && !server.is_connected(); }));
    // A client that completes its handshake in time stays, also past the handshake deadline.
    auto c = co_await ScriptClient::connect(server.bound_port());
    co_await c->handshake();
    EXPECT_TRUE(co_await eventually([&] { return rec.connects == 1; }));
    co_await sleep_for(cfg.handshake_timeout + 100ms);
    EXPECT_TRUE(server.is_connected());
    EXPECT_EQ(rec.disconnects, 2);
  }, cfg);
  EXPECT_EQ(cap.count("Handshake error: no handshake within"), 2u);
}

// At the cap a new connection closes the oldest one that has not published (in its handshake,
// idle after it, or a player); only when every slot holds a publisher is a new one refused.
TEST(IngestBounds, AtTheCapTheOldestConnectionThatDoesNotPublishMakesRoom) {
  logging::Capture cap;
  Recorder rec;
  auto cfg = loopback_config();
  cfg.max_connections = 3;
  with_server(rec, [&](IngestServer& server) -> asio::awaitable<void> {
    auto first = co_await ScriptClient::connect(server.bound_port());
    co_await first->handshake();
    co_await first->publish("first_key");
    EXPECT_TRUE(co_await eventually([&] { return rec.keys.size() == 1; }));
    auto idle = co_await ScriptClient::connect(server.bound_port());
    co_await idle->handshake();
    EXPECT_TRUE(co_await eventually([&] { return rec.connects == 2; }));
    auto handshaking = co_await raw_connect(server.bound_port());
    // Listed once its handshake has been answered.
    std::vector<std::uint8_t> c0c1(1 + 1536, 3), s0s1s2(1 + 2 * 1536);
    co_await asio::async_write(handshaking, asio::buffer(c0c1), asio::use_awaitable);
    co_await asio::async_read(handshaking, asio::buffer(s0s1s2), asio::use_awaitable);

    // The idle one is the oldest that does not publish...
    auto second = co_await ScriptClient::connect(server.bound_port());
    co_await second->handshake();
    EXPECT_TRUE(co_await idle->closed_by_peer());
    co_await second->publish("second_key");
    EXPECT_TRUE(co_await eventually([&] { return rec.keys.size() == 2; }));
    // ...then the one still in its handshake.
    auto third = co_await ScriptClient::connect(server.bound_port());
    co_await third->handshake();
    EXPECT_TRUE(co_await ends_within(handshaking, 2000ms));
    co_await third->publish("third_key");
    EXPECT_TRUE(co_await eventually([&] { return rec.keys.size() == 3; }));

    // Every slot holds a publisher: a new connection is closed at once, and the publishers stay.
    auto extra = co_await raw_connect(server.bound_port());
    EXPECT_TRUE(co_await ends_within(extra, 2000ms));
    for (auto* publisher : {first.get(), second.get(), third.get()}) {
      co_await publisher->command("createStream", 2, rtmp::Amf0Value::make_null());
      EXPECT_EQ((co_await publisher->collect(1)).size(), 1u);
    }
  }, cfg);
  EXPECT_EQ(rec.keys, (std::vector<std::string>{"first_key", "second_key", "third_key"}));
  // Two were closed for room; the second line may be held back by the warning's rate limit.
  const auto evicted = cap.count("Too many ingest connections (3); closing the oldest one that does not publish (127.0.0.1:");
  EXPECT_GE(evicted, 1u);
  EXPECT_LE(evicted, 2u);
  EXPECT_TRUE(cap.contains("Too many ingest connections (3); closing a new one"));
}

// After its handshake a client has a while to publish or play; one that does neither (commands
// of other kinds do not count) is closed, the others stay.
TEST(IngestBounds, AClientThatNeitherPublishesNorPlaysIsClosedAfterItsDeadline) {
  logging::Capture cap;
  Recorder rec;
  auto cfg = loopback_config();
  cfg.publish_timeout = 300ms;
  with_server(rec, [&](IngestServer& server) -> asio::awaitable<void> {
    auto publisher = co_await ScriptClient::connect(server.bound_port());
    co_await publisher->handshake();
    co_await publisher->publish("a_key");
    auto player = co_await ScriptClient::connect(server.bound_port());
    co_await player->handshake();
    co_await player->command("play", 4, rtmp::Amf0Value::make_null(), rtmp::Amf0Value::make_string("k"));
    // Its deadline began after the others': when it has passed, theirs have too.
    auto idle = co_await ScriptClient::connect(server.bound_port());
    co_await idle->handshake();
    co_await idle->command("connect", 1, rtmp::Amf0Value::make_null());
    EXPECT_TRUE(co_await idle->closed_by_peer(5000ms));
    EXPECT_TRUE(co_await eventually([&] { return rec.disconnects == 1; }));
    for (auto* kept : {publisher.get(), player.get()}) {
      co_await kept->command("createStream", 2, rtmp::Amf0Value::make_null());
      // The replies to publish or play, then the one to createStream.
      auto got = co_await kept->collect(3);
      EXPECT_FALSE(got.empty());
      if (!got.empty()) {
        EXPECT_EQ(decode(got.back()).name, "_result");
      }
    }
    EXPECT_EQ(rec.disconnects, 1);
  }, cfg);
  EXPECT_EQ(cap.count("No publish or play from 127.0.0.1:"), 1u);
  EXPECT_TRUE(cap.contains("within 0.3 s of its handshake; closing the connection"));
}

TEST(IngestBounds, OutOfDescriptorsTheAcceptLoopWaitsAndServesAgainOnceTheyAreFree) {
  logging::Capture cap;
  Recorder rec;
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  with_server(rec, [&](IngestServer& server) -> asio::awaitable<void> {
    // Use up every descriptor below a tight limit but the one the client needs: the server
    // cannot accept it.
    std::size_t open_now = 0;
    for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) (void)e, ++open_now;
    rlimit tight = old;
    tight.rlim_cur = open_now + 8;
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> fillers;
    for (;;) {
      int fd = ::open("/dev/null", O_RDONLY);
      if (fd < 0) break;
      fillers.push_back(fd);
    }
    ::close(fillers.back());
    fillers.pop_back();
    auto client = co_await raw_connect(server.bound_port());
    EXPECT_TRUE(co_await eventually([&] { return cap.contains("Accept failed: "); }));
    for (int fd : fillers) ::close(fd);
    setrlimit(RLIMIT_NOFILE, &old);
    // The client that waited in the backlog is served as soon as descriptors are free.
    std::vector<std::uint8_t> c0c1(1 + 1536, 0);
    c0c1[0] = 3;
    co_await asio::async_write(client, asio::buffer(c0c1), asio::use_awaitable);
    std::vector<std::uint8_t> s0s1s2(1 + 2 * 1536);
    co_await asio::async_read(client, asio::buffer(s0s1s2), asio::use_awaitable);
    EXPECT_EQ(s0s1s2[0], 3);
  });
  setrlimit(RLIMIT_NOFILE, &old);
  // It waited between attempts instead of spinning, and said so once, not per attempt.
  EXPECT_GE(cap.count("Accept failed: "), 1u);
  EXPECT_LE(cap.count("Accept failed: "), 2u);
}

TEST(IngestBounds, ChunksOnUnknownChunkStreamsWarnOncePerInterval) {
  logging::Capture cap;
  Recorder rec;
  with_server(rec, [&](IngestServer& server) -> asio::awaitable<void> {
    auto c = co_await ScriptClient::connect(server.bound_port());
    co_await c->handshake();
    co_await c->send_raw(Bytes(5000, 0xC9));
    co_await c->command("connect", 1, rtmp::Amf0Value::make_null());
    EXPECT_EQ((co_await c->collect(5)).size(), 5u);  // still served
  });
  EXPECT_EQ(cap.count("Received type-3 chunk without previous header for cs_id=9, skipping"), 1u);
  EXPECT_EQ(cap.count("Got None header for fmt=3, cs_id=9"), 1u);
}

TEST(IngestBounds, WithAPublishHandlerOnlyAPublishersMediaGetsThrough) {
  Recorder rec;
  std::vector<std::string> publishers;
  with_server(rec, [&](IngestServer& server) -> asio::awaitable<void> {
    auto with_publish = rec.callbacks();
    with_publish.on_publish = [&](IngestConnection& conn) -> asio::awaitable<void> {
      publishers.push_back(conn.client_ip_text());
      co_return;
    };
    server.set_callbacks(with_publish);
    auto player = co_await ScriptClient::connect(server.bound_port());
    co_await player->handshake();
    co_await player->command("play", 4, rtmp::Amf0Value::make_null(), rtmp::Amf0Value::make_string("k"));
    const Bytes stray_video(2, 0x27), stray_meta(3, 0x02), video(3, 0x27);
    co_await player->send(6, rtmp::kMsgVideo, 1, 0, stray_video);
    co_await player->send(5, rtmp::kMsgDataAmf0, 1, 0, stray_meta);
    auto pub = co_await ScriptClient::connect(server.bound_port());
    co_await pub->handshake();
    co_await pub->publish("some_key");
    co_await pub->send(6, rtmp::kMsgVideo, 1, 0, video);
    EXPECT_TRUE(co_await eventually([&] { return rec.video.size() == 1; }));
    EXPECT_TRUE(co_await eventually([&] { return server.stats().video_frames == 2; }));  // both counted
  });
  EXPECT_EQ(publishers.size(), 1u);
  ASSERT_EQ(rec.video.size(), 1u);
  EXPECT_EQ(rec.video[0].body.size(), 3u);
  EXPECT_TRUE(rec.metadata.empty());
  EXPECT_EQ(rec.keys, std::vector<std::string>{"some_key"});
}

}  // namespace
}  // namespace velmora::testing
