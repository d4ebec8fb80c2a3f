// What the ingest holds for clients it cannot trust: a handshake deadline, a cap on connections,
// an accept loop that survives running out of descriptors, rate-limited warnings, and media taken
// only from a connection that publishes.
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

TEST(IngestBounds, ConnectionsBeyondTheCapAreClosedAtOnce) {
  logging::Capture cap;
  Recorder rec;
  auto cfg = loopback_config();
  cfg.max_connections = 2;
  with_server(rec, [&](IngestServer& server) -> asio::awaitable<void> {
    auto a = co_await ScriptClient::connect(server.bound_port());
    co_await a->handshake();
    auto b = co_await raw_connect(server.bound_port());  // still in its handshake: it counts
    EXPECT_TRUE(co_await eventually([&] { return cap.contains("Handshake complete"); }));
    // The listener takes connections in the order they were made: b is listed before this one.
    auto extra = co_await raw_connect(server.bound_port());
    EXPECT_TRUE(co_await ends_within(extra, 2000ms));
    EXPECT_EQ(rec.disconnects, 0);  // never became a connection
    // Room again once one leaves.
    b.close();
    EXPECT_TRUE(co_await eventually([&] { return rec.disconnects == 1; }));
    auto c = co_await ScriptClient::connect(server.bound_port());
    co_await c->handshake();
    EXPECT_TRUE(co_await eventually([&] { return rec.connects == 2; }));
  }, cfg);
  EXPECT_TRUE(cap.contains("Too many ingest connections (2); closing a new one"));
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
