#include "rtmp_server/wire/chunk_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "hex.h"
#include "rtmp_server/wire/byte_order.h"
#include "rtmp_server/wire/chunk_writer.h"

namespace velmora::rtmp {
namespace {

using testing::cat;
using testing::hex;
using testing::pattern;
using Event = ChunkReader::Event;

struct Got {
  std::uint8_t type;
  std::uint32_t stream_id;
  std::int64_t timestamp;
  std::vector<std::uint8_t> body;
  std::uint32_t cs_id;
};

struct Run {
  std::vector<Got> messages;
  int skipped = 0;
  int chunk_ends = 0;
};

// Feeds `bytes` in pieces of `step` bytes (0 = all at once); applies Set Chunk Size messages the
// way a connection does.
Run feed_all(ChunkReader& r, const std::vector<std::uint8_t>& bytes, std::size_t step = 0) {
  Run run;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t len = step ? std::min(step, bytes.size() - pos) : bytes.size() - pos;
    std::span<const std::uint8_t> piece(bytes.data() + pos, len);
    while (!piece.empty()) {
      Event ev;
      auto used = r.feed(piece, ev);
      piece = piece.subspan(used);
      pos += used;
      if (ev == Event::message) {
        auto m = r.take_message();
        if (m.type == kMsgSetChunkSize && m.body.size() == 4) r.set_chunk_size(load_be32(m.body.data()));
        run.messages.push_back({m.type, m.stream_id, m.timestamp, {m.body.span().begin(), m.body.span().end()}, m.cs_id});
      } else if (ev == Event::chunk_skipped) {
        ++run.skipped;
      } else if (ev == Event::chunk_end) {
        ++run.chunk_ends;
      }
    }
  }
  return run;
}

TEST(BasicHeader, DecodesAllThreeForms) {
  struct Row {
    const char* bytes;
    int fmt;
    std::uint32_t cs_id;
    std::size_t size;
  };
  const Row rows[] = {
      {"03", 0, 3, 1},       {"c4", 3, 4, 1},         {"42", 1, 2, 1},       {"bf", 2, 63, 1},
      {"00 00", 0, 64, 2},   {"00 ff", 0, 319, 2},    {"80 05", 2, 69, 2},   {"01 00 01", 0, 320, 3},
      {"01 ff ff", 0, 65599, 3}, {"41 10 01", 1, 336, 3},
  };
  for (auto& row : rows) {
    auto b = hex(row.bytes);
    EXPECT_EQ(basic_header_extra(b[0]) + 1, row.size) << row.bytes;
    auto h = parse_basic_header(b);
    EXPECT_EQ(h.fmt, row.fmt) << row.bytes;
    EXPECT_EQ(h.cs_id, row.cs_id) << row.bytes;
    EXPECT_EQ(h.size, row.size) << row.bytes;
  }
}

TEST(ChunkReader, ReadsLongChunkStreamIdsThroughTheReader) {
  // A zero-length message on chunk stream 320 (3-byte form) and one on 64 (2-byte form).
  auto bytes = hex("01 00 01  00 00 07 000000 14 00000000   00 00  00 00 08 000000 14 00000000");
  ChunkReader r;
  auto run = feed_all(r, bytes);
  ASSERT_EQ(run.messages.size(), 2u);
  EXPECT_EQ(run.messages[0].cs_id, 320u);
  EXPECT_EQ(run.messages[0].timestamp, 7);
  EXPECT_EQ(run.messages[1].cs_id, 64u);
  EXPECT_EQ(r.chunk_count(), 2u);
}

// Each row: a chunk stream as bytes and the messages it must yield (type, stream id, timestamp, size).
struct StreamCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  std::vector<std::tuple<std::uint8_t, std::uint32_t, std::int64_t, std::size_t>> expected;
  int skipped = 0;
};

