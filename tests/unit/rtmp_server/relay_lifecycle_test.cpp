// Connection lifecycle: failed connects, connecting again, sockets that must not stay open, and a
// destination that talks too much or stops reading.
#include <algorithm>

#include "relay_fixture.h"

namespace velmora::relay_test {
namespace {

using RelayLifecycle = RelayFixture;

// Waits (on the loop) until `pred` holds, up to 5 s.
asio::awaitable<bool> eventually(std::function<bool()> pred) {
  // The condition is tested before the first sleep, so one that already holds costs no time.
  for (int i = 0; i < 500; ++i) {
    if (pred()) co_return true;
    co_await sleep_ms(10ms);
  }
  // This last look catches a condition that came true during the final 10 ms sleep.
  co_return pred();
}

// What the relay's reader logs when the destination's end of the connection has reached it.
constexpr const char* kReaderSawTheEnd = "DEBUG - Forwarder: destination connection ended: ";

// Matches the level with its separators, as in " - ERROR - ", so a message that merely mentions
// the word is not counted.
std::size_t lines_at(logging::Capture& cap, std::string_view level) {
  std::size_t n = 0;
  for (auto& l : cap.lines())
    if (l.find(std::string(" - ") + std::string(level) + " - ") != std::string::npos) ++n;
  return n;
}

// ---- failed connection attempts ---------------------------------------------------------------------

TEST_F(RelayLifecycle, RefusedConnectionIsReportedWithTheSystemsText) {
  // SetUp has already given the relay this peer's address, so with the listener gone the system
  // itself refuses the connect and its text must come through unchanged.
  peer.stop_listening();
  run(expect_connect(false));
  EXPECT_EQ(relay->last_connection_error(), "Connection refused");
  EXPECT_TRUE(cap.contains("ERROR - Failed to connect: Connection refused"));
  EXPECT_FALSE(relay->is_connected());
}

// The destination takes C0 and C1 (1 + 1536 bytes) and returns the single byte S0, leaving the
// relay to wait for an S1 that does not come. The relay has to end that wait by its own time-out,
// which the fixture shrinks 100-fold, and close the socket.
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
  // A time-out adds no reason to the stored error, whereas a hang-up in the next test does.
  EXPECT_EQ(relay->last_connection_error(), "Handshake failed");
}

// The destination leaves at the same step, but by closing. The log line and the stored error word
// the cause differently, so both texts are pinned here.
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
    // S0, S1 and S2 go out as one write of 1 + 1536 + 1536 = 3073 bytes. S0 announces version 6
    // instead of 3, and S2 is filled with 2s rather than an echo of C1; neither may fail the
    // handshake.
    auto blocks = cat({Bytes{6}, Bytes(1536, 1), Bytes(1536, 2)});
    co_await peer.write(blocks);
    // C2 is raw handshake data, not a chunk, so it has to be taken off the stream before
    // answer_connect starts to read commands.
    co_await peer.read(1536);
    co_await peer.answer_connect();
    co_await peer.answer_create_stream();
    co_await peer.answer_publish();
  };
  run(script(), expect_connect(true));
}

// ---- connecting again -------------------------------------------------------------------------------

