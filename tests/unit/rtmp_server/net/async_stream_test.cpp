#include "rtmp_server/net/async_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <thread>

#include "../wire/hex.h"
#include "loopback.h"
#include "rtmp_server/net/task.h"

namespace velmora::net {
namespace {

using namespace std::chrono_literals;
using rtmp::testing::pattern;
using testing::run;
using testing::sleep_for;
using testing::until;
using testing::socket_pair;

asio::awaitable<void> send_all(tcp::socket& s, std::vector<std::uint8_t> bytes) {
  co_await asio::async_write(s, asio::buffer(bytes), asio::use_awaitable);
}

asio::awaitable<std::vector<std::uint8_t>> recv_exact(tcp::socket& s, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  co_await asio::async_read(s, asio::buffer(out), asio::use_awaitable);
  co_return out;
}

// The next read on `s` sees the end of the stream, not another byte.
asio::awaitable<void> expect_end_of_stream(tcp::socket& s) {
  std::uint8_t x;
  auto [ec, n] = co_await s.async_read_some(asio::buffer(&x, 1), asio::as_tuple(asio::use_awaitable));
  EXPECT_EQ(ec, asio::error::eof);
}

TEST(AsyncStream, ReadsExactCountsAcrossSegmentsSmallAndLarge) {
  asio::io_context io;
  auto [a, b] = socket_pair(io);
  AsyncStream s(std::move(a));
  auto data = pattern(200000, 3);
  run(io, [&]() -> asio::awaitable<void> {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      // Odd-sized writes with pauses so reads straddle segment boundaries.
      std::size_t pos = 0;
      for (std::size_t step : {1u, 10u, 1000u, 50000u, 148989u}) {
        co_await send_all(b, {data.begin() + pos, data.begin() + pos + step});
        pos += step;
        co_await sleep_for(2ms);
      }
    }, asio::detached);
    std::vector<std::uint8_t> got(data.size());
    std::size_t pos = 0;
    for (std::size_t n : {3u, 5u, 100u, 40000u, 7u, 159885u}) {
      co_await s.read_exact(std::span(got.data() + pos, n));
      pos += n;
    }
    EXPECT_EQ(got, data);
  }());
}

TEST(AsyncStream, PeerClosingEarlyIsAnIncompleteRead) {
  asio::io_context io;
  auto [a, b] = socket_pair(io);
  AsyncStream s(std::move(a));
  run(io, [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> bytes1{1, 2, 3};
    co_await send_all(b, bytes1);
    b.close();
    try {
      co_await s.read_exact(5);
      ADD_FAILURE() << "no failure";
    } catch (const IncompleteReadError& e) {
      EXPECT_EQ(e.expected(), 5u);
      EXPECT_EQ(e.received(), 3u);
    }
  }());
}

