// One encoder connection against the ingest: handshake, replies byte for byte, the publish key,
// media dispatch and the failure rules of the chunk reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "wire/hex.h"
#include "ingest_harness.h"
#include "rtmp_server/net/task.h"

namespace velmora::testing {
namespace {

using rtmp::Amf0Value;
using rtmp::testing::ascii;
using rtmp::testing::cat;
using rtmp::testing::hex;
using rtmp::testing::pattern;
using rtmp::testing::to_hex;

// Copies the body out of the message so it can be compared with a vector of expected bytes or
// printed as hex.
Bytes bytes_of(const rtmp::RtmpMessage& m) { return {m.body.span().begin(), m.body.span().end()}; }

// --- handshake -------------------------------------------------------------------------------

TEST(IngestHandshake, ServerBlocksGoOutBeforeC2AndEchoC1) {
  // The client sends C0 and C1 but holds C2 back. If the server waited for C2 before answering,
  // the read below would never finish, and the connect callback must not run until C2 has arrived.
  Recorder rec;
  with_server(rec, [&](IngestServer& server) -> asio::awaitable<void> {
    auto c = co_await ScriptClient::connect(server.bound_port());
    Bytes c01{3};
    auto c1 = c1_block();
    c01.insert(c01.end(), c1.begin(), c1.end());
    co_await c->send_raw(c01);
    // S0, S1 and S2 together: 1 + 1536 + 1536 = 3073 bytes. S1 therefore fills offsets 1 to 1536
    // and S2 starts at offset 1537.
    auto reply = co_await c->stream->read_exact(3073);
    EXPECT_EQ(reply[0], 3);
    // S1 is all zeros, its time field included, so the whole block can be checked without knowing
    // a clock value or random bytes.
    EXPECT_TRUE(std::all_of(reply.begin() + 1, reply.begin() + 1537, [](auto b) { return b == 0; }));
    // S2 is checked in three parts: its first 4 bytes repeat the time field of C1, the next 4 are
    // the server's own and are zero, and the remaining 1528 repeat C1 from offset 8.
    EXPECT_TRUE(std::equal(reply.begin() + 1537, reply.begin() + 1541, c1.begin()));
    EXPECT_EQ(to_hex({reply.begin() + 1541, reply.begin() + 1545}), "00 00 00 00");
    EXPECT_TRUE(std::equal(reply.begin() + 1545, reply.end(), c1.begin() + 8));
    // Nothing more until C2: the handshake waits without a time-out.
    Bytes extra(1);
    // This form of the read takes a time limit and yields false when the byte does not come in
    // time, so one byte sent too early would fail the test.
    EXPECT_FALSE(co_await c->stream->read_exact(extra, 100ms));
    EXPECT_EQ(rec.connects, 0);
    co_await c->send_raw(Bytes(1536, 0));
    EXPECT_TRUE(co_await eventually([&] { return rec.connects == 1; }));
  });
}

// The client announces version 6. The server still answers with 3, completes the handshake and
// calls the connect callback; the only trace is the warning line.
TEST(IngestHandshake, OtherVersionIsOnlyAWarning) {
  logging::Capture cap;
  Recorder rec;
  with_server(rec, [&](IngestServer& server) -> asio::awaitable<void> {
    auto c = co_await ScriptClient::connect(server.bound_port());
    auto reply = co_await c->handshake(6);
    EXPECT_EQ(reply[0], 3);
    EXPECT_TRUE(co_await eventually([&] { return rec.connects == 1; }));
  });
  EXPECT_TRUE(cap.contains("rtmp_server - WARNING - Unexpected RTMP version: 6"));
}

// A socket read may return more than the handshake needs. Whatever follows C2 has to stay buffered
// for the chunk reader; if it were dropped, the Set Chunk Size below would be lost and its log
// line would never appear.
TEST(IngestHandshake, BytesAfterC2InTheSameWriteAreTheFirstChunk) {
  logging::Capture cap;
  Recorder rec;
  with_server(rec, [&](IngestServer& server) -> asio::awaitable<void> {
    auto c = co_await ScriptClient::connect(server.bound_port());
    Bytes all{3};
    auto c1 = c1_block();
    all.insert(all.end(), c1.begin(), c1.end());
    // This C2 is filled with 0x11 and does not echo the zeros of S1. The connection goes on all
    // the same, so the content of C2 is not compared.
    all.insert(all.end(), 1536, 0x11);
    // chunked() only builds the bytes, which lets them go out in the same write as the handshake
    // instead of in one of their own.
    auto scs = c->chunked(2, rtmp::kMsgSetChunkSize, 0, 0, rtmp::set_chunk_size_body(4096));
    all.insert(all.end(), scs.begin(), scs.end());
    co_await c->send_raw(all);
    co_await c->stream->read_exact(3073);
    EXPECT_TRUE(co_await eventually([&] { return cap.contains("Client chunk size set to 4096"); }));
  });
}

// The client sends 701 of the 1537 bytes of C0 and C1 and closes. The disconnect callback runs
// although the connect callback never did, so an owner must not assume that the two come in pairs;
// it can tell by the handshake flag recorded with the disconnect.
TEST(IngestHandshake, ClientLeavingMidHandshakeIsReportedAndNothingIsSent) {
  logging::Capture cap;
  Recorder rec;
  with_server(rec, [&](IngestServer& server) -> asio::awaitable<void> {
    auto c = co_await ScriptClient::connect(server.bound_port());
    Bytes part{3};
    part.insert(part.end(), 700, 0x42);
    co_await c->send_raw(part);
    c->stream->close();
    EXPECT_TRUE(co_await eventually([&] { return rec.disconnects == 1; }));
    // Waited for separately, since the log line need not be there yet when the callback has been
    // counted.
    EXPECT_TRUE(co_await eventually([&] { return cap.contains("Connection closed: 127.0.0.1:"); }));
  });
  EXPECT_EQ(rec.connects, 0);
  ASSERT_EQ(rec.disconnect_handshake_completed.size(), 1u);
  EXPECT_FALSE(rec.disconnect_handshake_completed[0]);
  EXPECT_TRUE(cap.contains("rtmp_server - ERROR - Handshake error: "));
  EXPECT_TRUE(cap.contains("rtmp_server - ERROR - Handshake failed"));
  EXPECT_FALSE(cap.contains("Handshake complete"));
}

// --- replies -----------------------------------------------------------------------------------

TEST(IngestCommands, ConnectGetsFiveMessagesStartingWithThe67BytePreamble) {
  // The preamble is four messages with 12-byte headers and bodies of 4, 5, 6 and 4 bytes: 16 + 17
  // + 18 + 16 = 67. They are read past the chunk reader so that headers, order and chunk stream
  // ids are compared as well as bodies.
  logging::Capture cap;
  Recorder rec;
  with_server(rec, [&](IngestServer& server) -> asio::awaitable<void> {
    auto c = co_await ScriptClient::connect(server.bound_port());
    co_await c->handshake();
    auto app = Amf0Value::make_object({{"app", Amf0Value::make_string("live")}});
    co_await c->command("connect", 1, app);
    // The first 67 bytes, raw.
    auto preamble = co_await c->stream->read_exact(67);
    // In order: Window Acknowledgement Size 2500000 (0x002625A0), Set Peer Bandwidth with the same
    // value and limit type 2, User Control event 0 for stream 0, and Set Chunk Size 4096 (0x1000).
    EXPECT_EQ(to_hex(preamble), to_hex(hex("02 000000 000004 05 00000000 002625A0"
                                           "02 000000 000005 06 00000000 002625A0 02"
                                           "02 000000 000006 04 00000000 0000 00000000"
                                           "02 000000 000004 01 00000000 00001000")));
    // The Set Chunk Size was consumed as raw bytes, so the reader has not seen it. The _result is
    // longer than the protocol's default chunk size of 128; without this call the reader would
    // expect a chunk header in the middle of its body.
    c->reader.set_chunk_size(4096);
    // Asks for more than should come: collect returns what has arrived when its time is up, so a
    // surplus message would show in the count.
    auto rest = co_await c->collect(5);
    EXPECT_EQ(rest.size(), 1u);  // only the _result follows
    // The ASSERT macros contain a plain return, which a coroutine does not allow. Checks inside
    // these bodies are therefore EXPECT, followed by an explicit co_return or an if where later
    // lines would index a missing element.
    if (rest.size() != 1) co_return;
    EXPECT_EQ(rest[0].type, rtmp::kMsgCommandAmf0);
    EXPECT_EQ(rest[0].stream_id, 0u);
    EXPECT_EQ(rest[0].cs_id, 2u);
    // The comparison is on bytes, so the order of the properties matters too, not only their
    // values.
    Bytes expected;
    rtmp::append_string(expected, "_result");
    rtmp::append_number(expected, 1);
    rtmp::append_object(expected, {{"fmsVer", Amf0Value::make_string("FMS/3,5,7,7009")},
                                   {"capabilities", Amf0Value::make_number(31)},
                                   {"mode", Amf0Value::make_number(1)}});
    rtmp::append_object(expected, {{"level", Amf0Value::make_string("status")},
                                   {"code", Amf0Value::make_string("NetConnection.Connect.Success")},
                                   {"description", Amf0Value::make_string("Connection succeeded.")},
                                   {"objectEncoding", Amf0Value::make_number(0)}});
    EXPECT_EQ(to_hex(bytes_of(rest[0])), to_hex(expected));
  });
  EXPECT_TRUE(cap.contains("Received command: connect (txn_id=1)"));
  EXPECT_TRUE(cap.contains("rtmp_server - INFO - Connect command handled"));
}

// The value sent by the encoder replaces the default in the first message of the connect reply:
// 4096 is 00 00 10 00, where a connection that sent none gets 00 26 25 A0.
TEST(IngestCommands, WindowAckSizeFromTheEncoderIsEchoedInTheConnectReply) {
  Recorder rec;
  with_server(rec, [&](IngestServer& server) -> asio::awaitable<void> {
    auto c = co_await ScriptClient::connect(server.bound_port());
    co_await c->handshake();
    co_await c->send(2, rtmp::kMsgWindowAckSize, 0, 0, rtmp::window_ack_size_body(4096));
    EXPECT_FALSE(co_await c->next(150ms));  // nothing is sent back for it
    co_await c->command("connect", 1, Amf0Value::make_null());
    auto msgs = co_await c->collect(5);
    EXPECT_EQ(msgs.size(), 5u);
    if (msgs.empty()) co_return;
    EXPECT_EQ(msgs[0].type, rtmp::kMsgWindowAckSize);
    EXPECT_EQ(to_hex(bytes_of(msgs[0])), "00 00 10 00");
  });
}

// One command body and what it must cause: at most one reply, and a log line.
struct ReplyCase {
  const char* name;
  std::function<Bytes()> body;
  // The expected single reply (type 20) as values, or empty for no reply.
  std::vector<Amf0Value> reply;
  // The message stream the reply must be on: 0 for the command results, 1 for the onStatus that
  // answers play.
  std::uint32_t reply_stream = 0;
  // Null means that the body is too broken to name a command; the test then requires that neither
  // a received command nor a handling error is logged.
  const char* log_line = nullptr;
};

// Encodes the name, the transaction id and the arguments in that order. With nullopt the id is
// left out altogether, so the first argument stands where the number belongs; that is how the
// table makes an id that is not a number.
Bytes command_body(const std::string& name, std::optional<double> txn, std::vector<Amf0Value> args = {}) {
  Bytes body;
  rtmp::append_string(body, name);
  if (txn) rtmp::append_number(body, *txn);
  for (auto& a : args) rtmp::encode(body, a);
  return body;
}

// Each row gets its own server, recorder and log capture, so neither replies nor log lines can
// leak from one row into the next.
TEST(IngestCommands, ReplyTable) {
  auto null = Amf0Value::make_null();
  auto num = [](double v) { return Amf0Value::make_number(v); };
  auto str = [](const char* s) { return Amf0Value::make_string(s); };
  auto play_info = Amf0Value::make_object({{"level", str("status")},
                                           {"code", str("NetStream.Play.Start")},
                                           {"description", str("Playing started.")}});
  // Transaction ids are cut towards zero, in the reply as well as in the log: 3.9 becomes 3 and
  // -2.5 becomes -2, not -3. NaN and infinity have no integer value, and converting them is
  // undefined in C++, so they count as 0. The last three rows break the name itself: a marker
  // other than 02, no complete length, and a length of 9 with 2 bytes left.
  std::vector<ReplyCase> cases = {
      {"releaseStream", [] { return command_body("releaseStream", 2, {Amf0Value::make_null(), Amf0Value::make_string("k")}); },
       {str("_result"), num(2), null, null}, 0, "releaseStream acknowledged"},
      {"FCPublish", [] { return command_body("FCPublish", 3, {Amf0Value::make_null(), Amf0Value::make_string("k")}); },
       {str("_result"), num(3), null, null}, 0, "FCPublish acknowledged"},
      {"createStream", [] { return command_body("createStream", 4, {Amf0Value::make_null()}); },
       {str("_result"), num(4), null, num(1)}, 0, "Stream created (txn_id=4)"},
      {"play", [] { return command_body("play", 0, {Amf0Value::make_null(), Amf0Value::make_string("x")}); },
       {str("onStatus"), num(0), null, play_info}, 1, "Received command: play (txn_id=0)"},
      {"txn 3.9 truncates to 3", [] { return command_body("createStream", 3.9); },
       {str("_result"), num(3), null, num(1)}, 0, "Stream created (txn_id=3)"},
      {"txn -2.5 truncates to -2", [] { return command_body("createStream", -2.5); },
       {str("_result"), num(-2), null, num(1)}, 0, "Stream created (txn_id=-2)"},
      {"txn that is not a number counts as 0",
       [] { return command_body("createStream", std::nullopt, {Amf0Value::make_null()}); },
       {str("_result"), num(0), null, num(1)}, 0, "Received command: createStream (txn_id=0)"},
      {"NaN txn counts as 0", [] { return command_body("createStream", std::nan("")); },
       {str("_result"), num(0), null, num(1)}, 0, "Stream created (txn_id=0)"},
      {"infinite txn counts as 0", [] { return command_body("createStream", std::numeric_limits<double>::infinity()); },
       {str("_result"), num(0), null, num(1)}, 0, "Stream created (txn_id=0)"},
      {"deleteStream", [] { return command_body("deleteStream", 6, {Amf0Value::make_null(), Amf0Value::make_number(1)}); },
       {}, 0, "deleteStream received"},
      {"FCUnpublish", [] { return command_body("FCUnpublish", 7, {Amf0Value::make_null()}); }, {}, 0,
       "FCUnpublish received"},
      {"unknown command", [] { return command_body("getStreamLength", 8); }, {}, 0,
       "Received command: getStreamLength (txn_id=8)"},
      {"body not starting with a string", [] { return hex("11 00 02 61 62"); }, {}, 0, nullptr},
      {"two-byte body", [] { return hex("02 00"); }, {}, 0, nullptr},
      {"name running past the end", [] { return hex("02 00 09 61 62"); }, {}, 0, nullptr},
  };
  for (auto& rc : cases) {
    logging::Capture cap;
    Recorder rec;
    with_server(rec, [&](IngestServer& server) -> asio::awaitable<void> {
      auto c = co_await ScriptClient::connect(server.bound_port());
      co_await c->handshake();
      co_await c->send(3, rtmp::kMsgCommandAmf0, 0, 0, rc.body());
      // Waits for two messages though at most one is expected, so a second reply would be noticed.
      // Rows without a reply use the whole 250 ms.
      auto got = co_await c->collect(2, 250ms);
      if (rc.reply.empty()) {
        EXPECT_TRUE(got.empty()) << rc.name;
      } else {
        EXPECT_EQ(got.size(), 1u) << rc.name;
        if (got.size() != 1) co_return;
        EXPECT_EQ(got[0].type, rtmp::kMsgCommandAmf0) << rc.name;
        EXPECT_EQ(got[0].stream_id, rc.reply_stream) << rc.name;
        Bytes expected;
        for (auto& v : rc.reply) rtmp::encode(expected, v);
        EXPECT_EQ(to_hex(bytes_of(got[0])), to_hex(expected)) << rc.name;
      }
    });
    if (rc.log_line) {
      EXPECT_TRUE(cap.contains(rc.log_line)) << rc.name;
    } else {
      EXPECT_FALSE(cap.contains("Received command")) << rc.name;
      EXPECT_FALSE(cap.contains("Error handling AMF0 command")) << rc.name;
    }
  }
}

// The bytes ff and fe never occur in UTF-8. Unlike a truncated name, which is passed over without
// a line, this one is logged as an error. The message was already read completely, so the chunk
// reader is still in step and the createStream after it gets the only reply.
TEST(IngestCommands, InvalidUtf8CommandNameIsLoggedAndReadingGoesOn) {
  logging::Capture cap;
  Recorder rec;
  with_server(rec, [&](IngestServer& server) -> asio::awaitable<void> {
    auto c = co_await ScriptClient::connect(server.bound_port());
    co_await c->handshake();
    co_await c->send(3, rtmp::kMsgCommandAmf0, 0, 0, hex("02 00 02 ff fe 00 3ff0000000000000"));
    co_await c->command("createStream", 2, Amf0Value::make_null());
    auto got = co_await c->collect(2);
    EXPECT_EQ(got.size(), 1u);
  });
  EXPECT_TRUE(cap.contains("rtmp_server - ERROR - Error handling AMF0 command: "));
}

// --- publish -----------------------------------------------------------------------------------

struct PublishCase {
  // Printed with each failed check, since all rows run within a single test.
  const char* name;
  Bytes body;
  std::optional<std::string> key;     // delivered to on_stream_key (nullopt: no call)
  const char* received_line;          // "Stream key received: ..." or nullptr
  // Null only skips the check, whereas a null received_line requires that no such line was logged.
  const char* started_line;
};

// The arguments are the command object (usually null), the stream name that serves as the key, and
// the publish type.
Bytes publish_body(std::vector<Amf0Value> args) { return command_body("publish", 5, std::move(args)); }

// Whatever the state of the key, the client gets the same two replies. Only the callback and the
// log differ: an empty or unreadable key is not delivered, and where no name could be read the
// started line says live instead.
TEST(IngestPublish, KeyTable) {
  auto null = Amf0Value::make_null();
  // Takes a std::string, not a C string, because one row has zero bytes inside its text and would
  // otherwise be cut off at the first of them.
  auto s = [](std::string v) { return Amf0Value::make_string(std::move(v)); };
  auto num = [](double v) { return Amf0Value::make_number(v); };
  auto obj = [](rtmp::Amf0Object props) { return Amf0Value::make_object(std::move(props)); };
  // Some rows by their numbers: 0x20 declares 32 bytes where 3 follow, so there is no key. 0x0c
  // declares 12 bytes, of which ff and fe are dropped, leaving 10 characters. The note text holds
  // 00 00 09, the bytes that end an object, so skipping the command object by searching for them
  // would stop too early. The multi-byte key is 8 two-byte characters and xyz; the log shows 8
  // characters, which are 16 bytes.
  std::vector<PublishCase> cases = {
      {"12-character key", publish_body({null, s("live_abcdefgh"), s("live")}), "live_abcdefgh",
       "Stream key received: live_abc...", "Publishing started: live_abc..."},
      {"key of 8 characters", publish_body({null, s("abcdefgh"), s("live")}), "abcdefgh", "Stream key received: ...",
       "Publishing started: ..."},
      {"empty key", publish_body({null, s(""), s("live")}), std::nullopt, "Stream key received: ...",
       "Publishing started: ..."},
      {"body ends after the null", publish_body({null}), std::nullopt, nullptr, "Publishing started: live"},
      {"empty object instead of null", publish_body({Amf0Value::make_object({}), s("key_via_object"), s("live")}),
       "key_via_object", "Stream key received: key_via_...", "Publishing started: key_via_..."},
      {"declared length past the end", cat({command_body("publish", 5, {null}), hex("02 00 20 61 62 63")}),
       std::nullopt, nullptr, "Publishing started: live"},
      {"invalid UTF-8 bytes are left out", cat({command_body("publish", 5, {null}), hex("02 00 0c 61 62 ff 63 64 65 66 67 68 69 6a fe")}),
       "abcdefghij", "Stream key received: abcdefgh...", "Publishing started: abcdefgh..."},
      {"flat command object", publish_body({obj({{"type", s("live")}, {"n", num(2)}}), s("flat_object_key"), s("live")}),
       "flat_object_key", "Stream key received: flat_obj...", "Publishing started: flat_obj..."},
      {"nested command object",
       publish_body({obj({{"a", obj({{"b", num(1)}, {"c", obj({})}})}, {"d", s("e")}}), s("nested_key_0123"), s("live")}),
       "nested_key_0123", "Stream key received: nested_k...", "Publishing started: nested_k..."},
      {"end marker inside a string of the command object",
       publish_body({obj({{"note", s(std::string("a\0\0\x09" "b", 5))}}), s("marker_in_text"), s("live")}),
       "marker_in_text", "Stream key received: marker_i...", "Publishing started: marker_i..."},
      {"number where the name belongs", publish_body({null, num(7), s("live")}), std::nullopt, nullptr,
       "Publishing started: live"},
      {"multi-byte characters count as one", publish_body({null, s("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9xyz"), s("live")}),
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9xyz",
       "Stream key received: \xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9...", nullptr},
  };
  for (auto& pc : cases) {
    logging::Capture cap;
    Recorder rec;
    with_server(rec, [&](IngestServer& server) -> asio::awaitable<void> {
      auto c = co_await ScriptClient::connect(server.bound_port());
      co_await c->handshake();
      co_await c->send(4, rtmp::kMsgCommandAmf0, 1, 0, pc.body);
      // Two replies are expected and three asked for, so that an additional one is caught.
      auto got = co_await c->collect(3);
      EXPECT_EQ(got.size(), 2u) << pc.name;
      if (got.size() != 2) co_return;
      EXPECT_EQ(got[0].type, rtmp::kMsgUserControl) << pc.name;
      // User Control event 0, Stream Begin, for stream 1: two bytes of event type and four of
      // stream id. It has to come before the onStatus.
      EXPECT_EQ(to_hex(bytes_of(got[0])), "00 00 00 00 00 01") << pc.name;
      EXPECT_EQ(got[1].type, rtmp::kMsgCommandAmf0);
      EXPECT_EQ(got[1].stream_id, 1u);
      auto cmd = decode(got[1]);
      EXPECT_EQ(cmd.name, "onStatus");
      // The onStatus carries transaction id 0, not the 5 that the publish command was sent with.
      EXPECT_EQ(cmd.transaction_id, 0);
      EXPECT_EQ(cmd.args.size(), 2u);
      // A failed EXPECT does not stop the body, so the size is tested again before the second
      // argument is used.
      if (cmd.args.size() == 2) {
        EXPECT_EQ(cmd.args[1].find("code")->string, "NetStream.Publish.Start") << pc.name;
      }
    });
    if (pc.key) {
      // Comparing the whole list also proves that the callback ran exactly once.
      EXPECT_EQ(rec.keys, std::vector<std::string>{*pc.key}) << pc.name;
      if (pc.key->size() > 8) {
        // The full key must not be in any captured line, whichever part of the server wrote it,
        // not just in the two lines checked below.
        for (auto& line : cap.lines()) EXPECT_EQ(line.find(*pc.key), std::string::npos) << pc.name << ": " << line;
      }
    } else {
      EXPECT_TRUE(rec.keys.empty()) << pc.name;
    }
    if (pc.received_line)
      EXPECT_TRUE(cap.contains(pc.received_line)) << pc.name;
    else
      EXPECT_FALSE(cap.contains("Stream key received")) << pc.name;
    if (pc.started_line) {
      EXPECT_TRUE(cap.contains(pc.started_line)) << pc.name;
    }
  }
}

// The callback runs before the replies are sent. When it throws, neither the Stream Begin nor the
// onStatus goes out and the exception's text is logged, but the connection stays open and answers
// the next command.
TEST(IngestPublish, FailingStreamKeyCallbackAbandonsTheRepliesOnly) {
  logging::Capture cap;
  Recorder rec;
  rec.fail_stream_key_with = "relay refused";
  with_server(rec, [&](IngestServer& server) -> asio::awaitable<void> {
    auto c = co_await ScriptClient::connect(server.bound_port());
    co_await c->handshake();
    co_await c->publish("some_long_key");
    EXPECT_TRUE((co_await c->collect(2, 250ms)).empty());
    co_await c->command("createStream", 9, Amf0Value::make_null());
    EXPECT_EQ((co_await c->collect(2)).size(), 1u);  // still reading
  });
  EXPECT_TRUE(cap.contains("rtmp_server - ERROR - Error handling AMF0 command: relay refused"));
  EXPECT_FALSE(cap.contains("Publishing started"));
}

// --- media and the reader's failure rules ---------------------------------------------------

TEST(IngestMedia, MessagesReachTheCallbacksWithTheirTimestamps) {
  logging::Capture cap;
  Recorder rec;
  // A copy of the counters, taken while the server is running and checked after the run, where
  // ASSERT can be used.
  std::optional<ConnectionStats> live;
  with_server(rec, [&](IngestServer& server) -> asio::awaitable<void> {
    auto c = co_await ScriptClient::connect(server.bound_port());
    co_await c->handshake();
    auto meta = pattern(300, 1), v1 = pattern(5000, 2), v2 = pattern(40, 3), a1 = pattern(10, 4);
    // Sent before the chunk size changes, so its 300 bytes go out in chunks of 128, 128 and 44 and
    // have to be put together again.
    co_await c->send(5, rtmp::kMsgDataAmf0, 1, 0, meta);
    // Applies to what follows: the 5000 bytes of the first video message take five chunks.
    co_await c->set_chunk_size(1000);
    co_await c->send(6, rtmp::kMsgVideo, 1, 1000, v1);
    // fmt 1 (delta 33) then a fmt 3 that starts a new message: it repeats the delta.
    Bytes seq = cat({hex("46 000021 000028 09"), v2, hex("c6"), v2});
    co_await c->send_raw(seq);
    // 20000000 is above 0xFFFFFF (16777215), the limit of the 3-byte timestamp field, so it has to
    // travel in the extended timestamp.
    co_await c->send(4, rtmp::kMsgAudio, 1, 20000000, a1);
    co_await c->send(2, rtmp::kMsgAbort, 0, 0, rtmp::abort_body(3));
    co_await c->send(2, rtmp::kMsgUserControl, 0, 0, rtmp::user_control_body(3, 1));
    co_await c->send(3, rtmp::kMsgCommandAmf3, 0, 0, hex("00 02 00 01 61"));
    // Nine messages: metadata, Set Chunk Size, three video, audio, abort, user control and the
    // AMF3 command. Control messages and those without a callback are counted as well.
    EXPECT_TRUE(co_await eventually([&] { return server.stats().packets_received == 9; }));
    live = server.stats();
    EXPECT_TRUE((co_await c->collect(1, 150ms)).empty());  // none of them is answered
    EXPECT_EQ(rec.metadata.size(), 1u);
    if (rec.metadata.size() == 1) {
      EXPECT_EQ(rec.metadata[0].body, meta);
    }
    EXPECT_EQ(rec.video.size(), 3u);
    if (rec.video.size() == 3) {
      EXPECT_EQ(rec.video[0].body, v1);
      EXPECT_EQ(rec.video[0].timestamp, 1000u);
      EXPECT_EQ(rec.video[1].timestamp, 1033u);
      EXPECT_EQ(rec.video[2].timestamp, 1066u);
      EXPECT_EQ(rec.video[2].body, v2);
    }
    EXPECT_EQ(rec.audio.size(), 1u);
    if (rec.audio.size() == 1) {
      EXPECT_EQ(rec.audio[0].timestamp, 20000000u);
    }
  });
  ASSERT_TRUE(live);
  EXPECT_EQ(live->video_frames, 3);
  EXPECT_EQ(live->audio_frames, 1);
  // Only message bodies count, in the order sent; chunk headers are left out. The sum is 5409.
  EXPECT_EQ(live->bytes_received, 300 + 4 + 5000 + 40 + 40 + 10 + 4 + 6 + 5);
  EXPECT_TRUE(cap.contains("Received metadata from OBS (300 bytes)"));
  EXPECT_TRUE(cap.contains("Client chunk size set to 1000"));
}

// The recorder adds one letter per callback: v for video, a for audio, c for a catch-up.
TEST(IngestMedia, TheOwnerHearsOfACatchUpOnlyWhenAReadMustWait) {
  Recorder rec;
  with_server(rec, [&](IngestServer& server) -> asio::awaitable<void> {
    auto c = co_await ScriptClient::connect(server.bound_port());
    co_await c->handshake();
    // Three messages in one write: handled back to back, then one catch-up before the next wait.
    Bytes three = c->chunked(6, rtmp::kMsgVideo, 1, 0, pattern(300, 1));
    for (const Bytes& more : {c->chunked(6, rtmp::kMsgVideo, 1, 33, pattern(200, 2)),
                              c->chunked(4, rtmp::kMsgAudio, 1, 40, pattern(20, 3))})
      three.insert(three.end(), more.begin(), more.end());
    co_await c->send_raw(std::move(three));
    EXPECT_TRUE(co_await eventually([&] { return rec.audio.size() == 1; }));
    // A message whose body comes in two writes: the reader catches up while it waits for the rest.
    const Bytes split = c->chunked(4, rtmp::kMsgAudio, 1, 60, pattern(100, 4));
    // The header takes at most 12 bytes, so the cut at 50 falls inside the 100-byte body and the
    // reader has to wait in the middle of a message.
    Bytes head(split.begin(), split.begin() + 50), rest(split.begin() + 50, split.end());
    co_await c->send_raw(std::move(head));
    // The pause keeps the two parts from arriving together. If they did, the message would be read
    // without waiting and the second of the two adjoining c letters would be missing.
    asio::steady_timer pause(co_await asio::this_coro::executor, 50ms);
    co_await pause.async_wait(asio::use_awaitable);
    co_await c->send_raw(std::move(rest));
    EXPECT_TRUE(co_await eventually([&] { return rec.audio.size() == 2; }));
  });
  // Catch-ups from before the first media message, such as those around the handshake, are not
  // part of what is compared.
  const auto first_media = rec.events.find_first_of("va");
  ASSERT_NE(first_media, std::string::npos);
  // The first write gives v, v, a and then c once nothing is left to read. The half message gives
  // another c, its completion an a, and the wait after it the last c.
  EXPECT_EQ(rec.events.substr(first_media), "vvaccac");
}

// Reading ends when a failure's error code says the socket is gone, whatever its text says; any
// other failure concerns one message, also one whose text speaks of a connection.
TEST(IngestMedia, CallbackFailuresEndReadingOnlyWhenTheyMeanTheSocketIsGone) {
  using boost::system::system_error;
  struct Case {
    const char* name;
    std::exception_ptr failure;
    // What the log line must contain after its prefix. Boost puts its own message behind the given
    // text and a colon, and that part may differ between platforms, so the rows stop at the colon
    // or leave the text empty.
    const char* text;
    bool ends;
  };
  // The rows cross text and code on purpose: texts that speak of a lost or closed connection must
  // not end reading, while a reset with no text of its own must. The invalid_argument row shows
  // that being a system_error is not enough either; the code decides.
  const Case cases[] = {
      {"plain failure", std::make_exception_ptr(std::runtime_error("decoder hiccup")), "decoder hiccup", false},
      {"text naming a connection", std::make_exception_ptr(std::runtime_error("Connection to relay lost")),
       "Connection to relay lost", false},
      {"text naming a close", std::make_exception_ptr(std::runtime_error("stream CLOSED")), "stream CLOSED", false},
      {"other system error", std::make_exception_ptr(system_error(asio::error::invalid_argument, "connection closed")),
       "connection closed: ", false},
      {"reset", std::make_exception_ptr(system_error(asio::error::connection_reset)), "", true},
      {"broken pipe", std::make_exception_ptr(system_error(asio::error::broken_pipe, "write")), "write: ", true},
      {"not connected", std::make_exception_ptr(system_error(asio::error::not_connected, "sending")), "sending: ", true},
      {"end of stream", std::make_exception_ptr(net::IncompleteReadError(4, 0)), "", true},
  };
  for (const Case& k : cases) {
    logging::Capture cap;
    Recorder rec;
    rec.fail_audio_with = k.failure;
    with_server(rec, [&](IngestServer& server) -> asio::awaitable<void> {
      auto c = co_await ScriptClient::connect(server.bound_port());
      co_await c->handshake();
      co_await c->send(4, rtmp::kMsgAudio, 1, 0, pattern(10));
      // The second message shows whether reading went on: the recorder notes a message before it
      // throws, so two are recorded if the loop survived the first failure and one if it did not.
      co_await c->send(4, rtmp::kMsgAudio, 1, 23, pattern(10));
      EXPECT_EQ(co_await c->closed_by_peer(300ms), k.ends) << k.name;
    });
    EXPECT_EQ(rec.audio.size(), k.ends ? 1u : 2u) << k.name;
    // The first audio message fits in one chunk, so its failure is reported at chunk 1.
    EXPECT_TRUE(cap.contains(std::string("rtmp_server - ERROR - Error at chunk 1: ") + k.text)) << k.name;
    // Holds for both outcomes: the end of the connection is reported once, whether the failure or
    // the end of the run caused it.
    EXPECT_EQ(rec.disconnects, 1) << k.name;
  }
}

TEST(IngestMedia, BadControlBodiesAndChunkSizes) {
  // A 3-byte Set Chunk Size is an error line and reading goes on; a size of 0 or with the top bit
  // set would break the reader, so it ends the connection.
  {
    logging::Capture cap;
    Recorder rec;
    with_server(rec, [&](IngestServer& server) -> asio::awaitable<void> {
      auto c = co_await ScriptClient::connect(server.bound_port());
      co_await c->handshake();
      co_await c->send(2, rtmp::kMsgSetChunkSize, 0, 0, hex("00 10 00"));
      co_await c->send(2, rtmp::kMsgWindowAckSize, 0, 0, hex("00 10"));
      // 200 bytes need two chunks at the default size of 128. They arrive whole only if the
      // rejected Set Chunk Size left the old size in force.
      co_await c->send(6, rtmp::kMsgVideo, 1, 0, pattern(200));
      EXPECT_TRUE(co_await eventually([&] { return rec.video.size() == 1; }));
    });
    // One line for the Set Chunk Size with 3 bytes and one for the Window Acknowledgement Size
    // with 2; both need 4.
    EXPECT_EQ(cap.count("rtmp_server - ERROR - Error at chunk"), 2u);
    EXPECT_FALSE(cap.contains("Client chunk size set"));
  }
  // Zero, the top bit alone, and all bits set. The log must show them as unsigned numbers, for
  // instance 2147483648 for the second.
  for (std::uint32_t bad : {0u, 0x80000000u, 0xFFFFFFFFu}) {
    logging::Capture cap;
    Recorder rec;
    with_server(rec, [&](IngestServer& server) -> asio::awaitable<void> {
      auto c = co_await ScriptClient::connect(server.bound_port());
      co_await c->handshake();
      co_await c->send(2, rtmp::kMsgSetChunkSize, 0, 0, rtmp::set_chunk_size_body(bad));
      EXPECT_TRUE(co_await c->closed_by_peer()) << bad;
    });
    EXPECT_TRUE(cap.contains("rtmp_server - ERROR - Invalid chunk size " + std::to_string(bad))) << bad;
    EXPECT_EQ(rec.disconnects, 1);
  }
}

// The progress line comes every 500 chunks, but no more often than its interval allows: a client
// that sends 1-byte chunks gets no more lines than one that sends whole messages.
TEST(IngestMedia, StatsLineEvery500ChunksAtMostOncePerInterval) {
  struct Case {
    const char* name;
    std::chrono::milliseconds interval;
    std::size_t lines;
  };
  // 5000 chunks pass the 500 mark ten times. Without an interval each gives a line; with an hour
  // only the first does, which shows that the first line does not have to wait for the interval.
  for (const Case& k : {Case{"no interval", 0ms, 10}, Case{"an hour", std::chrono::hours(1), 1}}) {
    logging::Capture cap;
    Recorder rec;
    auto cfg = loopback_config();
    cfg.stats_log_interval = k.interval;
    with_server(rec, [&](IngestServer& server) -> asio::awaitable<void> {
      auto c = co_await ScriptClient::connect(server.bound_port());
      co_await c->handshake();
      // The Set Chunk Size is chunk 1; the 4999 bytes of the video message are the other 4999.
      co_await c->set_chunk_size(1);
      co_await c->send(6, rtmp::kMsgVideo, 1, 0, pattern(4999));
      EXPECT_TRUE(co_await eventually([&] { return rec.video.size() == 1; })) << k.name;
    }, cfg);
    EXPECT_EQ(cap.count("[Stats] chunks="), k.lines) << k.name;
    // At chunk 500 the video message is still incomplete, so only the Set Chunk Size counts as a
    // message.
    EXPECT_TRUE(cap.contains("[Stats] chunks=500, messages=1, video=0, audio=0")) << k.name;
    // Chunk 5000 completes the video message, and the line already includes it, so the counters
    // are raised before the line is written. With the hour's interval this line is held back.
    EXPECT_EQ(cap.contains("[Stats] chunks=5000, messages=2, video=1, audio=0"), k.lines == 10) << k.name;
    // The closing totals are not subject to the interval; they appear in both cases.
    EXPECT_TRUE(cap.contains("Connection closed after 5000 chunks, 2 messages")) << k.name;
    EXPECT_TRUE(cap.contains("Message processing loop ended. Total chunks: 5000, messages: 2")) << k.name;
  }
}

// An exception from the connect callback ends the connection before any message is read. The
// disconnect callback still runs, so an owner whose connect handler failed halfway gets its chance
// to clean up.
TEST(IngestLifecycle, FailingConnectCallbackEndsTheConnection) {
  logging::Capture cap;
  Recorder rec;
  rec.fail_connect_with = "controller not ready";
  with_server(rec, [&](IngestServer& server) -> asio::awaitable<void> {
    auto c = co_await ScriptClient::connect(server.bound_port());
    co_await c->handshake();
    EXPECT_TRUE(co_await c->closed_by_peer());
  });
  EXPECT_EQ(rec.connects, 1);
  EXPECT_EQ(rec.disconnects, 1);
  // The connection already counts as connected when the connect callback runs, not only after it
  // has returned.
  EXPECT_TRUE(rec.connected_flag_seen_in_connect);
  EXPECT_TRUE(cap.contains("rtmp_server - ERROR - Connection error: controller not ready"));
  EXPECT_FALSE(cap.contains("Starting message processing"));
  EXPECT_TRUE(cap.contains("Connection closed: 127.0.0.1:"));
}

TEST(IngestLifecycle, ResetByTheEncoderEndsTheReadLoop) {
  logging::Capture cap;
  Recorder rec;
  with_server(rec, [&](IngestServer& server) -> asio::awaitable<void> {
    // A plain socket instead of the scripted client, because the test needs to set the linger
    // option itself. The handshake is therefore written out by hand.
    tcp::socket s(co_await asio::this_coro::executor);
    co_await s.async_connect({asio::ip::make_address("127.0.0.1"), server.bound_port()}, asio::use_awaitable);
    Bytes hs{3};
    hs.resize(1 + 1536);
    co_await asio::async_write(s, asio::buffer(hs), asio::use_awaitable);
    Bytes reply(3073);
    co_await asio::async_read(s, asio::buffer(reply), asio::use_awaitable);
    Bytes c2(1536);
    co_await asio::async_write(s, asio::buffer(c2), asio::use_awaitable);
    // Without this wait the reset could hit the handshake instead of the message loop, which is a
    // different path with different log lines.
    EXPECT_TRUE(co_await eventually([&] { return rec.connects == 1; }));
    // Lingering for zero seconds makes close() drop the connection with a reset instead of the
    // orderly end of stream that a normal close sends.
    s.set_option(asio::socket_base::linger(true, 0));
    s.close();  // RST
    EXPECT_TRUE(co_await eventually([&] { return rec.disconnects == 1; }));
  });
  EXPECT_TRUE(cap.contains("Message processing loop ended"));
  EXPECT_TRUE(cap.contains("Connection closed: 127.0.0.1:"));
}

// Drives an IngestConnection directly, without a server around it, because the test has to hold
// the task that it cancels.
TEST(IngestLifecycle, CancelledConnectionStillReportsItsEnd) {
  logging::Capture cap;
  asio::io_context io;
  // Makes a connected pair of sockets on a free loopback port. The blocking connect returns before
  // accept is called because the system completes it in the listen backlog. The acceptor is gone
  // once the lambda returns; the pair does not need it.
  auto [server_side, client_side] = [&] {
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(io);
    client.connect(acc.local_endpoint());
    return std::pair{acc.accept(), std::move(client)};
  }();
  Recorder rec;
  auto conn = std::make_shared<IngestConnection>(std::make_shared<net::AsyncStream>(std::move(server_side)),
                                                 rec.callbacks());
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    ScriptClient c(std::move(client_side));
    // The lambda holds its own shared pointer, so the connection lives at least as long as the
    // task that runs it.
    auto task = net::Task::spawn(io.get_executor(), [conn]() { return conn->run(); });
    co_await c.handshake();
    // Cancelling earlier would interrupt the handshake; here the connection is already waiting for
    // messages.
    EXPECT_TRUE(co_await eventually([&] { return rec.connects == 1; }));
    task.cancel();
    auto failure = co_await task.join();
    EXPECT_FALSE(failure);  // run() absorbs its own cancellation
    // Checked without waiting: the disconnect callback has to be finished by the time join()
    // returns.
    EXPECT_EQ(rec.disconnects, 1);
    EXPECT_TRUE(co_await c.closed_by_peer());
    done = true;
  }, asio::detached);
  // The coroutine refers to locals of this function, so it has to run to its end in here. The
  // limit keeps a hanging connection from blocking the test program, and done tells a finished run
  // from one that was cut off.
  io.run_for(std::chrono::seconds(20));
  EXPECT_TRUE(done);
  EXPECT_TRUE(cap.contains("rtmp_server - INFO - Connection cancelled"));
  EXPECT_TRUE(cap.contains("Connection closed: 127.0.0.1:"));
  // Cancellation is an ordinary way to end and is logged as information, not as an error.
  EXPECT_FALSE(cap.contains("ERROR"));
}

// Up to 8 characters nothing of the key is shown, since its first 8 would be all of it. From 9 on
// the first 8 appear, followed by the dots.
TEST(IngestLifecycle, ShownKeyForms) {
  EXPECT_EQ(shown_key(""), "...");
  EXPECT_EQ(shown_key("abcdefgh"), "...");
  EXPECT_EQ(shown_key("abcdefghi"), "abcdefgh...");
  EXPECT_EQ(shown_key("live_123456789012"), "live_123...");
}

}  // namespace
}  // namespace velmora::testing