std::vector<StreamCase> stream_cases() {
  auto b128 = pattern(128), b44 = pattern(44), b10 = pattern(10);
  return {
      {"fmt0 300 bytes over three 128-byte chunks",
       cat({hex("06 000064 00012c 09 01000000"), b128, hex("c6"), b128, hex("c6"), b44}),
       {{9, 1, 100, 300}}},
      {"fmt1 adds its delta; fmt3 starting a message adds the same delta again",
       cat({hex("04 0003e8 00000a 08 01000000"), b10, hex("44 000028 00000a 08"), b10, hex("c4"), b10}),
       {{8, 1, 1000, 10}, {8, 1, 1040, 10}, {8, 1, 1080, 10}}},
      {"fmt2 keeps length and type; fmt3 repeats its delta",
       cat({hex("04 000000 00000a 08 01000000"), b10, hex("84 000017"), b10, hex("c4"), b10, hex("c4"), b10}),
       {{8, 1, 0, 10}, {8, 1, 23, 10}, {8, 1, 46, 10}, {8, 1, 69, 10}}},
      {"fmt3 right after fmt0 takes the fmt0 timestamp as its delta",
       cat({hex("04 000021 00000a 08 01000000"), b10, hex("c4"), b10}),
       {{8, 1, 33, 10}, {8, 1, 66, 10}}},
      {"zero-length message completes with its header",
       hex("05 000005 000000 12 01000000"),
       {{18, 1, 5, 0}}},
      {"fmt2 on a new chunk stream is an empty type-0 message at its delta",
       hex("87 000050"),
       {{0, 0, 0x50, 0}}},
      {"fmt3 on a new chunk stream is skipped; the next byte starts a chunk",
       cat({hex("c9"), hex("05 000005 000000 12 01000000")}),
       {{18, 1, 5, 0}}, 1},
      {"fmt0 extended timestamp, repeated on each continuation chunk",
       cat({hex("06 ffffff 00012c 09 01000000 01000000"), b128, hex("c6 01000000"), b128, hex("c6 01000000"), b44}),
       {{9, 1, 16777216, 300}}},
      {"fmt1 extended delta",
       cat({hex("04 000010 00000a 08 01000000"), b10, hex("44 ffffff 00000a 08 01000000"), b10}),
       {{8, 1, 16, 10}, {8, 1, 16 + 16777216, 10}}},
      {"fmt3 new message on an extended chunk stream takes the 4 bytes as its delta",
       cat({hex("04 ffffff 00000a 08 01000000 01000000"), b10, hex("c4 00000017"), b10}),
       {{8, 1, 16777216, 10}, {8, 1, 16777216 + 23, 10}}},
      {"a fmt0 header without extension clears the chunk stream's mark",
       cat({hex("04 ffffff 00000a 08 01000000 01000000"), b10, hex("04 000064 00000a 08 01000000"), b10,
            hex("c4"), b10}),
       {{8, 1, 16777216, 10}, {8, 1, 100, 10}, {8, 1, 200, 10}}},
      {"timestamps wrap at 32 bits as RTMP time does",
       cat({hex("04 ffffff 00000a 08 01000000 ffffffff"), b10, hex("84 00000a"), b10}),
       {{8, 1, 0xFFFFFFFFll, 10}, {8, 1, 9, 10}}},
      {"a chunk that arrives mid-message continues it whatever its format",
       cat({hex("06 000000 0000c8 09 01000000"), b128, hex("06 000000 000010 09 01000000"), pattern(72)}),
       {{9, 1, 0, 200}}},
  };
}

TEST(ChunkReader, MessageHeaderTable) {
  for (auto& c : stream_cases()) {
    for (std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{5}}) {
      ChunkReader r;
      auto run = feed_all(r, c.bytes, step);
      ASSERT_EQ(run.messages.size(), c.expected.size()) << c.name << " step " << step;
      for (std::size_t i = 0; i < c.expected.size(); ++i) {
        auto [type, sid, ts, size] = c.expected[i];
        EXPECT_EQ(run.messages[i].type, type) << c.name << " #" << i;
        EXPECT_EQ(run.messages[i].stream_id, sid) << c.name << " #" << i;
        EXPECT_EQ(run.messages[i].timestamp, ts) << c.name << " #" << i;
        EXPECT_EQ(run.messages[i].body.size(), size) << c.name << " #" << i;
      }
      EXPECT_EQ(run.skipped, c.skipped) << c.name;
      EXPECT_TRUE(r.at_chunk_start()) << c.name;
    }
  }
}

