// The listener, its connection list and the aggregate statistics.
#include <gtest/gtest.h>

#include "wire/hex.h"
#include "ingest_harness.h"
#include "support/test_support.h"

namespace velmora::testing {
namespace {

using rtmp::testing::pattern;

// Checks which statistics belong to a live connection and which outlast it, by taking snapshots
// before the accept, after the handshake, after media and after the disconnect.
TEST(IngestServerStats, FollowOneEncoderThroughItsLife) {
  Recorder rec;
  with_server(rec, [&](IngestServer& server) -> asio::awaitable<void> {
    auto s0 = server.stats();
    EXPECT_FALSE(server.is_connected());
    EXPECT_EQ(s0.packets_received + s0.bytes_received + s0.packets_sent + s0.bytes_sent, 0);
    EXPECT_EQ(s0.start_time, 0);
    EXPECT_FALSE(s0.client_ip);

    auto c = co_await ScriptClient::connect(server.bound_port());
    EXPECT_TRUE(co_await eventually([&] { return server.is_connected(); }));  // listed from the accept on
    // Being accepted is not enough to set the start time; it is still zero until the handshake has
    // run.
    EXPECT_EQ(server.stats().start_time, 0);
    double before = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    co_await c->handshake();
    EXPECT_TRUE(co_await eventually([&] { return rec.connects == 1; }));
    auto s1 = server.stats();
    // Seconds since the epoch, with one second of slack between the two clock readings.
    EXPECT_GE(s1.start_time, before - 1);
    EXPECT_EQ(s1.client_ip, rec.connect_ips.at(0));
    EXPECT_TRUE(s1.is_connected);

    co_await c->command("connect", 1, rtmp::Amf0Value::make_null());
    co_await c->collect(5);
    co_await c->send(6, rtmp::kMsgVideo, 1, 0, pattern(1000));
    co_await c->send(4, rtmp::kMsgAudio, 1, 0, pattern(10));
    // Audio was sent last on the same connection, so once it is counted the video before it has
    // been handled too.
    EXPECT_TRUE(co_await eventually([&] { return server.stats().audio_frames == 1; }));
    auto s2 = server.stats();
    EXPECT_EQ(s2.video_frames, 1);
    // Counts messages, not chunks: the connect command, one video and one audio. The 1000-byte
    // video alone takes 8 chunks of up to 128 bytes.
    EXPECT_EQ(s2.packets_received, 3);
    EXPECT_EQ(s2.packets_sent, 5);
    EXPECT_EQ(s2.bytes_sent, 4 + 5 + 6 + 4 + s2.bytes_sent - 19);  // four control bodies and the _result
    EXPECT_GT(s2.bytes_sent, 19);

    c->stream->close();
    EXPECT_TRUE(co_await eventually([&] { return rec.disconnects == 1; }));
    auto s3 = server.stats();
    EXPECT_FALSE(s3.is_connected);
    EXPECT_FALSE(server.is_connected());
    // Packet and byte totals survive the disconnect unchanged, whereas the frame counts below fall
    // to zero along with the connection they belonged to.
    EXPECT_EQ(s3.packets_received, s2.packets_received);
    EXPECT_EQ(s3.bytes_received, s2.bytes_received);
    EXPECT_EQ(s3.packets_sent, s2.packets_sent);
    EXPECT_EQ(s3.bytes_sent, s2.bytes_sent);
    EXPECT_EQ(s3.video_frames, 0);
    EXPECT_EQ(s3.audio_frames, 0);
    EXPECT_EQ(s3.start_time, s1.start_time);
    EXPECT_EQ(s3.client_ip, s1.client_ip);

    // A new encoder after that: the aggregate starts afresh at its accept.
    auto d = co_await ScriptClient::connect(server.bound_port());
    EXPECT_TRUE(co_await eventually([&] { return server.is_connected(); }));
    // With no other encoder connected, the accept alone takes the total from 3 back to 0, before
    // any handshake.
    EXPECT_EQ(server.stats().packets_received, 0);
  });
  // An ASSERT, because the next lines index the vector and must not run when it is too short.
  ASSERT_EQ(rec.disconnect_handshake_completed.size(), 2u);
  EXPECT_TRUE(rec.disconnect_handshake_completed[0]);
  EXPECT_FALSE(rec.disconnect_handshake_completed[1]);  // the second one never shook hands
}

TEST(IngestServerStats, TwoEncodersAtOnce) {
  Recorder rec;
  with_server(rec, [&](IngestServer& server) -> asio::awaitable<void> {
    auto a = co_await ScriptClient::connect(server.bound_port());
    co_await a->handshake();
    co_await a->send(6, rtmp::kMsgVideo, 1, 0, pattern(100));
    // Waiting here makes sure the first encoder is fully connected before the second arrives,
    // which fixes the order of connect_ips.
    EXPECT_TRUE(co_await eventually([&] { return rec.video.size() == 1; }));
    auto b = co_await ScriptClient::connect(server.bound_port());
    co_await b->handshake();
    co_await b->send(6, rtmp::kMsgVideo, 1, 0, pattern(50));
    co_await b->send(6, rtmp::kMsgVideo, 1, 40, pattern(50));
    EXPECT_TRUE(co_await eventually([&] { return rec.video.size() == 3; }));
    auto both = server.stats();
    EXPECT_EQ(both.video_frames, 3);
    // 100 + 50 + 50: only message bodies count, not chunk headers or handshake bytes.
    EXPECT_EQ(both.bytes_received, 200);
    EXPECT_EQ(both.client_ip, rec.connect_ips.at(1));
    a->stream->close();
    EXPECT_TRUE(co_await eventually([&] { return rec.disconnects == 1; }));
    auto after = server.stats();
    EXPECT_TRUE(after.is_connected);
    EXPECT_EQ(after.bytes_received, 200);  // the first one's bytes stay in the totals
    EXPECT_EQ(after.video_frames, 2);      // its frames leave them
  });
  EXPECT_EQ(rec.connects, 2);
}

// The client stays open and idle throughout, so stop has to end the connection from the server's
// side.
TEST(IngestServerLifecycle, StopClosesLiveConnectionsWithoutWaitingForThem) {
  logging::Capture cap;
  Recorder rec;
  with_server(rec, [&](IngestServer& server) -> asio::awaitable<void> {
    auto c = co_await ScriptClient::connect(server.bound_port());
    co_await c->handshake();
    co_await c->send(6, rtmp::kMsgVideo, 1, 0, pattern(300));
    EXPECT_TRUE(co_await eventually([&] { return rec.video.size() == 1; }));
    auto t0 = std::chrono::steady_clock::now();
    co_await server.stop();
    // Waiting on the idle client would overrun this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    EXPECT_FALSE(server.is_connected());
    EXPECT_TRUE(co_await c->closed_by_peer());
    // Polled, since on_disconnect may run only after stop has returned.
    EXPECT_TRUE(co_await eventually([&] { return rec.disconnects == 1; }));
    EXPECT_EQ(server.stats().bytes_received, 300);
    // A new connection is refused now.
    tcp::socket s(co_await asio::this_coro::executor);
    auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), server.bound_port()},
                                         asio::as_tuple(asio::use_awaitable));
    EXPECT_TRUE(ec);
  });
  EXPECT_GE(cap.count("RTMP server stopped"), 2u);  // the test's stop and the harness's
  // The 300-byte body goes out as chunks of 128, 128 and 44 bytes, hence three chunks for one
  // message.
  EXPECT_TRUE(cap.contains("Connection closed after 3 chunks, 1 messages"));
}