TEST(AsyncStream, TimedReadConsumesNothingWhenItTimesOut) {
  asio::io_context io;
  auto [a, b] = socket_pair(io);
  AsyncStream s(std::move(a));
  run(io, [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> bytes2{1, 2, 3};
    co_await send_all(b, bytes2);
    std::vector<std::uint8_t> buf(5);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(co_await s.read_exact(buf, 50ms));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 45ms);
    std::vector<std::uint8_t> bytes3{4, 5, 6};
    co_await send_all(b, bytes3);
    EXPECT_TRUE(co_await s.read_exact(buf, 1s));
    EXPECT_EQ(buf, (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
    auto rest = co_await s.read_exact(1);
    EXPECT_EQ(rest[0], 6);
    // A large timed read that needs more than the read buffer holds.
    auto big = pattern(300000);
    co_await send_all(b, big);
    std::vector<std::uint8_t> got(big.size());
    EXPECT_TRUE(co_await s.read_exact(got, 2s));
    EXPECT_EQ(got, big);
  }());
}

TEST(AsyncStream, TimedReadStillReportsPeerClose) {
  asio::io_context io;
  auto [a, b] = socket_pair(io);
  AsyncStream s(std::move(a));
  run(io, [&]() -> asio::awaitable<void> {
    b.close();
    std::vector<std::uint8_t> buf(2);
    EXPECT_THROW(co_await s.read_exact(buf, 1s), IncompleteReadError);
  }());
}

TEST(AsyncStream, EveryReadAfterTheEndOfStreamFailsAgain) {
  // The end of stream is reported once by the reactor; later timed reads must still see it
  // rather than wait out their deadline.
  asio::io_context io;
  auto [a, b] = socket_pair(io);
  AsyncStream s(std::move(a));
  run(io, [&]() -> asio::awaitable<void> {
    b.close();
    std::vector<std::uint8_t> buf(2);
    EXPECT_THROW(co_await s.read_exact(std::span(buf)), IncompleteReadError);
    for (int i = 0; i < 2; ++i) {
      bool threw = false;
      try {
        (void)co_await s.read_exact(buf, 20s);
      } catch (const IncompleteReadError&) {
        threw = true;
      }
      EXPECT_TRUE(threw) << "timed read " << i << " waited for its deadline";
    }
  }());
}

TEST(AsyncStream, WritesQueueAndDrainWaitsForTheReader) {
  asio::io_context io;
  auto [a, b] = socket_pair(io);
  // Small fixed socket buffers, so the kernel cannot absorb the whole write while nobody reads.
  a.set_option(asio::socket_base::send_buffer_size(64 * 1024));
  b.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
  AsyncStream s(std::move(a));
  auto big = pattern(8 * 1024 * 1024, 1);
  run(io, [&]() -> asio::awaitable<void> {
    s.write(std::vector<std::uint8_t>{0xAA});
    s.write(SharedBytes(big));
    EXPECT_GT(s.queued_bytes(), AsyncStream::kHighWater);  // the peer is not reading yet
    bool drained = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await s.drain();
      drained = true;
    }, asio::detached);
    co_await sleep_for(20ms);
    EXPECT_FALSE(drained);
    auto got = co_await recv_exact(b, 1 + big.size());
    EXPECT_TRUE(co_await until([&] { return drained; }));
    EXPECT_EQ(got[0], 0xAA);
    EXPECT_TRUE(std::equal(big.begin(), big.end(), got.begin() + 1));
    EXPECT_EQ(s.queued_bytes(), 0u);
  }());
}

TEST(AsyncStream, ChunkedMessagesGoOutInOrderWhole) {
  asio::io_context io;
  auto [a, b] = socket_pair(io);
  AsyncStream s(std::move(a));
  SharedBytes body(pattern(10000, 4));
  auto m1 = rtmp::chunk_message({4, rtmp::kMsgVideo, 1, 40}, body, 4096);
  auto m2 = rtmp::chunk_message({4, rtmp::kMsgAudio, 1, 20000000}, SharedBytes(pattern(5000)), 4096);
  auto expected = m1.flatten();
  auto e2 = m2.flatten();
  expected.insert(expected.end(), e2.begin(), e2.end());
  run(io, [&]() -> asio::awaitable<void> {
    s.write(std::move(m1));
    s.write(std::move(m2));
    co_await s.drain();
    auto got = co_await recv_exact(b, expected.size());
    EXPECT_EQ(got, expected);
  }());
}

TEST(AsyncStream, DrainFailsOnceThePeerHasGone) {
  asio::io_context io;
  auto [a, b] = socket_pair(io);
  AsyncStream s(std::move(a));
  run(io, [&]() -> asio::awaitable<void> {
    b.set_option(asio::socket_base::linger(true, 0));
    b.close();  // reset
    co_await sleep_for(10ms);
    bool failed = false;
    for (int i = 0; i < 50 && !failed; ++i) {
      s.write(pattern(100000));
      try {
        co_await s.drain();
        co_await sleep_for(2ms);
      } catch (const boost::system::system_error&) {
        failed = true;
      }
    }
    EXPECT_TRUE(failed);
  }());
}