TEST(ChunkReader, ReassemblesTheBodyBytesInOrder) {
  auto body = pattern(300, 3);
  auto bytes = cat({hex("06 000064 00012c 09 01000000"), {body.begin(), body.begin() + 128}, hex("c6"),
                    {body.begin() + 128, body.begin() + 256}, hex("c6"), {body.begin() + 256, body.end()}});
  ChunkReader r;
  auto run = feed_all(r, bytes);
  ASSERT_EQ(run.messages.size(), 1u);
  EXPECT_EQ(run.messages[0].body, body);
  EXPECT_EQ(run.chunk_ends, 2);
  EXPECT_EQ(r.chunk_count(), 3u);
}

TEST(ChunkReader, InterleavedChunkStreamsKeepTheirOwnBodies) {
  auto audio = pattern(200, 1), video = pattern(300, 2);
  auto a = [&](std::size_t from, std::size_t n) { return std::vector<std::uint8_t>(audio.begin() + from, audio.begin() + from + n); };
  auto v = [&](std::size_t from, std::size_t n) { return std::vector<std::uint8_t>(video.begin() + from, video.begin() + from + n); };
  auto bytes = cat({hex("06 000028 00012c 09 01000000"), v(0, 128), hex("04 00001e 0000c8 08 01000000"), a(0, 128),
                    hex("c6"), v(128, 128), hex("c4"), a(128, 72), hex("c6"), v(256, 44)});
  ChunkReader r;
  auto run = feed_all(r, bytes);
  ASSERT_EQ(run.messages.size(), 2u);
  EXPECT_EQ(run.messages[0].type, kMsgAudio);
  EXPECT_EQ(run.messages[0].body, audio);
  EXPECT_EQ(run.messages[0].timestamp, 30);
  EXPECT_EQ(run.messages[1].type, kMsgVideo);
  EXPECT_EQ(run.messages[1].body, video);
  EXPECT_EQ(run.messages[1].timestamp, 40);
}

TEST(ChunkReader, SetChunkSizeAppliesFromTheNextChunk) {
  auto big = pattern(4096);
  auto bytes = cat({hex("02 000000 000004 01 00000000 00001000"), hex("06 000000 001000 09 01000000"), big});
  ChunkReader r;
  auto run = feed_all(r, bytes);
  ASSERT_EQ(run.messages.size(), 2u);
  EXPECT_EQ(r.chunk_size(), 4096u);
  EXPECT_EQ(run.messages[1].body, big);
  EXPECT_EQ(r.chunk_count(), 2u);
}

TEST(ChunkReader, RejectsChunkSizesOutsideOneTo2Pow31) {
  ChunkReader r;
  EXPECT_THROW(r.set_chunk_size(0), std::invalid_argument);
  EXPECT_THROW(r.set_chunk_size(0x80000000u), std::invalid_argument);
  EXPECT_NO_THROW(r.set_chunk_size(0x7FFFFFFFu));
  EXPECT_EQ(r.chunk_size(), 0x7FFFFFFFu);
}

TEST(ChunkReader, FullHeaderCanRestartAPartialMessageWhenAsked) {
  auto bytes = cat({hex("03 000000 0000c8 14 00000000"), pattern(128), hex("03 000000 00000a 14 00000000"), pattern(10)});
  ChunkReader relay_style({.chunk_size = 128, .full_header_restarts_message = true});
  auto run = feed_all(relay_style, bytes);
  ASSERT_EQ(run.messages.size(), 1u);
  EXPECT_EQ(run.messages[0].body.size(), 10u);
}

TEST(ChunkReader, BodyMemoryFollowsTheBytesThatArrived) {
  // A header announcing 16 MiB followed by 100 bytes must not reserve the announced length.
  ChunkReader r({.chunk_size = 0x7FFFFFFF});
  auto bytes = cat({hex("06 000000 ffffff 09 01000000"), pattern(100)});
  auto run = feed_all(r, bytes);
  EXPECT_TRUE(run.messages.empty());
  // Payload is asked for in bounded pieces: what is held is the bytes received plus at most the
  // one piece being read, whatever length and chunk size were announced.
  EXPECT_LE(r.pending_bytes(), ChunkReader::kMaxPiece);
  EXPECT_EQ(r.want().size(), ChunkReader::kMaxPiece - 100);
  // The body is allocated once, from the announced length but never above the initial reserve.
  EXPECT_EQ(r.held_bytes(), ChunkReader::kInitialReserve);
}

