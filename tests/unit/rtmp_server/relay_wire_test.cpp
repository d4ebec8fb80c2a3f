// The bytes the relay puts on the wire: handshake, the connection sequence, media framing and the
// graceful close, checked byte for byte at a scripted destination.
#include <chrono>

#include "relay_fixture.h"

namespace velmora::relay_test {
namespace {

using RelayWire = RelayFixture;

// Builds the connect body in the order the relay must send it: the name, transaction 1, then an
// object opened by 0x03 and closed by kAmfObjectEnd. The caller compares bytes, so moving a
// property here fails the test even though the object would mean the same. The hex values include
// their type marker: 01 00 is the boolean false, and 00 3F F0 with six zero bytes is the number 1.
Bytes expected_connect_body(const std::string& tc_url, const std::string& swf_url) {
  return cat({amf_str("connect"), amf_num(1), Bytes{0x03},
              amf_key("app"), amf_str("app"),
              amf_key("type"), amf_str("nonprivate"),
              amf_key("flashVer"), amf_str("FMLE/3.0 (compatible; FMSc/1.0)"),
              amf_key("swfUrl"), amf_str(swf_url),
              amf_key("tcUrl"), amf_str(tc_url),
              amf_key("fpad"), hex("01 00"),
              amf_key("capabilities"), hex("00 40 6D E0 00 00 00 00 00"),
              amf_key("audioCodecs"), hex("00 40 AB EE 00 00 00 00 00"),
              amf_key("videoCodecs"), hex("00 40 6F 80 00 00 00 00 00"),
              amf_key("videoFunction"), hex("00 3F F0 00 00 00 00 00 00"),
              amf_key("objectEncoding"), hex("00 00 00 00 00 00 00 00 00"),
              kAmfObjectEnd});
}

// The script takes exact byte counts from the relay, so an extra or missing byte at one step
// shifts the bytes compared at the later steps as well.
TEST_F(RelayWire, ConnectionSequenceIsByteExact) {
  const std::string url = peer.url();
  // Taken before the relay connects, which makes it a lower bound for the time in C1. The cast
  // matches the 32-bit width of that field.
  const auto before = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  auto script = [&]() -> asio::awaitable<void> {
    co_await peer.accept();
    // The argument is the time the peer puts in S1. It is a recognisable value so that its echo
    // can be found in C2 below.
    auto h = co_await peer.serve_handshake(0xA1B2C3D4);
    // C0 + C1: version 3, the client's time in seconds, four zero bytes, random bytes.
    EXPECT_EQ(h.c0c1.size(), 1537u);
    EXPECT_EQ(h.c0c1[0], 3);
    auto t = rtmp::load_be32(h.c0c1.data() + 1);
    EXPECT_GE(t, before);
    EXPECT_LE(t, before + 30);
    EXPECT_EQ(slice(h.c0c1, 5, 4), Bytes(4, 0));
    // The fields add up to the 1537 bytes: 1 + 4 + 4 + 1528. The random part is checked just for
    // not being all zero, since its content can't be predicted.
    EXPECT_NE(slice(h.c0c1, 9, 1528), Bytes(1528, 0));
    // C2 echoes S1 around the client's own time.
    EXPECT_EQ(h.c2.size(), 1536u);
    EXPECT_EQ(slice(h.c2, 0, 4), hex("A1 B2 C3 D4"));
    EXPECT_EQ(slice(h.c2, 8, 1528), slice(h.s1, 8, 1528));
    EXPECT_GE(rtmp::load_be32(h.c2.data() + 4), before);

    // Set Chunk Size 4096 on chunk stream 2, in one chunk.
    EXPECT_EQ(to_hex(co_await peer.read(16)), to_hex(hex("02 00 00 00 00 00 04 01 00 00 00 00 00 00 10 00")));

    // connect: one chunk on chunk stream 3. Without a port in the URL the body is 282 bytes; the
    // test's URL names its port, which tcUrl carries and swfUrl leaves out.
    auto body = expected_connect_body(url, "rtmp://127.0.0.1/app");
    // With a port such as 54321 the URL grows from 20 to 26 characters, and as one property
    // carries it in full the body is 282 + 6 = 288 bytes.
    EXPECT_EQ(body.size(), 282u + (url.size() - std::string("rtmp://127.0.0.1/app").size()));
    auto header = command_header(0x03, body.size());
    EXPECT_EQ(to_hex(co_await peer.read(12)), to_hex(header));
    // The body can be read in one piece because it is shorter than the 4096 bytes announced above.
    // At the protocol's default of 128 a fmt 3 header would sit after byte 128.
    EXPECT_EQ(to_hex(co_await peer.read(body.size())), to_hex(body));
    co_await peer.write(result_msg(1));

    // releaseStream, FCPublish and createStream back to back, with their transaction numbers.
    std::vector<Bytes> commands{command_body("releaseStream", 2, {kAmfNull, amf_str(kKey)}),
                                command_body("FCPublish", 3, {kAmfNull, amf_str(kKey)}),
                                command_body("createStream", 4, {kAmfNull})};
    // All three commands are read before any reply is written, so a relay that waited for an
    // answer to releaseStream or FCPublish would stall here. Transactions 2 and 3 stay unanswered,
    // and the connection must succeed all the same.
    for (auto& expected : commands) {
      auto want = cat({command_header(0x03, expected.size()), expected});
      EXPECT_EQ(to_hex(co_await peer.read(want.size())), to_hex(want));
    }
    co_await peer.write(result_msg(4));

    // publish on chunk stream 4, message stream 1, transaction 0, type "live".
    auto publish = command_body("publish", 0, {kAmfNull, amf_str(kKey), amf_str("live")});
    auto want_publish = cat({command_header(0x04, publish.size(), 1), publish});
    EXPECT_EQ(to_hex(co_await peer.read(want_publish.size())), to_hex(want_publish));
    co_await peer.write(status_msg("status", "NetStream.Publish.Start"));
  };
  run(script(), expect_connect(true));

  EXPECT_TRUE(relay->is_connected());
  EXPECT_TRUE(relay->stats().is_connected);
  EXPECT_GT(relay->stats().start_time, 0);
  EXPECT_FALSE(relay->last_connection_error());
  EXPECT_TRUE(cap.contains("Connecting to 127.0.0.1:" + std::to_string(peer.port())));
  EXPECT_TRUE(cap.contains("Forwarder handshake complete"));
  EXPECT_TRUE(cap.contains("Forwarder: connect response received (1 messages)"));
  EXPECT_TRUE(cap.contains("Forwarder: createStream response received (1 messages)"));
  // The confirmation ends the waiting: there is no second publish wait.
  EXPECT_EQ(cap.count("Forwarder: publish response received ("), 1u);
  // The count above leaves room for one such line whatever its number; this one fixes that number
  // at 1.
  EXPECT_EQ(cap.count("Forwarder: publish response received (1 messages)"), 1u);
  EXPECT_TRUE(cap.contains("INFO - Connected to Twitch: " + url));
}

// ---- media framing --------------------------------------------------------------------------------

struct FrameCase {
  // Becomes the suffix of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  // Picks the send method, the message type in the expected bytes (9 or 8) and the frame counter
  // that is checked.
  bool video;
  std::size_t size;
  std::int64_t timestamp;  // relative to a first message sent at 0
  const char* header;      // the fmt 0 header
  const char* continuation;  // each fmt 3 header, "" when the body fits one chunk
};

// GoogleTest builds a new fixture for each row, so the timestamp base and the counters of one case
// don't carry over to the next.
class RelayFraming : public RelayFixture, public ::testing::WithParamInterface<FrameCase> {};

// Sends a one-byte message to fix the base, then the row's message, and compares the second with
// chunks assembled here. For 10000 bytes that is a 12-byte header, 4096 bytes, C4, 4096 bytes, C4
// and 1808 bytes, 10014 in all.
TEST_P(RelayFraming, MessageGoesOutAsFmt0ThenFmt3ChunksOfChunkStream4) {
  const auto& c = GetParam();
  auto payload = pattern(c.size, 9);
  auto script = [&]() -> asio::awaitable<void> {
    co_await peer.accept();
    co_await peer.serve_publish();
    // The message that sets the medium's base at 0.
    auto first = cat({hex(c.video ? "04 00 00 00 00 00 01 09 01 00 00 00" : "04 00 00 00 00 00 01 08 01 00 00 00"),
                      Bytes{0xAA}});
    EXPECT_EQ(to_hex(co_await peer.read(13)), to_hex(first));
    Bytes expected = hex(c.header);
    Bytes cont = hex(c.continuation);
    // The continuation header goes in before the second and later chunks. At 4096 bytes the loop
    // runs once and adds none, at 4097 it adds one before a single byte, and for an empty body it
    // doesn't run, which leaves the header alone.
    for (std::size_t off = 0; off < payload.size(); off += 4096) {
      if (off > 0) expected.insert(expected.end(), cont.begin(), cont.end());
      auto n = std::min<std::size_t>(4096, payload.size() - off);
      expected.insert(expected.end(), payload.begin() + off, payload.begin() + off + n);
    }
    auto got = co_await peer.read(expected.size());
    // Shows the first 40 bytes as hex so that a wrong header is readable in the failure text. The
    // full comparison below prints no dump of a large body.
    EXPECT_EQ(to_hex(slice(got, 0, std::min<std::size_t>(got.size(), 40))),
              to_hex(slice(expected, 0, std::min<std::size_t>(expected.size(), 40))));
    EXPECT_TRUE(got == expected);
    peer.close();
  };
  auto send = [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await relay->connect());
    // Not a coroutine itself: it hands back the awaitable of the chosen method, and the caller
    // awaits it.
    auto send_one = [&](SharedBytes d, std::int64_t ts) {
      return c.video ? relay->send_video(std::move(d), ts) : relay->send_audio(std::move(d), ts);
    };
    SharedBytes first(Bytes{0xAA});
    bool first_ok = co_await send_one(first, 1000);
    EXPECT_TRUE(first_ok);
    // The first message at 1000 set the base, so a row's timestamp of 40 is sent as 1040 and must
    // appear on the wire as 40, or 00 00 28.
    bool ok = co_await send_one(SharedBytes(payload), 1000 + c.timestamp);
    EXPECT_TRUE(ok);
  };
  run(script(), send());
  // The counters work on messages and bodies, not on chunks or headers: the 10000-byte row gives 2
  // packets and 10001 bytes although its second message takes three chunks.
  EXPECT_EQ(relay->stats().packets_sent, 2);
  EXPECT_EQ(relay->stats().bytes_sent, static_cast<std::int64_t>(1 + c.size));
  EXPECT_EQ(c.video ? relay->stats().video_frames : relay->stats().audio_frames, 2);
}

// The rows around 16777215 (FF FF FF) pin the limit of the three-byte time field. From that value
// on the field holds FF FF FF and the real time follows in four bytes, repeated after each C4:
// 20000000 is 01 31 2D 00. One less still fits the short form. For 0x100000005 the low 32 bits
// remain, which is 5.
INSTANTIATE_TEST_SUITE_P(
    Table, RelayFraming,
    ::testing::Values(
        FrameCase{"video10000at40", true, 10000, 40, "04 00 00 28 00 27 10 09 01 00 00 00", "C4"},
        FrameCase{"video5000extended", true, 5000, 20000000, "04 FF FF FF 00 13 88 09 01 00 00 00 01 31 2D 00",
                  "C4 01 31 2D 00"},
        FrameCase{"audioBelowExtended", false, 10, 16777214, "04 FF FF FE 00 00 0A 08 01 00 00 00", ""},
        FrameCase{"audioAtExtended", false, 10, 16777215, "04 FF FF FF 00 00 0A 08 01 00 00 00 00 FF FF FF", ""},
        FrameCase{"audioAboveExtended", false, 5000, 16777216, "04 FF FF FF 00 13 88 08 01 00 00 00 01 00 00 00",
                  "C4 01 00 00 00"},
        FrameCase{"exactlyOneChunk", true, 4096, 33, "04 00 00 21 00 10 00 09 01 00 00 00", "C4"},
        FrameCase{"oneByteOver", true, 4097, 33, "04 00 00 21 00 10 01 09 01 00 00 00", "C4"},
        FrameCase{"emptyBody", false, 0, 0, "04 00 00 00 00 00 00 08 01 00 00 00", ""},
        // Relative time past 32 bits wraps as RTMP time does; the header stays well-formed.
        FrameCase{"wrapsAt32Bits", true, 20, 0x100000005LL, "04 00 00 05 00 00 14 09 01 00 00 00", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Video starts at 5000 and audio at 5021, and each is measured from its own start: video 5033
// becomes 33 and audio 5033 becomes 12. With one shared base the first audio message would show 21
// instead of 0.
TEST_F(RelayWire, TimestampsAreRelativeToTheFirstMessageOfEachMediumAndNeverNegative) {
  auto script = [&]() -> asio::awaitable<void> {
    co_await peer.accept();
    co_await peer.serve_publish();
    std::vector<std::pair<std::uint8_t, std::int64_t>> got;
    for (int i = 0; i < 5; ++i) {
      auto m = co_await peer.read_message();
      got.emplace_back(m.type, m.timestamp);
    }
    // Type 9 is video and 8 is audio. Comparing the whole list also checks that messages arrive in
    // the order they were sent, across both media.
    std::vector<std::pair<std::uint8_t, std::int64_t>> want{{9, 0}, {9, 33}, {8, 0}, {9, 0}, {8, 12}};
    EXPECT_EQ(got, want);
    auto meta = co_await peer.read_message();
    EXPECT_EQ(meta.type, 18);
    EXPECT_EQ(meta.timestamp, 0);
    EXPECT_EQ(meta.stream_id, 1u);
    peer.close();
  };
  auto send = [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await relay->connect());
    auto d = SharedBytes(Bytes{1, 2, 3});
    co_await relay->send_video(d, 5000);
    co_await relay->send_video(d, 5033);
    co_await relay->send_audio(d, 5021);
    // Older than the video base (a sequence header sent at 0 after the base was set): sent at 0,
    // not wrapped to 2^32 - 5000.
    co_await relay->send_video(d, 0);
    co_await relay->send_audio(d, 5033);
    EXPECT_TRUE(co_await relay->send_metadata(SharedBytes(pattern(200))));
  };
  run(script(), send());
  EXPECT_TRUE(cap.contains("INFO - Video timestamp base set to 5000"));
  EXPECT_TRUE(cap.contains("INFO - Audio timestamp base set to 5021"));
  EXPECT_TRUE(cap.contains("INFO - Sending metadata to Twitch (200 bytes)"));
  EXPECT_TRUE(cap.contains("INFO - Metadata sent successfully"));
  // Metadata is not counted.
  EXPECT_EQ(relay->stats().packets_sent, 5);
  // Five messages of three bytes each; the 200 bytes of metadata are left out.
  EXPECT_EQ(relay->stats().bytes_sent, 15);
  EXPECT_EQ(relay->stats().video_frames, 3);
  EXPECT_EQ(relay->stats().audio_frames, 2);
  // Connecting needs answers from the peer, yet it leaves both receive counters at 0.
  EXPECT_EQ(relay->stats().packets_received, 0);
  EXPECT_EQ(relay->stats().bytes_received, 0);
}

TEST_F(RelayWire, MetadataOfTheDataMessageIsPassedOnUnchanged) {
  // The 0x08 array announces zero entries and is then closed by the end marker. The body is 16 +
  // 13 + 5 + 3 = 37 bytes.
  auto meta = cat({amf_str("@setDataFrame"), amf_str("onMetaData"), Bytes{0x08, 0, 0, 0, 0}, kAmfObjectEnd});
  auto script = [&]() -> asio::awaitable<void> {
    co_await peer.accept();
    co_await peer.serve_publish();
    // The length goes in as a single byte, 0x25 for these 37 bytes, so this header is right only
    // while the body stays below 256 bytes. Type 0x12 is 18, the data message.
    auto want = cat({hex("04 00 00 00"), Bytes{0, 0, static_cast<std::uint8_t>(meta.size())}, hex("12 01 00 00 00"), meta});
    EXPECT_EQ(to_hex(co_await peer.read(want.size())), to_hex(want));
    peer.close();
  };
  auto send_meta = [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await relay->connect());
    EXPECT_TRUE(co_await relay->send_metadata(SharedBytes(meta)));
  };
  run(script(), send_meta());
}

// The order of sending shapes the expected text: all video goes first, so its line reports 0 audio
// frames. The times belong to the last message of each run, 99 * 33 = 3267 and 199 * 23 = 4577.
TEST_F(RelayWire, ProgressLinesEveryHundredVideoAndTwoHundredAudioMessages) {
  auto script = [&]() -> asio::awaitable<void> {
    co_await peer.accept();
    co_await peer.serve_publish();
    for (int i = 0; i < 300; ++i) co_await peer.read_message();
    peer.close();
  };
  auto send = [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await relay->connect());
    auto d = SharedBytes(Bytes{1});
    for (int i = 0; i < 100; ++i) co_await relay->send_video(d, i * 33);
    for (int i = 0; i < 200; ++i) co_await relay->send_audio(d, i * 23);
  };
  run(script(), send());
  EXPECT_EQ(cap.count("[Forwarder] Sent 100 video frames, 0 audio frames to Twitch (ts=3267)"), 1u);
  EXPECT_EQ(cap.count("[Forwarder] Sent 200 audio frames to Twitch (ts=4577)"), 1u);
  // Rules out further lines, such as one at the hundredth audio message.
  EXPECT_EQ(cap.count("[Forwarder] Sent"), 2u);
}

// ---- graceful close -------------------------------------------------------------------------------

TEST_F(RelayWire, DisconnectSendsFcUnpublishDeleteStreamPausesAndCloses) {
  auto script = [&]() -> asio::awaitable<void> {
    co_await peer.accept();
    co_await peer.serve_publish();
    auto fcunpublish = command_body("FCUnpublish", 0, {kAmfNull, amf_str(kKey)});
    // The fixed part is 14 bytes for the name, 9 for the number, 1 for the null and 3 for the
    // key's marker and length.
    EXPECT_EQ(fcunpublish.size(), 27 + std::string(kKey).size());
    auto want_fcu = cat({command_header(0x03, fcunpublish.size()), fcunpublish});
    EXPECT_EQ(to_hex(co_await peer.read(want_fcu.size())), to_hex(want_fcu));
    // The length 0x22 is 34: 15 bytes of name, 9 of transaction number, 1 null and 9 for stream
    // number 1. With the 12-byte header that makes the 46 bytes read below.
    auto want_del = cat({hex("03 00 00 00 00 00 22 14 00 00 00 00 02 00 0C"), ascii("deleteStream"),
                         hex("00 00 00 00 00 00 00 00 00 05 00 3F F0 00 00 00 00 00 00")});
    EXPECT_EQ(to_hex(co_await peer.read(46)), to_hex(want_del));
    EXPECT_TRUE(co_await peer.wait_closed_by_relay());
    // Nothing may follow deleteStream before the connection closes.
    EXPECT_EQ(peer.stray_bytes(), 0u);
  };
  auto send = [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await relay->connect());
    co_await relay->disconnect();
    EXPECT_FALSE(relay->is_connected());
    EXPECT_FALSE(relay->stats().is_connected);
    // A second call has nothing left to do.
    co_await relay->disconnect();
  };
  run(script(), send());
  // One pause of 0.1 seconds in total, which also shows that the second disconnect call didn't
  // pause again.
  EXPECT_EQ(sleeps, std::vector<double>{0.1});
  EXPECT_EQ(cap.count("INFO - Disconnected from Twitch (graceful)"), 1u);
  EXPECT_TRUE(cap.contains("DEBUG - Sent FCUnpublish"));
  EXPECT_TRUE(cap.contains("DEBUG - Sent deleteStream"));
}