TEST(AsyncStream, CloseEndsAPendingReadAndFlushesQueuedBytes) {
  asio::io_context io;
  auto [a, b] = socket_pair(io);
  auto s = std::make_shared<AsyncStream>(std::move(a));
  run(io, [&]() -> asio::awaitable<void> {
    bool read_ended = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      try {
        co_await s->read_exact(1);
      } catch (const IncompleteReadError&) {
        read_ended = true;
      }
    }, asio::detached);
    co_await sleep_for(5ms);
    s->write(std::vector<std::uint8_t>{1, 2, 3});
    EXPECT_FALSE(s->is_closing());
    s->close();
    EXPECT_TRUE(s->is_closing());
    co_await s->wait_closed();
    EXPECT_TRUE(co_await until([&] { return read_ended; }));
    auto got = co_await recv_exact(b, 3);
    EXPECT_EQ(got, (std::vector<std::uint8_t>{1, 2, 3}));
    co_await expect_end_of_stream(b);
    EXPECT_THROW(co_await s->drain(), boost::system::system_error);
    s->close();  // closing twice is harmless
    co_await s->wait_closed();
  }());
}

TEST(AsyncStream, CloseWithQueuedBytesFlushesThemBeforeClosing) {
  asio::io_context io;
  auto [a, b] = socket_pair(io);
  a.set_option(asio::socket_base::send_buffer_size(64 * 1024));
  b.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
  AsyncStream s(std::move(a));
  auto big = pattern(4 * 1024 * 1024, 9);
  run(io, [&]() -> asio::awaitable<void> {
    s.write(SharedBytes(big));
    EXPECT_GT(s.queued_bytes(), 0u);
    s.close();
    EXPECT_TRUE(s.is_closing());
    s.write(std::vector<std::uint8_t>{1, 2, 3});  // dropped: the stream is closing
    auto got = co_await recv_exact(b, big.size());
    EXPECT_EQ(got, big);
    co_await s.wait_closed();
    co_await expect_end_of_stream(b);
  }());
}

TEST(AsyncStream, AWriteWhileClosingFailsInsteadOfReportingSuccess) {
  asio::io_context io;
  auto [a, b] = socket_pair(io);
  a.set_option(asio::socket_base::send_buffer_size(64 * 1024));
  b.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
  AsyncStream s(std::move(a));
  run(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(s.write(SharedBytes(pattern(1024 * 1024, 2))));
    s.close();  // still flushing: closing, not closed
    EXPECT_FALSE(s.write(std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_THROW(co_await s.drain(), boost::system::system_error);
    auto got = co_await recv_exact(b, 1024 * 1024);  // what was queued before still goes out
    EXPECT_EQ(got.size(), 1024u * 1024);
    co_await s.wait_closed();
  }());
}

TEST(AsyncStream, EachWriterWaitsForItsOwnBytesOnly) {
  asio::io_context io;
  auto [a, b] = socket_pair(io);
  a.set_option(asio::socket_base::send_buffer_size(64 * 1024));
  b.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
  AsyncStream s(std::move(a));
  run(io, [&]() -> asio::awaitable<void> {
    s.write(SharedBytes(pattern(512 * 1024, 1)));
    auto first = s.bytes_accepted();
    s.write(SharedBytes(pattern(4 * 1024 * 1024, 2)));
    auto second = s.bytes_accepted();
    EXPECT_EQ(second - s.bytes_written(), s.queued_bytes());
    bool first_done = false, second_done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await s.wait_written(first);
      first_done = true;
    }, asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await s.wait_written(second);
      second_done = true;
    }, asio::detached);
    co_await sleep_for(10ms);
    EXPECT_FALSE(first_done);  // the reader has not started
    // Reading the first message plus a little: its writer is done while megabytes are still queued
    // (far above any low-water mark).
    co_await recv_exact(b, 512 * 1024 + 200 * 1024);
    EXPECT_TRUE(co_await until([&] { return first_done; }));
    EXPECT_FALSE(second_done);
    EXPECT_GT(s.queued_bytes(), 1024u * 1024);
    co_await recv_exact(b, 4 * 1024 * 1024 - 200 * 1024);
    EXPECT_TRUE(co_await until([&] { return second_done; }));
    // A waiter whose bytes can no longer go out fails.
    s.write(SharedBytes(pattern(8 * 1024 * 1024, 3)));
    auto third = s.bytes_accepted();
    s.close();
    b.set_option(asio::socket_base::linger(true, 0));
    b.close();
    EXPECT_THROW(co_await s.wait_written(third), boost::system::system_error);
  }());
}