TEST(ChunkReader, RoomReservedAheadOfTheBytesIsCappedAcrossChunkStreams) {
  // One byte of a 1 MiB message on each of many chunk streams: past the budget, bodies hold only
  // what arrived.
  ChunkReader r({.chunk_size = 1});
  for (std::uint32_t cs = 64; cs < 64 + 40; ++cs) {
    std::vector<std::uint8_t> bytes{0x01, static_cast<std::uint8_t>((cs - 64) & 0xFF), static_cast<std::uint8_t>((cs - 64) >> 8)};
    auto h = hex("000000 100000 09 01000000");
    bytes.insert(bytes.end(), h.begin(), h.end());
    bytes.push_back(0xAB);
    Event ev;
    ASSERT_EQ(r.feed(bytes, ev), bytes.size());
  }
  EXPECT_EQ(r.pending_bytes(), 40u);
  EXPECT_GE(r.held_bytes(), ChunkReader::kInitialReserve);
  EXPECT_LE(r.held_bytes(), ChunkReader::kReserveBudget + r.pending_bytes());
  // A short message on a fresh stream: delivered whole, and what it held is given back.
  const auto held = r.held_bytes();
  auto run = feed_all(r, hex("08 000000 000003 08 01000000 0a c8 0b c8 0c"));
  ASSERT_EQ(run.messages.size(), 1u);
  EXPECT_EQ(run.messages[0].body, hex("0a0b0c"));
  EXPECT_EQ(r.pending_bytes(), 40u);
  EXPECT_EQ(r.held_bytes(), held);
}

// A fmt 0 header of a video message of `length` bytes on chunk stream `cs`, message stream 1.
std::vector<std::uint8_t> video_header(std::uint8_t cs, std::uint32_t length) {
  std::vector<std::uint8_t> out{cs, 0, 0, 0};
  append_be24(out, length);
  out.insert(out.end(), {0x09, 0x01, 0x00, 0x00, 0x00});
  return out;
}

// A whole such message cut into chunks of `chunk` bytes, each after the first behind a fmt 3 basic
// header: how a peer sends a body that it wants grown chunk by chunk.
std::vector<std::uint8_t> chunked_video(std::uint8_t cs, std::uint32_t length, std::size_t chunk) {
  auto out = video_header(cs, length);
  out.reserve(out.size() + length + length / chunk + 1);
  const auto body = pattern(length);
  for (std::size_t at = 0; at < length; at += chunk) {
    if (at > 0) out.push_back(static_cast<std::uint8_t>(0xC0 | cs));
    out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(at),
               body.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(at + chunk, length)));
  }
  return out;
}

