// Connection lifecycle: failed connects, the reconnection schedule and its cancellation, sockets
// that must not stay open, and a destination that talks too much or stops reading.
#include <algorithm>

#include "relay_fixture.h"

namespace velmora::relay_test {
namespace {

using RelayLifecycle = RelayFixture;

// Waits (on the loop) until `pred` holds, up to 5 s.
asio::awaitable<bool> eventually(std::function<bool()> pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) co_return true;
    co_await sleep_ms(10ms);
  }
  co_return pred();
}

std::size_t lines_at(logging::Capture& cap, std::string_view level) {
  std::size_t n = 0;
  for (auto& l : cap.lines())
    if (l.find(std::string(" - ") + std::string(level) + " - ") != std::string::npos) ++n;
  return n;
}

// ---- failed connection attempts ---------------------------------------------------------------------

TEST_F(RelayLifecycle, RefusedConnectionIsReportedWithTheSystemsText) {
  peer.stop_listening();
  run(expect_connect(false));
  EXPECT_EQ(relay->last_connection_error(), "Connection refused");
  EXPECT_TRUE(cap.contains("ERROR - Failed to connect: Connection refused"));
  EXPECT_FALSE(relay->is_connected());
}

TEST_F(RelayLifecycle, HandshakeThatStopsAfterS0TimesOutAndCloses) {
  auto script = [&]() -> asio::awaitable<void> {
    co_await peer.accept();
    co_await peer.read(1537);
    auto s0 = Bytes{3};
    co_await peer.write(s0);
    EXPECT_TRUE(co_await peer.wait_closed_by_relay());
    EXPECT_EQ(peer.stray_bytes(), 0u);
  };
  run(script(), expect_connect(false));
  EXPECT_TRUE(cap.contains("ERROR - Handshake timeout"));
  EXPECT_TRUE(cap.contains("ERROR - Handshake failed"));
  EXPECT_EQ(relay->last_connection_error(), "Handshake failed");
}

TEST_F(RelayLifecycle, DestinationClosingDuringTheHandshakeIsAHandshakeError) {
  auto script = [&]() -> asio::awaitable<void> {
    co_await peer.accept();
    co_await peer.read(1537);
    peer.close();
  };
  run(script(), expect_connect(false));
  EXPECT_TRUE(cap.contains("ERROR - Handshake error: connection closed by peer"));
  EXPECT_EQ(relay->last_connection_error(), "Handshake failed: connection closed by the destination");
}

TEST_F(RelayLifecycle, OddVersionAndUnechoedS2AreAccepted) {
  auto script = [&]() -> asio::awaitable<void> {
    co_await peer.accept();
    co_await peer.read(1537);
    auto blocks = cat({Bytes{6}, Bytes(1536, 1), Bytes(1536, 2)});
    co_await peer.write(blocks);
    co_await peer.read(1536);
    co_await peer.answer_connect();
    co_await peer.answer_create_stream();
    co_await peer.answer_publish();
  };
  run(script(), expect_connect(true));
}

// ---- reconnection schedule --------------------------------------------------------------------------

TEST_F(RelayLifecycle, RefusedEveryAttemptGivesUpAfterFiveWaitsOfTwoToThirtySeconds) {
  sleep_hook = [this]() -> asio::awaitable<void> {
    EXPECT_TRUE(relay->is_reconnecting());
    EXPECT_FALSE(relay->is_connected());
    // Each wait already counts the attempt it leads to.
    EXPECT_EQ(relay->reconnect_attempts(), static_cast<int>(sleeps.size()));
    co_return;
  };
  auto script = [&]() -> asio::awaitable<void> {
    co_await peer.accept();
    co_await peer.serve_publish();
    peer.close();
    peer.stop_listening();
  };
  auto drive = [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await relay->connect());
    EXPECT_FALSE(co_await relay->reconnect());
    EXPECT_EQ(relay->reconnect_attempts(), 5);
    EXPECT_FALSE(relay->is_reconnecting());
    // Given up: a later call makes no attempt and answers at once.
    EXPECT_FALSE(co_await relay->reconnect());
  };
  run(script(), drive());
  EXPECT_EQ(sleeps, (std::vector<double>{2.0, 4.0, 8.0, 16.0, 30.0}));
  for (int n = 1; n <= 5; ++n) {
    std::string wait = n == 5 ? "30.0" : std::to_string(1 << n) + ".0";
    EXPECT_TRUE(cap.contains("INFO - Reconnection attempt " + std::to_string(n) + "/5 to Twitch in " + wait + "s..."));
    EXPECT_TRUE(cap.contains("WARNING - Reconnection attempt " + std::to_string(n) + " failed: Connection refused"));
  }
  EXPECT_EQ(cap.count("ERROR - Failed to reconnect to Twitch after 5 attempts"), 2u);
  EXPECT_FALSE(relay->is_connected());
}

