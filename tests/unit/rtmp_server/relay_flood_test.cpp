// A destination that answers connect with an endless flood of 1-byte chunks, sent from a thread
// of its own so that the relay's socket never runs dry. The relay's readers share the loop with
// everything else the server does (HTTP, the ingest, the buffer's hand-offs): a timer on the same
// loop must keep firing on time while the flood is read, and each step of the sequence still ends
// at its deadline.
#include <atomic>
#include <thread>

#include "relay_fixture.h"

namespace velmora::relay_test {
namespace {

using RelayFlood = RelayFixture;

// Sanitizer builds run several times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kLatenessBound = 1000ms;
#else
constexpr auto kLatenessBound = 100ms;
#endif

// One command message of `size` bytes (a name the reader does not wait for, then AMF0 nulls) on
// chunk stream 3, cut into chunks of one byte: a full header with the first byte, then a
// one-byte fmt 3 chunk for every other byte.
Bytes one_byte_chunks(std::size_t size) {
  auto body = command_body("onFlood", 0, {});
  body.resize(size, 0x05);
  Bytes out = command_header(0x03, size);
  out.reserve(out.size() + 2 * size);
  out.push_back(body[0]);
  for (std::size_t i = 1; i < size; ++i) {
    out.push_back(0xC3);
    out.push_back(body[i]);
  }
  return out;
}

TEST_F(RelayFlood, OneByteChunksNeitherHoldTheLoopNorStretchTheSteps) {
  // 1 s of the relay's time is 100 ms here.
  asio::io_context peer_io;
  ScriptedPeer flooder(peer_io.get_executor());
  make_relay(flooder.url(), kKey, 0.1);

  // Commands of 4 KiB: even a slow (sanitized) build completes some in each step.
  Bytes flood;
  for (int i = 0; i < 64; ++i) {
    auto one = one_byte_chunks(4096);
    flood.insert(flood.end(), one.begin(), one.end());
  }
  std::atomic<std::uint64_t> flooded{0};  // bytes of flood the destination got out
  auto flood_script = [&]() -> asio::awaitable<void> {
    co_await flooder.accept();
    co_await flooder.serve_handshake();
    co_await flooder.read_command("connect");
    auto tiny_chunks = control_msg(rtmp::kMsgSetChunkSize, rtmp::set_chunk_size_body(1));
    co_await flooder.write(tiny_chunks);
    try {
      for (;;) {
        co_await flooder.write(flood);
        flooded += flood.size();
      }
    } catch (const std::exception&) {
      // The relay gave up the connection.
    }
  };
  std::exception_ptr peer_failure;
  asio::co_spawn(peer_io, flood_script(), [&](std::exception_ptr e) { peer_failure = e; });
  std::thread peer_thread([&] { peer_io.run_for(30s); });
  // Should the relay's side fail part-way, the destination is stopped rather than waited for.
  struct StopPeer {
    asio::io_context& io;
    std::thread& thread;
    ~StopPeer() {
      if (!thread.joinable()) return;
      io.stop();
      thread.join();
    }
  } stop_peer{peer_io, peer_thread};

  // A timer on the relay's loop that notes how late each of its 5 ms ticks fires.
  bool done = false;
  int ticks = 0;
  auto latest = std::chrono::steady_clock::duration::zero();
  auto ticker = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!done) {
      const auto due = std::chrono::steady_clock::now() + 5ms;
      timer.expires_at(due);
      co_await timer.async_wait(asio::use_awaitable);
      latest = std::max(latest, std::chrono::steady_clock::now() - due);
      ++ticks;
    }
  };
  bool connected = false;
  auto sequence = std::chrono::steady_clock::duration::zero();
  auto driver = [&]() -> asio::awaitable<void> {
    const auto t0 = std::chrono::steady_clock::now();
    connected = co_await relay->connect();
    sequence = std::chrono::steady_clock::now() - t0;
    // Published, the relay still reads what the destination sends, and the flood goes on.
    co_await sleep_ms(500ms);
    done = true;
  };
  run(ticker(), driver());
  relay->close_now();
  peer_thread.join();
  if (peer_failure) std::rethrow_exception(peer_failure);

  // Commands that are no refusal answer each step: the sequence goes through, every wait ending
  // at its deadline (the steps' 10 + 5 + 2 + 5 s are 2.2 s here).
  EXPECT_TRUE(connected);
  EXPECT_TRUE(cap.contains("Forwarder: server chunk size set to 1"));
  // The ticks went on throughout the 2.7 s of flood (over a hundred of them even when each is
  // late), and the flood was a real one.
  EXPECT_GT(ticks, 100);
  EXPECT_GT(flooded.load(), 4u * flood.size());
  EXPECT_LT(latest, kLatenessBound) << "a tick fired "
                                    << std::chrono::duration_cast<std::chrono::milliseconds>(latest).count()
                                    << " ms late";
  std::printf("[ figures  ] the sequence took %.0f ms; %llu KiB of flood sent; %d ticks, the latest %.1f ms late\n",
              std::chrono::duration<double, std::milli>(sequence).count(),
              static_cast<unsigned long long>(flooded.load() / 1024), ticks,
              std::chrono::duration<double, std::milli>(latest).count());
}

}  // namespace
}  // namespace velmora::relay_test