TEST(AsyncStream, PeerEndpointIsHostColonPort) {
  asio::io_context io;
  auto [a, b] = socket_pair(io);
  AsyncStream s(std::move(a));
  ASSERT_TRUE(s.peer_endpoint().has_value());
  EXPECT_EQ(format_endpoint(*s.peer_endpoint()), "127.0.0.1:" + std::to_string(b.local_endpoint().port()));
  EXPECT_EQ(format_endpoint(tcp::endpoint(asio::ip::make_address("::1"), 50123)), "::1:50123");
  AsyncStream unconnected{tcp::socket(io)};
  EXPECT_FALSE(unconnected.peer_endpoint().has_value());
}

TEST(AsyncStream, CancelledReadsRaiseOperationAborted) {
  asio::io_context io;
  auto [a, b] = socket_pair(io);
  AsyncStream s(std::move(a));
  run(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto plain = Task::spawn(ex, [&]() -> asio::awaitable<void> { co_await s.read_exact(4); });
    co_await sleep_for(5ms);
    plain.cancel();
    auto e = co_await plain.join();
    EXPECT_TRUE(is_cancellation(e));

    auto timed = Task::spawn(ex, [&]() -> asio::awaitable<void> {
      std::vector<std::uint8_t> buf(4);
      co_await s.read_exact(buf, 10s);
    });
    co_await sleep_for(5ms);
    timed.cancel();
    e = co_await timed.join();
    EXPECT_TRUE(is_cancellation(e));

    // The stream is still usable after cancelled reads.
    std::vector<std::uint8_t> bytes4{9, 8};
    co_await send_all(b, bytes4);
    auto got = co_await s.read_exact(2);
    EXPECT_EQ(got, (std::vector<std::uint8_t>{9, 8}));
  }());
}