TEST(ChunkReader, GrowingABodyChunkByChunkCostsTimeLinearInItsBytes) {
  // Headers that take up the reserve budget on other chunk streams, or a body longer than the
  // budget, must not make a body grow by exactly one chunk at a time, copying it whole each time.
  auto set_chunk_size = [](std::uint32_t size) {
    auto out = hex("02 000000 000004 01 00000000");
    append_be32(out, size);
    return out;
  };
  auto idle_streams = [](std::uint32_t announced, std::size_t first_chunk) {
    std::vector<std::uint8_t> out;
    for (std::uint8_t cs = 0x0a; cs <= 0x0d; ++cs) {
      auto header = video_header(cs, announced);
      auto body = pattern(first_chunk);
      out.insert(out.end(), header.begin(), header.end());
      out.insert(out.end(), body.begin(), body.end());
    }
    return out;
  };
  const ChunkReader::Options relay{.chunk_size = 128, .full_header_restarts_message = true,
                                   .max_message_bytes = 1024 * 1024};
  struct Row {
    const char* what;
    ChunkReader::Options options;
    std::vector<std::uint8_t> bytes;
    std::size_t length;  // of the message on chunk stream 6
  } rows[] = {
      {"16 MiB in 4096-byte chunks", {}, cat({set_chunk_size(4096), chunked_video(6, 0xFFFFFF, 4096)}), 0xFFFFFF},
      {"4 MB in 128-byte chunks behind four idle 16 MiB headers", {},
       cat({idle_streams(0xFFFFFF, 128), chunked_video(6, 4000000, 128)}), 4000000},
      {"relay: 1 MiB in 16-byte chunks behind four idle 1 MiB headers", relay,
       cat({set_chunk_size(16), idle_streams(1024 * 1024, 16), chunked_video(6, 1024 * 1024, 16)}), 1024 * 1024},
  };
  for (auto& row : rows) {
    ChunkReader r(row.options);
    std::span<const std::uint8_t> rest(row.bytes);
    std::size_t delivered = 0;
    while (!rest.empty()) {
      // Pieces the size a socket read hands over.
      auto piece = rest.first(std::min<std::size_t>(rest.size(), 64 * 1024));
      rest = rest.subspan(piece.size());
      while (!piece.empty()) {
        Event ev;
        piece = piece.subspan(r.feed(piece, ev));
        if (ev != Event::message) continue;
        auto m = r.take_message();
        if (m.type == kMsgSetChunkSize) {
          r.set_chunk_size(load_be32(m.body.data()));
        } else {
          ASSERT_EQ(m.cs_id, 6u) << row.what;
          ASSERT_EQ(m.body.size(), row.length) << row.what;
          EXPECT_TRUE(std::ranges::equal(m.body.span(), pattern(row.length))) << row.what;
          ++delivered;
        }
      }
      // Room ahead of the bytes: the budget for headers, and no more than what arrived for growth.
      ASSERT_LE(r.held_bytes(), ChunkReader::kReserveBudget + 2 * r.pending_bytes()) << row.what;
    }
    EXPECT_EQ(delivered, 1u) << row.what;
    // Copying one chunk's worth more on every chunk would move about length² / (2 × chunk) bytes.
    EXPECT_LT(r.moved_bytes(), 2 * row.length) << row.what;
  }
}

TEST(ChunkReader, PayloadIsReadStraightIntoTheMessageBody) {
  ChunkReader r({.chunk_size = 4096});
  auto header = hex("06 000000 000800 09 01000000");
  Event ev;
  ASSERT_EQ(r.feed(header, ev), header.size());
  ASSERT_EQ(ev, Event::more);
  auto target = r.want();
  ASSERT_EQ(target.size(), 0x800u);
  auto body = pattern(0x800);
  std::copy(body.begin(), body.end(), target.begin());
  ASSERT_EQ(r.advance(), Event::message);
  auto m = r.take_message();
  EXPECT_EQ(m.body.data(), target.data());  // the bytes read are the bytes delivered: no copy
  EXPECT_EQ(m.body.size(), body.size());
}

TEST(ChunkReader, RoundTripsWhatTheWriterProduces) {
  std::mt19937 rng(7);
  for (std::uint32_t chunk_size : {1u, 128u, 1000u, 4096u, 70000u}) {
    std::vector<std::uint8_t> wire;
    std::vector<RtmpMessage> sent;
    for (int i = 0; i < 60; ++i) {
      std::size_t size = rng() % 3 == 0 ? rng() % 200000 : rng() % 600;
      std::uint32_t ts = i % 7 == 0 ? 0xFFFFFF + rng() % 1000 : rng() % 0xFFFFFF;
      std::uint32_t cs = 3 + rng() % 6;
      auto body = SharedBytes(pattern(size, static_cast<std::uint8_t>(i)));
      append_chunked(wire, {.cs_id = cs, .type = static_cast<std::uint8_t>(8 + i % 2), .stream_id = 1, .timestamp = ts},
                     body.span(), chunk_size);
      sent.push_back({cs, static_cast<std::uint8_t>(8 + i % 2), 1, ts, body});
    }
    ChunkReader r({.chunk_size = chunk_size});
    auto run = feed_all(r, wire, 3000);
    ASSERT_EQ(run.messages.size(), sent.size()) << chunk_size;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(run.messages[i].timestamp, sent[i].timestamp) << chunk_size << " #" << i;
      EXPECT_EQ(run.messages[i].type, sent[i].type);
      EXPECT_EQ(run.messages[i].cs_id, sent[i].cs_id);
      EXPECT_TRUE(std::equal(run.messages[i].body.begin(), run.messages[i].body.end(), sent[i].body.data()) &&
                  run.messages[i].body.size() == sent[i].body.size())
          << chunk_size << " #" << i;
    }
  }
}

