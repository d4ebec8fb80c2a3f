/*
 * Drives AsyncStream over a connected pair of sockets: one end is moved into the stream under test
 * and the other stays a plain socket that plays the peer. Test bodies that do I/O are coroutines
 * handed to run, so the stream, the peer and helper coroutines share one io_context and make
 * progress when the body awaits something. This is why short sleeps appear: they give a spawned
 * coroutine or a completion a turn on the loop before a flag is checked. Reads are checked for
 * exact counts, timeouts, end of stream and cancellation, and writes for order, back-pressure,
 * flushing on close and failure.
 */
#include "rtmp_server/net/async_stream.h"

#include <gtest/gtest.h>

#include "../rtmp_wire/hex.h"
#include "loopback.h"
#include "rtmp_server/net/task.h"

namespace velmora::net {
namespace {

using namespace std::chrono_literals;
using rtmp::testing::pattern;
using testing::run;
using testing::sleep_for;
using testing::socket_pair;

// The bytes are taken by value so that they live in the coroutine's own frame until the write
// completes; a caller may therefore pass a temporary. The socket is held by reference and must
// outlive the call.
asio::awaitable<void> send_all(tcp::socket& s, std::vector<std::uint8_t> bytes) {
  co_await asio::async_write(s, asio::buffer(bytes), asio::use_awaitable);
}

// The vector gets its full size first, because asio::buffer covers the elements that exist and
// does not grow it. async_read completes when all n bytes are in, and throws if the peer ends the
// stream sooner.
asio::awaitable<std::vector<std::uint8_t>> recv_exact(tcp::socket& s, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  co_await asio::async_read(s, asio::buffer(out), asio::use_awaitable);
  co_return out;
}

TEST(AsyncStream, ReadsExactCountsAcrossSegmentsSmallAndLarge) {
  asio::io_context io;
  auto [a, b] = socket_pair(io);
  AsyncStream s(std::move(a));
  auto data = pattern(200000, 3);
  // The closure is called on the spot and the coroutine reaches its captures through it. That
  // temporary lives until the full expression ends, so it is still there while run turns the loop.
  run(io, [&]() -> asio::awaitable<void> {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      // Odd-sized writes with pauses so reads straddle segment boundaries.
      std::size_t pos = 0;
      // The steps add up to the 200000 bytes of data: 1 + 10 + 1000 + 50000 + 148989.
      for (std::size_t step : {1u, 10u, 1000u, 50000u, 148989u}) {
        co_await send_all(b, {data.begin() + pos, data.begin() + pos + step});
        pos += step;
        co_await sleep_for(2ms);
      }
    }, asio::detached);
    std::vector<std::uint8_t> got(data.size());
    std::size_t pos = 0;
    // These counts also add up to 200000 but split elsewhere: the first read wants 3 bytes when
    // the first write brings 1, so it has to be finished from the second. A change to either list
    // must keep its sum, or the reader waits for bytes that do not come.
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
    // The three bytes are sent before the close, so the reader gets them first and then the end of
    // the stream, two bytes short of the five it asks for.
    b.close();
    try {
      co_await s.read_exact(5);
      ADD_FAILURE() << "no failure";
    } catch (const IncompleteReadError& e) {
      // The error carries both counts, so a caller can tell a stream cut in the middle of a read
      // from one that ended with nothing received.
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
    // Three of five bytes are there, so the read runs out of time and answers false instead of
    // throwing. The three must stay in the stream for the next read.
    EXPECT_FALSE(co_await s.read_exact(buf, 50ms));
    // The bound is 5 ms under the timeout to leave room for timer granularity.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 45ms);
    std::vector<std::uint8_t> bytes3{4, 5, 6};
    co_await send_all(b, bytes3);
    // The same read succeeds once 4, 5 and 6 arrive: it takes 1 to 5, and the 6 stays behind for
    // the read that follows.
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
    // False means that time ran out, so a peer that has closed has to come out as the exception
    // even from a read with a deadline.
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
    // Passing a span without a time selects the untimed read, which is the first to meet the end
    // of the stream.
    EXPECT_THROW(co_await s.read_exact(std::span(buf)), IncompleteReadError);
    // A read that missed the end would return false after 20 s and leave threw unset. Two rounds
    // show that the first timed read does not use the state up for the second.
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
  // The socket is moved into the stream here, so its options have to be set before this line.
  AsyncStream s(std::move(a));
  auto big = pattern(8 * 1024 * 1024, 1);
  run(io, [&]() -> asio::awaitable<void> {
    // The single 0xAA byte marks the front of the queue; finding it ahead of the 8 MiB block shows
    // that separate writes keep their order.
    s.write(std::vector<std::uint8_t>{0xAA});
    s.write(SharedBytes(big));
    EXPECT_GT(s.queued_bytes(), AsyncStream::kHighWater);  // the peer is not reading yet
    bool drained = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await s.drain();
      drained = true;
    }, asio::detached);
    // These 20 ms let the drain coroutine start and give a premature return time to show.
    co_await sleep_for(20ms);
    EXPECT_FALSE(drained);
    auto got = co_await recv_exact(b, 1 + big.size());
    // The peer can hold the last byte before the stream has handled its own write completion and
    // woken the drain waiter, so the loop gets a few more turns.
    co_await sleep_for(5ms);
    EXPECT_TRUE(drained);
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
  // The expected bytes are taken now because both messages are moved into the stream below.
  auto expected = m1.flatten();
  auto e2 = m2.flatten();
  expected.insert(expected.end(), e2.begin(), e2.end());
  run(io, [&]() -> asio::awaitable<void> {
    s.write(std::move(m1));
    s.write(std::move(m2));
    // Nothing reads from b yet, so drain has to return on its own. That works for some 15000
    // bytes; a block as large as the 8 MiB of the test above would wait here for a reader that
    // starts later.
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
    // Linger with a zero timeout makes close abort the connection with a reset instead of ending
    // it in order.
    b.set_option(asio::socket_base::linger(true, 0));
    b.close();  // reset
    co_await sleep_for(10ms);
    bool failed = false;
    // A write can be accepted before the reset is noticed, so the failure may surface in a later
    // round. The loop stops at the first failure and gives up after 50.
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
    // The reader needs a turn on the loop to be waiting inside read_exact before the close;
    // otherwise no pending read would be tested.
    co_await sleep_for(5ms);
    s->write(std::vector<std::uint8_t>{1, 2, 3});
    EXPECT_FALSE(s->is_closing());
    s->close();
    EXPECT_TRUE(s->is_closing());
    co_await s->wait_closed();
    co_await sleep_for(5ms);
    EXPECT_TRUE(read_ended);
    auto got = co_await recv_exact(b, 3);
    EXPECT_EQ(got, (std::vector<std::uint8_t>{1, 2, 3}));
    std::uint8_t x;
    // as_tuple returns the error code as a value instead of throwing it. eof shows that the peer
    // sees an orderly end after the three bytes, not a reset.
    auto [ec, n] = co_await b.async_read_some(asio::buffer(&x, 1), asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(ec, asio::error::eof);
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
    // The flush needs the peer to read, so this comes before wait_closed: with 4 MiB and small
    // socket buffers, nobody else would make room.
    auto got = co_await recv_exact(b, big.size());
    EXPECT_EQ(got, big);
    co_await s.wait_closed();
    std::uint8_t x;
    auto [ec, n] = co_await b.async_read_some(asio::buffer(&x, 1), asio::as_tuple(asio::use_awaitable));
    // Had the three bytes written after close been sent, this read would have returned data
    // instead of eof.
    EXPECT_EQ(ec, asio::error::eof);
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
    // The refused write is reported here as well, even though the earlier megabyte is still going
    // out, so a writer that ignores the result of write learns of it from drain.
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
    // bytes_accepted is a running total, so its value right after a write marks where that write
    // ends: 524288 here and 4718592 after the second block. wait_written takes such a mark.
    auto first = s.bytes_accepted();
    s.write(SharedBytes(pattern(4 * 1024 * 1024, 2)));
    auto second = s.bytes_accepted();
    // Accepted less written is what is still queued; the three counters have to agree at this
    // point.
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
    // The waiter resumes on a later turn of this same loop, so it is polled for about 100 ms
    // instead of being expected at once.
    for (int i = 0; i < 100 && !first_done; ++i) co_await sleep_for(1ms);
    EXPECT_TRUE(first_done);
    EXPECT_FALSE(second_done);
    // Of 4608 KiB the peer has read 712, which leaves 3896 KiB. The small socket buffers hold a
    // fraction of that, so well over 1 MiB remains in the queue.
    EXPECT_GT(s.queued_bytes(), 1024u * 1024);
    co_await recv_exact(b, 4 * 1024 * 1024 - 200 * 1024);
    for (int i = 0; i < 100 && !second_done; ++i) co_await sleep_for(1ms);
    EXPECT_TRUE(second_done);
    // A waiter whose bytes can no longer go out fails.
    s.write(SharedBytes(pattern(8 * 1024 * 1024, 3)));
    // The total keeps counting from the earlier writes: 4718592 + 8388608 = 13107200.
    auto third = s.bytes_accepted();
    s.close();
    b.set_option(asio::socket_base::linger(true, 0));
    b.close();
    // The reset during the flush means bytes_written cannot reach the mark, so the wait has to end
    // with an error instead of hanging.
    EXPECT_THROW(co_await s.wait_written(third), boost::system::system_error);
  }());
}

TEST(AsyncStream, PeerEndpointIsHostColonPort) {
  asio::io_context io;
  auto [a, b] = socket_pair(io);
  AsyncStream s(std::move(a));
  ASSERT_TRUE(s.peer_endpoint().has_value());
  EXPECT_EQ(format_endpoint(*s.peer_endpoint()), "127.0.0.1:" + std::to_string(b.local_endpoint().port()));
  // An IPv6 address is written without brackets, so the port is what follows the last colon.
  EXPECT_EQ(format_endpoint(tcp::endpoint(asio::ip::make_address("::1"), 50123)), "::1:50123");
  // A socket that was not connected has no peer, which gives an empty optional instead of an
  // exception.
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
    // Without this pause the cancel could reach the task before its read is waiting.
    co_await sleep_for(5ms);
    plain.cancel();
    auto e = co_await plain.join();
    EXPECT_TRUE(is_cancellation(e));

    // The deadline is far off, so the read can only end early through the cancel. It must pass the
    // cancellation on and not turn it into the false that stands for a timeout.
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
    // Both bytes have to reach this read; an abandoned read that was still waiting underneath
    // could have taken them.
    auto got = co_await s.read_exact(2);
    EXPECT_EQ(got, (std::vector<std::uint8_t>{9, 8}));
  }());
}

}  // namespace
}  // namespace velmora::net