TEST_F(RelayLifecycle, ThirdAttemptConnectsWithFreshStateAndTheNextLossStartsAtAttemptOne) {
  auto script = [&]() -> asio::awaitable<void> {
    co_await peer.accept();
    co_await peer.serve_handshake();
    co_await peer.read_command("connect");
    // This destination raises its chunk size; the next connection must not inherit it.
    auto answer = cat({control_msg(rtmp::kMsgSetChunkSize, rtmp::set_chunk_size_body(4096)), result_msg(1)});
    co_await peer.write(answer);
    co_await peer.answer_create_stream();
    co_await peer.answer_publish();
    auto first_video = co_await peer.read_message();
    EXPECT_EQ(first_video.timestamp, 0);
    peer.close();
    // Attempts 1 and 2 are dropped at once.
    for (int i = 0; i < 2; ++i) {
      co_await peer.accept();
      peer.close();
    }
    co_await peer.accept();
    co_await peer.serve_handshake();
    co_await peer.read_command("connect");
    auto split = message(3, 20, command_body("_result", 1, {kAmfNull, amf_str(std::string(180, 'r'))}), 128);
    co_await peer.write(split);
    co_await peer.answer_create_stream();
    co_await peer.answer_publish();
    // The bases start again on the new connection.
    auto video = co_await peer.read_message();
    auto audio = co_await peer.read_message();
    EXPECT_EQ(video.timestamp, 0);
    EXPECT_EQ(audio.timestamp, 0);
    peer.close();
    peer.stop_listening();
  };
  auto drive = [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await relay->connect());
    SharedBytes d(Bytes{1, 2});
    co_await relay->send_video(d, 1000);
    EXPECT_TRUE(co_await relay->reconnect());
    EXPECT_EQ(relay->reconnect_attempts(), 0);
    EXPECT_TRUE(relay->is_connected());
    EXPECT_FALSE(relay->last_connection_error());
    co_await relay->send_video(d, 9000);
    co_await relay->send_audio(d, 9010);
    EXPECT_EQ(sleeps, (std::vector<double>{2.0, 4.0, 8.0}));
    sleeps.clear();
    co_await eventually([&] { return peer.connections() == 4; });
    co_await sleep_ms(50ms);
    EXPECT_FALSE(co_await relay->reconnect());
    EXPECT_EQ(sleeps.front(), 2.0);
  };
  run(script(), drive());
  EXPECT_TRUE(cap.contains("INFO - Reconnection successful after 3 attempts"));
  EXPECT_TRUE(cap.contains("WARNING - Reconnection attempt 1 failed: Handshake failed"));
  EXPECT_TRUE(cap.contains("WARNING - Reconnection attempt 2 failed: Handshake failed"));
  EXPECT_EQ(relay->stats().video_frames, 2);  // counters run on across connections
}

TEST_F(RelayLifecycle, CancelledDuringTheThirdWaitKeepsTheCountAndALaterCallMakesTheLastTwo) {
  peer.stop_listening();
  sleep_hook = [this]() -> asio::awaitable<void> {
    if (sleeps.size() == 3) co_await sleep_ms(10s);  // cancelled here
  };
  auto drive = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto task = net::Task::spawn(ex, [&]() -> asio::awaitable<void> { co_await relay->reconnect(); }());
    EXPECT_TRUE(co_await eventually([&] { return sleeps.size() == 3; }));
    task.cancel();
    auto failure = co_await task.join();
    EXPECT_TRUE(net::is_cancellation(failure));
    EXPECT_EQ(relay->reconnect_attempts(), 3);
    EXPECT_FALSE(relay->is_reconnecting());
    sleeps.clear();
    sleep_hook = nullptr;
    EXPECT_FALSE(co_await relay->reconnect());
    EXPECT_EQ(sleeps, (std::vector<double>{16.0, 30.0}));
  };
  run(drive());
  // Attempts 1, 2, 4 and 5 were refused; the cancellation itself is no error.
  EXPECT_EQ(cap.count("ERROR - Failed to connect: Connection refused"), 4u);
  EXPECT_EQ(cap.count("ERROR - Failed to reconnect to Twitch after 5 attempts"), 1u);
  EXPECT_EQ(lines_at(cap, "ERROR"), 5u);
}

TEST_F(RelayLifecycle, SecondReconnectWhileOneRunsReturnsAtOnce) {
  peer.stop_listening();
  bool second_done = false;
  sleep_hook = [&]() -> asio::awaitable<void> {
    if (sleeps.size() == 1) {
      EXPECT_FALSE(co_await relay->reconnect());
      second_done = true;
    }
  };
  auto drive = [&]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await relay->reconnect());
    EXPECT_FALSE(relay->is_reconnecting());
  };
  run(drive());
  EXPECT_TRUE(second_done);
  EXPECT_TRUE(cap.contains("DEBUG - Reconnection already in progress, skipping"));
  EXPECT_EQ(sleeps.size(), 5u);
}

