#pragma once
// Test fixture: one io_context, one scripted destination, one relay pointed at it with shrunk
// time-outs and a recording sleep. Every test also checks that no log line carried the key.

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/logging.h"
#include "rtmp_server/net/task.h"
#include "rtmp_server/relay_forwarder.h"
#include "relay_scripted_peer.h"

namespace velmora::relay_test {

inline constexpr const char* kKey = "live_0123456789_SecretStreamKey";

// Lets the loop finish what closing sockets left behind, without waiting for anything new.
inline void settle(asio::io_context& io) {
  for (int i = 0; i < 50; ++i) {
    io.restart();
    if (io.poll() == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

class RelayFixture : public ::testing::Test {
 protected:
  // 1 s of the relay's own time-outs lasts 10 ms here.
  static constexpr double kScale = 0.01;

  void SetUp() override {
    logging::set_level(spdlog::level::debug);
    make_relay(peer.url());
  }

  void TearDown() override {
    if (relay) relay->close_now();
    relay.reset();
    peer.close();
    settle(io);
    for (auto& line : cap.lines()) EXPECT_EQ(line.find(key_), std::string::npos) << "key in log line: " << line;
    logging::set_level(spdlog::level::info);
  }

  void make_relay(const std::string& url, std::string key = kKey, double scale = kScale) {
    key_ = key;
    relay = std::make_shared<RelayForwarder>(url, std::move(key));
    relay->set_timeout_scale(scale);
    relay->set_sleep([this](RelayForwarder::Clock::duration d) -> asio::awaitable<void> {
      sleeps.push_back(std::chrono::duration<double>(d).count());
      if (sleep_hook) co_await sleep_hook();
    });
  }

  template <class... A>
  void run(A&&... coroutines) {
    run_all(io, work(std::forward<A>(coroutines)...));
  }

  // A relay coroutine that connects and expects `ok`.
  asio::awaitable<void> expect_connect(bool ok) {
    bool r = co_await relay->connect();
    EXPECT_EQ(r, ok);
  }

  asio::io_context io;  // first member: destroyed last
  logging::Capture cap;
  ScriptedPeer peer{io.get_executor()};
  std::shared_ptr<RelayForwarder> relay;
  std::vector<double> sleeps;                          // seconds asked of the injected sleep
  std::function<asio::awaitable<void>()> sleep_hook;  // runs inside each injected sleep
  std::string key_;
};

}  // namespace velmora::relay_test