// Stops the loop when a test would otherwise hang, so it fails in seconds ("never finished").
class Watchdog {
 public:
  Watchdog(asio::io_context& io, std::chrono::seconds limit) : timer_(io, limit) {
    timer_.async_wait([&io](boost::system::error_code ec) {
      if (!ec) io.stop();
    });
  }
  ~Watchdog() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// Small fixed kernel buffers: a socket nobody reads takes only a couple of hundred kilobytes.
void shrink_buffers(tcp::socket& writer, tcp::socket& reader) {
  writer.set_option(asio::socket_base::send_buffer_size(64 * 1024));
  reader.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
}

void append(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& more) {
  out.insert(out.end(), more.begin(), more.end());
}

// Frames `count` messages of `body` bytes each into the one reused message, writes each through
// and adds its bytes to `expected`.
void write_messages(AsyncStream& s, rtmp::ChunkedMessage& reused, std::vector<std::uint8_t>& expected,
                    std::uint32_t count, std::size_t body, std::uint32_t chunk_size) {
  for (std::uint32_t i = 0; i < count; ++i) {
    rtmp::chunk_message_into(reused, {6, rtmp::kMsgAudio, 1, i * 23},
                             SharedBytes(pattern(body + i, static_cast<std::uint8_t>(i))), chunk_size);
    EXPECT_TRUE(s.write_through(reused));
    append(expected, reused.flatten());
  }
}

TEST(AsyncStreamWriteThrough, PartialWritesOfAReusedMessageLoseNothing) {
  // The socket takes part of each round's first message straight from the caller's buffers; the
  // caller reframes its one message at once, mixes in plain writes and messages of more pieces
  // than one gathered write carries. The reader, idle until the round is written, must get every
  // byte once and in order.
  struct Round {
    const char* name;
    std::size_t first_body;  // the message the socket takes only part of
    std::uint32_t chunk_size;
    std::uint32_t timestamp;  // >= 0xFFFFFF: 5-byte continuation headers
  };
  const Round rounds[] = {
      {"tiny chunks, extended timestamps", 200000, 3, 0x01000000},
      {"tiny chunks", 200000, 2, 40},
      {"1 MiB in 128-byte chunks", 1024 * 1024, 128, 80},
      {"1.5 MB in 4096-byte chunks", 1536 * 1024, 4096, 0x01000000},
  };
  for (const auto& round : rounds) {
    // Shifting the round by a few bytes and the chunk size by a few more moves where the socket's
    // limit falls in the message.
    for (std::uint32_t shift : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u}) {
      SCOPED_TRACE(std::string(round.name) + ", shifted by " + std::to_string(shift));
      const std::uint32_t chunk_size = round.chunk_size + shift;
      asio::io_context io;
      auto [a, b] = socket_pair(io);
      shrink_buffers(a, b);
      AsyncStream s(std::move(a));
      run(io, [&]() -> asio::awaitable<void> {
        Watchdog watchdog(io, std::chrono::seconds(20));
        std::vector<std::uint8_t> expected;
        rtmp::ChunkedMessage reused;
        auto check_marks = [&] { EXPECT_EQ(s.bytes_accepted() - s.bytes_written(), s.queued_bytes()); };

        if (shift > 0) {
          auto lead = pattern(shift, 0x55);
          EXPECT_TRUE(s.write(lead));
          append(expected, lead);
        }
        EXPECT_EQ(s.queued_bytes(), 0u);
        rtmp::chunk_message_into(reused, {6, rtmp::kMsgVideo, 1, round.timestamp},
                                 SharedBytes(pattern(round.first_body, 1)), chunk_size);
        EXPECT_TRUE(s.write_through(reused));
        append(expected, reused.flatten());
        check_marks();
        EXPECT_EQ(s.bytes_accepted(), expected.size());
        EXPECT_GT(s.queued_bytes(), 0u) << "the socket took the whole message; nothing was tested";
        const auto first_mark = s.bytes_accepted();

        // The caller reuses its message at once: the queued rest must not see the new headers.
        rtmp::chunk_message_into(reused, {7, rtmp::kMsgAudio, 1, round.timestamp + 1}, SharedBytes(pattern(300, 2)),
                                 chunk_size);
        EXPECT_TRUE(s.write_through(reused));
        append(expected, reused.flatten());
        auto plain = pattern(1000, 3);
        EXPECT_TRUE(s.write(plain));
        append(expected, plain);
        // More pieces than one gathered write takes, queued behind the rest.
        rtmp::chunk_message_into(reused, {8, rtmp::kMsgVideo, 1, 0x00FFFFFF}, SharedBytes(pattern(64 * 1024, 4)),
                                 128);
        EXPECT_GT(reused.pieces.size(), 256u);
        EXPECT_TRUE(s.write_through(reused));
        append(expected, reused.flatten());
        auto owned = rtmp::chunk_message({9, rtmp::kMsgAudio, 1, 5}, SharedBytes(pattern(5000, 5)), 7);
        append(expected, owned.flatten());
        EXPECT_TRUE(s.write(std::move(owned)));
        rtmp::chunk_message_into(reused, {10, rtmp::kMsgVideo, 1, 6}, SharedBytes(pattern(10, 6)), 4096);
        EXPECT_TRUE(s.write_through(reused));
        append(expected, reused.flatten());
        std::fill(reused.headers.begin(), reused.headers.end(), 0xEE);  // the caller scribbles on its buffer
        check_marks();
        EXPECT_EQ(s.bytes_accepted(), expected.size());

        bool first_written = false;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
          co_await s.wait_written(first_mark);
          first_written = true;
        }, asio::detached);
        auto got = co_await recv_exact(b, expected.size());
        EXPECT_TRUE(got == expected) << "first difference at byte "
                                     << (std::mismatch(got.begin(), got.end(), expected.begin()).first - got.begin())
                                     << " of " << expected.size();
        co_await s.wait_written(s.bytes_accepted());
        EXPECT_TRUE(first_written);
        EXPECT_EQ(s.queued_bytes(), 0u);
        EXPECT_EQ(s.bytes_written(), expected.size());

        // Nothing queued now: a message the socket takes whole, in several gathered writes, goes
        // straight out and queues nothing.
        rtmp::chunk_message_into(reused, {4, rtmp::kMsgAudio, 1, 7}, SharedBytes(pattern(32 * 1024, 7)), 64);
        EXPECT_TRUE(s.write_through(reused));
        EXPECT_EQ(s.queued_bytes(), 0u);
        EXPECT_EQ(s.bytes_written(), s.bytes_accepted());
        auto tail = co_await recv_exact(b, reused.total_size());
        EXPECT_EQ(tail, reused.flatten());
      }());
    }
  }
}