// ---- no socket left open --------------------------------------------------------------------------------

TEST_F(RelayLifecycle, CancellingConnectClosesTheSocketAndLogsNoError) {
  auto script = [&]() -> asio::awaitable<void> {
    co_await peer.accept();
    co_await peer.read(1537);
    EXPECT_TRUE(co_await peer.wait_closed_by_relay());
    EXPECT_EQ(peer.stray_bytes(), 0u);
  };
  auto drive = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto task = net::Task::spawn(ex, [&]() -> asio::awaitable<void> { co_await relay->connect(); }());
    co_await eventually([&] { return peer.connections() == 1; });
    co_await sleep_ms(20ms);
    task.cancel();
    EXPECT_TRUE(net::is_cancellation(co_await task.join()));
  };
  run(script(), drive());
  EXPECT_EQ(lines_at(cap, "ERROR"), 0u);
  EXPECT_FALSE(relay->is_connected());
}

TEST_F(RelayLifecycle, CancellingReconnectInsideAnAttemptClosesThatAttemptsSocket) {
  auto script = [&]() -> asio::awaitable<void> {
    co_await peer.accept();
    co_await peer.serve_publish();
    peer.close();
    co_await peer.accept();  // the attempt: handshake never answered
    co_await peer.read(1537);
    EXPECT_TRUE(co_await peer.wait_closed_by_relay());
  };
  auto drive = [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await relay->connect());
    auto ex = co_await asio::this_coro::executor;
    auto task = net::Task::spawn(ex, [&]() -> asio::awaitable<void> { co_await relay->reconnect(); }());
    co_await eventually([&] { return peer.connections() == 2; });
    co_await sleep_ms(20ms);
    task.cancel();
    EXPECT_TRUE(net::is_cancellation(co_await task.join()));
    EXPECT_FALSE(relay->is_reconnecting());
    EXPECT_EQ(relay->reconnect_attempts(), 1);
  };
  run(script(), drive());
}

TEST_F(RelayLifecycle, CancellingDisconnectDuringThePauseStillCloses) {
  sleep_hook = [this]() -> asio::awaitable<void> { co_await sleep_ms(10s); };
  auto script = [&]() -> asio::awaitable<void> {
    co_await peer.accept();
    co_await peer.serve_publish();
    EXPECT_EQ((co_await peer.read_message()).command().name, "FCUnpublish");
    EXPECT_EQ((co_await peer.read_message()).command().name, "deleteStream");
    EXPECT_TRUE(co_await peer.wait_closed_by_relay());
  };
  auto drive = [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await relay->connect());
    auto ex = co_await asio::this_coro::executor;
    auto task = net::Task::spawn(ex, [&]() -> asio::awaitable<void> { co_await relay->disconnect(); }());
    co_await eventually([&] { return sleeps.size() == 1; });
    task.cancel();
    EXPECT_TRUE(net::is_cancellation(co_await task.join()));
    EXPECT_FALSE(relay->is_connected());
  };
  run(script(), drive());
  EXPECT_FALSE(cap.contains("Disconnected from Twitch (graceful)"));
}

TEST_F(RelayLifecycle, DestroyingTheRelayClosesItsConnection) {
  auto script = [&]() -> asio::awaitable<void> {
    co_await peer.accept();
    co_await peer.serve_publish();
    EXPECT_TRUE(co_await peer.wait_closed_by_relay());
    EXPECT_EQ(peer.stray_bytes(), 0u);
  };
  auto drive = [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await relay->connect());
    relay.reset();
  };
  run(script(), drive());
}

TEST_F(RelayLifecycle, CloseNowSendsNothing) {
  auto script = [&]() -> asio::awaitable<void> {
    co_await peer.accept();
    co_await peer.serve_publish();
    EXPECT_TRUE(co_await peer.wait_closed_by_relay());
    EXPECT_EQ(peer.stray_bytes(), 0u);
  };
  auto drive = [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await relay->connect());
    relay->close_now();
    EXPECT_FALSE(relay->is_connected());
    SharedBytes d(Bytes{1});
    EXPECT_FALSE(co_await relay->send_video(d, 0));
  };
  run(script(), drive());
}

TEST_F(RelayLifecycle, DisconnectOnANeverConnectedRelayDoesNothing) {
  run(relay->disconnect());
  EXPECT_TRUE(cap.lines().empty());
  EXPECT_FALSE(relay->is_connected());
  EXPECT_FALSE(relay->stats().is_connected);
}

