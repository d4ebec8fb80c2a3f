// The reply reader and the judging of replies: chunk forms the destination may use, control
// messages, the reply deadlines, rejections, and what reaches the log.
#include <functional>

#include "relay_fixture.h"

namespace velmora::relay_test {
namespace {

// ---- hand-made chunks ------------------------------------------------------------------------------

Bytes basic(int fmt, std::uint32_t cs) {
  auto f = static_cast<std::uint8_t>(fmt << 6);
  if (cs >= 2 && cs <= 63) return {static_cast<std::uint8_t>(f | cs)};
  if (cs <= 319) return {f, static_cast<std::uint8_t>(cs - 64)};
  auto v = cs - 64;
  return {static_cast<std::uint8_t>(f | 1), static_cast<std::uint8_t>(v & 0xFF), static_cast<std::uint8_t>(v >> 8)};
}
Bytes be24(std::uint32_t v) { return {static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; }
Bytes be32(std::uint32_t v) {
  Bytes b;
  rtmp::append_be32(b, v);
  return b;
}
Bytes hdr0(std::uint32_t ts, std::size_t len, std::uint8_t type, std::uint32_t sid = 0) {
  Bytes b = cat({be24(ts), be24(static_cast<std::uint32_t>(len)), Bytes{type}});
  rtmp::append_le32(b, sid);
  return b;
}
Bytes hdr1(std::uint32_t delta, std::size_t len, std::uint8_t type) {
  return cat({be24(delta), be24(static_cast<std::uint32_t>(len)), Bytes{type}});
}

// A command body of exactly `size` bytes (padded with a trailing string argument).
Bytes sized_command(std::string_view name, double txn, std::size_t size) {
  auto b = command_body(name, txn, {kAmfNull});
  if (size < b.size() + 3) throw std::invalid_argument("too small");
  auto pad = size - b.size() - 3;
  auto tail = amf_str(std::string(pad, 'p'));
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

Bytes result_body(std::size_t size) { return sized_command("_result", 1, size); }

// ---- replies the reader takes -----------------------------------------------------------------------

struct ReplyCase {
  const char* name;
  std::function<Bytes()> reply;  // what the destination sends after connect
  std::size_t messages;          // commands the connect wait returns
  const char* log;               // a line that must appear ("" for none)
};

class RelayReplies : public RelayFixture, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(RelayReplies, ConnectReplyIsRecognised) {
  const auto& c = GetParam();
  auto script = [&]() -> asio::awaitable<void> {
    co_await peer.accept();
    co_await peer.serve_handshake();
    co_await peer.read_command("connect");
    auto reply = c.reply();
    co_await peer.write(reply);
    co_await peer.answer_create_stream();
    co_await peer.answer_publish();
  };
  run(script(), expect_connect(true));
  EXPECT_TRUE(cap.contains("Forwarder: connect response received (" + std::to_string(c.messages) + " messages)"));
  if (*c.log) {
    EXPECT_TRUE(cap.contains(c.log)) << c.log;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RelayReplies,
    ::testing::Values(
        // A 200-byte reply in a 128-byte chunk and a fmt 3 chunk of 72.
        ReplyCase{"split", [] { return message(3, 20, result_body(200), 128); }, 1,
                  "Forwarder received command: _result"},
        ReplyCase{"chunkStream69", [] { return cat({hex("00 05"), hdr0(0, 40, 20), result_body(40)}); }, 1, ""},
        ReplyCase{"chunkStream336", [] { return cat({hex("01 10 01"), hdr0(0, 40, 20), result_body(40)}); }, 1, ""},
        // Extended timestamp: repeated in the fmt 3 continuation chunk, read before its 904 bytes.
        ReplyCase{"extendedTimestamp",
                  [] {
                    return cat({control_msg(rtmp::kMsgSetChunkSize, rtmp::set_chunk_size_body(4096)),
                                message(3, 20, result_body(5000), 4096, 0, 0x01000000)});
                  },
                  1, "Forwarder: server chunk size set to 4096"},
        // fmt 1 with an extended delta, then fmt 2 reusing length and type.
        ReplyCase{"fmt1AndFmt2",
                  [] {
                    auto first = sized_command("onBWDone", 0, 30);
                    auto second = sized_command("_checkbw", 0, 33);
                    auto third = sized_command("_result", 1, 33);
                    return cat({basic(0, 3), hdr0(100, 30, 20), first, basic(1, 3), hdr1(0xFFFFFF, 33, 20),
                                be32(0x01000000), second, basic(2, 3), be24(40), third});
                  },
                  3, "Forwarder received command: onBWDone"},
        // fmt 3 / fmt 2 on a chunk stream never seen: an empty message of type 0, dropped.
        ReplyCase{"fmt3Unseen", [] { return cat({basic(3, 7), result_msg(1)}); }, 1, ""},
        ReplyCase{"fmt2Unseen", [] { return cat({basic(2, 9), be24(40), result_msg(1)}); }, 1, ""},
        // A Set Chunk Size of 0 is ignored: the reply that follows is still read in 128-byte chunks.
        ReplyCase{"chunkSizeZeroIgnored",
                  [] {
                    return cat({control_msg(rtmp::kMsgSetChunkSize, rtmp::set_chunk_size_body(0)),
                                message(3, 20, result_body(200), 128)});
                  },
                  1, "DEBUG - Forwarder: ignoring server chunk size 0"},
        // Neither a body without a string marker nor a name that ends the body ends the wait.
        ReplyCase{"unexaminedCommands",
                  [] {
                    return cat({message(3, 20, cat({amf_num(1), amf_str("_result")})),
                                message(3, 20, amf_str("_result")), result_msg(1)});
                  },
                  3, ""},
        // Empty messages complete at once; an empty command is returned with nothing to examine.
        ReplyCase{"emptyMessages", [] { return cat({message(3, 20, {}), message(3, 18, {}), result_msg(1)}); }, 2,
                  ""},
        // A status instead of a result is an answer.
        ReplyCase{"statusAnswer", [] { return status_msg("status", "NetConnection.Connect.Success"); }, 1,
                  "Forwarder received command: onStatus"}),
    [](const auto& info) { return std::string(info.param.name); });

using RelayReader = RelayFixture;

TEST_F(RelayReader, WindowAndBandwidthMessagesAreAnsweredWithWindowAcknowledgementSize) {
  auto script = [&]() -> asio::awaitable<void> {
    co_await peer.accept();
    co_await peer.serve_handshake();
    co_await peer.read_command("connect");
    auto reply = cat({control_msg(rtmp::kMsgWindowAckSize, rtmp::window_ack_size_body(2500000)),
                      control_msg(rtmp::kMsgSetPeerBandwidth, rtmp::set_peer_bandwidth_body(2500000, 2)),
                      control_msg(rtmp::kMsgSetChunkSize, rtmp::set_chunk_size_body(4096)), result_msg(1)});
    co_await peer.write(reply);
    auto ack = hex("02 00 00 00 00 00 04 05 00 00 00 00 00 26 25 A0");
    EXPECT_EQ(to_hex(co_await peer.read(16)), to_hex(ack));
    EXPECT_EQ(to_hex(co_await peer.read(16)), to_hex(ack));
    co_await peer.answer_create_stream();
    co_await peer.answer_publish();
  };
  run(script(), expect_connect(true));
  EXPECT_TRUE(cap.contains("INFO - Forwarder: window ack size 2500000"));
  EXPECT_TRUE(cap.contains("INFO - Forwarder: peer bandwidth 2500000"));
  EXPECT_TRUE(cap.contains("INFO - Forwarder: server chunk size set to 4096"));
  EXPECT_TRUE(cap.contains("Forwarder: connect response received (1 messages)"));
}

// ---- replies that end the connection attempt ----------------------------------------------------------

struct FailCase {
  const char* name;
  std::function<Bytes()> reply;
  bool close_after;     // the destination closes after sending the reply
  const char* log;      // a line that must appear
};

class RelayConnectFails : public RelayFixture, public ::testing::WithParamInterface<FailCase> {};

TEST_P(RelayConnectFails, ConnectCommandFailsAndTheSocketIsClosed) {
  const auto& c = GetParam();
  auto script = [&]() -> asio::awaitable<void> {
    co_await peer.accept();
    co_await peer.serve_handshake();
    co_await peer.read_command("connect");
    auto reply = c.reply();
    if (!reply.empty()) co_await peer.write(reply);
    if (c.close_after) {
      peer.close();
    } else {
      EXPECT_TRUE(co_await peer.wait_closed_by_relay());
      EXPECT_EQ(peer.stray_bytes(), 0u);  // nothing more was sent
    }
  };
  run(script(), expect_connect(false));
  // A hang-up says so after the step's name.
  EXPECT_EQ(relay->last_connection_error(),
            c.close_after ? "Connect command failed: connection closed by the destination" : "Connect command failed");
  EXPECT_TRUE(cap.contains("ERROR - Connect command failed"));
  EXPECT_TRUE(cap.contains(c.log)) << c.log;
  EXPECT_FALSE(relay->is_connected());
}

INSTANTIATE_TEST_SUITE_P(
    Table, RelayConnectFails,
    ::testing::Values(
        FailCase{"error", [] { return error_msg(1); }, false, "ERROR - Connect failed: server returned _error"},
        // A status of level "error" is a refusal.
        FailCase{"statusError", [] { return status_msg("error", "NetConnection.Connect.Rejected"); }, false,
                 "ERROR - Connect failed: server returned NetConnection.Connect.Rejected"},
        FailCase{"silence", [] { return Bytes{}; }, false, "INFO - Timeout reading messages, got 0 so far"},
        // A chunk that stops half-way: the 5 s wait for the rest of it runs out.
        FailCase{"stalledChunk", [] { return slice(message(3, 20, result_body(100)), 0, 60); }, false,
                 "INFO - Timeout reading messages, got 0 so far"},
        FailCase{"closedMidMessage", [] { return slice(message(3, 20, result_body(200), 128), 0, 150); }, true,
                 "INFO - Connection closed while reading: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RelayReader, CommandNamesInLogLinesAreCutAndEscaped) {
  std::string name = "bad\nname\x1b[31m" + std::string(300, 'x');
  auto script = [&]() -> asio::awaitable<void> {
    co_await peer.accept();
    co_await peer.serve_handshake();
    co_await peer.read_command("connect");
    auto reply = cat({message(3, 20, command_body(name, 0), 128), result_msg(1)});
    co_await peer.write(reply);
    co_await peer.answer_create_stream();
    co_await peer.answer_publish();
  };
  run(script(), expect_connect(true));
  bool found = false;
  for (auto& line : cap.lines()) {
    auto at = line.find("Forwarder received command: bad");
    if (at == std::string::npos) continue;
    found = true;
    auto shown = line.substr(at + std::string("Forwarder received command: ").size());
    EXPECT_EQ(shown, "bad\\nname\\x1b[31m" + std::string(87, 'x'));  // 100 characters in all
  }
  EXPECT_TRUE(found);
}

// ---- the reply deadlines (1 s of the relay's time = 50 ms here) ---------------------------------------

class RelayDeadlines : public RelayFixture {
 protected:
  static constexpr double kSecond = 0.05;
  void SetUp() override {
    RelayFixture::SetUp();
    make_relay(peer.url(), kKey, kSecond);
  }
  static std::chrono::milliseconds at(double seconds) {
    return std::chrono::milliseconds(static_cast<int>(seconds * kSecond * 1000));
  }
  // Index of the first captured line containing `text`, or -1.
  int line_of(std::string_view text, int from = 0) {
    auto lines = cap.lines();
    for (int i = from; i < static_cast<int>(lines.size()); ++i)
      if (lines[i].find(text) != std::string::npos) return i;
    return -1;
  }
};

TEST_F(RelayDeadlines, ConnectWaitsTenSecondsForItsReply) {
  for (double delay : {7.5, 12.0}) {
    bool ok = delay < 10;
    auto script = [&]() -> asio::awaitable<void> {
      co_await peer.accept();
      co_await peer.serve_handshake();
      co_await peer.read_command("connect");
      co_await sleep_ms(at(delay));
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
    relay->close_now();
  }
}

TEST_F(RelayDeadlines, AReplyTrickledPieceByPieceCannotStretchTheStep) {
  // A 1 MiB answer in 64 KiB pieces, one every 4 s: each piece comes within the 5 s that one read
  // may wait, but the whole answer would take 64 s. The connect step ends at its 10 s all the same.
  constexpr std::size_t kBody = RelayForwarder::MAX_REPLY_BYTES;
  constexpr std::size_t kPiece = 64 * 1024;
  const auto reply = cat({control_msg(rtmp::kMsgSetChunkSize, rtmp::set_chunk_size_body(2 * kBody)),
                          message(3, 20, result_body(kBody), 2 * kBody)});
  const std::size_t all_pieces = (reply.size() + kPiece - 1) / kPiece;
  std::size_t pieces = 0, pieces_when_done = 0;
  bool done = false;
  auto script = [&]() -> asio::awaitable<void> {
    co_await peer.accept();
    co_await peer.serve_handshake();
    co_await peer.read_command("connect");
    for (std::size_t from = 0; from < reply.size() && !done; from += kPiece) {
      if (from > 0) co_await sleep_ms(at(4.0));
      if (done) break;
      auto part = slice(reply, from, std::min(kPiece, reply.size() - from));
      try {
        co_await peer.write(part);
      } catch (const boost::system::system_error&) {
        break;  // the relay hung up
      }
      ++pieces;
    }
  };
  auto driver = [&]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await relay->connect());
    pieces_when_done = pieces;
    done = true;
  };
  run(script(), driver());
  // Pieces at 0, 4 and 8 s fall within the step (a busy machine may let the one at 12 s in too).
  EXPECT_GE(pieces_when_done, 2u);
  EXPECT_LE(pieces_when_done, 4u) << "of " << all_pieces;
  EXPECT_EQ(relay->last_connection_error(), "Connect command failed");
  EXPECT_TRUE(cap.contains("INFO - Timeout reading messages, got 0 so far"));
}

TEST_F(RelayDeadlines, CreateStreamWaitsFiveSecondsAndALateAnswerIsNotJudged) {
  auto script = [&](double delay) -> asio::awaitable<void> {
    co_await peer.accept();
    co_await peer.serve_handshake();
    co_await peer.answer_connect();
    co_await peer.read_command("createStream");
    co_await sleep_ms(at(delay));
    auto r4 = result_msg(4);
    co_await peer.write(r4);
    co_await peer.answer_publish();
  };
  run(script(4.0), expect_connect(true));
  EXPECT_EQ(cap.count("Forwarder: createStream response received (1 messages)"), 1u);
  relay->close_now();
  cap.clear();
  // At 6 s the createStream wait is over; the answer ends the first publish wait instead.
  run(script(6.0), expect_connect(true));
  EXPECT_EQ(cap.count("Forwarder: createStream response received (0 messages)"), 1u);
  EXPECT_EQ(cap.count("Forwarder: publish response received (1 messages)"), 2u);
}

TEST_F(RelayDeadlines, PublishWaitsTwoSecondsThenFiveMoreUnlessConfirmed) {
  for (double delay : {1.0, 3.5}) {
    cap.clear();
    auto script = [&]() -> asio::awaitable<void> {
      co_await peer.accept();
      co_await peer.serve_handshake();
      co_await peer.answer_connect();
      co_await peer.answer_create_stream();
      co_await peer.read_command("publish");
      co_await sleep_ms(at(delay));
      auto s = status_msg("status", "NetStream.Publish.Start");
      co_await peer.write(s);
    };
    run(script(), expect_connect(true));
    int first = line_of("Forwarder: publish response received (");
    int second = line_of("Forwarder: publish response received (", first + 1);
    ASSERT_GE(first, 0);
    auto lines = cap.lines();
    // Within 2 s the confirmation ends the first wait and there is no second; later it ends the second.
    EXPECT_NE(lines[first].find(delay < 2 ? "(1 messages)" : "(0 messages)"), std::string::npos) << lines[first];
    if (delay < 2) {
      EXPECT_EQ(second, -1);
    } else {
      ASSERT_GE(second, 0);
      EXPECT_NE(lines[second].find("(1 messages)"), std::string::npos) << lines[second];
    }
    relay->close_now();
  }
}

// ---- rejections of the stream and of the publication ---------------------------------------------------

using RelayRejections = RelayFixture;

TEST_F(RelayRejections, ErrorAnsweringCreateStreamFailsTheConnection) {
  auto script = [&]() -> asio::awaitable<void> {
    co_await peer.accept();
    co_await peer.serve_handshake();
    co_await peer.answer_connect();
    co_await peer.read_command("createStream");
    auto e4 = error_msg(4);
    co_await peer.write(e4);
    EXPECT_TRUE(co_await peer.wait_closed_by_relay());
    EXPECT_EQ(peer.stray_bytes(), 0u);  // no publish
  };
  run(script(), expect_connect(false));
  EXPECT_EQ(relay->last_connection_error(), "Create stream failed");
  EXPECT_TRUE(cap.contains("ERROR - Create stream failed"));
}

TEST_F(RelayRejections, ErrorsAnsweringReleaseStreamAndFcPublishAreHarmless) {
  auto script = [&]() -> asio::awaitable<void> {
    co_await peer.accept();
    co_await peer.serve_handshake();
    co_await peer.answer_connect();
    co_await peer.read_command("createStream");
    auto answers = cat({error_msg(2), error_msg(3), result_msg(4)});
    co_await peer.write(answers);
    co_await peer.answer_publish();
  };
  run(script(), expect_connect(true));
  EXPECT_TRUE(relay->is_connected());
  EXPECT_TRUE(cap.contains("Forwarder: createStream response received (3 messages)"));
}

TEST_F(RelayRejections, PublishRefusedWithAnErrorStatusFailsTheConnection) {
  auto script = [&]() -> asio::awaitable<void> {
    co_await peer.accept();
    co_await peer.serve_handshake();
    co_await peer.answer_connect();
    co_await peer.answer_create_stream();
    co_await peer.read_command("publish");
    auto bad = status_msg("error", "NetStream.Publish.BadName");
    co_await peer.write(bad);
    EXPECT_TRUE(co_await peer.wait_closed_by_relay());
  };
  run(script(), expect_connect(false));
  EXPECT_EQ(relay->last_connection_error(), "Publish failed");
  EXPECT_TRUE(cap.contains("ERROR - Publish failed: server returned NetStream.Publish.BadName"));
  EXPECT_FALSE(relay->is_connected());
  EXPECT_FALSE(relay->stats().is_connected);
}

}  // namespace
}  // namespace velmora::relay_test