TEST(AsyncStreamWriteThrough, RefusedOnceClosingAndQueuesNothing) {
  asio::io_context io;
  auto [a, b] = socket_pair(io);
  shrink_buffers(a, b);
  AsyncStream s(std::move(a));
  run(io, [&]() -> asio::awaitable<void> {
    Watchdog watchdog(io, std::chrono::seconds(20));
    auto m = rtmp::chunk_message({6, rtmp::kMsgVideo, 1, 40}, SharedBytes(pattern(300000, 1)), 4096);
    EXPECT_TRUE(s.write_through(m));
    const auto accepted = s.bytes_accepted();
    const auto queued = s.queued_bytes();
    EXPECT_GT(queued, 0u);
    s.close();  // still flushing: closing, not closed
    EXPECT_FALSE(s.write_through(m));
    EXPECT_EQ(s.bytes_accepted(), accepted);
    EXPECT_EQ(s.queued_bytes(), queued);
    EXPECT_THROW(co_await s.drain(), boost::system::system_error);
    auto got = co_await recv_exact(b, m.total_size());  // only the message from before the close
    EXPECT_EQ(got, m.flatten());
    co_await s.wait_closed();
    EXPECT_FALSE(s.write_through(m));
    co_await expect_end_of_stream(b);
  }());
}

TEST(AsyncStreamHold, HeldWritesArriveWholeAndInOrder) {
  // Held writes go out on release, on their own once the high-water mark waits, and before the end
  // of stream when the stream is closed while held.
  enum class End { release, high_water, close };
  const std::pair<End, const char*> ends[] = {
      {End::release, "released"}, {End::high_water, "past the high-water mark"}, {End::close, "closed while held"}};
  for (auto [end, end_name] : ends) {
    SCOPED_TRACE(end_name);
    asio::io_context io;
    auto [a, b] = socket_pair(io);
    AsyncStream s(std::move(a));
    run(io, [&]() -> asio::awaitable<void> {
      Watchdog watchdog(io, std::chrono::seconds(20));
      std::vector<std::uint8_t> expected;
      rtmp::ChunkedMessage reused;
      s.hold_writes(true);
      if (end == End::high_water) {
        write_messages(s, reused, expected, AsyncStream::kHighWater / 3000 + 1, 3000, 128);
        EXPECT_GT(expected.size(), AsyncStream::kHighWater);
        auto got = co_await recv_exact(b, expected.size());  // never released
        EXPECT_EQ(got, expected);
        co_return;
      }
      for (std::uint32_t i = 0; i < 20; ++i) {
        write_messages(s, reused, expected, 1, 100 + i, 64);
        auto plain = pattern(i + 1, 0x80);
        EXPECT_TRUE(s.write(plain));
        append(expected, plain);
      }
      EXPECT_EQ(s.bytes_written(), 0u);  // all of it waits
      EXPECT_EQ(s.queued_bytes(), expected.size());
      co_await sleep_for(5ms);
      EXPECT_EQ(b.available(), 0u);
      if (end == End::release) {
        s.hold_writes(false);
        auto got = co_await recv_exact(b, expected.size());
        EXPECT_EQ(got, expected);
        co_await s.wait_written(s.bytes_accepted());
        EXPECT_EQ(s.queued_bytes(), 0u);
        co_return;
      }
      s.close();
      co_await s.wait_closed();
      auto got = co_await recv_exact(b, expected.size());
      EXPECT_EQ(got, expected);
      co_await expect_end_of_stream(b);
    }());
  }
}