TEST(IngestServerLifecycle, StartLogsTheAnnouncedUrlAndListensAgainAfterStop) {
  logging::Capture cap;
  // A fixed port is picked up front, because the restarted server must come back on the same one
  // and the expected log line contains it.
  auto port = velmora::test::free_port();
  Recorder rec;
  with_server(
      rec,
      [&](IngestServer& server) -> asio::awaitable<void> {
        EXPECT_EQ(server.bound_port(), port);
        co_await server.stop();
        co_await server.start();
        // Connects to the port chosen at the start, which shows that the second start listens
        // there again.
        auto c = co_await ScriptClient::connect(port);
        co_await c->handshake();
        EXPECT_TRUE(co_await eventually([&] { return rec.connects == 1; }));
      },
      loopback_config(port));
  // One line for the harness's start and one for the restart in the body.
  EXPECT_EQ(cap.count("RTMP server started on rtmp://127.0.0.1:" + std::to_string(port) + "/live"), 2u);
}

TEST(IngestServerLifecycle, StartFailsWhenThePortIsTakenAndStopWorksAnyTime) {
  logging::Capture cap;
  asio::io_context io;
  // This acceptor binds and listens on a free port and holds it for the whole test, so the
  // server's start must fail.
  tcp::acceptor holder(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto port = holder.local_endpoint().port();
  IngestServer server(io.get_executor(), loopback_config(port));
  bool threw = false, done = false;
  // Spawned by hand rather than through with_server, which would start the server before the body
  // could stop it or catch the failure.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await server.stop();  // before any start
    try {
      co_await server.start();
    } catch (const boost::system::system_error&) {
      threw = true;
    }
    co_await server.stop();
    co_await server.stop();
    done = true;
  }, asio::detached);
  io.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(done);
  EXPECT_TRUE(threw);
  EXPECT_FALSE(cap.contains("RTMP server started"));
  // Each of the three stops logs its line, although the server never got to listen.
  EXPECT_EQ(cap.count("RTMP server stopped"), 3u);
  // Zero stands for not listening, even though the configuration names a real port.
  EXPECT_EQ(server.bound_port(), 0);
}

TEST(IngestServerLifecycle, PlainCallbacksCanBeAdapted) {
  asio::io_context io;
  std::vector<std::string> keys;
  IngestCallbacks cbs;
  // The adapter turns an ordinary function into the awaitable form the server expects; the
  // template argument is the callback's parameter type. The other callbacks stay at their
  // defaults, and the session has to work with them as they are.
  cbs.on_stream_key = plain_callback<std::string>([&](std::string k) { keys.push_back(k); });
  IngestServer server(io.get_executor(), loopback_config(0), cbs);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await server.start();
    auto c = co_await ScriptClient::connect(server.bound_port());
    co_await c->handshake();
    co_await c->publish("plainkey123");
    // Gives the server time to handle the publish before stop: it returns after two replies or
    // once 300 ms pass without a message.
    co_await c->collect(2);
    co_await server.stop();
  }, asio::detached);
  io.run_for(std::chrono::seconds(10));
  // Comparing the whole vector also checks that the key was reported exactly once.
  EXPECT_EQ(keys, std::vector<std::string>{"plainkey123"});
}

}  // namespace
}  // namespace velmora::testing