TEST_F(RelayWire, FcUnpublishWithALongKeyIsChunkedLikeEveryCommand) {
  const std::string long_key(5000, 'k');
  // Replaces the fixture's relay, so it has to come before anything connects.
  make_relay(peer.url(), long_key);
  auto script = [&]() -> asio::awaitable<void> {
    co_await peer.accept();
    co_await peer.serve_publish();
    auto body = command_body("FCUnpublish", 0, {kAmfNull, amf_str(long_key)});
    EXPECT_EQ(body.size(), 5027u);
    // C3 is a fmt 3 header on chunk stream 3, where commands travel. The 5027-byte body splits
    // into 4096 and 931 bytes. Without that byte the receiver would take body data for the next
    // chunk's header.
    auto expected = cat({command_header(0x03, body.size()), slice(body, 0, 4096), Bytes{0xC3}, slice(body, 4096, 931)});
    EXPECT_TRUE(co_await peer.read(expected.size()) == expected);
    // Reading a whole message here works only if the chunked command ended exactly where expected.
    auto del = co_await peer.read_message();
    EXPECT_EQ(del.command().name, "deleteStream");
    EXPECT_TRUE(co_await peer.wait_closed_by_relay());
  };
  auto send = [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await relay->connect());
    co_await relay->disconnect();
  };
  run(script(), send());
}

}  // namespace
}  // namespace velmora::relay_test