TEST(ChunkReader, MessageAnnouncedLongerThanTheLimitThrows) {
  constexpr std::uint32_t kLimit = 1024 * 1024;
  for (std::uint32_t length : {kLimit, kLimit + 1}) {
    ChunkReader r({.chunk_size = 0x7FFFFFFF, .max_message_bytes = kLimit});
    std::vector<std::uint8_t> header = hex("06 000000");
    append_be24(header, length);
    auto rest = hex("09 01000000");
    header.insert(header.end(), rest.begin(), rest.end());
    Event ev;
    if (length <= kLimit) {
      EXPECT_EQ(r.feed(header, ev), header.size());
    } else {
      EXPECT_THROW(r.feed(header, ev), ChunkLimitError);
    }
  }
  // A fmt 3 chunk that starts a new message on the stream is judged by the same limit.
  ChunkReader r({.chunk_size = 4096, .max_message_bytes = 10});
  Event ev;
  auto first = cat({hex("06 000000 00000a 09 01000000"), pattern(10)});
  ASSERT_EQ(r.feed(first, ev), first.size());
  ASSERT_EQ(ev, Event::message);
  r.take_message();
  ChunkReader big({.chunk_size = 4096, .max_message_bytes = 9});
  EXPECT_THROW(big.feed(first, ev), ChunkLimitError);
}

TEST(ChunkReader, UnfinishedMessagesAcrossChunkStreamsAreCappedInTotal) {
  // 64 KiB of a 16 MiB message on each of many chunk streams: each message alone is allowed, the
  // sum is not. The default cap is 32 MiB.
  ChunkReader r({.chunk_size = 64 * 1024});
  std::vector<std::uint8_t> piece = pattern(64 * 1024);
  std::size_t streams = 0;
  try {
    for (std::uint32_t cs = 64; cs < 64 + 1000; ++cs) {
      std::vector<std::uint8_t> bytes{0x01, static_cast<std::uint8_t>((cs - 64) & 0xFF), static_cast<std::uint8_t>((cs - 64) >> 8)};
      auto h = hex("000000 ffffff 09 01000000");
      bytes.insert(bytes.end(), h.begin(), h.end());
      bytes.insert(bytes.end(), piece.begin(), piece.end());
      Event ev;
      r.feed(bytes, ev);
      ++streams;
    }
    FAIL() << "no limit after " << streams << " chunk streams";
  } catch (const ChunkLimitError&) {
  }
  EXPECT_EQ(streams, 512u);
  EXPECT_LE(r.pending_bytes(), 32u * 1024 * 1024);
}

TEST(ChunkReader, FinishedAndRestartedMessagesGiveTheirBytesBack) {
  ChunkReader r({.chunk_size = 128, .full_header_restarts_message = true, .max_pending_bytes = 300});
  // A partial 200-byte message restarted by a full header, then a complete one, many times over:
  // what was held for the dropped and the finished bodies no longer counts.
  for (int i = 0; i < 50; ++i) {
    auto bytes = cat({hex("03 000000 0000c8 14 00000000"), pattern(128), hex("03 000000 0000c8 14 00000000"),
                      pattern(128), hex("c3"), pattern(72)});
    auto run = feed_all(r, bytes);
    ASSERT_EQ(run.messages.size(), 1u);
    EXPECT_EQ(r.pending_bytes(), 0u);
  }
}

TEST(ChunkReader, ExtendedDeltasWrapWithoutOverflow) {
  // Each fmt 3 chunk adds the extended delta 0xFFFFFFFF, i.e. steps back by 1 ms in 32-bit time.
  ChunkReader r;
  auto bytes = hex("04 ffffff 000000 08 01000000 00000005");
  for (int i = 0; i < 1000; ++i) {
    auto more = hex("c4 ffffffff");
    bytes.insert(bytes.end(), more.begin(), more.end());
  }
  auto run = feed_all(r, bytes);
  ASSERT_EQ(run.messages.size(), 1001u);
  EXPECT_EQ(run.messages[0].timestamp, 5);
  EXPECT_EQ(run.messages[5].timestamp, 0);
  EXPECT_EQ(run.messages[6].timestamp, 0xFFFFFFFFll);
  EXPECT_EQ(run.messages[1000].timestamp, 0xFFFFFFFFll - 994);
}

}  // namespace
}  // namespace velmora::rtmp