TEST_F(RelayLifecycle, ConnectingAgainStartsAfreshAndTheCountersRunOn) {
  // The script serves three connections in turn, and they pair up with the three connect() calls
  // in drive: published, dropped before the handshake, published again. Adding a connect on one
  // side needs an accept on the other.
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
    // The frame was sent with timestamp 1000 and arrives as 0, because the relay counts from the
    // first frame of the connection.
    EXPECT_EQ(first_video.timestamp, 0);
    peer.close();
    // The next attempt is dropped at once.
    co_await peer.accept();
    peer.close();
    co_await peer.accept();
    co_await peer.serve_handshake();
    co_await peer.read_command("connect");
    // The 180-character string takes the body past 128 bytes, so the answer is split into chunks
    // of the default size. A relay still using the 4096 of the first connection would take the
    // header byte between the chunks for body data and misread the answer.
    auto split = message(3, 20, command_body("_result", 1, {kAmfNull, amf_str(std::string(180, 'r'))}), 128);
    co_await peer.write(split);
    co_await peer.answer_create_stream();
    co_await peer.answer_publish();
    // The bases start again on the new connection.
    auto video = co_await peer.read_message();
    auto audio = co_await peer.read_message();
    // Sent at 9000 and 9010, both arrive as 0: video and audio each have a base of their own. With
    // a shared base the audio would show 10.
    EXPECT_EQ(video.timestamp, 0);
    EXPECT_EQ(audio.timestamp, 0);
    peer.close();
    peer.stop_listening();
  };
  auto drive = [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await relay->connect());
    SharedBytes d(Bytes{1, 2});
    co_await relay->send_video(d, 1000);
    // There is no disconnect() or close_now() between the attempts, so connect() itself has to
    // cope with what the previous connection left behind.
    EXPECT_FALSE(co_await relay->connect());
    EXPECT_TRUE(relay->last_connection_error().value_or("").starts_with("Handshake failed"))
        << relay->last_connection_error().value_or("");
    EXPECT_TRUE(co_await relay->connect());
    EXPECT_TRUE(relay->is_connected());
    // A successful connect clears the error that the failed attempt stored.
    EXPECT_FALSE(relay->last_connection_error());
    co_await relay->send_video(d, 9000);
    co_await relay->send_audio(d, 9010);
  };
  run(script(), drive());
  // One video frame from the first connection and one from the third; the audio frame is not part
  // of this counter.
  EXPECT_EQ(relay->stats().video_frames, 2);  // counters run on across connections
}

// ---- no socket left open --------------------------------------------------------------------------------

TEST_F(RelayLifecycle, CancellingConnectClosesTheSocketAndLogsNoError) {
  // Set by the destination's coroutine and polled by the relay's. Both run on the one loop, so a
  // plain bool is enough.
  bool c0c1_arrived = false;
  auto script = [&]() -> asio::awaitable<void> {
    co_await peer.accept();
    co_await peer.read(1537);
    c0c1_arrived = true;
    EXPECT_TRUE(co_await peer.wait_closed_by_relay());
    EXPECT_EQ(peer.stray_bytes(), 0u);
  };
  auto drive = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto task = net::Task::spawn(ex, [&]() -> asio::awaitable<void> { co_await relay->connect(); }());
    // Cancelled while it waits for the destination's half of the handshake.
    EXPECT_TRUE(co_await eventually([&] { return c0c1_arrived; }));
    task.cancel();
    // The cancellation has to come out of connect() as such. Were it turned into a plain false
    // result, the task would end normally and this check would fail.
    EXPECT_TRUE(net::is_cancellation(co_await task.join()));
  };
  run(script(), drive());
  EXPECT_EQ(lines_at(cap, "ERROR"), 0u);
  EXPECT_FALSE(relay->is_connected());
}

