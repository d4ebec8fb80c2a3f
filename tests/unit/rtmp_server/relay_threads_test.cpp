// The relay's state is read from the delay buffer's threads, and their sends are submitted to the
// loop from there: this runs that pattern (for the thread sanitizer's sake).
#include <atomic>
#include <thread>

#include "relay_fixture.h"

namespace velmora::relay_test {
namespace {

using RelayThreads = RelayFixture;

TEST_F(RelayThreads, OtherThreadsReadTheStateAndSubmitSendsToTheLoop) {
  constexpr int kSends = 200;
  std::atomic<bool> stop{false};
  std::atomic<int> submitted{0};
  auto forwarder = relay;  // the watcher's own reference, as a dispatch thread's task would hold
  auto ex = io.get_executor();
  std::thread watcher([&, forwarder] {
    while (!stop.load()) {
      if (forwarder->is_connected() && submitted.load() < kSends) {
        int n = submitted.fetch_add(1);
        asio::co_spawn(ex, forwarder->send_audio(SharedBytes(Bytes(100, 1)), n * 23), asio::detached);
      } else {
        std::this_thread::yield();
      }
    }
  });
  auto script = [&]() -> asio::awaitable<void> {
    co_await peer.accept();
    co_await peer.serve_publish();
    for (int i = 0; i < kSends; ++i) {
      auto m = co_await peer.read_message();
      EXPECT_EQ(m.type, 8);
    }
    EXPECT_EQ((co_await peer.read_message()).command().name, "FCUnpublish");
  };
  auto drive = [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await relay->connect());
    while (relay->stats().audio_frames < kSends) co_await sleep_ms(5ms);
    co_await relay->disconnect();
  };
  run(script(), drive());
  stop = true;
  watcher.join();
  EXPECT_EQ(relay->stats().audio_frames, kSends);
}

}  // namespace
}  // namespace velmora::relay_test
