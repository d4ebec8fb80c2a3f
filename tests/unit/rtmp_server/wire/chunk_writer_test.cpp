/*
 * Checks how a message is cut into RTMP chunks: a full header before the first piece, then a short
 * marker before each later piece. The table compares flat output from append_chunked with the
 * piece list built by chunk_message, so both routes must yield the same bytes. Further tests cover
 * sharing the body, refilling one message through chunk_message_into, and refusing bad input
 * before anything changes. The last ones fix the bytes of the control bodies and of four control
 * messages appended in a row.
 */
#include "rtmp_server/wire/chunk_writer.h"

#include <gtest/gtest.h>

#include "hex.h"
#include "rtmp_server/wire/message.h"

namespace velmora::rtmp {
namespace {

using testing::cat;
using testing::hex;
using testing::pattern;
using testing::to_hex;

// Half-open range, so neighbouring slices share a boundary without repeating a byte: 0 to 4096,
// then 4096 to 8192. It needs from <= to <= v.size().
std::vector<std::uint8_t> slice(const std::vector<std::uint8_t>& v, std::size_t from, std::size_t to) {
  return {v.begin() + from, v.begin() + to};
}

TEST(ChunkWriter, WorkedExamples) {
  auto b10000 = pattern(10000), b5000 = pattern(5000), b10 = pattern(10), b200 = pattern(200);
  struct Row {
    const char* name;
    OutHeader header;
    std::vector<std::uint8_t> body;
    std::uint32_t chunk_size;
    std::vector<std::uint8_t> expected;
  };
  // Reading the first row: 04 is header format 0 on chunk stream 4, 000028 is timestamp 40, 002710
  // is length 10000, 09 is the type, and 01000000 is stream id 1 in little-endian order, unlike
  // the other fields. A continuation is one byte, 0xc0 | 4 = c4. From timestamp 0xffffff on, the
  // three-byte field holds ffffff and the real value follows in four bytes, so 16777214 is the
  // last one written in place.
  const Row rows[] = {
      {"video 10000 bytes at 40 ms", {4, kMsgVideo, 1, 40}, b10000, 4096,
       cat({hex("04 000028 002710 09 01000000"), slice(b10000, 0, 4096), hex("c4"), slice(b10000, 4096, 8192),
            hex("c4"), slice(b10000, 8192, 10000)})},
      {"video with extended timestamp repeated in continuations", {4, kMsgVideo, 1, 20000000}, b5000, 4096,
       cat({hex("04 ffffff 001388 09 01000000 01312d00"), slice(b5000, 0, 4096), hex("c4 01312d00"),
            slice(b5000, 4096, 5000)})},
      {"audio just below the extended range", {4, kMsgAudio, 1, 16777214}, b10, 4096,
       cat({hex("04 fffffe 00000a 08 01000000"), b10})},
      {"audio at the first extended timestamp", {4, kMsgAudio, 1, 16777215}, b10, 4096,
       cat({hex("04 ffffff 00000a 08 01000000 00ffffff"), b10})},
      {"data message", {4, kMsgDataAmf0, 1, 0}, b200, 4096, cat({hex("04 000000 0000c8 12 01000000"), b200})},
      {"ingest control message on chunk stream 2", {2, kMsgSetChunkSize, 0, 0}, hex("00001000"), 128,
       hex("02 000000 000004 01 00000000 00001000")},
      {"user control stream begin 1", {2, kMsgUserControl, 0, 0}, user_control_body(0, 1), 128,
       hex("02 000000 000006 04 00000000 0000 00000001")},
      {"body of exactly one chunk", {2, kMsgVideo, 1, 0}, pattern(128), 128,
       cat({hex("02 000000 000080 09 01000000"), pattern(128)})},
      {"one byte more adds a continuation", {2, kMsgVideo, 1, 0}, pattern(129), 128,
       cat({hex("02 000000 000081 09 01000000"), slice(pattern(129), 0, 128), hex("c2"), slice(pattern(129), 128, 129)})},
      {"empty body is the header alone", {3, kMsgCommandAmf0, 0, 0}, {}, 4096, hex("03 000000 000000 14 00000000")},
  };
  for (auto& row : rows) {
    std::vector<std::uint8_t> flat;
    // The vector starts empty in each pass because append_chunked adds to what is already there.
    append_chunked(flat, row.header, row.body, row.chunk_size);
    EXPECT_EQ(to_hex(flat), to_hex(row.expected)) << row.name;
    auto chunked = chunk_message(row.header, SharedBytes(row.body), row.chunk_size);
    EXPECT_EQ(chunked.flatten(), row.expected) << row.name;
    EXPECT_EQ(chunked.total_size(), row.expected.size()) << row.name;
    // The size is computed without a chunk stream id, which works as long as the id fits in the
    // first header byte. For the extended video row it is 12 + 4 for the first header and 1 + 4
    // for the continuation, 21 bytes in all.
    EXPECT_EQ(chunk_headers_size(row.header.timestamp, row.body.size(), row.chunk_size),
              row.expected.size() - row.body.size())
        << row.name;
  }
}

TEST(ChunkWriter, ChunkedMessageSharesTheBodyInsteadOfCopyingIt) {
  SharedBytes body(pattern(10000));
  auto m = chunk_message({4, kMsgVideo, 1, 40}, body, 4096);
  // Compares storage, not contents, so an equal copy of the body would fail here.
  EXPECT_TRUE(m.body.same_storage(body));
  ASSERT_EQ(m.pieces.size(), 6u);  // header, piece, C4, piece, C4, piece
  EXPECT_TRUE(m.pieces[1].from_body);
  // Two full chunks come before the last piece: 2 * 4096 = 8192, which leaves 10000 - 8192 = 1808
  // bytes.
  EXPECT_EQ(m.pieces[5].offset, 8192u);
  EXPECT_EQ(m.pieces[5].size, 1808u);
  // Header bytes lie apart from the body: 12 for the full header and one for each of the two
  // continuations.
  EXPECT_EQ(m.headers.size(), 14u);
}

TEST(ChunkWriter, RefusesWhatTheHeaderCannotCarry) {
  std::vector<std::uint8_t> out;
  // A one-byte basic header has six bits for the chunk stream id, so 63 is the highest it can
  // hold. The values 0 and 1 are reserved there to announce longer forms, which is why 1 is
  // refused below.
  EXPECT_THROW(append_chunked(out, {64, kMsgVideo, 1, 0}, pattern(1), 128), std::invalid_argument);
  EXPECT_THROW(append_chunked(out, {1, kMsgVideo, 1, 0}, pattern(1), 128), std::invalid_argument);
  // With a chunk size of zero, no piece could ever advance through the body.
  EXPECT_THROW(append_chunked(out, {4, kMsgVideo, 1, 0}, pattern(1), 0), std::invalid_argument);
  // The header gives the message length in three bytes, so a body one byte over the limit must be
  // refused, not sent with a cut-off length.
  std::vector<std::uint8_t> huge(kMaxMessageLength + 1);
  EXPECT_THROW(chunk_message({4, kMsgVideo, 1, 0}, SharedBytes(std::move(huge)), 4096), std::invalid_argument);
  // The refusals come before the first byte is written, so a caller's buffer never holds half a
  // message.
  EXPECT_TRUE(out.empty());
}

TEST(ChunkWriter, FramingIntoAReusedMessageMatchesAFreshOne) {
  // One message framed over and over, as a sender does: nothing of an earlier, larger message may
  // leak into a later one, and the vectors keep the room they already had.
  struct Row {
    const char* name;
    OutHeader header;
    std::size_t body_size;
    std::uint32_t chunk_size;
  };
  // Order matters: the largest message comes first, so leftovers would show in the rows after it.
  // It makes 391 chunks with 12 + 390 = 402 header bytes, while the next row needs one chunk and
  // 12. Extended timestamps are then switched on and off again.
  const Row rows[] = {
      {"large video in many chunks", {6, kMsgVideo, 1, 40}, 50000, 128},
      {"small audio in one chunk", {4, kMsgAudio, 1, 63}, 20, 4096},
      {"extended timestamp repeated in continuations", {6, kMsgVideo, 1, 0x01000000}, 9000, 4096},
      {"empty body", {3, kMsgDataAmf0, 1, 7}, 0, 4096},
      {"back to a plain timestamp", {5, kMsgVideo, 1, 100}, 4097, 4096},
  };
  ChunkedMessage reused;
  for (auto& row : rows) {
    // The seed is the low byte of the chunk size, 128 for the first row and 0 for the others, so
    // the large body differs from the next ones from its first byte.
    SharedBytes body(pattern(row.body_size, static_cast<std::uint8_t>(row.chunk_size)));
    chunk_message_into(reused, row.header, body, row.chunk_size);
    auto fresh = chunk_message(row.header, body, row.chunk_size);
    EXPECT_EQ(reused.flatten(), fresh.flatten()) << row.name;
    EXPECT_EQ(reused.total_size(), fresh.total_size()) << row.name;
    EXPECT_EQ(reused.headers, fresh.headers) << row.name;
    EXPECT_EQ(reused.pieces.size(), fresh.pieces.size()) << row.name;
    EXPECT_TRUE(reused.body.same_storage(body)) << row.name;
  }
  // The first (largest) message set the capacity; a smaller one later allocates nothing.
  chunk_message_into(reused, rows[0].header, SharedBytes(pattern(rows[0].body_size)), rows[0].chunk_size);
  // Taken after the large message is framed again, since the loop ended on a smaller one.
  // Unchanged addresses after the next call show that neither vector was reallocated.
  const auto* headers_at = reused.headers.data();
  const auto* pieces_at = reused.pieces.data();
  chunk_message_into(reused, rows[1].header, SharedBytes(pattern(rows[1].body_size)), rows[1].chunk_size);
  EXPECT_EQ(reused.headers.data(), headers_at);
  EXPECT_EQ(reused.pieces.data(), pieces_at);
}

TEST(ChunkWriter, ARefusedHeaderLeavesTheReusedMessageAsItWas) {
  SharedBytes body(pattern(10000));
  ChunkedMessage m;
  chunk_message_into(m, {4, kMsgVideo, 1, 40}, body, 4096);
  // A flattened copy, so it still holds the old bytes if a refused call alters m.
  const auto before = m.flatten();
  const auto pieces = m.pieces.size();
  // Both refused calls bring a different body and timestamp, so a check made after assigning any
  // of them would show up in the comparisons below.
  EXPECT_THROW(chunk_message_into(m, {64, kMsgVideo, 1, 80}, SharedBytes(pattern(5)), 4096), std::invalid_argument);
  EXPECT_THROW(chunk_message_into(m, {4, kMsgVideo, 1, 80}, SharedBytes(pattern(5)), 0), std::invalid_argument);
  EXPECT_EQ(m.flatten(), before);
  EXPECT_EQ(m.pieces.size(), pieces);
  EXPECT_TRUE(m.body.same_storage(body));
}

TEST(ControlMessages, Bodies) {
  EXPECT_EQ(to_hex(set_chunk_size_body(4096)), "00 00 10 00");
  EXPECT_EQ(to_hex(window_ack_size_body(2500000)), "00 26 25 a0");
  // The limit type is a single byte after the four-byte window size, which makes this body five
  // bytes long.
  EXPECT_EQ(to_hex(set_peer_bandwidth_body(2500000, kPeerBandwidthDynamic)), "00 26 25 a0 02");
  // The event type takes two bytes and the stream id four, both big-endian.
  EXPECT_EQ(to_hex(user_control_body(kUserControlStreamBegin, 1)), "00 00 00 00 00 01");
  EXPECT_EQ(to_hex(ack_body(0x01020304)), "01 02 03 04");
  EXPECT_EQ(to_hex(abort_body(5)), "00 00 00 05");
}

// Each message has a 12-byte header and fits in one chunk, so the total is 16 + 17 + 18 + 16 = 67.
TEST(ControlMessages, ConnectPreambleIs67Bytes) {
  std::vector<std::uint8_t> out;
  append_chunked(out, {2, kMsgWindowAckSize, 0, 0}, window_ack_size_body(2500000), 128);
  append_chunked(out, {2, kMsgSetPeerBandwidth, 0, 0}, set_peer_bandwidth_body(2500000, 2), 128);
  append_chunked(out, {2, kMsgUserControl, 0, 0}, user_control_body(0, 0), 128);
  append_chunked(out, {2, kMsgSetChunkSize, 0, 0}, set_chunk_size_body(4096), 128);
  EXPECT_EQ(to_hex(out), to_hex(hex("02 000000 000004 05 00000000 002625A0"
                                    "02 000000 000005 06 00000000 002625A0 02"
                                    "02 000000 000006 04 00000000 0000 00000000"
                                    "02 000000 000004 01 00000000 00001000")));
  EXPECT_EQ(out.size(), 67u);
}

}  // namespace
}  // namespace velmora::rtmp