TEST_F(RelayLifecycle, CancellingDisconnectDuringThePauseStillCloses) {
  // Keeps disconnect() inside its pause for 10 s, far longer than the test needs, so the cancel is
  // sure to land there.
  sleep_hook = [this]() -> asio::awaitable<void> { co_await sleep_ms(10s); };
  auto script = [&]() -> asio::awaitable<void> {
    co_await peer.accept();
    co_await peer.serve_publish();
    // Both closing commands are sent before the pause, in this order, so they arrive even though
    // the pause is cut short.
    EXPECT_EQ((co_await peer.read_message()).command().name, "FCUnpublish");
    EXPECT_EQ((co_await peer.read_message()).command().name, "deleteStream");
    EXPECT_TRUE(co_await peer.wait_closed_by_relay());
  };
  auto drive = [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await relay->connect());
    auto ex = co_await asio::this_coro::executor;
    auto task = net::Task::spawn(ex, [&]() -> asio::awaitable<void> { co_await relay->disconnect(); }());
    // The injected sleep records its duration before it runs the hook, so one entry means
    // disconnect() has reached the pause.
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
    // Drops the fixture's pointer while the connection is published. The socket has to close
    // without any farewell command, and TearDown copes with the empty pointer.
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
    // Unlike disconnect(), this is a plain call with nothing to await: the state has changed by
    // the next line, and no FCUnpublish or deleteStream goes out.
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
    // Checked before the metadata send because that one logs a warning, while refused video and
    // audio must stay silent.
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
    // 8 MiB / 32 gives 262,144 rounds, each adding one acknowledgement and one ping.
    for (int i = 0; i < 8 * 1024 * 1024 / 32; ++i) {
      auto ack = control_msg(rtmp::kMsgAck, rtmp::ack_body(static_cast<std::uint32_t>(i)));
      auto ping = control_msg(rtmp::kMsgUserControl, rtmp::user_control_body(6, static_cast<std::uint32_t>(i)));
      chatter.insert(chatter.end(), ack.begin(), ack.end());
      chatter.insert(chatter.end(), ping.begin(), ping.end());
    }
    co_await peer.write(chatter);
    // Waits for the outgoing queue to drain; the check below then reports how many bytes were left
    // if the relay stopped reading.
    co_await eventually([&] { return peer.stream().queued_bytes() == 0; });
    EXPECT_EQ(peer.stream().queued_bytes(), 0u);
    auto video = co_await peer.read_message();
    EXPECT_EQ(video.type, 9);
    peer.close();
    peer_closed = true;
  };
  auto drive = [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await relay->connect());
    // The connection count is tested first, so the stream is looked at only once a connection has
    // been accepted.
    co_await eventually([&] { return peer.connections() == 1 && peer.stream().queued_bytes() == 0; });
    SharedBytes d(Bytes{1, 2, 3});
    EXPECT_TRUE(co_await relay->send_video(d, 0));
    // The peer's close reaches the relay's reader once it has got through the chatter still buffered.
    co_await eventually([&] { return peer_closed; });
    EXPECT_TRUE(co_await eventually([&] { return cap.contains(kReaderSawTheEnd); }));
    // This send comes after the reader has seen the end, so it is refused, and the warning checked
    // below names the video send as the place where the loss showed.
    EXPECT_FALSE(co_await relay->send_video(d, 33));
    EXPECT_FALSE(relay->is_connected());
    EXPECT_EQ(relay->last_connection_error(), "Connection closed unexpectedly");
  };
  run(script(), drive());
  EXPECT_TRUE(cap.contains("WARNING - Twitch connection closed unexpectedly during video send"));
}

// The 30 s stall limit lasts 300 ms at the fixture's scale. The destination keeps its socket open
// throughout, since a close would produce a different error.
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
    // The first 1 MiB messages are accepted while there is still room for them. The cap of 200
    // ends the loop should the stall go unnoticed.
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
  // Eleven sends fail in all, the one that met the stall and the ten after it, yet the warning
  // appears once.
  EXPECT_EQ(cap.count("WARNING - Connection error sending video: the destination took no data for 30 s"), 1u);
  EXPECT_FALSE(cap.contains("Disconnected from Twitch"));
}

// No send follows the destination's close, so the relay still goes through the full farewell: both
// commands are tried, each failure is logged at debug level, and the pause and the graceful line
// follow all the same.
TEST_F(RelayLifecycle, DisconnectAfterTheDestinationLeftLogsBothCommandFailuresAndStillCloses) {
  auto script = [&]() -> asio::awaitable<void> {
    co_await peer.accept();
    co_await peer.serve_publish();
    peer.close();
  };
  auto drive = [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await relay->connect());
    EXPECT_TRUE(co_await eventually([&] { return cap.contains(kReaderSawTheEnd); }));
    co_await relay->disconnect();
  };
  run(script(), drive());
  EXPECT_TRUE(cap.contains("DEBUG - Error sending FCUnpublish: "));
  EXPECT_TRUE(cap.contains("DEBUG - Error sending deleteStream: "));
  EXPECT_TRUE(cap.contains("INFO - Disconnected from Twitch (graceful)"));
  // The recorded value is the duration asked for, in seconds. No hook is set here, so the pause
  // itself takes no time.
  EXPECT_EQ(sleeps, std::vector<double>{0.1});
}

}  // namespace
}  // namespace velmora::relay_test