TEST(AsyncStreamReadHint, HintedReadsCompleteWhenThePeerSendsJustEnough) {
  // The reader reads a message's chunks as they come, hinting the message's rest each time; the
  // peer sends exactly the message, in pieces with pauses, and then nothing more.
  struct Row {
    const char* name;
    std::size_t message;
    std::size_t chunk;  // each read_exact
    std::size_t piece;  // each send by the peer
    bool small_receive_buffer;
  };
  const Row rows[] = {
      {"small reads through the read buffer", 30000, 4096, 7000, false},
      {"reads straight into the caller's memory", 200000, 20000, 50000, false},
      {"rest far above the largest mark", 1024 * 1024, 100000, 128 * 1024, false},
      {"receive buffer smaller than the hint", 300000, 4096, 30000, true},
      {"one read for the whole message", 5000, 5000, 1000, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    asio::io_context io;
    auto [a, b] = socket_pair(io);
    if (row.small_receive_buffer) a.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
    AsyncStream s(std::move(a));
    auto data = pattern(row.message, 5);
    run(io, [&]() -> asio::awaitable<void> {
      Watchdog watchdog(io, std::chrono::seconds(20));
      asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        for (std::size_t pos = 0; pos < data.size(); pos += row.piece) {
          co_await send_all(b, {data.begin() + pos, data.begin() + std::min(data.size(), pos + row.piece)});
          co_await sleep_for(2ms);
        }
      }, asio::detached);
      std::vector<std::uint8_t> got(data.size());
      for (std::size_t pos = 0; pos < data.size();) {
        s.expect_at_least(data.size() - pos);
        auto n = std::min(row.chunk, data.size() - pos);
        co_await s.read_exact(std::span(got.data() + pos, n));
        pos += n;
      }
      EXPECT_EQ(got, data);
    }());
  }
}

TEST(AsyncStreamReadHint, AHintNeverHoldsUpTheEndOfStream) {
  // The peer promised more than it sends and closes: what did arrive is read, and the read that
  // cannot be met fails at once instead of waiting for bytes that never come.
  struct Row {
    const char* name;
    std::size_t hint;
    std::size_t sent;
    std::size_t read;
  };
  const Row rows[] = {
      {"all the read wants has arrived", 100000, 10, 10},
      {"part of the read has arrived", 100000, 5, 10},
      {"nothing has arrived", 100000, 0, 10},
      {"large read, all of it there", 1024 * 1024, 20000, 20000},
      {"large read, part of it there", 1024 * 1024, 15000, 20000},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    asio::io_context io;
    auto [a, b] = socket_pair(io);
    AsyncStream s(std::move(a));
    run(io, [&]() -> asio::awaitable<void> {
      Watchdog watchdog(io, std::chrono::seconds(10));
      auto data = pattern(row.sent, 6);
      asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        co_await sleep_for(5ms);  // the reader is waiting already
        if (!data.empty()) co_await send_all(b, data);
        co_await sleep_for(5ms);
        b.close();
      }, asio::detached);
      s.expect_at_least(row.hint);
      std::vector<std::uint8_t> got(row.read);
      std::size_t received = 0;
      bool complete = false;
      try {
        co_await s.read_exact(std::span(got));
        complete = true;
      } catch (const IncompleteReadError& e) {
        received = e.received();
      }
      if (row.sent >= row.read) {
        EXPECT_TRUE(complete);
        EXPECT_EQ(got, data);
        EXPECT_THROW(co_await s.read_exact(1), IncompleteReadError);
      } else {
        EXPECT_FALSE(complete);
        EXPECT_EQ(received, row.sent);
      }
    }());
  }
}