TEST_F(RelayLifecycle, SendsWhileNotConnectedAreRefused) {
  auto drive = [&]() -> asio::awaitable<void> {
    SharedBytes d(Bytes{1});
    EXPECT_FALSE(co_await relay->send_video(d, 0));
    EXPECT_FALSE(co_await relay->send_audio(d, 0));
    EXPECT_TRUE(cap.lines().empty());
    EXPECT_FALSE(co_await relay->send_metadata(d));
  };
  run(drive());
  EXPECT_TRUE(cap.contains("WARNING - Cannot send metadata: not connected to Twitch"));
  EXPECT_EQ(relay->stats().packets_sent, 0);
}

// ---- what the destination does after the publication ---------------------------------------------------

TEST_F(RelayLifecycle, WhatTheDestinationSendsIsReadAndDroppedAndItsCloseIsNoticed) {
  bool peer_closed = false;
  auto script = [&]() -> asio::awaitable<void> {
    co_await peer.accept();
    co_await peer.serve_publish();
    // 8 MB of acknowledgements and pings: more than the socket buffers hold, so this only
    // completes if the relay keeps reading.
    Bytes chatter;
    for (int i = 0; i < 8 * 1024 * 1024 / 32; ++i) {
      auto ack = control_msg(rtmp::kMsgAck, rtmp::ack_body(static_cast<std::uint32_t>(i)));
      auto ping = control_msg(rtmp::kMsgUserControl, rtmp::user_control_body(6, static_cast<std::uint32_t>(i)));
      chatter.insert(chatter.end(), ack.begin(), ack.end());
      chatter.insert(chatter.end(), ping.begin(), ping.end());
    }
    co_await peer.write(chatter);
    co_await eventually([&] { return peer.stream().queued_bytes() == 0; });
    EXPECT_EQ(peer.stream().queued_bytes(), 0u);
    auto video = co_await peer.read_message();
    EXPECT_EQ(video.type, 9);
    peer.close();
    peer_closed = true;
  };
  auto drive = [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await relay->connect());
    co_await eventually([&] { return peer.connections() == 1 && peer.stream().queued_bytes() == 0; });
    SharedBytes d(Bytes{1, 2, 3});
    EXPECT_TRUE(co_await relay->send_video(d, 0));
    // The peer's close reaches the relay's reader once it has got through the chatter still buffered.
    co_await eventually([&] { return peer_closed; });
    co_await sleep_ms(1s);
    EXPECT_FALSE(co_await relay->send_video(d, 33));
    EXPECT_FALSE(relay->is_connected());
    EXPECT_EQ(relay->last_connection_error(), "Connection closed unexpectedly");
  };
  run(script(), drive());
  EXPECT_TRUE(cap.contains("WARNING - Twitch connection closed unexpectedly during video send"));
}

TEST_F(RelayLifecycle, DestinationThatStopsReadingFailsTheSendAfterTheStallLimit) {
  bool done = false;
  auto script = [&]() -> asio::awaitable<void> {
    co_await peer.accept();
    co_await peer.serve_publish();
    co_await eventually([&] { return done; });  // reads nothing more
    peer.close();
  };
  auto drive = [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await relay->connect());
    SharedBytes big(Bytes(1 << 20, 7));
    int sent = 0;
    bool ok = true;
    while (ok && sent < 200) {
      ok = co_await relay->send_video(big, sent * 33);
      if (ok) ++sent;
    }
    EXPECT_FALSE(ok);
    EXPECT_GT(sent, 0);
    // Tasks that come after the failure are refused without a word.
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(co_await relay->send_video(big, 0));
    // Not publishing any more: the socket is closed without another byte.
    co_await relay->disconnect();
    done = true;
  };
  run(script(), drive());
  EXPECT_EQ(relay->last_connection_error(), "Connection error: the destination took no data for 30 s");
  EXPECT_EQ(cap.count("WARNING - Connection error sending video: the destination took no data for 30 s"), 1u);
  EXPECT_FALSE(cap.contains("Disconnected from Twitch"));
}

TEST_F(RelayLifecycle, DisconnectAfterTheDestinationLeftLogsBothCommandFailuresAndStillCloses) {
  auto script = [&]() -> asio::awaitable<void> {
    co_await peer.accept();
    co_await peer.serve_publish();
    peer.close();
  };
  auto drive = [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await relay->connect());
    co_await sleep_ms(100ms);
    co_await relay->disconnect();
  };
  run(script(), drive());
  EXPECT_TRUE(cap.contains("DEBUG - Error sending FCUnpublish: "));
  EXPECT_TRUE(cap.contains("DEBUG - Error sending deleteStream: "));
  EXPECT_TRUE(cap.contains("INFO - Disconnected from Twitch (graceful)"));
  EXPECT_EQ(sleeps, std::vector<double>{0.1});
}

}  // namespace
}  // namespace velmora::relay_test