TEST(AsyncStreamReadHint, LaterSmallReadsAreNotHeldToAnEarlierHint) {
  // After a read woken only once a large rest had arrived, small reads of every kind must see
  // their few bytes as soon as they are there.
  enum class Next { timed_read, plain_read, read_some };
  const std::pair<Next, const char*> nexts[] = {
      {Next::timed_read, "timed read"}, {Next::plain_read, "plain read"}, {Next::read_some, "read_some"}};
  for (auto [next, next_name] : nexts) {
    SCOPED_TRACE(next_name);
    asio::io_context io;
    auto [a, b] = socket_pair(io);
    AsyncStream s(std::move(a));
    run(io, [&]() -> asio::awaitable<void> {
      Watchdog watchdog(io, std::chrono::seconds(10));
      auto big = pattern(60000, 7);
      asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await send_all(b, big); }, asio::detached);
      s.expect_at_least(big.size());
      std::vector<std::uint8_t> got(big.size());
      co_await s.read_exact(std::span(got.data(), 10));
      co_await s.read_exact(std::span(got.data() + 10, got.size() - 10));
      EXPECT_EQ(got, big);

      // Nothing buffered now; three bytes arrive while the next read waits.
      asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        co_await sleep_for(20ms);
        std::vector<std::uint8_t> three{1, 2, 3};
        co_await send_all(b, three);
      }, asio::detached);
      std::vector<std::uint8_t> small(3);
      switch (next) {
        case Next::timed_read:
          EXPECT_TRUE(co_await s.read_exact(small, 5s)) << "timed out with its bytes there";
          break;
        case Next::plain_read:
          co_await s.read_exact(std::span(small));
          break;
        case Next::read_some: {
          std::vector<std::uint8_t> room(1000);
          auto n = co_await s.read_some(room);
          EXPECT_EQ(n, 3u);
          std::copy_n(room.begin(), 3, small.begin());
          break;
        }
      }
      EXPECT_EQ(small, (std::vector<std::uint8_t>{1, 2, 3}));
    }());
  }
}

TEST(AsyncStream, AReadAfterTheSocketWasEmptiedSeesBytesThatCameMeanwhile) {
  // The first read takes all there is; the next bytes arrive while nobody reads (the loop runs
  // other work meanwhile) and the peer then waits: the next read, which waits for the socket
  // first, must return them, not wait for more.
  asio::io_context io;
  auto [a, b] = socket_pair(io);
  AsyncStream s(std::move(a));
  run(io, [&]() -> asio::awaitable<void> {
    Watchdog watchdog(io, std::chrono::seconds(10));
    co_await send_all(b, pattern(10, 1));
    std::vector<std::uint8_t> first(10), second(5);
    co_await s.read_exact(std::span(first));
    co_await send_all(b, pattern(5, 2));
    co_await sleep_for(20ms);
    co_await s.read_exact(std::span(second));
    EXPECT_EQ(first, pattern(10, 1));
    EXPECT_EQ(second, pattern(5, 2));
  }());
}

TEST(AsyncStream, AReaderOfABusySocketLetsOtherWorkRun) {
  // The socket holds more than the reader takes before it lets the loop run other work: work
  // posted before the reads runs while bytes are still waiting, not after the reader has them all.
  // Both forms of read, with and without a time limit.
  for (bool timed : {false, true}) {
    SCOPED_TRACE(timed ? "timed reads" : "plain reads");
    asio::io_context io;
    auto [a, b] = socket_pair(io);
    a.set_option(asio::socket_base::receive_buffer_size(4 * 1024 * 1024));
    b.set_option(asio::socket_base::send_buffer_size(4 * 1024 * 1024));
    b.non_blocking(true);
    const auto data = pattern(2 * 1024 * 1024, 9);
    std::size_t sent = 0;
    boost::system::error_code ec;
    while (sent < data.size() && !ec) sent += b.write_some(asio::buffer(data.data() + sent, data.size() - sent), ec);
    // Until the kernel has handed over what was written (a receive buffer smaller than asked for
    // may keep part of it on the sending side: then the wait ends at its limit and takes what is
    // there).
    for (auto end = std::chrono::steady_clock::now() + 2s; a.available() < sent && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(1ms);
    const std::size_t waiting = a.available();
    if (waiting < 400 * 1024) GTEST_SKIP() << "the kernel holds only " << waiting << " bytes for the reader";
    AsyncStream s(std::move(a));
    std::size_t got = 0, got_when_posted_work_ran = 0;
    run(io, [&]() -> asio::awaitable<void> {
      asio::post(io, [&] { got_when_posted_work_ran = got; });
      std::vector<std::uint8_t> piece(1024);
      while (got + piece.size() <= waiting) {
        if (timed)
          EXPECT_TRUE(co_await s.read_exact(std::span(piece), 10s));
        else
          co_await s.read_exact(std::span(piece));
        got += piece.size();
      }
    }());
    EXPECT_GT(got_when_posted_work_ran, 0u);
    EXPECT_LT(got_when_posted_work_ran, got - 64 * 1024);
  }
}

}  // namespace
}  // namespace velmora::net
